/*
 * Answers the seam's Windows file calls from NTFS volumes through libntfs-3g. A path is parsed,
 * its drive letter picks a volume, and resolve walks the folders by record number through a small
 * cache of sorted name lists; the calls then open the inode the walk ended at. Handles index maps
 * of open files, listings and backup passes, guarded by one recursive mutex. Changes need a volume
 * opened for writing, and those that alter names drop the cached list of the folder concerned.
 * Failures go to a per-thread last error, and what cannot be read is also collected in a list.
 */
#include "os/ntfs/NtfsFiles.h"

#include "os/ScopedHandle.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstddef>
#include <cstring>

#include "base/Text.h"
#include "os/BackupStream.h"
#include "os/FileText.h"
#include "os/ProfileText.h"
#include "os/ntfs/NtfsInternal.h"

extern "C" {
#include <ntfs-3g/security.h>
}

namespace purgant::ntfs {

namespace {

// Set through fail() and put back by removeCreated. A call that succeeds does not clear it, so it
// has meaning only after a failed one. Being thread-local, it keeps one thread's failure from
// overwriting another's, as GetLastError does on Windows.
thread_local std::uint32_t lastError = 0;

// Folders whose names are kept for lookups; a walk needs its current folder and a few above.
constexpr std::size_t kKeptFolders = 64;
// The reparse tag of files compressed by the Windows overlay filter.
constexpr std::uint32_t kWofTag = 0x80000017;
// The attributes SetFileAttributesW may change.
constexpr std::uint32_t kSettableAttributes = 0x1 | 0x2 | 0x4 | 0x20 | 0x100 | 0x1000 | 0x2000;

// Turns an errno left by libntfs-3g into a Windows error code. EIO and EINVAL both count as
// damage, and whatever is not listed, such as ENOSPC, becomes ERROR_ACCESS_DENIED. Pass errno
// before another library call can change it.
std::uint32_t windowsError(int error) {
  switch (error) {
    case ENOENT: return os::ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return os::ERROR_PATH_NOT_FOUND;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EIO:
    case EINVAL: return ERROR_FILE_CORRUPT;
    case EOPNOTSUPP: return os::ERROR_NOT_SUPPORTED;
    default: return os::ERROR_ACCESS_DENIED;
  }
}

// A name of `length` UTF-16LE code units.  It is read byte by byte: a record written by
// someone else can place a name at any offset, also an odd one.
std::u16string fromNtfs(const void* name, std::size_t length) {
  const auto* bytes = static_cast<const std::uint8_t*>(name);
  std::u16string out(length, u'\0');
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return out;
}

std::vector<ntfschar> toNtfs(std::u16string_view name) {
  std::vector<ntfschar> out(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) out[i] = cpu_to_le16(static_cast<u16>(name[i]));
  return out;
}

// Folds case with the volume's own table, the one NTFS itself compares names by, and leaves
// characters beyond the table as they are. The result is the key for sorting and looking up names,
// so both sides of a comparison have to come from this function with the same volume.
std::u16string upperCase(const ntfs_volume* vol, std::u16string_view name) {
  std::u16string out(name);
  for (char16_t& c : out) {
    if (c < vol->upcase_len) c = static_cast<char16_t>(le16_to_cpu(vol->upcase[c]));
  }
  return out;
}

// Owners of libntfs-3g's objects.
struct InodeCloser {
  void operator()(ntfs_inode* ni) const { ntfs_inode_close(ni); }
};
using Inode = std::unique_ptr<ntfs_inode, InodeCloser>;
struct AttrCloser {
  void operator()(ntfs_attr* na) const { ntfs_attr_close(na); }
};
using Attr = std::unique_ptr<ntfs_attr, AttrCloser>;

// The bits of a field of a record that the library types as an enumeration, which a record
// written by someone else can hold any value in: they are copied, never loaded as the
// enumeration (a value none of its names has would be undefined).
template <typename Field>
std::uint32_t bitsOf(const Field& field) {
  // Keeps the copy below from reading past a smaller field or dropping part of a larger one.
  static_assert(sizeof(Field) == sizeof(std::uint32_t));
  std::uint32_t raw = 0;
  std::memcpy(&raw, &field, sizeof raw);
  return raw;
}

bool isDirectory(const ntfs_inode* ni) {
  // The record is packed: its field is copied from its offset.
  std::uint16_t flags = 0;
  static_assert(sizeof ni->mrec->flags == sizeof flags);
  std::memcpy(&flags, reinterpret_cast<const std::uint8_t*>(ni->mrec) + offsetof(MFT_RECORD, flags), sizeof flags);
  // No byte swap is needed: the library defines the constant in the record's little-endian form,
  // and the copied bits are still in that form.
  return (flags & MFT_RECORD_IS_DIRECTORY) != 0;
}

// What a file is for reading.
enum class Kind { plain, reparse, wof, encrypted };

// A file's attribute flags (FILE_ATTR_FLAGS) as its record holds them.
std::uint32_t flagsOf(const ntfs_inode* ni) { return le32_to_cpu(bitsOf(ni->flags)); }

// Changes the inode in memory only. The caller marks it dirty and syncs it, as setFileAttributes
// does, or the change does not reach the volume.
void setFlags(ntfs_inode* ni, std::uint32_t flags) {
  const std::uint32_t stored = cpu_to_le32(flags);
  std::memcpy(&ni->flags, &stored, sizeof stored);
}

// Decides by the attribute flags and, for a reparse point, by its tag. The reparse flag is tested
// first, so a file that is also encrypted counts as a reparse point. A tag that is missing,
// unreadable or shorter than four bytes stays 0 and gives Kind::reparse, the stricter answer,
// since a WOF file's named streams may still be read.
Kind kindOf(ntfs_inode* ni) {
  const std::uint32_t flags = flagsOf(ni);
  if (flags & FILE_ATTR_REPARSE_POINT) {
    s64 size = 0;
    void* data = ntfs_attr_readall(ni, AT_REPARSE_POINT, AT_UNNAMED, 0, &size);
    std::uint32_t tag = 0;
    if (data && size >= 4) tag = le32_to_cpu(static_cast<const REPARSE_POINT*>(data)->reparse_tag);
    // The library allocates this buffer with malloc and leaves it to the caller; free accepts the
    // null of a failed read.
    std::free(data);
    return tag == kWofTag ? Kind::wof : Kind::reparse;
  }
  if (flags & FILE_ATTR_ENCRYPTED) return Kind::encrypted;
  return Kind::plain;
}

// Keeps the low 16 bits and takes the directory bit from the record header instead of the flags. A
// folder with flags 0x10000020 gives 0x20, then 0x30 with the directory bit. With no bit left the
// answer is FILE_ATTRIBUTE_NORMAL, because Windows does not report 0.
std::uint32_t attributesOf(ntfs_inode* ni) {
  std::uint32_t attributes = flagsOf(ni) & 0xFFFF;
  attributes &= ~std::uint32_t{os::FILE_ATTRIBUTE_DIRECTORY};
  if (isDirectory(ni)) attributes |= os::FILE_ATTRIBUTE_DIRECTORY;
  if (attributes == 0) attributes = os::FILE_ATTRIBUTE_NORMAL;
  return attributes;
}

// A path split into its volume, its components and a stream name.
struct Parsed {
  char16_t letter = 0;
  std::vector<std::u16string> components;
  std::u16string stream;  // empty: the unnamed data stream
  bool valid = false;
};

// Splits an absolute path: "C:\a\b.txt:s" gives the letter C, the components "a" and "b.txt" and
// the stream "s". The early returns leave valid false, so the other fields count only when it is
// true. "C:" and "C:\" are both valid, with no components, and mean the root.
Parsed parse(std::u16string_view path) {
  Parsed p;
  if (path.starts_with(u"\\\\?\\")) path.remove_prefix(4);
  if (path.size() < 2 || path[1] != u':') return p;
  p.letter = toUpper(path[0]);
  std::u16string_view rest = path.substr(2);
  // "C:name" is relative to a current folder on that drive, which does not exist here.
  if (!rest.empty() && rest.front() != u'\\') return p;
  std::size_t at = 0;
  while (at < rest.size()) {
    const std::size_t end = std::min(rest.find(u'\\', at), rest.size());
    const std::u16string_view part = rest.substr(at, end - at);
    // Empty parts come from doubled or trailing backslashes and are skipped, so "C:\a\\b\" equals
    // "C:\a\b".
    if (!part.empty()) {
      // Refused instead of resolved: the walk only goes down, and each component has to be a real
      // name in its folder.
      if (part == u"." || part == u"..") return p;
      p.components.emplace_back(part);
    }
    at = end + 1;
  }
  if (!p.components.empty()) {
    std::u16string& last = p.components.back();
    const std::size_t colon = last.find(u':');
    if (colon != std::u16string::npos) {
      std::u16string stream = last.substr(colon + 1);
      last.resize(colon);
      // A type may follow the stream name, but only $DATA: "b.txt:s:$DATA" leaves "s", and
      // "b.txt::$DATA" leaves an empty name, the unnamed stream.
      const std::size_t type = stream.find(u':');
      if (type != std::u16string::npos) {
        if (!equalsNoCase(stream.substr(type), u":$DATA")) return p;
        stream.resize(type);
      }
      if (last.empty() || stream.find(u':') != std::u16string::npos) return p;
      p.stream = std::move(stream);
    }
  }
  // Only the last component can carry a stream. A colon further up would otherwise be looked up as
  // part of a folder's name.
  for (std::size_t i = 0; i + 1 < p.components.size(); ++i) {
    if (p.components[i].find(u':') != std::u16string::npos) return p;
  }
  p.valid = true;
  return p;
}

// Called by ntfs_readdir once per index entry, with the FolderNames to fill as its context.
// Returning 0 asks for the next entry, so skipping a name also returns 0.
int collectName(void* context, const ntfschar* name, const int length, const int type, const s64, const MFT_REF mref,
                const unsigned) {
  auto* names = static_cast<FolderNames*>(context);
  if (type == FILE_NAME_DOS) return 0;  // the short alias of a name listed under its long form
  if (MREF(mref) < FILE_first_user) return 0;  // the system files of the root
  FolderEntry entry;
  entry.name = fromNtfs(name, static_cast<std::size_t>(length));
  if (entry.name == u"." || entry.name == u"..") return 0;  // made up by ntfs_readdir
  // The whole reference is kept, with its sequence number, so that opening a record since reused
  // for another file can be detected. Cache keys and comparisons use MREF, the record number
  // alone.
  entry.reference = mref;
  names->push_back(std::move(entry));
  return 0;
}

}  // namespace

// A file or stream opened through the seam.
struct OpenFile {
  Volume::State* volume = nullptr;
  std::u16string path;
  // Declared before data on purpose: members are destroyed in reverse order, and the attribute has
  // to be closed while its inode is still open.
  Inode inode;
  Attr data;  // null for a folder or a backup-read open
  s64 position = 0;
  bool writable = false;
};

// A listing is taken whole by findFirstFile, so later changes to the folder do not disturb
// findNextFile.
struct Search {
  std::vector<os::FindData> entries;
  std::size_t next = 0;
};

// One BackupRead pass over a file's named streams.
struct Backup {
  struct Record {
    std::vector<std::uint8_t> head;
    std::u16string name;
    std::uint64_t size = 0;
  };
  // The handle, not a pointer: each backupRead call looks the file up again. The data member below
  // belongs to that file's inode, which is why closeFile drops the passes of a file before the
  // file itself.
  os::Handle file = 0;
  std::vector<Record> records;
  std::size_t record = 0;
  std::uint64_t offset = 0;  // within the record: head, then data
  Attr data;                 // the current record's stream, opened when its data is read
};

// A resolved path: the chain of folders from the root and what the last component names.
struct Resolved {
  Volume::State* volume = nullptr;
  // When found is false the chain ends at the folder that would hold the missing name, so
  // chain.back() is then the parent to create in. When found is true the parent is the element
  // before the last.
  std::vector<MFT_REF> chain;  // the root first; the last is the named object's
  FolderEntry entry;           // the named object's entry in its folder (empty name: the root)
  std::u16string stream;
  bool found = false;          // false: all but the last component were found
  std::u16string lastName;     // the last component as asked (for creating it)
};

struct NtfsFiles::Impl {
  // Recursive because public calls use one another with the lock held: moveFileEx calls moveFile,
  // deleteFile and getFileAttributes. The methods of Impl take no lock themselves and rely on
  // their caller to hold it.
  mutable std::recursive_mutex mutex;
  std::map<char16_t, std::unique_ptr<Volume>> drives;
  std::map<os::Handle, std::unique_ptr<OpenFile>> files;
  std::map<os::Handle, std::unique_ptr<Search>> searches;
  std::map<std::uintptr_t, std::unique_ptr<Backup>> backups;
  std::vector<NotReadable> notReadable;
  // Files and searches draw from this one counter, so a handle cannot stand for both. Numbers are
  // not handed out again after a close, so a stale handle finds nothing in the maps.
  os::Handle nextHandle = 0x50000000;
  // Starts at 1 because a context of 0 is how backupRead recognises a new pass.
  std::uintptr_t nextBackup = 1;
  // setNewItemSecurity: the folder whose new files and folders get these descriptors.
  std::u16string protectedFolder;
  std::vector<std::uint8_t> folderSecurity, fileSecurity;

