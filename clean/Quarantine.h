// The quarantine: before the cleaning changes anything it keeps the original here, so that
// every change of a run can be undone (clean/Restore.h).
//
// The store is "Purgant\Quarantine" in the common application-data folder, or in the
// program's own folder on systems without one (Windows 95/98 without the shell update).  Each
// run that changes something gets a folder named by the time of its first change
// ("20261214-133005", "-2" and so on appended when taken) holding its journal
// (journal.jsonl, clean/Journal.h) and the kept files ("1.dat", "2.dat", ... by entry id).
// Kept files are transformed with a fixed key stream (quarantineTransform) so that they can
// neither run nor be recognised again by a scan; the file pass skips the store anyway.
//
// Order of every change: begin...() keeps the original and appends the journal entry
// (flushed) as "pending"; the caller makes the change; complete() appends its outcome.  A
// crash in between leaves a pending entry that a restore still handles.
//
// What the callers promise: a repair or rewrite is made only when its ticket says `kept`;
// a deletion of a malware file is made even when its original could not be kept (the
// entry then says why).  The quarantine is used from one thread at a time (the worker).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clean/Journal.h"
#include "clean/StoreTrust.h"
#include "control/Folders.h"

namespace purgant {

// The journal's file name inside a run folder.
inline constexpr std::u16string_view kJournalFileName = u"journal.jsonl";

// XOR with the store's fixed key stream, from byte `offset` of a kept file on; applying it
// twice gives the original bytes back.
void quarantineTransform(std::uint8_t* data, std::size_t size, std::uint64_t offset);

// Size and SHA-256 of a file's content; nothing when it cannot be opened or read.
std::optional<Fingerprint> fingerprintOfFile(os::FileApi& files, std::u16string_view path);
// The same of the original bytes a kept file holds (transformed back).
std::optional<Fingerprint> keptFingerprint(os::FileApi& files, std::u16string_view path);

// A local time as the journal writes it: "YYYY-MM-DD hh:mm:ss".
std::string journalTime(const os::LocalTime& time);

// A file copied into the store.
struct CopyResult {
  std::optional<Fingerprint> fingerprint;  // of the original bytes
  std::string reason;                      // why it was not kept, when there is no fingerprint
};
// Copies `source` into the store as `stored` (created with `create`), transformed, flushed,
// then read back and compared by size and hash.
CopyResult keepCopy(os::FileApi& files, const std::u16string& source, const std::u16string& stored,
                    os::OpenMode create);
// Appends `line` to the journal at `journalPath` (opened with `mode`) and flushes it.
bool appendJournalLine(os::FileApi& files, const std::u16string& journalPath, std::string_view line,
                       os::OpenMode mode = os::OpenMode::createReadWrite);

// The store's folder for this system: "<common application data>\Purgant\Quarantine", or
// "<program folder>\Purgant\Quarantine"; nothing when neither can be named.
std::optional<std::u16string> quarantineStoreFolder(Folders& folders);
// The folder holding "Purgant" (the common application data, or the program's folder).
std::optional<std::u16string> quarantineStoreBase(Folders& folders);
// The stores a restore looks in, below `base`: "Purgant\Quarantine" and the fresh folders
// that took a new name beside an untrusted one at either level ("Purgant-<time>",
// "Quarantine-<time>").
std::vector<std::u16string> quarantineStoreCandidates(os::FileApi& files, const std::u16string& base);

// What a caller learns when it announces a change.
struct ChangeTicket {
  int id = 0;         // the journal entry (0: no entry could be written)
  bool kept = false;  // the original is kept (and the entry on disk)
};

// One completed change, as a run report names it: the run folder and the entry id locate
// the journal entry ("<run>#<id>").
struct ChangeRecord {
  std::u16string run;
  int id = 0;
  ChangeKind kind = ChangeKind::deleteFile;
  std::u16string location;
  std::string outcome;
  bool kept = false;
  std::u16string stored;  // full path of the kept copy (files), empty otherwise
};

// Told of every completed change (a run report).
class ChangeRecorder {
 public:
  virtual ~ChangeRecorder() = default;
  virtual void changeRecorded(const ChangeRecord& record) = 0;
};

class Quarantine {
 public:
  explicit Quarantine(Folders& folders);
  Quarantine(const Quarantine&) = delete;
  Quarantine& operator=(const Quarantine&) = delete;

