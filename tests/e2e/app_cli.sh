#!/usr/bin/env bash
# purgant.exe driven by a script: /SILENT scans with drive letters, the log file in replace
# and append mode, /NOLOG, /LOG errors, /? and the single-instance check, with exit codes.
set -uo pipefail
source "$(dirname "$0")/lib/app-env.sh"
app_setup || exit 1
app_drive_d

# A silent scan of D: writes the log and ends by itself with 0 (nothing found).  Wine
# answers the administrator check with "no" except when it plays Windows 98.
purgant_wine_version win98
code=$(app_run /SILENT /LOG "$APP_WORK_WIN\\silent.log" d:)
purgant_wine_version default
check "silent scan ends with 0" equals "$code" 0
log=$(app_text "$APP_WORK/silent.log" 2>/dev/null)
check "log starts with the time stamp, no byte-order mark" \
  test "$(head -c 2 "$APP_WORK/silent.log" | od -An -tx1 | tr -d ' ')" = "5b00"
check "log has CR LF line ends" contains "$(head -c 200 "$APP_WORK/silent.log" | iconv -f UTF-16LE -t UTF-8 | od -c)" '\r  \n'
check "log holds the banner" contains "$log" "Purgant Removal Tool 3.0 (c) 2009 Verdane GmbH"
check "log holds the version line" contains "$log" "Version: 3.0.1.18, Aug 21 2009 19:13:59"
check "log names itself" contains "$log" "- Saving results to logfile \"$APP_WORK_WIN\\silent.log\"."
check "log notes silent mode" contains "$log" "- Silent Mode, program will exit after scan."
check "log holds the host line" contains "$log" "- Host: \""
check "log holds the summary" contains "$log" "scan results:"
# (Only the line about what could not be scanned may follow the summary.)
check "log ends with the thanks" contains "$(grep -v '^Not scanned: ' <<<"$log" | tail -n 2)" \
  "Thank you for using Purgant Removal Tool."

# Append mode: each run adds a separator, a time stamp and its console text.
for run in 1 2; do app_run /SILENT /APPEND /LOG "$APP_WORK_WIN\\append.log" d: >/dev/null; done
log=$(app_text "$APP_WORK/append.log" 2>/dev/null)
separator=$(printf '%075d' 0 | tr 0 -)
check "append mode: two separators" equals "$(grep -c -- "^$separator" <<<"$log")" 2
check "append mode: two runs" equals "$(grep -c "Thank you for using" <<<"$log")" 2
check "append mode says so" contains "$log" "- Appending results to logfile"

# /NOLOG: no log file in the working folder.  Without administrator rights the window's
# result (-2) is the exit code, whatever the scan found.
code=$(app_run /SILENT /NOLOG d:)
check "/NOLOG scan without administrator rights ends with -2" equals "$code" -2
check "/NOLOG writes no log" test ! -e "$APP_WORK/purgant.log"

# /LOG followed by an option: message 18, the option is used up, no log.
app_start nofile /LOG /SILENT d:
app_dismiss_admin
app_wait_enabled 1005 1 60
console=$(drv text "$APP_TITLE" 1003)
check "/LOG /SILENT: missing file name" contains "$console" '- Error: "/LOG" option requires a filename.'
check "/LOG /SILENT: not silent" lacks "$console" "Silent Mode"
drv click "$APP_TITLE" 1005
check "/LOG /SILENT: no log" test ! -e "$APP_WORK/purgant.log"
check "without administrator rights the exit code is -2" equals "$(app_wait_exit nofile 30)" -2

# /? writes the help once; a second copy is refused with -3.
app_start first /? /H
app_dismiss_admin
console=$(drv text "$APP_TITLE" 1003)
check "help is written" contains "$console" "> 0 : Malware was found."
check "help only once" equals "$(grep -c "Syntax:" <<<"$console")" 1
check "help does not list /SILENT" lacks "$console" "/SILENT"
app_start second
check "second copy shows the box" drv wait "Error" 20
check "second copy's message" equals "$(drv text Error 65535)" "Program is already running."
drv key Error 27
check "second copy ends with -3" equals "$(app_wait_exit second 20)" -3
check "first copy carries on" equals "$(drv enabled "$APP_TITLE" 1005)" 1
drv click "$APP_TITLE" 1005
app_wait_exit first 20 >/dev/null

exit "$APP_FAILED"
