#!/usr/bin/env bash
# Installs what is missing, builds the presets and runs every test: the native tests (with
# AddressSanitizer and UBSan), the same tests built for i686 and run under qemu-i386, a short
# run of each fuzz target on its seeds and regression inputs, and the Windows-side tests and
# end-to-end scripts under Wine.  Ends with the time each stage took.
#
# The Wine stage mostly waits (for windows to open, programs to start and end), so it runs
# beside the other presets' builds and tests: win64 is built first, then the Wine tests start
# in the background with their output kept in build/wine-tests.log, while the rest runs at a
# lower priority so that the Wine programs keep the processor when they need it.  Every stage
# runs even when an earlier test stage failed; the exit status is non-zero when any did.
set -uo pipefail
cd "$(dirname "$0")"
source tools/stages.sh

stage_run "set-up (package installs)" tools/setup.sh || stage_exit

stage_run "build win64" tools/build.sh win64 || stage_exit
mkdir -p build
wine_log=build/wine-tests.log
# The comparison of purgant-scan with the Windows program (tests/e2e/offline_registry.sh)
# waits for this stamp, made once the native build below has ended, for its purgant-scan.
export PURGANT_NATIVE_READY=$PWD/build/native-ready.stamp
rm -f "$PURGANT_NATIVE_READY"
stage_background "Windows tests under Wine" "$wine_log" tools/wine-tests.sh

# Everything else yields to the Wine programs.
renice -n 10 $$ >/dev/null
stage_run "build native" tools/build.sh native
native_built=$?
touch "$PURGANT_NATIVE_READY"
((native_built == 0)) || stage_exit
stage_run "native tests" ctest --preset native
stage_run "build native32" tools/build.sh native32 || stage_exit
stage_run "native tests at 32 bits, under qemu-i386" ctest --preset native32
stage_run "build fuzz" tools/build.sh fuzz || stage_exit
stage_run "fuzz targets, a short run of each" ctest --preset fuzz
stage_run "build win32" tools/build.sh win32 || stage_exit
stage_run "the i686 program's import table" ctest --preset win32

stage_wait "$wine_log"
stage_exit
