// One run of purgant-scan: the PATHs mapped onto drive letters of an offline Windows (the
// volume's Windows folder and its system, program and profile folders found on disk), the
// program's own detectors and file scanner run over them, and what was found, changed, left
// undone and not scanned taken from the scan's own record (engine/ScanRecord.h).
//
// Output, as it happens, on `out`: one "PATH: NAME FOUND" line per finding and, with
// --clean, the outcome for the file ("removed", "repaired", "not removed") and one line per
// further action of its cleaning ("PATH: removed", "PATH: renamed to NEW", "PATH: rewritten",
// "KEY: registry value "NAME" removed", "KEY: not applied offline (STEP)", "KEY: not applied
// (hive unreadable: REASON)", "PATH: STEP failed"); without --clean the cleaning runs as in a
// run that only scans, and lists each registry step it would take ("KEY: STEP skipped (scan
// only)").  Then the summary.  On `err`: the
// progress line (see Progress.h) and, unless --quiet, one "PATH: not scanned (REASON)" line
// per item left out.  Names from the volume are printed with printableName (Output.h), so
// that no name can forge or hide a line.
//
// --restore JOURNAL maps the PATHs as the --clean run did and puts back that run's changes
// (clean/Restore.h): one "PATH: restored" or "PATH: skipped (REASON)" line per change, then
// a summary; exit code 0 when everything was put back, 1 when something was skipped, 2 when
// there is no such journal.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app/DetectorSet.h"
#include "engine/ScanStatistics.h"
#include "offline/Options.h"
#include "os/offline/OfflineWindows.h"

namespace purgant::offline {

// A finding of the scan's record with what its cleaning did.
struct CleanedFinding {
  FindingItem finding;
  std::string outcome;              // --clean: "removed", "repaired" or "not removed"; else empty
  std::vector<ActionItem> changes;  // the cleaning's other actions, in order
};
// The record's findings with their actions (each action belongs to one finding).
std::vector<CleanedFinding> cleanedFindings(const ScanRecord& record, bool clean);

struct DriveMapping {
  char letter = 'C';
  std::string path;
};

struct RunReport {
  Options options;
  std::string commandLine;       // as given, each argument quoted where a shell would need it
  os::LocalTime started, ended;  // the host's local time
  std::string windowsFolder;     // host path, empty when none was found
  std::vector<DriveMapping> drives;
  // Left out by rule (links, special files, loops, streams too large to read); the findings,
  // actions, counters and what could not be read are the scan's own ScanStatistics.
  std::vector<host::NotScanned> notScanned;
  int exitCode = 0;
  std::string error;  // why the run ended with 2
};

// The reason a partition of a whole disk that holds no NTFS volume is not scanned (": " and
// its file system and type follow).
inline constexpr std::string_view kPartitionNotScanned = "partition of another file system";

// What --clean did, over all findings.
struct CleaningCounts {
  std::size_t removedOrRepaired = 0;  // findings whose file is gone or changed
  std::size_t notApplied = 0;         // steps only the running Windows could take
};
CleaningCounts cleaningCounts(const std::vector<CleanedFinding>& findings);

// The megabytes the scan read.
inline double megabytesRead(const ScanStatistics& s) { return s.fileKilobytes / 1024.0; }

// The parts of the Windows program's file pass: the built-in detectors and the file scanner
// (there is no memory pass offline); the script's detectors come from the embedded script.
DetectorFactories filePassFactories();

// Asks the run in progress to stop (Ctrl-C, SIGTERM): the walk stops before the next file,
// the finding being cleaned is cleaned to its end (each change is finished, or left pending
// in the journal), and the run ends as usual, with the summary, the journal and the report,
// but with exit code 2.  A restore in progress is finished first.  Safe in a signal handler.
void requestStop();

// Runs purgant-scan on `args` (without the program name) and returns its exit code.
// `errIsTerminal` decides whether progress is drawn.  `report`, when given, receives the run.
int runScan(const std::vector<std::string>& args, std::FILE* out, std::FILE* err, bool errIsTerminal,
            RunReport* report = nullptr);

}  // namespace purgant::offline