  // Gives what was just created at `path` its descriptor when it lies in the protected folder.
  bool secureNew(Volume::State& v, ntfs_inode* ni, std::u16string_view path, bool folder) {
    if (path.starts_with(u"\\\\?\\")) path.remove_prefix(4);
    const std::u16string_view base = protectedFolder;
    // The character after the prefix must be a backslash or the end. With "C:\Store" as the base,
    // "C:\Store" and "C:\Store\x" are inside, and "C:\Stored" is not. An empty base switches the
    // whole feature off.
    const bool inside = !base.empty() && path.size() >= base.size() && equalsNoCase(path.substr(0, base.size()), base) &&
                        (path.size() == base.size() || path[base.size()] == u'\\');
    if (!inside) return true;
    const std::vector<std::uint8_t>& descriptor = folder ? folderSecurity : fileSecurity;
    SECURITY_CONTEXT scx{};
    scx.vol = v.vol;
    return ntfs_set_ntfs_acl(&scx, ni, reinterpret_cast<const char*>(descriptor.data()), descriptor.size(), 0) == 0 ||
           fail(windowsError(errno));
  }

  // What was just created at `path` (and closed) but could not be given its descriptor goes
  // again, so that no store object is left behind unprotected; the error stays.
  void removeCreated(std::u16string_view path) {
    // Resolving and removing may set errors of their own; the caller has to report why the
    // descriptor could not be set.
    const std::uint32_t error = lastError;
    Resolved r;
    if (resolveExisting(path, r)) removeName(r, path, true);
    lastError = error;
  }

  // Only collects: it leaves lastError alone, so callers that fail as well call fail() too.
  // Entries are not merged, and a path met twice is listed twice.
  void note(const std::u16string& path, std::string_view reason, std::uint32_t error) {
    notReadable.push_back({path, std::string(reason), error});
  }
  // Always false, so that a check can end in "|| fail(...)" or "return fail(...)" and record the
  // reason on the way out.
  bool fail(std::uint32_t error) {
    lastError = error;
    return false;
  }

