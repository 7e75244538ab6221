#!/usr/bin/env python3
"""Builds a hostile tree for the file pass: malformed executables, executables whose 0xFFFF
sections each claim the whole file (one of 2.6 MB) or a gigabyte of a sparse file of
4 GiB + 200 bytes, a deep folder and a long path each holding a planted infection, a
symbolic-link loop, a FIFO, a 0-byte file, names that are not ASCII, and a few thousand
small files.

    make_hostile_tree.py DIR SIGNATURE_HEX [--claim-mib N] [--small-files N] [--only-ffff]

SIGNATURE_HEX is a file signature.  Three planted infections carry it: at the bottom of the
200-level folder, under the 453-character path, and near the end of the sparse file's
claimed range (found only when a file's size is taken with all 64 bits: its low 32 bits are
200).
Prints the planted files' paths relative to DIR, one per line.  --only-ffff writes just the 2.6 MB
0xFFFF-section file (for the benchmark).  Plain Python 3, no modules beyond the library.
"""
import argparse
import os
import struct

LFANEW = 0x80
OPTIONAL = 224
TABLE = LFANEW + 24 + OPTIONAL


def headers(sections, entry=0x1000, count=None, lfanew=LFANEW, optional=OPTIONAL, magic=0x10B):
    """MS-DOS header, NT headers and section table; sections are (va, vsize, raw_size, raw_ptr)."""
    dos = bytearray(lfanew)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 60, lfanew & 0xFFFFFFFF)
    nt = bytearray(24 + optional)
    nt[0:4] = b"PE\0\0"
    struct.pack_into("<HHIIIHH", nt, 4, 0x14C, len(sections) if count is None else count, 0, 0, 0, optional, 0x102)
    if optional >= 2:
        struct.pack_into("<H", nt, 24, magic)
    if optional >= 20:
        struct.pack_into("<I", nt, 24 + 16, entry)
    table = bytearray()
    for va, vsize, raw_size, raw_ptr in sections:
        table += b".sect\0\0\0" + struct.pack("<IIII", vsize, va, raw_size, raw_ptr) + bytes(16)
    return bytes(dos + nt + table)


def executable(payload=b"", pad=0x400):
    """An ordinary executable with one section holding `payload` among no-ops."""
    raw = b"\x90" * 100 + payload + b"\x90" * 100
    head = headers([(0x1000, len(raw), len(raw), pad)])
    return head + bytes(pad - len(head)) + raw


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def ffff_sections(path, claimed_size, file_size, payload=b""):
    """0xFFFF sections that each claim `claimed_size` bytes from offset 0, `payload` 64 KiB
    before the end of that range (so the whole range is read before it is found), and
    nothing else stored past the table (a sparse file of `file_size` bytes)."""
    head = headers([(0x1000, 0x1000, claimed_size, 0)] * 0xFFFF)
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as f:
        f.write(head)
        if payload:
            f.seek(claimed_size - 0x10000)
            f.write(payload)
        f.truncate(max(file_size, f.tell()))


