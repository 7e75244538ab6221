/*
 * Creates the built-in detectors around one shared Cleaning; the Sober ones keep it by reference,
 * so it has to outlive the vector that is returned.
 */
#include "handlers/BuiltInDetectors.h"

#include "handlers/SoberDetectors.h"
#include "handlers/StanitDetector.h"

namespace purgant {

std::vector<std::unique_ptr<Detector>> makeBuiltInDetectors(Cleaning& cleaning) {
  std::vector<std::unique_ptr<Detector>> detectors;
  detectors.push_back(std::make_unique<SoberJDetector>(cleaning));
  detectors.push_back(std::make_unique<SoberPDetector>(cleaning));
  detectors.push_back(std::make_unique<SoberYDetector>(cleaning));
  detectors.push_back(std::make_unique<StanitDetector>(cleaning));
  return detectors;
}

}  // namespace purgant
