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

// Results of StanitDetector::repairFile.
inline constexpr int kRepairDone = 0;       // repaired, or nothing to repair
inline constexpr int kRepairIoFailed = -1;  // a seek, read or write failed
inline constexpr int kRepairCannotOpen = -2;
inline constexpr int kRepairDropper = -3;  // the virus's dropper: remove it instead
inline constexpr int kRepairDamaged = -4;  // repaired, but the program's code may be overwritten

class StanitDetector : public BuiltInDetector {
 public:
  StanitDetector();

  void clean(ScanController& controller, const std::u16string* path, void* target, int kind, int more) override;

  // Repairs the file the executable context of the platform services describes (the file
  // matcher fills it for the file it has just matched).
  int repairFile(const std::u16string& path);

  // Layout of the virus as it lies at the infected entry point.
  static constexpr std::size_t kStubSize = 10;
  static constexpr std::uint32_t kBodySize = 3666;
  // The integrity check looks at 10 bytes one past the zeroed range.
  static constexpr std::uint32_t kCheckOffset = 3667;
  static constexpr std::uint32_t kDropperEntryOffset = 512;

 private:
  void cleanMemoryFinding(ScanController& controller, std::uint32_t processId);
  void cleanFileFinding(ScanController& controller, const std::u16string& path);
};

}  // namespace purgant
