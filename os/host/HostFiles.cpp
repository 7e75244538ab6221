#include "os/host/HostFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <vector>

#include "base/Text.h"
#include "os/BackupStream.h"
#include "os/FileText.h"
#include "os/ProfileText.h"

#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U
#endif

namespace purgant::host {

namespace {

// The system error code a Windows call would leave for the host's errno.
std::uint32_t windowsError(int error) {
  switch (error) {
    case ENOENT: return os::ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return os::ERROR_PATH_NOT_FOUND;
    case EBUSY:
    case ETXTBSY: return os::ERROR_SHARING_VIOLATION;
    case E2BIG: return os::ERROR_FILE_TOO_LARGE;
    default: return os::ERROR_ACCESS_DENIED;
  }
}

thread_local std::uint32_t lastError = 0;

// Cleared when the kernel turns out to have no openat2 (before Linux 5.6).
std::atomic<bool> haveOpenat2{true};

// The most folders kept open between calls: a walk's depth, with room to spare.
constexpr std::size_t kFoldersKept = 64;

// The device and the mount of an open file.
struct MountId {
  std::uint64_t device = 0;
  std::uint64_t mount = 0;  // 0 where the system does not tell
  bool operator==(const MountId&) const = default;
};

// The id of the mount an open file lies on, as name_to_handle_at gives it (the same id as
// statx's), or 0 where the file system makes no handles.
std::uint64_t handleMountId(int fd) {
  alignas(file_handle) unsigned char storage[sizeof(file_handle) + MAX_HANDLE_SZ] = {};
  auto* handle = reinterpret_cast<file_handle*>(storage);
  handle->handle_bytes = MAX_HANDLE_SZ;
  int mount = 0;
  if (::name_to_handle_at(fd, "", handle, &mount, AT_EMPTY_PATH) != 0) return 0;
  return static_cast<std::uint32_t>(mount);
}

std::optional<MountId> mountOf(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MNT_ID, &sx) != 0) return std::nullopt;
  MountId id;
  id.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  // statx tells the mount from Linux 5.8 on; before, and under qemu-i386 (which sets the
  // mask and leaves the id 0), a file handle does: without either, a bind mount of the same
  // file system is not seen.
  id.mount = (sx.stx_mask & STATX_MNT_ID) && sx.stx_mnt_id != 0 ? sx.stx_mnt_id : handleMountId(fd);
  return id;
}

// Reads or writes until `count` bytes are done, the end is reached or an error occurs.
template <typename Op>
std::int64_t transfer(int fd, std::size_t count, Op op) {
  if (fd < 0) return -1;
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = op(fd, done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return done ? static_cast<std::int64_t>(done) : -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<std::int64_t>(done);
}

std::u16string_view withoutLongPrefix(std::u16string_view path) {
  if (path.starts_with(u"\\\\?\\")) path.remove_prefix(4);
  return path;
}

constexpr std::string_view kStreamPrefix = "user.";
// ntfs-3g mounted with streams_interface=windows: the names of a file's named streams, NUL
// separated; each stream is a file of its own, "file:name".
constexpr const char* kStreamListAttribute = "ntfs.streams.list";
// ntfs-3g: an NTFS file's security descriptor, self-relative, in binary.
constexpr const char* kNtfsAclAttribute = "system.ntfs_acl";
// The largest extended attribute value the kernel passes (XATTR_SIZE_MAX).
constexpr std::size_t kMaxAttributeBytes = 65536;

// Whether an attribute's value can be read whole: the kernel refuses one over 64 KiB (and
// gives the size of a larger one as 64 KiB).
bool attributeFits(int fd, const std::string& name) {
  std::vector<char> value(kMaxAttributeBytes);
  return ::fgetxattr(fd, name.c_str(), value.data(), value.size()) >= 0 || (errno != E2BIG && errno != ERANGE);
}
// The value of an extended attribute of an open file, or nothing when it has no such one.
std::optional<std::vector<std::uint8_t>> readAttribute(int fd, const std::string& name) {
  for (int attempt = 0; attempt < 4; ++attempt) {  // the value may grow between the two calls
    const ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
    if (size < 0) return std::nullopt;
    std::vector<std::uint8_t> value(static_cast<std::size_t>(size));
    const ssize_t got = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return value;
    }
    if (errno != ERANGE) return std::nullopt;
  }
  return std::nullopt;
}

// Whether the open file is one that has another name as well (a hard link, perhaps to a
// file outside the drive's folder): what is changed in it in place (its bytes, permissions
// or streams) changes it under each name.
bool hasOtherNames(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode) && st.st_nlink > 1;
}

// A path as a field of /proc/self/mountinfo writes it (space, tab, newline and backslash as
// a backslash and three octal digits).
std::string mountinfoPath(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      out.push_back(static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// Whether `folder`, on the mount `mount`, is where a file system is mounted whole (the
// mount's root is the file system's own, not a folder of it bound there): then every name
// of each of its files lies below it (through ntfs-3g also a file's short DOS name, which
// it counts as a link).
bool wholeFileSystemAt(const std::string& folder, const MountId& mount) {
  char resolved[PATH_MAX];
  if (mount.mount == 0 || !::realpath(folder.c_str(), resolved)) return false;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::uint64_t id = 0;
    std::string parent, device, root, point;
    if (!(fields >> id >> parent >> device >> root >> point) || id != mount.mount) continue;
    return mountinfoPath(root) == "/" && mountinfoPath(point) == resolved;
  }
  return false;
}

bool isLinkAt(int folder, const std::string& name) {
  struct stat st {};
  return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// An open descriptor that closes itself.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The names the folder open as `fd` (for reading) lists, "." and ".." among them, read with
// getdents64 (fdopendir would first query the descriptor's status and set its flags: three
// calls per folder).  A read that fails ends the list, as the end of readdir does.
void listNames(int fd, std::vector<std::string>& names) {
  std::vector<char> buffer(32768);
  while (true) {
    const ssize_t n = ::getdents64(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
      dirent64 entry;
      // The record's fixed part, copied out: the buffer holds records at any 8-byte step.
      std::memcpy(&entry, buffer.data() + at, offsetof(dirent64, d_name));
      if (entry.d_reclen == 0 || at + entry.d_reclen > static_cast<std::size_t>(n)) return;
      const char* name = buffer.data() + at + offsetof(dirent64, d_name);
      names.emplace_back(name, ::strnlen(name, entry.d_reclen - offsetof(dirent64, d_name)));
      at += entry.d_reclen;
    }
  }
}

}  // namespace

// Host names are bytes, normally UTF-8.  Bytes that are not valid UTF-8 travel as the lone
// surrogates U+DC80..U+DCFF and turn back into the same bytes, so every host name survives
// the trip through UTF-16 unchanged.
std::u16string fromHostName(const std::string& bytes) {
  std::u16string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    std::uint32_t cp = 0;
    std::size_t len = 0;
    if (b < 0x80) {
      cp = b;
      len = 1;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F;
      len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F;
      len = 3;
    } else if ((b & 0xF8) == 0xF0) {
      cp = b & 0x07;
      len = 4;
    }
    bool valid = len != 0 && i + len <= bytes.size();
    for (std::size_t k = 1; valid && k < len; ++k) {
      const auto c = static_cast<unsigned char>(bytes[i + k]);
      valid = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr std::uint32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
    valid = valid && cp >= kMinForLength[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!valid) {
      out.push_back(static_cast<char16_t>(0xDC00 + b));
      ++i;
      continue;
    }
    appendUtf16(out, cp);
    i += len;
  }
  return out;
}

std::u16string fromHostEntry(const std::string& name) {
  std::u16string out = fromHostName(name);
  for (char16_t& c : out) {
    if (c == u'\\' || c == u':') c = static_cast<char16_t>(0xDC00 + c);
  }
  return out;
}

std::string toHostName(std::u16string_view text) {
  std::string out;
  std::size_t run = 0;  // start of the run of ordinary characters
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const bool escaped = i < text.size() && ((text[i] >= 0xDC80 && text[i] <= 0xDCFF) ||
                                             text[i] == 0xDC00 + u'\\' || text[i] == 0xDC00 + u':');
    if (i < text.size() && !escaped) continue;
    out += toUtf8(text.substr(run, i - run));
    if (escaped) out.push_back(static_cast<char>(text[i] - 0xDC00));
    run = i + 1;
  }
  return out;
}

