#!/usr/bin/env python3
"""The string table for the resource compiler, and a check of what it compiled.

    rc_strings.py generate strings.inc OUT.inc    write the table in resource-compiler form
    rc_strings.py check strings.inc FILE.res      compare a compiled .res with strings.inc

An entry of strings.inc is PURGANT_STRING(number, name, text); the resource compiler gets
PURGANT_STRING(number, text), as it has no use for the name.
strings.inc writes a double quote inside a text as \\" (C form); the resource compiler
wants "" and keeps \\r, \\n, \\t and \\\\ as they are.  `check` decodes every RT_STRING block of
the .res and fails (exit 1) when an entry differs from the C meaning of strings.inc.
"""
import re
import struct
import sys

ENTRY = re.compile(r'PURGANT_STRING\((\d+),\s*([A-Za-z_]\w*),\s*"((?:[^"\\]|\\.)*)"\)')
ESCAPES = {'r': '\r', 'n': '\n', 't': '\t', '\\': '\\', '"': '"'}


def entries(path, text=None):
    """The table's texts by number; `text` is the file's contents when already read."""
    if text is None:
        text = open(path, encoding='ascii').read()
    found = list(ENTRY.finditer(text))
    if len(found) != len(re.findall(r'^\s*PURGANT_STRING\(', text, re.M)):
        sys.exit('%s: an entry is not of the form PURGANT_STRING(number, name, "text")' % path)
    return {int(m.group(1)): re.sub(r'\\(.)', lambda e: ESCAPES[e.group(1)], m.group(3))
            for m in found}


def generate(source, target):
    text = open(source, encoding='ascii').read()
    entries(source, text)  # refuses a malformed entry rather than passing it on unchanged
    out = ENTRY.sub(lambda m: 'PURGANT_STRING(%s, "%s")' % (m.group(1), m.group(3).replace('\\"', '""')), text)
    with open(target, 'w', encoding='ascii') as f:
        f.write(out)


def res_strings(path):
    data = open(path, 'rb').read()
    strings = {}
    pos = 0
    while pos + 8 <= len(data):
        size, header = struct.unpack_from('<II', data, pos)
        p = pos + 8

        def ident(p):
            if struct.unpack_from('<H', data, p)[0] == 0xFFFF:
                return struct.unpack_from('<H', data, p + 2)[0], p + 4
            end = p
            while struct.unpack_from('<H', data, end)[0]:
                end += 2
            return data[p:end].decode('utf-16-le'), end + 2
        rtype, p = ident(p)
        name, p = ident(p)
        body = pos + header
        if rtype == 6:
            q = body
            for i in range(16):
                n = struct.unpack_from('<H', data, q)[0]
                q += 2
                if n:
                    strings[(name - 1) * 16 + i] = data[q:q + 2 * n].decode('utf-16-le')
                q += 2 * n
        pos = (body + size + 3) & ~3
    return strings


def check(source, res):
    want, got = entries(source), res_strings(res)
    bad = [i for i in sorted(set(want) | set(got)) if want.get(i) != got.get(i)]
    for i in bad:
        print('string %d: table %r, resource %r' % (i, want.get(i), got.get(i)))
    return 1 if bad else 0


if __name__ == '__main__':
    if len(sys.argv) == 4 and sys.argv[1] == 'generate':
        generate(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 4 and sys.argv[1] == 'check':
        sys.exit(check(sys.argv[2], sys.argv[3]))
    else:
        sys.exit(__doc__)
