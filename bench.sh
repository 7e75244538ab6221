#!/usr/bin/env bash
# Builds the benchmarks in the optimised native preset and runs every one (bench/*_bench),
# each printing its figures as "name: value unit" lines.
set -euo pipefail
cd "$(dirname "$0")"
tools/setup.sh
cmake --preset native-release >/dev/null
cmake --build --preset native-release -j"$(nproc)" --target purgant_benchmarks
for bench in build/native-release/bench/*_bench; do
  [[ -x "$bench" ]] || continue
  echo "== $(basename "$bench")"
  "$bench"
done

# The memory pass on the real Win32 API under Wine, over the processes of a fresh prefix.
if command -v wine >/dev/null && command -v x86_64-w64-mingw32-g++ >/dev/null; then
  cmake --preset win64 >/dev/null
  cmake --build --preset win64 -j"$(nproc)" --target memory_pass_wine_bench >/dev/null
  echo "== memory_pass_wine_bench (Wine)"
  prefix=$(mktemp -d)
  (
    export WINEPREFIX=$prefix/p
    source tools/wine-env.sh
    purgant_wine_prepare 2>/dev/null && purgant_wine_start
    exe=$(purgant_wine_install build/win64/tests/win32/memory_pass_wine_bench.exe)
    cd "$PURGANT_WINE_BIN" && wine "$exe" </dev/null 2>/dev/null | tr -d '\r'
    purgant_wine_stop
  )
  rm -rf "$prefix"
fi