// A mapped drive: its host folder, held open, and the mount it lies on.
struct HostFiles::Drive {
  char16_t letter = u'C';
  std::string root;
  std::uint32_t type = os::DRIVE_FIXED;
  MountId mount;
  // Its folder is a file system mounted whole: no file below it has a name elsewhere.
  bool wholeFileSystem = false;
  std::shared_ptr<Folder> folder;
  // Whether its files have ntfs.streams.list (ntfs-3g with streams_interface=windows): -1
  // not known yet, 0 the file system has no such attribute, so no file is asked again.
  std::atomic<int> streamList{-1};
};

// A folder reached below a drive's root: its descriptor (O_PATH), its host path, and the
// names its last listing saw as regular files (opened without a status query first).
struct HostFiles::Folder {
  int fd = -1;
  std::string path;
  std::set<std::string> regular;
  explicit Folder(int f, std::string p) : fd(f), path(std::move(p)) {}
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder() {
    if (fd >= 0) ::close(fd);
  }
};

// Where a path leads.
struct HostFiles::Place {
  std::shared_ptr<Drive> drive;
  std::shared_ptr<Folder> folder;  // the folder that holds it; null when it cannot be reached
  std::string name;                // its name there; empty for the drive's root
  std::string path;                // host path, for messages
  std::string blocked;             // unreachable: the link or mount point on the way
  int error = 0;                   // unreachable: why (ELOOP a link, EXDEV a mount, errno else)
  int at() const { return folder->fd; }
};

struct HostFiles::OpenFile {
  int fd = -1;
  std::int64_t size = -1;  // known while the file is open for reading only
  // Open for reading: its drive, the folder that holds it and its name there, for the
  // streams the volume has as files and for what cannot be read.
  std::shared_ptr<Drive> drive;
  std::shared_ptr<Folder> folder;
  std::string name;
};

struct HostFiles::Search {
  std::vector<os::FindData> entries;
  std::size_t next = 0;
};

// An open named stream: its whole value in memory, written back at close when it changed.
struct HostFiles::Stream {
  int fd = -1;  // the file that has the stream
  std::string attribute;
  std::vector<std::uint8_t> data;
  std::size_t position = 0;
  bool writable = false;
  bool dirty = false;
  bool broken = false;  // a write failed: the value is not written at close
};

// One BackupRead pass over a file's named streams: the records (20-byte header and name) and
// where the reader stands.  A stream's value is fetched only if the reader reads it.
struct HostFiles::Backup {
  struct Record {
    std::vector<std::uint8_t> head;
    std::string attribute;
    std::string streamFile;  // "file:name" in the file's folder where the volume has streams as files
    std::uint64_t size = 0;
  };
  int fd = -1;
  std::shared_ptr<Folder> folder;  // where the streams as files lie
  std::vector<Record> records;
  std::size_t record = 0;
  std::uint64_t offset = 0;  // within the record: head, then data
  std::vector<std::uint8_t> data;
  bool dataLoaded = false;
};

HostFiles::HostFiles() = default;

HostFiles::~HostFiles() {
  std::lock_guard lock(mutex_);
  for (auto& [h, open] : files_) ::close(open.fd);
  for (auto& [h, stream] : streams_) ::close(stream->fd);
}

void HostFiles::setOptions(const HostOptions& options) {
  std::lock_guard lock(mutex_);
  options_ = options;
  folders_.clear();
}

std::vector<NotScanned> HostFiles::notScanned() const {
  std::lock_guard lock(mutex_);
  return notScanned_;
}

void HostFiles::forgetListings() {
  std::lock_guard lock(mutex_);
  listed_.clear();
  notScanned_.clear();
  noted_.clear();
}

void HostFiles::noteLocked(std::string path, std::string reason, int error) {
  if (!noted_.emplace(path, reason).second) return;
  notScanned_.push_back({std::move(path), std::move(reason), error});
}

void HostFiles::noteNotScanned(std::string path, std::string reason, int error) {
  std::lock_guard lock(mutex_);
  noteLocked(std::move(path), std::move(reason), error);
}

void HostFiles::setLastError(std::uint32_t error) { lastError = error; }

void HostFiles::protectCreatedBelow(std::u16string folder, std::vector<std::uint8_t> descriptor) {
  std::lock_guard lock(mutex_);
  while (!folder.empty() && folder.back() == u'\\') folder.pop_back();
  protectedFolder_ = std::move(folder);
  protectedDescriptor_ = std::move(descriptor);
}

void HostFiles::protectCreated(std::u16string_view path, int fd) const {
  path = withoutLongPrefix(path);
  std::lock_guard lock(mutex_);
  const std::size_t length = protectedFolder_.size();
  const bool below = length != 0 && startsWithNoCase(path, protectedFolder_) &&
                     (path.size() == length || path[length] == u'\\');
  if (!below || protectedDescriptor_.empty()) return;
  // Refused where the volume is no NTFS one mounted by ntfs-3g: the object stays as made.
  ::fsetxattr(fd, kNtfsAclAttribute, protectedDescriptor_.data(), protectedDescriptor_.size(), 0);
}

std::uint32_t HostFiles::getLastError() { return lastError; }

bool HostFiles::mapDrive(char16_t letter, const std::string& hostDirectory, std::uint32_t type) {
  std::string root = hostDirectory;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  auto drive = std::make_shared<Drive>();
  drive->letter = toUpper(letter);
  drive->root = root;
  drive->type = type;
  drive->folder = std::make_shared<Folder>(fd, root);
  drive->mount = mountOf(fd).value_or(MountId{});
  drive->wholeFileSystem = wholeFileSystemAt(root, drive->mount);
  std::lock_guard lock(mutex_);
  drives_[drive->letter] = drive;
  folders_.clear();
  return true;
}

std::optional<std::vector<std::u16string>> HostFiles::getLogicalDriveStrings(std::size_t capacity) {
  std::lock_guard lock(mutex_);
  std::vector<std::u16string> roots;
  for (const auto& [letter, drive] : drives_) roots.push_back(std::u16string{letter, u':', u'\\'});
  if (roots.size() * 4 + 1 > capacity) return std::nullopt;
  return roots;
}

std::uint32_t HostFiles::getDriveType(std::u16string_view root) {
  std::lock_guard lock(mutex_);
  const auto it = root.empty() ? drives_.end() : drives_.find(toUpper(root.front()));
  return it == drives_.end() ? os::DRIVE_NO_ROOT_DIR : it->second->type;
}

std::optional<std::uint32_t> HostFiles::getVolumeFlags(std::u16string_view root) {
  std::lock_guard lock(mutex_);
  if (root.empty() || !drives_.count(toUpper(root.front()))) return std::nullopt;
  return options_.xattrStreams ? os::FILE_NAMED_STREAMS : 0;
}

std::string HostFiles::hostPath(std::u16string_view path) const {
  path = withoutLongPrefix(path);
  if (path.size() < 2 || path[1] != u':') return {};
  std::string root;
  {
    std::lock_guard lock(mutex_);
    const auto it = drives_.find(toUpper(path[0]));
    if (it == drives_.end()) return {};
    root = it->second->root;
  }
  std::u16string rest(path.substr(2));
  for (auto& c : rest) {
    if (c == u'\\') c = u'/';
  }
  if (rest.empty() || rest.front() != u'/') rest.insert(rest.begin(), u'/');
  // "." and ".." components would leave the mapped directory.
  for (std::size_t at = 0; at < rest.size();) {
    const std::size_t end = std::min(rest.find(u'/', at + 1), rest.size());
    const std::u16string_view part(rest.data() + at + 1, end - at - 1);
    if (part == u"." || part == u"..") return {};
    at = end;
  }
  return (root == "/" ? std::string() : root) + toHostName(rest);
}

