// Undoing a run: every change of its journal put back, the last change first.
//
// Files go back to their original paths, but never over a file that changed since the run:
// a file is replaced only when it still holds what the program left there (its
// fingerprint in the journal) and is left alone when it already holds the original.  A
// deletion or rename still waiting for the next start of Windows is taken out of the
// system's list of pending operations (NT family); on Windows 9x/ME the request lives in
// WININIT.INI, whose own entry puts its previous content back.  Registry values and keys
// are recreated as they were unless something else took their place since.  A registry hive
// of an offline Windows that the run kept whole goes back whole only when it is still byte
// for byte what the run left; otherwise its values and keys go back one by one, so that
// what was changed in it since the run stays.
//
// Portable: it reaches the system only through the seam, so the Windows program and an
// offline command can both use it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/Messages.h"
#include "clean/Cleaning.h"
#include "clean/Journal.h"

namespace purgant {

// One run in the store.
struct QuarantineRun {
  std::u16string name;  // the run folder's name
  std::string started;  // "YYYY-MM-DD hh:mm:ss"
  int changes = 0;      // journal entries
};

// What became of one journal entry.
struct RestoredItem {
  int id = 0;
  ChangeKind kind = ChangeKind::deleteFile;
  std::u16string location;
  bool restored = false;
  MessageId reason = MessageId::skipNotKept;  // why it was skipped
};

class Restore {
 public:
  explicit Restore(Cleaning& cleaning);

  // The runs in the store folder, oldest first (run folders are named by time); runs whose
  // journal cannot be read are left out.
  std::vector<QuarantineRun> listRuns(const std::u16string& storeFolder);
  // Puts back the changes of the journal at `journalPath` (its kept items lie next to it),
  // the last first, reporting each through `report`.  Nothing when the journal cannot be
  // read.  Entries whose change was never made need nothing and are not reported.
  std::optional<std::vector<RestoredItem>> restoreJournal(const std::u16string& journalPath,
                                                          const std::function<void(const RestoredItem&)>& report);

  // The exit code of a restore: 0 when everything was put back, 3 when something was
  // skipped, -11 when there was nothing to restore from (no such run, unreadable journal).
  static constexpr int kAllRestored = 0;
  static constexpr int kSomeSkipped = 3;
  static constexpr int kNoJournal = -11;

 private:
  RestoredItem restoreEntry(const JournalEntry& entry, const std::u16string& runFolder);
  RestoredItem restoreFile(const JournalEntry& entry, const std::u16string& runFolder);
  RestoredItem restoreRegistryValue(const JournalEntry& entry);
  RestoredItem restoreRegistryKey(const JournalEntry& entry);
  // Writes the kept original of `entry` to `destination` (through a temporary file next to
  // it), checking it against the journal's fingerprint; the reason when it cannot.
  std::optional<MessageId> writeKept(const JournalEntry& entry, const std::u16string& runFolder,
                                     const std::u16string& destination);
  // Takes `path` out of the pending operations of the next start (NT family).
  void cancelPendingOperation(const std::u16string& path);

  Cleaning& cleaning_;
  os::Os& os_;
};

}  // namespace purgant
