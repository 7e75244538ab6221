/*
 * Cleans up after three worm variants, writing each step to the scan's log as it goes. Each
 * `clean` asks `beginClean` for the target, then takes one of two paths: a process id other than 0
 * means ending a process and removing its module, 0 means removing an infected file. The shared
 * base does the steps on files, processes and start-up keys through `cleaning_`; the variants
 * differ in their companion tables and in when they work through them. Log lines are written in
 * pieces, so the order of the calls is also the order of the text.
 */
#include "handlers/SoberDetectors.h"

#include <array>

#include "base/Format.h"
#include "base/Messages.h"
#include "base/Text.h"
#include "engine/BuiltInSignatures.h"
#include "engine/ScanContext.h"

namespace purgant {
namespace {

using Companion = SoberDetector::Companion;

// Where the worms register themselves to be started.
struct StartupKey {
  const char16_t* root;
  const char16_t* subkey;
};
// Each search for a path goes through all four keys, so an entry registered for the machine and
// again for the user is removed in both places.
constexpr std::array<StartupKey, 4> kStartupKeys{{
    {u"HKEY_LOCAL_MACHINE", u"Software\\Microsoft\\Windows\\CurrentVersion\\Run"},
    {u"HKEY_LOCAL_MACHINE", u"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce"},
    {u"HKEY_CURRENT_USER", u"Software\\Microsoft\\Windows\\CurrentVersion\\Run"},
    {u"HKEY_CURRENT_USER", u"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce"},
}};

constexpr auto W = SoberDetector::Folder::windows;
constexpr auto S = SoberDetector::Folder::system;

// The table's order is the order of deletion and of the log lines.
constexpr std::array<Companion, 7> kSoberJCompanions{{
    {S, u"\\dgsfzipp.gmx"},
    {S, u"\\datamx.dam"},
    {S, u"\\sysmms32.lla"},
    {S, u"\\dgssxy.yoi"},
    {S, u"\\nonrunso.ber"},
    {S, u"\\Odin_Anon.Ger"},
    {S, u"\\read.me"},
}};

// Thirteen files in the Windows directory, then five in the system directory.  The first
// three are the worm's own copies; services.exe and smss.exe are also registered to start.
constexpr std::array<Companion, 18> kSoberPCompanions{{
    {W, u"\\Connection Wizard\\Status\\csrss.exe"},
    {W, u"\\Connection Wizard\\Status\\services.exe"},
    {W, u"\\Connection Wizard\\Status\\smss.exe"},
    {W, u"\\Connection Wizard\\Status\\packed1.sbr"},
    {W, u"\\Connection Wizard\\Status\\packed2.sbr"},
    {W, u"\\Connection Wizard\\Status\\packed3.sbr"},
    {W, u"\\Connection Wizard\\Status\\sacri1.ggg"},
    {W, u"\\Connection Wizard\\Status\\sacri2.ggg"},
    {W, u"\\Connection Wizard\\Status\\sacri3.ggg"},
    {W, u"\\Connection Wizard\\Status\\voner1.von"},
    {W, u"\\Connection Wizard\\Status\\voner2.von"},
    {W, u"\\Connection Wizard\\Status\\voner3.von"},
    {W, u"\\Connection Wizard\\Status\\fastso.ber"},
    {S, u"\\adcmmmmq.hjg"},
    {S, u"\\langeinf.lin"},
    {S, u"\\nonrunso.ber"},
    {S, u"\\seppelmx.smx"},
    {S, u"\\xcvfpokd.tqa"},
}};

// The first three are the worm's own copies, each registered to start.
constexpr std::array<Companion, 14> kSoberYCompanions{{
    {W, u"\\WinSecurity\\services.exe"},
    {W, u"\\WinSecurity\\smss.exe"},
    {W, u"\\WinSecurity\\csrss.exe"},
    {W, u"\\WinSecurity\\starter.run"},
    {W, u"\\WinSecurity\\nexttroj.tro"},
    {W, u"\\WinSecurity\\socket1.ifo"},
    {W, u"\\WinSecurity\\socket2.ifo"},
    {W, u"\\WinSecurity\\socket3.ifo"},
    {W, u"\\WinSecurity\\mssock1.dli"},
    {W, u"\\WinSecurity\\mssock2.dli"},
    {W, u"\\WinSecurity\\mssock3.dli"},
    {W, u"\\WinSecurity\\winmem1.ory"},
    {W, u"\\WinSecurity\\winmem2.ory"},
    {W, u"\\WinSecurity\\winmem3.ory"},
}};

}  // namespace

void SoberDetector::deleteCompanion(ScanContext& scan, const std::u16string& path) {
  // Every companion gets its line: one that is missing or was handled before is done too.
  scan.write(format(message(MessageId::deletingCompanion), {path}));
  writeRemoval(scan, path);
}

// The step's callback returns the message that ends the line already begun by the caller. Only
// `failed` is told apart; the other removal results all read as done.
void SoberDetector::writeRemoval(ScanContext& scan, const std::u16string& path) {
  scan.write(cleaning_.step([&] {
    return cleaning_.files.remove(scan.statistics(), path) == RemoveResult::failed ? MessageId::failed
                                                                                   : MessageId::done;
  }));
}

// Ends in "done" whether or not an entry matched, since the number of removed entries is not
// looked at here.
void SoberDetector::cleanRegistry(ScanContext& scan, const std::u16string& path) {
  scan.write(cleaning_.registryStep([&] {
    cleanStartupEntries(scan.statistics(), path);
    return MessageId::done;
  }));
}

void SoberDetector::cleanStartupEntries(ScanStatistics& statistics, const std::u16string& path) {
  // An empty needle would match every entry.
  if (path.empty()) return;
  for (const auto& key : kStartupKeys) cleaning_.registry.removeEntriesContaining(statistics, key.root, key.subkey, path);
}

// Joins folder and name without adding a separator, because the names bring their own:
// "C:\Windows" and "\WinSecurity\smss.exe" give "C:\Windows\WinSecurity\smss.exe".
std::u16string SoberDetector::companionPath(const Companion& companion) {
  const std::u16string* folder =
      companion.folder == Folder::windows ? cleaning_.folders.windowsDirectory() : cleaning_.folders.systemDirectory();
  // Without a folder the bare name would be a path from the root of the current drive, so the
  // answer is empty and callers skip the companion without a log line.
  if (!folder) return {};
  return *folder + companion.name;
}

void SoberDetector::deleteCompanions(ScanContext& scan, std::span<const Companion> companions) {
  for (const auto& companion : companions) {
    const std::u16string path = companionPath(companion);
    if (!path.empty()) deleteCompanion(scan, path);
  }
}

// The file goes first, then the start-up entries whose command contains its full path. The entries
// are searched even if the file was missing or its removal failed, so a leftover registration is
// still cleaned.
void SoberDetector::deleteStartedCompanion(ScanContext& scan, const Companion& companion) {
  const std::u16string path = companionPath(companion);
  if (path.empty()) return;
  deleteCompanion(scan, path);
  scan.write(message(MessageId::cleaningRegistry));
  scan.write(path);
  scan.write(u"...");
  cleanRegistry(scan, path);
}

void SoberDetector::announceMemoryFinding(ScanContext& scan) {
  scan.writeFinding(displayName().c_str(), message(MessageId::foundInMemory).c_str());
}

// The process is ended before its module is removed, because Windows does not delete an image that
// is still running. A termination that fails is logged as scheduled for reboot, and the removal is
// attempted all the same.
void SoberDetector::endProcessAndModule(ScanContext& scan, const std::u16string& path, std::uint32_t processId) {
  announceMemoryFinding(scan);
  scan.write(message(MessageId::terminatingProcess));
  scan.write(cleaning_.step([&] {
    return cleaning_.processes.terminate(scan.statistics(), processId) ? MessageId::done
                                                                       : MessageId::deletionScheduledOnReboot;
  }));
  removeExecutable(scan, path);
}

void SoberDetector::removeExecutable(ScanContext& scan, const std::u16string& path) {
  scan.write(message(MessageId::removingExecutable));
  writeRemoval(scan, path);
}

void SoberDetector::removeInfectedFile(ScanContext& scan, const std::u16string& path) {
  scan.writeFinding(displayName().c_str(), format(message(MessageId::foundInFile), {path}).c_str());
  removeExecutable(scan, path);
}

// Closes the report of one finding; `cleaning_` chooses the wording, starting from the `removed`
// message.
void SoberDetector::finish(ScanContext& scan) {
  scan.writeFinding(displayName().c_str(), cleaning_.removedText(MessageId::removed).c_str());
}

// ------------------------------------------------------------------------------ Sober.J

SoberJDetector::SoberJDetector(Cleaning& cleaning) : SoberDetector(cleaning, kSoberJSignatures, u"Sober", u"J") {}

// Does not look at `more`: three findings in memory mean three full passes over the registry and
// the companions.
void SoberJDetector::clean(ScanContext& scan, const Finding& finding) {
  const std::optional<Target> target = beginClean(finding);
  if (!target) return;
  // A reference into `finding`, not a copy, so the finding has to stay alive until the cleaning
  // ends.
  const std::u16string& path = target->path;
  const std::uint32_t processId = target->processId;
  if (processId != 0) {
    announceMemoryFinding(scan);
    // The termination's outcome is not examined: a later finding in the same process finds
    // it already gone.
    scan.write(message(MessageId::terminatingProcess));
    scan.write(cleaning_.step([&] {
      cleaning_.processes.terminate(scan.statistics(), processId);
      return MessageId::done;
    }));
    removeExecutable(scan, path);
  } else {
    removeInfectedFile(scan, path);
  }
  scan.write(message(MessageId::cleaningRegistry));
  cleanRegistry(scan, path);
  // Every finding gets the whole cleaning: files already handled answer "nothing to do",
  // which still writes their lines.
  deleteCompanions(scan, kSoberJCompanions);
  finish(scan);
}

// ------------------------------------------------------------------------------ Sober.P

SoberPDetector::SoberPDetector(Cleaning& cleaning) : SoberDetector(cleaning, kSoberPSignatures, u"Sober", u"P") {}

// The two kinds of finding treat the start-up keys differently. A file finding searches them for
// the infected file's own path; a memory finding searches them only for two companions, and only
// when it is the last one.
void SoberPDetector::clean(ScanContext& scan, const Finding& finding) {
  const std::optional<Target> target = beginClean(finding);
  if (!target) return;
  const std::u16string& path = target->path;
  const std::uint32_t processId = target->processId;
  const std::span<const Companion> companions(kSoberPCompanions);
  if (processId != 0) {
    endProcessAndModule(scan, path, processId);
    // The companion files are handled once per pass, with the last memory finding.
    if (!target->more) {
      // These indexes depend on the table's order: entry 0 is only deleted, entries 1 and 2 are
      // also searched for in the start-up keys, and the remaining 15 of 18 are only deleted.
      // Inserting a row near the top would shift which files get the registry search.
      deleteCompanions(scan, companions.first(1));
      deleteStartedCompanion(scan, companions[1]);
      deleteStartedCompanion(scan, companions[2]);
      deleteCompanions(scan, companions.subspan(3));
    }
  } else {
    removeInfectedFile(scan, path);
    scan.write(message(MessageId::cleaningRegistry));
    cleanRegistry(scan, path);
    // Here the whole table is deleted as plain files, without a registry search for each
    // companion.
    deleteCompanions(scan, companions);
  }
  finish(scan);
}

// ------------------------------------------------------------------------------ Sober.Y

SoberYDetector::SoberYDetector(Cleaning& cleaning) : SoberDetector(cleaning, kSoberYSignatures, u"Sober", u"Y") {}

// A memory finding ends its process and removes its module at once, but does not search the
// start-up keys for the module's path; that search belongs to the file branch.
void SoberYDetector::clean(ScanContext& scan, const Finding& finding) {
  const std::optional<Target> target = beginClean(finding);
  if (!target) return;
  const std::u16string& path = target->path;
  const std::uint32_t processId = target->processId;
  const std::span<const Companion> companions(kSoberYCompanions);
  if (processId != 0) {
    endProcessAndModule(scan, path, processId);
  } else {
    removeInfectedFile(scan, path);
    scan.write(message(MessageId::cleaningRegistry));
    cleanRegistry(scan, path);
  }
  // True for each file finding and for the last memory finding. With three processes, the first
  // two only lose process and module, and the third also brings the companions' removal, when the
  // earlier processes have been dealt with.
  if (processId == 0 || !target->more) {
    // The first three rows get the registry search, the other 11 of 14 are only deleted, so the
    // worm's own copies have to stay at the top of the table.
    for (const auto& companion : companions.first(3)) deleteStartedCompanion(scan, companion);
    deleteCompanions(scan, companions.subspan(3));
  }
  // Written for every finding, including memory findings that left the companions to a later one.
  finish(scan);
}

}  // namespace purgant
