#!/usr/bin/env bash
# Runs one libFuzzer target for longer than the test command's short run of each (ctest
# --preset fuzz): builds it with the fuzz preset (clang, libFuzzer, AddressSanitizer and
# UBSan) and runs it on its seeds (fuzz/corpus/<target>) and regression inputs
# (fuzz/regressions/<target>).
#
#   tools/fuzz.sh [target] [seconds] [libFuzzer flags...]    default: engine, 600 seconds
#
# Targets are fuzz/<target>_fuzz.cpp.  The working corpus grows in
# build/fuzz/fuzz/corpus/<target> and is kept between runs; a crash is written as
# build/fuzz/fuzz/<target>-crash-<hash>.  fuzz/regressions/README.md says how a crash becomes
# a regression input that the native tests replay.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:-engine}
seconds=${2:-600}
[[ -f fuzz/${target}_fuzz.cpp ]] || { echo "fuzz.sh: unknown target $target (fuzz/*_fuzz.cpp)" >&2; exit 2; }

tools/setup.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "${target}_fuzz" -j"$(nproc)"

out=build/fuzz/fuzz
inputs=("fuzz/corpus/$target")
[[ -d fuzz/regressions/$target ]] && inputs+=("fuzz/regressions/$target")
mkdir -p "$out/corpus/$target"
# As in fuzz/CMakeLists.txt: new inputs go into the first folder; -close_fd_mask=2 keeps the
# lenient decoders' reports out of the log (sanitizer and libFuzzer reports still appear).
# libFuzzer flags given after the seconds come later and win (e.g. -timeout=5, -jobs=2).
exec "$out/${target}_fuzz" -max_total_time="$seconds" -timeout=30 -close_fd_mask=2 -artifact_prefix="$out/$target-" \
  "${@:3}" "$out/corpus/$target" "${inputs[@]}"
