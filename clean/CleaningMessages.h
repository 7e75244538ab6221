// Numbers of the string-table messages that report findings and their cleaning; shared by
// the built-in handlers and the script action executor.
#pragma once

namespace purgant::cleaning {

enum Message : int {
  kFoundInMemory = 26,
  kDone = 61,
  kTerminatingProcess = 63,
  kRemovingExecutable = 64,
  kCleaningRegistry = 65,
  kDeletionScheduledOnReboot = 67,
  kRemovedAfterReboot = 68,
  kAttemptingRepair = 71,
  kFailed = 72,
  kFailedToOpen = 73,
  kDropperRemoving = 74,
  kPossiblyDestroyed = 75,
  kComponentDisabled = 76,
  kDeletingCompanion = 142,
  kRemoved = 143,
  kFoundInFile = 144,
  kInfectorFoundInMemory = 145,
  kWarning = 146,
  kDoNotRun = 147,
  kDoNotInterrupt = 148,
  kRescan = 149,
  kRemovedFromMemory = 150,
  kNotRemoved = 151,
  kTerminatingProcesses = 162,
  kCleaningHosts = 167,
  kRestoringHosts = 168,
  kCleaningIni = 169,
  kRenaming = 170,
  kRemovingExecutables = 172,
};

}  // namespace purgant::cleaning
