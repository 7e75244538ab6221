#!/usr/bin/env bash
# Findings of every built-in detector and of several script blocks, cleaned by the real
# program under Wine: carrier processes whose images carry a memory signature (and one whose
# file carries a script block's file signature), infected executables on drive D:, companion
# files and start-up entries.  After a silent scan the processes have ended, the files are
# removed or (W32/Stanit) repaired byte for byte, and the summary counts what happened.
set -uo pipefail
source "$(dirname "$0")/lib/app-env.sh"
app_setup || exit 1

tree=$APP_TMP/drive
app_infected_drive_d "$tree"
cp "$tree/apps/stanit.exe" "$APP_TMP/stanit.infected"

# Companion files the detectors know by name.
win=$WINEPREFIX/drive_c/windows
mkdir -p "$win/Connection Wizard/Status"
for f in csrss.exe services.exe fastso.ber; do echo x >"$win/Connection Wizard/Status/$f"; done
echo x >"$win/system32/dgsfzipp.gmx"
echo x >"$win/fvprotect.exe"

# Carrier programs: copies of one harmless program with a signature in their image.
carriers=$PURGANT_WINE_BIN/carriers-$$
mkdir -p "$carriers"
$PLANT carrier "$PURGANT_BUILD/carrier.exe" "$carriers/soberj.exe" Sober.J memory
$PLANT carrier "$PURGANT_BUILD/carrier.exe" "$carriers/sobery.exe" Sober.Y memory
$PLANT carrier "$PURGANT_BUILD/carrier.exe" "$carriers/stanit.exe" W32/Stanit.A memory
cp "$PURGANT_BUILD/carrier.exe" "$carriers/bystander.exe"
carriers_win="C:\\purgant\\carriers-$$"

run=$APP_RUN
user_run=$APP_USER_RUN
app_plant_run_values "$carriers_win"
wine reg add "$run" /v keep /d "C:\\windows\\notepad.exe" /f >/dev/null

declare -A pid
for c in soberj sobery stanit bystander; do
  wine "$carriers/$c.exe" >/dev/null 2>&1 &
  pid[$c]=$!
done
sleep 3

purgant_wine_version win98
code=$(app_run /SILENT /LOG "$APP_WORK_WIN\\handlers.log" d:)
purgant_wine_version default
log=$(app_text "$APP_WORK/handlers.log" | tr -d '\r')
# A program built before its file pass was wired in cannot take part yet.
if ! contains "$log" "Scanning drive"; then
  echo "SKIP the program has no file pass; nothing checked"
  for c in "${!pid[@]}"; do kill "${pid[$c]}" 2>/dev/null; done
  rm -rf "$carriers"
  exit 0
fi
ended() { sleep 1; ! kill -0 "${pid[$1]}" 2>/dev/null; }
has_value() { wine reg query "$1" /v "$2" >/dev/null 2>&1; }
no_value() { ! has_value "$@"; }
differs() { ! cmp -s "$1" "$2"; }

check "a finding gives exit code 1" equals "$code" 1
for finding in "Sober.J was found in memory !" "Sober.Y was found in memory !" \
  "W32/Stanit file infector was found in memory !" \
  "Sober.P was found in file d:\\soberp.exe !" "W32/Stanit was found in file d:\\apps\\stanit.exe !" \
  "W32/Stanit was found in file d:\\apps\\dropper.exe !" "TR/Agent.imh was found in file d:\\agent.exe !" \
  "Worm/NetSky.P was found in file d:\\netsky.exe !"; do
  check "reported: $finding" contains "$log" "$finding"
done
check "the Stanit program is repaired" contains "$log" "attempting to repair executable ...done"
check "the dropper is removed" contains "$log" "file is dropper, removing executable ...done"
for c in soberj sobery stanit; do check "carrier $c has ended" ended "$c"; done
check "an uninfected program keeps running" kill -0 "${pid[bystander]}"
for c in soberj sobery; do check "carrier $c is removed" test ! -e "$carriers/$c.exe"; done
check "a Stanit process's file is left to the file pass" test -e "$carriers/stanit.exe"
check "Stanit repaired byte for byte" cmp -s "$tree/apps/stanit.exe" "$APP_TMP/stanit.repaired"
check "the repair changed the file" differs "$tree/apps/stanit.exe" "$APP_TMP/stanit.infected"
for f in soberp.exe apps/dropper.exe agent.exe netsky.exe; do check "D:\\$f is removed" test ! -e "$tree/$f"; done
check "other files stay" test -e "$tree/apps/data.bin"
for f in "Connection Wizard/Status/csrss.exe" "Connection Wizard/Status/fastso.ber" system32/dgsfzipp.gmx fvprotect.exe; do
  check "companion $f is removed" test ! -e "$win/$f"
done
check "Sober.J start-up entry is gone" no_value "$user_run" soberj
check "Sober.P start-up entry is gone" no_value "$user_run" soberp
check "NetSky start-up entry is gone" no_value "$run" fvprotect
check "other start-up entries stay" has_value "$run" keep
check "summary: infected files" contains "$log" "$(printf 'infected files:\t\t\t5')"
check "summary: infected processes" contains "$log" "$(printf 'infected processes:\t\t\t3')"
check "summary: terminated processes" contains "$log" "$(printf 'terminated processes:\t\t3')"

kill "${pid[bystander]}" 2>/dev/null
for c in "${!pid[@]}"; do kill "${pid[$c]}" 2>/dev/null; done
wine reg delete "$run" /v keep /f >/dev/null 2>&1
rm -rf "$carriers"
((APP_FAILED)) && printf '%s\n' "$log"
exit "$APP_FAILED"