  // The names of a folder, listed once and kept; null (lastError set) when it cannot be.
  std::shared_ptr<const FolderNames> folder(Volume::State& v, MFT_REF reference, const std::u16string& path) {
    // The cache is keyed by record number and not by path, so spellings that differ in case share
    // one list.
    const std::uint64_t number = MREF(reference);
    if (const auto it = v.folders.find(number); it != v.folders.end()) return it->second;
    Inode dir(ntfs_inode_open(v.vol, reference));
    if (!dir) {
      note(path, kDamaged, ERROR_FILE_CORRUPT);
      fail(ERROR_FILE_CORRUPT);
      return nullptr;
    }
    if (!isDirectory(dir.get())) {
      fail(os::ERROR_PATH_NOT_FOUND);
      return nullptr;
    }
    // Links and other special folders are refused, since what they show would come from elsewhere.
    // The root is exempt because every path starts there.
    if (number != FILE_root && kindOf(dir.get()) != Kind::plain) {
      note(path, kReparseNotFollowed, os::ERROR_ACCESS_DENIED);
      fail(os::ERROR_ACCESS_DENIED);
      return nullptr;
    }
    auto names = std::make_shared<FolderNames>();
    s64 position = 0;
    // A failed listing is dropped whole and not cached, so a half-read folder cannot make existing
    // files look missing; the next lookup tries again.
    if (ntfs_readdir(dir.get(), &position, names.get(), collectName) != 0) {
      note(path, kDamaged, ERROR_FILE_CORRUPT);
      fail(ERROR_FILE_CORRUPT);
      return nullptr;
    }
    for (FolderEntry& e : *names) e.key = upperCase(v.vol, e.name);
    // Sorted by folded key for the binary search in resolve. The stable sort keeps names with
    // equal keys in the order the index gave them, which decides the match when no spelling is
    // exact.
    std::stable_sort(names->begin(), names->end(),
                     [](const FolderEntry& a, const FolderEntry& b) { return a.key < b.key; });
    // The whole cache goes once it is full; there is no order of use to maintain. Callers hold a
    // shared_ptr, so a list they are still reading survives this.
    if (v.folders.size() >= kKeptFolders) v.folders.clear();
    v.folders[number] = names;
    return names;
  }

  // Resolves `path`; false (lastError set) when a folder on the way is missing or refused.
  // With `found` false, all but the last component exist.
  bool resolve(std::u16string_view path, Resolved& out) {
    // Walks from the root, one component at a time. Each step lists the folder at the end of the
    // chain, finds the name and appends its record. A missing folder on the way fails with
    // ERROR_PATH_NOT_FOUND, while only a missing last name is still a success with found false,
    // which creating calls need.
    const Parsed parsed = parse(path);
    if (!parsed.valid) return fail(os::ERROR_PATH_NOT_FOUND);
    const auto drive = drives.find(parsed.letter);
    if (drive == drives.end()) return fail(os::ERROR_PATH_NOT_FOUND);
    Volume::State& v = drive->second->state();
    out.volume = &v;
    out.stream = parsed.stream;
    out.chain.assign(1, MK_MREF(FILE_root, 0));
    out.found = true;
    std::u16string walked(1, parsed.letter);
    walked += u':';
    for (std::size_t i = 0; i < parsed.components.size(); ++i) {
      const std::u16string& name = parsed.components[i];
      const bool last = i + 1 == parsed.components.size();
      // The path is only for notes: "C:" is shown as "C:\", and deeper folders as they are.
      const auto names = folder(v, out.chain.back(), walked.size() == 2 ? walked + u"\\" : walked);
      if (!names) return false;
      walked += u'\\';
      walked += name;
      const std::u16string key = upperCase(v.vol, name);
      auto it = std::lower_bound(names->begin(), names->end(), key,
                                 [](const FolderEntry& e, const std::u16string& k) { return e.key < k; });
      const FolderEntry* match = nullptr;
      // NTFS can hold names that differ only in case. All entries with the key are visited and an
      // exact spelling wins: with "Readme" and "README" present, "README" finds the second, and
      // "readme" takes the first.
      for (; it != names->end() && it->key == key; ++it) {
        if (!match || it->name == name) match = &*it;
      }
      if (!match) {
        if (!last) return fail(os::ERROR_PATH_NOT_FOUND);
        out.found = false;
        out.lastName = name;
        return true;
      }
      // A folder reached again below itself can only come from a damaged index; without this check
      // a recursive walk would not end. With a handful of records in the chain, a linear scan is
      // enough.
      for (const MFT_REF above : out.chain) {
        if (MREF(above) == MREF(match->reference)) {
          note(walked, kFolderCycle, ERROR_FILE_CORRUPT);
          return fail(ERROR_FILE_CORRUPT);
        }
      }
      out.chain.push_back(match->reference);
      // Copied, because match points into a list that may leave the cache and be freed when names
      // goes out of scope.
      out.entry = *match;
    }
    return true;
  }

  // For calls that need the object itself: a missing last name, which resolve accepts, becomes
  // ERROR_FILE_NOT_FOUND.
  bool resolveExisting(std::u16string_view path, Resolved& out) {
    if (!resolve(path, out)) return false;
    return out.found || fail(os::ERROR_FILE_NOT_FOUND);
  }

  // Opens the inode a resolved path names; null (noted, lastError set) when it is damaged.
  Inode openInode(const Resolved& r, std::u16string_view path) {
    Inode ni(ntfs_inode_open(r.volume->vol, r.chain.back()));
    if (!ni) {
      note(std::u16string(path), kDamaged, ERROR_FILE_CORRUPT);
      fail(ERROR_FILE_CORRUPT);
    }
    return ni;
  }

  // Whether an inode may be read: reparse points, EFS and WOF files are not (noted).  A
  // WOF file's named streams are stored as they are: only its unnamed stream is refused.
  bool readable(ntfs_inode* ni, bool unnamedData, std::u16string_view path) {
    switch (kindOf(ni)) {
      case Kind::plain: return true;
      case Kind::reparse:
        note(std::u16string(path), kReparseNotFollowed, os::ERROR_ACCESS_DENIED);
        return fail(os::ERROR_ACCESS_DENIED);
      case Kind::encrypted:
        note(std::u16string(path), kEncrypted, os::ERROR_ACCESS_DENIED);
        return fail(os::ERROR_ACCESS_DENIED);
      case Kind::wof:
        if (!unnamedData) return true;
        note(std::u16string(path), kWofCompressed, os::ERROR_NOT_SUPPORTED);
        return fail(os::ERROR_NOT_SUPPORTED);
    }
    return false;
  }

  bool writableVolume(const Resolved& r) {
    return r.volume->access == Access::write || fail(ERROR_WRITE_PROTECT);
  }

  // Compares volume and record number, not paths, so another hard link or another stream of the
  // same file counts as in use. It sees only the handles of this object, including backup-read
  // ones.
  bool inUse(const Volume::State* v, std::uint64_t number) const {
    return std::any_of(files.begin(), files.end(), [&](const auto& f) {
      return f.second->volume == v && f.second->inode && f.second->inode->mft_no == number;
    });
  }

  // To be called whenever a name in the folder is added or removed. Otherwise lookups would go on
  // finding a removed name or missing a new one.
  void forgetFolder(Volume::State& v, MFT_REF folder) { v.folders.erase(MREF(folder)); }

  os::Handle add(std::unique_ptr<OpenFile> file) {
    const os::Handle h = nextHandle++;
    files[h] = std::move(file);
    return h;
  }

  OpenFile* fileOf(os::Handle h) const {
    const auto it = files.find(h);
    return it == files.end() ? nullptr : it->second.get();
  }

