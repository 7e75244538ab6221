#include "app/win32/Wiring.h"

#include <vector>

#include "control/DetectorSet.h"
#include "control/PlatformServices.h"
#include "handlers/BuiltInDetectors.h"
#include "scan/FileScanner.h"
#include "scan/MemoryScanner.h"

namespace purgant::app {

int buildScanController(ReportSink& sink, os::Os& os, std::unique_ptr<ScanController>& out) {
  DetectorFactories& factories = programFactories();
  // The built-in detectors, in table order.
  factories.builtIns = makeBuiltInDetectors;
  // The memory scanner, then the file scanner.
  factories.scanners = [] {
    std::vector<std::unique_ptr<Scanner>> scanners;
    scanners.push_back(std::make_unique<MemoryScanner>(PlatformServices::instance()));
    scanners.push_back(std::make_unique<FileScanner>(PlatformServices::instance()));
    return scanners;
  };
  ControllerParts parts;
  const int code = assembleControllerParts(factories, parts);
  if (code != 0) return code;
  out = std::make_unique<ScanController>(sink, os, std::move(parts));
  return 0;
}

}  // namespace purgant::app
