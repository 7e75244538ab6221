#!/usr/bin/env python3
"""Writes the fuzz targets' seed inputs into fuzz/corpus/<target>/ (run by hand; the files
are committed).  Each seed is a small valid input that leads the fuzzer into the code under
test at once: a signature that compiles, an executable that the file pass reads section by
section, a script with every action, and so on.  Nothing here is taken from real malware.

    tools/make_fuzz_seeds.py
"""
import os
import shutil
import struct
import subprocess
import tempfile
import zlib

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fuzz", "corpus")


def write(target, name, data):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def engine():
    # Hexadecimal text of 40 bytes (the target compiles it and must find it in its own
    # bytes), bare and with the blanks and line breaks that the decoders skip.
    write("engine", "signature", b"030A11181F262D343B42ABC0575E656C737A81888F969DA4ABB2B9C0C7CED5DCE3EAF1F8FF060D14")
    write("engine", "blanks",
          b"4D 5A 90 00 03 00 00 00\r\n04 00 00 00 FF FF 00 00 B8 00 00 00 00 00 00 00 40 00 1a 2b 3c 4d 5e 6f 70 81")


def executable():
    # A PE32 with one 0x200-byte section at file offset 0x200 holding the target's test
    # signature ("MZ", zeros, 0x50 at byte 20), the entry point at its start.
    image = bytearray(0x400)
    image[0:2] = b"MZ"
    struct.pack_into("<I", image, 60, 0x80)
    struct.pack_into("<I", image, 0x80, 0x4550)
    struct.pack_into("<HH", image, 0x84, 0x14C, 1)
    struct.pack_into("<H", image, 0x94, 224)
    struct.pack_into("<H", image, 0x98, 0x10B)
    struct.pack_into("<I", image, 0x98 + 16, 0x1000)  # AddressOfEntryPoint
    struct.pack_into("<8sIIII", image, 0x98 + 224, b".text", 0x200, 0x1000, 0x200, 0x200)
    image[0x200:0x202] = b"MZ"
    image[0x200 + 20] = 0x50
    write("executable", "pe32", bytes(image))


def hosts():
    # First byte: the length of the name to remove; then the name; then the hosts file.
    text = b"# hosts\r\n127.0.0.1\tlocalhost\r\n10.1.2.3 badhost.example other\r\n\r\n10.1.2.4\tbadhost.example\n"
    name = b"badhost.example"
    write("hosts", "two-entries", bytes([len(name)]) + name + text)


def wininit():
    # First byte: the length of the entry to insert; then the entry; then the old file.
    entry = b"NUL=C:\\WINDOWS\\x.exe"
    write("wininit", "with-section", bytes([len(entry)]) + entry + b"[Rename]\r\nNUL=C:\\a.dll\r\n[other]\r\nk=v\r\n")
    write("wininit", "without-section", bytes([len(entry)]) + entry + b"[settings]\r\nk=v")


def memory_headers():
    # A PE32 and a PE32+ library image with a relocation directory of two blocks.
    for plus in (False, True):
        image = bytearray(0x400)
        image[0:2] = b"MZ"
        struct.pack_into("<I", image, 60, 0x80)
        image[0x80:0x84] = b"PE\0\0"
        struct.pack_into("<HHIIIHH", image, 0x84, 0x8664 if plus else 0x14C, 1, 0, 0, 0, 240 if plus else 224, 0x2102)
        opt = 0x98
        struct.pack_into("<H", image, opt, 0x20B if plus else 0x10B)
        if plus:
            struct.pack_into("<Q", image, opt + 24, 0x180000000)
        else:
            struct.pack_into("<I", image, opt + 28, 0x10000000)
        struct.pack_into("<I", image, opt + 56, len(image))  # SizeOfImage
        dirs = opt + (112 if plus else 96)
        struct.pack_into("<I", image, dirs - 4, 16)
        struct.pack_into("<II", image, dirs + 40, 0x300, 24)  # the base-relocation directory
        kind = 0xA000 if plus else 0x3000
        struct.pack_into("<IIHH", image, 0x300, 0x000, 12, kind | 0x10, kind | 0x20)
        struct.pack_into("<IIHH", image, 0x30C, 0x100, 12, kind | 0x40, 0)
        write("memory_headers", "pe32plus" if plus else "pe32", bytes(image))


