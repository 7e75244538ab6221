#!/usr/bin/env bash
# /SCANONLY end to end under Wine: over a planted state (infected files on drive D: among
# them a W32/Stanit victim and the dropper, a running carrier process, companion files, Run
# values and a hosts line) a silent scan reports every finding with its cleaning steps
# "skipped (scan only)", ends with exit code 1, and changes nothing: the hash of every
# planted file and an export of the registry keys are the same before and after, and the
# carrier still runs.
set -uo pipefail
source "$(dirname "$0")/lib/app-env.sh"
app_setup || exit 1

tree=$APP_TMP/drive
app_infected_drive_d "$tree"

win=$WINEPREFIX/drive_c/windows
mkdir -p "$win/Connection Wizard/Status"
echo x >"$win/Connection Wizard/Status/csrss.exe"
echo x >"$win/fvprotect.exe"
# The hosts file of the NT family and the one Windows 98 reads, each with a planted line.
planted_hosts=("$win/system32/drivers/etc/hosts" "$win/hosts")
for hosts in "${planted_hosts[@]}"; do
  mkdir -p "$(dirname "$hosts")"
  [[ -f $hosts ]] && cp "$hosts" "$APP_TMP/$(basename "$(dirname "$hosts")").hosts.orig"
  printf '127.0.0.1 localhost\r\n10.0.0.1 bad.example\r\n' >"$hosts"
done

carriers=$PURGANT_WINE_BIN/carriers-$$
mkdir -p "$carriers"
$PLANT carrier "$PURGANT_BUILD/carrier.exe" "$carriers/soberj.exe" Sober.J memory
carriers_win="C:\\purgant\\carriers-$$"

run=$APP_RUN
user_run=$APP_USER_RUN
app_plant_run_values "$carriers_win"

wine "$carriers/soberj.exe" >/dev/null 2>&1 &
carrier=$!
sleep 3

# What the scan must leave as it is.
fingerprint() {
  local key
  (cd "$tree" && find . -type f -print0 | sort -z | xargs -0 sha256sum)
  sha256sum "$win/fvprotect.exe" "$win/Connection Wizard/Status/csrss.exe" "$carriers/soberj.exe" \
    "${planted_hosts[@]}"
  for key in "$run" "$user_run"; do
    # Into drive C:, the only place the prefix's programs can write (there is no Z:).
    rm -f "$APP_WORK/key.reg"
    wine reg export "$key" "$APP_WORK_WIN\\key.reg" /y >/dev/null 2>&1 || echo "cannot export $key"
    iconv -f UTF-16LE -t UTF-8 "$APP_WORK/key.reg" | tr -d '\r'
  done
}
fingerprint >"$APP_TMP/before"

purgant_wine_version win98
code=$(app_run /SILENT /SCANONLY /LOG "$APP_WORK_WIN\\scanonly.log" d:)
purgant_wine_version default
log=$(app_text "$APP_WORK/scanonly.log" | tr -d '\r')
fingerprint >"$APP_TMP/after"

check "a finding gives exit code 1" equals "$code" 1
check "the mode is announced" contains "$log" "- Scan only mode, nothing will be changed."
for finding in "Sober.J was found in memory !" "Sober.P was found in file d:\\soberp.exe !" \
  "W32/Stanit was found in file d:\\apps\\stanit.exe !" "W32/Stanit was found in file d:\\apps\\dropper.exe !" \
  "TR/Agent.imh was found in file d:\\agent.exe !" "Worm/NetSky.P was found in file d:\\netsky.exe !"; do
  check "reported: $finding" contains "$log" "$finding"
done
check "the process is not ended" contains "$log" "terminating process ...skipped (scan only)"
check "the repair is skipped" contains "$log" "attempting to repair executable ...skipped (scan only)"
check "the dropper is not removed" contains "$log" "file is dropper, removing executable ...skipped (scan only)"
check "the companion is not deleted" contains "$log" "deleting companion file C:\\windows\\fvprotect.exe ...skipped (scan only)"
check "the registry is not cleaned" contains "$log" "cleaning registry keys ...skipped (scan only)"
check "no finding is said to be removed" lacks "$log" "successfully removed"
check "no step is said to be done" lacks "$log" "...done"
check "summary: infected files" contains "$log" "$(printf 'infected files:\t\t\t5')"
check "summary: nothing removed" contains "$log" "$(printf 'repaired/removed files:\t\t0')"
check "summary: nothing terminated" contains "$log" "$(printf 'terminated processes:\t\t0')"
check "the carrier still runs" kill -0 "$carrier"
before=$(cat "$APP_TMP/before")
check "the comparison sees the planted files" contains "$before" "./apps/stanit.exe"
check "the comparison sees the planted values" contains "$before" '"fvprotect"="C:\\windows\\fvprotect.exe"'
check "files, hosts and registry are unchanged" cmp -s "$APP_TMP/before" "$APP_TMP/after"
((APP_FAILED)) && diff "$APP_TMP/before" "$APP_TMP/after" | head -20

kill "$carrier" 2>/dev/null
wine reg delete "$user_run" /v soberj /f >/dev/null 2>&1
wine reg delete "$user_run" /v soberp /f >/dev/null 2>&1
wine reg delete "$run" /v fvprotect /f >/dev/null 2>&1
rm -f "$win/fvprotect.exe" "$win/Connection Wizard/Status/csrss.exe" "$win/hosts"
for hosts in "${planted_hosts[@]}"; do
  saved="$APP_TMP/$(basename "$(dirname "$hosts")").hosts.orig"
  [[ -f $saved ]] && cp "$saved" "$hosts"
done
rm -rf "$carriers"
((APP_FAILED)) && printf '%s\n' "$log"
exit "$APP_FAILED"