  bool removeName(const Resolved& r, std::u16string_view path, bool folders = false);
};

NtfsFiles::NtfsFiles() : impl_(std::make_unique<Impl>()) {}

NtfsFiles::~NtfsFiles() {
  // Everything still open goes before the volumes it belongs to.
  std::lock_guard lock(impl_->mutex);
  // Backup passes hold attributes of the files' inodes, and those inodes belong to the volumes, so
  // the order runs from the dependent to its owner.
  impl_->backups.clear();
  impl_->files.clear();
  impl_->searches.clear();
  impl_->drives.clear();
}

// Takes ownership and replaces a volume already mapped to the letter. Open files hold raw pointers
// into their volume, so the precondition for a replacement is that none of its files is open.
void NtfsFiles::mapVolume(char16_t letter, std::unique_ptr<Volume> volume) {
  std::lock_guard lock(impl_->mutex);
  impl_->drives[toUpper(letter)] = std::move(volume);
}

// The pointer stays owned by the map: it is valid until the letter is mapped again or this object
// is destroyed. Null for an unmapped letter.
Volume* NtfsFiles::volume(char16_t letter) {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->drives.find(toUpper(letter));
  return it == impl_->drives.end() ? nullptr : it->second.get();
}

std::vector<NotReadable> NtfsFiles::notReadable() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->notReadable;
}

// Trailing backslashes are removed because secureNew expects the separator right after the stored
// folder. "C:\Store\" would otherwise not match "C:\Store\x". An empty folder ends the protection.
void NtfsFiles::setNewItemSecurity(std::u16string folder, std::vector<std::uint8_t> forFolders,
                                   std::vector<std::uint8_t> forFiles) {
  std::lock_guard lock(impl_->mutex);
  while (!folder.empty() && folder.back() == u'\\') folder.pop_back();
  impl_->protectedFolder = std::move(folder);
  impl_->folderSecurity = std::move(forFolders);
  impl_->fileSecurity = std::move(forFiles);
}

std::size_t NtfsFiles::openHandles() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->files.size() + impl_->searches.size() + impl_->backups.size();
}

std::optional<std::vector<std::u16string>> NtfsFiles::getLogicalDriveStrings(std::size_t capacity) {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::u16string> roots;
  // Counted as Windows fills its buffer: four characters per drive ("C:\" and a terminator) and
  // one final terminator. Two drives need 9, so a capacity of 8 gives nothing.
  std::size_t needed = 1;
  for (const auto& [letter, volume] : impl_->drives) {
    roots.push_back(std::u16string(1, letter) + u":\\");
    needed += 4;
  }
  if (needed > capacity) return std::nullopt;
  return roots;
}

std::uint32_t NtfsFiles::getDriveType(std::u16string_view root) {
  std::lock_guard lock(impl_->mutex);
  if (root.empty() || !impl_->drives.count(toUpper(root[0]))) return os::DRIVE_NO_ROOT_DIR;
  return os::DRIVE_FIXED;
}

std::optional<std::uint32_t> NtfsFiles::getVolumeFlags(std::u16string_view root) {
  std::lock_guard lock(impl_->mutex);
  if (root.empty() || !impl_->drives.count(toUpper(root[0]))) return std::nullopt;
  return os::FILE_NAMED_STREAMS;
}

// A mask lists a folder, and a path without one looks up a single file or stream. Both fill a
// Search, and the first entry goes out at once, so next starts at 1. Entries are complete before
// the handle exists, and a failure therefore leaves nothing to close.
os::Handle NtfsFiles::findFirstFile(std::u16string_view pattern, os::FindData& out) {
  std::lock_guard lock(impl_->mutex);
  Impl& m = *impl_;
  std::u16string_view p = pattern;
  if (p.starts_with(u"\\\\?\\")) p.remove_prefix(4);
  const std::size_t slash = p.rfind(u'\\');
  if (slash == std::u16string_view::npos) return m.fail(os::ERROR_PATH_NOT_FOUND), 0;
  const std::u16string_view mask = p.substr(slash + 1);
  auto search = std::make_unique<Search>();
  if (mask.find_first_of(u"*?") != std::u16string_view::npos) {
    // Only the masks the program uses: everything.
    if (mask != u"*.*" && mask != u"*") return m.fail(os::ERROR_INVALID_PARAMETER), 0;
    const std::u16string folderPath(p.substr(0, slash));
    Resolved r;
    if (!m.resolveExisting(folderPath, r)) return 0;
    if (!r.stream.empty()) return m.fail(os::ERROR_PATH_NOT_FOUND), 0;
    const auto names = m.folder(*r.volume, r.chain.back(), folderPath.size() == 2 ? folderPath + u"\\" : folderPath);
    if (!names) return 0;
    // Windows lists "." and ".." in every folder but the root, whose chain has one element.
    if (r.chain.size() > 1) {
      for (const char16_t* dots : {u".", u".."}) {
        os::FindData d;
        d.attributes = os::FILE_ATTRIBUTE_DIRECTORY;
        d.name = dots;
        search->entries.push_back(std::move(d));
      }
    }
    const std::u16string prefix = folderPath + (folderPath.size() == 2 ? u"\\" : u"\\");
    for (const FolderEntry& e : *names) {
      // Such a name cannot be written in a path: "a:b" would be parsed as stream "b" of file "a".
      // It is noted, with no error code, and left out of the listing.
      if (e.name.find_first_of(u"\\:") != std::u16string::npos) {
        m.note(prefix + e.name, kNameNoPathNames, 0);
        continue;
      }
      Inode ni(ntfs_inode_open(r.volume->vol, e.reference));
      // One damaged record costs only its own entry; the rest of the folder is still listed.
      if (!ni) {
        m.note(prefix + e.name, kDamaged, ERROR_FILE_CORRUPT);
        continue;
      }
      os::FindData d;
      d.name = e.name;
      d.attributes = attributesOf(ni.get());
      if (!isDirectory(ni.get())) {
        const std::uint64_t size = static_cast<std::uint64_t>(std::max<s64>(ni->data_size, 0));
        d.sizeLow = static_cast<std::uint32_t>(size);
        // The 64-bit size is split in two: 5 GiB is 0x140000000, so the high part is 1 and the low
        // part 0x40000000.
        d.sizeHigh = static_cast<std::uint32_t>(size >> 32);
      }
      search->entries.push_back(std::move(d));
    }
  } else {
    Resolved r;
    if (!m.resolveExisting(p, r)) return 0;
    // The root has no entry in a folder, and so no name to report.
    if (r.chain.size() == 1) return m.fail(os::ERROR_FILE_NOT_FOUND), 0;
    Inode ni = m.openInode(r, p);
    if (!ni) return 0;
    os::FindData d;
    d.name = r.entry.name;
    d.attributes = attributesOf(ni.get());
    std::uint64_t size = isDirectory(ni.get()) ? 0 : static_cast<std::uint64_t>(std::max<s64>(ni->data_size, 0));
    if (!r.stream.empty()) {
      const std::vector<ntfschar> name = toNtfs(r.stream);
      Attr na(ntfs_attr_open(ni.get(), AT_DATA, const_cast<ntfschar*>(name.data()), static_cast<u32>(name.size())));
      if (!na) return m.fail(os::ERROR_FILE_NOT_FOUND), 0;
      size = static_cast<std::uint64_t>(na->data_size);
      d.name += u':' + r.stream;
    }
    d.sizeLow = static_cast<std::uint32_t>(size);
    d.sizeHigh = static_cast<std::uint32_t>(size >> 32);
    search->entries.push_back(std::move(d));
  }
  // Reached for an empty root, which has no dot entries to fill the list.
  if (search->entries.empty()) return m.fail(os::ERROR_FILE_NOT_FOUND), 0;
  out = search->entries[0];
  search->next = 1;
  const os::Handle h = m.nextHandle++;
  m.searches[h] = std::move(search);
  return h;
}

bool NtfsFiles::findNextFile(os::Handle search, os::FindData& out) {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->searches.find(search);
  if (it == impl_->searches.end() || it->second->next >= it->second->entries.size()) {
    return impl_->fail(18);  // ERROR_NO_MORE_FILES
  }
  out = it->second->entries[it->second->next++];
  return true;
}

