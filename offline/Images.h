// The NTFS volumes of devices and image files that purgant-scan reads itself, without a
// mount, behind the file part of the seam (os/ntfs, libntfs-3g).  A build without that
// library (the 32-bit one) has none: makeImageFiles() is null there and such PATHs are
// refused with a reason.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/FileApi.h"
#include "os/ntfs/NtfsFiles.h"

namespace purgant::offline {

// Where a volume lies: a device or image file and the byte range that holds the volume
// (length 0: to the end).
struct ImageLocation {
  std::string device;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

class ImageFiles {
 public:
  virtual ~ImageFiles() = default;
  virtual os::FileApi& files() = 0;
  // Opens the volume at `where` as drive `letter`, read-only or (`write`) for cleaning; its
  // serial as the journal records volumes ("%016llX"), or nothing with `error` saying why
  // (a predicate: "is hibernated (...)", "is not an NTFS volume", ...).
  virtual std::optional<std::string> openVolume(char16_t letter, const ImageLocation& where, bool write,
                                                std::string& error) = 0;
  // The name of the Windows folder ("Windows", "WINNT", any case) at the root of the volume
  // at `where`, opened read-only for the look and closed again: empty when there is none,
  // nothing when the volume cannot be opened (`error`).
  virtual std::optional<std::u16string> windowsFolderOf(const ImageLocation& where, std::string& error) = 0;
  // Gives every file and folder made from now on at or below `folder` (a store on one of
  // the volumes, "C:\dir") the store's security descriptor (os/StoreSecurity.h).
  virtual void protectStore(const std::u16string& folder) = 0;
  // What could not be read so far, with Windows paths ("C:\dir\file").
  virtual std::vector<ntfs::NotReadable> notReadable() const = 0;
};

// Null where this build reads no NTFS volume itself.
std::unique_ptr<ImageFiles> makeImageFiles();

}  // namespace purgant::offline
