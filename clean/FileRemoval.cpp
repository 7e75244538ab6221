#include "clean/FileRemoval.h"

#include <algorithm>
#include <optional>

#include "base/Format.h"
#include "base/Text.h"
#include "os/FileText.h"
#include "clean/TextRewrite.h"

namespace purgant {

namespace {

// The path as the shell's file operation takes it: the "\\?\" prefix makes the shell pass
// the name to the file system as it stands (trailing dots and spaces, reserved device
// names), which is why the shell is asked when the run-time library cannot see the file.
std::u16string shellPath(const std::u16string& path) { return u"\\\\?\\" + path; }

// Into the scan's record: what became of a file the cleaning acted on.
// `kept`: the quarantine entry of the file's original, when there is one.
void recordRemoval(ScanStatistics& statistics, const std::u16string& path, ActionOutcome outcome,
                   std::optional<std::u16string> kept = {}) {
  statistics.record.addAction(
      {.kind = ActionKind::remove, .outcome = outcome, .path = path, .quarantine = std::move(kept)});
}
void recordRename(ScanStatistics& statistics, const std::u16string& from, const std::u16string& to,
                  ActionOutcome outcome, std::optional<std::u16string> kept = {}) {
  statistics.record.addAction(
      {.kind = ActionKind::rename, .outcome = outcome, .path = from, .newPath = to, .quarantine = std::move(kept)});
}

// What a refused delayed move (its last error) means for the record: a volume scanned from
// outside Windows has no next start to wait for.
ActionOutcome refusedOutcome(os::Os& os) {
  return os.getLastError() == os::ERROR_NOT_AVAILABLE_OFFLINE ? ActionOutcome::notAppliedOffline
                                                               : ActionOutcome::failed;
}
// A shell operation's result: only the shell could try, or there is no shell to ask.
ActionOutcome shellOutcome(int result) {
  return result == static_cast<int>(os::ERROR_NOT_AVAILABLE_OFFLINE) ? ActionOutcome::notAppliedOffline
                                                                      : ActionOutcome::skipped;
}

// The same for the journal: made, refused, or not applicable to a volume scanned from outside.
std::string_view shellJournalOutcome(int result) {
  if (result == 0) return outcome::done;
  return result == static_cast<int>(os::ERROR_NOT_AVAILABLE_OFFLINE) ? outcome::notMade : outcome::failed;
}

// Announces a change of `path` (and of `target`, a rename's new name): the folders above
// both are held (none a link, none to be swapped for one until the change is made), then
// the journal entry is written.  Nothing when the change must not be made.
std::optional<ChangeTicket> announce(Quarantine& quarantine, ChangeKind kind, const std::u16string& path,
                                     const std::u16string* target, HeldFolders& held, HeldFolders& heldTarget) {
  if (!quarantine.holdFolders(held, path) || (target && !quarantine.holdFolders(heldTarget, *target))) {
    return std::nullopt;
  }
  const ChangeTicket ticket = quarantine.beginFile(kind, path, target);
  // No change without its record: a store that cannot be made or written (a full disk)
  // stops it.
  if (!quarantine.mayChange(ticket)) return std::nullopt;
  return ticket;
}

}  // namespace

FileRemoval::FileRemoval(Folders& folders, CleaningState& state, Quarantine& quarantine)
    : folders_(folders), os_(folders.os()), state_(state), quarantine_(quarantine) {}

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
  // The system acts on this file at the next start: it is rewritten only when its previous
  // content is kept, so that a restore can take the request back.
  return keepAndReplaceWholeFile(quarantine_, os_, wininit, newText);
}

