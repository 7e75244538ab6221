#!/usr/bin/env bash
# Builds purgant.exe and runs its main job under Wine: a silent scan, then prints the log.
#
#   ./run.sh                 scan every fixed drive of the Wine prefix (its C: drive)
#   ./run.sh ARGS...         the program with this command line, e.g. ./run.sh /SILENT c:
#
# The log goes to C:\purgant\purgant.log in the prefix (the default name, in the folder the
# program runs in) and is printed as UTF-8 afterwards.
#
# The program runs in a prefix of its own (build/run-prefix, created on the first run) whose
# Z: drive, which maps the whole Linux root, is removed so that "all fixed drives" means the
# prefix's C:.  Without a display the run gets a virtual one (xvfb-run).  Safe to repeat.
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD

if [[ -z ${PURGANT_RUN_INNER:-} ]]; then
  tools/setup.sh
  cmake --preset win64 >/dev/null
  cmake --build --preset win64 -j"$(nproc)" --target purgant
  if [[ -z ${DISPLAY:-} ]]; then
    exec env PURGANT_RUN_INNER=1 xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$@"
  fi
fi

export WINEPREFIX=$root/build/run-prefix
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  echo "== creating the Wine prefix $WINEPREFIX"
  wineboot -i >/dev/null 2>&1
  wineserver -w
fi
rm -f "$WINEPREFIX/dosdevices/z:"
# The prefix's server is ours alone; it goes with the display it was started on.
trap 'wineserver -k 2>/dev/null || true' EXIT

bin=$WINEPREFIX/drive_c/purgant
mkdir -p "$bin"
cp build/win64/purgant.exe "$bin/purgant.exe"
rm -f "$bin/purgant.log"

args=("$@")
((${#args[@]})) || args=(/SILENT)
echo "== purgant.exe ${args[*]}"
set +e
(cd "$bin" && wine 'C:\purgant\purgant.exe' "${args[@]}")
code=$?
set -e
((code > 127)) && code=$((code - 256))

if [[ -f $bin/purgant.log ]]; then
  echo "== log (C:\\purgant\\purgant.log)"
  iconv -f UTF-16LE -t UTF-8 "$bin/purgant.log" | tr -d '\r'
else
  echo "== no log was written"
fi
case $code in
  -2) meaning="administrator rights are missing (Wine answers the check with no)" ;;
  -*) meaning="error" ;;
  0) meaning="nothing found" ;;
  *) meaning="malware was found" ;;
esac
echo "== exit code $code: $meaning"
