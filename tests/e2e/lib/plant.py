#!/usr/bin/env python3
"""Test data for the cleaning end-to-end test: executables and carrier programs that carry
the program's own signatures, built from what the program knows (the built-in descriptors in
engine/BuiltInSignatures.h, the embedded script in resources/malware.script).  Nothing real
is involved: the built-in signatures exist only as descriptors, so byte strings they accept
are forged (head, anchor word, filler, and four bytes solved so the CRC comes out right).

  plant.py signature NAME memory|file      print the signature bytes in hexadecimal
  plant.py executable NAME KIND OUT        a minimal PE32 whose .text carries the signature
  plant.py stanit OUT EXPECTED             a program infected by W32/Stanit, and the bytes
                                           its repair must leave
  plant.py dropper OUT                     the W32/Stanit dropper (entry point at 0x200)
  plant.py carrier SOURCE OUT NAME KIND    a copy of the carrier program with the signature
                                           written into its slot
"""
import random
import re
import struct
import sys
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[3]
SEED = 0x04C11DB7


def _table():
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0xEDB88320 if c & 1 else c >> 1
        table.append(c)
    return table


TABLE = _table()
TOP = {c >> 24: i for i, c in enumerate(TABLE)}


def crc(data, reg=SEED):
    for b in data:
        reg = TABLE[(reg ^ b) & 0xFF] ^ (reg >> 8)
    return reg


def forge(head, anchor, length, anchor_offset, target, seed=1):
    """Bytes with this head, anchor word and length whose CRC after the head is `target`."""
    rng = random.Random(seed)
    data = bytearray(rng.randrange(256) for _ in range(length))
    data[0:5] = bytes(head)
    data[anchor_offset:anchor_offset + 2] = struct.pack('<H', anchor)
    at = length - 4 if anchor_offset + 2 <= length - 4 else 5
    entering = crc(data[5:at])
    leaving = target
    for b in reversed(data[at + 4:]):
        i = TOP[leaving >> 24]
        leaving = (((leaving ^ TABLE[i]) << 8) & 0xFFFFFFFF) | (i ^ b)
    index = [0] * 4
    reg = leaving
    for k in range(3, -1, -1):
        index[k] = TOP[reg >> 24]
        reg = ((reg ^ TABLE[index[k]]) << 8) & 0xFFFFFFFF
    reg = entering
    for k in range(4):
        data[at + k] = index[k] ^ (reg & 0xFF)
        reg = TABLE[index[k]] ^ (reg >> 8)
    assert crc(data[5:]) == target
    return bytes(data)


def builtin(name, kind):
    text = (ROOT / 'engine' / 'BuiltInSignatures.h').read_text()
    const = {'Sober.J': 'kSoberJSignatures', 'Sober.P': 'kSoberPSignatures', 'Sober.Y': 'kSoberYSignatures',
             'W32/Stanit.A': 'kStanitSignatures'}[name]
    body = re.search(const + r'\{(.*?)\};', text, re.S).group(1)

    def field(f):
        return re.search(r'\.' + f + r'\s*=\s*([^,\n]+)', body).group(1)

    head = [int(x, 16) for x in re.search(r'\.' + kind + r'Head\s*=\s*\{([^}]*)\}', body).group(1).split(',')]
    anchor = int(field(kind + 'Anchor'), 0)
    length = int(field(kind + 'Length'), 0)
    offset = int(field(kind + 'AnchorOffset'), 0)
    target = int(field(kind + 'Crc'), 0)
    return forge(head, anchor, length, offset, target, seed=zlib.crc32((name + kind).encode()))


def scripted(name, kind):
    text = (ROOT / 'resources' / 'malware.script').read_bytes().decode('utf-16').replace('\r', '')
    keyword = 'SIGNATURE_MEM' if kind == 'memory' else 'SIGNATURE_FILE'
    block = None
    for line in text.split('\n'):
        words = line.split()
        if len(words) >= 2 and words[0].lower() == '[malware':
            block = words[1].rstrip(']')
        elif block == name and len(words) >= 2 and words[0].upper() == keyword:
            return bytes.fromhex(words[1])
    raise SystemExit(f'no {kind} signature for {name}')


