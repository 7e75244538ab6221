// Partition tables of whole disks: MBR and GPT as the tools write them, and damaged ones.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "ntfs/NtfsImage.h"
#include "base/Bytes.h"
#include "os/ntfs/PartitionTable.h"

namespace purgant::disk {
namespace {

// Checks `readPartitionTable` from two sides: on image files that real tools partition and fill,
// and on small disks built byte by byte in memory. The first test goes through the path overload
// and compares schemes, offsets, types and file systems. The second plants damage with
// `MemoryDisk::entry`, passes `reader()` and the disk size to the other overload, and looks for a
// phrase in the returned error.
class PartitionTableTest : public testing::TempTreeTest {};

TEST_F(PartitionTableTest, MbrAndGptListTheirPartitionsWithTypesAndFileSystems) {
  PURGANT_REQUIRE_TOOLS("truncate", "sfdisk", "mkntfs", "ntfscp", "mkfs.fat", "dd");
  struct Case {
    const char* label;
    Scheme scheme;
    const char* type1;
    const char* type2;
  };
  // Both GPT partitions carry the same type GUID, so the NTFS and FAT results expected below
  // cannot be told apart by type there.
  const Case cases[] = {
      {"dos", Scheme::mbr, "0x07", "0x0C"},
      {"gpt", Scheme::gpt, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::filesystem::path disk = root_ / (std::string(c.label) + ".img");
    testing::makeTwoPartitionDisk(disk, root_, c.label);
    const PartitionTable table = readPartitionTable(disk.string());
    EXPECT_EQ(table.error, "");
    EXPECT_EQ(table.scheme, c.scheme);
    // Stops the test here on a wrong count, since the lines below index both entries.
    ASSERT_EQ(table.partitions.size(), 2u);
    EXPECT_EQ(table.partitions[0].number, 1);
    EXPECT_EQ(table.partitions[0].offset, 2048u * 512);
    EXPECT_EQ(table.partitions[0].length, 32768u * 512);
    EXPECT_EQ(table.partitions[0].type, c.type1);
    EXPECT_EQ(table.partitions[0].fileSystem, FileSystem::ntfs);
    EXPECT_EQ(table.partitions[1].number, 2);
    EXPECT_EQ(table.partitions[1].offset, 36864u * 512);
    EXPECT_EQ(table.partitions[1].type, c.type2);
    EXPECT_EQ(table.partitions[1].fileSystem, FileSystem::fat);
    EXPECT_STREQ(fileSystemName(table.partitions[1].fileSystem), "FAT");
  }
}

// A disk in memory, read through the bounded reader.
struct MemoryDisk {
  std::vector<std::uint8_t> bytes;
  // The returned reader captures `this`, so the disk must outlive it and stay where it is.
  DiskReader reader() const {
    return [this](std::uint64_t offset, void* buffer, std::size_t count) {
      // A range not wholly inside `bytes` fails the read and leaves the buffer untouched.
      if (!bytes::within(offset, count, bytes.size())) return false;
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), count, static_cast<std::uint8_t*>(buffer));
      return true;
    };
  }
  void entry(std::uint64_t sector, int slot, std::uint8_t type, std::uint32_t first, std::uint32_t count) {
    // The four 16-byte slots start at byte 446 of the sector: slot 1 of sector 100 is at 51200 +
    // 446 + 16 = 51662.
    std::uint8_t* e = &bytes[sector * 512 + 446 + 16 * static_cast<std::size_t>(slot)];
    e[4] = type;
    bytes::put32(e + 8, first);
    bytes::put32(e + 12, count);
    bytes[sector * 512 + 510] = 0x55;
    bytes[sector * 512 + 511] = 0xAA;
  }
};

TEST_F(PartitionTableTest, DamagedTablesEndInAnErrorNotInAReadOutsideTheDisk) {
  struct Case {
    const char* name;
    std::function<void(MemoryDisk&)> make;
    const char* error;
  };
  const Case cases[] = {
      {"partition beyond the end", [](MemoryDisk& d) { d.entry(0, 0, 0x07, 2048, 0x7FFFFFFF); }, "beyond the end"},
      {"logical chain that loops",
       [](MemoryDisk& d) {
         // Links in the chain count from the start of the extended partition, here sector 100, so
         // a first sector of 0 leads back to 100 + 0.
         d.entry(0, 0, 0x05, 100, 1000);
         d.entry(100, 0, 0x07, 10, 10);
         d.entry(100, 1, 0x05, 0, 50);  // the next table is this one again
       },
       "loops"},
      {"protective MBR without a GPT", [](MemoryDisk& d) { d.entry(0, 0, 0xEE, 1, 4000); }, "no GPT header"},
      {"GPT header failing its checksum",
       [](MemoryDisk& d) {
         d.entry(0, 0, 0xEE, 1, 4000);
         std::memcpy(&d.bytes[512], "EFI PART", 8);
         // With the signature and a header size of 92 in place, the checksum field stays zero and
         // does not match.
         bytes::put32(&d.bytes[512 + 12], 92);
       },
       "checksum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 2 MiB is 4096 zeroed sectors, so an entry of 4000 sectors from sector 1 fits.
    MemoryDisk disk{std::vector<std::uint8_t>(2 * 1024 * 1024)};
    c.make(disk);
    const PartitionTable table = readPartitionTable(disk.reader(), disk.bytes.size());
    EXPECT_NE(table.error.find(c.error), std::string::npos) << table.error;
  }
  // No table at all, and a volume without one.
  MemoryDisk empty{std::vector<std::uint8_t>(4096)};
  EXPECT_EQ(readPartitionTable(empty.reader(), empty.bytes.size()).scheme, Scheme::none);
  // Only the name at byte 3 is set; the sector still lacks the 0x55 0xAA ending.
  std::memcpy(&empty.bytes[3], "NTFS    ", 8);
  const PartitionTable bare = readPartitionTable(empty.reader(), empty.bytes.size());
  EXPECT_EQ(bare.scheme, Scheme::none);
  EXPECT_TRUE(bare.partitions.empty());
  EXPECT_EQ(readPartitionTable((root_ / "missing").string()).error.substr(0, 16), "cannot be opened");
}

}  // namespace
}  // namespace purgant::disk
