// Assembling what the scan controller is built from: the administrator answer, the parsed
// malware description script, one detector per usable script block after the built-in
// detectors, and the scanners.
//
// The built-in detectors and the scanners come from factories so that the program wires
// its own (programFactories) and tests wire stand-ins.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "control/ScanController.h"

namespace purgant {

struct DetectorFactories {
  // The built-in detectors in table order; unset: none.
  std::function<std::vector<std::unique_ptr<Detector>>()> builtIns;
  // The memory scanner and the file scanner, in that order; unset: none.
  std::function<std::vector<std::unique_ptr<Scanner>>()> scanners;
};

// The factories of the program itself.  The code that defines the built-in handlers and
// the scanners fills them in before the controller is built.
DetectorFactories& programFactories();

// Builds the controller's parts on the PlatformServices singleton (and its seam):
//   0    the parts are complete;
//   -3   the Windows version could not be queried (a box with string 33 was shown);
//   -20  the script did not parse (the parser's message, then a box "Error" was shown).
// On a nonzero answer nothing is built; the caller ends the program with that code.
// A missing script resource leaves the built-in detectors only, silently; a block whose
// signature does not compile is dropped, silently.
int assembleControllerParts(const DetectorFactories& factories, ControllerParts& parts);

}  // namespace purgant
