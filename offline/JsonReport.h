// The run's report as JSON (--json FILE), UTF-8, written atomically: a temporary file beside
// the target, renamed over it.  Kept in this one file so that it can give way to the shared
// report model of the Windows program's /JSON report; the fields follow that report's shape:
// program and version, start and end, options, host, drives, findings, actions with their
// outcomes (done, failed, not applied offline), summary, result and exit code, and the items
// that were not scanned.
#pragma once

#include <string>

#include "offline/Scan.h"

namespace purgant::offline {

// The report's text.
std::string jsonReport(const RunReport& report);
// False (and why) when the file cannot be written.
bool writeJsonReport(const RunReport& report, const std::string& path, std::string& error);

}  // namespace purgant::offline
