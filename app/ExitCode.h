// Every code the program's process can end with, by name.  The values are fixed: scripts
// and management tools test them.  Negative codes are errors; where two situations share a
// number (a scan's own result and a start-up failure), both names are given.  A scan's
// result is its exit code, so those codes take their numbers from ScanResult.
#pragma once

#include "engine/ScanResult.h"
#include "os/WideEntryPoints.h"

namespace purgant::app {

enum class ExitCode : int {
  // A scan, or a restore that put everything back.
  clean = toInt(ScanResult::normalEnd),
  // Malware was found (and removed, unless scanning only).
  malwareFound = toInt(ScanResult::malwareFound),
  // Malware was found; its removal or renaming completes at the next start of Windows.
  restartPending = 2,
  // /RESTORE: some changes were skipped.
  someNotRestored = 3,

  // The program could not start: the single-instance mutex or the window's controls could
  // not be made.  A scan aborted on an invalid argument ends with the same number.
  startFailed = -1,
  invalidArgument = toInt(ScanResult::invalidArgument),
  // Without administrator rights.  A scan aborted on a synchronisation error ends with the
  // same number.
  noAdministratorRights = -2,
  synchronizationError = toInt(ScanResult::synchronizationError),
  // Another copy is running.  The version of Windows could not be read: the same number.
  alreadyRunning = -3,
  versionQueryFailed = toInt(ScanResult::versionQueryFailed),
  // A wide-character entry point could not be bound at start-up; or Windows is not one the
  // program supports.
  entryPointMissing = os::kBindFailureExitCode,
  unsupportedWindows = toInt(ScanResult::unsupportedWindows),
  insufficientRights = toInt(ScanResult::insufficientRights),
  snapshotFailed = toInt(ScanResult::snapshotFailed),
  noProcesses = toInt(ScanResult::noProcesses),
  stopped = toInt(ScanResult::stopped),
  invalidFileHandle = toInt(ScanResult::invalidFileHandle),
  noDrive = toInt(ScanResult::noDrive),
  memoryScannerInitFailed = toInt(ScanResult::memoryScannerInitFailed),
  // /RESTORE: no such run, or its journal cannot be read or is not trusted.
  noSuchRun = -12,
  // Changes were refused because they could not be recorded in the quarantine.
  changesNotRecorded = -13,
  // The embedded script could not be parsed.
  scriptParseError = toInt(ScanResult::scriptParseError),
};

constexpr int toInt(ExitCode code) { return static_cast<int>(code); }

}  // namespace purgant::app