RemoveResult FileRemoval::remove(ScanStatistics& statistics, const std::u16string& path) {
  if (folders_.isMissingOrPlainDirectory(path)) return RemoveResult::nothingToDo;
  if (!os_.access(path, 0)) {
    // Found by the directory search but not by the run-time library: a name only the shell
    // can reach.  Its entry comes first, as for every change; whatever the shell reports,
    // nothing is counted.
    HeldFolders held(os_), unused(os_);
    const auto ticket = announce(quarantine_, ChangeKind::deleteFile, path, nullptr, held, unused);
    if (!ticket) {
      recordRemoval(statistics, path, ActionOutcome::failed);
      return RemoveResult::failed;
    }
    const int shell =
        os_.shFileOperation(os::FO_DELETE, shellPath(path), u"", os::FOF_NOCONFIRMATION | os::FOF_NOERRORUI);
    quarantine_.complete(*ticket, shellJournalOutcome(shell));
    recordRemoval(statistics, path, shellOutcome(shell), quarantine_.reference(*ticket));
    return RemoveResult::nothingToDo;
  }

  // A file is handled once per run: the table keeps the paths already removed or scheduled.
  // One that could not be removed stays out of it, so a later finding tries again.
  if (state_.removedPaths.size() < kRemovedPathSlots) state_.removedPaths.resize(kRemovedPathSlots);
  for (const std::u16string& known : state_.removedPaths) {
    if (!known.empty() && equalsNoCase(known, path)) {
      recordRemoval(statistics, path, ActionOutcome::skipped);
      return RemoveResult::nothingToDo;
    }
  }
  const auto handled = [&] {
    auto slot = std::find_if(state_.removedPaths.begin(), state_.removedPaths.end(),
                             [](const std::u16string& known) { return known.empty(); });
    if (slot == state_.removedPaths.end()) slot = state_.removedPaths.begin();  // full: the first entry gives way
    *slot = path;
    ++statistics.repairedOrRemovedFiles;
    return RemoveResult::done;
  };

  // The folders above the file stay as they are until it is gone: none is a link now, and
  // none can be swapped for one before the deletion.
  HeldFolders held(os_), unused(os_);
  const auto announced = announce(quarantine_, ChangeKind::deleteFile, path, nullptr, held, unused);
  if (!announced) {
    recordRemoval(statistics, path, ActionOutcome::failed);
    return RemoveResult::failed;
  }
  const ChangeTicket ticket = *announced;
  // How the removal ended, into the journal and the scan's record alike.
  const auto ended = [&](std::string_view result, ActionOutcome action) {
    quarantine_.complete(ticket, result);
    recordRemoval(statistics, path, action, quarantine_.reference(ticket));
  };
  const auto scheduled = [&] {
    ended(outcome::scheduled, ActionOutcome::scheduled);
    state_.rebootNeeded = true;
    return handled();
  };
  os_.setFileAttributes(path, os::FILE_ATTRIBUTE_NORMAL);
  if (os_.deleteFile(path)) {
    ended(outcome::done, ActionOutcome::done);
    return handled();
  }
  if (folders_.platform().platformId() != os::kPlatformWin9x) {
    // The system refuses the request without the rights to record it (administrator).
    if (!os_.moveFileEx(path, nullptr, os::MOVEFILE_DELAY_UNTIL_REBOOT)) {
      ended(outcome::failed, refusedOutcome(os_));
      return RemoveResult::failed;
    }
    return scheduled();
  }

  const auto ansiPath = os_.wideToAnsi(path, path.size() + 1);
  if (!ansiPath || !addWininitEntry("NUL=" + *ansiPath)) {
    ended(outcome::failed, ActionOutcome::failed);
    return ansiPath ? RemoveResult::failed : RemoveResult::nothingToDo;
  }
  return scheduled();
}

RenameResult FileRemoval::rename(ScanStatistics& statistics, const std::u16string& oldPath,
                                 const std::u16string& newPath) {
  if (folders_.isMissingOrPlainDirectory(oldPath)) return RenameResult::notDone;
  if (!os_.access(oldPath, 0)) {
    HeldFolders held(os_), heldTarget(os_);
    const auto ticket = announce(quarantine_, ChangeKind::renameFile, oldPath, &newPath, held, heldTarget);
    if (!ticket) {
      recordRename(statistics, oldPath, newPath, ActionOutcome::failed);
      return RenameResult::failed;
    }
    const int shell = os_.shFileOperation(os::FO_RENAME, shellPath(oldPath), shellPath(newPath), os::FOF_NOERRORUI);
    quarantine_.complete(*ticket, shellJournalOutcome(shell), shell == 0 ? &newPath : nullptr);
    recordRename(statistics, oldPath, newPath, shellOutcome(shell), quarantine_.reference(*ticket));
    return RenameResult::handedToShell;
  }

  HeldFolders held(os_), heldTarget(os_);
  const auto announced = announce(quarantine_, ChangeKind::renameFile, oldPath, &newPath, held, heldTarget);
  if (!announced) {
    recordRename(statistics, oldPath, newPath, ActionOutcome::failed);
    return RenameResult::failed;
  }
  const ChangeTicket ticket = *announced;
  // How the rename ended, into the journal and the scan's record alike.
  const auto ended = [&](std::string_view result, ActionOutcome action, const std::u16string* left = nullptr) {
    quarantine_.complete(ticket, result, left);
    recordRename(statistics, oldPath, newPath, action, quarantine_.reference(ticket));
  };
  const auto scheduled = [&] {
    ended(outcome::scheduled, ActionOutcome::scheduled);
    state_.rebootNeeded = true;
    ++statistics.renamedFiles;
    return RenameResult::done;
  };
  os_.setFileAttributes(oldPath, os::FILE_ATTRIBUTE_NORMAL);
  if (os_.moveFile(oldPath, newPath)) {
    ended(outcome::done, ActionOutcome::done, &newPath);
    ++statistics.renamedFiles;
    return RenameResult::done;
  }
  if (folders_.platform().platformId() != os::kPlatformWin9x) {
    if (!os_.moveFileEx(oldPath, &newPath, os::MOVEFILE_DELAY_UNTIL_REBOOT)) {
      ended(outcome::failed, refusedOutcome(os_));
      return RenameResult::failed;
    }
    return scheduled();
  }

  const auto ansiOld = os_.wideToAnsi(oldPath, oldPath.size() + 1);
  const auto ansiNew = os_.wideToAnsi(newPath, newPath.size() + 1);
  const bool named = ansiOld && ansiNew;
  if (!named || !addWininitEntry(*ansiNew + "=" + *ansiOld)) {
    ended(outcome::failed, ActionOutcome::failed);
    return named ? RenameResult::failed : RenameResult::notDone;
  }
  return scheduled();
}

}  // namespace purgant
