// A memory pass on the in-memory Windows: processes with module images, detectors that
// record their `clean` calls, and the controller that ties them together.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/Platform.h"
#include "control/ScanController.h"
#include "engine/EngineTestSupport.h"
#include "memory/LoadedImage.h"
#include "os/fake/FakeWindows.h"
#include "scan/MemoryScanner.h"
#include "support/RecordingDetector.h"
#include "support/TestSink.h"

namespace purgant::testing {

// One call of Detector::clean as the detector saw it.
struct MemoryCleanCall {
  std::optional<std::u16string> path;
  std::uint32_t processId = 0;                   // built-in form
  std::optional<InfectedProcessList> processes;  // list form
  int kind = 0;
  int more = 0;
};

class MemoryFindingDetector : public SignatureDetector {
 public:
  MemoryFindingDetector(const SignatureValues& values, bool takesList, std::u16string name = u"Test")
      : SignatureDetector(values), takesList_(takesList), name_(std::move(name)) {}
  const std::u16string& baseName() const override { return name_; }
  const std::u16string& variantName() const override { return name_; }
  bool takesProcessList() const override { return takesList_; }
  void clean(ScanContext&, const Finding& finding) override {
    MemoryCleanCall call;
    if (const auto* process = std::get_if<ProcessFinding>(&finding)) {
      call.path = process->modulePath;
      call.processId = process->processId;
      call.more = process->last ? 0 : 1;
    } else if (const auto* list = std::get_if<ProcessListFinding>(&finding)) {
      call.processes = list->processes;
      call.more = 1;
    }
    call.kind = 2;
    calls.push_back(std::move(call));
  }

  std::vector<MemoryCleanCall> calls;

 private:
  bool takesList_;
  std::u16string name_;
};

// An image of exactly `size` bytes with MS-DOS and NT headers whose SizeOfImage is `size`,
// filled with bytes that never form a signature anchor, with signatures placed in it.
inline Bytes imageOfSize(std::size_t size, const std::vector<std::pair<std::size_t, Bytes>>& placed = {}) {
  Bytes image = bufferWith(size, placed);
  for (std::size_t i = 0; i < 0x200 && i < size; ++i) image[i] = 0;
  image[0] = 'M';
  image[1] = 'Z';
  LoadedImageBuilder::put32(image, 60, 0x80);
  image[0x80] = 'P';
  image[0x81] = 'E';
  LoadedImageBuilder::put16(image, 0x80 + 24, 0x10B);
  LoadedImageBuilder::put32(image, 0x80 + 80, static_cast<std::uint32_t>(size));
  for (const auto& [at, sig] : placed) std::copy(sig.begin(), sig.end(), image.begin() + at);
  return image;
}

inline fake::FakeModule module(std::u16string path, os::Address base, Bytes image) {
  fake::FakeModule m;
  m.path = std::move(path);
  m.base = base;
  m.image = std::move(image);
  return m;
}

// The scanner under test inside a controller with the given detectors.
class MemoryPass {
 public:
  explicit MemoryPass(fake::FakeWindows& windows, std::vector<std::unique_ptr<Detector>> detectors = {},
                      bool missingMemorySignatures = false)
      : platform_(std::make_unique<Platform>(windows)) {
    ControllerParts parts;
    parts.detectors = std::move(detectors);
    parts.scanners.push_back(std::make_unique<MemoryScanner>(*platform_));
    parts.missingMemorySignatures = missingMemorySignatures;
    controller_ = std::make_unique<ScanController>(sink_, windows, std::move(parts));
  }

  // A pass with one detector of `signature` in memory (built-in or list-taking).
  MemoryPass(fake::FakeWindows& windows, const Bytes& signature, bool takesList)
      : MemoryPass(windows, single(signature, takesList)) {}

  MemoryFindingDetector& detector() { return static_cast<MemoryFindingDetector&>(*controller_->detectors().front()); }

  int run() { return toInt(scanner().scan(nullptr)); }
  MemoryScanner& scanner() { return static_cast<MemoryScanner&>(*controller_->scanners().front()); }
  ScanController& controller() { return *controller_; }
  ScanStatistics& statistics() { return controller_->statistics(); }
  TestSink& sink() { return sink_; }
  std::string console() const { return sink_.text(); }
  Platform& platform() { return *platform_; }

 private:
  static std::vector<std::unique_ptr<Detector>> single(const Bytes& signature, bool takesList) {
    std::vector<std::unique_ptr<Detector>> detectors;
    detectors.push_back(std::make_unique<MemoryFindingDetector>(memoryOnly(signature), takesList));
    return detectors;
  }

  TestSink sink_;
  std::unique_ptr<Platform> platform_;
  std::unique_ptr<ScanController> controller_;
};

// A detector of `signature` in memory, kept by the caller as a raw pointer.
inline std::unique_ptr<MemoryFindingDetector> memoryDetector(const Bytes& signature, bool takesList,
                                                             MemoryFindingDetector** out) {
  auto d = std::make_unique<MemoryFindingDetector>(memoryOnly(signature), takesList);
  *out = d.get();
  return d;
}

}  // namespace purgant::testing
