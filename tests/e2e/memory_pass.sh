#!/usr/bin/env bash
# The memory scanner under Wine at every reported Windows version: tool-help with wide
# entries (default, winxp), tool-help with ANSI entries (win98) and the process-status
# functions (nt40).  The test program finds its carriers next to itself in C:\purgant.
set -uo pipefail
source "$PURGANT_ROOT/tools/wine-env.sh"
bin=$PURGANT_BUILD/tests/win32
purgant_wine_install "$bin/purgant_carrier.exe" >/dev/null || exit 1
test=$(purgant_wine_install "$bin/memory_scanner_wine_tests.exe") || exit 1
cd "$PURGANT_WINE_BIN" || exit 1
failed=0
for version in default winxp win98 nt40; do
  purgant_wine_version "$version"
  echo "-- memory pass, Windows version: $version"
  out=$(mktemp)
  wine "$test" >"$out" 2>&1 </dev/null
  status=$?
  tr -d '\r' <"$out" | grep -E '^\[  (PASSED|FAILED) |Failure|reported Windows|Expected|Which is' || true
  rm -f "$out"
  ((status == 0)) || { echo "FAILED at $version"; failed=1; }
done
purgant_wine_version default
exit "$failed"
