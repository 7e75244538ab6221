#!/usr/bin/env python3
"""Generates resources/pair_rarity.inc, the byte-pair rarity weights used to pick anchors.

The scanner indexes every signature under one two-byte "anchor" and looks that anchor up at
every byte position of the scanned data.  The cheaper the scan, the rarer the anchor: a
bucket that ordinary data seldom reaches costs one failed lookup and nothing more.  This tool
measures how often each byte pair (b0, b1) occurs in a corpus of ordinary files and turns the
counts into 65,536 weights, indexed b0 + 256 * b1, where a higher weight means a more common
pair.

How it works
  1. Corpus.  Every regular file under the PE folders below whose first two bytes are "MZ"
     (Windows executables and DLLs that the mingw-w64 and Wine packages install), read up to
     PE_CAP bytes each, plus every plain text file under the text folders below, read up to
     TEXT_CAP bytes each.  Paths are sorted, symbolic links are not followed, so the corpus
     depends only on the installed packages.
  2. Counting.  For each file, every overlapping pair (data[i], data[i+1]); pairs never span
     two files.
  3. Fitting.  The weights keep the counted order of the pairs but are placed on a fixed
     scale, so that anchors chosen today stay the same whatever the corpus size:
       - a few pairs have pinned weights (PINNED below): 00 00 is the largest of all,
         AB C0 the single smallest;
       - the other pairs are ordered by (count, index) and cut into a lower half of 32,767
         pairs and an upper half of 32,762, so that exactly 32,768 weights (the lower half
         plus AB C0) are below MEDIAN and the other 32,768 are at or above it;
       - the lower half is mapped linearly from count 0 at FLOOR up to its largest count at
         MEDIAN - 1;
       - the upper half follows a power law from MEDIAN at its smallest count to just below
         the weight of 00 00 at the count of 00 00, capped one below it.
     Pairs of equal count get equal weights, except at the cut between the halves, where
     the pair index decides.

Reproducing
  The output is committed (resources/pair_rarity.inc, with the corpus listed in
  resources/pair_rarity_corpus.txt), and the build never runs this tool.  The corpus exists
  once tools/setup.sh has installed mingw-w64 and Wine (g++-mingw-w64-x86-64,
  g++-mingw-w64-i686, wine, wine64); other package versions give a slightly different table.
  The tool is deterministic: the same files give byte-identical output.

Usage
  tools/make_pair_rarity.py            write the table and the corpus list
  tools/make_pair_rarity.py --list     print the corpus (sorted) and stop
  tools/make_pair_rarity.py --help     this text
"""

import array
import collections
import hashlib
import math
import os
import sys

PE_ROOTS = [
    "/usr/x86_64-w64-mingw32",
    "/usr/i686-w64-mingw32",
    "/usr/lib/gcc/x86_64-w64-mingw32",
    "/usr/lib/gcc/i686-w64-mingw32",
    "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows",
    "/usr/lib/x86_64-linux-gnu/wine/i386-windows",
]
TEXT_ROOTS = ["/usr/share/common-licenses"]
PE_CAP = 256 * 1024
TEXT_CAP = 256 * 1024

PAIRS = 65536
LARGEST = 236_989_590          # 00 00
SMALLEST = 30_701              # AB C0, the one smallest weight
FLOOR = SMALLEST + 1           # every other weight is above the smallest
MEDIAN = 35_586                # half of all weights lie below this
PINNED = {
    0x0000: LARGEST,
    0xFFFF: 26_451_255,
    0x0065: 18_193_732,        # UTF-16 "e"
    0x9090: 1_055_994,         # two NOPs
    0x4550: 170_254,           # "PE"
    0x5A4D: 47_273,            # "MZ"
    0xC0AB: SMALLEST,
}

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "resources", "pair_rarity.inc")
CORPUS_LIST = os.path.join(HERE, "..", "resources", "pair_rarity_corpus.txt")


