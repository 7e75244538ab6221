#!/usr/bin/env bash
# Installs what is missing, builds all three presets and runs every test: native (with
# AddressSanitizer and UBSan) and under Wine.
set -euo pipefail
cd "$(dirname "$0")"
tools/setup.sh
tools/build.sh native win64 win32
echo "== native tests"
ctest --preset native
echo "== Windows tests under Wine"
tools/wine-tests.sh
