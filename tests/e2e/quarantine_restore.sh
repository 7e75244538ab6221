#!/usr/bin/env bash
# Quarantine and undo, end to end under Wine: one silent run removes a planted file,
# repairs a W32/Stanit victim and deletes start-up values (with the companion file they
# name); the run's journal lists each change as kept; `/RESTORE LAST` then puts back the
# files byte for byte and the registry values as they were, and says so line by line.
# (No detector the program ships edits the hosts file, so its keeping and restoring is
# tested on the in-memory Windows only: tests/clean/QuarantineTest.cpp.)
set -uo pipefail
source "$(dirname "$0")/lib/app-env.sh"
app_setup || exit 1

tree=$APP_TMP/drive
mkdir -p "$tree/apps" "$APP_TMP/before"
$PLANT executable Sober.P file "$tree/soberp.exe"
$PLANT stanit "$tree/apps/stanit.exe" "$APP_TMP/stanit.repaired"
$PLANT executable Worm/NetSky.P file "$tree/netsky.exe"
cp -p "$tree/soberp.exe" "$tree/apps/stanit.exe" "$tree/netsky.exe" "$APP_TMP/before/"
app_drive_d "$tree"

win=$WINEPREFIX/drive_c/windows
printf 'companion\r\n' >"$win/fvprotect.exe"
cp "$win/fvprotect.exe" "$APP_TMP/before/fvprotect.exe"
run=HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run
user_run=HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run
wine reg add "$user_run" /v soberp /d "d:\\SOBERP.EXE /quiet" /f >/dev/null
wine reg add "$run" /v fvprotect /d "C:\\windows\\fvprotect.exe" /f >/dev/null
value() { wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | grep -F "$2"; }
soberp_before=$(value "$user_run" soberp)
fvprotect_before=$(value "$run" fvprotect)

# The store of this prefix, emptied so that LAST is this script's run.  Playing Windows 98
# the program takes SHGetSpecialFolderPathW from unicows.dll, and Wine's has none: the store
# is then beside the program, not in the common application-data folder.
find_store() { find "$WINEPREFIX/drive_c" -maxdepth 5 -type d -path '*/Purgant/Quarantine' -print -quit; }
old_store=$(find_store)
[[ -n $old_store ]] && rm -rf "$old_store"

purgant_wine_version win98
code=$(app_run /SILENT /LOG "$APP_WORK_WIN\\scan.log" d:)
log=$(app_text "$APP_WORK/scan.log" | tr -d '\r')
check "a finding gives exit code 1" equals "$code" 1
check "the Stanit program is repaired" cmp -s "$tree/apps/stanit.exe" "$APP_TMP/stanit.repaired"
for f in soberp.exe netsky.exe; do check "D:\\$f is removed" test ! -e "$tree/$f"; done
check "the companion file is removed" test ! -e "$win/fvprotect.exe"
check "Sober.P start-up entry is gone" test -z "$(value "$user_run" soberp)"
check "NetSky start-up entry is gone" test -z "$(value "$run" fvprotect)"

store=$(find_store)
check "the store is beside the program (Wine's unicows.dll has no shell function)" \
  contains "$store" "$PURGANT_WINE_BIN/Purgant/Quarantine"
runs=("$store"/*/)
check "one run folder in the store" equals "${#runs[@]}" 1
journal=${runs[0]}journal.jsonl
check "the run has a journal" test -s "$journal"
kept_changes=$(/usr/bin/python3 - "$journal" <<'PY'
import json, sys
lines = open(sys.argv[1], encoding='utf-8').read().splitlines()
entries = {}
for line in lines[1:]:
    e = json.loads(line)
    entries[e['id']] = e
done = [e for e in entries.values() if e['outcome'] in ('done', 'scheduled')]
print(sum(1 for e in done if e['kept']), len(done), ' '.join(sorted({e['kind'] for e in done})))
PY
)
read -r kept made kinds <<<"$kept_changes"
kinds=${kinds:-}
check "every change made was kept first ($kept of $made)" equals "$kept" "$made"
for kind in delete repair registry-value; do check "the journal has a $kind" contains "$kinds" "$kind"; done
check "kept files are not stored as programs" bash -c "! head -c 2 '${runs[0]}'/*.dat | grep -q MZ"

code=$(app_run /SILENT /RESTORE LAST /LOG "$APP_WORK_WIN\\restore.log")
rlog=$(app_text "$APP_WORK/restore.log" | tr -d '\r')
check "/RESTORE LAST exits with 0" equals "$code" 0
check "the restore says what it did" contains "$rlog" "restored repair \"d:\\apps\\stanit.exe\""
check "nothing was skipped" contains "$rlog" " restored, 0 skipped."
for f in soberp.exe netsky.exe; do check "D:\\$f is back byte for byte" cmp -s "$tree/$f" "$APP_TMP/before/$f"; done
check "the Stanit program is back byte for byte" cmp -s "$tree/apps/stanit.exe" "$APP_TMP/before/stanit.exe"
check "the companion file is back" cmp -s "$win/fvprotect.exe" "$APP_TMP/before/fvprotect.exe"
check "Sober.P start-up entry is back" equals "$(value "$user_run" soberp)" "$soberp_before"
check "NetSky start-up entry is back" equals "$(value "$run" fvprotect)" "$fvprotect_before"

code=$(app_run /SILENT /RESTORE 19990101-000000 /NOLOG)
check "an unknown run gives -12" equals "$code" -12
purgant_wine_version default

wine reg delete "$user_run" /v soberp /f >/dev/null 2>&1
wine reg delete "$run" /v fvprotect /f >/dev/null 2>&1
rm -f "$win/fvprotect.exe"
[[ -n $store ]] && rm -rf "$store"
((APP_FAILED)) && printf '%s\n---\n%s\n' "$log" "$rlog"
exit "$APP_FAILED"
