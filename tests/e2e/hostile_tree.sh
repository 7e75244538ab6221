#!/usr/bin/env bash
# The program against a hostile tree (tools/make_hostile_tree.py): malformed executables,
# 0xFFFF sections that each claim the whole file (2.6 MB) or a gigabyte of a sparse file of
# 4 GiB + 200 bytes, a 200-level folder and a 453-character path, a symbolic link loop, a
# FIFO, a 0-byte file, names that are not ASCII and 3,000 small files.  The silent scan of
# the drive must end, find and remove the three planted infections (at the bottom of the
# deep folder, under the long path, and in the sparse file, which only a 64-bit size
# admits), and leave everything else exactly as it was.
set -uo pipefail
source "$(dirname "$0")/lib/app-env.sh"
app_setup || exit 1

block="TR/Agent.imh"
app_file_signature "$block"

tree=$APP_TMP/hostile
python3 "$PURGANT_ROOT/tools/make_hostile_tree.py" "$tree" "$signature" >"$APP_TMP/planted" ||
  { echo "FAIL the tree could not be built"; exit 1; }

# Every entry but the planted files: the folders by name (removing a file changes its
# folder's time), everything else by type, size, modification time and link target, and
# the contents' hash of each regular file small enough to hash quickly (the sparse one is
# compared by size and time).  Symbolic links are listed, not followed.
fingerprint() {
  (
    cd "$tree" || exit 1
    find . -type d -printf 'd %p\n' | sort
    find . ! -type d -printf '%y %s %T@ %p -> %l\n' | grep -a -v -F -f <(sed 's|^|./|; s|$| |' "$APP_TMP/planted") | sort
    find . -type f -size -64M -print0 | sort -z | xargs -0 sha256sum | grep -a -v -F -f <(sed 's|^|./|' "$APP_TMP/planted")
  )
}
before=$(fingerprint)

app_drive_d "$tree"
# Windows 98 as reported version: the run needs no administrator rights there.
purgant_wine_version win98
# The scan reads over a gigabyte (the sparse file's sections): minutes on a busy machine.
started=$SECONDS
code=$(APP_RUN_SECONDS=900 app_run /SILENT /LOG "$APP_WORK_WIN\\hostile.log" d:)
elapsed=$((SECONDS - started))
purgant_wine_version default
log=$(app_text "$APP_WORK/hostile.log" 2>/dev/null | tr -d '\r')
echo "     the run took ${elapsed} s"
grep -a -i "time\|throughput" <<<"$log" | sed 's/^/     /'

check "the scan ends with a finding (exit code 1)" equals "$code" 1
check "three infections are counted" contains "$log" "$(printf 'infected files:\t\t\t3')"
while read -r planted; do
  check "removed: ${planted:0:40}...${planted: -20}" test ! -e "$tree/$planted"
done <"$APP_TMP/planted"
check "nothing else changed" equals "$(fingerprint | sha256sum)" "$(sha256sum <<<"$before")"
check "the clean file beside the deep infection stays" test -e "$(dirname "$tree/$(sed -n 2p "$APP_TMP/planted")")/clean.exe"

exit "$APP_FAILED"
