// The machine-readable report of a run (/JSON filename): UTF-8 JSON, described by
// docs/report.schema.json.
//
// Portable, for any front end that runs the scanners:
//   jsonReport(run, scan)        the report's text: the run's facts (RunReport, filled by the
//                                caller) and the last scan's counters and items (the
//                                ScanStatistics with its ScanRecord), or no scan at all;
//   reportDocument(run, scan, pathText)
//                                the same as a document, for a front end that writes paths
//                                its own way and adds a section of its own (purgant-scan:
//                                host paths and an "offline" section);
//   writeJsonReport(files, ...)  writes it atomically: a temporary file beside the target,
//                                then a rename over it, so a reader never sees half a report.
// The Windows program fills RunReport in its main window and writes the report when it
// ends, after its log, also after a stop.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/Startup.h"
#include "engine/DriveList.h"
#include "engine/ScanStatistics.h"
#include "os/FileApi.h"
#include "os/Types.h"

namespace purgant::app {

// What became of the log file.
struct LogOutcome {
  std::optional<std::u16string> path;  // the log asked for; none with /NOLOG
  bool written = false;
  // Where the log went instead when it could not be written (silent runs).
  std::optional<std::u16string> fallback;
};

struct RunReport {
  std::u16string program = u"Purgant Removal Tool";
  std::u16string version;  // "3.0.1.18"
  std::u16string build;    // "Aug 21 2009 19:13:59"
  os::LocalTime started;
  os::LocalTime ended;
  std::u16string commandLine;
  RunOptions options;
  std::optional<DriveList> namedDrives;  // as typed; none: every fixed drive
  std::u16string hostName;
  std::optional<std::array<std::uint8_t, 4>> address;
  std::optional<os::VersionInfo> windows;  // none when the version could not be read
  int scans = 0;                           // scans started in this run
  std::optional<int> scanCode;             // the last scan's result code
  int exitCode = 0;
  bool rebootNeeded = false;
  // Changes of the last scan refused because they could not be recorded in the quarantine.
  int unrecordedChanges = 0;
  // What the quarantine's checks did to an untrusted store (the console lines, without
  // their line ends).
  std::vector<std::u16string> storeNotices;
  LogOutcome log;
};

// "2026-12-14T13:45:01" (local time, no zone: the system's clock is all the program has).
std::string isoTime(const os::LocalTime& time);
// How a path of the scan's record is written into the report, UTF-8.  The default writes it
// as the program used it.
using PathText = std::function<std::string(const std::u16string& path)>;

// The whole report.  `scan` is the last scan's statistics, or null when no scan ran; then
// the lists are empty and the summary is absent.
nlohmann::ordered_json reportDocument(const RunReport& run, const ScanStatistics* scan, const PathText& pathText = {});
// A document's text, two-space indented; text that is not UTF-8 is replaced, not refused.
std::string reportText(const nlohmann::ordered_json& document);
// reportText(reportDocument(run, scan)).
std::string jsonReport(const RunReport& run, const ScanStatistics* scan);
// Writes `text` to `path` through "<path>.tmp" and a rename that replaces the target; false
// (and no temporary file left) when either step fails.
bool writeJsonReport(os::FileApi& files, const std::u16string& path, std::string_view text);

}  // namespace purgant::app
