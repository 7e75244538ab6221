// The start-up sequence: banner runs, the command-line grammar (tokens, options, drive
// letters, warnings and errors), the administrator check and the log file check.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/Startup.h"
#include "base/Messages.h"
#include "base/Text.h"
#include "os/fake/FakeWindows.h"

namespace purgant::app {
namespace {

// One append call as it was received. The runs are kept apart instead of being joined, so a test
// can check the style of each piece as well as the text.
struct Run {
  std::u16string text;
  TextStyle style;
};

// Stands in for both the start-up host and its console. Because console() hands back this same
// object, everything written through it lands in `runs` in the order of the calls.
class RecordingHost : public StartupHost, public Console {
 public:
  // The view is copied into a string, since the caller's characters need not outlive the call.
  void append(std::u16string_view text, const TextStyle& style) override {
    runs.push_back({std::u16string(text), style});
  }
  Console& console() override { return *this; }
  bool isAdministrator() override { return administrator; }
  void administratorRightsMissing() override { ++missingCalls; }

  // `from` counts runs, not characters: with three runs, text(1) joins the second and the third. A
  // value at or past the end gives an empty string.
  std::u16string text(std::size_t from = 0) const {
    std::u16string all;
    for (std::size_t i = from; i < runs.size(); ++i) all += runs[i].text;
    return all;
  }

  std::vector<Run> runs;
  // True by default; a test that wants the missing-rights path must clear it before the command
  // line is parsed.
  bool administrator = true;
  int missingCalls = 0;
};

// The in-memory Windows with C:\\work as the current directory, so that the default log
// file name (which has no folder) resolves as it does for the real program.
class Windows : public fake::FakeWindows {
 public:
  Windows() {
    addDirectory(u"C:\\work");
    addDirectory(u"C:\\my logs");
  }
  // Each of these three overrides resolves the path first and then calls the base by its qualified
  // name, which avoids calling itself. They must resolve alike, or a file opened under a bare name
  // would not be found when it is tested or deleted.
  bool access(std::u16string_view path, int mode) override { return FakeWindows::access(resolve(path), mode); }
  os::Handle openFile(std::u16string_view path, os::OpenMode mode) override {
    return FakeWindows::openFile(resolve(path), mode);
  }
  bool deleteFile(std::u16string_view path) override { return FakeWindows::deleteFile(resolve(path)); }

