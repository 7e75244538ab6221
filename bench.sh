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
