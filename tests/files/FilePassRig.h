// A file scanner on an in-memory (or host) Windows, with detectors whose clean records its
// calls, and the signatures and executables the tests plant.
#pragma once

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "control/Platform.h"
#include "control/ScanController.h"
#include "engine/EngineTestSupport.h"
#include "os/fake/FakeWindows.h"
#include "scan/FileScanner.h"
#include "scan/ModuleFileCheck.h"
#include "support/PeBuilder.h"
#include "support/RecordingDetector.h"
#include "support/TestSink.h"

namespace purgant::testing {

// Random signature bytes; the seed keeps each test's data fixed.
inline Bytes signatureBytes(std::uint32_t seed, std::size_t length = 64) {
  std::mt19937 rng(seed);
  return randomBytes(rng, length);
}

// A PE32 whose one code section (0x3000 bytes) holds `signature` at `at` (none when empty).
inline Bytes infectedExecutable(const Bytes& signature, std::size_t at = 0x2000, bool pe32plus = false) {
  Bytes code(0x3000, 0x90);
  for (std::size_t i = 0; i < signature.size() && at + i < code.size(); ++i) code[at + i] = signature[i];
  return PeBuilder(pe32plus).section(".text", 0x1000, code).entryPoint(0x1000).build();
}

inline Bytes cleanExecutable() { return infectedExecutable({}); }

class FilePassRig {
 public:
  // One detector per signature, named "Sig0", "Sig1", ...
  explicit FilePassRig(const std::vector<Bytes>& signatures,
                       std::unique_ptr<fake::FakeWindows> windows = std::make_unique<fake::FakeWindows>())
      : windows_(std::move(windows)), platform_(*windows_), moduleFiles_(platform_) {
    ControllerParts parts;
    for (std::size_t i = 0; i < signatures.size(); ++i) {
      parts.detectors.push_back(std::make_unique<RecordingDetector>(
          fileOnly(signatures[i]), u"Sig" + std::u16string(1, static_cast<char16_t>(u'0' + i)), log_));
    }
    auto scanner = std::make_unique<FileScanner>(platform_);
    scanner_ = scanner.get();
    parts.scanners.push_back(std::move(scanner));
    controller_ = std::make_unique<ScanController>(sink_, *windows_, std::move(parts));
  }

  int scan(const DriveList* drives = nullptr) { return toInt(scanner_->scan(drives)); }

  fake::FakeWindows& windows() { return *windows_; }
  Platform& platform() { return platform_; }
  ModuleFileCheck& moduleFiles() { return moduleFiles_; }
  StreamLister streams() { return StreamLister(platform_); }
  ScanController& controller() { return *controller_; }
  FileScanner& scanner() { return *scanner_; }
  ScanStatistics& stats() { return controller_->statistics(); }
  TestSink& sink() { return sink_; }
  std::vector<CleanCall> cleans() { return log_->snapshot(); }
  std::vector<std::u16string> cleanedPaths() {
    std::vector<std::u16string> paths;
    for (const auto& c : log_->snapshot()) paths.push_back(c.detector + u" " + c.path);
    return paths;
  }

 private:
  std::unique_ptr<fake::FakeWindows> windows_;
  Platform platform_;
  ModuleFileCheck moduleFiles_;
  TestSink sink_;
  std::shared_ptr<CleanLog> log_ = std::make_shared<CleanLog>();
  std::unique_ptr<ScanController> controller_;
  FileScanner* scanner_ = nullptr;
};

}  // namespace purgant::testing
