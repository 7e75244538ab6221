// How a scan, a pass or the worker thread ended.  The numbers leave the program: they are
// its exit code, travel in the completion message and choose the console's result line.
#pragma once

namespace purgant {

enum class ScanResult : int {
  malwareFound = 1,
  normalEnd = 0,
  invalidArgument = -1,
  synchronizationError = -2,
  versionQueryFailed = -3,
  unsupportedWindows = -4,
  insufficientRights = -5,
  snapshotFailed = -6,
  noProcesses = -7,
  stopped = -8,
  invalidFileHandle = -9,
  noDrive = -10,
  memoryScannerInitFailed = -11,
  scriptParseError = -20,
};

constexpr int toInt(ScanResult result) { return static_cast<int>(result); }

}  // namespace purgant
