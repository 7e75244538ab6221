#!/usr/bin/python3
"""Registry hives of a Windows volume for the end-to-end comparison of the offline cleaning
with the Windows program's: the same entries planted in hive files that a test builds (Wine
keeps its registry in text files, not hives), and read back afterwards through libhivex.

  hives.py plant VOLUME ENTRIES   makes VOLUME/Windows/System32/config/{SOFTWARE,SYSTEM,
                                  DEFAULT} and VOLUME/Users/tester/NTUSER.DAT holding ENTRIES
  hives.py left VOLUME ENTRIES    prints "KEY|NAME present" or "KEY|NAME absent" per entry

ENTRIES is a file of lines ROOT|KEY|NAME|TYPE|DATA: ROOT is HKLM (KEY begins with Software),
HKCU or HKCR; NAME "@" is the key's default value, an empty NAME the key alone; TYPE is sz,
expand or dword (DATA a decimal number).  HKLM\\Software goes to SOFTWARE, HKCR to its
Classes, HKCU to the profile's NTUSER.DAT, as Windows maps them.
"""
import struct
import sys
from pathlib import Path

import hivex

BASE_BLOCK = 4096
BIN_SIZE = 4096
ROOT_CELL = 0x20
SECURITY_CELL = 0x80
FREE_CELL = 0xA0
TYPES = {'sz': 1, 'expand': 2, 'dword': 4}


def empty_hive(root_name=b'ROOT'):
    """A base block and one hbin holding the root key and its security cell: libhivex can
    change a hive but cannot make one."""
    h = bytearray(BASE_BLOCK + BIN_SIZE)
    h[0:4] = b'regf'
    struct.pack_into('<IIIIIIIII', h, 4, 1, 1, 0, 0, 1, 3, 0, 1, ROOT_CELL)
    struct.pack_into('<II', h, 40, BIN_SIZE, 1)
    checksum = 0
    for at in range(0, 508, 4):
        checksum ^= struct.unpack_from('<I', h, at)[0]
    struct.pack_into('<I', h, 508, checksum)
    b = BASE_BLOCK
    h[b:b + 4] = b'hbin'
    struct.pack_into('<II', h, b + 4, 0, BIN_SIZE)
    nk = b + ROOT_CELL
    struct.pack_into('<i', h, nk, -(SECURITY_CELL - ROOT_CELL))
    h[nk + 4:nk + 6] = b'nk'
    struct.pack_into('<H', h, nk + 6, 0x2C)
    for field in (16, 28, 32, 40, 48):
        struct.pack_into('<I', h, nk + 4 + field, 0xFFFFFFFF)
    struct.pack_into('<I', h, nk + 4 + 44, SECURITY_CELL)
    struct.pack_into('<H', h, nk + 4 + 72, len(root_name))
    h[nk + 4 + 76:nk + 4 + 76 + len(root_name)] = root_name
    sk = b + SECURITY_CELL
    struct.pack_into('<i', h, sk, -32)
    h[sk + 4:sk + 6] = b'sk'
    struct.pack_into('<IIII', h, sk + 8, SECURITY_CELL, SECURITY_CELL, 1, 20)
    h[sk + 24] = 1
    struct.pack_into('<H', h, sk + 26, 0x8000)
    struct.pack_into('<I', h, b + FREE_CELL, BIN_SIZE - FREE_CELL)
    return bytes(h)


HIVES = {
    'SOFTWARE': 'Windows/System32/config/SOFTWARE',
    'SYSTEM': 'Windows/System32/config/SYSTEM',
    'DEFAULT': 'Windows/System32/config/DEFAULT',
    'NTUSER': 'Users/tester/NTUSER.DAT',
}


def place(root, key):
    """The hive and the path in it of a Windows key."""
    parts = [p for p in key.split('\\') if p]
    if root == 'HKLM':
        if parts[0].lower() != 'software':
            sys.exit(f'hives.py: only HKLM\\Software is planted, not {key}')
        return 'SOFTWARE', parts[1:]
    if root == 'HKCR':
        return 'SOFTWARE', ['Classes'] + parts
    if root == 'HKCU':
        return 'NTUSER', parts
    sys.exit(f'hives.py: unknown root {root}')


def entries(path):
    for line in Path(path).read_text().splitlines():
        if line.strip():
            root, key, name, kind, data = line.split('|')
            yield root, key, name, kind, data


def value_bytes(kind, data):
    if kind == 'dword':
        return struct.pack('<I', int(data) & 0xFFFFFFFF)
    return (data + '\0').encode('utf-16-le')


def find(h, parts, create=False):
    node = h.root()
    for name in parts:
        child = h.node_get_child(node, name)
        if not child:
            if not create:
                return None
            child = h.node_add_child(node, name)
        node = child
    return node


def plant(volume, listing):
    volume = Path(volume)
    opened = {}
    for name, rel in HIVES.items():
        file = volume / rel
        file.parent.mkdir(parents=True, exist_ok=True)
        file.write_bytes(empty_hive())
        opened[name] = hivex.Hivex(str(file), write=True)
    for root, key, name, kind, data in entries(listing):
        hive, parts = place(root, key)
        h = opened[hive]
        node = find(h, parts, create=True)
        if name:
            h.node_set_value(node, {'key': '' if name == '@' else name, 't': TYPES[kind],
                                    'value': value_bytes(kind, data)})
    for h in opened.values():
        h.commit(None)


def left(volume, listing):
    volume = Path(volume)
    opened = {name: hivex.Hivex(str(volume / rel)) for name, rel in HIVES.items()}
    for root, key, name, _, _ in entries(listing):
        hive, parts = place(root, key)
        h = opened[hive]
        node = find(h, parts)
        there = node is not None
        if there and name:
            try:  # libhivex's binding raises where there is no such value
                there = bool(h.node_get_value(node, '' if name == '@' else name))
            except RuntimeError:
                there = False
        print(f'{root}\\{key}|{name} {"present" if there else "absent"}')


def main(argv):
    if len(argv) != 4 or argv[1] not in ('plant', 'left'):
        sys.exit(__doc__)
    (plant if argv[1] == 'plant' else left)(argv[2], argv[3])


if __name__ == '__main__':
    main(sys.argv)
