/*
 * Answers Windows-style file calls from a POSIX file system. A path goes through hostPath, which
 * swaps its drive letter for a mapped directory, and locate, which can also correct its case;
 * splitStream first diverts `file:stream` names to extended attributes. Opened descriptors,
 * listings and streams sit in three maps under handles from one counter, and later calls find them
 * there by handle. mutex_ guards the maps, the drive roots and the list of things not scanned. A
 * drive must be mapped before its paths resolve, and a changed stream reaches the disk only in
 * closeFile.
 */
#include "os/host/HostWindows.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "base/Text.h"
#include "os/BackupStream.h"

namespace purgant::host {

namespace {

// The system error code a Windows call would leave for the host's errno.
std::uint32_t windowsError(int error) {
  switch (error) {
    case ENOENT: return os::ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return os::ERROR_PATH_NOT_FOUND;
    case EBUSY:
    // Writing to a program that is running fails with ETXTBSY, which comes closest to a Windows
    // sharing violation.
    case ETXTBSY: return os::ERROR_SHARING_VIOLATION;
    // Everything else ends here, including EACCES, EPERM, EEXIST from an exclusive create and
    // ELOOP from opening a link with O_NOFOLLOW.
    default: return os::ERROR_ACCESS_DENIED;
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
    // A length of 0 means the byte cannot start a sequence. The second test catches a sequence cut
    // off by the end of the name, so the loop below does not read past it.
    bool valid = len != 0 && i + len <= bytes.size();
    for (std::size_t k = 1; valid && k < len; ++k) {
      const auto c = static_cast<unsigned char>(bytes[i + k]);
      valid = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3F);
    }
    // The smallest code point that needs each length. Overlong forms are refused because they
    // would come back as other bytes: C0 80 decodes to 0, below 0x80. Encoded surrogates are
    // refused too, since ED B2 80 would decode to U+DC80 and look like an escaped byte.
    static constexpr std::uint32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
    valid = valid && cp >= kMinForLength[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!valid) {
      // Only the first byte is escaped and decoding starts again at the next one. E9 followed by
      // `a` becomes U+DCE9 and then a plain `a`.
      out.push_back(static_cast<char16_t>(0xDC00 + b));
      ++i;
      continue;
    }
    appendUtf16(out, cp);
    i += len;
  }
  return out;
}

// Ordinary characters are gathered into runs and converted together, and each escape between them
// becomes one byte. For `a`, U+DCE9, `b` the run `a` is written at index 1, then byte E9, and `b`
// follows at index 3.
std::string toHostName(std::u16string_view text) {
  std::string out;
  std::size_t run = 0;  // start of the run of ordinary characters
  // The index goes one past the end so that the last run is written as well.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const bool escaped = i < text.size() && text[i] >= 0xDC80 && text[i] <= 0xDCFF;
    if (i < text.size() && !escaped) continue;
    out += toUtf8(text.substr(run, i - run));
    if (escaped) out.push_back(static_cast<char>(text[i] - 0xDC00));
    run = i + 1;
  }
  return out;
}

