/*
 * Finds the partitions of a disk by reading its first sector and following what that sector points
 * to. The path overload opens the file, learns its size and wraps pread in a DiskReader; the other
 * overload tells a bare volume, a GPT disk and an MBR disk apart and hands over to readGpt or
 * readLogical where needed. They fill one PartitionTable through addPartition, which checks an
 * entry against the disk size, probes its file system and appends it. The first problem sets the
 * error text and ends the reading, so partitions found before it stay in the list.
 */
#include "os/ntfs/PartitionTable.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <linux/fs.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <set>

#include "base/Bytes.h"
#include "base/Text.h"

namespace purgant::disk {

namespace {

constexpr std::uint64_t kSector = 512;
// Logical partitions beyond this many are a damaged or hostile chain, not a disk.
constexpr int kMaxLogicalPartitions = 128;
// GPT: UEFI's minimum entry array is 128 entries of 128 bytes; more than this
// many entries, or entries larger than this, are not a disk anyone made.
constexpr std::uint32_t kMaxGptEntries = 4096;
constexpr std::uint32_t kMaxGptEntrySize = 4096;

// The reflected CRC-32 that GPT uses, one table lookup per byte; the table is built once, on the
// first call. Entry 128, for example, shifts down to 1 in seven rounds and becomes 0xEDB88320 in
// the eighth. Zero bytes of input give 0, because the start value and the final XOR cancel out.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Two digits in every case, so type 7 reads "0x07" and not "0x7".
std::string hexByte(std::uint8_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return std::string("0x") + kDigits[value >> 4] + kDigits[value & 15];
}

// A GUID as text: the first three fields are little-endian, the rest bytes in order.
std::string guidText(const std::uint8_t* g) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // Position i of the text takes byte kOrder[i]: the bytes A2 A0 D0 EB at the start come out as
  // "EBD0A0A2". The digits must stay upper case, since gptTypeName compares the text exactly.
  static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[g[kOrder[i]] >> 4]);
    out.push_back(kDigits[g[kOrder[i]] & 15]);
  }
  return out;
}

// A label for display only; what the partition really holds is probed by fileSystemAt.
std::string mbrTypeName(std::uint8_t type) {
  switch (type) {
    case 0x01: case 0x04: case 0x06: case 0x0E: return "FAT";
    case 0x0B: case 0x0C: return "FAT32";
    case 0x07: return "NTFS/exFAT";
    case 0x27: return "Windows recovery";
    case 0x82: return "Linux swap";
    case 0x83: return "Linux";
    case 0x8E: return "Linux LVM";
    case 0xEF: return "EFI system";
    default: return "unknown";
  }
}

