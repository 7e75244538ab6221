// What the cleaning operations share for the whole run, across scans: whether the run only
// scans, the files already handled and whether something waits for the next start of Windows.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

namespace purgant {

inline constexpr std::size_t kRemovedPathSlots = 1024;

struct CleaningState {
  // Scan only (/SCANONLY): findings are reported and nothing is changed.  Set once by the
  // user interface thread before the first scan starts, read-only afterwards.
  bool scanOnly = false;
  // Paths the file removal has handled in this run (1,024 slots, the 1,025th replaces the
  // first); a path in the table is not handled again.
  std::vector<std::u16string> removedPaths;
  // Set whenever a removal or rename is scheduled for the next start of Windows; written by
  // the worker thread, read by the user interface thread after it.
  std::atomic<bool> rebootNeeded{false};
};

}  // namespace purgant
