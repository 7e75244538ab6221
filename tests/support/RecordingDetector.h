// A detector for tests whose clean only records how it was called (and what the executable
// context held at that moment), in one log shared by all detectors of a test so that the
// order of calls across detectors shows.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "control/PlatformServices.h"
#include "engine/Detector.h"

namespace purgant::testing {

struct CleanCall {
  std::u16string detector;
  std::u16string path;  // empty when clean got no path
  int kind = 0;
  int more = 0;
  std::uint32_t processId = 0;  // what target pointed to (file and single memory findings)
  bool sectionTablePublished = false;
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
                    PlatformServices* platform = nullptr, int takesList = 0)
      : SignatureDetector(values),
        name_(std::move(name)),
        log_(std::move(log)),
        platform_(platform),
        takesList_(takesList) {}

  const std::u16string& baseName() const override { return name_; }
  const std::u16string& variantName() const override { return name_; }
  int takesProcessList() const override { return takesList_; }

  void clean(ScanController&, const std::u16string* path, void* target, int kind, int more) override {
    CleanCall call;
    call.detector = name_;
    call.path = path ? *path : std::u16string();
    call.kind = kind;
    call.more = more;
    if (target && (path || !takesList_)) call.processId = *static_cast<const std::uint32_t*>(target);
    if (platform_) {
      const ExecutableContext& context = platform_->executable();
      call.sectionTablePublished = context.sectionTable != nullptr;
      call.sectionCount = context.sectionCount;
      call.dosHeaderIsMz = context.dosHeader[0] == 'M' && context.dosHeader[1] == 'Z';
    }
    log_->add(std::move(call));
  }

 private:
  std::u16string name_;
  std::shared_ptr<CleanLog> log_;
  PlatformServices* platform_;
  int takesList_;
};

}  // namespace purgant::testing
