// What the program writes at the end of a scan and at exit: the summary of counters and
// timings, the line about what could not be scanned, the log file, and the exit code that
// the help promises (below 0 an error, 0 nothing found, 1 malware found, 2 malware found
// and its removal completes at the next start of Windows).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "app/ExitCode.h"
#include "engine/ReportSink.h"
#include "engine/ScanStatistics.h"
#include "os/FileApi.h"
#include "os/Types.h"

namespace purgant::app {

// The sixteen lines of the summary, in the order they are written.
std::array<std::u16string, 16> summaryLines(const ScanStatistics& statistics);
// Writes the summary through the sink's `write`.
void writeSummary(ReportSink& sink, const ScanStatistics& statistics);
// The console line after the summary when anything could not be scanned (files, folders
// and links not followed; processes and modules), empty when everything was.
std::u16string notScannedLine(const ScanRecord& record);
// The console line after it when changes were refused because they could not be recorded
// in the quarantine, empty when none were.
std::u16string unrecordedChangesLine(int unrecordedChanges);

// "[day/month/year hour:minute:second]\r\n", without leading zeros.
std::u16string logTimeStamp(const os::LocalTime& now);
// The console's text as the log holds it: every carriage return followed by a line feed
// (the console keeps paragraph ends as a lone carriage return).
std::u16string logConsoleText(std::u16string_view consoleText);
// Writes the log file: UTF-16 little-endian without a byte-order mark.  In replace mode the
// file is cut to nothing first; in append mode the new run follows a separator line.  Then
// the time stamp and the console text.  False when the file cannot be opened.
bool writeLog(os::FileApi& files, const std::u16string& path, bool append, const os::LocalTime& now,
              std::u16string_view consoleText);

// What a finished scan contributes to the exit code: its own code when it was aborted or
// had no drive (-10), -13 when changes were refused because they could not be recorded, 1
// when either pass found malware, 0 otherwise.  (A normal end arrives as code 0; a finding
// shows in the counters.)
int scanOutcome(int code, const ScanStatistics& statistics, int unrecordedChanges = 0);
// The process's exit code: the window's result when it is an error (start-up failures, -2
// without administrator rights), otherwise the outcome of the last scan, 0 when none ran;
// a finding (1) becomes 2 when a removal or rename waits for the next start of Windows.
int processExitCode(int dialogResult, std::optional<int> lastScanOutcome, bool restartPending = false);

}  // namespace purgant::app