void NtfsFiles::findClose(os::Handle search) {
  std::lock_guard lock(impl_->mutex);
  impl_->searches.erase(search);
}

// Works in this order: resolve, check the rights, create or open the inode, refuse what cannot be
// read, then open or add the stream. The file joins the handle map only at the end, so each early
// return closes what was opened so far through OpenFile's members.
os::Handle NtfsFiles::openFile(std::u16string_view path, os::OpenMode mode) {
  std::lock_guard lock(impl_->mutex);
  Impl& m = *impl_;
  const bool reading = mode == os::OpenMode::read || mode == os::OpenMode::backupRead;
  const bool createNew = mode == os::OpenMode::createNew || mode == os::OpenMode::createNewAdminOnly;
  const bool creating = mode == os::OpenMode::createAlways || mode == os::OpenMode::createReadWrite ||
                        mode == os::OpenMode::openAlwaysShareRead || createNew;
  Resolved r;
  if (!m.resolve(path, r)) return 0;
  // Checked before anything is created, so a read-only volume is not touched.
  if (!reading && !m.writableVolume(r)) return 0;
  // A new file is never one that is there; a new stream may be added to a file that is.
  if (r.found && createNew && r.stream.empty()) return m.fail(os::ERROR_FILE_EXISTS), 0;
  if (!r.found && !creating) return m.fail(os::ERROR_FILE_NOT_FOUND), 0;
  auto file = std::make_unique<OpenFile>();
  file->volume = r.volume;
  file->path = std::u16string(path);
  file->writable = !reading;
  ntfs_volume* vol = r.volume->vol;
  if (!r.found) {
    // A new file (its stream, if one is named, is added below).
    Inode dir(ntfs_inode_open(vol, r.chain.back()));
    if (!dir) return m.fail(ERROR_FILE_CORRUPT), 0;
    const std::vector<ntfschar> name = toNtfs(r.lastName);
    // The library takes the length as one byte, and NTFS allows at most 255 code units.
    if (name.empty() || name.size() > 255) return m.fail(os::ERROR_INVALID_PARAMETER), 0;
    file->inode.reset(ntfs_create(dir.get(), 0, const_cast<ntfschar*>(name.data()), static_cast<u8>(name.size()), S_IFREG));
    if (!file->inode) return m.fail(windowsError(errno)), 0;
    m.forgetFolder(*r.volume, r.chain.back());
    if (!m.secureNew(*r.volume, file->inode.get(), path, false)) {
      // The new file's inode is closed before removeCreated opens the same record to delete it.
      file->inode.reset();
      m.removeCreated(path.substr(0, r.stream.empty() ? path.size() : path.size() - r.stream.size() - 1));
      return 0;
    }
  } else {
    file->inode = m.openInode(r, path);
    if (!file->inode) return 0;
  }
  ntfs_inode* ni = file->inode.get();
  // A folder has no unnamed data to read or write. It opens only for a backup read, which lists
  // its named streams.
  if (isDirectory(ni) && (mode != os::OpenMode::backupRead || !r.stream.empty())) {
    return m.fail(os::ERROR_ACCESS_DENIED), 0;
  }
  // A backup read does not count as reading the unnamed data, so a WOF file passes here and its
  // named streams stay reachable.
  if (!m.readable(ni, r.stream.empty() && mode != os::OpenMode::backupRead, path)) return 0;
  // A writer needs the file to itself. This file is not in the map yet, so it does not find
  // itself.
  if (!reading && m.inUse(r.volume, ni->mft_no)) return m.fail(os::ERROR_SHARING_VIOLATION), 0;
  if (mode != os::OpenMode::backupRead) {
    std::vector<ntfschar> name = toNtfs(r.stream);
    ntfschar* stream = name.empty() ? AT_UNNAMED : name.data();
    const auto length = static_cast<u32>(name.size());
    file->data.reset(ntfs_attr_open(ni, AT_DATA, stream, length));
    if (file->data && createNew && r.found) return m.fail(os::ERROR_FILE_EXISTS), 0;  // the stream was there
    // Only a named stream is added, and only when it is truly absent: any other errno means that
    // the record could not be read and must not be taken for a missing stream.
    if (!file->data && errno == ENOENT && creating && !name.empty()) {
      if (ntfs_attr_add(ni, AT_DATA, stream, static_cast<u8>(length), nullptr, 0) != 0) {
        return m.fail(windowsError(errno)), 0;
      }
      file->data.reset(ntfs_attr_open(ni, AT_DATA, stream, length));
    }
    if (!file->data) {
      const int error = errno;
      if (error != ENOENT) m.note(std::u16string(path), kDamaged, ERROR_FILE_CORRUPT);
      return m.fail(error == ENOENT ? os::ERROR_FILE_NOT_FOUND : ERROR_FILE_CORRUPT), 0;
    }
    // Only the opened stream is emptied; the file's other streams stay. The other creating modes
    // keep the existing contents.
    if (mode == os::OpenMode::createAlways && ntfs_attr_truncate(file->data.get(), 0) != 0) {
      return m.fail(windowsError(errno)), 0;
    }
  }
  return m.add(std::move(file));
}

std::int64_t NtfsFiles::fileLength(os::Handle file) {
  std::lock_guard lock(impl_->mutex);
  const OpenFile* f = impl_->fileOf(file);
  if (!f) return -1;
  // Folders and backup-read opens have no data attribute and report 0; only an unknown handle
  // gives -1.
  return f->data ? f->data->data_size : 0;
}

std::int64_t NtfsFiles::seek(os::Handle file, std::int64_t offset, os::SeekOrigin origin) {
  std::lock_guard lock(impl_->mutex);
  OpenFile* f = impl_->fileOf(file);
  if (!f || !f->data) return -1;
  const s64 base = origin == os::SeekOrigin::begin     ? 0
                   : origin == os::SeekOrigin::current ? f->position
                                                       : f->data->data_size;
  // A target before the start is refused and the position stays: from 10, an offset of -11 gives
  // -1. A target beyond the end is accepted, and read then answers 0 there.
  if (offset < 0 && base < -offset) return -1;
  f->position = base + offset;
  return f->position;
}

std::int64_t NtfsFiles::read(os::Handle file, void* buffer, std::size_t count) {
  std::lock_guard lock(impl_->mutex);
  OpenFile* f = impl_->fileOf(file);
  if (!f || !f->data) return -1;
  const s64 size = f->data->data_size;
  if (f->position >= size) return 0;
  // One request for the whole range: libntfs-3g reads each run of clusters it covers in one
  // device read, holes of sparse files and compressed blocks as their logical bytes.
  const s64 wanted = std::min<s64>(static_cast<s64>(std::min<std::size_t>(count, 0x40000000)), size - f->position);
  s64 done = 0;
  while (done < wanted) {
    const s64 n = ntfs_attr_pread(f->data.get(), f->position + done, wanted - done, static_cast<char*>(buffer) + done);
    // The range was cut to the stream's size, so running dry inside it means damage. Bytes already
    // read are still returned and the position moves past them; the next call fails with -1 if
    // nothing more can be read.
    if (n <= 0) {
      impl_->note(f->path, kDamaged, ERROR_FILE_CORRUPT);
      impl_->fail(ERROR_FILE_CORRUPT);
      if (done == 0) return -1;
      break;
    }
    done += n;
  }
  f->position += done;
  return done;
}

std::int64_t NtfsFiles::write(os::Handle file, const void* buffer, std::size_t count) {
  std::lock_guard lock(impl_->mutex);
  OpenFile* f = impl_->fileOf(file);
  if (!f || !f->data || !f->writable) return impl_->fail(os::ERROR_ACCESS_DENIED), -1;
  const s64 n = ntfs_attr_pwrite(f->data.get(), f->position, static_cast<s64>(count), buffer);
  if (n < 0) return impl_->fail(windowsError(errno)), -1;
  // Moves by what was written, which the caller compares with its count to notice a short write.
  f->position += n;
  return n;
}

