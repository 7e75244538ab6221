// Counters and timings of one scan.
//
// Each pass resets its own fields at its start (resetMemoryPass, resetFilePass); the
// cleaning counters belong to the memory pass, which runs first, so they count the
// cleaning of both passes.  `terminatedProcesses` is incremented by several termination
// threads at once and is therefore atomic.  `record` holds the scan's items (findings,
// actions, what could not be scanned); it is cleared when a scan starts, not per pass.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/ScanRecord.h"

namespace purgant {

struct ScanStatistics {
  std::int32_t files = 0;
  std::int32_t streams = 0;
  std::int32_t directories = 0;
  std::int32_t processes = 0;
  std::int32_t modules = 0;
  std::int32_t infectedFiles = 0;
  std::int32_t infectedProcesses = 0;
  std::int32_t repairedOrRemovedFiles = 0;
  std::int32_t renamedFiles = 0;
  std::atomic<std::int32_t> terminatedProcesses{0};
  double fileScanMilliseconds = 0;
  double memoryScanMilliseconds = 0;
  double fileKilobytes = 0;
  double memoryKilobytes = 0;
  ScanRecord record;

  void zero() {
    files = streams = directories = processes = modules = 0;
    infectedFiles = infectedProcesses = repairedOrRemovedFiles = renamedFiles = 0;
    terminatedProcesses = 0;
    fileScanMilliseconds = memoryScanMilliseconds = fileKilobytes = memoryKilobytes = 0;
  }

  // Start of the memory pass.
  void resetMemoryPass() {
    processes = modules = infectedProcesses = repairedOrRemovedFiles = renamedFiles = 0;
    terminatedProcesses = 0;
    memoryScanMilliseconds = memoryKilobytes = 0;
  }

  // Start of the file pass.
  void resetFilePass() {
    fileScanMilliseconds = fileKilobytes = 0;
    directories = infectedFiles = files = streams = 0;
  }

  // Kilobytes per second; 0 when less than a millisecond passed.
  static double throughput(double kilobytes, double milliseconds) {
    return milliseconds < 1 ? 0.0 : kilobytes / (milliseconds * 0.001);
  }
};

}  // namespace purgant