namespace {

// Reads or writes until `count` bytes are done, the end is reached or an error occurs.
template <typename Op>
std::int64_t transfer(int fd, std::size_t count, Op op) {
  // descriptorOf gives -1 for a handle it does not know, so read and write on such a handle fail
  // here.
  if (fd < 0) return -1;
  std::size_t done = 0;
  while (done < count) {
    // op receives the bytes already done and continues from that point in the buffer, as one
    // system call may move fewer than asked.
    const ssize_t n = op(fd, done);
    if (n < 0 && errno == EINTR) continue;
    // An error after some progress is reported as a short count; -1 means that nothing was
    // transferred.
    if (n < 0) return done ? static_cast<std::int64_t>(done) : -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<std::int64_t>(done);
}

// Turns `\\?\C:\x` into `C:\x`. The result is a view into the caller's text and must not outlive
// it.
std::u16string_view withoutLongPrefix(std::u16string_view path) {
  if (path.starts_with(u"\\\\?\\")) path.remove_prefix(4);
  return path;
}

// Linux lets ordinary programs keep their own attributes in the `user.` namespace, so the stream
// `note` of a file is its attribute `user.note`.
constexpr std::string_view kStreamPrefix = "user.";

// The extended attribute calls, following a final link only when asked to.
ssize_t getAttribute(bool follow, const std::string& path, const std::string& name, void* value, std::size_t size) {
  return follow ? ::getxattr(path.c_str(), name.c_str(), value, size)
                : ::lgetxattr(path.c_str(), name.c_str(), value, size);
}

// The value of an extended attribute, or nothing when the file has no such attribute.
std::optional<std::vector<std::uint8_t>> readAttribute(bool follow, const std::string& path, const std::string& name) {
  for (int attempt = 0; attempt < 4; ++attempt) {  // the value may grow between the two calls
    const ssize_t size = getAttribute(follow, path, name, nullptr, 0);
    if (size < 0) return std::nullopt;
    std::vector<std::uint8_t> value(static_cast<std::size_t>(size));
    const ssize_t got = getAttribute(follow, path, name, value.data(), value.size());
    if (got >= 0) {
      // The value may also have become shorter since its size was asked.
      value.resize(static_cast<std::size_t>(got));
      return value;
    }
    // ERANGE says the value outgrew the buffer, which is worth another round; other failures would
    // only repeat.
    if (errno != ERANGE) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// A listing is read completely by findFirstFile, so later changes in the directory do not disturb
// it. `next` is the entry findNextFile hands out; the first one has already gone to the caller.
struct HostWindows::Search {
  std::vector<os::FindData> entries;
  std::size_t next = 0;
};

// An open named stream: its whole value in memory, written back at close when it changed.
struct HostWindows::Stream {
  std::string hostFile;
  std::string attribute;
  std::vector<std::uint8_t> data;
  // May lie beyond the end of data after a seek: read then gives 0 bytes and write fills the gap
  // with zeros.
  std::size_t position = 0;
  bool writable = false;
  // Also set for a stream that is newly created or emptied, so that closing it without a single
  // write still stores it.
  bool dirty = false;
};

// One BackupRead pass over a file's named streams: the records (20-byte header and name) and
// where the reader stands.  A stream's value is fetched only if the reader reads it.
struct HostWindows::Backup {
  struct Record {
    std::vector<std::uint8_t> head;
    std::string attribute;
    // The value's length when the pass began. It is already written into head, so exactly this
    // many data bytes have to follow.
    std::uint64_t size = 0;
  };
  // Borrowed from files_ and not closed by the pass, so the file handle must stay open until the
  // pass ends.
  int fd = -1;
  std::vector<Record> records;
  std::size_t record = 0;
  // With a 36-byte head, offset 40 is byte 4 of the data.
  std::uint64_t offset = 0;  // within the record: head, then data
  // Holds the value of the current record only and is dropped when the reader moves to the next.
  std::vector<std::uint8_t> data;
  bool dataLoaded = false;
};

HostWindows::HostWindows() = default;

HostWindows::~HostWindows() {
  std::lock_guard lock(mutex_);
  // Closes the descriptors callers left open. Those used by backup passes are among them, so each
  // is closed once.
  for (auto& [h, open] : files_) ::close(open);
}

void HostWindows::setOptions(const HostOptions& options) {
  std::lock_guard lock(mutex_);
  options_ = options;
}

std::vector<NotScanned> HostWindows::notScanned() const {
  std::lock_guard lock(mutex_);
  // A copy made under the lock, so the caller can go through it while other threads add entries.
  return notScanned_;
}

// Takes mutex_ itself; code that already holds it, as in findFirstFile, appends to notScanned_
// directly. An error of 0 means the entry was passed over without a failed system call.
void HostWindows::noteNotScanned(std::string path, std::string reason, int error) {
  std::lock_guard lock(mutex_);
  notScanned_.push_back({std::move(path), std::move(reason), error});
}

void HostWindows::mapDrive(char16_t letter, const std::string& hostDirectory, std::uint32_t type) {
  // hostPath appends a path that begins with a slash, so trailing slashes are removed: `/srv/c/`
  // becomes `/srv/c`, while a lone `/` stays.
  std::string root = hostDirectory;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  {
    std::lock_guard lock(mutex_);
    // Keyed by the upper-case letter, which makes `c:` and `C:` the same drive. Mapping a letter
    // again replaces its root.
    roots_[toUpper(letter)] = root;
  }
  addDrive(letter, type);
}

// Translates without looking at the disk: with C: mapped to /srv/c, `C:\dir\a` gives
// `/srv/c/dir/a`. An empty result means the path has no drive letter, an unmapped one or a
// forbidden component, and callers treat it as failure.
std::string HostWindows::hostPath(std::u16string_view path) const {
  path = withoutLongPrefix(path);
  if (path.size() < 2 || path[1] != u':') return {};
  std::string root;
  {
    std::lock_guard lock(mutex_);
    const auto it = roots_.find(toUpper(path[0]));
    if (it == roots_.end()) return {};
    root = it->second;
  }
  std::u16string rest(path.substr(2));
  for (auto& c : rest) {
    if (c == u'\\') c = u'/';
  }
  // `C:` and `C:dir` carry no leading separator and are taken from the root of the drive. The loop
  // below relies on the slash at the front.
  if (rest.empty() || rest.front() != u'/') rest.insert(rest.begin(), u'/');
  // "." and ".." components would leave the mapped directory.
  for (std::size_t at = 0; at < rest.size();) {
    // `at` stands on a slash in each round. For `/a/b` the parts are `a`, between 0 and 2, and
    // `b`, between 2 and 4.
    const std::size_t end = std::min(rest.find(u'/', at + 1), rest.size());
    const std::u16string_view part(rest.data() + at + 1, end - at - 1);
    if (part == u"." || part == u"..") return {};
    at = end;
  }
  // The check came before this conversion; an escaped byte is 0x80 or above and cannot add a new
  // slash or dot.
  return root + toHostName(rest);
}

std::string HostWindows::locate(std::u16string_view path) const {
  std::string exact = hostPath(path);
  if (exact.empty() || !options_.resolveCase) return exact;
  struct stat st {};
  // The exact spelling wins, which spares the directory reads for names that are already right.
  // lstat also lets a dangling link count as present.
  if (::lstat(exact.c_str(), &st) == 0) return exact;
  std::size_t rootLength = 0;
  {
    std::lock_guard lock(mutex_);
    // hostPath has succeeded, so the path has a letter and roots_ holds it.
    rootLength = roots_.at(toUpper(withoutLongPrefix(path)[0])).size();
  }
  return resolveCase(exact, rootLength);
}

// Rebuilds the path one component at a time below the drive's root. A component that exists as
// spelled is kept; otherwise its directory is searched for a name that differs only in case, and
// the first match in readdir order is taken. Without a match the requested spelling stays, so a
// file can still be created: if only `dir` exists, `/srv/c/Dir/New.txt` becomes
// `/srv/c/dir/New.txt`.
std::string HostWindows::resolveCase(const std::string& exact, std::size_t rootLength) const {
  std::string resolved = exact.substr(0, rootLength);
  std::size_t at = rootLength;  // at a '/'
  while (at < exact.size()) {
    const std::size_t end = std::min(exact.find('/', at + 1), exact.size());
    const std::string part = exact.substr(at + 1, end - at - 1);
    std::string candidate = resolved + "/" + part;
    struct stat st {};
    // A trailing or doubled slash gives an empty part, which is copied through without a lookup.
    if (!part.empty() && ::lstat(candidate.c_str(), &st) != 0) {
      // The resolved part is empty when the drive was mapped to an empty directory name, and the
      // search then starts at the host's root.
      if (DIR* d = ::opendir(resolved.empty() ? "/" : resolved.c_str())) {
        const std::u16string wanted = fromHostName(part);
        while (const dirent* e = ::readdir(d)) {
          if (equalsNoCase(fromHostName(e->d_name), wanted)) {
            candidate = resolved + "/" + e->d_name;
            break;
          }
        }
        ::closedir(d);
      }
    }
    resolved = std::move(candidate);
    at = end;
  }
  return resolved;
}

// Recognises `C:\dir\a.txt:note` and yields the host path of `a.txt` and the attribute
// `user.note`. The stream need not exist; callers find that out when they use the attribute.
bool HostWindows::splitStream(std::u16string_view path, std::string& hostFile, std::string& attribute) const {
  if (!options_.xattrStreams) return false;
  const std::u16string_view p = withoutLongPrefix(path);
  const std::size_t slash = p.rfind(u'\\');
  // The search starts at the last backslash, so the colon after the drive letter is not taken for
  // a stream separator. A colon at the very end names no stream.
  const std::size_t colon = p.find(u':', slash == std::u16string_view::npos ? 2 : slash);
  if (slash == std::u16string_view::npos || colon == std::u16string_view::npos || colon + 1 >= p.size()) return false;
  hostFile = locate(p.substr(0, colon));
  attribute = std::string(kStreamPrefix) + toHostName(p.substr(colon + 1));
  return !hostFile.empty();
}

// Describes what a link points to, with the reparse flag added to show that a link was crossed.
// size is written only for regular files, so callers set it to 0 beforehand.
std::uint32_t HostWindows::attributesOf(const std::string& path, std::uint64_t* size) const {
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0) return os::INVALID_FILE_ATTRIBUTES;
  std::uint32_t attributes = 0;
  struct stat target = link;
  if (S_ISLNK(link.st_mode)) {
    attributes |= os::FILE_ATTRIBUTE_REPARSE_POINT;
    // With the link's own mode left in target, a dangling link ends up with the SYSTEM flag
    // besides the reparse one.
    if (::stat(path.c_str(), &target) != 0) target = link;  // a dangling link
  }
  if (S_ISDIR(target.st_mode)) {
    attributes |= os::FILE_ATTRIBUTE_DIRECTORY;
  } else if (S_ISREG(target.st_mode)) {
    attributes |= os::FILE_ATTRIBUTE_ARCHIVE;
    if (size) *size = static_cast<std::uint64_t>(target.st_size);
  } else {
    attributes |= os::FILE_ATTRIBUTE_SYSTEM;  // pipes, devices, sockets: size 0, never opened
  }
  // Looks at the owner's write bit alone, whichever user is running.
  if (!(target.st_mode & S_IWUSR)) attributes |= os::FILE_ATTRIBUTE_READONLY;
  return attributes;
}

os::Handle HostWindows::findFirstFile(std::u16string_view pattern, os::FindData& out) {
  const std::u16string_view p = withoutLongPrefix(pattern);
  const auto slash = p.rfind(u'\\');
  if (slash == std::u16string_view::npos) return 0;
  const std::u16string_view mask = p.substr(slash + 1);
  auto search = std::make_unique<Search>();
  if (mask.find_first_of(u"*?") != std::u16string_view::npos) {
    // Only the masks the program uses: everything.
    if (mask != u"*.*" && mask != u"*") return 0;
    // The backslash is kept, so that `C:\*` resolves to the drive's root directory.
    const std::string dir = locate(p.substr(0, slash + 1));
    if (dir.empty()) return 0;
    if (options_.listEachDirectoryOnce) {
      struct stat st {};
      // stat follows links, so device and inode identify the real directory whichever path led to
      // it. A second listing of the same directory is refused, which stops a walk from circling
      // through links.
      if (::stat(dir.c_str(), &st) == 0) {
        std::lock_guard lock(mutex_);
        const bool fresh =
            listed_.emplace(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)).second;
        if (!fresh) {
          notScanned_.push_back({dir, std::string(kLoopNotScanned), 0});
          return 0;
        }
      }
    }
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
      noteNotScanned(dir, "directory cannot be listed", errno);
      setLastError(windowsError(errno));
      return 0;
    }
    // Windows lists no dot entries in a drive's root. `C:\*` leaves 3 characters before the mask
    // and counts as root; `C:\a\*` leaves 5 and does not.
    const bool root = p.size() - mask.size() <= 3;  // "C:\"
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (root && (name == "." || name == "..")) continue;
      names.push_back(name);
    }
    ::closedir(d);
    // readdir has no fixed order, so sorting by bytes makes the listing repeatable. The dot
    // entries need not come first: `!x` sorts before `.`.
    std::sort(names.begin(), names.end());
    const std::string prefix = dir + (dir.back() == '/' ? "" : "/");
    for (const std::string& name : names) {
      os::FindData data;
      std::uint64_t size = 0;
      // The dot entries are directories by definition and need no lookup, which could otherwise
      // report them as something else.
      data.attributes = name == "." || name == ".." ? os::FILE_ATTRIBUTE_DIRECTORY : attributesOf(prefix + name, &size);
      if (data.attributes == os::INVALID_FILE_ATTRIBUTES) continue;  // gone meanwhile
      if ((data.attributes & os::FILE_ATTRIBUTE_REPARSE_POINT) && !options_.followLinks) {
        // The link itself, as Windows lists its own links: no size of the target's.
        size = 0;
        noteNotScanned(prefix + name, std::string(kLinkNotScanned), 0);
      } else if (data.attributes & os::FILE_ATTRIBUTE_SYSTEM) {
        noteNotScanned(prefix + name, std::string(kSpecialFileNotScanned), 0);
      }
      // Windows passes the size in two halves: 0x100000005 becomes low 5 and high 1.
      data.sizeLow = static_cast<std::uint32_t>(size);
      data.sizeHigh = static_cast<std::uint32_t>(size >> 32);
      data.name = fromHostName(name);
      search->entries.push_back(std::move(data));
    }
  } else {
    std::uint64_t size = 0;
    os::FindData data;
    data.name = std::u16string(mask);
    std::string hostFile, attribute;
    if (splitStream(p, hostFile, attribute)) {
      // With no buffer given, the call returns only the length, so the value is not fetched.
      const ssize_t length = getAttribute(options_.followLinks, hostFile, attribute, nullptr, 0);
      data.attributes = length < 0 ? os::INVALID_FILE_ATTRIBUTES : os::FILE_ATTRIBUTE_ARCHIVE;
      size = length < 0 ? 0 : static_cast<std::uint64_t>(length);
    } else {
      const std::string path = locate(p);
      data.attributes = path.empty() ? os::INVALID_FILE_ATTRIBUTES : attributesOf(path, &size);
      // The name as the folder holds it, as Windows answers (the case may differ).
      if (!path.empty()) data.name = fromHostName(path.substr(path.rfind('/') + 1));
    }
    if (data.attributes == os::INVALID_FILE_ATTRIBUTES) return 0;
    data.sizeLow = static_cast<std::uint32_t>(size);
    data.sizeHigh = static_cast<std::uint32_t>(size >> 32);
    search->entries.push_back(std::move(data));
  }
  if (search->entries.empty()) return 0;
  out = search->entries[0];
  search->next = 1;
  // Locked only now, after the slow disk work, so other threads are not held up by a large
  // directory.
  std::lock_guard lock(mutex_);
  // Files, searches and streams draw from the same counter, so a number stands for one kind of
  // thing only.
  const os::Handle h = nextHandle_++;
  searches_[h] = std::move(search);
  return h;
}