std::string gptTypeName(const std::string& guid) {
  static const std::pair<const char*, const char*> kKnown[] = {
      {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "Microsoft basic data"},
      {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI system"},
      {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", "Microsoft reserved"},
      {"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", "Windows recovery"},
      {"5808C8AA-7E8F-42E0-85D2-E1E90434CFB3", "Windows LDM metadata"},
      {"AF9B60A0-1431-4F62-BC68-3311714A69AD", "Windows LDM data"},
      {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", "Linux"},
      {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", "Linux swap"},
      {"E6D6D379-F507-44C2-A23C-238F2A3DF928", "Linux LVM"},
  };
  for (const auto& [id, name] : kKnown) {
    if (guid == id) return name;
  }
  return "unknown";
}

// The three types that mark a container of logical partitions: the original one, its LBA variant
// and the Linux one. readLogical also uses this to recognise the link to the next table.
bool extendedType(std::uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// Ties the caller's reader to the disk size, so that a range is checked before it is read. It
// holds the reader by reference and must not outlive it.
struct Reader {
  const DiskReader& read;
  std::uint64_t size;
  bool sector(std::uint64_t offset, std::uint8_t* out, std::size_t count = kSector) const {
    return bytes::within(offset, count, size) && read(offset, out, count);
  }
};

// Adds a partition whose bounds are checked against the disk; false (with `error`) when they
// are not inside it.
bool addPartition(PartitionTable& table, const Reader& disk, Partition partition) {
  if (partition.length == 0) return true;  // an empty slot
  if (!bytes::within(partition.offset, partition.length, disk.size)) {
    table.error = "partition " + std::to_string(partition.number) + " lies beyond the end of the disk";
    return false;
  }
  // Probed only after the bounds check. The callers compute lengths in whole sectors or blocks, so
  // a partition that is not empty has room for the 512 bytes read here.
  partition.fileSystem = fileSystemAt(disk.read, partition.offset);
  table.partitions.push_back(std::move(partition));
  return true;
}

// Walks the linked tables of the extended partition. Each one describes one logical partition in
// its first entry and points to the next table in its second.
void readLogical(PartitionTable& table, const Reader& disk, std::uint64_t extendedStart) {
  std::set<std::uint64_t> seen;
  std::uint64_t ebr = extendedStart;
  int number = 5;
  std::uint8_t s[kSector];
  while (true) {
    // The set catches a chain that returns to a table already visited, the count one that keeps
    // finding new tables. At most 128 tables are read, numbered 5 to 132.
    if (number - 5 >= kMaxLogicalPartitions || !seen.insert(ebr).second) {
      table.error = "the chain of logical partitions loops or does not end";
      return;
    }
    if (!disk.sector(ebr, s) || s[510] != 0x55 || s[511] != 0xAA) {
      table.error = "the extended partition's table cannot be read";
      return;
    }
    const std::uint8_t* first = s + 446;
    const std::uint8_t* next = s + 462;
    Partition p;
    p.number = number++;
    // The partition's start counts from its own table, while the link further down counts from the
    // start of the whole extended partition. With that start at 1048576, a link of 204800 sectors
    // leads to 1048576 + 104857600 = 105906176. Mixing up the two bases goes wrong from the second
    // table on.
    p.offset = ebr + std::uint64_t{bytes::le32(first + 8)} * kSector;
    p.length = std::uint64_t{bytes::le32(first + 12)} * kSector;
    p.type = hexByte(first[4]);
    p.typeName = mbrTypeName(first[4]);
    // A first entry of type 0 adds nothing but has used up its number, and the chain goes on.
    if (first[4] != 0 && !addPartition(table, disk, std::move(p))) return;
    // The normal end of the chain, which sets no error.
    if (!extendedType(next[4]) || bytes::le32(next + 12) == 0) return;
    ebr = extendedStart + std::uint64_t{bytes::le32(next + 8)} * kSector;
  }
}

// Expects that the caller has found the signature "EFI PART" at blockSize. The scheme is set
// first, so a damaged table is still reported as GPT, along with its error.
void readGpt(PartitionTable& table, const Reader& disk, std::uint64_t blockSize) {
  table.scheme = Scheme::gpt;
  std::vector<std::uint8_t> header(blockSize);
  if (!disk.sector(blockSize, header.data(), header.size())) {
    table.error = "the GPT header cannot be read";
    return;
  }
  const std::uint32_t headerSize = bytes::le32(&header[12]);
  // 92 bytes reach just past the last field used below, the array's checksum at 88. The upper
  // limit keeps the copy for the checksum inside the block that was read.
  if (headerSize < 92 || headerSize > blockSize) {
    table.error = "the GPT header is damaged";
    return;
  }
  const std::uint32_t headerCrc = bytes::le32(&header[16]);
  std::vector<std::uint8_t> check(header.begin(), header.begin() + headerSize);
  // The header's checksum is computed with its own field set to zero, so this is done in a copy.
  std::memset(&check[16], 0, 4);
  if (crc32(check.data(), check.size()) != headerCrc) {
    table.error = "the GPT header fails its checksum";
    return;
  }
  const std::uint64_t entriesLba = bytes::le64(&header[72]);
  const std::uint32_t count = bytes::le32(&header[80]);
  const std::uint32_t entrySize = bytes::le32(&header[84]);
  // These limits come before the allocation and the multiplication: the array can be at most 4096
  // * 4096 bytes, 16 MiB, and entriesLba * blockSize cannot wrap. An entry of at least 128 bytes
  // also holds every field read below.
  if (count > kMaxGptEntries || entrySize < 128 || entrySize > kMaxGptEntrySize || entrySize % 8 != 0 ||
      entriesLba > disk.size / blockSize) {
    table.error = "the GPT partition entries are damaged";
    return;
  }
  std::vector<std::uint8_t> entries(std::size_t{count} * entrySize);
  if (!entries.empty() && !disk.sector(entriesLba * blockSize, entries.data(), entries.size())) {
    table.error = "the GPT partition entries cannot be read";
    return;
  }
  if (crc32(entries.data(), entries.size()) != bytes::le32(&header[88])) {
    table.error = "the GPT partition entries fail their checksum";
    return;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* e = &entries[std::size_t{i} * entrySize];
    static constexpr std::uint8_t kUnused[16] = {};
    // A type GUID of zeros marks an unused slot. Numbers follow the slots, so with slots 0 and 2
    // in use the partitions are 1 and 3.
    if (std::memcmp(e, kUnused, 16) == 0) continue;
    const std::uint64_t first = bytes::le64(e + 32);
    const std::uint64_t last = bytes::le64(e + 40);
    Partition p;
    p.number = static_cast<int>(i) + 1;
    // Compared in blocks, before the multiplications, which could otherwise wrap and pass the
    // later check in bytes. The last block is inclusive: 2048 to 4095 is 2048 blocks.
    if (last < first || first > disk.size / blockSize || last - first + 1 > disk.size / blockSize) {
      table.error = "partition " + std::to_string(p.number) + " lies beyond the end of the disk";
      return;
    }
    p.offset = first * blockSize;
    p.length = (last - first + 1) * blockSize;
    p.type = guidText(e);
    p.typeName = gptTypeName(p.type);
    std::u16string name;
    // The name ends at a zero unit or after 36 units. In a 128-byte entry the last unit lies at
    // bytes 126 and 127.
    for (std::size_t k = 0; k < 36 && 56 + 2 * k + 1 < entrySize; ++k) {
      const char16_t c = static_cast<char16_t>(bytes::le16(e + 56 + 2 * k));
      if (c == 0) break;
      name.push_back(c);
    }
    p.name = toUtf8(name);
    if (!addPartition(table, disk, std::move(p))) return;
  }
}

}  // namespace

FileSystem fileSystemAt(const DiskReader& read, std::uint64_t offset) {
  std::uint8_t s[kSector];
  if (!read(offset, s, sizeof s)) return FileSystem::unknown;
  // NTFS and exFAT are told by the eight bytes after the jump instruction, padded with spaces. FAT
  // has only a short label, at 54 or, for FAT32, at 82, so it must also carry the 55 AA signature.
  if (std::memcmp(s + 3, "NTFS    ", 8) == 0) return FileSystem::ntfs;
  if (std::memcmp(s + 3, "EXFAT   ", 8) == 0) return FileSystem::exfat;
  const bool bootSignature = s[510] == 0x55 && s[511] == 0xAA;
  if (bootSignature && (std::memcmp(s + 54, "FAT", 3) == 0 || std::memcmp(s + 82, "FAT32", 5) == 0)) {
    return FileSystem::fat;
  }
  return FileSystem::unknown;
}

const char* fileSystemName(FileSystem fileSystem) {
  switch (fileSystem) {
    case FileSystem::ntfs: return "NTFS";
    case FileSystem::fat: return "FAT";
    case FileSystem::exfat: return "exFAT";
    case FileSystem::unknown: break;
  }
  return "unknown";
}

PartitionTable readPartitionTable(const DiskReader& read, std::uint64_t diskSize) {
  PartitionTable table;
  const Reader disk{read, diskSize};
  std::uint8_t mbr[kSector];
  if (!disk.sector(0, mbr)) {
    table.error = "the first sector cannot be read";
    return table;
  }
  // A volume without a table: its boot sector also ends in 55 AA.
  if (fileSystemAt(read, 0) != FileSystem::unknown) return table;
  if (mbr[510] != 0x55 || mbr[511] != 0xAA) return table;
  // A single 0xEE entry in any of the four slots makes this a GPT disk, and the other MBR entries
  // are then ignored.
  for (int i = 0; i < 4; ++i) {
    if (mbr[446 + 16 * i + 4] == 0xEE) {
      std::uint8_t probe[8];
      // The GPT header lies in the second block, so the offset at which its signature is found
      // also tells the block size.
      for (const std::uint64_t block : {std::uint64_t{512}, std::uint64_t{4096}}) {
        if (disk.sector(block, probe, sizeof probe) && std::memcmp(probe, "EFI PART", 8) == 0) {
          readGpt(table, disk, block);
          return table;
        }
      }
      table.scheme = Scheme::gpt;
      table.error = "the disk has a protective MBR but no GPT header";
      return table;
    }
  }
  table.scheme = Scheme::mbr;
  std::vector<std::uint64_t> extended;
  for (int i = 0; i < 4; ++i) {
    const std::uint8_t* e = mbr + 446 + 16 * i;
    if (e[4] == 0) continue;
    Partition p;
    p.number = i + 1;
    p.offset = std::uint64_t{bytes::le32(e + 8)} * kSector;
    p.length = std::uint64_t{bytes::le32(e + 12)} * kSector;
    p.type = hexByte(e[4]);
    if (extendedType(e[4])) {
      // The container itself is not listed, and only the first one is followed. Its chain is read
      // after the loop, which puts the logical partitions after the primaries.
      if (extended.empty()) extended.push_back(p.offset);
      continue;
    }
    p.typeName = mbrTypeName(e[4]);
    if (!addPartition(table, disk, std::move(p))) return table;
  }
  for (const std::uint64_t start : extended) readLogical(table, disk, start);
  return table;
}

PartitionTable readPartitionTable(const std::string& path) {
  PartitionTable table;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    table.error = std::string("cannot be opened: ") + std::strerror(errno);
    return table;
  }
  struct stat st {};
  std::uint64_t size = 0;
  if (::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode)) {
    // st_size is no use for a block device, so the kernel is asked. If that fails, the size stays
    // 0 and no sector counts as inside the disk.
    if (::ioctl(fd, BLKGETSIZE64, &size) != 0) size = 0;
  } else if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    size = static_cast<std::uint64_t>(st.st_size);
  } else {
    ::close(fd);
    table.error = "is neither a block device nor a regular file";
    return table;
  }
  // All or nothing: short reads are continued and interrupted ones repeated. A result of 0 is the
  // end of the file and must end the loop, which would otherwise never finish.
  const DiskReader read = [fd](std::uint64_t offset, void* buffer, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
      const ssize_t n = ::pread(fd, static_cast<char*>(buffer) + done, count - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  };
  table = readPartitionTable(read, size);
  ::close(fd);
  return table;
}

}  // namespace purgant::disk
