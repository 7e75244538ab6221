// Assembling what the scan controller is built from: the administrator answer, the parsed
// malware description script, one detector per usable script block after the built-in
// detectors, and the scanners.
//
// The built-in detectors and the scanners come from factories so that the program wires
// its own (app/win32/Wiring.cpp) and tests wire stand-ins.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "app/Services.h"
#include "control/ScanController.h"

namespace purgant {

struct DetectorFactories {
  // The built-in detectors in table order; unset: none.
  std::function<std::vector<std::unique_ptr<Detector>>(Cleaning&)> builtIns;
  // The memory scanner and the file scanner, in that order; unset: none.
  std::function<std::vector<std::unique_ptr<Scanner>>(const Platform&)> scanners;
};

// Builds the controller's parts on the program's services:
//   0    the parts are complete;
//   -3   the Windows version could not be queried (a box with string 33 was shown);
//   -20  the script did not parse (the parser's message, then a box "Error" was shown).
// On a nonzero answer nothing is built; the caller ends the program with that code.
// `silent` (a /SILENT run, which nobody watches): the same answers, but no box is shown, so
// that nothing waits for a click; the exit code tells.
// A missing script resource leaves the built-in detectors only, silently; a block whose
// signature does not compile is dropped, silently.
int assembleControllerParts(Services& services, const DetectorFactories& factories, ControllerParts& parts,
                            bool silent = false);

}  // namespace purgant
