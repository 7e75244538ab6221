#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian machine (as root), and the
# packages named as arguments, and nothing that is already there.  Idempotent.
set -euo pipefail

# g++-multilib and qemu-user: the native tests at 32 bits (preset native32); clang and its
# runtime libraries (libFuzzer, sanitizers): the fuzz targets (preset fuzz).
# nlohmann-json3-dev: the /JSON report; python3-jsonschema: the tests check reports
# against docs/report.schema.json with /usr/bin/python3.  libhivex-dev: the registry hives
# of an offline Windows (os/hive); libhivex-bin: hivexsh, hivexget and hivexml, to look
# into a hive by hand; python3-hivex: the hives the Wine comparison of the offline registry
# cleaning builds (tests/e2e/offline_registry.sh).  ntfs-3g-dev: NTFS volumes read without a
# mount (os/ntfs); ntfs-3g, dosfstools and fdisk (mkntfs, ntfscp, mkfs.fat, sfdisk): the
# images and whole-disk images its tests build.  strace: the bench's system calls per file.
packages=(cmake ninja-build g++ ccache python3 libgtest-dev libgmock-dev libbenchmark-dev
          ntfs-3g ntfs-3g-dev dosfstools fdisk
          g++-multilib qemu-user clang libclang-rt-dev
          g++-mingw-w64-x86-64 g++-mingw-w64-i686 wine wine64 xvfb xauth imagemagick
          nlohmann-json3-dev python3-jsonschema libhivex-dev libhivex-bin python3-hivex strace)
# What a caller needs besides, named as arguments (bench.sh: the scanners it measures against).
packages+=("$@")
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
# 32-bit Wine cannot run on these machines, and with it installed /usr/bin/wine picks it.
if dpkg -s wine32 >/dev/null 2>&1; then
  echo "setup: removing wine32 (32-bit Linux binaries cannot run here)"
  DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq wine32 >/dev/null
fi
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
