#!/usr/bin/env bash
# purgant.exe as a person uses it: the window with its banner, the administrator dialog,
# Start/Stop/Exit and Escape during a scan, silent mode with the window hidden.  Saves
# screenshots of the window when PURGANT_SCREENSHOTS names a folder.
set -uo pipefail
source "$(dirname "$0")/lib/app-env.sh"
app_setup || exit 1

# A drive whose scan takes a while: many small programs, named sixteen times (the drive list
# keeps duplicates) so that Stop and Exit arrive while the scan is running, even when a busy
# machine is slow to deliver the click.  Every scan of it is stopped, so its length costs
# nothing.
python3 - "$APP_TMP/big" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(60):
    folder = os.path.join(root, 'd%03d' % d)
    os.makedirs(folder, exist_ok=True)
    for f in range(100):
        with open(os.path.join(folder, 'p%03d.exe' % f), 'wb') as out:
            out.write(b'MZ' + bytes(1022))
PY
app_drive_d "$APP_TMP/big"
LONG=(d: d: d: d: d: d: d: d: d: d: d: d: d: d: d: d:)

shot() {
  [[ -n ${PURGANT_SCREENSHOTS:-} ]] || return 0
  mkdir -p "$PURGANT_SCREENSHOTS" && import -window root "$PURGANT_SCREENSHOTS/$1.png" 2>/dev/null
}

# The window without administrator rights: the banner, then the administrator dialog.
app_start window
check "administrator dialog appears" drv wait "$ADMIN_TITLE" 20
sleep 1
shot admin-dialog
check "administrator dialog's message" equals "$(drv text "$ADMIN_TITLE" 1008 | tr -d '\n')" \
  "Administrator rights are required in order to scan and clean the system."
drv click "$ADMIN_TITLE" 1
drv gone "$ADMIN_TITLE" 10
console=$(drv text "$APP_TITLE" 1003)
check "banner: product line" equals "$(head -n 1 <<<"$console")" "Purgant Removal Tool 3.0 (c) 2009 Verdane GmbH"
check "banner: name list" contains "$console" "Removal Tool for:"
# Built-in handlers and script blocks are all wired in.
check "banner: built-in Sober handlers" contains "$console" "Sober.J/P/Y"
check "banner: built-in W32/Stanit handler" contains "$console" "W32/Stanit.A"
check "banner: script blocks" contains "$console" "Worm/NetSky.P"
check "banner: version line" contains "$console" "Version: 3.0.1.18, Aug 21 2009 19:13:59"
check "usage hint" contains "$console" "Use /? to list all available command line options"
check "host line" contains "$console" "- Host: \""
check "Start disabled without administrator rights" equals "$(drv enabled "$APP_TITLE" 1000)" 0
check "Stop disabled while idle" equals "$(drv enabled "$APP_TITLE" 1001)" 0
check "button captions" equals "$(drv text "$APP_TITLE" 1000)/$(drv text "$APP_TITLE" 1001)/$(drv text "$APP_TITLE" 1005)" \
  "&Start scan/S&top scan/E&xit"
sleep 1
shot window
drv click "$APP_TITLE" 1005
check "Exit before any scan: -2 without administrator rights" equals "$(app_wait_exit window 20)" -2
check "Exit before any scan writes no log" test ! -e "$APP_WORK/purgant.log"

# Stop during a scan: the end is reported, the window is idle again, Exit then ends it.
app_start stop /LOG "$APP_WORK_WIN\\stop.log" "${LONG[@]}"
app_dismiss_admin
check "a named drive starts the scan" app_wait_enabled 1001 1 20
drv click "$APP_TITLE" 1001
check "Stop: idle again after the completion" app_wait_enabled 1000 1 60
console=$(drv text "$APP_TITLE" 1003)
check "Stop: result line" contains "$console" "Scan aborted by user"
check "Stop: summary" contains "$console" "scan results:"
check "Stop: Stop disabled again" equals "$(drv enabled "$APP_TITLE" 1001)" 0
drv click "$APP_TITLE" 1005
check "Stop then Exit ends the program" equals "$(app_wait_exit stop 30)" -2
check "Stop then Exit: log written" contains "$(app_text "$APP_WORK/stop.log")" "Scan aborted by user"

# Exit during a scan: the scan stops, the log is written, the program ends by itself.
app_start exit /LOG "$APP_WORK_WIN\\exit.log" "${LONG[@]}"
app_dismiss_admin
app_wait_enabled 1001 1 20
drv click "$APP_TITLE" 1005
check "Exit during a scan ends the program" equals "$(app_wait_exit exit 60)" -2
log=$(app_text "$APP_WORK/exit.log")
check "Exit during a scan: result line in the log" contains "$log" "Scan aborted by user"
check "Exit during a scan: summary in the log" contains "$log" "Thank you for using Purgant Removal Tool."

# Escape during a scan: the scan stops and the program ends, without a log.
app_start escape /LOG "$APP_WORK_WIN\\escape.log" "${LONG[@]}"
app_dismiss_admin
app_wait_enabled 1001 1 20
drv key "$APP_TITLE" 27
check "Escape during a scan ends the program" equals "$(app_wait_exit escape 60)" -2
check "Escape writes no log" test ! -e "$APP_WORK/escape.log"

# Silent mode without administrator rights: the dialog shows while the window stays hidden,
# and the program still ends by itself when the scan is done.
app_start silent /SILENT /LOG "$APP_WORK_WIN\\silent.log" d:
check "silent: administrator dialog appears" drv wait "$ADMIN_TITLE" 20
check "silent: main window hidden" equals "$(drv visible "$APP_TITLE")" 0
check "silent: ends by itself" equals "$(app_wait_exit silent 120)" -2
check "silent: log written" contains "$(app_text "$APP_WORK/silent.log")" "Thank you for using Purgant Removal Tool."

# With administrator rights (Wine playing Windows 98) the exit code is the last scan's.
purgant_wine_version win98
app_start stopped "${LONG[@]}"
app_wait_enabled 1001 1 30
drv click "$APP_TITLE" 1001
app_wait_enabled 1005 1 60
drv click "$APP_TITLE" 1005
check "a stopped last scan gives -8" equals "$(app_wait_exit stopped 30)" -8
purgant_wine_version default

exit "$APP_FAILED"