def script():
    # Every action and macro in two descriptions; UTF-16LE without a byte-order mark.  The
    # first byte's lowest bit takes the shell's folder function away: '\n' is even, so the
    # first seed parses whole; '[' is odd, so the second fails on a folder macro.
    text = ("[MALWARE Seed/Sample.A]\r\n"
            "SIGNATURE_FILE 4D5A90000300000004000000FFFF0000B8000000000000004000000000000000\r\n"
            "SIGNATURE_MEM 0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF\r\n"
            "KILL_PROCESS %infected_processes% seed.exe \"seed two.exe\"\r\n"
            "REMOVE_FILE %infected_file%\r\n"
            "REMOVE_FILE %SYSDIR%\\seed.dll %windir%\\seed.ini %PROGRAM_FILES%\\Seed\\a.exe\r\n"
            "RENAME_FILE \"%TEMPDIR%\\a b.exe\" b.exe\r\n"
            "REMOVE_REG_VALUE \"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run\" \"seed\"\r\n"
            "REMOVE_RUN_REG seed.exe\r\n"
            "REMOVE_REG_KEY HKCU\\Software\\Seed\r\n"
            "\r\n"
            "[Malware Seed/Sample.B]\r\n"
            "SIGNATURE_FILE 00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF\r\n"
            "CLEAN_SYSTEM_INI seed.exe\r\n"
            "CLEAN_WIN_INI seed.exe\r\n"
            "RESTORE_HOSTS\r\n"
            "REMOVE_FROM_HOSTS seed.example\r\n"
            "SHOW_POPUP_INFO \"Restart %HOME% %COOKIES% %TEMPORARY_INTERNET_FILES%\"\r\n"
            "REPLACE_REG_VALUE HKLM\\Software\\Seed name old new\r\n"
            "ADD_REG_KEY HKCU\\Software\\Seed\\New\r\n"
            "ADD_REG_VALUE HKLM\\Software\\Seed Val:DWORD 1\r\n")
    write("script", "every-action", ("\n" + text).encode("utf-16-le"))
    write("script", "every-action-no-shell-folders", text.encode("utf-16-le"))


def minimal_hive():
    # A base block (with its XOR checksum) and one hbin holding the root key and its
    # security cell, the rest one free cell: as tests/support/HiveWriter.h builds it.
    hive = bytearray(0x2000)
    struct.pack_into("<4sIIQIIIIIII", hive, 0, b"regf", 1, 1, 0, 1, 3, 0, 1, 0x20, 0x1000, 1)
    checksum = 0
    for at in range(0, 508, 4):
        checksum ^= struct.unpack_from("<I", hive, at)[0]
    struct.pack_into("<I", hive, 508, checksum)
    struct.pack_into("<4sII", hive, 0x1000, b"hbin", 0, 0x1000)
    root = 0x1020
    struct.pack_into("<i2sH", hive, root, -0x60, b"nk", 0x2C)
    for field, value in ((16, 0xFFFFFFFF), (28, 0xFFFFFFFF), (32, 0xFFFFFFFF), (40, 0xFFFFFFFF), (44, 0x80),
                         (48, 0xFFFFFFFF)):
        struct.pack_into("<I", hive, root + 4 + field, value)
    struct.pack_into("<H", hive, root + 4 + 72, 4)
    hive[root + 4 + 76:root + 4 + 80] = b"ROOT"
    struct.pack_into("<i2sHIIII", hive, 0x1080, -32, b"sk", 0, 0x80, 0x80, 1, 20)
    struct.pack_into("<BBH", hive, 0x1080 + 24, 1, 0, 0x8000)
    struct.pack_into("<i", hive, 0x10A0, 0x1000 - 0xA0)
    return bytes(hive)


