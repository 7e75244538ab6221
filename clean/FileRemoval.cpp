#include "clean/FileRemoval.h"

#include "base/Format.h"
#include "base/Text.h"
#include "clean/FileText.h"
#include "clean/TextRewrite.h"

namespace purgant {

namespace {

// The path as the shell's file operation takes it: the "\\?\" prefix makes the shell pass
// the name to the file system as it stands (trailing dots and spaces, reserved device
// names), which is why the shell is asked when the run-time library cannot see the file.
std::u16string shellPath(const std::u16string& path) { return u"\\\\?\\" + path; }

// Into the scan's record: what became of a file the cleaning acted on.
void recordRemoval(ScanStatistics& statistics, const std::u16string& path, ActionOutcome outcome) {
  statistics.record.addAction({.kind = ActionKind::remove, .outcome = outcome, .path = path});
}
void recordRename(ScanStatistics& statistics, const std::u16string& from, const std::u16string& to,
                  ActionOutcome outcome) {
  statistics.record.addAction({.kind = ActionKind::rename, .outcome = outcome, .path = from, .newPath = to});
}

}  // namespace

FileRemoval::FileRemoval(Folders& folders, CleaningState& state)
    : folders_(folders), os_(folders.os()), state_(state) {}

bool FileRemoval::addWininitEntry(const std::string& entry) {
  const std::u16string* windows = folders_.windowsDirectory();
  if (!windows) return false;
  const std::u16string wininit = format(u"%s\\WININIT.INI", {*windows});
  std::string oldText;
  if (folders_.fileSize(wininit) > 0) {
    auto text = readWholeFile(os_, wininit);
    if (!text) return false;
    oldText = std::move(*text);
  }
  const std::string newText = wininitTextWithEntry(oldText, entry);
  return replaceWholeFile(os_, wininit, newText);
}

RemoveResult FileRemoval::remove(ScanStatistics& statistics, const std::u16string& path) {
  if (folders_.isMissingOrPlainDirectory(path)) return RemoveResult::nothingToDo;
  if (!os_.access(path, 0)) {
    // Found by the directory search but not by the run-time library: a name only the shell
    // can reach.  Whatever it reports, nothing is counted.
    os_.shFileOperation(os::FO_DELETE, shellPath(path), u"", os::FOF_NOCONFIRMATION | os::FOF_NOERRORUI);
    recordRemoval(statistics, path, ActionOutcome::skipped);
    return RemoveResult::nothingToDo;
  }

  // A file is handled once per run: the table keeps the paths already seen.
  if (state_.removedPaths.size() < kRemovedPathSlots) state_.removedPaths.resize(kRemovedPathSlots);
  auto slot = state_.removedPaths.begin();
  for (; slot != state_.removedPaths.end() && !slot->empty(); ++slot) {
    if (equalsNoCase(*slot, path)) {
      recordRemoval(statistics, path, ActionOutcome::skipped);
      return RemoveResult::nothingToDo;
    }
  }
  if (slot == state_.removedPaths.end()) slot = state_.removedPaths.begin();  // full: the first entry gives way
  *slot = path;

  os_.setFileAttributes(path, os::FILE_ATTRIBUTE_NORMAL);
  if (os_.deleteFile(path)) {
    ++statistics.repairedOrRemovedFiles;
    recordRemoval(statistics, path, ActionOutcome::done);
    return RemoveResult::done;
  }
  if (folders_.platform().platformId() != os::kPlatformWin9x) {
    // The system may refuse the request too; the file is counted as handled either way
    // (the record tells the refusal).
    const bool scheduled = os_.moveFileEx(path, nullptr, os::MOVEFILE_DELAY_UNTIL_REBOOT);
    state_.rebootNeeded = true;
    ++statistics.repairedOrRemovedFiles;
    recordRemoval(statistics, path, scheduled ? ActionOutcome::scheduled : ActionOutcome::failed);
    return RemoveResult::done;
  }

  const auto ansiPath = os_.wideToAnsi(path, path.size() + 1);
  if (!ansiPath || !addWininitEntry("NUL=" + *ansiPath)) {
    recordRemoval(statistics, path, ActionOutcome::failed);
    return ansiPath ? RemoveResult::failed : RemoveResult::nothingToDo;
  }
  state_.rebootNeeded = true;
  ++statistics.repairedOrRemovedFiles;
  recordRemoval(statistics, path, ActionOutcome::scheduled);
  return RemoveResult::done;
}

RenameResult FileRemoval::rename(ScanStatistics& statistics, const std::u16string& oldPath,
                                 const std::u16string& newPath) {
  if (folders_.isMissingOrPlainDirectory(oldPath)) return RenameResult::notDone;
  if (!os_.access(oldPath, 0)) {
    os_.shFileOperation(os::FO_RENAME, shellPath(oldPath), shellPath(newPath), os::FOF_NOERRORUI);
    recordRename(statistics, oldPath, newPath, ActionOutcome::skipped);
    return RenameResult::handedToShell;
  }

  os_.setFileAttributes(oldPath, os::FILE_ATTRIBUTE_NORMAL);
  if (os_.moveFile(oldPath, newPath)) {
    ++statistics.renamedFiles;
    recordRename(statistics, oldPath, newPath, ActionOutcome::done);
    return RenameResult::done;
  }
  if (folders_.platform().platformId() != os::kPlatformWin9x) {
    const bool scheduled = os_.moveFileEx(oldPath, &newPath, os::MOVEFILE_DELAY_UNTIL_REBOOT);
    state_.rebootNeeded = true;
    ++statistics.renamedFiles;
    recordRename(statistics, oldPath, newPath, scheduled ? ActionOutcome::scheduled : ActionOutcome::failed);
    return RenameResult::done;
  }

  const auto ansiOld = os_.wideToAnsi(oldPath, oldPath.size() + 1);
  const auto ansiNew = os_.wideToAnsi(newPath, newPath.size() + 1);
  if (!ansiOld || !ansiNew || !addWininitEntry(*ansiNew + "=" + *ansiOld)) {
    recordRename(statistics, oldPath, newPath, ActionOutcome::failed);
    return RenameResult::notDone;
  }
  state_.rebootNeeded = true;
  ++statistics.renamedFiles;
  recordRename(statistics, oldPath, newPath, ActionOutcome::scheduled);
  return RenameResult::done;
}

}  // namespace purgant
