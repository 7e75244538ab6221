// A volume behind the file part of the seam (os::FileApi) as the hives see it: for an NTFS
// volume read through a library (os/ntfs), where no host name leads to a file.  libhivex
// opens only by name, so every hive is handed over as a private in-memory copy of its bytes;
// a replacement is written in memory by hivex_commit and only then onto the volume: the new
// file whole beside the old one and flushed, the old one moved aside, the new one moved into
// its name, and the old one removed (put back if the move fails).  The stamp of a file is
// its size and the digest of its bytes, so any change by someone else shows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/FileApi.h"
#include "os/hive/VolumeFiles.h"

namespace purgant::hive {

class SeamVolume : public VolumeFiles {
 public:
  // The drive `letter` of `files` ("C" for C:\...).
  SeamVolume(os::FileApi& files, char16_t letter) : files_(files), letter_(letter) {}

  std::optional<std::vector<VolumeEntry>> list(const VolumePath& folder) override;
  std::unique_ptr<HiveFile> open(const VolumePath& file) override;
  std::optional<FileStamp> stamp(const VolumePath& file) override;
  std::unique_ptr<Replacement> replacement(const VolumePath& file) override;
  bool replace(const VolumePath& file, Replacement& replacement) override;

 private:
  std::u16string pathOf(const VolumePath& path) const;
  std::optional<std::vector<std::uint8_t>> read(const VolumePath& file);

  os::FileApi& files_;
  char16_t letter_;
  MemoryVolume written_;  // hivex_commit's output, before it goes onto the volume
};

}  // namespace purgant::hive
