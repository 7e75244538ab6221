#include "clean/HostsIni.h"

#include "base/Format.h"
#include "base/Text.h"
#include "os/FileText.h"
#include "clean/TextRewrite.h"

namespace purgant {

namespace {

constexpr std::size_t kSectionNamesCapacity = 32768;  // characters
constexpr std::size_t kSectionCapacity = 32766;       // characters

// The strings of a buffer of NUL-separated strings, of which the system filled `count`
// characters.
std::vector<std::u16string_view> nulSeparated(const std::u16string& buffer, std::uint32_t count) {
  std::vector<std::u16string_view> items;
  const std::u16string_view filled = std::u16string_view(buffer).substr(0, count);
  std::size_t start = 0;
  while (start < filled.size()) {
    std::size_t end = filled.find(u'\0', start);
    if (end == std::u16string_view::npos) end = filled.size();
    if (end > start) items.push_back(filled.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

// Into the scan's record: a file the cleaning wrote anew.
void recordRewrite(ScanStatistics& statistics, const std::u16string& path, bool written) {
  statistics.record.addAction(
      {.kind = ActionKind::rewrite, .outcome = written ? ActionOutcome::done : ActionOutcome::failed, .path = path});
}

}  // namespace

bool HostsIni::rewrite(ScanStatistics& statistics, const std::u16string& path, std::string_view text) {
  const bool written = keepAndReplaceWholeFile(quarantine_, os_, path, text);
  recordRewrite(statistics, path, written);
  return written;
}

TextEditResult HostsIni::cleanIni(ScanStatistics& statistics, IniFile which, const std::u16string& pattern) {
  const char16_t* fileFormat = which == IniFile::system ? u"%s\\system.ini" : u"%s\\win.ini";
  // An empty pattern would match every entry and empty the whole file's start-up lines.
  if (pattern.empty()) return TextEditResult::notDone;
  const std::u16string* windows = folders_.windowsDirectory();
  if (!windows) return TextEditResult::notDone;
  const std::u16string file = format(fileFormat, {*windows});
  if (!os_.access(file, 0)) return TextEditResult::notDone;

  std::u16string names;
  const std::uint32_t namesCount = os_.getPrivateProfileSectionNames(file, kSectionNamesCapacity, names);
  if (namesCount == 0) return TextEditResult::notDone;
  const std::u16string upperPattern = toUpper(pattern);
  TextEditResult result = TextEditResult::notDone;
  // The whole file is kept before its first entry changes; without that nothing changes.
  std::optional<ChangeTicket> ticket;
  const auto keep = [&] {
    if (!ticket) {
      ticket = quarantine_.beginRewrite(file);
      quarantine_.mayChange(*ticket);  // a ticket without an entry is never kept
    }
    return ticket->kept;
  };
  const auto finish = [&](TextEditResult r) {
    if (!ticket) return r;
    if (!ticket->kept) {
      quarantine_.complete(*ticket, outcome::notMade);
    } else {
      quarantine_.complete(*ticket, r == TextEditResult::done ? outcome::done : outcome::failed, &file);
      recordRewrite(statistics, file, r == TextEditResult::done);
    }
    return r;
  };
  for (const std::u16string_view section : nulSeparated(names, namesCount)) {
    std::u16string lines;
    const std::uint32_t linesCount = os_.getPrivateProfileSection(section, file, kSectionCapacity, lines);
    if (linesCount == 0) continue;
    for (const std::u16string_view line : nulSeparated(lines, linesCount)) {
      const std::size_t equals = line.find(u'=');
      if (equals == std::u16string_view::npos) continue;
      const std::u16string_view key = line.substr(0, equals);
      if (toUpper(line.substr(equals + 1)).find(upperPattern) == std::u16string::npos) continue;
      // The shell entry must keep naming a shell; any other entry is emptied but kept.
      const std::u16string_view value = equalsNoCase(key, u"shell") ? u"explorer.exe" : u"";
      if (!keep() || !os_.writePrivateProfileString(section, key, value, file)) return finish(TextEditResult::notDone);
      result = TextEditResult::done;
    }
  }
  return finish(result);
}

namespace {

struct HostsPaths {
  std::u16string hosts, backup;
};

std::optional<HostsPaths> hostsPaths(Folders& folders) {
  if (folders.platform().isWindows9x()) {
    const std::u16string* windows = folders.windowsDirectory();
    if (!windows) return std::nullopt;
    return HostsPaths{format(u"%s\\hosts", {*windows}), format(u"%s\\hosts.bak", {*windows})};
  }
  const std::u16string* system = folders.systemDirectory();
  if (!system) return std::nullopt;
  return HostsPaths{format(u"%s\\drivers\\etc\\hosts", {*system}), format(u"%s\\drivers\\etc\\hosts.bak", {*system})};
}

// The hosts file's bytes, or nothing when it is missing or cannot be read.
std::optional<std::string> readHosts(os::Os& os, const std::u16string& path) {
  if (!os.access(path, 0)) return std::nullopt;
  return readWholeFile(os, path);
}

}  // namespace

TextEditResult HostsIni::restoreHosts(ScanStatistics& statistics) {
  const auto paths = hostsPaths(folders_);
  if (!paths) return TextEditResult::notDone;
  const auto oldText = readHosts(os_, paths->hosts);
  if (!oldText) return TextEditResult::notDone;
  // The backup holds the old file byte for byte; without it the hosts file stays as it is.
  if (!rewrite(statistics, paths->backup, *oldText)) return TextEditResult::notDone;
  return rewrite(statistics, paths->hosts, restoredHostsText(*oldText)) ? TextEditResult::done : TextEditResult::notDone;
}

TextEditResult HostsIni::removeFromHosts(ScanStatistics& statistics, const std::u16string& name) {
  const auto paths = hostsPaths(folders_);
  if (!paths) return TextEditResult::notDone;
  const auto oldText = readHosts(os_, paths->hosts);
  if (!oldText) return TextEditResult::notDone;
  const auto ansiName = os_.wideToAnsi(name, name.size() + 1);
  if (!ansiName) return TextEditResult::notDone;
  const auto newText = hostsTextWithout(*oldText, *ansiName);
  if (!newText) return TextEditResult::nothingToRemove;
  return rewrite(statistics, paths->hosts, *newText) ? TextEditResult::done : TextEditResult::notDone;
}

}  // namespace purgant