// Makes the stream end at the current position, as SetEndOfFile does, so callers seek first.
bool NtfsFiles::truncate(os::Handle file) {
  std::lock_guard lock(impl_->mutex);
  OpenFile* f = impl_->fileOf(file);
  if (!f || !f->data || !f->writable) return impl_->fail(os::ERROR_ACCESS_DENIED);
  return ntfs_attr_truncate(f->data.get(), f->position) == 0 || impl_->fail(windowsError(errno));
}

bool NtfsFiles::flush(os::Handle file) {
  std::lock_guard lock(impl_->mutex);
  OpenFile* f = impl_->fileOf(file);
  if (!f) return impl_->fail(os::ERROR_INVALID_PARAMETER);
  if (!f->writable) return true;
  struct ntfs_device* dev = f->volume->vol->dev;
  // The order matters: syncing the inode hands its record to the device, and only then can the
  // device's own sync make it durable.
  return (ntfs_inode_sync(f->inode.get()) == 0 && dev->d_ops->sync(dev) == 0) || impl_->fail(windowsError(errno));
}

void NtfsFiles::closeFile(os::Handle file) {
  std::lock_guard lock(impl_->mutex);
  // Passes go first because their open attributes belong to the inode that erasing the file
  // closes.
  for (auto it = impl_->backups.begin(); it != impl_->backups.end();) {
    it = it->second->file == file ? impl_->backups.erase(it) : std::next(it);
  }
  impl_->files.erase(file);
}

bool NtfsFiles::access(std::u16string_view path, int mode) {
  std::lock_guard lock(impl_->mutex);
  const std::uint32_t attributes = getFileAttributes(path);
  if (attributes == os::INVALID_FILE_ATTRIBUTES) return false;
  // Bit 2 asks for writing, as in the C runtime's access; without it, existence is enough. Writing
  // also needs a writable volume and no read-only attribute.
  if (!(mode & 2)) return true;
  Resolved r;
  return impl_->resolve(path, r) && impl_->writableVolume(r) && !(attributes & os::FILE_ATTRIBUTE_READONLY);
}

std::uint32_t NtfsFiles::getFileAttributes(std::u16string_view path) {
  std::lock_guard lock(impl_->mutex);
  Impl& m = *impl_;
  Resolved r;
  if (!m.resolveExisting(path, r)) return os::INVALID_FILE_ATTRIBUTES;
  Inode ni = m.openInode(r, path);
  if (!ni) return os::INVALID_FILE_ATTRIBUTES;
  if (!r.stream.empty()) {
    const std::vector<ntfschar> name = toNtfs(r.stream);
    // A stream has no attributes of its own: it must exist, and then the answer is its file's.
    if (!ntfs_attr_exist(ni.get(), AT_DATA, const_cast<ntfschar*>(name.data()), static_cast<u32>(name.size()))) {
      m.fail(os::ERROR_FILE_NOT_FOUND);
      return os::INVALID_FILE_ATTRIBUTES;
    }
  }
  return attributesOf(ni.get());
}

bool NtfsFiles::setFileAttributes(std::u16string_view path, std::uint32_t attributes) {
  std::lock_guard lock(impl_->mutex);
  Impl& m = *impl_;
  Resolved r;
  if (!m.resolveExisting(path, r) || !m.writableVolume(r)) return false;
  if (r.chain.size() == 1) return m.fail(os::ERROR_ACCESS_DENIED);
  Inode ni = m.openInode(r, path);
  if (!ni) return false;
  if (!r.stream.empty()) return true;  // a stream has its file's attributes
  const std::uint32_t old = flagsOf(ni.get());
  // Takes the settable bits from the request and the others from the file: old 0x820 with a
  // request of 0x1 gives 0x801, as 0x20 is settable and 0x800 is not.
  const std::uint32_t now = (old & ~kSettableAttributes) | (attributes & kSettableAttributes);
  if (now == old) return true;
  setFlags(ni.get(), now);
  ntfs_inode_mark_dirty(ni.get());
  // NTFS repeats the attributes in the folder's index entry; this makes the sync below update that
  // copy too.
  NInoFileNameSetDirty(ni.get());
  m.forgetFolder(*r.volume, r.chain[r.chain.size() - 2]);
  return ntfs_inode_sync(ni.get()) == 0 || m.fail(windowsError(errno));
}

// Removes the name a resolved path gives a file (a folder only as the old name of a move),
// or its named stream.
bool NtfsFiles::Impl::removeName(const Resolved& r, std::u16string_view path, bool folders) {
  if (r.chain.size() == 1) return fail(os::ERROR_ACCESS_DENIED);
  Inode ni = openInode(r, path);
  if (!ni) return false;
  // Deleting under an open handle would leave its inode pointing at a freed record.
  if (inUse(r.volume, ni->mft_no)) return fail(os::ERROR_SHARING_VIOLATION);
  if (!r.stream.empty()) {
    std::vector<ntfschar> name = toNtfs(r.stream);
    if (!ntfs_attr_exist(ni.get(), AT_DATA, name.data(), static_cast<u32>(name.size()))) {
      return fail(os::ERROR_FILE_NOT_FOUND);
    }
    return ntfs_attr_remove(ni.get(), AT_DATA, name.data(), static_cast<u32>(name.size())) == 0 ||
           fail(windowsError(errno));
  }
  if (isDirectory(ni.get()) && !folders) return fail(os::ERROR_ACCESS_DENIED);
  const MFT_REF parent = r.chain[r.chain.size() - 2];
  Inode dir(ntfs_inode_open(r.volume->vol, parent));
  if (!dir) return fail(ERROR_FILE_CORRUPT);
  // The name as the folder stores it, not as the caller spelled it, since the lookup ignores case.
  std::vector<ntfschar> name = toNtfs(r.entry.name);
  // Dropped before the attempt, so the next lookup reads the folder afresh whether or not the
  // removal works.
  forgetFolder(*r.volume, parent);
  // ntfs_delete closes both inodes whatever it answers; the path is for its caches.
  const std::string hostPath = toUtf8(path);
  const int result = ntfs_delete(r.volume->vol, hostPath.c_str(), ni.release(), dir.release(), name.data(),
                                 static_cast<u8>(name.size()));
  return result == 0 || fail(windowsError(errno));
}

bool NtfsFiles::deleteFile(std::u16string_view path) {
  std::lock_guard lock(impl_->mutex);
  Resolved r;
  if (!impl_->resolveExisting(path, r) || !impl_->writableVolume(r)) return false;
  return impl_->removeName(r, path);
}