def signature(name, kind):
    if name in ('Sober.J', 'Sober.P', 'Sober.Y', 'W32/Stanit.A'):
        return builtin(name, 'memory' if kind == 'memory' else 'file')
    return scripted(name, kind)


def executable(text, entry_rva=0x1000, text_raw=0x400):
    """A PE32 with one section .text at RVA 0x1000 holding `text` at file offset `text_raw`."""
    lfanew = 0x80
    out = bytearray(text_raw + len(text))
    out[0:2] = b'MZ'
    struct.pack_into('<I', out, 60, lfanew)
    out[lfanew:lfanew + 4] = b'PE\0\0'
    struct.pack_into('<HH', out, lfanew + 4, 0x14C, 1)
    struct.pack_into('<HH', out, lfanew + 20, 224, 0x0102)
    opt = lfanew + 24
    struct.pack_into('<H', out, opt, 0x10B)
    struct.pack_into('<I', out, opt + 16, entry_rva)
    struct.pack_into('<III', out, opt + 28, 0x400000, 0x1000, 0x200)
    struct.pack_into('<I', out, opt + 56, 0x1000 + ((len(text) + 0xFFF) & ~0xFFF))
    struct.pack_into('<I', out, opt + 60, text_raw)
    section = opt + 224
    out[section:section + 5] = b'.text'
    struct.pack_into('<IIII', out, section + 8, len(text), 0x1000, len(text), text_raw)
    struct.pack_into('<I', out, section + 36, 0x60000020)
    out[text_raw:] = text
    return bytes(out)


def filler(n, seed):
    rng = random.Random(seed)
    return bytes(rng.randrange(1, 256) for _ in range(n))


def main(argv):
    command = argv[1]
    if command == 'signature':
        print(signature(argv[2], argv[3]).hex().upper())
    elif command == 'executable':
        text = bytearray(filler(0x2000, 7))
        sig = signature(argv[2], argv[3])
        text[0x800:0x800 + len(sig)] = sig
        Path(argv[4]).write_bytes(executable(bytes(text)))
    elif command == 'stanit':
        # Entry point RVA 0x1100 = file offset 0x500: the virus's stub holding the program's
        # own entry point 0x1000, its body (3,666 bytes, the signature inside), then the ten
        # zero bytes the integrity check reads, then more of the program.
        text = bytearray(filler(0x1400, 11))
        entry = 0x100
        body = bytearray(filler(3667, 12))
        body[0:10] = bytes([0x52, 0x60, 0xB9]) + struct.pack('<I', 0x1000) + bytes([0xE8, 0x10, 0x20])
        sig = signature('W32/Stanit.A', 'file')
        body[0x200:0x200 + len(sig)] = sig
        text[entry:entry + len(body)] = body
        text[entry + 3667:entry + 3677] = bytes(10)
        infected = executable(bytes(text), entry_rva=0x1000 + entry)
        Path(argv[2]).write_bytes(infected)
        repaired = bytearray(infected)
        struct.pack_into('<I', repaired, 0x80 + 40, 0x1000)
        repaired[0x400 + entry:0x400 + entry + 3666] = bytes(3666)
        Path(argv[3]).write_bytes(bytes(repaired))
    elif command == 'dropper':
        text = bytearray(filler(0x1000, 13))
        sig = signature('W32/Stanit.A', 'file')
        text[0x300:0x300 + len(sig)] = sig
        Path(argv[2]).write_bytes(executable(bytes(text), entry_rva=0x1000, text_raw=0x200))
    elif command == 'carrier':
        program = bytearray(Path(argv[2]).read_bytes())
        marker = b'PURGANT-CARRIER-SLOT-v1\0'
        at = program.find(marker)
        if at < 0:
            raise SystemExit('carrier: no slot')
        sig = signature(argv[4], argv[5])
        program[at + len(marker):at + len(marker) + len(sig)] = sig
        Path(argv[3]).write_bytes(bytes(program))
    else:
        raise SystemExit(__doc__)


if __name__ == '__main__':
    main(sys.argv)
