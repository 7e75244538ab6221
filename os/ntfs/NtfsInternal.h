// What the NTFS seam's sources share: libntfs-3g's headers (which need <sys/stat.h> and
// <time.h> first, and say so through HAVE_... names, or define struct timespec twice), the
// device layer and an open volume's state.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdarg>
#include <limits>
#include <string>
#include <vector>

#ifndef HAVE_SYS_STAT_H
#define HAVE_SYS_STAT_H 1
#endif
#ifndef HAVE_TIME_H
#define HAVE_TIME_H 1
#endif

// C headers without a C++ guard of their own.
extern "C" {
#include <ntfs-3g/types.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/device.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/layout.h>
#include <ntfs-3g/logfile.h>
#include <ntfs-3g/logging.h>
#include <ntfs-3g/volume.h>
}
// support.h defines these as macros, which would break the standard library's min and max.
#undef min
#undef max

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "os/ntfs/NtfsFiles.h"

namespace purgant::ntfs {

// The byte range of a device or image file that holds one volume, as libntfs-3g's device.
struct Device {
  Location location;
  std::string path;
  bool writable = false;
  int fd = -1;
  std::uint64_t size = 0;  // of the range
  s64 position = 0;
  DeviceReads reads;
  // Why the open refused the volume before the library read it (its boot sector's sizes).
  std::string refused;
};

// One folder's names, sorted by their upper-case form (the volume's table), for lookups.
struct FolderEntry {
  std::u16string name;  // as on disk
  std::u16string key;   // upper case
  MFT_REF reference = 0;
};
using FolderNames = std::vector<FolderEntry>;

struct Volume::State {
  Location location;
  Access access = Access::readOnly;
  std::unique_ptr<Device> device;
  ntfs_volume* vol = nullptr;
  std::uint64_t serial = 0;
  // The last folders listed (MFT record number -> names), so that the files of a folder being
  // walked are found without listing it again; dropped when the folder changes.
  std::map<std::uint64_t, std::shared_ptr<const FolderNames>> folders;
};

}  // namespace purgant::ntfs
