// The journal of one run's changes: what the program changed, where the original is kept,
// and how each change ended.  One journal per run, next to the run's kept items, in JSON
// Lines (docs/QUARANTINE.md gives the format): a header object on the first line, then one
// object per entry and state.  Records are only ever appended, so each costs one short
// write and a flush, and a crash can at worst tear the last line.
//
// An entry is written before its change is made ("outcome": "pending") and again when it is
// completed; the last record of an id wins.  A journal read after a crash therefore lists
// every change that may have happened.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace purgant {

// What a change did to the system.  A file deletion is one kind whether it happened at
// once or waits for the next start of Windows; the outcome tells which.
enum class ChangeKind {
  deleteFile,     // removed, or scheduled for removal
  renameFile,     // renamed, or scheduled for renaming
  repairFile,     // rewritten in place by a repair (W32/Stanit)
  rewriteFile,    // a text file replaced as a whole (hosts, hosts.bak, WININIT.INI, win.ini, system.ini)
  registryValue,  // a value deleted or replaced
  registryKey,    // a key deleted (kept with its whole subtree)
  hive,           // a registry hive file of an offline Windows, kept whole before its first
                  // change; its value and key changes are entries of their own
};

// The journal's name of a kind ("delete", "rename", ...), and back.
std::string_view changeKindName(ChangeKind kind);
std::optional<ChangeKind> changeKindFromName(std::string_view name);

// Outcomes an entry ends with.  "pending" means the change was about to be made when the
// journal was last written.
namespace outcome {
inline constexpr std::string_view pending = "pending";
inline constexpr std::string_view done = "done";            // made at once
inline constexpr std::string_view scheduled = "scheduled";  // waits for the next start of Windows
inline constexpr std::string_view failed = "failed";        // the system refused the change
inline constexpr std::string_view notMade = "not made";     // not attempted: the original could not be kept
}  // namespace outcome

// Size and SHA-256 of some file content.
struct Fingerprint {
  std::int64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

struct RegistryValueRecord {
  std::u16string name;
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
  friend bool operator==(const RegistryValueRecord&, const RegistryValueRecord&) = default;
};

// A key with everything below it.
struct RegistryKeyRecord {
  std::u16string name;  // the key's own name (the last part of its path)
  std::vector<RegistryValueRecord> values;
  std::vector<RegistryKeyRecord> subkeys;
  friend bool operator==(const RegistryKeyRecord&, const RegistryKeyRecord&) = default;
};

struct JournalEntry {
  int id = 0;  // 1, 2, ... in the order the changes were made
  ChangeKind kind = ChangeKind::deleteFile;
  std::string time;  // local time, "YYYY-MM-DD hh:mm:ss"
  std::u16string detector;
  std::string outcome{outcome::pending};

  // Files: the original location, and for a rename the new one.
  std::u16string path;
  std::u16string target;
  // The original was kept (files: copied and verified; registry: recorded).  When not,
  // `reason` says why.
  bool kept = false;
  std::string reason;
  // Files: the file in the run folder holding the transformed original, its size and hash
  // (of the original bytes), its attributes; false `existed` when a rewrite created the file.
  std::u16string stored;
  std::optional<Fingerprint> original;
  std::uint32_t attributes = 0;
  bool existed = true;
  // Files: what the change left at the original location (repair, rewrite) or at the new
  // one (rename); a restore only replaces a file that still matches it.
  std::optional<Fingerprint> left;
  // Files: the entry whose restore kept what then stood at `path` (an interrupted repair or
  // rewrite, whose original was written back over it); 0 for the cleaning's own changes.
  // A restore of the run leaves such an entry alone.
  int restoreOf = 0;
  // Hives: the run added values or keys to the hive.  A restore leaves what the cleaning
  // added, as on Windows (where additions are not journaled), so such a hive is never written
  // back whole: its entries are undone one by one.
  bool added = false;

  // Registry: root name ("HKEY_LOCAL_MACHINE"), key path below it, value name.
  std::u16string root, key, valueName;
  // Registry, on an offline Windows: the hive file the change was made in (its path, as a
  // `hive` entry names it); root and key then name that hive's key ("HKEY_USERS\<SID>\...").
  std::u16string hive;
  std::optional<RegistryValueRecord> value;     // registryValue: the value before the change
  std::optional<RegistryValueRecord> newValue;  // registryValue: what a replacement wrote
  std::optional<RegistryKeyRecord> tree;        // registryKey: the key before its deletion

  // "HKEY_...\key[\value]" for registry entries, the path for files.
  std::u16string location() const;
};

struct Journal {
  std::string run;      // the run folder's name
  std::string started;  // local time of the first change, "YYYY-MM-DD hh:mm:ss"
  // The identity of the volume behind each drive letter ("C:" -> the boot sector's serial),
  // where the run could read it (purgant-scan): a restore binds each letter to that volume.
  std::map<std::u16string, std::string> volumes;
  std::vector<JournalEntry> entries;
};

// The journal's lines (UTF-8, each ending in "\n"): the header, and one record of an entry.
// Texts that are not valid UTF-16 (an unpaired surrogate) are written with U+FFFD in its
// place; a name the system gave (a path, a registry key or value name) is then also written
// as its exact code units ("pathUnits"), and read back exactly.
std::string journalHeaderLine(const Journal& journal);
std::string journalEntryLine(const JournalEntry& entry);
// The whole journal as its lines.
std::string journalText(const Journal& journal);
// The journal from its text: the header and, for each id, its last record, in the order of
// the ids.  A line that cannot be read (a write torn by a crash) is passed over; nothing
// when the header is not one of this format.
std::optional<Journal> journalFromText(std::string_view text);

// UTF-16 from UTF-8 (invalid sequences become U+FFFD).
std::u16string fromUtf8(std::string_view text);

}  // namespace purgant
