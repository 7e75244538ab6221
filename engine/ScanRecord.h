// The itemised record of one scan, beside its counters: the drives walked, every finding,
// every action taken on a file, a process or the registry with its outcome, and everything
// that could not be scanned (with the system's error code).  It travels with the ScanStatistics, so the
// scanners and the cleaning operations fill it through the same path as the counters; the
// program turns it into the /JSON report (app/JsonReport.h), and any other front end that
// runs the scanners can do the same.
//
// Actions belong to the finding recorded last: the scanners record a finding right before
// they hand it to its detector's `clean`, and everything `clean` does happens before the
// next finding is recorded.
//
// Thread safety: the termination threads record their outcomes while the worker records
// too, so every member function takes the record's lock; readers get copies.  The lock is
// a spin lock: the Windows builds' thread model has no std::mutex, and a lock is held
// only for one push or one copy.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace purgant {

class SpinLock {
 public:
  void lock() {
    while (flag_.test_and_set(std::memory_order_acquire)) {
    }
  }
  void unlock() { flag_.clear(std::memory_order_release); }

 private:
  std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

// One finding: a file (or stream) whose sections hold a signature, or a process whose
// module holds one (processId != 0).
struct FindingItem {
  std::u16string detector;  // "Sober.P", "W32/Stanit.A", "TR.Agent.imh"
  std::u16string path;      // the file, or the module in which the signature matched
  std::uint32_t processId = 0;
  std::u16string image;  // a process finding's executable (its main module), when known
};

enum class ActionKind {
  remove,
  rename,
  terminate,
  repair,
  rewrite,              // an INI or hosts file (or its backup) written anew
  deleteRegistryValue,  // path: the key; value: the value's name
  setRegistryValue,     // added or replaced
  deleteRegistryKey,
  createRegistryKey,
  searchRegistryKey,  // the start-up entries of a key searched for `text`, to remove them
};
enum class ActionOutcome {
  done,               // carried out
  failed,             // tried and refused
  scheduled,          // waits for the next start of Windows
  skipped,            // not tried: handled before in this run, or only the shell could try
  notAppliedOffline,  // a step only the running Windows can take (its registry, a change at
                      // its next start, its shell), asked of a volume scanned from outside
  notApplied,         // a step on a registry hive of a volume scanned from outside that cannot
                      // be read (`reason` says why); the rest of the cleaning goes on
};

// The registry's actions name a key, not a file.
inline bool isRegistryAction(ActionKind kind) { return kind >= ActionKind::deleteRegistryValue; }

struct ActionItem {
  ActionKind kind = ActionKind::remove;
  ActionOutcome outcome = ActionOutcome::done;
  std::u16string path;     // remove, rename (old name), repair, rewrite; a terminated process's
                           // module; the full key of a registry action ("HKEY_LOCAL_MACHINE\\...")
  std::u16string newPath;  // rename
  std::u16string value;    // deleteRegistryValue, setRegistryValue: the value's name
  std::u16string text;     // searchRegistryKey: what the entries to remove contain
  std::string reason;      // notAppliedOffline, notApplied: why, where the system says more
                           // ("Windows 9x registry", "hive unreadable: ...")
  std::uint32_t processId = 0;
  // A registry step on the hives of a Windows scanned from outside: the hive files (as the
  // system names files, "C:\\Users\\ann\\NTUSER.DAT") that hold what it names, or that it
  // would reach; empty for a running Windows' registry.
  std::vector<std::u16string> hives;
  // Filled by the quarantine when the file was kept there before it went.
  std::optional<std::u16string> quarantine;
  // Index of the finding whose cleaning took this action (set by the record).
  std::optional<std::size_t> finding;
};

enum class NotScannedKind {
  file,          // a file or stream that could not be opened or read
  folder,        // a folder whose listing could not be opened
  reparsePoint,  // a folder that is a junction or link, deliberately not entered
  streams,       // a file whose alternate data streams could not be listed
  process,       // a process that could not be opened or whose modules could not be listed
  module,        // a module whose image could not be read
};
inline constexpr std::size_t kNotScannedKinds = 6;

struct NotScannedItem {
  NotScannedKind kind = NotScannedKind::file;
  std::u16string path;  // file, folder, stream owner, module; a process's name
  std::uint32_t processId = 0;
  std::uint32_t error = 0;  // the system's error code (0 where there is none)
};

class ScanRecord {
 public:
  // Items listed per scan; further ones are counted but not listed.
  static constexpr std::size_t kMaxListedNotScanned = 10000;

  // Start of a scan: everything goes.
  void clear();
  void setDrives(std::vector<std::u16string> drives);
  // Records a finding; the actions recorded after it belong to it.
  void addFinding(FindingItem finding);
  void addAction(ActionItem action);
  void addNotScanned(NotScannedItem item);

  std::vector<std::u16string> drives() const;
  std::vector<FindingItem> findings() const;
  std::vector<ActionItem> actions() const;
  std::vector<NotScannedItem> notScanned() const;
  // How many of one kind were met, listed or not.
  std::size_t notScannedCount(NotScannedKind kind) const;
  // Files, folders and links not followed; processes and modules.  (Stream lists are
  // counted by notScannedCount only: their file is counted as a file when it failed too.)
  std::size_t notScannedOnDisk() const;
  std::size_t notScannedInMemory() const;

 private:
  mutable SpinLock mutex_;
  std::vector<std::u16string> drives_;
  std::vector<FindingItem> findings_;
  std::vector<ActionItem> actions_;
  std::vector<NotScannedItem> notScanned_;
  std::size_t notScannedCounts_[kNotScannedKinds] = {};
};

}  // namespace purgant
