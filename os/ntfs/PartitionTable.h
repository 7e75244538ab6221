// The partition table of a whole disk or disk image (MBR with its extended partitions, or
// GPT), so that a disk can be opened volume by volume.
//
// Everything is read through a bounded `DiskReader`; a damaged table ends in an error
// text, never in a read outside the disk: entries that lie beyond the disk's end are
// refused, an extended-partition chain that loops or grows without end is cut off, and
// a GPT whose header or entry array fails its CRC is not used.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace purgant::disk {

// Reads `count` bytes at `offset` of the disk into `buffer`; false when they cannot all
// be read.
using DiskReader = std::function<bool(std::uint64_t offset, void* buffer, std::size_t count)>;

enum class Scheme { none, mbr, gpt };

// What a partition holds, from its first sector (not from its type, which says too little:
// type 0x07 is NTFS or exFAT, a GPT basic-data partition NTFS or FAT).
enum class FileSystem { unknown, ntfs, fat, exfat };

struct Partition {
  int number = 0;             // 1-based: MBR primaries 1-4, logical partitions from 5; GPT entries in order
  std::uint64_t offset = 0;   // bytes from the start of the disk
  std::uint64_t length = 0;   // bytes
  std::string type;           // "0x07" (MBR) or the type GUID (GPT, upper case)
  std::string typeName;       // "NTFS/exFAT", "EFI system", "Microsoft basic data", ... or "unknown"
  std::string name;           // the GPT partition name (UTF-8), empty for MBR
  FileSystem fileSystem = FileSystem::unknown;
};

struct PartitionTable {
  Scheme scheme = Scheme::none;  // none: no table (a bare volume, or nothing known)
  std::vector<Partition> partitions;
  std::string error;  // why the table could not be read; empty when it was (or there is none)
};

// The file system whose boot sector starts at `offset`.
FileSystem fileSystemAt(const DiskReader& read, std::uint64_t offset);
const char* fileSystemName(FileSystem fileSystem);

// The partitions of a disk of `diskSize` bytes.  A disk that starts with an NTFS or FAT boot
// sector is a bare volume (Scheme::none, no partitions).
PartitionTable readPartitionTable(const DiskReader& read, std::uint64_t diskSize);

// The same for a device or image file on the host; the error says why it cannot be read.
PartitionTable readPartitionTable(const std::string& path);

}  // namespace purgant::disk
