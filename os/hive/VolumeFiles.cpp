/*
 * Two ways to hold a volume: FolderVolume walks a host folder with descriptors, MemoryVolume keeps
 * file contents in a list. Both give libhivex a /proc/self/fd path, which works only while the
 * HiveFile or Replacement that owns the descriptor lives. A change runs in three steps:
 * replacement makes an empty file, the caller has it filled through hivexPath, and replace makes
 * it the file's content. FolderVolume does that last step with a rename, MemoryVolume by reading
 * the bytes back and storing them with put.
 */
#include "os/hive/VolumeFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace purgant::hive {

namespace {

// One level of a path: a plain name, never a way up or across.
bool plainName(const std::string& name) {
  // A slash would make openat walk several levels in one call, past the check of each, and a NUL
  // would cut the name short in c_str().
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string descriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

FileStamp stampOf(const struct stat& st) {
  FileStamp s;
  s.device = static_cast<std::uint64_t>(st.st_dev);
  s.inode = static_cast<std::uint64_t>(st.st_ino);
  s.size = static_cast<std::uint64_t>(st.st_size);
  // Seconds and nanoseconds in one number: 5 s and 20 ns give 5000000020. The cast comes first so
  // that the product is computed in 64 bits.
  s.modifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.changedNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return s;
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

class DescriptorHive : public HiveFile {
 public:
  DescriptorHive(int fd, FileStamp stamp) : fd_(fd), stamp_(stamp) {}
  std::string hivexPath() const override { return descriptorPath(fd_.get()); }
  FileStamp stamp() const override { return stamp_; }

 private:
  Descriptor fd_;
  FileStamp stamp_;
};

class FolderReplacement : public Replacement {
 public:
  FolderReplacement(int folder, int fd, std::string name) : folder_(folder), fd_(fd), name_(std::move(name)) {}
  ~FolderReplacement() override {
    if (!placed_) ::unlinkat(folder_.get(), name_.c_str(), 0);
  }
  std::string hivexPath() const override { return descriptorPath(fd_.get()); }

  Descriptor folder_;
  Descriptor fd_;
  std::string name_;
  bool placed_ = false;
};

// Shared by all volumes of the process; together with the process id in the name it makes a clash
// between two replacements unlikely.
std::atomic<unsigned> replacementCounter{0};

}  // namespace

std::unique_ptr<FolderVolume> FolderVolume::open(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::unique_ptr<FolderVolume>(new FolderVolume(fd));
}

FolderVolume::~FolderVolume() { ::close(root_); }

// Goes down one level at a time and closes each folder once the next is open; the caller owns the
// descriptor returned. With levels 0 it is the root itself, and a name that is missing, a link or
// no folder ends the loop with -1.
int FolderVolume::openFolder(const VolumePath& path, std::size_t levels) const {
  // A descriptor of its own (a duplicate would share the listing position of the root's).
  int fd = ::openat(root_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (std::size_t i = 0; i < levels && fd >= 0; ++i) {
    if (!plainName(path[i])) {
      ::close(fd);
      return -1;
    }
    const int next = ::openat(fd, path[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  return fd;
}

std::optional<std::vector<VolumeEntry>> FolderVolume::list(const VolumePath& folder) {
  const int fd = openFolder(folder, folder.size());
  if (fd < 0) return std::nullopt;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<VolumeEntry> entries;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) entries.push_back({name, true});
    else if (S_ISREG(st.st_mode)) entries.push_back({name, false});
  }
  ::closedir(dir);
  return entries;
}

std::unique_ptr<HiveFile> FolderVolume::open(const VolumePath& file) {
  if (file.empty() || !plainName(file.back())) return nullptr;
  const Descriptor folder(openFolder(file, file.size() - 1));
  if (folder.get() < 0) return nullptr;
  // O_NONBLOCK keeps the open from waiting for a writer if the name is a pipe; the check of the
  // descriptor then turns it away.
  const int fd = ::openat(folder.get(), file.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  // The stamp comes from the descriptor, so it describes the file that was opened even if the name
  // leads to another one by now.
  return std::make_unique<DescriptorHive>(fd, stampOf(st));
}

std::optional<FileStamp> FolderVolume::stamp(const VolumePath& file) {
  if (file.empty() || !plainName(file.back())) return std::nullopt;
  const Descriptor folder(openFolder(file, file.size() - 1));
  if (folder.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstatat(folder.get(), file.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  return stampOf(st);
}

std::unique_ptr<Replacement> FolderVolume::replacement(const VolumePath& file) {
  if (file.empty() || !plainName(file.back())) return nullptr;
  const int folder = openFolder(file, file.size() - 1);
  if (folder < 0) return nullptr;
  struct stat st {};
  // The new file takes over the old one's permission bits, subject to the umask; without an old
  // file only the owner gets access.
  const mode_t mode =
      ::fstatat(folder, file.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? (st.st_mode & 07777) : 0600;
  // A name of our own, made anew (O_EXCL): a link or file planted under it is never written.
  for (int attempt = 0; attempt < 16; ++attempt) {
    // For NTUSER.DAT in process 1234 the first name is .NTUSER.DAT.purgant-1234-0. A name already
    // taken leads to another try with the next count; a different error ends the tries.
    const std::string name = "." + file.back() + ".purgant-" + std::to_string(::getpid()) + "-" +
                             std::to_string(replacementCounter.fetch_add(1));
    const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return std::make_unique<FolderReplacement>(folder, fd, name);
    if (errno != EEXIST) break;
  }
  ::close(folder);
  return nullptr;
}

bool FolderVolume::replace(const VolumePath& file, Replacement& replacement) {
  auto* mine = dynamic_cast<FolderReplacement*>(&replacement);
  // Only the last name of file is used, in the folder that replacement opened, so both calls must
  // get the same path.
  if (!mine || mine->placed_ || file.empty() || !plainName(file.back())) return false;
  // Flushed before the rename, so that after a crash the name does not lead to content that never
  // reached the disk; the fsync of the folder afterwards is for the rename itself.
  if (::fsync(mine->fd_.get()) != 0) return false;
  if (::renameat(mine->folder_.get(), mine->name_.c_str(), mine->folder_.get(), file.back().c_str()) != 0)
    return false;
  mine->placed_ = true;
  ::fsync(mine->folder_.get());
  return true;
}

namespace {

// An anonymous in-memory file holding `bytes`, or -1.
int memoryFile(const std::vector<std::uint8_t>& bytes) {
  const int fd = ::memfd_create("purgant-hive", MFD_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  return fd;
}

class MemoryReplacement : public Replacement {
 public:
  explicit MemoryReplacement(int fd) : fd_(fd) {}
  std::string hivexPath() const override { return descriptorPath(fd_.get()); }
  std::optional<std::vector<std::uint8_t>> read() const {
    std::vector<std::uint8_t> out;
    std::uint8_t buffer[65536];
    for (off_t at = 0;;) {
      // Reads at explicit offsets from 0, so the descriptor's own position neither matters nor
      // moves.
      const ssize_t n = ::pread(fd_.get(), buffer, sizeof buffer, at);
      if (n < 0) return std::nullopt;
      if (n == 0) return out;
      out.insert(out.end(), buffer, buffer + n);
      at += n;
    }
  }

 private:
  Descriptor fd_;
};

}  // namespace

// The counter is shared by all files and rises with every put, and stamp reports it as the inode,
// so storing the same bytes again still changes the stamp.
void MemoryVolume::put(const VolumePath& file, std::vector<std::uint8_t> bytes) {
  for (auto& [path, held] : files_) {
    if (path == file) {
      held = {std::move(bytes), ++versions_};
      return;
    }
  }
  files_.push_back({file, {std::move(bytes), ++versions_}});
}

std::optional<std::vector<std::uint8_t>> MemoryVolume::bytes(const VolumePath& file) const {
  for (const auto& [path, held] : files_) {
    if (path == file) return held.bytes;
  }
  return std::nullopt;
}

std::optional<std::vector<VolumeEntry>> MemoryVolume::list(const VolumePath& folder) {
  std::vector<VolumeEntry> out;
  // The root exists even with no files held, so it lists as empty where an unknown folder gives
  // nothing.
  bool any = folder.empty();
  for (const auto& [path, held] : files_) {
    if (path.size() <= folder.size() || !std::equal(folder.begin(), folder.end(), path.begin())) continue;
    any = true;
    // Listing {Users} with {Users, bob, NTUSER.DAT} held gives the name at index 1, bob, as a
    // folder since 3 > 2. Further files below bob give the same name, which is listed once.
    VolumeEntry entry{path[folder.size()], path.size() > folder.size() + 1};
    const bool listed = std::any_of(out.begin(), out.end(), [&](const VolumeEntry& e) { return e.name == entry.name; });
    if (!listed) out.push_back(std::move(entry));
  }
  if (!any) return std::nullopt;
  return out;
}

std::unique_ptr<HiveFile> MemoryVolume::open(const VolumePath& file) {
  const auto held = bytes(file);
  return held ? privateCopy(*held) : nullptr;
}

std::optional<FileStamp> MemoryVolume::stamp(const VolumePath& file) {
  for (const auto& [path, held] : files_) {
    if (path == file) return FileStamp{0, held.version, held.bytes.size(), 0, 0};
  }
  return std::nullopt;
}

std::unique_ptr<Replacement> MemoryVolume::replacement(const VolumePath&) {
  const int fd = memoryFile({});
  return fd < 0 ? nullptr : std::make_unique<MemoryReplacement>(fd);
}

bool MemoryVolume::replace(const VolumePath& file, Replacement& replacement) {
  const auto* mine = dynamic_cast<MemoryReplacement*>(&replacement);
  if (!mine) return false;
  auto content = mine->read();
  if (!content) return false;
  put(file, std::move(*content));
  return true;
}

std::unique_ptr<HiveFile> privateCopy(const std::vector<std::uint8_t>& bytes) {
  const int fd = memoryFile(bytes);
  if (fd < 0) return nullptr;
  struct stat st {};
  ::fstat(fd, &st);
  return std::make_unique<DescriptorHive>(fd, stampOf(st));
}

}  // namespace purgant::hive
