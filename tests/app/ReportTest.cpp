// The summary's sixteen lines, the log file's bytes in replace and append mode, and how a
// scan's end becomes the exit code.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/JsonReport.h"
#include "app/Report.h"
#include "base/Text.h"
#include "os/fake/FakeWindows.h"
#include "support/ReportSchema.h"
#include "support/TestSink.h"

namespace purgant::app {
namespace {

// Checks the forms in which a scan's result leaves the program: summary text, log file, exit code
// and JSON report. Texts are compared whole or byte by byte, so a changed tab, line end or
// rounding fails a test. The exit code is made in two steps: scanOutcome joins the scanner's code
// with the findings, and processExitCode joins that with the dialog's result and a pending
// restart. The file tests write to an in-memory Windows and read the bytes back from it.
TEST(Summary, SixteenLinesInOrder) {
  ScanStatistics s;
  // The ten counts are all different, so two fields swapped in the output would show.
  s.directories = 12;
  s.files = 345;
  s.streams = 6;
  s.processes = 31;
  s.modules = 480;
  s.infectedFiles = 2;
  s.infectedProcesses = 1;
  s.repairedOrRemovedFiles = 3;
  s.renamedFiles = 4;
  s.terminatedProcesses = 5;
  s.memoryScanMilliseconds = 0.5;  // below a millisecond: no throughput
  s.memoryKilobytes = 100;
  // 1000 KB in 2500 ms is 1000 / 2.5, the 400.00 KB/s expected below.
  s.fileScanMilliseconds = 2500;
  s.fileKilobytes = 1000;
  testing::TestSink sink;
  writeSummary(sink, s);
  EXPECT_EQ(sink.text(),
            "scan results:\r\n\r\n"
            "scanned directories:\t\t\t12\r\n"
            "scanned files:\t\t\t345\r\n"
            "scanned streams:\t\t\t6\r\n"
            "scanned processes:\t\t\t31\r\n"
            "scanned modules:\t\t\t480\r\n"
            "\r\ninfected files:\t\t\t2\r\n"
            "infected processes:\t\t\t1\r\n"
            "\r\nrepaired/removed files:\t\t3\r\n"
            "renamed files:\t\t\t4\r\n"
            "terminated processes:\t\t5\r\n"
            "\r\nelapsed time for memory scan:\t\t0.00 seconds\r\n"
            "average memory scanner throughput:\t0.00 KB/s\r\n"
            "\r\nelapsed time for file scan:\t\t2.50 seconds\r\n"
            "average file scanner throughput:\t400.00 KB/s\r\n"
            "\r\nThank you for using Purgant Removal Tool.\r\n");
}

// Widens each character with a zero high byte and adds no byte-order mark, as the log has none.
// Meant for ASCII text.
std::vector<std::uint8_t> utf16le(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  for (char c : text) {
    bytes.push_back(static_cast<std::uint8_t>(c));
    bytes.push_back(0);
  }
  return bytes;
}

TEST(LogFile, ReplaceThenAppend) {
  fake::FakeWindows windows;
  windows.addDirectory(u"C:\\logs");
  const std::u16string path = u"C:\\logs\\scan.log";
  // The 500 old bytes are more than the 80 that replace them, so a file that was overwritten but
  // not cut would show its old tail. Read-only and hidden are set because the write must succeed
  // in spite of them and leave the file with normal attributes.
  windows.addFile(path, std::vector<std::uint8_t>(500, 'z'), os::FILE_ATTRIBUTE_READONLY | os::FILE_ATTRIBUTE_HIDDEN);
  // The console keeps paragraph ends as a lone carriage return.
  const std::u16string console = u"Purgant\rline two\r\r";
  const os::LocalTime first{2009, 8, 21, 9, 5, 7};

  ASSERT_TRUE(writeLog(windows, path, false, first, console));
  const std::string once = "[21/8/2009 9:5:7]\r\nPurgant\r\nline two\r\n\r\n";
  EXPECT_EQ(windows.contents(path), utf16le(once)) << "replace mode cuts the old contents, no byte-order mark";
  EXPECT_EQ(windows.getFileAttributes(path), os::FILE_ATTRIBUTE_NORMAL);

  const os::LocalTime second{2009, 12, 1, 23, 59, 0};
  // This text already has a full CR LF, which must not be doubled. The time below is written
  // without leading zeros, and a separator of 75 hyphens and an empty line come before it.
  ASSERT_TRUE(writeLog(windows, path, true, second, u"x\r\n"));
  EXPECT_EQ(windows.contents(path), utf16le(once + std::string(75, '-') + "\r\n\r\n[1/12/2009 23:59:0]\r\nx\r\n"));

  const std::u16string fresh = u"C:\\logs\\new.log";
  ASSERT_TRUE(writeLog(windows, fresh, true, first, u""));
  EXPECT_EQ(windows.contents(fresh), utf16le(std::string(75, '-') + "\r\n\r\n[21/8/2009 9:5:7]\r\n"))
      << "append mode on a new file starts with the separator";

  // A missing folder is not created: the call gives false and no file appears.
  EXPECT_FALSE(writeLog(windows, u"C:\\nowhere\\x.log", false, first, console));
  EXPECT_FALSE(windows.exists(u"C:\\nowhere\\x.log"));
}

TEST(LogFile, NonAsciiTextIsLittleEndian) {
  fake::FakeWindows windows;
  ASSERT_TRUE(writeLog(windows, u"C:\\u.log", false, {2009, 1, 2, 3, 4, 5}, u"\u00e4\u20ac"));
  const auto bytes = windows.contents(u"C:\\u.log");
  ASSERT_GE(bytes.size(), 4u);
  // The time stamp stands in front, so only the last four bytes are compared. U+00E4 is stored as
  // E4 00 and U+20AC as AC 20. That these are the last bytes also shows that no line end is added
  // to the text.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - 4, bytes.end()),
            (std::vector<std::uint8_t>{0xE4, 0x00, 0xAC, 0x20}));
}

// A scan code of 0 turns into 1 as soon as either count is above zero. Any other code passes
// unchanged, so -8 stays -8 even with three infected files.
TEST(ExitCode, FromDialogResultAndLastScan) {
  struct Row {
    const char* name;
    int code;
    int infectedFiles, infectedProcesses;
    int outcome;
  };
  const Row rows[] = {
      {"clean scan", 0, 0, 0, 0},
      {"file finding", 0, 2, 0, 1},
      {"memory finding", 0, 0, 1, 1},
      {"file scanner said so", 1, 0, 0, 1},
      {"stopped after a finding", -8, 3, 0, -8},
      {"no drive", -10, 0, 0, -10},
  };
  for (const auto& row : rows) {
    ScanStatistics s;
    s.infectedFiles = row.infectedFiles;
    s.infectedProcesses = row.infectedProcesses;
    EXPECT_EQ(scanOutcome(row.code, s), row.outcome) << row.name;
  }
  // No value for the last scan means that none ran, and the dialog's result stands alone.
  EXPECT_EQ(processExitCode(0, std::nullopt), 0);
  // A dialog result other than 0 wins over the scan's outcome.
  EXPECT_EQ(processExitCode(-2, 1), -2);
  EXPECT_EQ(processExitCode(0, 1), 1);
  EXPECT_EQ(processExitCode(0, -8), -8);
  // A removal waiting for the next start of Windows turns a finding into 2, nothing else.
  EXPECT_EQ(processExitCode(0, 1, true), 2);
  EXPECT_EQ(processExitCode(0, 0, true), 0);
  EXPECT_EQ(processExitCode(0, -8, true), -8);
  EXPECT_EQ(processExitCode(-2, 1, true), -2);
}

// A run without a scan (the window closed at once) still gives a report the schema takes,
// with an empty summary; the report replaces an older one and leaves no temporary file.
TEST(JsonReport, WrittenAtomicallyOverAnOlderOneAndValidWithoutAScan) {
  fake::FakeWindows w;
  w.addFile(u"C:\\out\\run.json", std::string("old"));
  RunReport run;
  run.version = u"3.0.1.18";
  run.started = {2026, 12, 14, 9, 5, 7};
  run.ended = {2026, 12, 14, 9, 6, 0};
  run.commandLine = u"purgant.exe /JSON C:\\out\\run.json";
  run.options.jsonFileName = u"C:\\out\\run.json";
  run.hostName = u"pc\xD800";  // a lone surrogate comes out as U+FFFD
  run.address = std::array<std::uint8_t, 4>{10, 0, 0, 7};
  run.windows = os::VersionInfo{6, 1, 7601, os::kPlatformNt};
  run.exitCode = -2;
  // The null pointer stands for a run without a scan. It gives a null summary, but findings is
  // still an empty list.
  const std::string text = jsonReport(run, nullptr);
  ASSERT_TRUE(writeJsonReport(w, u"C:\\out\\run.json", text));
  EXPECT_EQ(w.text(u"C:\\out\\run.json"), text);
  EXPECT_FALSE(w.exists(u"C:\\out\\run.json.tmp"));
  const nlohmann::json report = nlohmann::json::parse(text);
  EXPECT_EQ(report["started"], "2026-12-14T09:05:07");
  // EF BF BD is U+FFFD in UTF-8.
  EXPECT_EQ(report["host"]["name"], "pc\xEF\xBF\xBD");
  EXPECT_EQ(report["host"]["address"], "10.0.0.7");
  EXPECT_TRUE(report["summary"].is_null());
  EXPECT_TRUE(report["findings"].empty());
  EXPECT_EQ(report["result"]["exitCode"], -2);
  EXPECT_EQ(testing::schemaProblems(text), "");

  // Windows 9x/ME: MoveFileExW is a stub; the old report is replaced all the same.
  w.stubMoveFileEx();
  // The added space makes this text differ from the report already there, so a replacement that
  // did nothing would be noticed. JSON allows white space at the end.
  const std::string again = jsonReport(run, nullptr) + " ";
  ASSERT_TRUE(writeJsonReport(w, u"C:\\out\\run.json", again));
  EXPECT_EQ(w.text(u"C:\\out\\run.json"), again);
  EXPECT_FALSE(w.exists(u"C:\\out\\run.json.tmp"));
  // Puts the normal move back, so that the failure below is due to the missing folder alone.
  w.stubMoveFileEx(false);

  // No folder to write to: false, and nothing left behind.
  EXPECT_FALSE(writeJsonReport(w, u"C:\\missing\\run.json", text));
  EXPECT_FALSE(w.exists(u"C:\\missing\\run.json.tmp"));
}

}  // namespace
}  // namespace purgant::app
