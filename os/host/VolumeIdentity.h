// The identity of a Windows volume mounted on Linux: the serial number its boot sector holds,
// read from the device or image the mount table names for a path on it.  statfs gives no
// usable id (ntfs-3g's f_fsid is 0), and a mount point's path says nothing of what is
// mounted there; the serial is what Windows itself shows for the volume ("vol C:").
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace purgant::host {

// The serial of a boot sector: NTFS (the OEM name "NTFS    ", 8 bytes at 0x48, as 16
// hexadecimal digits), FAT32 (4 bytes at 0x43) or FAT12/16 (4 bytes at 0x27), each FAT serial
// as "XXXX-XXXX" the way Windows writes it; nothing for anything else.
std::optional<std::string> bootSectorSerial(std::span<const std::uint8_t> sector);

// A mount of the mount table: the source it names (device or image) and where it is mounted.
struct Mount {
  std::string source;
  std::string point;
};

// The mount of the device numbered major:minor, from the text of /proc/self/mountinfo
// (octal escapes such as "\040" decoded); the last one when the device is mounted twice.
std::optional<Mount> mountOf(std::string_view mountinfo, std::uint32_t major, std::uint32_t minor);

// A mounted Windows volume: its boot sector's serial and the folder it is mounted on.
struct MountedVolume {
  std::string serial;
  std::string root;
};

// The volume that holds the host folder or file `path`; nothing, with the reason in `why`,
// when its mount, the mount's source or the source's boot sector cannot be read.
std::optional<MountedVolume> mountedVolume(const std::string& path, std::string& why);

}  // namespace purgant::host
