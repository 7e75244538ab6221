// Listing a file's alternate data streams through the backup interface (BackupRead and
// BackupSeek, where the system has them).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "control/Platform.h"
#include "engine/ScanRecord.h"

namespace purgant {

// One alternate data stream of a file.  `name` is ":stream" (the system's ":stream:$DATA"
// without its last six characters), so path + name is the stream's path.
struct StreamRecord {
  std::uint32_t kind = 0;
  std::uint32_t attributes = 0;
  std::uint64_t size = 0;
  std::u16string name;
};

class StreamLister {
 public:
  explicit StreamLister(const Platform& platform) : platform_(platform), os_(platform.os()) {}

  // The file's alternate data streams with data, the last stream first; none when the
  // system has no backup functions or the file cannot be opened.  A file whose streams
  // could not be listed (not opened, a backup call refused, a damaged record) goes into
  // `unlistedInto` when one is given; a system whose backup functions exist but do nothing
  // (Wine) lists none and records nothing.  `open`: the file, already open for reading where
  // the system lists streams of such an open (FileApi::readOpensListStreams); it stays open.
  std::vector<StreamRecord> list(const std::u16string& path, ScanRecord* unlistedInto = nullptr,
                                 os::Handle open = 0) const;

 private:
  const Platform& platform_;
  os::Os& os_;
};

}  // namespace purgant
