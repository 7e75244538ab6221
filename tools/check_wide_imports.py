#!/usr/bin/env python3
"""Fails when an executable imports a wide-character function directly from a system
library without the allowed list naming it.

    check_wide_imports.py OBJDUMP EXECUTABLE ALLOWED_LIST

OBJDUMP is the toolchain's objdump (its -p output holds the import tables); ALLOWED_LIST
holds lines "LIBRARY.dll Function" (# starts a comment).  Library names compare without
regard to case.  A function is wide when its name ends in W (CreateFileW), speaks of wide
characters (MultiByteToWideChar) or, in the C run-time library, is one of its wide forms
(_waccess, __wgetmainargs, _wcmdln, wcslen, ...).
"""
import re
import subprocess
import sys

RUNTIME_LIBRARIES = {"msvcrt.dll", "ucrtbase.dll"}


def imports(objdump, executable):
    text = subprocess.run([objdump, "-p", executable], check=True, capture_output=True, text=True).stdout
    if "The Import Tables" not in text:
        raise SystemExit(f"{executable}: no import tables in objdump's output")
    library = None
    found = []
    for line in text.splitlines():
        match = re.match(r"\s*DLL Name: (\S+)", line)
        if match:
            library = match.group(1)
            continue
        # "\t<vma>\t <hint> <name>" inside a library's block; a blank line or a new table
        # header ends it.
        match = re.match(r"\t[0-9a-fA-F]+\t\s*[0-9]+\s+(\S+)\s*$", line)
        if library and match:
            found.append((library, match.group(1)))
        elif not line.strip():
            library = None
    return found


def is_wide(library, name):
    if library.lower() in RUNTIME_LIBRARIES:
        return bool(re.match(r"_{0,2}w", name)) or "wcs" in name or "wmem" in name or "wprintf" in name
    return name.endswith("W") or "WideChar" in name


def allowed_list(path):
    allowed = set()
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            line = line.split("#", 1)[0].strip()
            if line:
                library, name = line.split()
                allowed.add((library.lower(), name))
    return allowed


def main():
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    objdump, executable, allowed_path = sys.argv[1:]
    allowed = allowed_list(allowed_path)
    found = imports(objdump, executable)
    if not found:
        raise SystemExit(f"{executable}: no imports read")
    wrong = [(lib, name) for lib, name in found if is_wide(lib, name) and (lib.lower(), name) not in allowed]
    for lib, name in wrong:
        print(f"{executable}: imports {name} directly from {lib}; bind it at start-up "
              f"(os/WideEntryPoints.inc) or name it in {allowed_path}")
    wide = sum(1 for lib, name in found if is_wide(lib, name))
    print(f"{executable}: {len(found)} imports, {wide} wide, {len(wrong)} not allowed")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
