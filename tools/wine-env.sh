# Sourced by the Wine test scripts: the project's Wine prefix and helpers around it.
#
#   source tools/wine-env.sh
#   purgant_wine_prepare          create the prefix once (build/wineprefix), drop the Z: drive
#   purgant_wine_start            keep one wineserver alive for the run (program starts ~0.15 s)
#   purgant_wine_version win98    report Windows 98 (also nt40, winxp; "default" deletes it)
#   purgant_wine_install FILE     copy a program into C:\purgant and print its C:\ path
#   purgant_wine_stop             stop this prefix's wineserver
#
# The Z: drive of a new prefix maps the whole Linux root and counts as a fixed drive, so a
# scan of "all fixed drives" would walk /.  It is removed; programs are copied into drive_c
# and started by their C:\ path.  WINEPREFIX may be set beforehand to use another prefix.

PURGANT_ROOT=${PURGANT_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
export PURGANT_ROOT
export WINEPREFIX=${WINEPREFIX:-$PURGANT_ROOT/build/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export WINEARCH=win64
# The folder of drive C: that holds the programs under test.
export PURGANT_WINE_BIN=$WINEPREFIX/drive_c/purgant

purgant_wine_prepare() {
  mkdir -p "$(dirname "$WINEPREFIX")"
  # Several test programs may start at once; only one may create the prefix.
  (
    flock 9
    if [[ ! -f $WINEPREFIX/system.reg ]]; then
      echo "wine: creating prefix $WINEPREFIX" >&2
      wineboot -i >/dev/null 2>&1 || { echo "wine: wineboot failed" >&2; exit 1; }
      wineserver -w
    fi
    rm -f "$WINEPREFIX/dosdevices/z:"
    mkdir -p "$PURGANT_WINE_BIN"
    # A Unix symbolic link to C:\windows, which Wine shows as a reparse point: the tests of
    # the link checks open it for real.
    ln -sfn ../windows "$PURGANT_WINE_BIN/link-to-windows"
  ) 9>"$WINEPREFIX.lock"
}

purgant_wine_start() {
  wineserver -p
}

purgant_wine_stop() {
  wineserver -k 2>/dev/null || true
}

purgant_wine_version() {
  case $1 in
    default) wine reg delete 'HKCU\Software\Wine' /v Version /f >/dev/null 2>&1 || true ;;
    win98 | nt40 | winxp) wine reg add 'HKCU\Software\Wine' /v Version /d "$1" /f >/dev/null ;;
    *) echo "purgant_wine_version: unknown version $1 (win98, nt40, winxp, default)" >&2; return 2 ;;
  esac
}

purgant_wine_install() {
  local source=$1 name target
  name=$(basename "$source")
  target=$PURGANT_WINE_BIN/$name
  if ! cmp -s "$source" "$target"; then
    # Copy under a temporary name and rename, so that a program started meanwhile never
    # sees half a file.
    cp "$source" "$target.$$.tmp" && mv -f "$target.$$.tmp" "$target" || return 1
  fi
  printf 'C:\\purgant\\%s\n' "$name"
}
