#!/usr/bin/env bash
# Scripted runs that nobody watches: the /JSON report of a silent scan (checked against
# docs/report.schema.json, its finding and action, a file held open without sharing listed
# as not scanned, its counters equal to the log's summary), /NOREBOOT with a removal that
# must wait for the next start (exit code 2, no question), a second copy with /SILENT (-3 at
# once, no box), and a silent run whose log cannot be written (the log goes to the
# temporary folder and the report says so).
set -uo pipefail
source "$(dirname "$0")/lib/app-env.sh"
app_setup || exit 1
HOLDER=$(purgant_wine_install "$PURGANT_BUILD/holder.exe") || exit 1
SCHEMA=$PURGANT_ROOT/docs/report.schema.json

tree=$APP_TMP/drive
mkdir -p "$tree/clean"
$PLANT executable TR/Agent.imh file "$tree/tool.exe"
printf 'MZ%*s' 600 '' >"$tree/clean/other.exe"
head -c 4000 /dev/zero >"$tree/clean/data.bin"
printf 'MZ%*s' 600 '' >"$tree/locked.exe"
app_drive_d "$tree"

# Holds d:\NAME open with the given sharing until the test ends (or 60 seconds pass).
hold() {
  local share=$1 name=$2 ready=$APP_WORK/ready.$2 i
  rm -f "$ready"
  wine "$HOLDER" "$share" "d:\\$name" "$APP_WORK_WIN\\ready.$name" 60 >/dev/null 2>&1 &
  echo $! >"$APP_TMP/holder.$name"
  for ((i = 0; i < 100; i++)); do [[ -e $ready ]] && return 0; sleep 0.1; done
  echo "FAIL the holder of $name did not start"
  APP_FAILED=1
}
release() { kill "$(cat "$APP_TMP/holder.$1")" 2>/dev/null; wait "$(cat "$APP_TMP/holder.$1")" 2>/dev/null; }

valid() { /usr/bin/python3 -m jsonschema -i "$1" "$SCHEMA"; }
# A value of the report by a Python expression over `r`.
field() { /usr/bin/python3 -c "import json, re, sys; r=json.load(open(sys.argv[1], encoding='utf-8')); print($2)" "$1"; }

# 1. /SILENT /JSON: the finding and its action, the locked file not scanned, the counters.
# Wine answers the administrator check with "no" except when it plays Windows 98.
wininit=$WINEPREFIX/drive_c/windows/wininit.ini
[[ -e $wininit ]] && cp "$wininit" "$APP_TMP/wininit.saved"
purgant_wine_version win98
hold none locked.exe
code=$(app_run /SILENT /JSON "$APP_WORK_WIN\\run.json" /LOG "$APP_WORK_WIN\\run.log" d:)
release locked.exe
report=$APP_WORK/run.json
check "silent JSON run ends with 1" equals "$code" 1
check "the report is there, and no temporary file" test -f "$report" -a ! -e "$report.tmp"
check "the report validates against the schema" valid "$report"
check "the finding is listed" equals \
  "$(field "$report" "[(f['detector'], f['kind'], f['path']) for f in r['findings']]")" \
  "[('TR/Agent.imh', 'file', 'd:\\\\tool.exe')]"
# The removed file was kept first: the action names its journal entry, "<run folder>#<id>".
check "its action: removed, its original kept" equals \
  "$(field "$report" "[(a['finding'], a['action'], a['path'], a['outcome'], bool(re.fullmatch(r'.*\\\\Purgant\\\\Quarantine\\\\[0-9-]+#[0-9]+', a['quarantine'] or ''))) for a in r['actions']]")" \
  "[(0, 'remove', 'd:\\\\tool.exe', 'done', True)]"
check "the locked file is not scanned (sharing violation)" equals \
  "$(field "$report" "[(i['kind'], i['error']) for i in r['notScanned']['items'] if i.get('path') == 'd:\\\\locked.exe']")" \
  "[('file', 32)]"
check "drives, exit code and log in the report" equals \
  "$(field "$report" "(r['drives'], r['result']['exitCode'], r['result']['scanCode'], r['log']['written'])")" \
  "(['d:'], 1, 0, True)"