bool HostWindows::findNextFile(os::Handle search, os::FindData& out) {
  std::lock_guard lock(mutex_);
  const auto it = searches_.find(search);
  if (it == searches_.end() || it->second->next >= it->second->entries.size()) return false;
  out = it->second->entries[it->second->next++];
  return true;
}

void HostWindows::findClose(os::Handle search) {
  std::lock_guard lock(mutex_);
  searches_.erase(search);
}

// Takes over the descriptor: from here on closeFile or the destructor closes it.
os::Handle HostWindows::addHandle(int fd) {
  std::lock_guard lock(mutex_);
  const os::Handle h = nextHandle_++;
  files_[h] = fd;
  return h;
}

os::Handle HostWindows::openStream(const std::string& hostFile, const std::string& attribute, os::OpenMode mode) {
  const bool follow = options_.followLinks;
  struct stat st {};
  // The file that carries the stream must already exist; opening a stream does not create it.
  if ((follow ? ::stat(hostFile.c_str(), &st) : ::lstat(hostFile.c_str(), &st)) != 0) return 0;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return 0;
  auto stream = std::make_unique<Stream>();
  stream->hostFile = hostFile;
  stream->attribute = attribute;
  stream->writable = mode != os::OpenMode::read && mode != os::OpenMode::backupRead;
  // Starts empty without reading the old value. Being dirty, it replaces that value at close even
  // if nothing is written.
  if (mode == os::OpenMode::createAlways) {
    stream->dirty = true;
  } else if (auto value = readAttribute(follow, hostFile, attribute)) {
    stream->data = std::move(*value);
  } else if (mode == os::OpenMode::createReadWrite || mode == os::OpenMode::openAlwaysShareRead) {
    // These two modes keep the data of an existing stream, or begin an empty one that close will
    // create.
    stream->dirty = true;
  } else {
    return 0;
  }
  std::lock_guard lock(mutex_);
  const os::Handle h = nextHandle_++;
  streams_[h] = std::move(stream);
  return h;
}