// Gives a file or folder a new name on the same volume by linking and unlinking, with no data
// copied. Two streams of one file go to moveStream, and any other use of a stream is refused.
bool NtfsFiles::moveFile(std::u16string_view from, std::u16string_view to) {
  std::lock_guard lock(impl_->mutex);
  Impl& m = *impl_;
  Resolved a, b;
  if (!m.resolveExisting(from, a) || !m.writableVolume(a)) return false;
  if (!m.resolve(to, b)) return false;
  if (a.volume != b.volume) return m.fail(17);  // ERROR_NOT_SAME_DEVICE
  if (!a.stream.empty() && !b.stream.empty() && b.chain.size() == a.chain.size() &&
      MREF(b.chain.back()) == MREF(a.chain.back())) {
    return moveStream(from, to);
  }
  if (!a.stream.empty() || !b.stream.empty() || a.chain.size() == 1) return m.fail(os::ERROR_ACCESS_DENIED);
  if (b.found) return m.fail(ERROR_ALREADY_EXISTS);  // MoveFileW never replaces
  // A folder is not moved into itself.
  for (const MFT_REF above : b.chain) {
    if (MREF(above) == MREF(a.chain.back())) return m.fail(os::ERROR_ACCESS_DENIED);
  }
  if (m.inUse(a.volume, MREF(a.chain.back()))) return m.fail(os::ERROR_SHARING_VIOLATION);
  std::vector<ntfschar> newName = toNtfs(b.lastName);
  if (newName.empty() || newName.size() > 255) return m.fail(os::ERROR_INVALID_PARAMETER);
  m.forgetFolder(*a.volume, a.chain[a.chain.size() - 2]);
  // The old parent is the element before the last of a's chain; the new one is the last of b's,
  // because b was not found.
  m.forgetFolder(*a.volume, b.chain.back());
  // As a rename is made on NTFS: the new name first, then the old one goes; each step
  // with inodes of its own, as libntfs-3g expects.
  {
    Inode ni = m.openInode(a, from);
    Inode newDir(ntfs_inode_open(a.volume->vol, b.chain.back()));
    if (!ni || !newDir) return m.fail(ERROR_FILE_CORRUPT);
    // From here until the old name goes the file has two names, so a failure in between leaves it
    // reachable. The block's end closes both inodes before removeName opens its own.
    if (ntfs_link(ni.get(), newDir.get(), newName.data(), static_cast<u8>(newName.size())) != 0) {
      return m.fail(windowsError(errno));
    }
  }
  return m.removeName(a, from, true);
}

// NTFS has no rename of a named stream: the new stream is written whole through one inode,
// and only then does the old one go.  A stream of that name already there is never replaced.
bool NtfsFiles::moveStream(std::u16string_view from, std::u16string_view to) {
  Impl& m = *impl_;
  Resolved a, b;
  if (!m.resolveExisting(from, a) || !m.resolve(to, b)) return false;
  if (m.inUse(a.volume, MREF(a.chain.back()))) return m.fail(os::ERROR_SHARING_VIOLATION);
  Inode ni = m.openInode(a, from);
  if (!ni) return false;
  std::vector<ntfschar> oldName = toNtfs(a.stream), newName = toNtfs(b.stream);
  if (newName.empty() || newName.size() > 255) return m.fail(os::ERROR_INVALID_PARAMETER);
  const auto oldLength = static_cast<u32>(oldName.size()), newLength = static_cast<u32>(newName.size());
  if (ntfs_attr_exist(ni.get(), AT_DATA, newName.data(), newLength)) return m.fail(ERROR_ALREADY_EXISTS);
  Attr in(ntfs_attr_open(ni.get(), AT_DATA, oldName.data(), oldLength));
  if (!in) return m.fail(errno == ENOENT ? os::ERROR_FILE_NOT_FOUND : ERROR_FILE_CORRUPT);
  if (ntfs_attr_add(ni.get(), AT_DATA, newName.data(), static_cast<u8>(newLength), nullptr, 0) != 0) {
    return m.fail(windowsError(errno));
  }
  bool copied = false;
  {
    Attr out(ntfs_attr_open(ni.get(), AT_DATA, newName.data(), newLength));
    std::vector<std::uint8_t> buffer(1 << 20);
    copied = out != nullptr;
    // Copies in pieces of at most 1 MiB: 2.5 MiB takes three rounds. A short write or a read that
    // yields nothing clears copied and ends the loop. An empty stream skips it and counts as
    // copied.
    for (s64 at = 0; copied && at < in->data_size;) {
      const s64 n = ntfs_attr_pread(in.get(), at, std::min<s64>(in->data_size - at, static_cast<s64>(buffer.size())),
                                    buffer.data());
      copied = n > 0 && ntfs_attr_pwrite(out.get(), at, n, buffer.data()) == n;
      at += n > 0 ? n : 0;
    }
  }
  const int error = errno;
  // Closed before either stream is removed, since the attribute must not stay open on what is
  // being deleted.
  in.reset();
  if (!copied) {
    // Takes the unfinished copy away again, so a failed move leaves only the old stream.
    ntfs_attr_remove(ni.get(), AT_DATA, newName.data(), newLength);
    return m.fail(windowsError(error));
  }
  return ntfs_attr_remove(ni.get(), AT_DATA, oldName.data(), oldLength) == 0 || m.fail(windowsError(errno));
}

bool NtfsFiles::moveFileEx(std::u16string_view from, const std::u16string* to, std::uint32_t flags) {
  std::lock_guard lock(impl_->mutex);
  // Nothing can be left for the next start of Windows from here.
  if (flags & os::MOVEFILE_DELAY_UNTIL_REBOOT) return impl_->fail(os::ERROR_CALL_NOT_IMPLEMENTED);
  if (!to) return deleteFile(from);
  // With nothing to replace, or no leave to do so, this is a plain move, and moveFile itself
  // refuses an existing target.
  if (!(flags & os::MOVEFILE_REPLACE_EXISTING) || getFileAttributes(*to) == os::INVALID_FILE_ATTRIBUTES) {
    return moveFile(from, *to);
  }
  // libntfs-3g renames nothing over a name: the old file steps aside (under a short name
  // nothing has: no file that is there is removed for it), the new one takes its name, and
  // only then is the old one removed.  A failed step puts the old one back, so a replacement
  // that fails leaves what was there.
  const std::u16string aside = freeNameBeside(*this, *to);
  if (aside.empty()) return impl_->fail(os::ERROR_FILE_EXISTS);
  if (!moveFile(*to, aside)) return false;
  if (!moveFile(from, *to)) {
    // Kept because putting the old file back may set another error, and the caller needs the
    // reason why the move failed.
    const std::uint32_t error = lastError;
    moveFile(aside, *to);
    return impl_->fail(error);
  }
  deleteFile(aside);
  return true;
}

int NtfsFiles::shFileOperation(std::uint32_t, std::u16string_view, std::u16string_view, std::uint32_t) {
  impl_->fail(os::ERROR_CALL_NOT_IMPLEMENTED);
  return static_cast<int>(os::ERROR_CALL_NOT_IMPLEMENTED);
}

os::Handle NtfsFiles::openObject(std::u16string_view) {
  impl_->fail(os::ERROR_NOT_SUPPORTED);
  return 0;
}

std::uint32_t NtfsFiles::objectAttributes(os::Handle) { return os::INVALID_FILE_ATTRIBUTES; }

std::optional<os::ObjectSecurity> NtfsFiles::objectSecurity(os::Handle) { return std::nullopt; }

// Creates one level only: resolve fails when a folder above is missing. An existing file of that
// name is refused just as an existing folder is.
bool NtfsFiles::createDirectory(std::u16string_view path) {
  std::lock_guard lock(impl_->mutex);
  Impl& m = *impl_;
  Resolved r;
  if (!m.resolve(path, r) || !m.writableVolume(r)) return false;
  if (r.found) return m.fail(ERROR_ALREADY_EXISTS);
  if (!r.stream.empty()) return m.fail(os::ERROR_INVALID_PARAMETER);
  Inode dir(ntfs_inode_open(r.volume->vol, r.chain.back()));
  if (!dir) return m.fail(ERROR_FILE_CORRUPT);
  std::vector<ntfschar> name = toNtfs(r.lastName);
  if (name.empty() || name.size() > 255) return m.fail(os::ERROR_INVALID_PARAMETER);
  m.forgetFolder(*r.volume, r.chain.back());
  Inode created(ntfs_create(dir.get(), 0, name.data(), static_cast<u8>(name.size()), S_IFDIR));
  if (!created) return m.fail(windowsError(errno));
  if (m.secureNew(*r.volume, created.get(), path, true)) return true;
  // Closed first, because removeCreated opens the same record to delete it.
  created.reset();
  m.removeCreated(path);
  return false;
}

