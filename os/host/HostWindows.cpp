#include "os/host/HostWindows.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/Text.h"

namespace purgant::host {

namespace {

// The system error code a Windows call would leave for the host's errno.
std::uint32_t windowsError(int error) {
  switch (error) {
    case ENOENT: return os::ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return os::ERROR_PATH_NOT_FOUND;
    case EBUSY:
    case ETXTBSY: return os::ERROR_SHARING_VIOLATION;
    default: return os::ERROR_ACCESS_DENIED;
  }
}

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
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::string toHostName(std::u16string_view text) {
  std::string out;
  std::size_t run = 0;  // start of the run of ordinary characters
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const bool escaped = i < text.size() && text[i] >= 0xDC80 && text[i] <= 0xDCFF;
    if (i < text.size() && !escaped) continue;
    out += toUtf8(text.substr(run, i - run));
    if (escaped) out.push_back(static_cast<char>(text[i] - 0xDC00));
    run = i + 1;
  }
  return out;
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

}  // namespace

struct HostWindows::Search {
  std::vector<os::FindData> entries;
  std::size_t next = 0;
};

HostWindows::HostWindows() = default;

HostWindows::~HostWindows() {
  std::lock_guard lock(mutex_);
  for (auto& [h, fd] : files_) ::close(fd);
}

void HostWindows::mapDrive(char16_t letter, const std::string& hostDirectory, std::uint32_t type) {
  std::string root = hostDirectory;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  {
    std::lock_guard lock(mutex_);
    roots_[toUpper(letter)] = root;
  }
  addDrive(letter, type);
}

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
  if (rest.empty() || rest.front() != u'/') rest.insert(rest.begin(), u'/');
  // "." and ".." components would leave the mapped directory.
  for (std::size_t at = 0; at < rest.size();) {
    const std::size_t end = std::min(rest.find(u'/', at + 1), rest.size());
    const std::u16string_view part(rest.data() + at + 1, end - at - 1);
    if (part == u"." || part == u"..") return {};
    at = end;
  }
  return root + toHostName(rest);
}

std::uint32_t HostWindows::attributesOf(const std::string& path, std::uint64_t* size) const {
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0) return os::INVALID_FILE_ATTRIBUTES;
  std::uint32_t attributes = 0;
  struct stat target = link;
  if (S_ISLNK(link.st_mode)) {
    attributes |= os::FILE_ATTRIBUTE_REPARSE_POINT;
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
  if (!(target.st_mode & S_IWUSR)) attributes |= os::FILE_ATTRIBUTE_READONLY;
  return attributes;
}

