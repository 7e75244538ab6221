// W32/Stanit: a file infector that puts its body at a program's entry point and keeps the
// program's own entry point in its first instruction.  Infected programs are repaired in
// place (the entry point restored, the body overwritten with zeros); a file whose entry
// point lies at the very start of its first section is the dropper and is removed; an
// infected process is ended.
#pragma once

#include <cstdint>
#include <string>

#include "handlers/BuiltInDetector.h"

namespace purgant {

enum class RepairResult : int {
  done = 0,       // repaired
  unchanged = 1,  // the entry point holds no virus stub: nothing was written
  ioFailed = -1,  // a seek, read or write failed
  cannotOpen = -2,
  dropper = -3,  // the virus's dropper: remove it instead
  damaged = -4,  // repaired, but the program's code may be overwritten
  notKept = -5,  // the original could not be kept in the quarantine: nothing was written
};

class StanitDetector : public BuiltInDetector {
 public:
  explicit StanitDetector(Cleaning& cleaning);

  void clean(ScanContext& scan, const Finding& finding) override;

  // Repairs the file at `path`, whose headers the file matcher read as `headers`.  Nothing
  // is written before the original is kept in the quarantine; `keptEntry` (when given)
  // receives the journal entry of the kept original (0 when none was needed or kept).
  RepairResult repairFile(const std::u16string& path, const pe::ExecutableHeaders& headers, int* keptEntry = nullptr);
  // The virus's dropper, recognised from the headers alone: its entry point lies at the
  // very start of its first section.
  static bool isDropper(const pe::ExecutableHeaders& headers);

  // Layout of the virus as it lies at the infected entry point.
  static constexpr std::size_t kStubSize = 10;
  static constexpr std::uint32_t kBodySize = 3666;
  // The integrity check looks at 10 bytes one past the zeroed range.
  static constexpr std::uint32_t kCheckOffset = 3667;
  static constexpr std::uint32_t kDropperEntryOffset = 512;

 private:
  void cleanMemoryFinding(ScanContext& scan, std::uint32_t processId);
  void cleanFileFinding(ScanContext& scan, const FileFinding& finding);
};

}  // namespace purgant