std::string HostFiles::nameNoCase(int folder, const std::string& name) const {
  if (!options_.resolveCase) return name;
  const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return name;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return name;
  }
  std::string found = name;
  const std::u16string wanted = fromHostName(name);
  while (const dirent* e = ::readdir(d)) {
    if (equalsNoCase(fromHostName(e->d_name), wanted)) {
      found = e->d_name;
      break;
    }
  }
  ::closedir(d);
  return found;
}

std::shared_ptr<HostFiles::Folder> HostFiles::walkFolder(const Drive& drive, const std::vector<std::string>& parts,
                                                         std::string& display, int& error) const {
  const bool confined = !options_.followLinks;
  std::shared_ptr<Folder> current = drive.folder;
  display = drive.root == "/" ? std::string() : drive.root;
  for (const std::string& part : parts) {
    const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC | (confined ? O_NOFOLLOW : 0);
    std::string name = part;
    int fd = ::openat(current->fd, name.c_str(), flags);
    if (fd < 0 && errno == ENOENT && options_.resolveCase) {
      name = nameNoCase(current->fd, part);
      if (name != part) fd = ::openat(current->fd, name.c_str(), flags);
    }
    display += "/" + name;
    if (fd < 0) {
      error = errno;
      if (confined && (error == ENOTDIR || error == ELOOP) && isLinkAt(current->fd, name)) error = ELOOP;
      return nullptr;
    }
    auto next = std::make_shared<Folder>(fd, display);
    if (confined) {
      struct stat st {};
      if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
        return nullptr;
      }
      const std::optional<MountId> mount = mountOf(fd);
      if (!mount || !(*mount == drive.mount)) {
        error = EXDEV;
        return nullptr;
      }
    }
    current = std::move(next);
  }
  return current;
}

std::shared_ptr<HostFiles::Folder> HostFiles::openFolder(const Drive& drive, const std::vector<std::string>& parts,
                                                         std::string& display, int& error) const {
  if (parts.empty()) {
    display = drive.root;
    return drive.folder;
  }
  std::string relative;
  for (const std::string& part : parts) relative += (relative.empty() ? "" : "/") + part;
  const std::string key = std::string(1, static_cast<char>(drive.letter)) + relative;
  {
    std::lock_guard lock(mutex_);
    if (const auto it = folders_.find(key); it != folders_.end()) {
      display = it->second->path;
      return it->second;
    }
  }
  std::shared_ptr<Folder> folder;
  if (!options_.followLinks && options_.openat2 && haveOpenat2) {
    // The whole path in one call, with nothing followed and no mount crossed; a miss (a name
    // in another case, a link, a mount) is looked up again one component at a time, which
    // also tells which component it was.
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    const long fd = ::syscall(SYS_openat2, drive.folder->fd, relative.c_str(), &how, sizeof how);
    if (fd >= 0) {
      folder = std::make_shared<Folder>(static_cast<int>(fd), (drive.root == "/" ? "" : drive.root) + "/" + relative);
    } else if (errno == ENOSYS) {
      haveOpenat2 = false;
    }
  }
  if (!folder) folder = walkFolder(drive, parts, display, error);
  if (!folder) return nullptr;
  display = folder->path;
  std::lock_guard lock(mutex_);
  if (folders_.size() >= kFoldersKept) folders_.clear();
  folders_[key] = folder;
  return folder;
}

void HostFiles::forgetFolders() {
  std::lock_guard lock(mutex_);
  folders_.clear();
}

HostFiles::Place HostFiles::place(std::u16string_view path, bool whole) const {
  Place where;
  path = withoutLongPrefix(path);
  if (path.size() < 2 || path[1] != u':') {
    where.error = ENOENT;
    return where;
  }
  {
    std::lock_guard lock(mutex_);
    const auto it = drives_.find(toUpper(path[0]));
    if (it == drives_.end()) {
      where.error = ENOENT;
      return where;
    }
    where.drive = it->second;
  }
  std::vector<std::string> parts;
  for (std::size_t at = 2; at <= path.size();) {
    const std::size_t end = std::min(path.find_first_of(u"\\/", at), path.size());
    const std::u16string_view part = path.substr(at, end - at);
    if (part == u"." || part == u"..") {
      where.error = ENOENT;
      return where;
    }
    if (!part.empty()) parts.push_back(toHostName(part));
    at = end + 1;
  }
  if (!parts.empty() && !whole) {
    where.name = parts.back();
    parts.pop_back();
  }
  where.folder = openFolder(*where.drive, parts, where.path, where.error);
  if (!where.folder) {
    where.blocked = where.path;
    where.path = hostPath(path);
    return where;
  }
  if (!where.name.empty()) where.path += "/" + where.name;
  return where;
}

bool HostFiles::resolveLeaf(Place& where) const {
  if (!where.folder || where.name.empty() || !options_.resolveCase) return false;
  const std::string found = nameNoCase(where.at(), where.name);
  if (found == where.name) return false;
  where.path.resize(where.path.size() - where.name.size());
  where.path += found;
  where.name = found;
  return true;
}

