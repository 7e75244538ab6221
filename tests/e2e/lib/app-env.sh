# Sourced by the program's end-to-end scripts (tests/e2e/app_*.sh): a display, the program
# and the window driver in the prefix, a small drive D:, and helpers to run and inspect.
#
# Wine programs that open windows need an X display, and the prefix's desktop process keeps
# the display it was started with.  Without DISPLAY the script starts its own Xvfb and
# restarts the prefix's wineserver on it; on exit it stops that server again, so that the
# next script does not inherit a desktop bound to a display that is gone.

source "$(dirname "${BASH_SOURCE[0]}")/../../../tools/wine-env.sh"
PURGANT_BUILD=${PURGANT_BUILD:-$PURGANT_ROOT/build/win64}
APP_TITLE="Purgant Removal Tool 3.0 (c) 2009 Verdane GmbH"
ADMIN_TITLE="No administrator rights dialog"
APP_FAILED=0
APP_TMP=$(mktemp -d)
APP_XVFB=""

app_cleanup() {
  # Copies of the program that a failed check left running: ours only, by process id.
  local file
  for file in "$APP_TMP"/pid.*; do
    [[ -f $file && ! -f ${file/pid./rc.} ]] && kill "$(cat "$file")" 2>/dev/null
  done
  if [[ -n $APP_XVFB ]]; then
    wineserver -k 2>/dev/null || true
    kill "$APP_XVFB" 2>/dev/null || true
  fi
  rm -f "$WINEPREFIX/dosdevices/d:"
  [[ -n ${APP_WORK:-} ]] && rm -rf "$APP_WORK"
  rm -rf "$APP_TMP"
}

app_setup() {
  purgant_wine_prepare || return 1
  if [[ -z ${DISPLAY:-} ]]; then
    local n
    for n in $(seq 90 130); do
      [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] && continue
      Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
      APP_XVFB=$!
      export DISPLAY=":$n"
      break
    done
    sleep 1
    wineserver -k 2>/dev/null || true
  fi
  trap app_cleanup EXIT
  wineserver -p
  APP_EXE=$(purgant_wine_install "$PURGANT_BUILD/purgant.exe") || return 1
  APP_DRIVER=$(purgant_wine_install "$PURGANT_BUILD/uidriver.exe") || return 1
  APP_WORK=$PURGANT_WINE_BIN/e2e-$$
  mkdir -p "$APP_WORK"
  APP_WORK_WIN="C:\\purgant\\e2e-$$"
}

