#!/usr/bin/env bash
# The offline cleaning of the registry against the Windows program's: the same infected files
# and the same registry keys and values, planted once in the Wine prefix (cleaned by
# purgant.exe /SILENT) and once in hive files of a volume this script builds (cleaned by
# purgant-scan --clean).  Afterwards the keys and values left are the same on both sides, and
# the ones each cleaning should remove are gone.
#
# purgant-scan comes from the native build (native, else native-release); without one the
# script says so and checks nothing.  Run by the test command, it first waits for the stamp
# PURGANT_NATIVE_READY that the command makes once its native build has ended.
set -uo pipefail
source "$(dirname "$0")/lib/app-env.sh"

if [[ -n ${PURGANT_NATIVE_READY:-} ]]; then
  for ((i = 0; i < 360; i++)); do
    [[ -e $PURGANT_NATIVE_READY ]] && break
    sleep 5
  done
fi
scan=""
for preset in native native-release; do
  [[ -x $PURGANT_ROOT/build/$preset/offline/purgant-scan ]] && { scan=$PURGANT_ROOT/build/$preset/offline/purgant-scan; break; }
done
if [[ -z $scan ]]; then
  echo "SKIP no purgant-scan built (native or native-release); nothing checked"
  exit 0
fi
if ! /usr/bin/python3 -c 'import hivex' 2>/dev/null; then
  echo "SKIP python3-hivex is not installed (tools/setup.sh); nothing checked"
  exit 0
fi
app_setup || exit 1
HIVES="/usr/bin/python3 $(dirname "$0")/lib/hives.py"

# The infected files: a Sober.P file (its start-up entries), TR/Drop.Agent.qna.2 (the
# Drivers32 value "aux2"), Worm/NetSky.P (every start-up entry naming fvprotect.exe) and
# TR/Spy.Banker.AATZ (its COM registration and browser helper object).
tree=$APP_TMP/infected
mkdir -p "$tree/apps"
$PLANT executable Sober.P file "$tree/soberp.exe"
$PLANT executable TR/Drop.Agent.qna.2 file "$tree/apps/drop.exe"
$PLANT executable Worm/NetSky.P file "$tree/netsky.exe"
$PLANT executable TR/Spy.Banker.AATZ file "$tree/apps/banker.exe"
head -c 5000 /dev/urandom >"$tree/apps/data.bin"

# The registry: ROOT|KEY|NAME|TYPE|DATA ("@" the default value, no NAME the key alone).
clsid='{3A4E6FF3-BF59-446E-9DC8-731BCE2F349A}'
other='{6B1E4A2C-0F3D-4C61-9A8E-2D7F5B3C1A90}'
run='Software\Microsoft\Windows\CurrentVersion\Run'
entries=$APP_TMP/entries
cat >"$entries" <<EOF
HKLM|Software\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32|aux2|sz|evil.dll
HKLM|Software\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32|purgant.keep|sz|imaadp32.acm
HKLM|$run|fvprotect|sz|C:\\windows\\fvprotect.exe
HKLM|$run|purgantkeep|sz|C:\\windows\\notepad.exe
HKLM|$run|fvexpand|expand|%windir%\\fvprotect.exe
HKLM|${run}Once|fvonce|sz|fvprotect.exe /o
HKLM|Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects\\$clsid||sz|
HKCU|$run|soberp|sz|d:\\SOBERP.EXE /quiet
HKCU|$run|fvuser|sz|"C:\\WINDOWS\\FVPROTECT.EXE"
HKCU|$run|purgantmine|sz|C:\\windows\\notepad.exe
HKCU|$run|purgantnum|dword|7
HKCR|CLSID\\$clsid\\InprocServer32|@|sz|C:\\windows\\system32\\msupdate.dll
HKCR|CLSID\\$clsid\\InprocServer32|ThreadingModel|sz|Apartment
HKCR|CLSID\\$clsid\\ProgID|@|sz|msupdate.Microsoft Update Service
HKCR|CLSID\\$clsid||sz|
HKCR|msupdate.Microsoft Update Service\\Clsid|@|sz|$clsid
HKCR|CLSID\\$other\\InprocServer32|@|sz|C:\\windows\\system32\\fine.dll
EOF
# What both cleanings must remove (the rest stays).
removed=(
  "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32|aux2"
  "HKLM\\$run|fvprotect" "HKLM\\${run}Once|fvonce" "HKCU\\$run|soberp" "HKCU\\$run|fvuser"
  "HKCR\\CLSID\\$clsid|" "HKCR\\CLSID\\$clsid\\InprocServer32|@" "HKCR\\CLSID\\$clsid\\InprocServer32|ThreadingModel"
  "HKCR\\CLSID\\$clsid\\ProgID|@"
  "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects\\$clsid|"
  "HKCR\\msupdate.Microsoft Update Service\\Clsid|@"
)