def hive():
    # The empty hive, and (where hivexsh is installed: libhivex-bin) one with start-up
    # values of several types, a COM registration and a script's key.
    empty = minimal_hive()
    write("hive", "empty", empty)
    if not shutil.which("hivexsh"):
        return
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "hive")
        with open(path, "wb") as f:
            f.write(empty)
        commands = ("add Microsoft\ncd Microsoft\nadd Run\ncd Run\n"
                    "setval 3\nTool\nstring:C:\\tool.exe\nNumber\ndword:0x2a\nBlob\nhex:3:01,02,03\n"
                    "cd \\\nadd Classes\ncd Classes\nadd CLSID\ncd CLSID\nadd {00000000-0000-0000-0000-000000000001}\n"
                    "cd {00000000-0000-0000-0000-000000000001}\nadd InprocServer32\ncd InprocServer32\n"
                    "setval 1\n@\nexpandstring:%SystemRoot%\\x.dll\ncd \\\nadd Seed\ncommit\n")
        subprocess.run(["hivexsh", "-w", path], input=commands.encode(), check=True)
        with open(path, "rb") as f:
            write("hive", "startup-and-classes", f.read())


def partition_table():
    # A disk's first sectors: an MBR with an NTFS primary and an extended partition holding
    # one logical partition; and a protective MBR with a GPT of two entries (CRCs right).
    disk = bytearray(64 * 512)
    def entry(sector, slot, kind, first, count):
        at = sector * 512 + 446 + 16 * slot
        disk[at + 4] = kind
        struct.pack_into("<II", disk, at + 8, first, count)
        disk[sector * 512 + 510:sector * 512 + 512] = b"\x55\xAA"
    entry(0, 0, 0x07, 2, 10)
    entry(0, 1, 0x05, 20, 40)
    entry(20, 0, 0x0C, 1, 5)
    entry(20, 1, 0x05, 10, 10)
    entry(30, 0, 0x83, 1, 5)
    write("partition_table", "mbr-extended", bytes(disk))

    gpt = bytearray(64 * 512)
    gpt[446 + 4] = 0xEE
    struct.pack_into("<II", gpt, 446 + 8, 1, 63)
    gpt[510:512] = b"\x55\xAA"
    entries = bytearray(4 * 128)
    basic = bytes.fromhex("A2A0D0EBE5B9334487C068B6B72699C7")
    entries[0:16] = basic
    struct.pack_into("<QQ", entries, 32, 34, 40)
    entries[128:144] = basic
    struct.pack_into("<QQ", entries, 128 + 32, 41, 60)
    header = bytearray(92)
    header[0:8] = b"EFI PART"
    struct.pack_into("<IIIIQQQQ", header, 8, 0x10000, 92, 0, 0, 1, 63, 34, 62)
    struct.pack_into("<QIII", header, 72, 2, 4, 128, zlib.crc32(entries))
    struct.pack_into("<I", header, 16, zlib.crc32(header))
    gpt[512:512 + 92] = header
    gpt[1024:1024 + len(entries)] = entries
    write("partition_table", "gpt", bytes(gpt))


def ntfs():
    # Patches to the target's own small volume (4-byte offset, length, bytes): none, and a
    # few bytes in the first clusters, where the boot sector and the MFT lie.
    write("ntfs", "undamaged", b"")
    write("ntfs", "boot-and-mft", struct.pack("<IB", 0x0D, 1) + b"\x04" + struct.pack("<IB", 0x4000 + 0x40, 2) + b"\xFF\x7F")


if __name__ == "__main__":
    for make in (engine, executable, hosts, wininit, memory_headers, script, hive, partition_table, ntfs):
        make()