// The pointer is used after the lock is released, so no other thread may close this handle while a
// call works on it.
HostWindows::Stream* HostWindows::streamOf(os::Handle file) const {
  std::lock_guard lock(mutex_);
  const auto it = streams_.find(file);
  return it == streams_.end() ? nullptr : it->second.get();
}

os::Handle HostWindows::openFile(std::u16string_view path, os::OpenMode mode) {
  std::string hostFile, attribute;
  if (splitStream(path, hostFile, attribute)) return openStream(hostFile, attribute, mode);
  const std::string host = locate(path);
  if (host.empty()) return 0;
  // Only regular files (and, for backup reading, directories) are opened: a pipe or a
  // device would block or never end, and opening some devices has effects of its own, so
  // the kind is checked before the open (and again on the descriptor, in case it changed).
  struct stat before {};
  // A failed lstat is let through, because the create modes need to go on with a name that does
  // not exist yet.
  if (::lstat(host.c_str(), &before) == 0) {
    // When links are followed, stat overwrites `before` with the target, so the second condition
    // judges the target's kind. A dangling link is refused, and so is any link when following is
    // off.
    const bool refused = (S_ISLNK(before.st_mode) && (!options_.followLinks || ::stat(host.c_str(), &before) != 0)) ||
                         (!S_ISREG(before.st_mode) && !(mode == os::OpenMode::backupRead && S_ISDIR(before.st_mode)));
    if (refused) {
      setLastError(os::ERROR_ACCESS_DENIED);  // as for a kind that changed under the open, below
      return 0;
    }
  }
  // O_NONBLOCK keeps the open from waiting should the name have become a pipe since the check; it
  // is cleared once the descriptor proves usable. O_CLOEXEC keeps child programs from inheriting
  // the descriptor.
  int flags = O_CLOEXEC | O_NONBLOCK | (options_.followLinks ? 0 : O_NOFOLLOW);
  switch (mode) {
    case os::OpenMode::read:
    case os::OpenMode::backupRead: flags |= O_RDONLY; break;
    case os::OpenMode::readWrite: flags |= O_RDWR; break;
    case os::OpenMode::createAlways: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case os::OpenMode::createReadWrite: flags |= O_RDWR | O_CREAT; break;
    case os::OpenMode::openAlwaysShareRead: flags |= O_WRONLY | O_CREAT; break;
    case os::OpenMode::createNew: flags |= O_WRONLY | O_CREAT | O_EXCL; break;
    case os::OpenMode::createNewAdminOnly: flags |= O_RDWR | O_CREAT | O_EXCL; break;
  }
  const int fd = ::open(host.c_str(), flags, 0644);
  if (fd < 0) {
    // Only a failed plain read counts as something not scanned; a file that does not exist is no
    // gap in the scan.
    if (mode == os::OpenMode::read && errno != ENOENT) noteNotScanned(host, "cannot be opened", errno);
    setLastError(windowsError(errno));
    return 0;
  }
  struct stat st {};
  const bool usable =
      ::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || (mode == os::OpenMode::backupRead && S_ISDIR(st.st_mode)));
  if (!usable) {
    ::close(fd);
    setLastError(os::ERROR_ACCESS_DENIED);
    return 0;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return addHandle(fd);
}

