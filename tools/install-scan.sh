#!/usr/bin/env bash
# Builds purgant-scan optimised (preset native-release) and installs it into PREFIX/bin
# (default PREFIX /usr/local).  Installs what the build needs first (tools/setup.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=${PREFIX:-/usr/local}
tools/setup.sh
cmake --preset native-release >/dev/null
cmake --build --preset native-release -j"$(nproc)" --target purgant-scan
cmake --install build/native-release --prefix "$prefix" --component Unspecified
echo "installed $prefix/bin/purgant-scan"
