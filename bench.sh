#!/usr/bin/env bash
# Builds the benchmarks in the optimised native preset and runs every one (bench/*_bench),
# each printing its figures as "name: value unit" lines; side_by_side_bench runs purgant-scan
# against yara and clamscan.
set -euo pipefail
cd "$(dirname "$0")"
tools/setup.sh
# The scanners purgant-scan is measured against (side_by_side_bench).  Their own signature
# databases are never downloaded or updated: the bench gives each its own rules.
bench_packages=(clamav yara)
bench_missing=()
for p in "${bench_packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || bench_missing+=("$p")
done
if ((${#bench_missing[@]})); then
  echo "bench: installing ${bench_missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${bench_missing[@]}" >/dev/null
fi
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
