#!/usr/bin/env bash
# Installs what is missing, builds the presets and runs every test: the native tests (with
# AddressSanitizer and UBSan), the same tests built for i686 and run under qemu-i386, a short
# run of each fuzz target on its seeds and regression inputs, and the Windows-side tests
# under Wine.
set -euo pipefail
cd "$(dirname "$0")"
tools/setup.sh
tools/build.sh native native32 fuzz win64 win32
echo "== native tests"
ctest --preset native
echo "== native tests at 32 bits, under qemu-i386"
ctest --preset native32
echo "== fuzz targets, a short run of each"
ctest --preset fuzz
echo "== the i686 program's import table"
ctest --preset win32
echo "== Windows tests under Wine"
tools/wine-tests.sh