  // The detector whose cleaning runs now; written into the entries that follow.
  void setDetector(std::u16string name) { detector_ = std::move(name); }
  void setRecorder(ChangeRecorder* recorder) { recorder_ = recorder; }

  // The store folder (also when nothing was kept yet): the one set by setStoreFolder, else
  // the one this run uses (a fresh one when the usual one was moved aside), else the
  // system's (quarantineStoreFolder).
  std::optional<std::u16string> storeFolder() {
    if (storeOverride_) return storeOverride_;
    if (!store_.empty()) return store_;
    return quarantineStoreFolder(folders_);
  }
  // On a system with file security (the NT family): the store is made only administrators
  // can write, an existing one is used only when it passes checkStoreObject (an untrusted
  // one is moved aside and a fresh one made), and every file change is made with the
  // folders above it held (HeldFolders).  Off on Windows 9x/ME and for offline volumes.
  void enforceSecurity(bool on) { enforceSecurity_ = on; }
  bool securityEnforced() const { return enforceSecurity_; }
  // What the store's checks did that the user must hear of (an untrusted store moved
  // aside, a fresh one made under a new name), one console line each; taken once.
  std::vector<std::u16string> takeNotices() { return std::exchange(notices_, {}); }
  // Whether the change `ticket` announces may be made: only once its journal entry is on
  // disk (the store could be made and written), or when what it changes is kept and
  // journaled by other means (a registry change of an offline volume: by its hive, which
  // records the change itself).  A refused change is counted.
  bool mayChange(const ChangeTicket& ticket) {
    if (ticket.id > 0 || (ticket.kept && registryKeptByHives_)) return true;
    ++refusedChanges_;
    return false;
  }
  // Changes refused so far because they could not be recorded.
  int refusedChanges() const { return refusedChanges_; }
  // The same, taken once (a scan's count; the next scan starts from 0).
  int takeRefusedChanges() { return std::exchange(refusedChanges_, 0); }
  // Holds the folders above `path` in `held` for a change about to be made (with enforced
  // security); false when one of them is a link or cannot be held, and the change must not
  // be made.
  bool holdFolders(HeldFolders& held, const std::u16string& path) const {
    return !enforceSecurity_ || !HeldFolders::refuses(held.hold(path));
  }
  // Keeps the originals in `folder` instead of the system's store (an offline command that
  // keeps them off the infected volume); to be set before the first change of the run.
  void setStoreFolder(std::u16string folder) { storeOverride_ = std::move(folder); }
  // The identities of the volumes behind the drive letters (Journal::volumes), for the
  // journal's header; to be set before the first change of the run.
  void setVolumes(std::map<std::u16string, std::string> volumes) { journal_.volumes = std::move(volumes); }
  // This run's folder; empty until the first change.
  const std::u16string& runFolder() const { return runFolder_; }
  const Journal& journal() const { return journal_; }
  // The kept copy of an entry (full path), empty when it has none.
  std::u16string keptCopy(int id) const;
  // How a run report names the entry of a kept original ("<run folder>#<id>"); nothing
  // when the original was not kept.
  std::optional<std::u16string> reference(const ChangeTicket& ticket) const;

  // A file about to be deleted, renamed (`target`: the new name) or repaired: its content
  // is copied into the store and verified.
  ChangeTicket beginFile(ChangeKind kind, const std::u16string& path, const std::u16string* target = nullptr);
  // A text file about to be replaced as a whole; a file that is not there yet is recorded
  // as such (kept: a restore removes what the program created).
  ChangeTicket beginRewrite(const std::u16string& path);
  // A registry value about to be deleted (`newValue` null) or replaced; `before` is its
  // content, nothing when it could not be read (`reason` says why).
  ChangeTicket beginRegistryValue(const std::u16string& root, const std::u16string& key,
                                  const std::u16string& valueName, const std::optional<RegistryValueRecord>& before,
                                  const RegistryValueRecord* newValue, std::string_view reason = {});
  // A registry key about to be deleted, with its whole subtree.
  ChangeTicket beginRegistryKey(const std::u16string& root, const std::u16string& key,
                                const std::optional<RegistryKeyRecord>& tree, std::string_view reason = {});