# A small drive D: with a few files, or the folder given.
app_drive_d() {
  local tree=${1:-$APP_TMP/tree}
  if [[ $# -eq 0 ]]; then
    mkdir -p "$tree/sub"
    head -c 4000 /dev/zero >"$tree/a.bin"
    printf 'MZ%*s' 600 '' >"$tree/sub/b.exe"
  fi
  ln -sfn "$tree" "$WINEPREFIX/dosdevices/d:"
}

# Starts the program in the background in the work folder; its exit code (as the program
# set it, negative values included) lands in $APP_TMP/rc.$1 when it ends.
#   app_start NAME ARGS...
app_start() {
  local name=$1
  shift
  rm -f "$APP_TMP/rc.$name"
  (
    cd "$APP_WORK" || exit 1
    wine "$APP_EXE" "$@" >/dev/null 2>&1 &
    echo $! >"$APP_TMP/pid.$name"
    wait $!
    code=$?
    ((code > 127)) && code=$((code - 256))
    echo "$code" >"$APP_TMP/rc.$name"
  ) &
}

# Waits up to SECONDS for the program NAME to end and prints its exit code.
app_wait_exit() {
  local name=$1 seconds=${2:-30} i
  for ((i = 0; i < seconds * 10; i++)); do
    [[ -f $APP_TMP/rc.$name ]] && { cat "$APP_TMP/rc.$name"; return 0; }
    sleep 0.1
  done
  echo "timeout"
  return 1
}

# Runs the program to its end (silent runs) and prints its exit code.  The wait guards
# against a hang, not a slow run: a script whose run reads much sets APP_RUN_SECONDS higher,
# so that a busy machine does not fail it.
app_run() {
  local name=run$RANDOM
  app_start "$name" "$@"
  app_wait_exit "$name" "${APP_RUN_SECONDS:-120}"
}

drv() { wine "$APP_DRIVER" "$@" 2>/dev/null | tr -d '\r'; return "${PIPESTATUS[0]}"; }

# Waits until control ID of the main window is enabled (1) or disabled (0).
app_wait_enabled() {
  local id=$1 want=$2 seconds=${3:-20} i
  for ((i = 0; i < seconds * 5; i++)); do
    [[ $(drv enabled "$APP_TITLE" "$id") == "$want" ]] && return 0
    sleep 0.2
  done
  return 1
}

# Closes the administrator dialog (the tests run without administrator rights under Wine).
app_dismiss_admin() {
  drv wait "$ADMIN_TITLE" 20 && drv click "$ADMIN_TITLE" 1 && drv gone "$ADMIN_TITLE" 10
}

# A UTF-16LE file as UTF-8.
app_text() { iconv -f UTF-16LE -t UTF-8 "$1"; }

check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok   $what"
  else
    echo "FAIL $what"
    APP_FAILED=1
  fi
}

contains() { grep -qF -- "$2" <<<"$1"; }
lacks() { ! grep -qF -- "$2" <<<"$1"; }
equals() { [[ $1 == "$2" ]] || { echo "     got: $1, expected: $2"; return 1; }; }

# Test data built from the program's own signatures (usage in lib/plant.py).
PLANT="python3 $(dirname "${BASH_SOURCE[0]}")/plant.py"

# Drive D: in TREE with infected executables built by plant.py: Sober.P, a W32/Stanit victim
# ($APP_TMP/stanit.repaired gets the bytes its repair must leave), the W32/Stanit dropper,
# TR/Agent.imh and Worm/NetSky.P, beside a file of random bytes.
#   app_infected_drive_d TREE
app_infected_drive_d() {
  local tree=$1
  mkdir -p "$tree/apps"
  $PLANT executable Sober.P file "$tree/soberp.exe"
  $PLANT stanit "$tree/apps/stanit.exe" "$APP_TMP/stanit.repaired"
  $PLANT dropper "$tree/apps/dropper.exe"
  $PLANT executable TR/Agent.imh file "$tree/agent.exe"
  $PLANT executable Worm/NetSky.P file "$tree/netsky.exe"
  head -c 5000 /dev/urandom >"$tree/apps/data.bin"
  app_drive_d "$tree"
}

# Start-up entries that name the planted infections: the Sober.J carrier (in the folder
# CARRIERS_WIN), D:\SOBERP.EXE and NetSky's companion C:\windows\fvprotect.exe.
APP_RUN=HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run
APP_USER_RUN=HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run
app_plant_run_values() {
  wine reg add "$APP_USER_RUN" /v soberj /d "$1\\soberj.exe" /f >/dev/null
  wine reg add "$APP_USER_RUN" /v soberp /d "d:\\SOBERP.EXE /quiet" /f >/dev/null
  wine reg add "$APP_RUN" /v fvprotect /d "C:\\windows\\fvprotect.exe" /f >/dev/null
}

# Sets `signature` to the file signature of a block of the embedded script
# (resources/malware.script), in hex, so that a test plants the bytes of a real entry
# without anything real being involved.  A block without one ends the script as failed.
#   app_file_signature BLOCK
app_file_signature() {
  signature=$(iconv -f UTF-16LE -t UTF-8 "$PURGANT_ROOT/resources/malware.script" | tr -d '\r' |
    awk -v b="[MALWARE $1]" '$0 == b {found = 1; next} found && /^SIGNATURE_FILE / {print $2; exit}')
  [[ -n $signature ]] || { echo "FAIL no file signature for $1 in the script"; exit 1; }
}
