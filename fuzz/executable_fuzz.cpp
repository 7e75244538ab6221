// Fuzz target: any bytes as an executable file and as one of its alternate data streams,
// through the file pass's matcher and the module-file check.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "control/Platform.h"
#include "control/ScanController.h"
#include "engine/EngineTestSupport.h"
#include "os/fake/FakeWindows.h"
#include "scan/FileScanner.h"
#include "scan/ModuleFileCheck.h"
#include "support/SilentParts.h"

namespace {

using namespace purgant;

struct Rig {
  fake::FakeWindows windows;
  Platform platform{windows};
  ModuleFileCheck moduleFiles{platform};
  testing::SilentSink sink;
  FileScanner* scanner = nullptr;
  std::unique_ptr<ScanController> controller;
  Rig() {
    ControllerParts parts;
    // A short signature ("MZ", zeros, one 0x50) that the fuzzer can reach.
    std::vector<std::uint8_t> bytes(32, 0);
    bytes[0] = 'M';
    bytes[1] = 'Z';
    bytes[20] = 0x50;
    parts.detectors.push_back(std::make_unique<testing::SilentDetector>(testing::fileOnly(bytes)));
    auto s = std::make_unique<FileScanner>(platform);
    scanner = s.get();
    parts.scanners.push_back(std::move(s));
    controller = std::make_unique<ScanController>(sink, windows, std::move(parts));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Rig rig;
  std::vector<std::uint8_t> bytes(data, data + size);
  rig.windows.addFile(u"C:\\f.exe", bytes);
  rig.windows.addStream(u"C:\\f.exe", u"s", bytes);
  rig.scanner->scanExecutable(u"C:\\f.exe");
  rig.scanner->scanExecutable(u"C:\\f.exe:s");
  std::vector<const IndexEntry*> matches;
  rig.moduleFiles.check(*rig.controller, u"C:\\f.exe", matches);
  return 0;
}
