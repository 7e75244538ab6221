#!/usr/bin/env bash
# Builds the benchmarks in the optimised native preset and runs every one (bench/*_bench),
# each printing its figures as "name: value unit" lines; side_by_side_bench runs purgant-scan
# against yara and clamscan, on a folder and on an NTFS image of it (as root: the image is
# mounted through ntfs-3g and the page cache dropped for the cold runs).
set -euo pipefail
cd "$(dirname "$0")"
# With the scanners purgant-scan is measured against (side_by_side_bench).  Their own
# signature databases are never downloaded or updated: the bench gives each its own rules.
tools/setup.sh clamav yara
cmake --preset native-release >/dev/null
cmake --build --preset native-release -j"$(nproc)" --target purgant_benchmarks
# The file pass benchmarks, native and under Wine, walk the same tree.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
tree=$scratch/tree
for bench in build/native-release/bench/*_bench; do
  [[ -x "$bench" ]] || continue
  echo "== $(basename "$bench")"
  if [[ $(basename "$bench") == file_pass_bench ]]; then
    "$bench" "$tree" | tee "$scratch/native-file-pass"
  else
    "$bench"
  fi
done

# The memory pass and the file pass on the real Win32 API under Wine: the memory pass over
# the processes of a fresh prefix, the file pass over the native benchmark's tree (drive D:)
# with its calls per file, and one file whose 0xFFFF sections each claim the whole file
# (drive F:).
if command -v wine >/dev/null && command -v x86_64-w64-mingw32-g++ >/dev/null; then
  cmake --preset win64 >/dev/null
  cmake --build --preset win64 -j"$(nproc)" --target purgant memory_pass_wine_bench file_pass_wine_bench >/dev/null
  mkdir -p "$scratch/ffff"
  python3 tools/make_hostile_tree.py "$scratch/ffff" 00 --only-ffff
  (
    export WINEPREFIX=$scratch/p
    source tools/wine-env.sh
    purgant_wine_prepare 2>/dev/null && purgant_wine_start
    memory=$(purgant_wine_install build/win64/tests/win32/memory_pass_wine_bench.exe)
    files=$(purgant_wine_install build/win64/tests/win32/file_pass_wine_bench.exe)
    ln -sfn "$tree" "$WINEPREFIX/dosdevices/d:"
    ln -sfn "$scratch/ffff" "$WINEPREFIX/dosdevices/f:"
    cd "$PURGANT_WINE_BIN"
    echo "== memory_pass_wine_bench (Wine)"
    wine "$memory" </dev/null 2>/dev/null | tr -d '\r'
    echo "== file_pass_wine_bench (Wine)"
    wine "$files" D: </dev/null 2>/dev/null | tr -d '\r' | tee "$scratch/wine-file-pass"
    wine "$files" F: "0xFFFF-section file under Wine" </dev/null 2>/dev/null | tr -d '\r' | head -1
    # The program itself, a silent scan of the same tree as Windows XP (the NT path of the
    # file pass; Wine answers the administrator check with no, so the run ends with -2 after
    # its scan): the file scan's own elapsed-time line of its summary, best of three.
    # PURGANT_BENCH_PROGRAM names another purgant.exe (full path) to time instead.
    echo "== purgant.exe /SILENT D: (Wine)"
    # The program has a window: without a display it gets a virtual one.  The prefix's
    # desktop keeps the display it was started with, so the wineserver is restarted on it.
    xvfb=
    if [[ -z ${DISPLAY:-} ]]; then
      Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$scratch/display" >/dev/null 2>&1 &
      xvfb=$!
      for _ in $(seq 50); do [[ -s $scratch/display ]] && break; sleep 0.1; done
      export DISPLAY=":$(cat "$scratch/display")"
      wineserver -k 2>/dev/null || true
      wineserver -w 2>/dev/null || true
    fi
    purgant_wine_version winxp
    program=$(purgant_wine_install "${PURGANT_BENCH_PROGRAM:-$PURGANT_ROOT/build/win64/purgant.exe}")
    best=
    for _ in 1 2 3; do
      # A run that leaves no log just has no figure.
      rm -f "$PURGANT_WINE_BIN/bench.log"
      wine "$program" /SILENT /LOG 'C:\purgant\bench.log' d: </dev/null >/dev/null 2>&1 || true
      seconds=$(iconv -f UTF-16LE -t UTF-8 "$PURGANT_WINE_BIN/bench.log" 2>/dev/null | tr -d '\r' |
        awk -F'\t+' '/^elapsed time for file scan:/ {print $2 + 0}' || true)
      [[ -n $seconds ]] && { [[ -z $best ]] || awk -v a="$seconds" -v b="$best" 'BEGIN {exit !(a < b)}'; } && best=$seconds
    done
    purgant_wine_version default
    if [[ -n $best ]]; then
      echo "program file scan under Wine: $best s" | tee "$scratch/wine-program"
    else
      echo "bench: purgant.exe left no log in three runs, so no figure" >&2
    fi
    purgant_wine_stop
    [[ -z $xvfb ]] || kill "$xvfb" 2>/dev/null || true
  )
  touch "$scratch/wine-program"
  awk -F': ' '/^file pass time:/ {native = $2 + 0} FILENAME ~ /wine/ && /^file pass under Wine:/ {wine = $2 + 0}
    /^program file scan under Wine:/ {program = $2 + 0}
    END {if (native > 0 && wine > 0) printf "file pass under Wine / native: %.2f\n", wine / native
         if (native > 0 && program > 0) printf "program file scan under Wine / native file pass: %.2f\n", program / native}' \
    "$scratch/native-file-pass" "$scratch/wine-file-pass" "$scratch/wine-program"
fi
