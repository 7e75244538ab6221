#!/usr/bin/env bash
# A planted infection found and removed end to end: a minimal Windows executable whose
# section carries the file signature of one block of the embedded script (the bytes are
# taken from resources/malware.script, so nothing real is involved).  The silent scan ends
# with exit code 1 and the log tells what was found and removed.
set -uo pipefail
source "$(dirname "$0")/lib/app-env.sh"
app_setup || exit 1

block="TR/Agent.imh"
app_file_signature "$block"

tree=$APP_TMP/infected
mkdir -p "$tree/clean"
python3 - "$signature" "$tree/tool.exe" "$tree/clean/other.exe" <<'PY'
import struct, sys
signature = bytes.fromhex(sys.argv[1])

def executable(payload):
    dos = bytearray(64)
    dos[0:2] = b'MZ'
    struct.pack_into('<I', dos, 60, 64)                 # e_lfanew
    nt = bytearray(248)
    nt[0:4] = b'PE\0\0'
    struct.pack_into('<H', nt, 6, 1)                    # NumberOfSections
    struct.pack_into('<I', nt, 40, 0x1000)              # AddressOfEntryPoint
    section = bytearray(40)
    section[0:5] = b'.text'
    raw = bytes(100) + payload + bytes(100)
    struct.pack_into('<IIII', section, 8, len(raw), 0x1000, len(raw), 512)
    head = bytes(dos + nt + section)
    return head + bytes(512 - len(head)) + raw

open(sys.argv[2], 'wb').write(executable(signature))
open(sys.argv[3], 'wb').write(executable(bytes(len(signature))))
PY
app_drive_d "$tree"

purgant_wine_version win98
code=$(app_run /SILENT /LOG "$APP_WORK_WIN\\infected.log" d:)
purgant_wine_version default
log=$(app_text "$APP_WORK/infected.log" | tr -d '\r')
check "a finding gives exit code 1" equals "$code" 1
check "the finding is reported" contains "$log" "$block was found in file d:\\tool.exe !"
check "the file is removed" contains "$log" "$block was successfully removed."
check "the summary counts it" contains "$log" "$(printf 'infected files:\t\t\t1')"
check "the infected file is gone" test ! -e "$tree/tool.exe"
check "the clean file stays" test -e "$tree/clean/other.exe"

exit "$APP_FAILED"
