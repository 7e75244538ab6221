// Where the program's scan controller is put together: the built-in detectors, the
// scanners and the embedded script, in one place.
#pragma once

#include <memory>

#include "app/Services.h"
#include "control/ScanController.h"
#include "engine/ReportSink.h"

namespace purgant::app {

// Builds the controller on `sink`.  Returns 0, or the code with which the program must end
// (-3: the Windows version could not be queried; -20: the script did not parse); the user
// has been told why.
int buildScanController(ReportSink& sink, Services& services, std::unique_ptr<ScanController>& out, bool silent);

}  // namespace purgant::app
