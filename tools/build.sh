#!/usr/bin/env bash
# Configures and builds the given presets (default: those the test command runs).
set -euo pipefail
cd "$(dirname "$0")/.."
presets=("$@")
((${#presets[@]})) || presets=(native native32 fuzz win64 win32)
jobs=$(nproc)
for p in "${presets[@]}"; do
  # The test command names its own stages.
  if ((${#presets[@]} > 1)); then echo "== build $p"; fi
  # A build folder made by another generator (the presets once used Makefiles) cannot be
  # configured again in place.
  cache=build/$p/CMakeCache.txt
  if [[ -f $cache ]] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$cache"; then
    echo "build: build/$p was made by another generator; configuring it anew"
    rm -rf "build/$p"
  fi
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p" -j"$jobs"
done
