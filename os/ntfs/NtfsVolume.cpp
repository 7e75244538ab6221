// Opening an NTFS volume through libntfs-3g over a device layer of our own: a byte range of
// a device or image file, read with positioned reads, and never written unless the volume
// was opened for writing.
#include "os/ntfs/NtfsInternal.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

namespace purgant::ntfs {

namespace {

thread_local std::string lastLibraryMessage;

// libntfs-3g reports why it refuses a volume through its log; the last error it logged on
// this thread completes our own message, and nothing goes to the terminal.
int keepLastError(const char*, const char*, int, u32 level, void*, const char* format, va_list args) {
  if (!(level & (NTFS_LOG_LEVEL_ERROR | NTFS_LOG_LEVEL_PERROR | NTFS_LOG_LEVEL_CRITICAL))) return 0;
  const int saved = errno;
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  std::string message = text;
  while (!message.empty() && (message.back() == '\n' || message.back() == '.')) message.pop_back();
  if (level & NTFS_LOG_LEVEL_PERROR) message += std::string(": ") + std::strerror(saved);
  lastLibraryMessage = message;
  errno = saved;
  return 0;
}

void quietLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ntfs_log_set_handler(keepLastError); });
}

Device& deviceOf(struct ntfs_device* dev) { return *static_cast<Device*>(dev->d_private); }

// Why the boot sector at the start of the volume gives a geometry that Windows never writes,
// or nothing.  libntfs-3g allocates what the boot sector asks for (a file record the boot
// sector says is 2 GiB is a 2 GiB allocation): the sizes are held to what NTFS uses first.
std::string implausibleGeometry(int fd, std::uint64_t offset) {
  std::uint8_t boot[512] = {};
  if (::pread(fd, boot, sizeof boot, static_cast<off_t>(offset)) != static_cast<ssize_t>(sizeof boot)) return {};
  if (std::memcmp(boot + 3, "NTFS    ", 8) != 0) return {};  // the library says what it is not
  const std::uint32_t sector = static_cast<std::uint32_t>(boot[0x0B] | (boot[0x0C] << 8));
  const std::uint8_t perCluster = boot[0x0D];
  const auto powerOfTwo = [](std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; };
  if (sector < 256 || sector > 4096 || !powerOfTwo(sector)) return {};  // the library's own check
  // Sectors per cluster: a power of two up to 128, or above that 2^(256 - n) (clusters of up
  // to 2 MiB, as Windows formats them).
  std::uint64_t cluster = 0;
  if (perCluster <= 0x80) {
    cluster = std::uint64_t{sector} * perCluster;
  } else if (perCluster >= 0xF4) {
    cluster = std::uint64_t{sector} << (256 - perCluster);
  }
  if (!powerOfTwo(cluster) || cluster > (std::uint64_t{2} << 20)) {
    return "its boot sector gives clusters of " + std::to_string(cluster) + " bytes";
  }
  // Clusters per file record and per index record: a count of clusters, or (negative) the
  // size as a power of two.
  const auto recordSize = [&](std::uint8_t field) -> std::uint64_t {
    const auto n = static_cast<std::int8_t>(field);
    if (n > 0) return cluster * static_cast<std::uint64_t>(n);
    return -n < 64 ? std::uint64_t{1} << -n : 0;
  };
  constexpr std::uint64_t kLeast = 256, kMost = 65536;
  for (const auto& [field, what] : {std::pair{boot[0x40], "a file record"}, std::pair{boot[0x44], "an index record"}}) {
    const std::uint64_t size = recordSize(field);
    if (size < kLeast || size > kMost || !powerOfTwo(size)) {
      return std::string("its boot sector gives ") + what + " of " + std::to_string(size) + " bytes";
    }
  }
  return {};
}

