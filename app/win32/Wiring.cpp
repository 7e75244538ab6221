/*
 * Fills in the factories for detectors and scanners, lets assembleControllerParts make the
 * controller's parts from them, and builds the ScanController from those parts.
 */
#include "app/win32/Wiring.h"

#include <vector>

#include "app/DetectorSet.h"
#include "handlers/BuiltInDetectors.h"
#include "scan/FileScanner.h"
#include "scan/MemoryScanner.h"

namespace purgant::app {

int buildScanController(ReportSink& sink, Services& services, std::unique_ptr<ScanController>& out, bool silent) {
  DetectorFactories factories;
  // The built-in detectors, in table order.
  factories.builtIns = makeBuiltInDetectors;
  // The memory scanner, then the file scanner.
  factories.scanners = [](const Platform& platform) {
    std::vector<std::unique_ptr<Scanner>> scanners;
    scanners.push_back(std::make_unique<MemoryScanner>(platform));
    scanners.push_back(std::make_unique<FileScanner>(platform));
    return scanners;
  };
  ControllerParts parts;
  const int code = assembleControllerParts(services, factories, parts, silent);
  // The code passes straight through to the caller, and `out` keeps what it held; only a complete
  // set of parts replaces it.
  if (code != 0) return code;
  out = std::make_unique<ScanController>(sink, services.platform.os(), std::move(parts));
  return 0;
}

}  // namespace purgant::app
