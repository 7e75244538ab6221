/*
 * Finds a volume's serial in three steps: stat gives the device number of a path, the process's
 * mount table gives the source and mount point for that number, and the first 512 bytes of the
 * source give the serial. Parsing of the table and of the sector is kept apart from the system
 * calls and works on memory alone. Each failed step ends the search with a reason.
 */
#include "os/host/VolumeIdentity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace purgant::host {

namespace {

constexpr std::size_t kSectorBytes = 512;

// Goes from the last byte down to the first, so the bytes 78 56 34 12 give 0x12345678. The range
// is not checked here: bootSectorSerial makes sure of 512 bytes before it calls, and count may be
// at most 8.
std::uint64_t littleEndian(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = count; i-- > 0;) value = (value << 8) | bytes[at + i];
  return value;
}

bool holds(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view text) {
  return at + text.size() <= bytes.size() && std::equal(text.begin(), text.end(), bytes.begin() + at);
}

// 0x1234ABCD becomes "1234-ABCD": nine characters and the terminator fill the buffer exactly.
std::string fatSerial(std::uint64_t serial) {
  char text[10];
  std::snprintf(text, sizeof text, "%04X-%04X", static_cast<unsigned>(serial >> 16),
                static_cast<unsigned>(serial & 0xFFFF));
  return text;
}

// The next space-separated field of a mountinfo line, escapes decoded.
std::string field(std::string_view line, std::size_t& at) {
  while (at < line.size() && line[at] == ' ') ++at;
  std::string out;
  while (at < line.size() && line[at] != ' ') {
    // A backslash and three octal digits stand for one byte, since a raw space would end the
    // field: "\040" is 0*64 + 4*8 + 0 = 32, a space.
    if (line[at] == '\\' && at + 3 < line.size()) {
      out.push_back(static_cast<char>(((line[at + 1] - '0') << 6) | ((line[at + 2] - '0') << 3) | (line[at + 3] - '0')));
      at += 4;
    } else {
      out.push_back(line[at++]);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> bootSectorSerial(std::span<const std::uint8_t> sector) {
  // The size check also covers the fixed offsets read below, all of which lie under 512.
  if (sector.size() < kSectorBytes || sector[510] != 0x55 || sector[511] != 0xAA) return std::nullopt;
  if (holds(sector, 3, "NTFS    ")) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(littleEndian(sector, 0x48, 8)));
    return text;
  }
  // The extended boot signature 0x29 says that the serial and the type name follow.
  if (sector[0x42] == 0x29 && holds(sector, 0x52, "FAT32   ")) return fatSerial(littleEndian(sector, 0x43, 4));
  if (sector[0x26] == 0x29 && holds(sector, 0x36, "FAT")) return fatSerial(littleEndian(sector, 0x27, 4));
  return std::nullopt;
}

std::optional<Mount> mountOf(std::string_view mountinfo, std::uint32_t major, std::uint32_t minor) {
  // The whole field is compared, so device 8:1 does not match a line for 8:17.
  const std::string wanted = std::to_string(major) + ":" + std::to_string(minor);
  std::optional<Mount> found;
  std::size_t start = 0;
  while (start < mountinfo.size()) {
    std::size_t end = mountinfo.find('\n', start);
    if (end == std::string_view::npos) end = mountinfo.size();
    const std::string_view line = mountinfo.substr(start, end - start);
    start = end + 1;
    // id parent major:minor root mount-point options [optional fields...] - type source options
    std::size_t at = 0;
    field(line, at);
    field(line, at);
    if (field(line, at) != wanted) continue;
    field(line, at);  // the root of the mount within its file system
    Mount mount;
    mount.point = field(line, at);
    // The number of optional fields varies and can be zero, so the source is found from the lone
    // dash and not by counting. The search starts after the mount point, whose own spaces are
    // escaped.
    const std::size_t separator = line.find(" - ", at);
    if (separator == std::string_view::npos) continue;
    at = separator + 3;
    field(line, at);  // the file system type
    mount.source = field(line, at);
    found = std::move(mount);  // the last mount of the device wins, as it hides the others
  }
  return found;
}

std::optional<MountedVolume> mountedVolume(const std::string& path, std::string& why) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    why = std::string("cannot access it: ") + std::strerror(errno);
    return std::nullopt;
  }
  std::ifstream table("/proc/self/mountinfo", std::ios::binary);
  const std::string mountinfo{std::istreambuf_iterator<char>(table), std::istreambuf_iterator<char>()};
  const auto mount = mountOf(mountinfo, major(st.st_dev), minor(st.st_dev));
  // File systems without a backing device name a plain word such as "tmpfs" as their source; only
  // an absolute path can be opened for its boot sector.
  if (!mount || mount->source.empty() || mount->source.front() != '/') {
    why = "the mount table names no device or image for it";
    return std::nullopt;
  }
  const std::string* source = &mount->source;
  const int fd = ::open(source->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    why = "cannot read " + *source + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::vector<std::uint8_t> sector(kSectorBytes);
  // pread at offset 0 must deliver the full sector: a shorter image fails here, before its bytes
  // are interpreted.
  const ssize_t got = ::pread(fd, sector.data(), sector.size(), 0);
  ::close(fd);
  if (got != static_cast<ssize_t>(sector.size())) {
    why = "cannot read the boot sector of " + *source;
    return std::nullopt;
  }
  auto serial = bootSectorSerial(sector);
  if (!serial) {
    why = *source + " holds no NTFS or FAT boot sector";
    return std::nullopt;
  }
  return MountedVolume{*serial, mount->point};
}

}  // namespace purgant::host
