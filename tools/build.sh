#!/usr/bin/env bash
# Configures and builds the given presets (default: those the test command runs).
set -euo pipefail
cd "$(dirname "$0")/.."
presets=("$@")
((${#presets[@]})) || presets=(native native32 fuzz win64 win32)
jobs=$(nproc)
for p in "${presets[@]}"; do
  echo "== build $p"
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p" -j"$jobs"
done
