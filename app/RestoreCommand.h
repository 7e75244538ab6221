// The /RESTORE command: lists the runs in the quarantine, or undoes the changes of one run
// ("LAST", or the run's name as the list shows it), writing one line per change.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "clean/Cleaning.h"

namespace purgant::app {

// Writes its lines through `say` and returns the exit code: 0 after a listing or when
// every change was put back, 3 when some were skipped, -12 when there is no such run or its
// journal cannot be read (ExitCode::clean, someNotRestored, noSuchRun).
int runRestoreCommand(Cleaning& cleaning, std::u16string_view which,
                      const std::function<void(const std::u16string&)>& say);

}  // namespace purgant::app