int HostWindows::descriptorOf(os::Handle file) const {
  std::lock_guard lock(mutex_);
  const auto it = files_.find(file);
  return it == files_.end() ? -1 : it->second;
}

std::int64_t HostWindows::fileLength(os::Handle file) {
  if (const Stream* stream = streamOf(file)) return static_cast<std::int64_t>(stream->data.size());
  struct stat st {};
  const int fd = descriptorOf(file);
  return fd >= 0 && ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

std::int64_t HostWindows::seek(os::Handle file, std::int64_t offset, os::SeekOrigin origin) {
  if (Stream* stream = streamOf(file)) {
    const std::int64_t base = origin == os::SeekOrigin::begin     ? 0
                              : origin == os::SeekOrigin::current ? static_cast<std::int64_t>(stream->position)
                                                                  : static_cast<std::int64_t>(stream->data.size());
    // With 10 bytes of data, -4 from the end gives 6. A result below 0 is refused and leaves the
    // position as it was.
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

std::int64_t HostWindows::read(os::Handle file, void* buffer, std::size_t count) {
  if (Stream* stream = streamOf(file)) {
    // Also protects the subtraction below, which would wrap for a position beyond the end.
    if (stream->position >= stream->data.size()) return 0;
    const std::size_t n = std::min(count, stream->data.size() - stream->position);
    std::copy_n(stream->data.begin() + static_cast<std::ptrdiff_t>(stream->position), n,
                static_cast<std::uint8_t*>(buffer));
    stream->position += n;
    return static_cast<std::int64_t>(n);
  }
  return transfer(descriptorOf(file), count, [&](int fd, std::size_t done) {
    return ::read(fd, static_cast<char*>(buffer) + done, count - done);
  });
}

std::int64_t HostWindows::write(os::Handle file, const void* buffer, std::size_t count) {
  if (Stream* stream = streamOf(file)) {
    if (!stream->writable) return -1;
    // resize fills any gap with zeros: 3 bytes of data, position 5 and count 2 give 7 bytes, of
    // which bytes 3 and 4 are zero.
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

bool HostWindows::truncate(os::Handle file) {
  if (Stream* stream = streamOf(file)) {
    if (!stream->writable) return false;
    // Cuts at the current position; the minimum keeps a position past the end from lengthening the
    // stream.
    stream->data.resize(std::min(stream->position, stream->data.size()));
    stream->dirty = true;
    return true;
  }
  const int fd = descriptorOf(file);
  if (fd < 0) return false;
  // Moving by 0 from the current place only asks for the position, which is where the file is cut.
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  return at >= 0 && ::ftruncate(fd, at) == 0;
}

bool HostWindows::flush(os::Handle file) {
  if (streamOf(file)) return true;  // written at close
  const int fd = descriptorOf(file);
  return fd >= 0 && ::fsync(fd) == 0;
}

void HostWindows::closeFile(os::Handle file) {
  std::unique_ptr<Stream> stream;
  {
    std::lock_guard lock(mutex_);
    if (const auto s = streams_.find(file); s != streams_.end()) {
      // The stream is taken out of the map under the lock and written after its release, so a slow
      // attribute write does not block other calls. An unknown handle changes nothing.
      stream = std::move(s->second);
      streams_.erase(s);
    } else if (const auto it = files_.find(file); it != files_.end()) {
      ::close(it->second);
      files_.erase(it);
    }
  }
  if (stream && stream->dirty) {
    // data() of an empty vector may be null, so an empty value is passed as a valid pointer with
    // length 0.
    const char* value = stream->data.empty() ? "" : reinterpret_cast<const char*>(stream->data.data());
    if (options_.followLinks) {
      ::setxattr(stream->hostFile.c_str(), stream->attribute.c_str(), value, stream->data.size(), 0);
    } else {
      ::lsetxattr(stream->hostFile.c_str(), stream->attribute.c_str(), value, stream->data.size(), 0);
    }
  }
}

void HostWindows::closeHandle(os::Handle handle) {
  bool ours = false;
  {
    std::lock_guard lock(mutex_);
    // Only the question is asked under this lock; it is released before closeFile and findClose
    // take it themselves.
    ours = files_.count(handle) != 0 || searches_.count(handle) != 0 || streams_.count(handle) != 0;
  }
  if (!ours) {
    // A thread or process handle of the in-memory part.
    FakeWindows::closeHandle(handle);
    return;
  }
  // Both are called without asking which kind it is: the handle is in one of the maps, and the
  // call that does not find it does nothing.
  closeFile(handle);
  findClose(handle);
}

bool HostWindows::access(std::u16string_view path, int mode) {
  std::string hostFile, attribute;
  if (splitStream(path, hostFile, attribute)) {
    return getAttribute(options_.followLinks, hostFile, attribute, nullptr, 0) >= 0;
  }
  const std::string host = locate(path);
  if (host.empty()) return false;
  int how = F_OK;
  // Follows the C runtime's mode numbers: 2 asks for writing, 4 for reading, 6 for both and 0 only
  // whether the file exists.
  if (mode & 2) how |= W_OK;
  if (mode & 4) how |= R_OK;
  return ::faccessat(AT_FDCWD, host.c_str(), how, options_.followLinks ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
}

std::uint32_t HostWindows::getFileAttributes(std::u16string_view path) {
  std::string hostFile, attribute;
  if (splitStream(path, hostFile, attribute)) {
    return getAttribute(options_.followLinks, hostFile, attribute, nullptr, 0) >= 0 ? os::FILE_ATTRIBUTE_ARCHIVE
                                                                                    : os::INVALID_FILE_ATTRIBUTES;
  }
  const std::string host = locate(path);
  return host.empty() ? os::INVALID_FILE_ATTRIBUTES : attributesOf(host, nullptr);
}

bool HostWindows::setFileAttributes(std::u16string_view path, std::uint32_t attributes) {
  std::string hostFile, attribute;
  if (splitStream(path, hostFile, attribute)) {
    // A stream has no attributes of its own to change, so the answer is only whether it exists.
    return getAttribute(options_.followLinks, hostFile, attribute, nullptr, 0) >= 0;
  }
  const std::string host = locate(path);
  struct stat st {};
  // chmod follows links and would change the target, so a link is refused.
  if (host.empty() || ::lstat(host.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  // Only the read-only attribute has a host meaning: the owner's write permission.
  const mode_t mode = (attributes & os::FILE_ATTRIBUTE_READONLY) ? (st.st_mode & ~mode_t{S_IWUSR | S_IWGRP | S_IWOTH})
                                                                 : (st.st_mode | S_IWUSR);
  // If the permission bits already match, chmod is skipped, and the call succeeds even where chmod
  // would be denied.
  return (mode & 07777) == (st.st_mode & 07777) || ::chmod(host.c_str(), mode & 07777) == 0;
}

bool HostWindows::deleteFile(std::u16string_view path) {
  std::string hostFile, attribute;
  if (splitStream(path, hostFile, attribute)) {
    return (options_.followLinks ? ::removexattr(hostFile.c_str(), attribute.c_str())
                                 : ::lremovexattr(hostFile.c_str(), attribute.c_str())) == 0;
  }
  const std::string host = locate(path);
  struct stat st {};
  // lstat and unlink act on a link itself, so its target stays. Directories are refused, as
  // DeleteFileW does.
  return !host.empty() && ::lstat(host.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::unlink(host.c_str()) == 0;
}

bool HostWindows::moveFile(std::u16string_view from, std::u16string_view to) {
  std::string hostFile, attribute;
  if (splitStream(from, hostFile, attribute) || splitStream(to, hostFile, attribute)) return false;
  // With case resolution on, a target that differs from an existing file only in case resolves to
  // that file and counts as existing.
  const std::string a = locate(from), b = locate(to);
  struct stat st {};
  // MoveFileW never replaces an existing file.
  return !a.empty() && !b.empty() && ::lstat(b.c_str(), &st) != 0 && ::rename(a.c_str(), b.c_str()) == 0;
}

bool HostWindows::createDirectory(std::u16string_view path) {
  const std::string host = locate(path);
  // Creates one level only: a missing parent or an existing name makes the call fail.
  return !host.empty() && ::mkdir(host.c_str(), 0755) == 0;
}

// A context of 0 starts a pass: the streams are listed, their heads built and the state stored
// under a new context number. Later calls with that number continue where the last one stopped.
// The end shows as success with 0 bytes read. Only named streams are reported, not the file's main
// data.
bool HostWindows::backupRead(os::ProcAddress, os::Handle file, void* buffer, std::uint32_t count,
                             std::uint32_t& bytesRead, bool abort, std::uintptr_t& context) {
  bytesRead = 0;
  if (abort) {
    std::lock_guard lock(mutex_);
    // Ends the pass and frees its state; the zeroed context makes the next call start afresh.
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
    backup->fd = fd->second;
    std::vector<char> names(4096);
    ssize_t length = 0;
    while ((length = ::flistxattr(backup->fd, names.data(), names.size())) < 0 && errno == ERANGE) {
      // ERANGE means the list did not fit, so the buffer grows from 4096 to 16384 and onwards
      // until it does.
      names.resize(names.size() * 4);
    }
    // A file system without extended attributes has no named streams.
    if (length < 0 && errno != ENOTSUP) return false;
    for (std::size_t at = 0; length > 0 && at < static_cast<std::size_t>(length);) {
      const std::string name(names.data() + at);
      // The list is a row of names, each closed by a zero byte, hence the one extra.
      at += name.size() + 1;
      if (!name.starts_with(kStreamPrefix)) continue;
      const ssize_t size = ::fgetxattr(backup->fd, name.c_str(), nullptr, 0);
      if (size < 0) continue;
      Backup::Record record;
      record.attribute = name;
      record.size = static_cast<std::uint64_t>(size);
      // The attribute `user.note` is announced as `:note:$DATA`, the form Windows gives stream
      // names.
      std::u16string streamName(1, u':');
      streamName += fromHostName(name.substr(kStreamPrefix.size()));
      streamName += u":$DATA";
      os::appendStreamRecordHead(record.head, os::BACKUP_ALTERNATE_DATA, record.size, streamName);
      backup->records.push_back(std::move(record));
    }
    // The counter must not yield 0 here, since that value means no pass has begun.
    context = nextBackup_++;
    backups_[context] = std::move(backup);
  }
  const auto found = backups_.find(context);
  if (found == backups_.end()) return false;
  Backup& b = *found->second;
  auto* out = static_cast<std::uint8_t*>(buffer);
  // Fills the buffer across record borders and may stop anywhere. With a 36-byte head, 10 data
  // bytes and a count of 40, the first call gives the head and 4 data bytes; the next gives the
  // other 6 and goes on to the following record.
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
        b.data.assign(static_cast<std::size_t>(record.size), 0);
        const ssize_t got = ::fgetxattr(b.fd, record.attribute.c_str(), b.data.data(), b.data.size());
        // A value that has grown no longer fits the announced size and fails here.
        if (got < 0) return false;
        b.data.resize(static_cast<std::size_t>(got));
        // A value that has shrunk is padded with zeros, because the head has already promised
        // record.size bytes.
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

// Moves within a value without fetching it, so a reader can pass over a large stream at no cost.
// It needs a pass begun by backupRead.
bool HostWindows::backupSeek(os::ProcAddress, os::Handle, std::uint64_t count, std::uint64_t& seeked,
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
  // Clipped to what is left of this stream: with 10 data bytes, standing at byte 4, a count of 20
  // moves 6. The call then returns false, and seeked tells the distance covered.
  seeked = std::min(count, headSize + record.size - b.offset);
  b.offset += seeked;
  return seeked == count;
}

std::size_t HostWindows::openHostHandles() const {
  std::lock_guard lock(mutex_);
  // Backup passes are not counted, as they own no descriptor.
  return files_.size() + searches_.size() + streams_.size();
}

}  // namespace purgant::host