std::string HostFiles::locate(std::u16string_view path) const {
  Place where = place(path);
  if (!where.drive || where.error == ENOENT) return where.path;
  struct stat st {};
  if (where.folder && !where.name.empty() && ::fstatat(where.at(), where.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    resolveLeaf(where);
  }
  return where.path;
}

void HostFiles::refuse(const Place& where) {
  if (where.error == ELOOP && !options_.followLinks) {
    noteNotScanned(where.blocked, std::string(kLinkNotScanned), 0);
  } else if (where.error == EXDEV) {
    noteNotScanned(where.blocked, std::string(kMountNotScanned), 0);
  }
  setLastError(windowsError(where.error == 0 ? ENOENT : where.error));
}

std::uint32_t HostFiles::attributesAt(int folder, const std::string& name, std::uint64_t* size) const {
  struct stat link {};
  if (::fstatat(folder, name.empty() ? "." : name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) {
    return os::INVALID_FILE_ATTRIBUTES;
  }
  std::uint32_t attributes = 0;
  struct stat target = link;
  if (S_ISLNK(link.st_mode)) {
    attributes |= os::FILE_ATTRIBUTE_REPARSE_POINT;
    // Confined, a link is never followed, not even to learn what it leads to: it is listed
    // as a folder that is a reparse point, which no walk enters.
    if (!options_.followLinks) return attributes | os::FILE_ATTRIBUTE_DIRECTORY;
    if (::fstatat(folder, name.c_str(), &target, 0) != 0) target = link;  // a dangling link
  }
  if (S_ISDIR(target.st_mode)) {
    attributes |= os::FILE_ATTRIBUTE_DIRECTORY;
  } else if (S_ISREG(target.st_mode)) {
    attributes |= os::FILE_ATTRIBUTE_ARCHIVE;
    if (size) *size = static_cast<std::uint64_t>(target.st_size);
  } else {
    attributes |= os::FILE_ATTRIBUTE_SYSTEM;  // pipes, devices, sockets: size 0, never opened
  }
  if (!(target.st_mode & S_IWUSR)) attributes |= os::FILE_ATTRIBUTE_READONLY;
  return attributes;
}

os::Handle HostFiles::findFirstFile(std::u16string_view pattern, os::FindData& out) {
  const std::u16string_view p = withoutLongPrefix(pattern);
  const auto slash = p.rfind(u'\\');
  if (slash == std::u16string_view::npos) return 0;
  const std::u16string_view mask = p.substr(slash + 1);
  auto search = std::make_unique<Search>();
  if (mask.find_first_of(u"*?") != std::u16string_view::npos) {
    // Only the masks the program uses: everything.
    if (mask != u"*.*" && mask != u"*") return 0;
    // The folder itself, reached through the folders kept open.
    Place where = place(p.substr(0, slash), true);
    const std::shared_ptr<Folder> folder = where.folder;
    const std::string dir = where.path;
    if (!folder) {
      if (!where.drive) return 0;
      refuse(where);
      if (where.error != ELOOP && where.error != EXDEV && where.error != ENOENT) {
        noteNotScanned(where.path, "directory cannot be listed", where.error);
      }
      return 0;
    }
    const int fd = ::openat(folder->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      noteNotScanned(dir, "directory cannot be listed", error);
      setLastError(windowsError(error));
      return 0;
    }
    const Fd listing(fd);
    if (options_.listEachDirectoryOnce) {
      struct stat st {};
      if (::fstat(fd, &st) == 0) {
        std::lock_guard lock(mutex_);
        const bool fresh =
            listed_.emplace(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)).second;
        if (!fresh) {
          noteLocked(dir, std::string(kLoopNotScanned), 0);
          return 0;
        }
      }
    }
    const bool root = folder == where.drive->folder;
    std::vector<std::string> names;
    listNames(fd, names);
    if (root) {
      std::erase_if(names, [](const std::string& name) { return name == "." || name == ".."; });
    }
    std::sort(names.begin(), names.end());
    const std::string prefix = dir + (dir.ends_with('/') ? "" : "/");
    std::set<std::string> regular;
    for (const std::string& name : names) {
      os::FindData data;
      std::uint64_t size = 0;
      data.attributes = name == "." || name == ".." ? os::FILE_ATTRIBUTE_DIRECTORY : attributesAt(fd, name, &size);
      if (data.attributes == os::INVALID_FILE_ATTRIBUTES) continue;  // gone meanwhile
      if ((data.attributes & os::FILE_ATTRIBUTE_REPARSE_POINT) && !options_.followLinks) {
        // The link itself, as Windows lists its own links: no size of the target's.
        size = 0;
        noteNotScanned(prefix + name, std::string(kLinkNotScanned), 0);
      } else if (data.attributes & os::FILE_ATTRIBUTE_SYSTEM) {
        noteNotScanned(prefix + name, std::string(kSpecialFileNotScanned), 0);
      } else if (!(data.attributes & (os::FILE_ATTRIBUTE_DIRECTORY | os::FILE_ATTRIBUTE_REPARSE_POINT))) {
        regular.insert(name);
      }
      data.sizeLow = static_cast<std::uint32_t>(size);
      data.sizeHigh = static_cast<std::uint32_t>(size >> 32);
      data.name = fromHostEntry(name);
      search->entries.push_back(std::move(data));
    }
    std::lock_guard lock(mutex_);
    folder->regular = std::move(regular);
  } else {
    std::uint64_t size = 0;
    os::FindData data;
    data.name = std::u16string(mask);
    std::u16string file;
    std::string attribute;
    if (splitStream(p, file, attribute)) {
      const std::int64_t length = streamSize(file, attribute);
      data.attributes = length < 0 ? os::INVALID_FILE_ATTRIBUTES : os::FILE_ATTRIBUTE_ARCHIVE;
      size = length < 0 ? 0 : static_cast<std::uint64_t>(length);
    } else {
      Place where = place(p);
      if (!where.folder) {
        refuse(where);
        return 0;
      }
      data.attributes = attributesAt(where.at(), where.name, &size);
      if (data.attributes == os::INVALID_FILE_ATTRIBUTES && resolveLeaf(where)) {
        data.attributes = attributesAt(where.at(), where.name, &size);
      }
      // The name as the folder holds it, as Windows answers (the case may differ).
      if (!where.name.empty()) data.name = fromHostEntry(where.name);
    }
    if (data.attributes == os::INVALID_FILE_ATTRIBUTES) return 0;
    data.sizeLow = static_cast<std::uint32_t>(size);
    data.sizeHigh = static_cast<std::uint32_t>(size >> 32);
    search->entries.push_back(std::move(data));
  }
  if (search->entries.empty()) return 0;
  out = search->entries[0];
  search->next = 1;
  std::lock_guard lock(mutex_);
  const os::Handle h = nextHandle_++;
  searches_[h] = std::move(search);
  return h;
}

bool HostFiles::findNextFile(os::Handle search, os::FindData& out) {
  std::lock_guard lock(mutex_);
  const auto it = searches_.find(search);
  if (it == searches_.end() || it->second->next >= it->second->entries.size()) return false;
  out = it->second->entries[it->second->next++];
  return true;
}

void HostFiles::findClose(os::Handle search) {
  std::lock_guard lock(mutex_);
  searches_.erase(search);
}

os::Handle HostFiles::addFile(int fd, std::int64_t size, bool writable) {
  std::lock_guard lock(mutex_);
  const os::Handle h = nextHandle_++;
  files_[h] = {fd, writable ? -1 : size};
  return h;
}

bool HostFiles::namedElsewhere(const Place& where, int fd) const {
  return !(where.drive && where.drive->wholeFileSystem) && hasOtherNames(fd);
}

int HostFiles::openForAttributes(Place& where) const {
  if (!where.folder) return -1;
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (options_.followLinks ? 0 : O_NOFOLLOW);
  const char* name = where.name.empty() ? "." : where.name.c_str();
  struct stat st {};
  if (::fstatat(where.at(), name, &st, options_.followLinks ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    if (!resolveLeaf(where)) return -1;
    name = where.name.c_str();
    if (::fstatat(where.at(), name, &st, options_.followLinks ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return -1;
  }
  // Only regular files and folders: opening a device may have effects of its own.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return -1;
  const int fd = ::openat(where.at(), name, flags);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::int64_t HostFiles::streamSize(std::u16string_view file, const std::string& attribute) const {
  Place where = place(file);
  const int fd = openForAttributes(where);
  if (fd < 0) return -1;
  const Fd open(fd);
  if (attribute != kStreamListAttribute && !where.name.empty() && ::fgetxattr(fd, kStreamListAttribute, nullptr, 0) >= 0) {
    // The volume has its streams as files "file:name" beside the file.
    const std::string streamFile = where.name + ":" + attribute.substr(kStreamPrefix.size());
    struct stat st {};
    const bool found = ::fstatat(where.at(), streamFile.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    return found ? static_cast<std::int64_t>(st.st_size) : -1;
  }
  return ::fgetxattr(fd, attribute.c_str(), nullptr, 0);
}

os::Handle HostFiles::openStream(std::u16string_view file, const std::string& attribute, os::OpenMode mode) {
  Place where = place(file);
  if (!where.folder) {
    refuse(where);
    return 0;
  }
  const int fd = openForAttributes(where);
  if (fd < 0) return 0;
  auto stream = std::make_unique<Stream>();
  stream->fd = fd;
  stream->attribute = attribute;
  stream->writable = mode != os::OpenMode::read && mode != os::OpenMode::backupRead;
  if (stream->writable && namedElsewhere(where, fd)) {
    ::close(fd);
    setLastError(os::ERROR_ACCESS_DENIED);
    return 0;
  }
  const bool createNew = mode == os::OpenMode::createNew || mode == os::OpenMode::createNewAdminOnly;
  if (mode == os::OpenMode::createAlways) {
    stream->dirty = true;
  } else if (auto value = readAttribute(fd, attribute)) {
    if (createNew) {  // a new stream is never one that is there
      ::close(fd);
      setLastError(os::ERROR_FILE_EXISTS);
      return 0;
    }
    stream->data = std::move(*value);
  } else if (errno == ENODATA &&
             (mode == os::OpenMode::createReadWrite || mode == os::OpenMode::openAlwaysShareRead || createNew)) {
    stream->dirty = true;  // made only where there is none: one that cannot be read is never replaced
  } else {
    setLastError(windowsError(errno));
    ::close(fd);
    return 0;
  }
  std::lock_guard lock(mutex_);
  const os::Handle h = nextHandle_++;
  streams_[h] = std::move(stream);
  return h;
}

HostFiles::Stream* HostFiles::streamOf(os::Handle file) const {
  std::lock_guard lock(mutex_);
  const auto it = streams_.find(file);
  return it == streams_.end() ? nullptr : it->second.get();
}

bool HostFiles::splitStream(std::u16string_view path, std::u16string& file, std::string& attribute) const {
  if (!options_.xattrStreams) return false;
  const std::u16string_view p = withoutLongPrefix(path);
  const std::size_t slash = p.rfind(u'\\');
  const std::size_t colon = p.find(u':', slash == std::u16string_view::npos ? 2 : slash);
  if (slash == std::u16string_view::npos || colon == std::u16string_view::npos || colon + 1 >= p.size()) return false;
  // A stream's name is one name: with a '/' in it, "file:name" (streams as files) would be a
  // path from the file's folder, which ".." could lead off the volume.  Such a name is no
  // stream, and its path is looked up, and refused, as any other.
  if (p.find(u'/', colon) != std::u16string_view::npos) return false;
  file = p.substr(0, colon);
  attribute = std::string(kStreamPrefix) + toHostName(p.substr(colon + 1));
  return true;
}

os::Handle HostFiles::openFile(std::u16string_view path, os::OpenMode mode) {
  std::u16string file;
  std::string attribute;
  if (splitStream(path, file, attribute) && !streamsAsFiles(file)) return openStream(file, attribute, mode);
  Place where = place(path);
  if (!where.folder) {
    if (where.drive) refuse(where);
    return 0;
  }
  const bool reading = mode == os::OpenMode::read || mode == os::OpenMode::backupRead;
  const bool createNew = mode == os::OpenMode::createNew || mode == os::OpenMode::createNewAdminOnly;
  const bool creating = mode == os::OpenMode::createAlways || mode == os::OpenMode::createReadWrite ||
                        mode == os::OpenMode::openAlwaysShareRead || createNew;
  const int noFollow = options_.followLinks ? 0 : O_NOFOLLOW;
  const int statFlags = options_.followLinks ? 0 : AT_SYMLINK_NOFOLLOW;
  if (where.name.empty()) {
    setLastError(os::ERROR_ACCESS_DENIED);
    return 0;
  }
  // Only regular files (and, for backup reading, folders) are opened: a pipe or a device
  // would block or never end, and opening some devices has effects of its own, so the kind
  // is checked before the open (and again on the descriptor, in case it changed).  A file
  // the folder's last listing saw as regular needs no check before.
  bool listed = false;
  if (reading) {
    std::lock_guard lock(mutex_);
    listed = where.folder->regular.count(where.name) != 0;
  }
  if (!listed) {
    struct stat before {};
    bool found = ::fstatat(where.at(), where.name.c_str(), &before, statFlags) == 0;
    if (!found && errno == ENOENT && resolveLeaf(where)) {
      found = ::fstatat(where.at(), where.name.c_str(), &before, statFlags) == 0;
    }
    if (found && createNew) {
      setLastError(os::ERROR_FILE_EXISTS);  // a new file is never one that is there, nor a link
      return 0;
    }
    if (found) {
      const bool refused =
          !S_ISREG(before.st_mode) && !(mode == os::OpenMode::backupRead && S_ISDIR(before.st_mode));
      if (refused) {
        if (S_ISLNK(before.st_mode) && mode == os::OpenMode::read) {
          noteNotScanned(where.path, std::string(kLinkNotScanned), 0);
        }
        setLastError(os::ERROR_ACCESS_DENIED);  // as for a kind that changed under the open, below
        return 0;
      }
    } else if (!creating) {
      setLastError(windowsError(errno));
      return 0;
    }
  }
  int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY | noFollow;
  switch (mode) {
    case os::OpenMode::read:
    case os::OpenMode::backupRead: flags |= O_RDONLY; break;
    case os::OpenMode::readWrite: flags |= O_RDWR; break;
    case os::OpenMode::createAlways: flags |= O_WRONLY | O_CREAT; break;  // emptied once checked, below
    case os::OpenMode::createReadWrite: flags |= O_RDWR | O_CREAT; break;
    case os::OpenMode::openAlwaysShareRead: flags |= O_WRONLY | O_CREAT; break;
    case os::OpenMode::createNew: flags |= O_WRONLY | O_CREAT | O_EXCL; break;
    case os::OpenMode::createNewAdminOnly: flags |= O_RDWR | O_CREAT | O_EXCL; break;
  }
  const int fd = ::openat(where.at(), where.name.c_str(), flags,
                          mode == os::OpenMode::createNewAdminOnly ? 0600 : 0644);
  if (fd < 0) {
    if (mode == os::OpenMode::read && errno != ENOENT) noteNotScanned(where.path, "cannot be opened", errno);
    setLastError(windowsError(errno));
    return 0;
  }
  struct stat st {};
  const bool usable =
      ::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || (mode == os::OpenMode::backupRead && S_ISDIR(st.st_mode)));
  // A file that is there with another name as well (a hard link, perhaps to a file outside
  // the drive's folder) is never written in place: what is written would change the file
  // under each name.  (One made new has no other name.)
  const bool shared = !reading && !createNew && namedElsewhere(where, fd);
  if (!usable || shared || (mode == os::OpenMode::createAlways && ::ftruncate(fd, 0) != 0)) {
    ::close(fd);
    setLastError(os::ERROR_ACCESS_DENIED);
    return 0;
  }
  if (creating) protectCreated(path, fd);
  // O_NONBLOCK has no effect on the reads and writes of a regular file; it stays set.
  const os::Handle h = addFile(fd, static_cast<std::int64_t>(st.st_size), !reading);
  if (reading) {
    std::lock_guard lock(mutex_);
    OpenFile& open = files_[h];
    open.drive = std::move(where.drive);
    open.folder = std::move(where.folder);
    open.name = std::move(where.name);
  }
  return h;
}

bool HostFiles::streamsAsFiles(std::u16string_view file) const {
  return streamSize(file, kStreamListAttribute) >= 0;
}

int HostFiles::descriptorOf(os::Handle file) const {
  std::lock_guard lock(mutex_);
  const auto it = files_.find(file);
  return it == files_.end() ? -1 : it->second.fd;
}

std::int64_t HostFiles::fileLength(os::Handle file) {
  if (const Stream* stream = streamOf(file)) return static_cast<std::int64_t>(stream->data.size());
  int fd = -1;
  {
    std::lock_guard lock(mutex_);
    const auto it = files_.find(file);
    if (it == files_.end()) return -1;
    if (it->second.size >= 0) return it->second.size;  // open for reading: the size at the open
    fd = it->second.fd;
  }
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

std::int64_t HostFiles::seek(os::Handle file, std::int64_t offset, os::SeekOrigin origin) {
  if (Stream* stream = streamOf(file)) {
    const std::int64_t base = origin == os::SeekOrigin::begin     ? 0
                              : origin == os::SeekOrigin::current ? static_cast<std::int64_t>(stream->position)
                                                                  : static_cast<std::int64_t>(stream->data.size());
    const std::int64_t at = base + offset;
    if (at < 0) return -1;
    stream->position = static_cast<std::size_t>(at);
    return at;
  }
  const int fd = descriptorOf(file);
  if (fd < 0) return -1;
  const int whence = origin == os::SeekOrigin::begin     ? SEEK_SET
                     : origin == os::SeekOrigin::current ? SEEK_CUR
                                                         : SEEK_END;
  const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence);
  return at < 0 ? -1 : static_cast<std::int64_t>(at);
}

std::int64_t HostFiles::read(os::Handle file, void* buffer, std::size_t count) {
  if (Stream* stream = streamOf(file)) {
    if (stream->position >= stream->data.size()) return 0;
    const std::size_t n = std::min(count, stream->data.size() - stream->position);
    std::copy_n(stream->data.begin() + static_cast<std::ptrdiff_t>(stream->position), n,
                static_cast<std::uint8_t*>(buffer));
    stream->position += n;
    return static_cast<std::int64_t>(n);
  }
  const std::int64_t got = transfer(descriptorOf(file), count, [&](int fd, std::size_t done) {
    return ::read(fd, static_cast<char*>(buffer) + done, count - done);
  });
  if (got < 0) setLastError(windowsError(errno));
  return got;
}

bool HostFiles::readsAtOnThreads(os::Handle file) {
  std::lock_guard lock(mutex_);
  return files_.count(file) != 0;
}

std::int64_t HostFiles::readAt(os::Handle file, std::uint64_t offset, void* buffer, std::size_t count) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    setLastError(os::ERROR_INVALID_PARAMETER);
    return -1;
  }
  const std::int64_t got = transfer(descriptorOf(file), count, [&](int fd, std::size_t done) {
    const std::uint64_t at = offset + done;
    if (at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return static_cast<ssize_t>(0);
    return ::pread(fd, static_cast<char*>(buffer) + done, count - done, static_cast<off_t>(at));
  });
  if (got < 0) setLastError(windowsError(errno));
  return got;
}

std::int64_t HostFiles::write(os::Handle file, const void* buffer, std::size_t count) {
  if (Stream* stream = streamOf(file)) {
    if (!stream->writable) return -1;
    if (stream->position + count > kMaxAttributeBytes) {
      // More than an extended attribute can carry: the stream is not written at all, rather
      // than cut short.
      stream->broken = true;
      setLastError(os::ERROR_FILE_TOO_LARGE);
      return -1;
    }
    if (stream->data.size() < stream->position + count) stream->data.resize(stream->position + count);
    std::copy_n(static_cast<const std::uint8_t*>(buffer), count,
                stream->data.begin() + static_cast<std::ptrdiff_t>(stream->position));
    stream->position += count;
    stream->dirty = true;
    return static_cast<std::int64_t>(count);
  }
  return transfer(descriptorOf(file), count, [&](int fd, std::size_t done) {
    return ::write(fd, static_cast<const char*>(buffer) + done, count - done);
  });
}

bool HostFiles::truncate(os::Handle file) {
  if (Stream* stream = streamOf(file)) {
    if (!stream->writable) return false;
    stream->data.resize(std::min(stream->position, stream->data.size()));
    stream->dirty = true;
    return true;
  }
  const int fd = descriptorOf(file);
  if (fd < 0) return false;
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  return at >= 0 && ::ftruncate(fd, at) == 0;
}

bool HostFiles::flush(os::Handle file) {
  if (Stream* stream = streamOf(file)) return writeStream(*stream);
  const int fd = descriptorOf(file);
  return fd >= 0 && ::fsync(fd) == 0;
}

void HostFiles::closeFile(os::Handle file) {
  std::unique_ptr<Stream> stream;
  {
    std::lock_guard lock(mutex_);
    if (const auto s = streams_.find(file); s != streams_.end()) {
      stream = std::move(s->second);
      streams_.erase(s);
    } else if (const auto it = files_.find(file); it != files_.end()) {
      ::close(it->second.fd);
      files_.erase(it);
    }
  }
  if (!stream) return;
  writeStream(*stream);
  ::close(stream->fd);
}

bool HostFiles::writeStream(Stream& stream) {
  if (stream.broken) {
    setLastError(os::ERROR_FILE_TOO_LARGE);
    return false;
  }
  if (!stream.dirty) return true;
  const char* value = stream.data.empty() ? "" : reinterpret_cast<const char*>(stream.data.data());
  if (::fsetxattr(stream.fd, stream.attribute.c_str(), value, stream.data.size(), 0) != 0) {
    setLastError(windowsError(errno));
    return false;
  }
  stream.dirty = false;
  return true;
}

bool HostFiles::closeOwnHandle(os::Handle handle) {
  bool ours = false;
  {
    std::lock_guard lock(mutex_);
    ours = files_.count(handle) != 0 || searches_.count(handle) != 0 || streams_.count(handle) != 0;
  }
  if (!ours) return false;
  closeFile(handle);
  findClose(handle);
  return true;
}

bool HostFiles::access(std::u16string_view path, int mode) {
  std::u16string file;
  std::string attribute;
  if (splitStream(path, file, attribute)) return streamSize(file, attribute) >= 0;
  Place where = place(path);
  if (!where.folder) return false;
  int how = F_OK;
  if (mode & 2) how |= W_OK;
  if (mode & 4) how |= R_OK;
  const int flags = options_.followLinks ? 0 : AT_SYMLINK_NOFOLLOW;
  const char* name = where.name.empty() ? "." : where.name.c_str();
  if (::faccessat(where.at(), name, how, flags) == 0) return true;
  return errno == ENOENT && resolveLeaf(where) && ::faccessat(where.at(), where.name.c_str(), how, flags) == 0;
}

std::uint32_t HostFiles::getFileAttributes(std::u16string_view path) {
  std::u16string file;
  std::string attribute;
  if (splitStream(path, file, attribute)) {
    return streamSize(file, attribute) >= 0 ? os::FILE_ATTRIBUTE_ARCHIVE : os::INVALID_FILE_ATTRIBUTES;
  }
  Place where = place(path);
  if (!where.folder) return os::INVALID_FILE_ATTRIBUTES;
  std::uint32_t attributes = attributesAt(where.at(), where.name, nullptr);
  if (attributes == os::INVALID_FILE_ATTRIBUTES && resolveLeaf(where)) {
    attributes = attributesAt(where.at(), where.name, nullptr);
  }
  return attributes;
}

bool HostFiles::setFileAttributes(std::u16string_view path, std::uint32_t attributes) {
  std::u16string file;
  std::string attribute;
  // A stream has no attributes of its own: it only has to be there.
  if (splitStream(path, file, attribute)) return streamSize(file, attribute) >= 0;
  Place where = place(path);
  const int fd = openForAttributes(where);
  if (fd < 0) return false;
  const Fd open(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  // Only the read-only attribute has a host meaning: the owner's write permission.
  const mode_t mode = (attributes & os::FILE_ATTRIBUTE_READONLY) ? (st.st_mode & ~mode_t{S_IWUSR | S_IWGRP | S_IWOTH})
                                                                 : (st.st_mode | S_IWUSR);
  if ((mode & 07777) == (st.st_mode & 07777)) return true;
  if (namedElsewhere(where, fd)) {
    setLastError(os::ERROR_ACCESS_DENIED);
    return false;
  }
  return ::fchmod(fd, mode & 07777) == 0;
}

bool HostFiles::deleteFile(std::u16string_view path) {
  std::u16string file;
  std::string attribute;
  if (splitStream(path, file, attribute) && !streamsAsFiles(file)) {
    Place where = place(file);
    const int fd = openForAttributes(where);
    if (fd < 0) return false;
    const Fd open(fd);
    if (namedElsewhere(where, fd)) {
      setLastError(os::ERROR_ACCESS_DENIED);
      return false;
    }
    return ::fremovexattr(fd, attribute.c_str()) == 0;
  }
  Place where = place(path);
  if (!where.folder || where.name.empty()) {
    refuse(where);
    return false;
  }
  struct stat st {};
  bool found = ::fstatat(where.at(), where.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!found && resolveLeaf(where)) found = ::fstatat(where.at(), where.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!found || S_ISDIR(st.st_mode)) {
    setLastError(found ? os::ERROR_ACCESS_DENIED : os::ERROR_FILE_NOT_FOUND);
    return false;
  }
  if (::unlinkat(where.at(), where.name.c_str(), 0) != 0) {
    setLastError(windowsError(errno));
    return false;
  }
  std::lock_guard lock(mutex_);
  where.folder->regular.erase(where.name);
  return true;
}

bool HostFiles::moveStream(std::u16string_view from, std::u16string_view to, bool replace) {
  std::u16string file, toFile;
  std::string attribute, toAttribute;
  if (!splitStream(from, file, attribute) || !splitStream(to, toFile, toAttribute) || file != toFile) {
    setLastError(os::ERROR_NOT_SUPPORTED);  // only a stream of the same file
    return false;
  }
  Place where = place(file);
  if (!where.folder) {
    refuse(where);
    return false;
  }
  const int fd = openForAttributes(where);
  if (fd < 0) {
    setLastError(os::ERROR_FILE_NOT_FOUND);
    return false;
  }
  const Fd open(fd);
  const auto fail = [](int error) {
    setLastError(windowsError(error));
    return false;
  };
  if (namedElsewhere(where, fd)) return fail(EACCES);
  if (where.name.empty() || ::fgetxattr(fd, kStreamListAttribute, nullptr, 0) < 0) {
    const auto value = readAttribute(fd, attribute);
    if (!value) return fail(errno);
    const char* bytes = value->empty() ? "" : reinterpret_cast<const char*>(value->data());
    if (::fsetxattr(fd, toAttribute.c_str(), bytes, value->size(), replace ? 0 : XATTR_CREATE) != 0) return fail(errno);
    return ::fremovexattr(fd, attribute.c_str()) == 0 || fail(errno);
  }
  // Streams as files "file:name" in the file's folder, opened without following a link.
  const std::string source = where.name + ":" + attribute.substr(kStreamPrefix.size());
  const std::string target = where.name + ":" + toAttribute.substr(kStreamPrefix.size());
  {
    const Fd in(::openat(where.at(), source.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (in.fd < 0 || ::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(in.fd < 0 ? errno : EACCES);
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (replace ? O_TRUNC : O_EXCL);
    const Fd out(::openat(where.at(), target.c_str(), flags, 0644));
    if (out.fd < 0) return fail(errno);
    std::vector<char> buffer(64 * 1024);
    for (std::int64_t n = -1; n != 0;) {
      n = transfer(in.fd, buffer.size(), [&](int f, std::size_t done) {
        return ::read(f, buffer.data() + done, buffer.size() - done);
      });
      const bool copied = n >= 0 && transfer(out.fd, static_cast<std::size_t>(n), [&](int f, std::size_t done) {
                                      return ::write(f, buffer.data() + done, static_cast<std::size_t>(n) - done);
                                    }) == n;
      if (!copied || (n == 0 && ::fsync(out.fd) != 0)) {
        const int error = errno;
        ::unlinkat(where.at(), target.c_str(), 0);
        return fail(error);
      }
    }
  }
  // Both closed first: ntfs-3g removes no stream that is open.
  return ::unlinkat(where.at(), source.c_str(), 0) == 0 || fail(errno);
}

bool HostFiles::moveFile(std::u16string_view from, std::u16string_view to) {
  std::u16string file;
  std::string attribute;
  const bool streamFrom = splitStream(from, file, attribute), streamTo = splitStream(to, file, attribute);
  if (streamFrom && streamTo) return moveStream(from, to, false);
  if (streamFrom || streamTo) {
    setLastError(os::ERROR_NOT_SUPPORTED);
    return false;
  }
  Place a = place(from), b = place(to);
  if (!a.folder || !b.folder || a.name.empty() || b.name.empty()) {
    refuse(a.folder ? b : a);
    return false;
  }
  struct stat st {};
  if (::fstatat(a.at(), a.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (!resolveLeaf(a) || ::fstatat(a.at(), a.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  }
  const bool folder = S_ISDIR(st.st_mode);
  // MoveFileW never replaces an existing file (in any case of its name).
  struct stat existing {};
  if (::fstatat(b.at(), b.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 || resolveLeaf(b)) {
    setLastError(os::ERROR_ACCESS_DENIED);
    return false;
  }
  if (::renameat2(a.at(), a.name.c_str(), b.at(), b.name.c_str(), RENAME_NOREPLACE) != 0) {
    // File systems without the flag (some FUSE ones): the check above stands in for it.
    if ((errno != EINVAL && errno != ENOSYS) || ::renameat(a.at(), a.name.c_str(), b.at(), b.name.c_str()) != 0) {
      setLastError(windowsError(errno));
      return false;
    }
  }
  if (folder) forgetFolders();
  return true;
}

bool HostFiles::moveFileEx(std::u16string_view from, const std::u16string* to, std::uint32_t flags) {
  if (flags & os::MOVEFILE_DELAY_UNTIL_REBOOT) {
    setLastError(os::ERROR_NOT_SUPPORTED);
    return false;
  }
  if (!to) return deleteFile(from);
  if (!(flags & os::MOVEFILE_REPLACE_EXISTING)) return moveFile(from, *to);
  std::u16string file;
  std::string attribute;
  if (splitStream(from, file, attribute) || splitStream(*to, file, attribute)) return moveStream(from, *to, true);
  Place a = place(from), b = place(*to);
  if (!a.folder || !b.folder || a.name.empty() || b.name.empty()) {
    refuse(a.folder ? b : a);
    return false;
  }
  struct stat st {};
  if (::fstatat(a.at(), a.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) resolveLeaf(a);
  if (::fstatat(b.at(), b.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) resolveLeaf(b);
  if (::renameat(a.at(), a.name.c_str(), b.at(), b.name.c_str()) != 0) {
    setLastError(windowsError(errno));
    return false;
  }
  return true;
}

int HostFiles::shFileOperation(std::uint32_t, std::u16string_view, std::u16string_view, std::uint32_t) {
  setLastError(os::ERROR_NOT_SUPPORTED);
  return static_cast<int>(os::ERROR_NOT_SUPPORTED);
}

bool HostFiles::makeDirectory(std::u16string_view path, mode_t mode) {
  Place where = place(path);
  if (!where.folder || where.name.empty()) {
    refuse(where);
    return false;
  }
  if (::mkdirat(where.at(), where.name.c_str(), mode) != 0) {
    setLastError(windowsError(errno));
    return false;
  }
  const Fd made(::openat(where.at(), where.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (made.fd >= 0) protectCreated(path, made.fd);
  return true;
}

bool HostFiles::createDirectory(std::u16string_view path) { return makeDirectory(path, 0755); }

bool HostFiles::createAdminOnlyDirectory(std::u16string_view path) { return makeDirectory(path, 0700); }

os::Handle HostFiles::openObject(std::u16string_view path) {
  Place where = place(path);
  if (!where.folder || where.name.empty()) {
    if (where.drive) refuse(where);
    return 0;
  }
  int fd = ::openat(where.at(), where.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && resolveLeaf(where)) {
    fd = ::openat(where.at(), where.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) {
    setLastError(windowsError(errno));
    return 0;
  }
  return addFile(fd, 0, false);
}

std::uint32_t HostFiles::objectAttributes(os::Handle object) {
  const int fd = descriptorOf(object);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return os::INVALID_FILE_ATTRIBUTES;
  if (S_ISLNK(st.st_mode)) return os::FILE_ATTRIBUTE_REPARSE_POINT;
  if (S_ISDIR(st.st_mode)) return os::FILE_ATTRIBUTE_DIRECTORY;
  return S_ISREG(st.st_mode) ? os::FILE_ATTRIBUTE_ARCHIVE : os::FILE_ATTRIBUTE_SYSTEM;
}

std::optional<os::ObjectSecurity> HostFiles::objectSecurity(os::Handle) {
  setLastError(os::ERROR_NOT_SUPPORTED);
  return std::nullopt;
}

bool HostFiles::backupRead(os::ProcAddress, os::Handle file, void* buffer, std::uint32_t count,
                           std::uint32_t& bytesRead, bool abort, std::uintptr_t& context) {
  bytesRead = 0;
  if (abort) {
    std::lock_guard lock(mutex_);
    backups_.erase(context);
    context = 0;
    return true;
  }
  if (!options_.xattrStreams) {
    setLastError(os::ERROR_CALL_NOT_IMPLEMENTED);
    return false;
  }
  std::lock_guard lock(mutex_);
  if (context == 0) {
    const auto fd = files_.find(file);
    if (fd == files_.end()) return false;
    auto backup = std::make_unique<Backup>();
    backup->fd = fd->second.fd;
    const OpenFile& open = fd->second;
    const auto addRecord = [&](Backup::Record record, const std::string& name) {
      std::u16string streamName(1, u':');
      streamName += fromHostEntry(name);
      streamName += u":$DATA";
      os::appendStreamRecordHead(record.head, os::BACKUP_ALTERNATE_DATA, record.size, streamName);
      backup->records.push_back(std::move(record));
    };
    std::vector<char> names(4096);
    ssize_t length = 0;
    while ((length = ::flistxattr(backup->fd, names.data(), names.size())) < 0 && errno == ERANGE) {
      names.resize(names.size() * 4);
    }
    // A file system without extended attributes has no named streams.
    if (length < 0 && errno != ENOTSUP) return false;
    for (std::size_t at = 0; length > 0 && at < static_cast<std::size_t>(length);) {
      const std::string name(names.data() + at);
      at += name.size() + 1;
      if (!name.starts_with(kStreamPrefix)) continue;
      const ssize_t size = ::fgetxattr(backup->fd, name.c_str(), nullptr, 0);
      // The kernel hands no value larger than 64 KiB through this interface: such a stream
      // cannot be read whole, and is left out with that reason rather than read in part.
      const bool tooLarge = size < 0 ? errno == E2BIG
                                     : static_cast<std::size_t>(size) >= kMaxAttributeBytes &&
                                           !attributeFits(backup->fd, name);
      if (tooLarge) {
        const std::string holder = open.folder ? open.folder->path + "/" + open.name : std::string();
        noteLocked(holder + ":" + name.substr(kStreamPrefix.size()), std::string(kLargeStreamNotScanned), 0);
        continue;
      }
      if (size < 0) continue;
      Backup::Record record;
      record.attribute = name;
      record.size = static_cast<std::uint64_t>(size);
      addRecord(std::move(record), name.substr(kStreamPrefix.size()));
    }
    // Streams as files (streams_interface=windows): listed by their own attribute, each read
    // whole as "file:name" from the file's folder, never through a link.
    if (backup->records.empty() && open.folder && !open.name.empty() && (!open.drive || open.drive->streamList != 0)) {
      std::vector<char> list(4096);
      ssize_t listed = 0;
      while ((listed = ::fgetxattr(backup->fd, kStreamListAttribute, list.data(), list.size())) < 0 &&
             errno == ERANGE) {
        list.resize(list.size() * 4);
      }
      if (open.drive) {
        if (listed >= 0) open.drive->streamList = 1;
        if (listed < 0 && errno == EOPNOTSUPP) open.drive->streamList = 0;
      }
      for (std::size_t at = 0; listed > 0 && at < static_cast<std::size_t>(listed);) {
        const char* first = list.data() + at;
        const std::string name(first, std::find(first, static_cast<const char*>(list.data() + listed), '\0'));
        at += name.size() + 1;
        struct stat st {};
        const std::string streamFile = open.name + ":" + name;
        if (name.empty() || name.find('/') != std::string::npos || ::fstatat(open.folder->fd, streamFile.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode)) {
          continue;
        }
        Backup::Record record;
        record.attribute = std::string(kStreamPrefix) + name;
        record.streamFile = streamFile;
        record.size = static_cast<std::uint64_t>(st.st_size);
        addRecord(std::move(record), name);
      }
      backup->folder = open.folder;
    }
    context = nextBackup_++;
    backups_[context] = std::move(backup);
  }
  const auto found = backups_.find(context);
  if (found == backups_.end()) return false;
  Backup& b = *found->second;
  auto* out = static_cast<std::uint8_t*>(buffer);
  while (bytesRead < count && b.record < b.records.size()) {
    const Backup::Record& record = b.records[b.record];
    const std::uint64_t headSize = record.head.size();
    if (b.offset < headSize) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(headSize - b.offset, count - bytesRead));
      std::copy_n(record.head.begin() + static_cast<std::ptrdiff_t>(b.offset), n, out + bytesRead);
      bytesRead += static_cast<std::uint32_t>(n);
      b.offset += n;
    } else if (b.offset < headSize + record.size) {
      if (!b.dataLoaded) {
        // A stream larger than this process can address (a 32-bit build) is not read.
        if (record.size > std::numeric_limits<std::size_t>::max() / 2) {
          setLastError(os::ERROR_FILE_TOO_LARGE);
          return false;
        }
        b.data.assign(static_cast<std::size_t>(record.size), 0);
        ssize_t got = -1;
        if (record.streamFile.empty()) {
          got = ::fgetxattr(b.fd, record.attribute.c_str(), b.data.data(), b.data.size());
        } else if (const int fd = ::openat(b.folder->fd, record.streamFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
                   fd >= 0) {
          const Fd stream(fd);
          std::vector<std::uint8_t>& into = b.data;
          got = transfer(fd, into.size(), [&into](int f, std::size_t done) {
            return ::read(f, into.data() + done, into.size() - done);
          });
        }
        if (got < 0) return false;
        b.data.resize(static_cast<std::size_t>(got));
        b.data.resize(static_cast<std::size_t>(record.size), 0);
        b.dataLoaded = true;
      }
      const std::uint64_t at = b.offset - headSize;
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(record.size - at, count - bytesRead));
      std::copy_n(b.data.begin() + static_cast<std::ptrdiff_t>(at), n, out + bytesRead);
      bytesRead += static_cast<std::uint32_t>(n);
      b.offset += n;
    } else {
      ++b.record;
      b.offset = 0;
      b.data.clear();
      b.dataLoaded = false;
    }
  }
  return true;
}

bool HostFiles::backupSeek(os::ProcAddress, os::Handle, std::uint64_t count, std::uint64_t& seeked,
                           std::uintptr_t& context) {
  seeked = 0;
  std::lock_guard lock(mutex_);
  const auto found = backups_.find(context);
  if (found == backups_.end()) return false;
  Backup& b = *found->second;
  if (b.record >= b.records.size()) return false;
  const Backup::Record& record = b.records[b.record];
  const std::uint64_t headSize = record.head.size();
  // Only within the current stream's data, as BackupSeek does.
  if (b.offset < headSize) return false;
  seeked = std::min(count, headSize + record.size - b.offset);
  b.offset += seeked;
  return seeked == count;
}

std::optional<std::string> HostFiles::wholeText(std::u16string_view file) {
  const os::Handle h = openFile(file, os::OpenMode::read);
  if (h == 0) return std::nullopt;
  std::string text;
  char chunk[4096];
  std::int64_t n = 0;
  while ((n = read(h, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
  closeFile(h);
  if (n < 0) return std::nullopt;
  return text;
}

std::uint32_t HostFiles::getPrivateProfileSectionNames(std::u16string_view file, std::size_t capacity,
                                                       std::u16string& buffer) {
  buffer.clear();
  const auto text = wholeText(file);
  return text ? os::profileSectionNames(*text, capacity, buffer) : 0;
}

std::uint32_t HostFiles::getPrivateProfileSection(std::u16string_view section, std::u16string_view file,
                                                  std::size_t capacity, std::u16string& buffer) {
  buffer.clear();
  const auto text = wholeText(file);
  return text ? os::profileSection(*text, section, capacity, buffer) : 0;
}

bool HostFiles::writePrivateProfileString(std::u16string_view section, std::u16string_view key,
                                          std::u16string_view value, std::u16string_view file) {
  Place where = place(file);
  if (!where.folder || where.name.empty()) {
    refuse(where);
    return false;
  }
  struct stat old {};
  bool exists = ::fstatat(where.at(), where.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && resolveLeaf(where)) exists = ::fstatat(where.at(), where.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && !S_ISREG(old.st_mode)) {
    setLastError(os::ERROR_ACCESS_DENIED);
    return false;
  }
  const auto text = wholeText(file);
  // A file that is there but cannot be read is never replaced by one holding only this key.
  if (!text && exists) {
    setLastError(os::ERROR_ACCESS_DENIED);
    return false;
  }
  // The new file gets the old one's permissions; never its set-user-ID or set-group-ID bit,
  // since the new file is this program's (root's), not the old owner's.  Where the file
  // system keeps no permissions of its own (FAT, ntfs-3g without them) it answers for itself.
  const mode_t mode = exists ? (old.st_mode & 0777) : 0644;
  const auto sameMode = [&](os::Handle temporary) {
    const int fd = descriptorOf(temporary);
    struct stat made {};
    if (fd >= 0 && ::fstat(fd, &made) == 0 && (made.st_mode & 07777) != mode) ::fchmod(fd, mode);
  };
  return replaceWholeFile(*this, std::u16string(file), os::profileWithString(text.value_or(""), section, key, value),
                          sameMode);
}

std::size_t HostFiles::openHostHandles() const {
  std::lock_guard lock(mutex_);
  return files_.size() + searches_.size() + streams_.size();
}

}  // namespace purgant::host
