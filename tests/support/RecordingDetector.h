// A detector for tests whose clean only records how it was called (and what the executable
// context held at that moment), in one log shared by all detectors of a test so that the
// order of calls across detectors shows.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "control/PlatformServices.h"
#include "engine/Detector.h"

namespace purgant::testing {

struct CleanCall {
  std::u16string detector;
  std::u16string path;           // empty when clean got no path
  int kind = 0;
  int more = 0;
  std::uint32_t processId = 0;   // what target pointed to (file and single memory findings)
  bool sectionTablePublished = false;
  std::uint32_t sectionCount = 0;
  bool dosHeaderIsMz = false;
};

struct CleanLog {
  std::mutex mutex;
  std::vector<CleanCall> calls;
  std::vector<CleanCall> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

class RecordingDetector : public SignatureDetector {
 public:
  RecordingDetector(const SignatureValues& values, std::u16string name, std::shared_ptr<CleanLog> log,
                    PlatformServices* platform = nullptr, int takesList = 0)
      : SignatureDetector(values), name_(std::move(name)), log_(std::move(log)), platform_(platform),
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
    std::lock_guard lock(log_->mutex);
    log_->calls.push_back(std::move(call));
  }

 private:
  std::u16string name_;
  std::shared_ptr<CleanLog> log_;
  PlatformServices* platform_;
  int takesList_;
};

}  // namespace purgant::testing