def walk(root):
    for base, dirs, files in os.walk(root):
        dirs.sort()
        for name in files:
            path = os.path.join(base, name)
            if os.path.isfile(path) and not os.path.islink(path):
                yield path


def corpus():
    """(path, cap) pairs of the corpus, sorted by path."""
    chosen = {}
    for root in PE_ROOTS:
        for path in walk(root):
            with open(path, "rb") as f:
                if f.read(2) == b"MZ":
                    chosen[path] = PE_CAP
    for root in TEXT_ROOTS:
        for path in walk(root):
            with open(path, "rb") as f:
                head = f.read(4096)
            if head and b"\0" not in head:
                chosen[path] = TEXT_CAP
    return sorted(chosen.items())


def count_pairs(files):
    counts = collections.Counter()
    listing = []
    for path, cap in files:
        with open(path, "rb") as f:
            data = f.read(cap)
        listing.append("%s %d %s" % (path, len(data), hashlib.sha256(data).hexdigest()))
        for start in (0, 1):
            part = data[start:]
            part = part[: len(part) // 2 * 2]
            words = array.array("H")
            words.frombytes(part)
            if sys.byteorder == "big":
                words.byteswap()
            counts.update(words)
    return [counts.get(i, 0) for i in range(PAIRS)], listing


def fit(counts):
    free = sorted((i for i in range(PAIRS) if i not in PINNED), key=lambda i: (counts[i], i))
    below = PAIRS // 2 - sum(1 for w in PINNED.values() if w < MEDIAN)
    lower, upper = free[:below], free[below:]
    weights = [0] * PAIRS
    lower_max = max(counts[lower[-1]], 1)
    for i in lower:
        weights[i] = FLOOR + (MEDIAN - 1 - FLOOR) * counts[i] // lower_max
    upper_min = max(counts[upper[0]], 1)
    top = max(counts[0x0000], counts[upper[-1]], upper_min + 1)
    exponent = math.log((LARGEST - 1) / MEDIAN) / math.log(top / upper_min)
    for i in upper:
        c = max(counts[i], upper_min)
        w = int(round(MEDIAN * (c / upper_min) ** exponent))
        weights[i] = min(max(w, MEDIAN), LARGEST - 1)
    for i, w in PINNED.items():
        weights[i] = w
    return weights


def check(weights):
    assert max(weights) == LARGEST and weights.count(LARGEST) == 1 and weights[0] == LARGEST
    assert min(weights) == SMALLEST and weights.count(SMALLEST) == 1 and weights[0xC0AB] == SMALLEST
    assert sum(1 for w in weights if w < MEDIAN) == PAIRS // 2
    for i, w in PINNED.items():
        assert weights[i] == w


def main():
    if {"-h", "--help"} & set(sys.argv[1:]):
        print(__doc__)
        return 0
    files = corpus()
    if "--list" in sys.argv[1:]:
        for path, cap in files:
            print(path)
        return 0
    if not files:
        print("make_pair_rarity: no corpus found; run tools/setup.sh first", file=sys.stderr)
        return 1
    counts, listing = count_pairs(files)
    weights = fit(counts)
    check(weights)
    manifest = "\n".join(listing) + "\n"
    total = sum(int(line.split()[1]) for line in listing)
    with open(CORPUS_LIST, "w") as f:
        f.write(manifest)
    lines = [
        "// Generated by tools/make_pair_rarity.py; do not edit.",
        "// Byte-pair weights, index b0 + 256 * b1; higher means more common.",
        "// Corpus: %d files, %d bytes, listed in resources/pair_rarity_corpus.txt (sha256 %s)."
        % (len(files), total, hashlib.sha256(manifest.encode()).hexdigest()),
    ]
    for row in range(0, PAIRS, 8):
        lines.append(" ".join("%du," % w for w in weights[row : row + 8]))
    with open(OUT, "w") as f:
        f.write("\n".join(lines) + "\n")
    print("make_pair_rarity: %d files, %d bytes -> %s" % (len(files), total, os.path.normpath(OUT)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
