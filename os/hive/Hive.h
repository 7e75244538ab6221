// One registry hive file of an offline Windows, read and changed through libhivex.
//
// A hive is checked whole when it is opened: the base block must be complete (its two
// sequence numbers equal: a dirty hive has the rest of its last write in .LOG1/.LOG2, which
// are not replayed here), libhivex must accept it, and a walk of every key must find no key
// twice (a cycle, or a key listed under two parents), no key nested deeper than Windows
// allows, and every value and its data readable inside the hive.  A hive that fails is kept
// with its reason ("hive unreadable: ..."), and every operation on it fails.
//
// Keys are named by their path below the hive's root, matched without regard to case.  A
// value's name is read exactly, also one with a NUL inside and one of UTF-16 that is not
// valid (an unpaired surrogate; read from its record, libhivex gives no text of it).
// libhivex writes every value of a key anew at each change of its values, by names it takes
// as C strings of UTF-8: a change that would write such a name (the value's own or another
// of the key's) is refused and the hive left as it is, but for a deletion, which takes the
// value out of its key's list itself (so that such a value cannot keep its neighbours from
// being cleaned), and such a value itself can be deleted too.
// Each change is its own transaction: the hive is read again first if its file changed on
// the volume since it was last read (a change made by someone else is built upon, never
// overwritten), the change is made in memory, and the whole hive is committed to a new file
// beside the old one that takes its place only once complete (VolumeFiles::replace).  A
// change that cannot be committed is dropped from memory too, and so is one whose new file
// does not pass the same checks as an opened hive.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/RegistryApi.h"
#include "os/hive/HiveChanges.h"
#include "os/hive/VolumeFiles.h"

namespace purgant::hive {

using KeyPath = std::vector<std::u16string>;

// The nesting Windows allows below a hive's root.
inline constexpr std::size_t kMaxKeyDepth = 512;

class Hive {
 public:
  // Opens `file` of `volume` (which must outlive the hive).
  Hive(VolumeFiles& volume, VolumePath file);
  ~Hive();
  Hive(const Hive&) = delete;
  Hive& operator=(const Hive&) = delete;

  const VolumePath& file() const { return file_; }
  // The file's path on the volume, names joined by '/', for messages.
  std::string displayPath() const;
  bool readable() const { return problem_.empty(); }
  // "hive unreadable: <reason>", or empty while the hive is readable.
  const std::string& problem() const { return problem_; }
  void setListener(HiveChangeListener* listener) { listener_ = listener; }

  // ---- reading (the hive as last read) -------------------------------------------------
  bool hasKey(const KeyPath& key) const;
  // Names of the subkeys, in the hive's order; nothing when the key is not there.
  std::optional<std::vector<std::u16string>> subkeys(const KeyPath& key) const;
  // Every value with its type and data as stored; nothing when the key is not there.
  std::optional<std::vector<os::RegistryEntry>> values(const KeyPath& key) const;
  std::optional<os::RegistryEntry> value(const KeyPath& key, std::u16string_view name) const;

  // ---- changing (each one committed to the file) --------------------------------------
  // Sets a value (replaced when there, added otherwise) with exactly this type and data.
  os::RegResult setValue(const KeyPath& key, const os::RegistryEntry& value);
  os::RegResult deleteValue(const KeyPath& key, std::u16string_view name);
  // Creates the key and any missing parents; `created` when one was added.
  os::RegResult createKey(const KeyPath& key, bool& created);
  // Deletes one key that has no subkeys (accessDenied for one that has, and for the root).
  os::RegResult deleteKey(const KeyPath& key);

 private:
  struct Handle;
  using Node = std::size_t;
  void load();
  // Why the hive file at `path` cannot be used, or nothing (then `out` holds it, opened
  // with libhivex's `flags`).
  static std::string examine(const std::string& path, int flags, std::unique_ptr<Handle>& out);
  void fail(std::string reason);
  std::optional<Node> find(const KeyPath& key) const;
  std::optional<Node> child(Node parent, std::u16string_view name) const;
  // Before a change: read again if the file changed, and let the listener keep it once.
  bool prepareChange();
  // After a change in memory: commit it to the volume, or read the file again.
  bool commit();
  // Deletes the value `name` of the key at `node` without libhivex: the value is taken out
  // of the key's list in a copy of the file, which is read back and put in place as a
  // commit puts its file; the hive is read again either way.
  bool removeFromList(Node node, std::u16string_view name);
  void notify(HiveChange change);

  VolumeFiles& volume_;
  VolumePath file_;
  std::unique_ptr<HiveFile> opened_;
  std::unique_ptr<Handle> hive_;
  FileStamp stamp_;
  std::string problem_;
  HiveChangeListener* listener_ = nullptr;
  bool originalKept_ = false;
};

// The names of a backslash path, empty ones left out.
KeyPath splitKeyPath(std::u16string_view path);

// UTF-16 text of a libhivex UTF-8 name; bytes that are no UTF-8 are taken as Latin-1.
std::u16string fromUtf8(std::string_view text);

}  // namespace purgant::hive