# ---- the Windows program under Wine --------------------------------------------------
reg_key() { printf '%s\\%s' "$1" "$2"; }
wine_plant() {
  local root key name kind data type
  while IFS='|' read -r root key name kind data; do
    case $kind in sz) type=REG_SZ ;; expand) type=REG_EXPAND_SZ ;; dword) type=REG_DWORD ;; esac
    if [[ -z $name ]]; then
      wine reg add "$(reg_key "$root" "$key")" /f >/dev/null
    elif [[ $name == @ ]]; then
      wine reg add "$(reg_key "$root" "$key")" /ve /t "$type" /d "$data" /f >/dev/null
    else
      wine reg add "$(reg_key "$root" "$key")" /v "$name" /t "$type" /d "$data" /f >/dev/null
    fi
  done <"$entries"
}
wine_left() {
  local root key name kind data there
  while IFS='|' read -r root key name kind data; do
    if [[ -z $name ]]; then
      wine reg query "$(reg_key "$root" "$key")" >/dev/null 2>&1 && there=present || there=absent
    elif [[ $name == @ ]]; then
      wine reg query "$(reg_key "$root" "$key")" /ve >/dev/null 2>&1 && there=present || there=absent
    else
      wine reg query "$(reg_key "$root" "$key")" /v "$name" >/dev/null 2>&1 && there=present || there=absent
    fi
    echo "$root\\$key|$name $there"
  done <"$entries"
}
wine_unplant() {
  local root key name kind data
  while IFS='|' read -r root key name kind data; do
    [[ -n $name && $name != @ ]] && wine reg delete "$(reg_key "$root" "$key")" /v "$name" /f >/dev/null 2>&1
  done <"$entries"
  wine reg delete "HKCR\\CLSID\\$other" /f >/dev/null 2>&1
  wine reg delete "HKCR\\CLSID\\$clsid" /f >/dev/null 2>&1
  wine reg delete "HKCR\\msupdate.Microsoft Update Service" /f >/dev/null 2>&1
  wine reg delete "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects\\$clsid" /f \
    >/dev/null 2>&1
}

cp -r "$tree" "$APP_TMP/wine-d"
app_drive_d "$APP_TMP/wine-d"
win=$WINEPREFIX/drive_c/windows
echo x >"$win/fvprotect.exe"
wine_plant
# Playing Windows 98, as the other cleaning scripts do: on the NT family under Wine the
# program does not trust its store (no administrator) and records, so makes, no change.
purgant_wine_version win98
code=$(app_run /SILENT /LOG "$APP_WORK_WIN\\offline-registry.log" d:)
purgant_wine_version default
log=$(app_text "$APP_WORK/offline-registry.log" | tr -d '\r')
wine_left >"$APP_TMP/left.wine"
wine_unplant
rm -f "$win/fvprotect.exe"

# ---- purgant-scan over a volume with hives ---------------------------------------------
vol=$APP_TMP/vol
mkdir -p "$vol/Windows/System32" "$vol/ProgramData"
echo x >"$vol/Windows/fvprotect.exe"
$HIVES plant "$vol" "$entries" || exit 1
cp -r "$tree" "$APP_TMP/vol-d"
"$scan" --clean "$vol" "$APP_TMP/vol-d" >"$APP_TMP/scan.out" 2>&1
scan_code=$?
$HIVES left "$vol" "$entries" >"$APP_TMP/left.offline"

check "purgant.exe found and cleaned (exit code 1)" equals "$code" 1
check "purgant-scan found and cleaned (exit code 1)" equals "$scan_code" 1
for finding in "Sober.P was found in file d:\\soberp.exe !" "TR/Drop.Agent.qna.2 was found in file d:\\apps\\drop.exe !" \
  "Worm/NetSky.P was found in file d:\\netsky.exe !" "TR/Spy.Banker.AATZ was found in file d:\\apps\\banker.exe !"; do
  check "purgant.exe reported: $finding" contains "$log" "$finding"
done
for f in soberp.exe apps/drop.exe netsky.exe apps/banker.exe; do
  check "purgant-scan removed D:\\$f" test ! -e "$APP_TMP/vol-d/$f"
done
check "the same keys and values are left" diff -u "$APP_TMP/left.wine" "$APP_TMP/left.offline"
left_offline=$(cat "$APP_TMP/left.offline")
for entry in "${removed[@]}"; do
  check "removed: $entry" contains "$left_offline" "$entry absent"
done
check "the others stay" equals "$(grep -c ' present$' "$APP_TMP/left.offline")" $(($(wc -l <"$entries") - ${#removed[@]}))
check "no registry step is left undone offline" lacks "$(cat "$APP_TMP/scan.out")" "not applied"

if ((APP_FAILED)); then
  printf '%s\n' "$log"
  cat "$APP_TMP/scan.out"
fi
exit "$APP_FAILED"
