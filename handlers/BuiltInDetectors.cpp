#include "handlers/BuiltInDetectors.h"

#include "handlers/SoberDetectors.h"
#include "handlers/StanitDetector.h"

namespace purgant {

std::vector<std::unique_ptr<Detector>> makeBuiltInDetectors() {
  std::vector<std::unique_ptr<Detector>> detectors;
  detectors.push_back(std::make_unique<SoberJDetector>());
  detectors.push_back(std::make_unique<SoberPDetector>());
  detectors.push_back(std::make_unique<SoberYDetector>());
  detectors.push_back(std::make_unique<StanitDetector>());
  return detectors;
}

}  // namespace purgant
