#!/usr/bin/env bash
# Builds a libFuzzer target with clang (AddressSanitizer and UBSan) and runs it.
#
#   tools/fuzz.sh [target] [seconds]     default: engine, 60 seconds
#
# Targets are fuzz/<target>_fuzz.cpp; the sources each one needs are listed below.  The
# corpus grows in build/fuzz/<target>-corpus; crashes are written to build/fuzz/.  Needs
# clang with its runtime (Debian: clang, libclang-rt-dev), installed here when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:-engine}
seconds=${2:-60}

declare -A sources=(
  [engine]="engine/Signature.cpp engine/DetectionIndex.cpp engine/PairRarityTable.cpp"
  [executable]="engine/Signature.cpp engine/DetectionIndex.cpp engine/PairRarityTable.cpp base/Text.cpp
    base/Format.cpp base/Messages.cpp os/Os.cpp os/fake/FakeSystem.cpp os/fake/FakeFiles.cpp
    os/fake/FakeProcesses.cpp os/fake/FakeRegistry.cpp control/ScanController.cpp control/PlatformServices.cpp
    control/Folders.cpp scan/ExecutableMatcher.cpp scan/FileScanner.cpp scan/ModuleFileCheck.cpp scan/Streams.cpp"
  [hosts]="clean/TextRewrite.cpp"
  [wininit]="clean/TextRewrite.cpp"
  [memory_headers]="scan/ImageHeaders.cpp"
  [script]="script/ScriptParser.cpp control/PlatformServices.cpp control/Folders.cpp base/Text.cpp base/Format.cpp base/Messages.cpp os/Os.cpp os/fake/FakeSystem.cpp os/fake/FakeFiles.cpp os/fake/FakeProcesses.cpp os/fake/FakeRegistry.cpp"
)
[[ -n "${sources[$target]:-}" ]] || { echo "fuzz.sh: unknown target $target" >&2; exit 2; }

if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: installing clang"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends clang libclang-rt-dev >/dev/null
fi

out=build/fuzz
mkdir -p "$out/$target-corpus"
if [[ $target == engine && -z "$(ls -A "$out/$target-corpus")" ]]; then
  # Seeds that reach the compiler: a 32-byte signature, bare and with blanks.
  printf '030A11181F262D343B42ABC0575E656C737A81888F969DA4ABB2B9C0C7CED5DCE3EAF1F8FF060D14' \
    >"$out/$target-corpus/seed-signature"
  printf '4D 5A 90 00 03 00 00 00\r\n04 00 00 00 FF FF 00 00 B8 00 00 00 00 00 00 00 40 00 1a 2b 3c 4d 5e 6f 70 81' \
    >"$out/$target-corpus/seed-blanks"
fi
if [[ $target == script && -z "$(ls -A "$out/$target-corpus")" ]]; then
  # The embedded script without its byte-order mark.
  tail -c +3 resources/malware.script >"$out/$target-corpus/seed-embedded"
fi
if [[ $target == executable && -z "$(ls -A "$out/$target-corpus")" ]]; then
  # Seed: a PE32 with one section (MZ, e_lfanew 0x80, one 0x1000-byte section at 0x400).
  python3 - "$out/$target-corpus/seed-pe32" <<'PY'
import struct, sys
b = bytearray(0x1400)
b[0:2] = b'MZ'
struct.pack_into('<I', b, 60, 0x80)
struct.pack_into('<I', b, 0x80, 0x4550)
struct.pack_into('<H', b, 0x86, 1)
struct.pack_into('<H', b, 0x94, 224)
struct.pack_into('<I', b, 0x80 + 40, 0x1000)
struct.pack_into('<IIII', b, 0x80 + 24 + 224 + 8, 0x1000, 0x1000, 0x1000, 0x400)
open(sys.argv[1], 'wb').write(b)
PY
fi
if [[ $target == memory_headers && -z "$(ls -A "$out/$target-corpus")" ]]; then
  # Seeds: a PE32 and a PE32+ library with a relocation directory of two blocks.
  python3 - "$out/$target-corpus" <<'PY'
import struct, sys
for plus in (False, True):
    img = bytearray(0x3000)
    img[0:2] = b"MZ"; struct.pack_into("<I", img, 60, 0x80)
    img[0x80:0x84] = b"PE\0\0"
    struct.pack_into("<HHIIIHH", img, 0x84, 0x8664 if plus else 0x14C, 1, 0, 0, 0, 240 if plus else 224, 0x2102)
    opt = 0x98
    struct.pack_into("<H", img, opt, 0x20B if plus else 0x10B)
    if plus: struct.pack_into("<Q", img, opt + 24, 0x180000000)
    else: struct.pack_into("<I", img, opt + 28, 0x10000000)
    struct.pack_into("<I", img, opt + 56, len(img))
    dirs = opt + (112 if plus else 96)
    struct.pack_into("<I", img, dirs - 4, 16)
    struct.pack_into("<II", img, dirs + 40, 0x2000, 24)
    kind = 0xA000 if plus else 0x3000
    struct.pack_into("<IIHH", img, 0x2000, 0x1000, 12, kind | 0x10, kind | 0x20)
    struct.pack_into("<IIHH", img, 0x200C, 0x2000, 12, kind | 0x40, 0)
    open(f"{sys.argv[1]}/seed-{'pe32plus' if plus else 'pe32'}", "wb").write(img)
PY
fi
# shellcheck disable=SC2086
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I. -Itests \
  "fuzz/${target}_fuzz.cpp" ${sources[$target]} -o "$out/${target}_fuzz"
# The lenient decoder reports bad characters on stderr by design: keep that out of the log
# (sanitizer reports still appear).
"$out/${target}_fuzz" -max_total_time="$seconds" -close_fd_mask=2 -artifact_prefix="$out/" "$out/$target-corpus"
