// The memory pass's check of the executable files behind running processes: the same
// matching as the file pass (scan/ExecutableMatcher.h) over the file and its alternate data
// streams, but hits are collected for the memory scanner instead of being cleaned.
#pragma once

#include <string>
#include <vector>

#include "engine/Signature.h"
#include "scan/Streams.h"

namespace purgant {

class ScanContext;

class ModuleFileCheck {
 public:
  explicit ModuleFileCheck(const Platform& platform);

  // Matches the file and each of its streams; every hit's entry is appended to `matches`.
  // Counts the file (when its section table was read) and the streams, the unnamed data
  // stream included.
  void check(ScanContext& scan, const std::u16string& path, std::vector<const IndexEntry*>& matches);

  // One file or stream; true on a hit.
  bool checkExecutable(ScanContext& scan, const std::u16string& path, std::vector<const IndexEntry*>& matches);

 private:
  os::Os& os_;
  StreamLister streams_;
  std::vector<std::uint8_t> readBuffer_;
};

}  // namespace purgant
