// A detector for tests whose clean only records how it was called (and the headers that came
// with a file finding), in one log shared by all detectors of a test so that the order of
// calls across detectors shows.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "engine/Detector.h"

namespace purgant::testing {

// The kinds of finding as CleanCall::kind records them.
inline constexpr int kFindingInFile = 1;
inline constexpr int kFindingInMemory = 2;

struct CleanCall {
  std::u16string detector;
  std::u16string path;                 // empty for a process list
  int kind = 0;                        // kFindingInFile or kFindingInMemory
  int more = 0;                        // memory findings: 1 while further ones follow in the pass (always 1 for a list)
  std::uint32_t processId = 0;         // single memory findings
  bool sectionTablePublished = false;  // headers came with the finding
  std::uint32_t sectionCount = 0;
  bool dosHeaderIsMz = false;
};

// Guarded by a spin lock: clean runs on the scan's worker thread, and mingw's win32 thread
// model has no std::mutex.
struct CleanLog {
  std::atomic_flag busy = ATOMIC_FLAG_INIT;
  std::vector<CleanCall> calls;
  void add(CleanCall call) {
    while (busy.test_and_set(std::memory_order_acquire)) {
    }
    calls.push_back(std::move(call));
    busy.clear(std::memory_order_release);
  }
  std::vector<CleanCall> snapshot() {
    while (busy.test_and_set(std::memory_order_acquire)) {
    }
    std::vector<CleanCall> copy = calls;
    busy.clear(std::memory_order_release);
    return copy;
  }
};

class RecordingDetector : public SignatureDetector {
 public:
  RecordingDetector(const SignatureValues& values, std::u16string name, std::shared_ptr<CleanLog> log,
                    bool takesList = false)
      : SignatureDetector(values), name_(std::move(name)), log_(std::move(log)), takesList_(takesList) {}

  const std::u16string& baseName() const override { return name_; }
  const std::u16string& variantName() const override { return name_; }
  bool takesProcessList() const override { return takesList_; }

  void clean(ScanContext&, const Finding& finding) override {
    CleanCall call;
    call.detector = name_;
    if (const auto* file = std::get_if<FileFinding>(&finding)) {
      call.path = file->path;
      call.kind = kFindingInFile;
      call.sectionTablePublished = true;
      call.sectionCount = file->headers.sectionCount();
      call.dosHeaderIsMz = file->headers.dos[0] == 'M' && file->headers.dos[1] == 'Z';
    } else if (const auto* process = std::get_if<ProcessFinding>(&finding)) {
      call.path = process->modulePath;
      call.kind = kFindingInMemory;
      call.more = process->last ? 0 : 1;
      call.processId = process->processId;
    } else {
      call.kind = kFindingInMemory;
      call.more = 1;
    }
    log_->add(std::move(call));
  }

 private:
  std::u16string name_;
  std::shared_ptr<CleanLog> log_;
  bool takesList_;
};

}  // namespace purgant::testing