log=$(app_text "$APP_WORK/run.log" | tr -d '\r')
printf '%s\n' "$log" >"$APP_TMP/run.log.txt"
summary=$(/usr/bin/python3 - "$report" "$APP_TMP/run.log.txt" <<'PY'
import json, re, sys
report = json.load(open(sys.argv[1], encoding='utf-8'))['summary']
log = open(sys.argv[2], encoding='utf-8').read()
names = {'scanned directories': 'directories', 'scanned files': 'files', 'scanned streams': 'streams',
         'scanned processes': 'processes', 'scanned modules': 'modules', 'infected files': 'infectedFiles',
         'infected processes': 'infectedProcesses', 'repaired/removed files': 'repairedOrRemovedFiles',
         'renamed files': 'renamedFiles', 'terminated processes': 'terminatedProcesses'}
found = dict(re.findall(r'^([a-z/ ]+):\t+(\d+)$', log, re.M))
bad = [f'{k}: log {found.get(k)} report {report[v]}' for k, v in names.items() if found.get(k) != str(report[v])]
print('; '.join(bad) or 'equal')
PY
)
check "the report's counters equal the log's summary" equals "$summary" equal
# (Under Wine playing Windows 98 the memory pass also lists the executables behind the
# running processes, which it gets as bare names and cannot open.)
onDisk=$(field "$report" "sum(r['notScanned']['counts'][k] for k in ('file', 'folder', 'reparsePoint'))")
inMemory=$(field "$report" "r['notScanned']['counts']['process'] + r['notScanned']['counts']['module']")
check "the console's not-scanned line has the report's counts" contains "$log" \
  "Not scanned: $onDisk files or folders, $inMemory processes or modules (/JSON lists them)."

# 2. /SILENT /NOREBOOT: a file others may read but not delete is found; its removal waits
# for the next start, the run ends by itself with 2 and says why.
$PLANT executable TR/Agent.imh file "$tree/held.exe"
hold read held.exe
code=$(app_run /SILENT /NOREBOOT /JSON "$APP_WORK_WIN\\wait.json" /LOG "$APP_WORK_WIN\\wait.log" d:)
release held.exe
check "a removal that must wait ends with 2" equals "$code" 2
log=$(app_text "$APP_WORK/wait.log" | tr -d '\r')
check "the log says Windows must be restarted" contains "$log" "Windows must be restarted to complete the removal."
check "the held file is still there" test -e "$tree/held.exe"
check "the report tells the scheduled removal" equals \
  "$(field "$APP_WORK/wait.json" "([a['outcome'] for a in r['actions'] if a.get('path') == 'd:\\\\held.exe'], r['result']['exitCode'], r['result']['rebootNeeded'])")" \
  "(['scheduled'], 2, True)"
rm -f "$tree/held.exe"
if [[ -e $APP_TMP/wininit.saved ]]; then cp "$APP_TMP/wininit.saved" "$wininit"; else rm -f "$wininit"; fi

# 3. A second copy with /SILENT while one runs: -3 at once, without its box.
app_start first
check "the first copy is up" drv wait "$APP_TITLE" 30
start=$SECONDS
code=$(app_run /SILENT d:)
check "a silent second copy ends with -3" equals "$code" -3
check "... at once" test $((SECONDS - start)) -lt 10
check "... without a box" drv gone Error 1
drv click "$APP_TITLE" 1005
app_wait_exit first 20 >/dev/null

# 4. A silent run whose log cannot be written: the log goes to the temporary folder, the
# console (and so that log) and the report say where.
code=$(app_run /SILENT /JSON "$APP_WORK_WIN\\nolog.json" /LOG "$APP_WORK_WIN\\missing\\x.log" d:)
purgant_wine_version default
check "the run with an unwritable log ends normally" equals "$code" 0
check "the report says the log was not written, and where it went" equals \
  "$(field "$APP_WORK/nolog.json" "(r['log']['written'], r['log']['fallback'].lower().endswith('\\\\purgant.log'))")" \
  "(False, True)"
fallback=$(winepath -u "$(field "$APP_WORK/nolog.json" "r['log']['fallback']")" 2>/dev/null)
check "the fallback log is there and says why" contains "$(app_text "$fallback" 2>/dev/null)" \
  "The log could not be written to \"$APP_WORK_WIN\\missing\\x.log\""
rm -f "$fallback"

exit "$APP_FAILED"
