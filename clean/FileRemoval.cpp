// Removing and renaming files: at once when the system lets us, otherwise at the next start
// of Windows (the delayed move on the NT family, the [rename] section of WININIT.INI on
// Windows 9x/ME).
#include "base/Format.h"
#include "base/Text.h"
#include "clean/FileText.h"
#include "clean/TextRewrite.h"
#include "control/PlatformServices.h"
#include "control/ScanController.h"

namespace purgant {

namespace {

// The path as the shell's file operation takes it: the "\\?\" prefix makes the shell pass
// the name to the file system as it stands (trailing dots and spaces, reserved device
// names), which is why the shell is asked when the run-time library cannot see the file.
std::u16string shellPath(const std::u16string& path) { return u"\\\\?\\" + path; }

// Adds `entry` to the [rename] section of WININIT.INI, creating the file if need be; false
// when the file cannot be read or written (it is then left as it was).
bool addWininitEntry(PlatformServices& services, const std::string& entry) {
  const std::u16string* windows = services.windowsDirectory();
  if (!windows) return false;
  const std::u16string wininit = format(u"%s\\WININIT.INI", {*windows});
  std::string oldText;
  if (services.fileSize(wininit) > 0) {
    auto text = readWholeFile(services.os(), wininit);
    if (!text) return false;
    oldText = std::move(*text);
  }
  const std::string newText = wininitTextWithEntry(oldText, entry);
  return replaceWholeFile(services.os(), wininit, newText);
}

}  // namespace

int PlatformServices::removeFile(ScanController& controller, const std::u16string& path) {
  if (isMissingOrPlainDirectory(path)) return 2;
  if (!os_.access(path, 0)) {
    // Found by the directory search but not by the run-time library: a name only the shell
    // can reach.  Whatever it reports, nothing is counted.
    os_.shFileOperation(os::FO_DELETE, shellPath(path), u"", os::FOF_NOCONFIRMATION | os::FOF_NOERRORUI);
    return 2;
  }

  // A file is handled once per run: the table keeps the paths already seen.
  if (removedPaths_.size() < kRemovedPathSlots) removedPaths_.resize(kRemovedPathSlots);
  auto slot = removedPaths_.begin();
  for (; slot != removedPaths_.end() && !slot->empty(); ++slot) {
    if (equalsNoCase(*slot, path)) return 2;
  }
  if (slot == removedPaths_.end()) slot = removedPaths_.begin();  // full: the first entry gives way
  *slot = path;

  ScanStatistics& statistics = controller.statistics();
  os_.setFileAttributes(path, os::FILE_ATTRIBUTE_NORMAL);
  if (os_.deleteFile(path)) {
    ++statistics.repairedOrRemovedFiles;
    return 1;
  }
  if (platformId() != static_cast<int>(os::kPlatformWin9x)) {
    // The system may refuse the request too; the file is counted as handled either way.
    os_.moveFileEx(path, nullptr, os::MOVEFILE_DELAY_UNTIL_REBOOT);
    rebootNeeded = 1;
    ++statistics.repairedOrRemovedFiles;
    return 1;
  }

  const auto ansiPath = os_.wideToAnsi(path, path.size() + 1);
  if (!ansiPath) return 2;
  if (!addWininitEntry(*this, "NUL=" + *ansiPath)) return 0;
  rebootNeeded = 1;
  ++statistics.repairedOrRemovedFiles;
  return 1;
}

int PlatformServices::renameFile(ScanController& controller, const std::u16string& oldPath,
                                 const std::u16string& newPath) {
  if (isMissingOrPlainDirectory(oldPath)) return 2;
  if (!os_.access(oldPath, 0)) {
    os_.shFileOperation(os::FO_RENAME, shellPath(oldPath), shellPath(newPath), os::FOF_NOERRORUI);
    return 3;
  }

  ScanStatistics& statistics = controller.statistics();
  os_.setFileAttributes(oldPath, os::FILE_ATTRIBUTE_NORMAL);
  if (os_.moveFile(oldPath, newPath)) {
    ++statistics.renamedFiles;
    return 1;
  }
  if (platformId() != static_cast<int>(os::kPlatformWin9x)) {
    os_.moveFileEx(oldPath, &newPath, os::MOVEFILE_DELAY_UNTIL_REBOOT);
    rebootNeeded = 1;
    ++statistics.renamedFiles;
    return 1;
  }

  const auto ansiOld = os_.wideToAnsi(oldPath, oldPath.size() + 1);
  const auto ansiNew = os_.wideToAnsi(newPath, newPath.size() + 1);
  if (!ansiOld || !ansiNew) return 2;
  if (!addWininitEntry(*this, *ansiNew + "=" + *ansiOld)) return 2;
  rebootNeeded = 1;
  ++statistics.renamedFiles;
  return 1;
}

}  // namespace purgant
