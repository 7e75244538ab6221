// purgant-scan's report (--json FILE): the Windows program's /JSON report (app/JsonReport.h,
// described by docs/report.schema.json) with the volume's paths as the host names them, and
// one section of its own, "offline": the PATHs and the drive letters they were given, the
// Windows folder, the data read, the outcome of each finding's cleaning with every change it
// made on the volume and every step that only the running Windows could take ("not applied
// offline"), and why a run ended in error.  Written atomically: a temporary file beside the
// target, renamed over it.
#pragma once

#include <string>

#include "app/JsonReport.h"
#include "engine/ScanStatistics.h"
#include "offline/Scan.h"

namespace purgant::offline {

// The report's text.  `scan`: the scan's counters and record, null when the run ended before
// the scan; `hostPath` writes a Windows path of the volume as the host names it.
std::string jsonReport(const RunReport& report, const ScanStatistics* scan, const app::PathText& hostPath);
// Writes `text` to `path`; false (and why) when the file cannot be written.
bool writeJsonReport(const std::string& text, const std::string& path, std::string& error);

}  // namespace purgant::offline
