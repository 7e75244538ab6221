// The start-up sequence of the console: the banner, the usage hint, the help, the command
// line with its options and drive letters, the log file check and the host line.
//
// The command line is split the way the program always has: only the space character
// separates tokens, a double quote starts a quoted token only where a token may begin right
// after a single space, and the last character of the line is never a token of its own.
// `nextToken` keeps those rules exactly, since scripts that call the program rely on them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/Console.h"
#include "engine/DriveList.h"
#include "os/FileApi.h"

namespace purgant::app {

// The product word, written in two colours by the banner.
inline constexpr std::u16string_view kProductWord = u"Purgant";
// When this release was built; shown in the version line.
inline constexpr std::u16string_view kBuildDate = u"Aug 21 2009";
inline constexpr std::u16string_view kBuildTime = u"19:13:59";

// Options the command line sets; the main window hands them to the scan controller.
struct RunOptions {
  std::uint8_t silent = 0;
  std::uint8_t scanOnly = 0;  // /SCANONLY: report findings, change nothing
  std::uint8_t appendLog = 0;
  std::uint8_t logEnabled = 0;
  std::u16string logFileName;
  std::uint8_t noReboot = 0;                   // /NOREBOOT: never ask to restart Windows
  std::optional<std::u16string> jsonFileName;  // /JSON filename
};

// The five texts the main window prepares before the command line is read.
struct StartupTexts {
  std::u16string productLine;  // message 1
  std::u16string nameList;     // message 5 followed by the malware name list
  std::u16string versionLine;  // message 3 with version, build date and build time
  std::u16string lineBreak;    // message 4
  std::u16string usageHint;    // message 2
};

// `fileVersion` as read from the version resource ("3, 0, 1, 18").
StartupTexts prepareStartupTexts(const std::u16string& malwareNameList, const std::u16string& fileVersion);

// "3, 0, 1, 18" -> "3.0.1.18".
std::u16string displayVersion(std::u16string_view fileVersion);
// The first month abbreviation ("Jan" .. "Dec") in `date` replaced by its string-table entry.
std::u16string translateBuildDate(std::u16string_view date);
// The version-resource query of the FileVersion value: from the first translation entry
// (language, code page) when there is exactly one 4-byte entry, else from the user's
// default language with the Unicode code page.
std::u16string fileVersionQuery(std::optional<std::array<std::uint16_t, 2>> translation, std::uint16_t userLanguage);

// The program's base name: its file name without folder and extension.
std::u16string programBaseName(std::u16string_view modulePath);
// The log file used when the command line names none: "<base name>.log", no folder.
std::u16string defaultLogFileName(std::u16string_view modulePath);

// The start of the next token of `line` at or after `position`, and in `end` its last
// character (inclusive); nothing when there is none.
std::optional<std::size_t> nextToken(std::u16string_view line, std::size_t position, std::size_t& end);
// True for a token of at least two characters that starts with '-' or '/'.
bool isOption(std::u16string_view token);
// True when the command line holds /SILENT (or -SILENT), read by the same rules as
// parseCommandLine; for the steps that come before the window (the second-copy check).
bool silentRequested(std::u16string_view commandLine);

void writeBanner(Console& console, const StartupTexts& texts);
void writeUsageHint(Console& console, const StartupTexts& texts);
void writeHelp(Console& console, std::u16string_view baseName);

// What the command line needs of the main window besides its console.
class StartupHost {
 public:
  virtual ~StartupHost() = default;
  virtual Console& console() = 0;
  virtual bool isAdministrator() = 0;
  // Administrator rights are missing: Start is disabled, the window's result becomes -2 and
  // the focus goes to Exit.
  virtual void administratorRightsMissing() = 0;
};

// What the command line leaves behind.
struct StartupState {
  RunOptions options;
  std::optional<DriveList> drives;  // absent when no drive was named
  bool helpShown = false;
  // /RESTORE: empty lists the quarantine's runs; "LAST" or a run's name restores that run.
  std::optional<std::u16string> restore;
};

// The whole start-up sequence of the console: banner, usage hint, options and drive letters
// of `commandLine`, the administrator check, the log file check, the report line and the
// silent-mode and scan-only notes.  A file name option (/LOG, /JSON) followed by an option
// or by an empty quoted name ("") gets its missing-name message and is not used; an option
// after it is used up with it.
void parseCommandLine(StartupHost& host, os::FileApi& files, std::u16string_view commandLine,
                      std::u16string_view modulePath, const StartupTexts& texts, StartupState& state);

// True when the log file can be written: an existing file must be writable; a missing one
// is created and deleted again.
bool testLogFile(os::FileApi& files, const std::u16string& path);

// The host line: a line break, "- Host: ..." with the name and the four address bytes, and
// a line break.
std::u16string hostLine(std::u16string_view hostName, const std::array<std::uint8_t, 4>& address);

}  // namespace purgant::app
