// The detectors built into the program, in the order they are indexed: Sober.J, Sober.P,
// Sober.Y, W32/Stanit.  The scan controller takes them before the script's detectors.
#pragma once

#include <memory>
#include <vector>

#include "clean/Cleaning.h"
#include "engine/Detector.h"

namespace purgant {

std::vector<std::unique_ptr<Detector>> makeBuiltInDetectors(Cleaning& cleaning);

}  // namespace purgant
