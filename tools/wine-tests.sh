#!/usr/bin/env bash
# Runs the Windows-side tests under Wine after the win64 build: the GoogleTest programs
# through ctest, then every end-to-end script tests/e2e/*.sh.  One prefix (build/wineprefix)
# and one wineserver serve the whole run; the server is stopped at the end.  Exits non-zero
# when anything failed.
#
# End-to-end scripts run with WINEPREFIX, WINEDEBUG, WINEDLLOVERRIDES, PURGANT_ROOT,
# PURGANT_WINE_BIN and PURGANT_BUILD (the win64 build folder) in their environment and may
# source tools/wine-env.sh for its helpers.  Each should restore the reported Windows
# version (purgant_wine_version default) if it changed it.
set -uo pipefail
cd "$(dirname "$0")/.."
source tools/wine-env.sh
export PURGANT_BUILD=$PURGANT_ROOT/build/win64

purgant_wine_prepare || exit 1
purgant_wine_start
trap purgant_wine_stop EXIT
purgant_wine_version default

failed=0
times=()
start=$SECONDS
echo "== ctest --preset win64"
ctest --preset win64 || failed=1
times+=("$(printf '%5ds  %s' $((SECONDS - start)) "ctest --preset win64")")

shopt -s nullglob
for script in tests/e2e/*.sh; do
  echo "== $script"
  start=$SECONDS
  if ! bash "$script"; then
    echo "FAILED: $script"
    failed=1
  fi
  purgant_wine_version default
  times+=("$(printf '%5ds  %s' $((SECONDS - start)) "$script")")
done

echo "== Wine test times"
printf '%s\n' "${times[@]}"

((failed == 0)) && echo "== Wine tests passed" || echo "== Wine tests FAILED"
exit "$failed"