int deviceOpen(struct ntfs_device* dev, int flags) {
  Device& d = deviceOf(dev);
  const bool wantsWrite = (flags & O_ACCMODE) != O_RDONLY;
  if (wantsWrite && !d.writable) {
    errno = EROFS;
    return -1;
  }
  struct stat st {};
  if (::stat(d.path.c_str(), &st) != 0) return -1;
  const bool block = S_ISBLK(st.st_mode);
  if (!block && !S_ISREG(st.st_mode)) {
    errno = ENODEV;
    return -1;
  }
  // Writing to a block device claims it exclusively: the kernel refuses while it (or, for a
  // whole disk, one of its partitions) is mounted.
  const int fd = ::open(d.path.c_str(), (d.writable ? O_RDWR | (block ? O_EXCL : 0) : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return -1;
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (block && ::ioctl(fd, BLKGETSIZE64, &size) != 0) size = 0;
  if (d.writable) {
    // One writer at a time, also for image files.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLK, &lock) != 0) {
      const int error = errno;
      ::close(fd);
      errno = error == EACCES || error == EAGAIN ? EBUSY : error;
      return -1;
    }
  }
  if (d.location.offset > size || (d.location.length && d.location.length > size - d.location.offset)) {
    ::close(fd);
    errno = ENXIO;
    return -1;
  }
  if (std::string why = implausibleGeometry(fd, d.location.offset); !why.empty()) {
    ::close(fd);
    d.refused = std::move(why);
    errno = EINVAL;
    return -1;
  }
  d.fd = fd;
  d.size = d.location.length ? d.location.length : size - d.location.offset;
  d.position = 0;
  NDevSetOpen(dev);
  if (!d.writable) NDevSetReadOnly(dev);
  return 0;
}

int deviceClose(struct ntfs_device* dev) {
  Device& d = deviceOf(dev);
  if (d.fd >= 0) {
    if (d.writable) ::fsync(d.fd);
    ::close(d.fd);
  }
  d.fd = -1;
  NDevClearOpen(dev);
  return 0;
}

s64 devicePread(struct ntfs_device* dev, void* buffer, s64 count, s64 offset) {
  Device& d = deviceOf(dev);
  if (count < 0 || offset < 0) {
    errno = EINVAL;
    return -1;
  }
  // Nothing outside the volume's own range is read: a run that claims clusters beyond the
  // volume reads short, and the library reports the attribute as damaged.
  const auto at = static_cast<std::uint64_t>(offset);
  if (at >= d.size) return 0;
  const std::uint64_t wanted = std::min<std::uint64_t>(static_cast<std::uint64_t>(count), d.size - at);
  std::uint64_t done = 0;
  while (done < wanted) {
    const ssize_t n = ::pread(d.fd, static_cast<char*>(buffer) + done, static_cast<std::size_t>(wanted - done),
                              static_cast<off_t>(d.location.offset + at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return done ? static_cast<s64>(done) : -1;
    if (n == 0) break;
    done += static_cast<std::uint64_t>(n);
  }
  d.reads.calls += 1;
  d.reads.bytes += done;
  d.reads.largest = std::max(d.reads.largest, done);
  return static_cast<s64>(done);
}

s64 devicePwrite(struct ntfs_device* dev, const void* buffer, s64 count, s64 offset) {
  Device& d = deviceOf(dev);
  if (!d.writable) {
    errno = EROFS;
    return -1;
  }
  if (count < 0 || offset < 0 || static_cast<std::uint64_t>(offset) > d.size ||
      static_cast<std::uint64_t>(count) > d.size - static_cast<std::uint64_t>(offset)) {
    errno = ENOSPC;
    return -1;
  }
  std::uint64_t done = 0;
  const auto wanted = static_cast<std::uint64_t>(count);
  while (done < wanted) {
    const ssize_t n = ::pwrite(d.fd, static_cast<const char*>(buffer) + done, static_cast<std::size_t>(wanted - done),
                               static_cast<off_t>(d.location.offset + static_cast<std::uint64_t>(offset) + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return done ? static_cast<s64>(done) : -1;
    done += static_cast<std::uint64_t>(n);
  }
  return static_cast<s64>(done);
}

s64 deviceSeek(struct ntfs_device* dev, s64 offset, int whence) {
  Device& d = deviceOf(dev);
  const s64 base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? d.position : static_cast<s64>(d.size);
  if (base + offset < 0) {
    errno = EINVAL;
    return -1;
  }
  d.position = base + offset;
  return d.position;
}

s64 deviceRead(struct ntfs_device* dev, void* buffer, s64 count) {
  Device& d = deviceOf(dev);
  const s64 n = devicePread(dev, buffer, count, d.position);
  if (n > 0) d.position += n;
  return n;
}

s64 deviceWrite(struct ntfs_device* dev, const void* buffer, s64 count) {
  Device& d = deviceOf(dev);
  const s64 n = devicePwrite(dev, buffer, count, d.position);
  if (n > 0) d.position += n;
  return n;
}

int deviceSync(struct ntfs_device* dev) {
  Device& d = deviceOf(dev);
  return d.writable && d.fd >= 0 ? ::fsync(d.fd) : 0;
}

int deviceStat(struct ntfs_device* dev, struct stat* out) {
  Device& d = deviceOf(dev);
  if (::fstat(d.fd, out) != 0) return -1;
  out->st_size = static_cast<off_t>(d.size);
  return 0;
}

// No control requests reach the device (a block-size change would be a change to it).
int deviceIoctl(struct ntfs_device*, unsigned long, void*) {
  errno = ENOTTY;
  return -1;
}

struct ntfs_device_operations kDeviceOperations = {
    .open = deviceOpen,
    .close = deviceClose,
    .seek = deviceSeek,
    .read = deviceRead,
    .write = deviceWrite,
    .pread = devicePread,
    .pwrite = devicePwrite,
    .sync = deviceSync,
    .stat = deviceStat,
    .ioctl = deviceIoctl,
};

std::string withLibraryMessage(std::string text) {
  if (!lastLibraryMessage.empty()) text += " (" + lastLibraryMessage + ")";
  return text;
}

// Why libntfs-3g refused to open a volume, in the user's terms.
std::string mountError(int error) {
  switch (error) {
    case EINVAL: return withLibraryMessage("is not an NTFS volume");
    case EIO: return withLibraryMessage("is damaged");
    case EPERM: return "is hibernated (Windows' fast start-up or hibernation): start Windows and shut it down fully";
    case EOPNOTSUPP: return "was not shut down cleanly (its journal holds unfinished changes): start Windows and shut it down";
    case EBUSY: return "is in use (mounted, or opened by another program)";
    case EROFS: return "cannot be written (read-only device)";
    case ENXIO: return "lies beyond the end of the device";
    case ENODEV: return "is neither a block device nor a regular file";
    default: return withLibraryMessage(std::string("cannot be opened: ") + std::strerror(error));
  }
}

struct Mounted {
  std::unique_ptr<Device> device;
  ntfs_volume* vol = nullptr;
};

Mounted mount(const Location& location, bool writable, unsigned long flags, std::string& error) {
  quietLibrary();
  lastLibraryMessage.clear();
  Mounted m;
  m.device = std::make_unique<Device>();
  m.device->location = location;
  m.device->path = location.device;
  m.device->writable = writable;
  struct ntfs_device* dev = ntfs_device_alloc(location.device.c_str(), 0, &kDeviceOperations, m.device.get());
  if (!dev) {
    error = "cannot be opened: out of memory";
    return {};
  }
  m.vol = ntfs_device_mount(dev, flags);
  if (!m.vol) {
    const int saved = errno;
    ntfs_device_free(dev);
    error = m.device->refused.empty() ? mountError(saved) : "is damaged (" + m.device->refused + ")";
    return {};
  }
  return m;
}

void unmount(Mounted& m) {
  if (m.vol) ntfs_umount(m.vol, FALSE);
  m.vol = nullptr;
}

// Why a volume must not be written, or empty: hibernated, journal not clean, marked dirty.
std::string unsafeToWrite(ntfs_volume* vol) {
  if (ntfs_volume_check_hiberfile(vol, 0) < 0) {
    return errno == EPERM ? mountError(EPERM) : withLibraryMessage("has a hibernation file that cannot be read");
  }
  if (vol->flags & VOLUME_IS_DIRTY) return "is marked for checking: run chkdsk in Windows first";
  ntfs_inode* log = ntfs_inode_open(vol, FILE_LogFile);
  if (!log) return withLibraryMessage("has a journal that cannot be read");
  std::string why;
  if (ntfs_attr* na = ntfs_attr_open(log, AT_DATA, AT_UNNAMED, 0)) {
    RESTART_PAGE_HEADER* restart = nullptr;
    if (!ntfs_check_logfile(na, &restart) || !ntfs_is_logfile_clean(na, restart)) why = mountError(EOPNOTSUPP);
    std::free(restart);
    ntfs_attr_close(na);
  } else {
    why = withLibraryMessage("has a journal that cannot be read");
  }
  ntfs_inode_close(log);
  return why;
}

}  // namespace

std::unique_ptr<Volume> Volume::open(const Location& location, Access access, std::string& error) {
  error.clear();
  if (access == Access::write) {
    unsigned long mounted = 0;
    if (ntfs_check_if_mounted(location.device.c_str(), &mounted) == 0 && (mounted & NTFS_MF_MOUNTED)) {
      error = "is mounted: unmount it first";
      return nullptr;
    }
    // Everything that forbids writing is checked on a read-only open first, so that a refused
    // volume has not been opened for writing at all.
    Mounted probe = mount(location, false, NTFS_MNT_RDONLY | NTFS_MNT_FORENSIC, error);
    if (!probe.vol) return nullptr;
    error = unsafeToWrite(probe.vol);
    unmount(probe);
    if (!error.empty()) return nullptr;
  }
  // Read-only: NTFS_MNT_RDONLY | NTFS_MNT_FORENSIC, so that the library neither checks
  // (the hibernation file and the journal matter only for writing) nor repairs anything.
  // For writing: exclusive, no forced or read-only fallback, no repair of the journal.
  const unsigned long flags =
      access == Access::readOnly ? NTFS_MNT_RDONLY | NTFS_MNT_FORENSIC : NTFS_MNT_EXCLUSIVE;
  Mounted m = mount(location, access == Access::write, flags, error);
  if (!m.vol) return nullptr;
  auto state = std::make_unique<State>();
  state->location = location;
  state->access = access;
  state->device = std::move(m.device);
  state->vol = m.vol;
  std::uint8_t serial[8] = {};
  if (devicePread(m.vol->dev, serial, sizeof serial, 0x48) == sizeof serial) {
    for (int i = 7; i >= 0; --i) state->serial = (state->serial << 8) | serial[i];
  }
  return std::unique_ptr<Volume>(new Volume(std::move(state)));
}

Volume::Volume(std::unique_ptr<State> state) : state_(std::move(state)) {}

Volume::~Volume() {
  if (state_->vol) ntfs_umount(state_->vol, FALSE);
}

Access Volume::access() const { return state_->access; }
const Location& Volume::location() const { return state_->location; }
std::uint64_t Volume::serialNumber() const { return state_->serial; }
DeviceReads Volume::reads() const { return state_->device->reads; }

}  // namespace purgant::ntfs