// The first call, with context 0, collects a record for each named stream; each call then hands
// out the next bytes of those records, head before data. The end is a success with bytesRead 0.
// Abort frees the pass and is how a caller ends it, unless closing the file does so.
bool NtfsFiles::backupRead(os::ProcAddress, os::Handle file, void* buffer, std::uint32_t count,
                           std::uint32_t& bytesRead, bool abort, std::uintptr_t& context) {
  std::lock_guard lock(impl_->mutex);
  Impl& m = *impl_;
  bytesRead = 0;
  if (abort) {
    m.backups.erase(context);
    context = 0;
    return true;
  }
  if (context == 0) {
    OpenFile* f = m.fileOf(file);
    if (!f) return m.fail(os::ERROR_INVALID_PARAMETER);
    auto backup = std::make_unique<Backup>();
    backup->file = file;
    ntfs_inode* ni = f->inode.get();
    const bool wof = kindOf(ni) == Kind::wof;
    ntfs_attr_search_ctx* ctx = ntfs_attr_get_search_ctx(ni, nullptr);
    if (!ctx) return m.fail(windowsError(errno));
    // With no name given, the lookup steps through the data attributes one after another. It ends
    // by failing, so errno tells the normal end, ENOENT, from a damaged record.
    while (ntfs_attr_lookup(AT_DATA, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, ctx) == 0) {
      const ATTR_RECORD* a = ctx->attr;
      if (a->name_length == 0) continue;
      if (a->non_resident && sle64_to_cpu(a->lowest_vcn) != 0) continue;  // a later piece of a stream
      const std::size_t nameOffset = le16_to_cpu(a->name_offset);
      // A name reaching past its attribute is skipped, not read: offset 64 with 5 units ends at
      // 74, too far for a length of 72.
      if (nameOffset + 2u * a->name_length > le32_to_cpu(a->length)) continue;
      Backup::Record record;
      record.name = fromNtfs(reinterpret_cast<const u8*>(a) + nameOffset, a->name_length);
      // The overlay filter's compressed copy of the file is its contents, not a stream of it.
      if (wof && record.name == u"WofCompressedData") continue;
      // A non-resident stream stores its size in a field of its own; a resident one lies in the
      // record, with its value's length as the size. A negative size from a damaged record becomes
      // 0.
      const s64 size = a->non_resident ? sle64_to_cpu(a->data_size) : static_cast<s64>(le32_to_cpu(a->value_length));
      record.size = static_cast<std::uint64_t>(std::max<s64>(size, 0));
      os::appendStreamRecordHead(record.head, os::BACKUP_ALTERNATE_DATA, record.size, u':' + record.name + u":$DATA");
      backup->records.push_back(std::move(record));
    }
    // Saved before the search context is released, which could change errno.
    const int error = errno;
    ntfs_attr_put_search_ctx(ctx);
    if (error != ENOENT) {
      m.note(f->path, kDamaged, ERROR_FILE_CORRUPT);
      return m.fail(ERROR_FILE_CORRUPT);
    }
    // Set only after the whole list was built, so a failed first call leaves the context at 0.
    context = m.nextBackup++;
    m.backups[context] = std::move(backup);
  }
  const auto found = m.backups.find(context);
  if (found == m.backups.end()) return m.fail(os::ERROR_INVALID_PARAMETER);
  Backup& b = *found->second;
  OpenFile* f = m.fileOf(b.file);
  if (!f) return m.fail(os::ERROR_INVALID_PARAMETER);
  auto* out = static_cast<std::uint8_t*>(buffer);
  // Each round copies head, copies data or moves to the next record. With a 40-byte head, 100
  // bytes of data and a count of 64, the first call gives the head and 24 bytes, the second 64
  // more, and the third the last 12 before going on.
  while (bytesRead < count && b.record < b.records.size()) {
    const Backup::Record& record = b.records[b.record];
    const std::uint64_t headSize = record.head.size();
    if (b.offset < headSize) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(headSize - b.offset, count - bytesRead));
      std::copy_n(record.head.begin() + static_cast<std::ptrdiff_t>(b.offset), n, out + bytesRead);
      bytesRead += static_cast<std::uint32_t>(n);
      b.offset += n;
    } else if (b.offset < headSize + record.size) {
      if (!b.data) {
        std::vector<ntfschar> name = toNtfs(record.name);
        b.data.reset(ntfs_attr_open(f->inode.get(), AT_DATA, name.data(), static_cast<u32>(name.size())));
        if (!b.data) {
          m.note(f->path + u':' + record.name, kDamaged, ERROR_FILE_CORRUPT);
          return m.fail(ERROR_FILE_CORRUPT);
        }
      }
      const std::uint64_t at = b.offset - headSize;
      const auto n = static_cast<s64>(std::min<std::uint64_t>(record.size - at, count - bytesRead));
      const s64 got = ntfs_attr_pread(b.data.get(), static_cast<s64>(at), n, out + bytesRead);
      if (got <= 0) {
        m.note(f->path + u':' + record.name, kDamaged, ERROR_FILE_CORRUPT);
        return m.fail(ERROR_FILE_CORRUPT);
      }
      bytesRead += static_cast<std::uint32_t>(got);
      b.offset += static_cast<std::uint64_t>(got);
    } else {
      ++b.record;
      b.offset = 0;
      // Closed here so that the next record opens its own stream when its data is reached.
      b.data.reset();
    }
  }
  return true;
}

// Lets a caller that has read a record's head pass over its data. With 100 bytes left and a count
// of 150, seeked becomes 100 and the result is false; the next backupRead then starts with the
// following record.
bool NtfsFiles::backupSeek(os::ProcAddress, os::Handle, std::uint64_t count, std::uint64_t& seeked,
                           std::uintptr_t& context) {
  std::lock_guard lock(impl_->mutex);
  seeked = 0;
  const auto found = impl_->backups.find(context);
  if (found == impl_->backups.end()) return impl_->fail(os::ERROR_INVALID_PARAMETER);
  Backup& b = *found->second;
  if (b.record >= b.records.size()) return impl_->fail(38);  // ERROR_HANDLE_EOF
  const Backup::Record& record = b.records[b.record];
  const std::uint64_t headSize = record.head.size();
  // Only within the current stream's data, as BackupSeek does; nothing is read.
  if (b.offset < headSize) return impl_->fail(os::ERROR_INVALID_PARAMETER);
  seeked = std::min(count, headSize + record.size - b.offset);
  b.offset += seeked;
  return seeked == count;
}

// INI files as the profile calls see them, over the file's whole text: read through this
// volume, written as a whole new file that takes the old one's place.
std::uint32_t NtfsFiles::getPrivateProfileSectionNames(std::u16string_view file, std::size_t capacity,
                                                       std::u16string& buffer) {
  buffer.clear();
  const auto text = readWholeFile(*this, file);
  // A file that cannot be read gives 0 and an empty buffer, the same answer as a file without
  // sections.
  return text ? os::profileSectionNames(*text, capacity, buffer) : 0;
}

std::uint32_t NtfsFiles::getPrivateProfileSection(std::u16string_view section, std::u16string_view file,
                                                  std::size_t capacity, std::u16string& buffer) {
  buffer.clear();
  const auto text = readWholeFile(*this, file);
  return text ? os::profileSection(*text, section, capacity, buffer) : 0;
}

bool NtfsFiles::writePrivateProfileString(std::u16string_view section, std::u16string_view key,
                                          std::u16string_view value, std::u16string_view file) {
  const auto text = readWholeFile(*this, file);
  // A file that is there but cannot be read (or is too large to edit) is never replaced by
  // one holding only this key.
  if (!text && getFileAttributes(file) != os::INVALID_FILE_ATTRIBUTES) return impl_->fail(os::ERROR_ACCESS_DENIED);
  // A missing file starts from empty text, so the first key written creates it.
  return replaceWholeFile(*this, std::u16string(file), os::profileWithString(text.value_or(""), section, key, value));
}

// Reads the calling thread's value, so ask on the thread that made the failed call.
std::uint32_t NtfsFiles::getLastError() { return lastError; }

}  // namespace purgant::ntfs
