#!/usr/bin/env bash
# The wide-character calls bound at start-up: playing Windows 98 the program takes them from
# the Microsoft Layer for Unicode (Wine's own unicows.dll, from the system folder), on the
# NT family from the system libraries, never loading the Layer; without the Layer it says so
# and ends with -4 (with /SILENT without the box).
set -uo pipefail
source "$(dirname "$0")/lib/app-env.sh"
app_setup || exit 1
app_drive_d

# The libraries a silent scan loads, as Wine's loader reports them.
loads() {
  (cd "$APP_WORK" && WINEDEBUG=+loaddll wine "$APP_EXE" /SILENT /NOLOG d: >/dev/null 2>"$APP_TMP/loads.txt")
  echo "exit $?"
  grep -io 'loaded L"[^"]*"' "$APP_TMP/loads.txt" | tr -s '\\' | tr 'A-Z' 'a-z'
}

purgant_wine_version win98
out=$(loads)
check "Windows 98: the silent scan ends with 0" contains "$out" "exit 0"
check "Windows 98: unicows.dll is loaded from the system folder by full path" \
  contains "$out" 'loaded l"c:\windows\system32\unicows.dll"'

purgant_wine_version winxp
out=$(loads)
check "Windows XP: the run is unchanged (no administrator rights: -2)" contains "$out" "exit 254"
check "Windows XP: unicows.dll is never loaded" lacks "$out" "unicows"

# Without the Layer (Wine's taken away): /SILENT ends with -4 at once, without a box.
purgant_wine_version win98
export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;unicows="
check "Windows 98 without unicows.dll, /SILENT: -4" equals "$(app_run /SILENT /NOLOG d:)" -4

# Without /SILENT the ANSI box says why; closing it ends the program with -4.
app_start nolayer /NOLOG d:
check "Windows 98 without unicows.dll: a box" drv wait "Error" 20
check "the box names the Layer" equals "$(drv text Error 65535)" \
  "This program needs the Microsoft Layer for Unicode (unicows.dll) on Windows 95, 98 and ME."
check "no main window" drv gone "$APP_TITLE" 1
drv key Error 27
check "Windows 98 without unicows.dll: -4" equals "$(app_wait_exit nolayer 20)" -4

# The NT family needs no Layer.
purgant_wine_version default
code=$(app_run /SILENT /NOLOG d:)
check "Windows 7 without unicows.dll: the run is unchanged (-2)" equals "$code" -2

exit "$APP_FAILED"