 private:
  // A colon as the second character marks a full path, which is returned unchanged; anything else
  // is put under the work folder. So "C:\logs\old.log" stays as it is, while "purgant.log" becomes
  // "C:\work\purgant.log".
  static std::u16string resolve(std::u16string_view path) {
    if (path.size() > 1 && path[1] == u':') return std::u16string(path);
    return u"C:\\work\\" + std::u16string(path);
  }
};

// The expected default log name follows from this path: its base name "purgant" gives
// "purgant.log".
const std::u16string kModule = u"C:\\tools\\purgant.exe";

StartupTexts texts() { return prepareStartupTexts(u"Sober.J/P/Y\r\nW32/Stanit.A", u"3, 0, 1, 18"); }

// Runs the start-up sequence on `arguments` (after the program's quoted path) in C:\work,
// and returns what was written after the banner and the usage hint.
struct Outcome {
  // The host is kept next to the text cut from it, so a test can still look at the recorded calls
  // and styles. `messages` is UTF-8, which lets the expected strings be plain literals.
  std::string messages;
  StartupState state;
  RecordingHost host;
};

// The banner and the hint are first written alone to a probe host to count their runs.
// parseCommandLine writes the same runs at the head of its own output, so skipping that many
// leaves just the messages that depend on the arguments. The tables therefore need no change when
// the banner's wording does.
Outcome parse(const std::u16string& arguments, Windows& windows) {
  Outcome out;
  RecordingHost probe;
  writeBanner(probe, texts());
  writeUsageHint(probe, texts());
  const std::size_t startupRuns = probe.runs.size();
  // The blank after the quoted path is there even when `arguments` is empty, so the empty row
  // parses a line that ends in a blank.
  parseCommandLine(out.host, windows, u"\"" + kModule + u"\" " + arguments, kModule, texts(), out.state);
  out.messages = toUtf8(out.host.text(startupRuns));
  return out;
}

TEST(StartupTexts, BannerRunsAndVersionLine) {
  RecordingHost host;
  writeBanner(host, texts());
  // An ASSERT, because the lines below index up to run 6 and must not be reached with fewer runs.
  ASSERT_EQ(host.runs.size(), 7u);
  EXPECT_EQ(host.runs[0].text, u"Purg");
  EXPECT_EQ(host.runs[0].style.colour, rgb(180, 0, 0));
  EXPECT_EQ(host.runs[1].text, u"ant ");
  EXPECT_EQ(host.runs[2].style.colour, rgb(80, 80, 80));
  // `bold` is optional: here it must be set and true, whereas the last run must leave it unset.
  EXPECT_TRUE(host.runs[2].style.bold.value_or(false));
  EXPECT_FALSE(host.runs[6].style.bold.has_value()) << "the version line keeps the weight it finds";
  EXPECT_EQ(toUtf8(host.text()),
            "Purgant Removal Tool 3.0 (c) 2009 Verdane GmbH\r\n"
            "Removal Tool for:\r\nSober.J/P/Y\r\nW32/Stanit.A\r\n"
            "\r\nVersion: 3.0.1.18, Aug 21 2009 19:13:59\r\n");
}

TEST(StartupTexts, VersionHelpers) {
  EXPECT_EQ(displayVersion(u"3, 0, 1, 18"), u"3.0.1.18");
  EXPECT_EQ(displayVersion(u""), u"");
  EXPECT_EQ(translateBuildDate(u"no month here"), u"no month here");
  // The pair of language 0x0409 and code page 0x04B0 becomes the eight hex digits "040904B0".
  // Without a pair, the language comes from the second argument and the code page is still 04B0.
  EXPECT_EQ(fileVersionQuery(std::array<std::uint16_t, 2>{0x0409, 0x04B0}, 0x0407),
            u"\\StringFileInfo\\040904B0\\FileVersion");
  EXPECT_EQ(fileVersionQuery(std::nullopt, 0x0407), u"\\StringFileInfo\\040704B0\\FileVersion");
  // The dot in the folder name "a.b" must not be taken for the start of the extension.
  EXPECT_EQ(programBaseName(u"C:\\a.b\\purgant.exe"), u"purgant");
  EXPECT_EQ(defaultLogFileName(u"C:\\x\\tool"), u"tool.log");
}

TEST(CommandLine, TokensFollowTheSpaceRules) {
  struct Row {
    std::u16string line;
    std::vector<std::u16string> tokens;  // raw, before trimming
  };
  // The rows show that one blank at the start position is skipped, and that a quote groups words
  // only when it stands exactly at that position. In the third row "b c" directly follows the
  // token "a " and stays whole, but the blank before "d e" is skipped first, so that text splits.
  // In the fifth row the second extra blank becomes a token of its own.
  const std::vector<Row> rows = {
      {u"a.exe /x c:", {u"a.exe ", u"/x ", u"c:"}},
      {u"\"C:\\p q\\a.exe\" /LOG \"C:\\my logs\\s.log\"", {u"\"C:\\p q\\a.exe\"", u"/LOG ", u"\"C:\\my logs\\s.log\""}},
      {u"a \"b c\" \"d e\"", {u"a ", u"\"b c\"", u"\"d ", u"e\""}},
      {u"a  \"b c\"", {u"a ", u"\"b ", u"c\""}},
      {u"a   b cd", {u"a ", u" ", u"b ", u"cd"}},
      {u"a b", {u"a "}},  // a one-character token at the end is never read
      {u"\"open", {u"\"open"}},
  };
  for (const auto& row : rows) {
    std::vector<std::u16string> got;
    std::size_t position = 0;
    while (position < row.line.size()) {
      std::size_t end = 0;
      const auto start = nextToken(row.line, position, end);
      // For "a b" the position stops at 2, below the size of 3, so this break is what ends the
      // loop.
      if (!start) break;
      // `end` is the index of the token's last character, its trailing blank included, hence the +
      // 1 here and in the next position. For "a.exe /x c:" the first token covers 0 to 5, the next
      // search starts at 6 and finds "/x " at 6 to 8.
      got.push_back(row.line.substr(*start, end + 1 - *start));
      position = end + 1;
    }
    EXPECT_EQ(got, row.tokens) << "line: " << toUtf8(row.line);
  }
  // An option needs a leading slash or dash and at least one character after it.
  EXPECT_TRUE(isOption(u"/x"));
  EXPECT_TRUE(isOption(u"-H"));
  EXPECT_FALSE(isOption(u"/"));
  EXPECT_FALSE(isOption(u"x/"));
}

TEST(CommandLine, OptionsAndDriveLetters) {
  const std::string saving = "- Saving results to logfile \"purgant.log\".\r\n";
  struct Row {
    std::u16string arguments;
    std::string messages;  // everything after the usage hint
    int silent, append, logEnabled;
    std::u16string logFile;
    std::vector<std::u16string> drives;
    // Tells a command line without drives, where the optional stays empty, from one that named
    // some.
    bool drivesNamed;
  };
  // Of /LOG and /NOLOG the later one decides, though a name already given is kept. After /LOG, a
  // following option is used up as a bad name: "/LOG /SILENT" reports an error, turns the log off
  // and leaves silent at 0. As the last token, /LOG is accepted and keeps the default name. Drives
  // keep their order, case and duplicates; "C:\", "CD:" and "1:" are passed over without a
  // message.
  const std::vector<Row> rows = {
      {u"", saving, 0, 0, 1, u"purgant.log", {}, false},
      {u"/log x.log /nolog", "- Warning: incompatible options: /LOG and /NOLOG.\r\n", 0, 0, 0, u"x.log", {}, false},
      {u"/NOLOG /LOG my.log",
       "- Warning: incompatible options: /LOG and /NOLOG.\r\n- Saving results to logfile \"my.log\".\r\n",
       0,
       0,
       1,
       u"my.log",
       {},
       false},
      {u"/APPEND /NOLOG",
       "- Warning: incompatible options: /APPEND and  /NOLOG.\r\n",
       0,
       1,
       0,
       u"purgant.log",
       {},
       false},
      {u"/NOLOG /APPEND /LOG /NOLOG x",
       "- Warning: incompatible options: /APPEND and  /NOLOG.\r\n- Warning: incompatible options: /LOG and /NOLOG.\r\n"
       "- Error: \"/LOG\" option requires a filename.\r\n",
       0,
       1,
       0,
       u"purgant.log",
       {},
       false},
      {u"/LOG /SILENT", "- Error: \"/LOG\" option requires a filename.\r\n", 0, 0, 0, u"purgant.log", {}, false},
      {u"/LOG a*.log", "- Error: logfile name contains invalid characters.\r\n", 0, 0, 0, u"purgant.log", {}, false},
      {u"/SILENT /LOG",
       saving + "- Silent Mode, program will exit after scan.\r\n",
       1,
       0,
       1,
       u"purgant.log",
       {},
       false},
      {u"-silent -append",
       "- Appending results to logfile \"purgant.log\".\r\n- Silent Mode, program will exit after scan.\r\n",
       1,
       1,
       1,
       u"purgant.log",
       {},
       false},
      {u"/LOG \"C:\\my logs\\scan.log\"",
       "- Saving results to logfile \"C:\\my logs\\scan.log\".\r\n",
       0,
       0,
       1,
       u"C:\\my logs\\scan.log",
       {},
       false},
      {u"c: D: E: c:", saving, 0, 0, 1, u"purgant.log", {u"c:", u"D:", u"E:", u"c:"}, true},
      {u"C:\\ CD: 1: d:", saving, 0, 0, 1, u"purgant.log", {u"d:"}, true},
      {u"/x - / e:", "- Error: invalid option: \"/x\"\r\n" + saving, 0, 0, 1, u"purgant.log", {u"e:"}, true},
      {u"/SILENT c:    ",
       saving + "- Silent Mode, program will exit after scan.\r\n",
       1,
       0,
       1,
       u"purgant.log",
       {u"c:"},
       true},
      {u"/LOG   x.log", "- Saving results to logfile \"x.log\".\r\n", 0, 0, 1, u"x.log", {}, false},
      // An empty quoted name is a missing name; the drive after it stays a drive.
      {u"/LOG \"\" d:", "- Error: \"/LOG\" option requires a filename.\r\n", 0, 0, 0, u"purgant.log", {u"d:"}, true},
  };
  for (const auto& row : rows) {
    // A new file system for each row, so that no file from one row can affect the log file check
    // of the next.
    Windows windows;
    auto out = parse(row.arguments, windows);
    const std::string name = toUtf8(row.arguments);
    // The whole text is compared, so an additional, missing or reordered message fails the row.
    EXPECT_EQ(out.messages, row.messages) << "arguments: " << name;
    EXPECT_EQ(out.state.options.silent, row.silent) << "arguments: " << name;
    EXPECT_EQ(out.state.options.appendLog, row.append) << "arguments: " << name;
    EXPECT_EQ(out.state.options.logEnabled, row.logEnabled) << "arguments: " << name;
    EXPECT_EQ(out.state.options.logFileName, row.logFile) << "arguments: " << name;
    EXPECT_EQ(out.state.drives.has_value(), row.drivesNamed) << "arguments: " << name;
    if (out.state.drives) {
      EXPECT_EQ(*out.state.drives, row.drives) << "arguments: " << name;
    }
  }
}

TEST(CommandLine, ReportAndNoRebootOptions) {
  struct Row {
    std::u16string arguments;
    std::string messages;
    std::optional<std::u16string> json;
    int noReboot;
    std::vector<std::u16string> drives;
  };
  const std::string saving = "- Saving results to logfile \"purgant.log\".\r\n";
  // A missing /JSON name uses up the option that follows, so "/JSON /NOREBOOT d:" leaves noReboot
  // at 0, yet d: is still a drive. Unlike a failed /LOG, the error leaves the log on, and the
  // saving line still follows.
  const std::vector<Row> rows = {
      {u"/JSON C:\\r.json /noreboot", saving + "- Saving the report to \"C:\\r.json\".\r\n", u"C:\\r.json", 1, {}},
      {u"-json \"C:\\my logs\\r.json\" c:",
       saving + "- Saving the report to \"C:\\my logs\\r.json\".\r\n",
       u"C:\\my logs\\r.json",
       0,
       {u"c:"}},
      {u"/JSON /NOREBOOT d:", "- Error: \"/JSON\" option requires a filename.\r\n" + saving, std::nullopt, 0, {u"d:"}},
      {u"/JSON \"\" d:", "- Error: \"/JSON\" option requires a filename.\r\n" + saving, std::nullopt, 0, {u"d:"}},
  };
  for (const auto& row : rows) {
    Windows windows;
    auto out = parse(row.arguments, windows);
    const std::string name = toUtf8(row.arguments);
    EXPECT_EQ(out.messages, row.messages) << name;
    EXPECT_EQ(out.state.options.jsonFileName, row.json) << name;
    EXPECT_EQ(out.state.options.noReboot, row.noReboot) << name;
    // value_or treats no drives named and an empty list as the same, which is enough for these
    // rows.
    EXPECT_EQ(out.state.drives.value_or(DriveList{}), row.drives) << name;
  }
}

// The option must match as a whole word in any case; "silent" inside a path, a log name or a
// longer option does not count.
TEST(CommandLine, SilentIsSeenBeforeTheWindowByTheSameRules) {
  EXPECT_TRUE(silentRequested(u"\"C:\\p\\purgant.exe\" /silent c:"));
  EXPECT_TRUE(silentRequested(u"purgant.exe -SILENT"));
  EXPECT_FALSE(silentRequested(u"purgant.exe /LOG silent.log c:"));
  EXPECT_FALSE(silentRequested(u"purgant.exe /SILENTLY"));
  EXPECT_FALSE(silentRequested(u"\"C:\\silent\\purgant.exe\""));
}

TEST(CommandLine, HelpIsWrittenOnceInBoldBlack) {
  Windows windows;
  // Three spellings of the help option in one line must produce the text once. Help does not end
  // the parse, as the saving line after it shows.
  auto out = parse(u"/? -help /H", windows);
  const std::string help =
      "\r\nSyntax:\r\npurgant path /options [driveletter: driveletter: ...]\r\n\r\nAvailable options:\r\n"
      "/NOLOG\t\t\t: Cancel log file creation\r\n/LOG filename\t\t: Change default log filename\r\n"
      "/APPEND\t\t: Extends existing log instead of replacing it\r\n"
      "/JSON filename\t\t: Writes a machine-readable report (UTF-8 JSON)\r\n"
      "/NOREBOOT\t\t: Never asks to restart Windows\r\n"
      "/SCANONLY\t\t: Scans and reports, changes nothing\r\n/HELP\t\t\t: Shows this help\r\n"
      "/RESTORE [LAST|run]\t: Lists the runs in the quarantine, or undoes one run's changes\r\n\r\n"
      "Return codes:\r\n< 0 : Error during scan.\r\n= 0 : No error and no malware was found.\r\n"
      "> 0 : Malware was found.\r\n"
      "= 2 : Malware was found, its removal completes at the next start of Windows.\r\n"
      "/RESTORE: 0 all restored, 3 some skipped, -12 no such run or journal\r\n\r\n";
  EXPECT_EQ(out.messages, help + "- Saving results to logfile \"purgant.log\".\r\n");
  EXPECT_TRUE(out.state.helpShown);
  // The search is case-sensitive and covers the help text, so this holds the help to not listing
  // /SILENT.
  EXPECT_EQ(out.messages.find("SILENT"), std::string::npos);
}

TEST(CommandLine, ScanOnlyIsSetAndAnnouncedAfterTheSilentNote) {
  const std::string saving = "- Saving results to logfile \"purgant.log\".\r\n";
  const std::string silent = "- Silent Mode, program will exit after scan.\r\n";
  const std::string scanOnly = "- Scan only mode, nothing will be changed.\r\n";
  // The notes have a fixed order, log, silent, scan only, whatever the order of the arguments: the
  // third row gives -scanonly first and still expects its note last.
  const struct {
    std::u16string arguments;
    int scanOnly;
    std::string messages;
  } rows[] = {
      {u"", 0, saving},
      {u"/SCANONLY", 1, saving + scanOnly},
      {u"-scanonly /SILENT d:", 1, saving + silent + scanOnly},
      {u"/SCANONLYX", 0, "- Error: invalid option: \"/SCANONLYX\"\r\n" + saving},
  };
  for (const auto& row : rows) {
    Windows windows;
    auto out = parse(row.arguments, windows);
    EXPECT_EQ(out.state.options.scanOnly, row.scanOnly) << toUtf8(row.arguments);
    EXPECT_EQ(out.messages, row.messages) << toUtf8(row.arguments);
  }
}

TEST(CommandLine, AdministratorAndLogFileChecks) {
  Windows windows;
  windows.addDirectory(u"C:\\logs");
  windows.addFile(u"C:\\logs\\old.log", std::vector<std::uint8_t>{1}, os::FILE_ATTRIBUTE_READONLY);

  // Built by hand instead of through parse(), which creates its own host and so leaves no chance
  // to clear `administrator` beforehand.
  Outcome out;
  out.host.administrator = false;
  parseCommandLine(out.host, windows, u"p.exe /LOG C:\\logs\\new.log", kModule, texts(), out.state);
  // Missing rights are reported once and do not stop the sequence: the log line checked next is
  // still written.
  EXPECT_EQ(out.host.missingCalls, 1);
  EXPECT_NE(toUtf8(out.host.text()).find("- Saving results to logfile \"C:\\logs\\new.log\".\r\n"), std::string::npos);
  EXPECT_FALSE(windows.exists(u"C:\\logs\\new.log")) << "the check leaves no file behind";

  Outcome readOnly;
  parseCommandLine(readOnly.host, windows, u"p.exe /LOG C:\\logs\\old.log", kModule, texts(), readOnly.state);
  EXPECT_EQ(readOnly.host.missingCalls, 0);
  EXPECT_NE(toUtf8(readOnly.host.text()).find("Error: failed to access logfile \"C:\\logs\\old.log\".\r\n"),
            std::string::npos);
  EXPECT_EQ(readOnly.state.options.logEnabled, 1) << "a failed check does not switch the log off";

  EXPECT_FALSE(testLogFile(windows, u"C:\\missing\\x.log"));
}

TEST(StartupTexts, HostLine) {
  // 255 checks that the address bytes are printed as unsigned numbers.
  EXPECT_EQ(toUtf8(hostLine(u"box", {192, 168, 0, 255})), "\r\n- Host: \"box\", IP: 192.168.0.255\r\n\r\n");
  EXPECT_EQ(toUtf8(hostLine(u"", {0, 0, 0, 0})), "\r\n- Host: \"\", IP: 0.0.0.0\r\n\r\n");
}

TEST(CommandLine, RestoreTakesTheNextTokenAsItsRun) {
  const struct {
    std::u16string arguments;
    std::optional<std::u16string> restore;
    bool drivesNamed;
  } rows[] = {
      {u"/SILENT", std::nullopt, false},  {u"/RESTORE", u"", false},
      {u"/restore LAST", u"LAST", false}, {u"-RESTORE 20261214-133005 /SILENT", u"20261214-133005", false},
      {u"/RESTORE /SILENT", u"", false},  {u"/RESTORE c:", u"", true},
  };
  for (const auto& row : rows) {
    Windows windows;
    const auto out = parse(row.arguments, windows);
    EXPECT_EQ(out.state.restore, row.restore) << toUtf8(row.arguments);
    EXPECT_EQ(out.state.drives.has_value(), row.drivesNamed) << toUtf8(row.arguments);
    // The other messages are not compared here; this only makes sure that neither the option nor
    // its run is rejected as unknown.
    EXPECT_EQ(out.messages.find("invalid option"), std::string::npos) << toUtf8(row.arguments);
  }
}

}  // namespace
}  // namespace purgant::app