def malformed(root):
    good = executable()
    cases = {
        "mz-only.exe": b"MZ" + bytes(400),
        "lfanew-negative.exe": bytearray(good),
        "lfanew-past-end.exe": bytearray(good),
        "nt-headers-cut.exe": good[: LFANEW + 100],
        "bad-signature.exe": bytearray(good),
        "no-sections.exe": headers([]) + bytes(512),
        "table-cut.exe": headers([(0x1000, 0x100, 0x100, 0x400)] * 50)[: TABLE + 40 * 7 + 13],
        "raw-past-end.exe": headers([(0x1000, 0x100, 0x100, 0x7FFFFFF0)]) + bytes(512),
        "raw-size-huge.exe": headers([(0x1000, 0x100, 0xFFFFFFFF, 0x400)]) + bytes(2048),
        "raw-wraps.exe": headers([(0x1000, 0x100, 0x2000, 0xFFFFF000)]) + bytes(512),
        "overlapping.exe": headers([(0x1000 * i, 0x4000, 0x4000, 0x400) for i in range(1, 11)]) + bytes(0x4400),
        "entry-nowhere.exe": headers([(0x1000, 0x100, 0x100, 0x400)], entry=0xFFFFFFF0) + bytes(1024),
        "optional-huge.exe": headers([(0x1000, 0x100, 0x100, 0x400)], optional=0xFFFF)[: 0x1000],
        "odd-magic.exe": headers([(0x1000, 0x100, 0x100, 0x400)], magic=0x1234) + bytes(1024),
        "virtual-only.exe": headers([(0x1000, 0xFFFFFFFF, 0, 0)]) + bytes(512),
        "header-313.exe": (b"MZ" + bytes(311))[:313],
        "count-ffff-tiny.exe": headers([(0x1000, 0x100, 0x100, 0x400)], count=0xFFFF) + bytes(600),
        "all-ff.exe": b"MZ" + b"\xff" * 1000,
        "nt-across-4k.exe": headers([(0x1000, 0x100, 0x100, 0x2000)], lfanew=4000) + bytes(0x2000),
        "table-across-4k.exe": headers([(0x1000, 0x100, 0x100, 0x400)] * 100, lfanew=0xE00) + bytes(0x2000),
        "zero-size-sections.exe": headers([(0x1000 * i, 0, 0, 0) for i in range(1, 200)]) + bytes(512),
    }
    struct.pack_into("<I", cases["lfanew-negative.exe"], 60, 0x80000000)
    struct.pack_into("<I", cases["lfanew-past-end.exe"], 60, 0x10000000)
    cases["bad-signature.exe"][LFANEW : LFANEW + 4] = b"PX\0\0"
    for name, data in cases.items():
        write(os.path.join(root, "malformed", name), bytes(data))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("dir")
    parser.add_argument("signature")
    parser.add_argument("--claim-mib", type=int, default=1024)
    parser.add_argument("--small-files", type=int, default=3000)
    parser.add_argument("--only-ffff", action="store_true")
    args = parser.parse_args()
    root = args.dir
    signature = bytes.fromhex(args.signature)
    os.makedirs(root, exist_ok=True)

    # 0xFFFF sections, each claiming the whole file: the table itself makes it 2.6 MB.
    table_end = TABLE + 0xFFFF * 40
    ffff_sections(os.path.join(root, "sections-ffff.exe"), table_end, table_end)
    if args.only_ffff:
        return
    planted = [os.path.join("sparse", "sections-ffff-sparse.exe")]
    ffff_sections(os.path.join(root, planted[0]), args.claim_mib << 20, (4 << 30) + 200, signature)

    malformed(root)
    deep = os.path.join(root, "deep", *(["d"] * 200))
    write(os.path.join(deep, "planted.exe"), executable(signature))
    write(os.path.join(deep, "clean.exe"), executable(bytes(len(signature))))
    planted.append(os.path.relpath(os.path.join(deep, "planted.exe"), root))
    long_dir = os.path.join(root, "long", *[c * 50 for c in "abcdefghi"])
    write(os.path.join(long_dir, "planted.exe"), executable(signature))
    planted.append(os.path.relpath(os.path.join(long_dir, "planted.exe"), root))

    os.makedirs(os.path.join(root, "loop"), exist_ok=True)
    os.symlink("..", os.path.join(root, "loop", "back"))
    os.symlink("missing-target", os.path.join(root, "loop", "dangling"))
    os.mkfifo(os.path.join(root, "fifo"))
    write(os.path.join(root, "empty.bin"), b"")
    write(os.path.join(root, "names", "r\u00e9sum\u00e9.exe"), executable())
    write(os.path.join(root, "names", "\u65e5\u672c\u8a9e.txt"), b"text " * 100)
    with open(os.path.join(root.encode(), b"names", b"invalid-\xff\xfe.txt"), "wb") as f:
        f.write(b"x" * 400)
    many = os.path.join(root, "many")
    os.makedirs(many, exist_ok=True)
    for i in range(args.small_files):
        with open(os.path.join(many, "f%05d.txt" % i), "wb") as f:
            f.write(b"small file %d\n" % i * (i % 50))
    for p in planted:
        print(p)


if __name__ == "__main__":
    main()
