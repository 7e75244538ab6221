#include "handlers/SoberDetectors.h"

#include <array>

#include "base/Format.h"
#include "base/Messages.h"
#include "base/Text.h"
#include "control/PlatformServices.h"
#include "control/ScanController.h"
#include "engine/BuiltInSignatures.h"

namespace purgant {
namespace {

using Companion = SoberDetector::Companion;

// Where the worms register themselves to be started.
struct StartupKey {
  const char16_t* root;
  const char16_t* subkey;
};
constexpr std::array<StartupKey, 4> kStartupKeys{{
    {u"HKEY_LOCAL_MACHINE", u"Software\\Microsoft\\Windows\\CurrentVersion\\Run"},
    {u"HKEY_LOCAL_MACHINE", u"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce"},
    {u"HKEY_CURRENT_USER", u"Software\\Microsoft\\Windows\\CurrentVersion\\Run"},
    {u"HKEY_CURRENT_USER", u"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce"},
}};

constexpr auto W = SoberDetector::Folder::windows;
constexpr auto S = SoberDetector::Folder::system;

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

// The text of a REG_SZ value's data, up to its first NUL.
std::u16string stringData(const RegistryValue& value) {
  std::u16string text;
  for (std::size_t i = 0; i + 1 < value.data.size(); i += 2) {
    const auto c = static_cast<char16_t>(value.data[i] | (value.data[i + 1] << 8));
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

}  // namespace

void SoberDetector::deleteCompanion(ScanController& controller, const std::u16string& path) {
  if (services().removeFile(controller, path) == 0) return;
  controller.write(format(message(MessageId::deletingCompanion), {path}));
  controller.write(message(MessageId::done));
}

void SoberDetector::cleanStartupEntries(ScanController&, const std::u16string& path) {
  // An empty needle would match every entry.
  if (path.empty()) return;
  const std::u16string needle = toLower(path);
  for (const auto& key : kStartupKeys) {
    const auto values = services().enumerateValues(key.root, key.subkey);
    if (!values) continue;
    for (const auto& value : *values) {
      if (value.type != os::REG_SZ) continue;
      if (toLower(stringData(value)).find(needle) == std::u16string::npos) continue;
      services().deleteValue(key.root, key.subkey, value.name);
    }
  }
}

std::u16string SoberDetector::companionPath(const Companion& companion) {
  const std::u16string* folder =
      companion.folder == Folder::windows ? services().windowsDirectory() : services().systemDirectory();
  if (!folder) return {};
  return *folder + companion.name;
}

void SoberDetector::deleteCompanions(ScanController& controller, std::span<const Companion> companions) {
  for (const auto& companion : companions) {
    const std::u16string path = companionPath(companion);
    if (!path.empty()) deleteCompanion(controller, path);
  }
}

void SoberDetector::deleteStartedCompanion(ScanController& controller, const Companion& companion) {
  const std::u16string path = companionPath(companion);
  if (path.empty()) return;
  deleteCompanion(controller, path);
  controller.write(message(MessageId::cleaningRegistry));
  controller.write(path);
  cleanStartupEntries(controller, path);
  controller.write(u"...");
  controller.write(message(MessageId::done));
}

void SoberDetector::announceMemoryFinding(ScanController& controller) {
  controller.writeFinding(displayName().c_str(), message(MessageId::foundInMemory).c_str());
}

void SoberDetector::endProcessAndModule(ScanController& controller, const std::u16string& path,
                                        std::uint32_t processId) {
  announceMemoryFinding(controller);
  controller.write(message(MessageId::terminatingProcess));
  const int terminated = services().terminateProcess(controller, processId);
  controller.write(message(terminated == 1 ? MessageId::done : MessageId::deletionScheduledOnReboot));
  controller.write(message(MessageId::removingExecutable));
  const int removed = services().removeFile(controller, path);
  controller.write(message(removed != 0 ? MessageId::done : MessageId::removedAfterReboot));
}

void SoberDetector::removeInfectedFile(ScanController& controller, const std::u16string& path) {
  controller.writeFinding(displayName().c_str(), format(message(MessageId::foundInFile), {path}).c_str());
  if (services().removeFile(controller, path) == 0) return;
  controller.write(message(MessageId::removingExecutable));
  controller.write(message(MessageId::done));
}

void SoberDetector::finish(ScanController& controller) {
  controller.writeFinding(displayName().c_str(), message(MessageId::removed).c_str());
}

// ------------------------------------------------------------------------------ Sober.J

SoberJDetector::SoberJDetector() : SoberDetector(kSoberJSignatures, u"Sober", u"J") {}

void SoberJDetector::clean(ScanController& controller, const std::u16string* path, void* target, int, int) {
  std::uint32_t processId = 0;
  if (!beginClean(path, target, processId)) return;
  if (processId != 0) {
    announceMemoryFinding(controller);
    // The termination's outcome is not examined: a later finding in the same process finds
    // it already gone.  A removal that failed outright (0) is said to have failed.
    controller.write(message(MessageId::terminatingProcess));
    services().terminateProcess(controller, processId);
    controller.write(message(MessageId::done));
    controller.write(message(MessageId::removingExecutable));
    const int removed = services().removeFile(controller, *path);
    controller.write(message(removed != 0 ? MessageId::done : MessageId::failed));
  } else {
    removeInfectedFile(controller, *path);
  }
  controller.write(message(MessageId::cleaningRegistry));
  cleanStartupEntries(controller, *path);
  controller.write(message(MessageId::done));
  // Every finding gets the whole cleaning: files already handled answer "nothing to do",
  // which still writes their lines.
  deleteCompanions(controller, kSoberJCompanions);
  finish(controller);
}

// ------------------------------------------------------------------------------ Sober.P

SoberPDetector::SoberPDetector() : SoberDetector(kSoberPSignatures, u"Sober", u"P") {}

void SoberPDetector::clean(ScanController& controller, const std::u16string* path, void* target, int, int more) {
  std::uint32_t processId = 0;
  if (!beginClean(path, target, processId)) return;
  const std::span<const Companion> companions(kSoberPCompanions);
  if (processId != 0) {
    endProcessAndModule(controller, *path, processId);
    // The companion files are handled once per pass, with the last memory finding.
    if (more == 0) {
      deleteCompanions(controller, companions.first(1));
      deleteStartedCompanion(controller, companions[1]);
      deleteStartedCompanion(controller, companions[2]);
      deleteCompanions(controller, companions.subspan(3));
    }
  } else {
    removeInfectedFile(controller, *path);
    controller.write(message(MessageId::cleaningRegistry));
    cleanStartupEntries(controller, *path);
    controller.write(message(MessageId::done));
    deleteCompanions(controller, companions);
  }
  finish(controller);
}

// ------------------------------------------------------------------------------ Sober.Y

SoberYDetector::SoberYDetector() : SoberDetector(kSoberYSignatures, u"Sober", u"Y") {}

void SoberYDetector::clean(ScanController& controller, const std::u16string* path, void* target, int, int more) {
  std::uint32_t processId = 0;
  if (!beginClean(path, target, processId)) return;
  const std::span<const Companion> companions(kSoberYCompanions);
  if (processId != 0) {
    endProcessAndModule(controller, *path, processId);
  } else {
    removeInfectedFile(controller, *path);
    controller.write(message(MessageId::cleaningRegistry));
    cleanStartupEntries(controller, *path);
    controller.write(message(MessageId::done));
  }
  if (processId == 0 || more == 0) {
    for (const auto& companion : companions.first(3)) deleteStartedCompanion(controller, companion);
    deleteCompanions(controller, companions.subspan(3));
  }
  finish(controller);
}

}  // namespace purgant