  // The registry of an offline Windows keeps its own: each hive file whole before its first
  // change (beginHive) and every change made in it (recordHiveChange), so the registry steps
  // make no entries of their own (their tickets say `kept`: the hive makes no change it
  // could not keep).  To be set before the first change of the run.
  void setRegistryKeptByHives(bool on) { registryKeptByHives_ = on; }
  // A hive file about to be changed for the first time in this run: copied into the store
  // like a file, its `left` for now the original.  complete() with the hive as `left` once
  // the run's changes to it are made fingerprints what the run left, so that a restore can
  // tell whether the hive changed since.
  ChangeTicket beginHive(const std::u16string& path);
  // A change now made in the hive at `hive` (done): a value replaced or deleted (`after`
  // nothing) or a key deleted (`tree`), named by the hive's own key.
  void recordHiveValue(const std::u16string& hive, const std::u16string& root, const std::u16string& key,
                       const std::u16string& valueName, const RegistryValueRecord& before,
                       const std::optional<RegistryValueRecord>& after);
  void recordHiveKey(const std::u16string& hive, const std::u16string& root, const std::u16string& key,
                     const RegistryKeyRecord& tree);
  // A value or key now added to the hive kept under `ticket` (beginHive): not an entry of its
  // own (nor on Windows), the hive's entry says so (JournalEntry::added) when next completed.
  void recordHiveAddition(const ChangeTicket& ticket);

  // Records how the change ended (outcome::done, scheduled, failed, notMade).  `left`: the
  // file the change left behind (a repaired or rewritten file, a renamed file's new name),
  // fingerprinted so that a restore can tell whether it changed since.
  void complete(const ChangeTicket& ticket, std::string_view outcome, const std::u16string* left = nullptr);

 private:
  bool ensureRunFolder();
  // Finds or makes the store (with the checks of enforceSecurity); empty when it cannot.
  std::u16string prepareStore();
  // Checks `name` below `parent` (held as `parentHandle`), moving it aside when it is not
  // trusted and making it fresh; the folder used (a new name when the old one cannot be
  // moved), held in `held`, or empty.
  std::u16string trustedFolder(const std::u16string& parent, const std::u16string& name, os::ScopedFile& parentHeld,
                               os::ScopedFile& held);
  JournalEntry& newEntry(ChangeKind kind);
  // beginFile once the run folder is there and the file's attributes are known.
  ChangeTicket keepFile(ChangeKind kind, const std::u16string& path, const std::u16string* target,
                        std::uint32_t attributes);
  // Appends `line` to the journal and flushes it; `first`: the header, which creates it.
  bool appendJournal(const std::string& line, bool first = false);
  // A change a hive made and kept (recordHiveValue, recordHiveKey): the next entry, done.
  void recordHiveChange(JournalEntry entry);
  // Adds the entry to the journal on disk; the ticket is kept only when that worked.
  ChangeTicket record(JournalEntry& entry);

  Folders& folders_;
  os::Os& os_;
  std::u16string detector_;
  ChangeRecorder* recorder_ = nullptr;
  std::optional<std::u16string> storeOverride_;
  std::u16string runFolder_;
  bool runFolderFailed_ = false;
  bool registryKeptByHives_ = false;
  bool enforceSecurity_ = false;
  std::u16string store_;
  // Held for the whole run: the store's folders and the run folder cannot be renamed or
  // replaced while the run keeps things there.
  os::ScopedFile baseHeld_, purgantHeld_, storeHeld_, runHeld_;
  std::vector<std::u16string> notices_;
  int refusedChanges_ = 0;
  Journal journal_;
};

// replaceWholeFile (clean/FileText.h) of a file whose previous content is kept first: false,
// and nothing written, when it cannot be kept or the replacement fails.
bool keepAndReplaceWholeFile(Quarantine& quarantine, os::FileApi& files, const std::u16string& path,
                             std::string_view bytes);

}  // namespace purgant
