/*
 * Turns the command line into options, drive letters and a restore request, and writes the texts
 * that the console shows before a scan. Control runs from parseCommandLine through forEachToken to
 * nextToken, which finds the token boundaries; the callback then interprets each token, with
 * `expecting` remembering an option that waits for its value. silentRequested walks the same
 * tokens but needs neither window nor message texts, so it can run much earlier. The helpers keep
 * no state between calls: results go to StartupState, the console or the return value.
 */
#include "app/Startup.h"

#include "base/Format.h"
#include "base/Messages.h"
#include "base/Text.h"

namespace purgant::app {
namespace {

constexpr std::uint32_t kBlack = rgb(0, 0, 0);

// Wider than the separators of nextToken, which splits at the space character alone: a tab beside
// a token is removed by trim but does not end the token.
bool isWhiteSpace(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f';
}

// The result is a view into the caller's text, whose buffer must outlive it. Text made of white
// space alone comes back empty.
std::u16string_view trim(std::u16string_view text) {
  while (!text.empty() && isWhiteSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isWhiteSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Compares whole tokens without regard to case: "/silent" matches /SILENT, "/SILENTX" does not.
bool isOneOf(std::u16string_view token, std::initializer_list<std::u16string_view> names) {
  for (auto name : names) {
    if (equalsNoCase(token, name)) return true;
  }
  return false;
}

// Accepts exactly a letter and a colon: "c:" passes, "C:\" has three characters and fails, and
// "1:" fails the range test. The size test comes first and keeps the indexing in bounds.
bool isDriveToken(std::u16string_view token) {
  if (token.size() != 2 || token[1] != u':') return false;
  const char16_t letter = toUpper(token[0]);
  return letter >= u'A' && letter <= u'Z';
}

}  // namespace

// A comma becomes a point only together with the space after it, which the extra step of `i`
// swallows. A comma without that space, as in "3,0", is copied unchanged, and so is one at the
// very end.
std::u16string displayVersion(std::u16string_view fileVersion) {
  std::u16string out;
  for (std::size_t i = 0; i < fileVersion.size(); ++i) {
    if (fileVersion[i] == u',' && i + 1 < fileVersion.size() && fileVersion[i + 1] == u' ') {
      out.push_back(u'.');
      ++i;
    } else {
      out.push_back(fileVersion[i]);
    }
  }
  return out;
}

// Tries the abbreviations in calendar order; text without one comes back unchanged. For "Aug 21
// 2009" the eighth entry matches at position 0 and its three characters give way to the message
// text, which may have another length.
std::u16string translateBuildDate(std::u16string_view date) {
  static constexpr std::array<std::u16string_view, 12> kMonths = {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun",
                                                                  u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};
  // Entry m belongs to entry m of kMonths, so both arrays must keep the same order.
  static constexpr std::array<MessageId, 12> kMessages = {
      MessageId::monthJan, MessageId::monthFeb, MessageId::monthMar, MessageId::monthApr,
      MessageId::monthMay, MessageId::monthJun, MessageId::monthJul, MessageId::monthAug,
      MessageId::monthSep, MessageId::monthOct, MessageId::monthNov, MessageId::monthDec};
  std::u16string out(date);
  for (std::size_t m = 0; m < kMonths.size(); ++m) {
    const auto at = out.find(kMonths[m]);
    if (at != std::u16string::npos) {
      out.replace(at, kMonths[m].size(), message(kMessages[m]));
      // One replacement is enough; going on could match a later abbreviation inside the text just
      // inserted.
      break;
    }
  }
  return out;
}

// Each 16-bit number is printed with its leading zeros, as the block name has eight hexadecimal
// digits. Language 0x0409 with code page 0x04E4 gives \StringFileInfo\040904E4\FileVersion;
// without a translation, user language 0x0407 gives \StringFileInfo\040704B0\FileVersion.
std::u16string fileVersionQuery(std::optional<std::array<std::uint16_t, 2>> translation, std::uint16_t userLanguage) {
  std::u16string query;
  if (translation) {
    const auto language = (*translation)[0];
    const auto codePage = (*translation)[1];
    query = format(u"\\StringFileInfo\\%02X%02X%02X%02X\\",
                   {language >> 8, language & 0xFF, codePage >> 8, codePage & 0xFF});
  } else {
    query = format(u"\\StringFileInfo\\%04X04B0\\", {static_cast<unsigned>(userLanguage)});
  }
  return query + u"FileVersion";
}

StartupTexts prepareStartupTexts(const std::u16string& malwareNameList, const std::u16string& fileVersion) {
  StartupTexts texts;
  texts.productLine = message(MessageId::productLine);
  texts.versionLine = format(message(MessageId::versionLine),
                             {displayVersion(fileVersion), translateBuildDate(kBuildDate), kBuildTime});
  texts.lineBreak = message(MessageId::lineBreak);
  texts.usageHint = message(MessageId::usageHint);
  texts.nameList = message(MessageId::removalToolFor) + malwareNameList;
  return texts;
}

// The folder is cut off first, so a dot in a folder name does not count, and only the last dot
// ends the name: "C:\my.tools\scan.v2.exe" gives "scan.v2".
std::u16string programBaseName(std::u16string_view modulePath) {
  const auto slash = modulePath.find_last_of(u"\\/");
  std::u16string_view name = slash == std::u16string_view::npos ? modulePath : modulePath.substr(slash + 1);
  const auto dot = name.rfind(u'.');
  if (dot != std::u16string_view::npos) name = name.substr(0, dot);
  // The name buffer holds 260 characters with its terminator.
  if (name.size() > 259) name = name.substr(0, 259);
  return std::u16string(name);
}

std::u16string defaultLogFileName(std::u16string_view modulePath) {
  return format(u"%s.log", {programBaseName(modulePath)});
}

// An unquoted token's `end` includes the space that closes it, so the caller goes on at end + 1
// and trims the token. In "x.exe C:" the first call returns 0 with end 5; the next, from 6, finds
// no space and returns 6 with end 7.
std::optional<std::size_t> nextToken(std::u16string_view line, std::size_t position, std::size_t& end) {
  const std::size_t n = line.size();
  // The empty line is tested first because n - 1 would wrap round to a huge number for n == 0.
  if (n == 0 || position >= n - 1) return std::nullopt;
  constexpr auto npos = std::u16string_view::npos;
  if (line[position] == u'"') {
    if (position + 1 == n) {
      end = position;
      return position;
    }
    auto close = line.find(u'"', position + 1);
    // Without a closing quote the token ends at the next space, or at the end of the line if there
    // is none. Its opening quote then stays on, since forEachToken removes quotes only as a pair.
    if (close == npos) close = line.find(u' ', position + 1);
    end = close == npos ? n - 1 : close;
    return position;
  }
  const auto space = line.find(u' ', position);
  if (space == npos) {
    end = n - 1;
    return position;
  }
  if (line[position] != u' ') {
    // A token closed by the very last character of the line is not reported. forEachToken strips
    // trailing spaces beforehand, so its last token does not end up here.
    if (space == n - 1) return std::nullopt;
    end = space;
    return position;
  }
  // At a space: the token starts after it and runs to the next space (inclusive).
  const auto next = line.find(u' ', position + 1);
  // Reached after a quoted token or in a run of spaces. If another space follows directly, the
  // token is that single space, which forEachToken trims to nothing and skips.
  end = next == npos ? n - 1 : next;
  return position + 1;
}

bool isOption(std::u16string_view token) { return token.size() >= 2 && (token[0] == u'-' || token[0] == u'/'); }

namespace {

// Calls `each(token)` for every token of the command line, its quotes taken off; empty
// tokens that were not quoted (runs of spaces) are left out.
template <typename Each>
void forEachToken(std::u16string_view commandLine, Each each) {
  // In "ab   cd" the tokens found are "ab ", " " and "cd"; the middle one is dropped after
  // trimming.
  std::u16string_view line = commandLine;
  while (!line.empty() && line.back() == u' ') line.remove_suffix(1);
  std::size_t position = 0;
  while (position < line.size()) {
    std::size_t end = 0;
    const auto start = nextToken(line, position, end);
    if (!start) break;
    // Moves on before the `continue` below, which would otherwise read the same token again
    // without end.
    position = end + 1;
    std::u16string_view token = trim(line.substr(*start, end + 1 - *start));
    // Needs two characters, so that a lone quote is not taken for both the opening and the closing
    // one. The trimming is already done, so spaces inside the quotes are kept.
    const bool quoted = token.size() > 1 && token.front() == u'"' && token.back() == u'"';
    if (quoted) token = token.substr(1, token.size() - 2);
    if (token.empty() && !quoted) continue;
    each(token);
  }
}

}  // namespace

// Main.cpp calls this before the run-time library has started, so neither it nor the helpers it
// reaches may depend on static objects that need construction.
bool silentRequested(std::u16string_view commandLine) {
  bool silent = false;
  forEachToken(commandLine, [&](std::u16string_view token) {
    if (isOneOf(token, {u"/SILENT", u"-SILENT"})) silent = true;
  });
  return silent;
}

// The first four letters, "Purg", are red and the rest, "ant", is black; another product word
// would need another split.
void writeBanner(Console& console, const StartupTexts& texts) {
  console.append(kProductWord.substr(0, 4), {true, rgb(180, 0, 0)});
  console.append(std::u16string(kProductWord.substr(4)) + u" ", {true, kBlack});
  console.append(texts.productLine, {true, rgb(80, 80, 80)});
  console.append(texts.lineBreak, kAsFound);
  const TextStyle black{std::nullopt, kBlack};
  console.append(texts.nameList, black);
  console.append(texts.lineBreak, black);
  console.append(texts.versionLine, black);
}

void writeUsageHint(Console& console, const StartupTexts& texts) {
  console.append(texts.lineBreak, kAsFound);
  console.append(texts.usageHint, kAsFound);
  console.append(texts.lineBreak, kAsFound);
}

// The order of the list is the order on screen, with lineBreak entries separating the blocks. Only
// the syntax line takes an argument, the program's name, and is therefore written on its own.
void writeHelp(Console& console, std::u16string_view baseName) {
  console.append(message(MessageId::lineBreak), {std::nullopt, kBlack});
  const TextStyle boldBlack{true, kBlack};
  console.append(message(MessageId::syntaxHeading), boldBlack);
  console.append(format(message(MessageId::syntaxLine), {baseName}), boldBlack);
  for (MessageId id :
       {MessageId::lineBreak, MessageId::optionsHeading, MessageId::noLogOption, MessageId::logOption,
        MessageId::appendOption, MessageId::jsonOption, MessageId::noRebootOption, MessageId::scanOnlyOption,
        MessageId::helpOption, MessageId::restoreOption, MessageId::lineBreak, MessageId::returnCodesHeading,
        MessageId::returnCodeError, MessageId::returnCodeClean, MessageId::returnCodeMalware,
        MessageId::returnCodeRestart, MessageId::returnCodeRestore, MessageId::lineBreak})
    console.append(message(id), boldBlack);
}

// Mode 0 asks whether the file exists, mode 2 whether it may be written. An existing file is only
// asked about, not opened, so its contents stay as they are.
bool testLogFile(os::FileApi& files, const std::u16string& path) {
  if (!files.access(path, 0)) {
    const os::Handle file = files.openFile(path, os::OpenMode::createReadWrite);
    if (file == os::kNoHandle) return false;
    // Closed before the deletion, because an open handle can keep Windows from deleting the file.
    files.closeFile(file);
    files.deleteFile(path);
    return true;
  }
  return files.access(path, 2);
}

// Options take effect from left to right, so "/NOLOG /LOG a.log" ends with the log on and "/LOG
// a.log /NOLOG" with it off, both after the same warning. The log is on by default, and /LOG as
// the last token leaves the default name in place.
void parseCommandLine(StartupHost& host, os::FileApi& files, std::u16string_view commandLine,
                      std::u16string_view modulePath, const StartupTexts& texts, StartupState& state) {
  Console& console = host.console();
  const auto say = [&console](const std::u16string& text) { console.append(text, kAsFound); };

  writeBanner(console, texts);
  writeUsageHint(console, texts);

  RunOptions& options = state.options;
  options.logFileName = defaultLogFileName(modulePath);
  options.logEnabled = 1;

  enum class Expecting { nothing, logName, jsonName, restoreRun } expecting = Expecting::nothing;
  bool logSeen = false, noLogSeen = false, appendSeen = false;
  bool warnedLogNoLog = false, warnedAppendNoLog = false;
  const auto warnLogNoLog = [&] {
    if (!warnedLogNoLog) {
      say(message(MessageId::logAndNoLogConflict));
      warnedLogNoLog = true;
    }
  };
  const auto warnAppendNoLog = [&] {
    if (!warnedAppendNoLog) {
      say(message(MessageId::appendAndNoLogConflict));
      warnedAppendNoLog = true;
    }
  };

  // Runs of spaces give no tokens; a quoted empty token ("") is an empty name.
  forEachToken(commandLine, [&](std::u16string_view token) {
    // /RESTORE takes the next token as the run, unless it is an option or a drive.
    if (expecting == Expecting::restoreRun) {
      // Cleared before the test, so that a token which is not a run falls through to the normal
      // handling: "/RESTORE /SILENT" asks for the list and also turns on silent mode.
      expecting = Expecting::nothing;
      if (!token.empty() && !isOption(token) && !isDriveToken(token)) {
        state.restore = std::u16string(token);
        return;
      }
    }
    if (expecting == Expecting::jsonName) {
      expecting = Expecting::nothing;
      if (isOption(token) || token.empty()) {
        say(message(MessageId::jsonNeedsFileName));
        // Drops the name of an earlier /JSON too, so no report is written.
        options.jsonFileName.reset();
      } else {
        options.jsonFileName = std::u16string(token);
      }
      return;
    }
    if (expecting == Expecting::logName) {
      expecting = Expecting::nothing;
      if (isOption(token) || token.empty()) {
        say(message(MessageId::logNeedsFileName));
        options.logEnabled = 0;
      } else if (token.find_first_of(u"*?") != std::u16string_view::npos) {
        say(message(MessageId::invalidLogName));
        options.logEnabled = 0;
      } else {
        options.logFileName = std::u16string(token);
        options.logEnabled = 1;
      }
      return;
    }

    if (isOption(token)) {
      if (isOneOf(token, {u"/?", u"/H", u"/HELP", u"-?", u"-H", u"-HELP"})) {
        if (!state.helpShown) {
          writeHelp(console, programBaseName(modulePath));
          state.helpShown = true;
        }
      } else if (isOneOf(token, {u"/SILENT", u"-SILENT"})) {
        options.silent = 1;
      } else if (isOneOf(token, {u"/SCANONLY", u"-SCANONLY"})) {
        options.scanOnly = 1;
      } else if (isOneOf(token, {u"/NOREBOOT", u"-NOREBOOT"})) {
        options.noReboot = 1;
      } else if (isOneOf(token, {u"/JSON", u"-JSON"})) {
        expecting = Expecting::jsonName;
      } else if (isOneOf(token, {u"/LOG", u"-LOG"})) {
        // The flags record which options have been seen, so the conflict is noticed in either
        // order; warnLogNoLog writes its message once however often the options are repeated.
        if (noLogSeen) warnLogNoLog();
        logSeen = true;
        expecting = Expecting::logName;
      } else if (isOneOf(token, {u"/NOLOG", u"-NOLOG"})) {
        if (logSeen) warnLogNoLog();
        if (appendSeen) warnAppendNoLog();
        noLogSeen = true;
        options.logEnabled = 0;
      } else if (isOneOf(token, {u"/RESTORE", u"-RESTORE"})) {
        // Present but empty means "list the runs"; a run's name in the next token replaces the
        // empty text.
        state.restore.emplace();
        expecting = Expecting::restoreRun;
      } else if (isOneOf(token, {u"/APPEND", u"-APPEND"})) {
        if (noLogSeen) warnAppendNoLog();
        appendSeen = true;
        options.appendLog = 1;
      } else {
        say(format(message(MessageId::invalidOption), {token}));
      }
    } else if (isDriveToken(token)) {
      // The list comes into being with the first drive, because its mere presence makes the main
      // window start a scan by itself.
      if (!state.drives) state.drives.emplace();
      state.drives->emplace_back(token);
    }
    // Anything else, the program's own path among it, is not ours to interpret.
  });

  // Missing rights do not stop the sequence: the lines about log, report and modes still follow.
  if (!host.isAdministrator()) host.administratorRightsMissing();

  // The test only selects the message. After a failure logEnabled stays set, and the log is still
  // attempted at the end of the run.
  if (options.logEnabled) {
    if (testLogFile(files, options.logFileName)) {
      say(format(message(options.appendLog ? MessageId::appendingToLog : MessageId::savingToLog),
                 {options.logFileName}));
    } else {
      say(format(message(MessageId::logAccessFailed), {options.logFileName}));
    }
  }
  if (options.jsonFileName) say(format(message(MessageId::savingReport), {*options.jsonFileName}));
  if (options.silent) say(message(MessageId::silentMode));
  if (options.scanOnly) say(message(MessageId::scanOnlyMode));
}

std::u16string hostLine(std::u16string_view hostName, const std::array<std::uint8_t, 4>& address) {
  return message(MessageId::lineBreak) +
         format(message(MessageId::hostLine),
                {hostName, unsigned{address[0]}, unsigned{address[1]}, unsigned{address[2]}, unsigned{address[3]}}) +
         message(MessageId::lineBreak);
}

}  // namespace purgant::app
