// Undoing a run: every change of its journal put back, the last change first.
//
// Where the quarantine enforces security (Quarantine::enforceSecurity) a restore trusts only
// the program's own records: run folders, journals and kept files that pass
// checkStoreObject, kept files named "N.dat" inside their run folder, and kept bytes that
// match the journal's fingerprint before anything is written outside the store.  Every file
// is put back with the folders above it held (HeldFolders); a path through a link is
// skipped.
//
// Files go back to their original paths, but never over a file that changed since the run:
// a file is replaced only when it still holds what the program left there (its
// fingerprint in the journal) and is left alone when it already holds the original.  The
// one exception is a repair or rewrite left "pending" by a crash, which may be half made:
// its original is written back whatever the file holds, after what stands there is kept
// first, in the same run folder, as a new entry of that run's journal (`restoreOf`).  A
// deletion or rename still waiting for the next start of Windows is taken out of the
// system's list of pending operations (NT family); on Windows 9x/ME the request lives in
// WININIT.INI, whose own entry puts its previous content back.  Registry values and keys
// are recreated as they were unless something else took their place since.  A registry hive
// of an offline Windows that the run kept whole goes back whole only when it is still byte
// for byte what the run left and the run added nothing to it; otherwise its values and keys
// go back one by one, so that what was changed in it since the run stays, and so does what
// the run added (as on Windows, where additions are not journaled).
//
// Portable: it reaches the system only through the seam, so the Windows program and an
// offline command can both use it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Messages.h"
#include "clean/Cleaning.h"
#include "clean/Journal.h"

namespace purgant {

// One run in the store.
struct QuarantineRun {
  std::u16string name;    // the run folder's name
  std::string started;    // "YYYY-MM-DD hh:mm:ss"
  int changes = 0;        // journal entries
  std::u16string folder;  // the run folder's full path
};

// The run a restore of "LAST" takes: the one whose journal started latest; of two runs of
// the same second, the one with the higher folder suffix ("-2" after none).  Null when there
// are none.
const QuarantineRun* lastRun(const std::vector<QuarantineRun>& runs);

// A kept file's name as the journal may give it: "N.dat" with N digits, nothing else.
bool isKeptFileName(std::u16string_view stored);

// What became of one journal entry.
struct RestoredItem {
  int id = 0;
  ChangeKind kind = ChangeKind::deleteFile;
  std::u16string location;
  bool restored = false;
  MessageId reason = MessageId::skipNotKept;  // why it was skipped
  // The entry was left "pending": the run ended between announcing the change and
  // recording it as made, so the change may be half made.
  bool pending = false;
  // The journal entry (of the same run) that keeps what stood at the location before the
  // restore wrote the original over it; 0 when nothing had to be kept.
  int keptAs = 0;
};

class Restore {
 public:
  explicit Restore(Cleaning& cleaning);

  // The runs in the store folder, oldest first (run folders are named by time); runs whose
  // journal cannot be read are left out.  Where the quarantine enforces security, only run
  // folders and journals that pass checkStoreObject are listed.
  std::vector<QuarantineRun> listRuns(const std::u16string& storeFolder);
  // The runs of every store this system's quarantine may hold: with enforced security the
  // trusted stores below the store's base ("Purgant", and "Purgant-<time>" made beside an
  // untrusted one), else the quarantine's store folder.
  std::vector<QuarantineRun> listRuns();
  // Puts back the changes of the journal at `journalPath` (its kept items lie next to it),
  // the last first, reporting each through `report`.  Nothing when the journal cannot be
  // read.  Entries whose change was never made need nothing and are not reported.
  std::optional<std::vector<RestoredItem>> restoreJournal(const std::u16string& journalPath,
                                                          const std::function<void(const RestoredItem&)>& report);

  // Only lists what a restore would put back (every entry whose change was made, as a
  // RestoredItem not restored): nothing is written (/RESTORE with /SCANONLY).
  void listOnly(bool on) { listOnly_ = on; }

 private:
  RestoredItem restoreEntry(const JournalEntry& entry, const std::u16string& runFolder);
  RestoredItem restoreFile(const JournalEntry& entry, const std::u16string& runFolder);
  RestoredItem restoreRegistryValue(const JournalEntry& entry);
  RestoredItem restoreRegistryKey(const JournalEntry& entry);
  // Writes the kept original of `entry` to `destination` (through a temporary file next to
  // it), checking it against the journal's fingerprint; the reason when it cannot.
  std::optional<MessageId> writeKept(const JournalEntry& entry, const std::u16string& runFolder,
                                     const std::u16string& destination);
  // Keeps what stands at `entry.path` now as a new entry of the run's journal, pending,
  // before an interrupted change is undone over it; nothing when it cannot be kept.
  std::optional<JournalEntry> keepWhatStands(const JournalEntry& entry, const std::u16string& runFolder);
  // Records how the write over what keepWhatStands kept ended.
  void completeKept(JournalEntry& kept, bool written, const JournalEntry& entry);
  // Takes `path` out of the pending operations of the next start (NT family).
  void cancelPendingOperation(const std::u16string& path);
  bool enforced() const;

  Cleaning& cleaning_;
  os::Os& os_;
  bool listOnly_ = false;
  // The journal being restored, and the id its next entry takes.
  std::u16string journalPath_;
  int nextId_ = 1;
};

}  // namespace purgant
