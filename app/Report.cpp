/*
 * Turns a finished scan's counters into text, writes the console's text to the log file, and
 * reduces the results to an exit code. summaryLines builds the lines that writeSummary hands to
 * the sink, while writeLog joins the time stamp and the converted console text through writeText.
 * The exit code takes two steps: scanOutcome judges one scan, and its answer is what
 * processExitCode expects as the last outcome. The functions share no state and depend only on
 * their arguments and the message table.
 */
#include "app/Report.h"

#include <vector>

#include "base/Format.h"
#include "base/Messages.h"

namespace purgant::app {

// The formats come from the message table, so each argument must fit the placeholder in its
// message. The array size is fixed: a line removed here without changing the 16 would leave an
// empty string at the end.
std::array<std::u16string, 16> summaryLines(const ScanStatistics& s) {
  const double memorySeconds = s.memoryScanMilliseconds * 0.001;
  const double fileSeconds = s.fileScanMilliseconds * 0.001;
  return {
      message(MessageId::scanResultsHeading),
      format(message(MessageId::scannedDirectories), {s.directories}),
      format(message(MessageId::scannedFiles), {s.files}),
      format(message(MessageId::scannedStreams), {s.streams}),
      format(message(MessageId::scannedProcesses), {s.processes}),
      format(message(MessageId::scannedModules), {s.modules}),
      format(message(MessageId::infectedFiles), {s.infectedFiles}),
      format(message(MessageId::infectedProcesses), {s.infectedProcesses}),
      format(message(MessageId::repairedOrRemovedFiles), {s.repairedOrRemovedFiles}),
      format(message(MessageId::renamedFiles), {s.renamedFiles}),
      format(message(MessageId::terminatedProcesses), {s.terminatedProcesses.load()}),
      format(message(MessageId::memoryScanTime), {memorySeconds}),
      format(message(MessageId::memoryThroughput),
             {ScanStatistics::throughput(s.memoryKilobytes, s.memoryScanMilliseconds)}),
      format(message(MessageId::fileScanTime), {fileSeconds}),
      format(message(MessageId::fileThroughput), {ScanStatistics::throughput(s.fileKilobytes, s.fileScanMilliseconds)}),
      message(MessageId::thankYou),
  };
}

void writeSummary(ReportSink& sink, const ScanStatistics& statistics) {
  for (const auto& line : summaryLines(statistics)) sink.write(line.c_str(), 0);
}

std::u16string notScannedLine(const ScanRecord& record) {
  const std::size_t onDisk = record.notScannedOnDisk();
  const std::size_t inMemory = record.notScannedInMemory();
  // Streams are tested separately, so a nonzero stream count is enough for the line even when both
  // totals are 0.
  if (onDisk == 0 && inMemory == 0 && record.notScannedCount(NotScannedKind::streams) == 0) return {};
  return format(message(MessageId::notScannedLine), {onDisk, inMemory});
}

std::u16string unrecordedChangesLine(int unrecordedChanges) {
  if (unrecordedChanges <= 0) return {};
  return format(message(MessageId::unrecordedChangesLine), {unrecordedChanges});
}

// The day comes before the month: 5 March 2026, 9:07:02 gives "[5/3/2026 9:7:2]".
std::u16string logTimeStamp(const os::LocalTime& now) {
  return format(u"[%d/%d/%d %d:%d:%d]\r\n", {now.day, now.month, now.year, now.hour, now.minute, now.second});
}

// Line ends of either form come out as CR LF: "a\rb\r\nc" becomes "a\r\nb\r\nc". A line feed with
// no carriage return before it is copied unchanged.
std::u16string logConsoleText(std::u16string_view consoleText) {
  std::u16string out;
  out.reserve(consoleText.size() + consoleText.size() / 16);
  for (std::size_t i = 0; i < consoleText.size(); ++i) {
    const char16_t c = consoleText[i];
    out.push_back(c);
    if (c == u'\r') {
      out.push_back(u'\n');
      // A console that already keeps CR LF must not end up with CR LF LF.
      if (i + 1 < consoleText.size() && consoleText[i + 1] == u'\n') ++i;
    }
  }
  return out;
}

namespace {

// Splits each unit by hand, low byte first, so the byte order does not depend on the machine:
// U+20AC is written as AC 20. Empty text succeeds without a write, and a short write is a failure.
bool writeText(os::FileApi& files, os::Handle file, std::u16string_view text) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() * 2);
  for (char16_t c : text) {
    bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return bytes.empty() || files.write(file, bytes.data(), bytes.size()) == static_cast<std::int64_t>(bytes.size());
}

}  // namespace

bool writeLog(os::FileApi& files, const std::u16string& path, bool append, const os::LocalTime& now,
              std::u16string_view consoleText) {
  // A read-only log would refuse to open for writing. The result is ignored because the file may
  // not exist yet.
  files.setFileAttributes(path, os::FILE_ATTRIBUTE_NORMAL);
  const os::Handle file = files.openFile(path, os::OpenMode::openAlwaysShareRead);
  if (file == os::kNoHandle) return false;
  bool ok = true;
  if (append) {
    // The separator is written even when the file was only just created. From here on `ok` skips
    // the remaining steps after a failure, yet the handle is still closed and the answer is false.
    ok = files.seek(file, 0, os::SeekOrigin::end) >= 0;
    ok = ok && writeText(files, file, std::u16string(75, u'-') + u"\r\n\r\n");
  } else {
    ok = files.seek(file, 0, os::SeekOrigin::begin) == 0 && files.truncate(file);
  }
  ok = ok && writeText(files, file, logTimeStamp(now));
  ok = ok && writeText(files, file, logConsoleText(consoleText));
  files.closeFile(file);
  return ok;
}

// The order of the tests sets the priority: an abort comes first, then refused changes, then
// findings. Code 0 with 3 infected files and 2 unrecorded changes gives -13, not 1.
int scanOutcome(int code, const ScanStatistics& statistics, int unrecordedChanges) {
  if (code < 0) return code;
  if (unrecordedChanges > 0) return toInt(ExitCode::changesNotRecorded);
  if (code > 0 || statistics.infectedFiles > 0 || statistics.infectedProcesses > 0) {
    return toInt(ExitCode::malwareFound);
  }
  return toInt(ExitCode::clean);
}

// Only the outcome 1 is raised to 2 by a pending restart; -13 stays -13, and 0 stays 0.
int processExitCode(int dialogResult, std::optional<int> lastScanOutcome, bool restartPending) {
  if (dialogResult < 0) return dialogResult;
  const int outcome = lastScanOutcome.value_or(toInt(ExitCode::clean));
  return outcome == toInt(ExitCode::malwareFound) && restartPending ? toInt(ExitCode::restartPending) : outcome;
}

}  // namespace purgant::app