os::Handle HostWindows::findFirstFile(std::u16string_view pattern, os::FindData& out) {
  const std::u16string_view p = withoutLongPrefix(pattern);
  const auto slash = p.rfind(u'\\');
  if (slash == std::u16string_view::npos) return 0;
  const std::u16string_view mask = p.substr(slash + 1);
  const std::string dir = hostPath(p.substr(0, slash + 1));
  if (dir.empty()) return 0;
  auto search = std::make_unique<Search>();
  if (mask.find_first_of(u"*?") != std::u16string_view::npos) {
    // Only the masks the program uses: everything.
    if (mask != u"*.*" && mask != u"*") return 0;
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
      setLastError(windowsError(errno));
      return 0;
    }
    const bool root = p.size() - mask.size() <= 3;  // "C:\"
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (root && (name == "." || name == "..")) continue;
      names.push_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      os::FindData data;
      std::uint64_t size = 0;
      data.attributes = name == "." || name == ".." ? os::FILE_ATTRIBUTE_DIRECTORY
                                                    : attributesOf(dir + (dir.back() == '/' ? "" : "/") + name, &size);
      if (data.attributes == os::INVALID_FILE_ATTRIBUTES) continue;  // gone meanwhile
      data.sizeLow = static_cast<std::uint32_t>(size);
      data.sizeHigh = static_cast<std::uint32_t>(size >> 32);
      data.name = fromHostName(name);
      search->entries.push_back(std::move(data));
    }
  } else {
    const std::string path = hostPath(p);
    std::uint64_t size = 0;
    os::FindData data;
    data.attributes = path.empty() ? os::INVALID_FILE_ATTRIBUTES : attributesOf(path, &size);
    if (data.attributes == os::INVALID_FILE_ATTRIBUTES) return 0;
    data.sizeLow = static_cast<std::uint32_t>(size);
    data.sizeHigh = static_cast<std::uint32_t>(size >> 32);
    data.name = std::u16string(mask);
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

os::Handle HostWindows::openFile(std::u16string_view path, os::OpenMode mode) {
  const std::string host = hostPath(path);
  if (host.empty()) return 0;
  int flags = O_CLOEXEC | O_NONBLOCK;
  switch (mode) {
    case os::OpenMode::read:
    case os::OpenMode::backupRead: flags |= O_RDONLY; break;
    case os::OpenMode::readWrite: flags |= O_RDWR; break;
    case os::OpenMode::createAlways: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case os::OpenMode::createReadWrite: flags |= O_RDWR | O_CREAT; break;
    case os::OpenMode::openAlwaysShareRead: flags |= O_WRONLY | O_CREAT; break;
  }
  const int fd = ::open(host.c_str(), flags, 0644);
  if (fd < 0) {
    setLastError(windowsError(errno));
    return 0;
  }
  struct stat st {};
  // Only regular files (and, for backup reading, directories) are opened: a pipe or a
  // device would block or never end.
  const bool usable =
      ::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || (mode == os::OpenMode::backupRead && S_ISDIR(st.st_mode)));
  if (!usable) {
    ::close(fd);
    setLastError(os::ERROR_ACCESS_DENIED);
    return 0;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::lock_guard lock(mutex_);
  const os::Handle h = nextHandle_++;
  files_[h] = fd;
  return h;
}

int HostWindows::descriptorOf(os::Handle file) const {
  std::lock_guard lock(mutex_);
  const auto it = files_.find(file);
  return it == files_.end() ? -1 : it->second;
}

std::int64_t HostWindows::fileLength(os::Handle file) {
  struct stat st {};
  const int fd = descriptorOf(file);
  return fd >= 0 && ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

std::int64_t HostWindows::seek(os::Handle file, std::int64_t offset, os::SeekOrigin origin) {
  const int fd = descriptorOf(file);
  if (fd < 0) return -1;
  const int whence = origin == os::SeekOrigin::begin     ? SEEK_SET
                     : origin == os::SeekOrigin::current ? SEEK_CUR
                                                         : SEEK_END;
  const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence);
  return at < 0 ? -1 : static_cast<std::int64_t>(at);
}

std::int64_t HostWindows::read(os::Handle file, void* buffer, std::size_t count) {
  return transfer(descriptorOf(file), count, [&](int fd, std::size_t done) {
    return ::read(fd, static_cast<char*>(buffer) + done, count - done);
  });
}

std::int64_t HostWindows::write(os::Handle file, const void* buffer, std::size_t count) {
  return transfer(descriptorOf(file), count, [&](int fd, std::size_t done) {
    return ::write(fd, static_cast<const char*>(buffer) + done, count - done);
  });
}

bool HostWindows::truncate(os::Handle file) {
  const int fd = descriptorOf(file);
  if (fd < 0) return false;
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  return at >= 0 && ::ftruncate(fd, at) == 0;
}

bool HostWindows::flush(os::Handle file) {
  const int fd = descriptorOf(file);
  return fd >= 0 && ::fsync(fd) == 0;
}

void HostWindows::closeFile(os::Handle file) {
  std::lock_guard lock(mutex_);
  const auto it = files_.find(file);
  if (it == files_.end()) return;
  ::close(it->second);
  files_.erase(it);
}

void HostWindows::closeHandle(os::Handle handle) {
  bool ours = false;
  {
    std::lock_guard lock(mutex_);
    ours = files_.count(handle) != 0 || searches_.count(handle) != 0;
  }
  if (!ours) {
    // A thread or process handle of the in-memory part.
    FakeWindows::closeHandle(handle);
    return;
  }
  closeFile(handle);
  findClose(handle);
}

bool HostWindows::access(std::u16string_view path, int mode) {
  const std::string host = hostPath(path);
  if (host.empty()) return false;
  int how = F_OK;
  if (mode & 2) how |= W_OK;
  if (mode & 4) how |= R_OK;
  return ::access(host.c_str(), how) == 0;
}

std::uint32_t HostWindows::getFileAttributes(std::u16string_view path) {
  const std::string host = hostPath(path);
  return host.empty() ? os::INVALID_FILE_ATTRIBUTES : attributesOf(host, nullptr);
}

bool HostWindows::deleteFile(std::u16string_view path) {
  const std::string host = hostPath(path);
  struct stat st {};
  return !host.empty() && ::lstat(host.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::unlink(host.c_str()) == 0;
}

bool HostWindows::moveFile(std::u16string_view from, std::u16string_view to) {
  const std::string a = hostPath(from), b = hostPath(to);
  struct stat st {};
  // MoveFileW never replaces an existing file.
  return !a.empty() && !b.empty() && ::lstat(b.c_str(), &st) != 0 && ::rename(a.c_str(), b.c_str()) == 0;
}

bool HostWindows::createDirectory(std::u16string_view path) {
  const std::string host = hostPath(path);
  return !host.empty() && ::mkdir(host.c_str(), 0755) == 0;
}

bool HostWindows::backupRead(os::ProcAddress, os::Handle, void*, std::uint32_t, std::uint32_t& bytesRead, bool abort,
                             std::uintptr_t& context) {
  bytesRead = 0;
  if (abort) context = 0;
  if (!abort) setLastError(os::ERROR_CALL_NOT_IMPLEMENTED);
  return abort;
}

bool HostWindows::backupSeek(os::ProcAddress, os::Handle, std::uint64_t, std::uint64_t& seeked, std::uintptr_t&) {
  seeked = 0;
  return false;
}

std::size_t HostWindows::openHostHandles() const {
  std::lock_guard lock(mutex_);
  return files_.size() + searches_.size();
}

}  // namespace purgant::host
