// Ending infected processes, one or many at a time, and finding processes by the file name
// of their executable.
#pragma once

#include <cstdint>
#include <string>

#include "control/Platform.h"
#include "engine/InfectedProcess.h"
#include "engine/ScanStatistics.h"

namespace purgant {

class ProcessTermination {
 public:
  explicit ProcessTermination(const Platform& platform) : platform_(platform), os_(platform.os()) {}

  // Lowers the process to idle priority where it allows that, ends it and waits up to five
  // seconds for it; true (and counted) when it ended.
  bool terminate(ScanStatistics& statistics, std::uint32_t processId);
  // Ends every listed process (each id once), each on a thread of its own, and waits for
  // all of them.
  void terminateAll(ScanStatistics& statistics, const InfectedProcessList& list);
  // Adds every running process whose executable's file name is `name` (ignoring case).
  void findByName(const std::u16string& name, InfectedProcessList& list);

 private:
  // The steps of `terminate`: true when the process ended within the wait.
  bool end(std::uint32_t processId);

  const Platform& platform_;
  os::Os& os_;
};

}  // namespace purgant
