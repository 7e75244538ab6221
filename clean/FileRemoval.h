// Removing and renaming files: at once when the system lets us, otherwise at the next start
// of Windows (the delayed move on the NT family, the [rename] section of WININIT.INI on
// Windows 9x/ME).  Every file is kept in the quarantine before it is touched; a file that
// cannot be kept (locked, denied) is still removed or renamed, its journal entry says why.
// WININIT.INI is rewritten only when its previous content is kept.
#pragma once

#include <string>

#include "clean/CleaningState.h"
#include "clean/Quarantine.h"
#include "control/Folders.h"
#include "engine/ScanStatistics.h"

namespace purgant {

enum class RemoveResult : int {
  failed = 0,       // neither removed nor scheduled
  done = 1,         // removed, or scheduled for the next start of Windows (counted)
  nothingToDo = 2,  // missing, a directory, handled before in this run, or only the shell could try
};

enum class RenameResult : int {
  failed = 0,         // neither renamed nor scheduled: the system refused it
  done = 1,           // renamed, or scheduled for the next start of Windows (counted)
  notDone = 2,        // missing, a directory, or a name the code page cannot hold
  handedToShell = 3,  // a name only the shell can reach; it was asked, nothing is counted
};

class FileRemoval {
 public:
  FileRemoval(Folders& folders, CleaningState& state, Quarantine& quarantine);

  RemoveResult remove(ScanStatistics& statistics, const std::u16string& path);
  RenameResult rename(ScanStatistics& statistics, const std::u16string& oldPath, const std::u16string& newPath);

 private:
  // Adds `entry` to the [rename] section of WININIT.INI, creating the file if need be;
  // false when the file cannot be read, kept or written (it is then left as it was).
  bool addWininitEntry(const std::string& entry);

  Folders& folders_;
  os::Os& os_;
  CleaningState& state_;
  Quarantine& quarantine_;
};

}  // namespace purgant
