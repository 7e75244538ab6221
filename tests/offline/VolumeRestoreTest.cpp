// A restore bound to its volumes: the serial a boot sector holds, the mount table's source
// of a path, and --restore on NTFS images mounted by ntfs-3g, given in another order, short
// of one, with a stranger or with a folder that is no volume's root.  And a run stopped in
// the middle of its cleaning, whose journal still gives back everything.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "clean/Journal.h"
#include "offline/ScanRun.h"
#include "os/host/VolumeIdentity.h"
#include "support/TempTree.h"

namespace purgant::testing {
namespace {

namespace fs = std::filesystem;

// A zeroed 512-byte sector ending in the 0x55 0xAA boot signature. The cases below copy it and
// fill in only the fields they need, so whatever a case does not set reads as zero.
Bytes bootSector() {
  Bytes sector(512, 0);
  sector[510] = 0x55;
  sector[511] = 0xAA;
  return sector;
}

// Nothing checks the bounds: `at` plus the text's length must stay within the sector. A literal
// passed here becomes a string_view that ends at its first NUL, so a serial planted this way
// cannot contain a zero byte.
void put(Bytes& sector, std::size_t at, std::string_view text) { std::copy(text.begin(), text.end(), sector.begin() + at); }

TEST(VolumeIdentity, SerialsOfNtfsAndFatBootSectors) {
  Bytes ntfs = bootSector();
  put(ntfs, 3, "NTFS    ");
  // Bytes 0x48 to 0x4F become 01, 11, 21 up to 71. The serial is little-endian, so it is expected
  // printed from the last byte back: 7161514131211101.
  for (std::size_t i = 0; i < 8; ++i) ntfs[0x48 + i] = static_cast<std::uint8_t>(0x10 * i + 1);
  Bytes fat32 = bootSector();
  // FAT32 keeps the extended boot signature 0x29 at 0x42, directly before the four serial bytes at
  // 0x43.
  fat32[0x42] = 0x29;
  put(fat32, 0x52, "FAT32   ");
  // Little-endian again: 78 56 34 12 is 0x12345678, printed as 1234-5678.
  put(fat32, 0x43, "\x78\x56\x34\x12");
  Bytes fat16 = bootSector();
  // The same three fields as FAT32, but at FAT16's offsets: signature 0x26, serial 0x27, type name
  // 0x36.
  fat16[0x26] = 0x29;
  put(fat16, 0x36, "FAT16   ");
  put(fat16, 0x27, "\xEF\xCD\xAB\x90");
  // This case and the next each break one byte of the valid FAT16 sector, so a missing serial can
  // only be due to that byte.
  Bytes unsigned16 = fat16;
  unsigned16[511] = 0;
  Bytes noExtended = fat16;
  noExtended[0x26] = 0;
  // Has the boot signature but no known file system name, so the signature alone must not yield a
  // serial.
  Bytes ext = bootSector();
  put(ext, 3, "mkfs.ext");
  struct Row {
    const char* what;
    Bytes sector;
    std::optional<std::string> serial;
  };
  // An empty last field means that no serial is expected. The short sector has 100 bytes, so
  // offsets such as 510 lie beyond its end.
  const std::vector<Row> rows{
      {"NTFS", ntfs, "7161514131211101"},  {"FAT32", fat32, "1234-5678"},  {"FAT16", fat16, "90AB-CDEF"},
      {"no boot signature", unsigned16, {}}, {"no extended boot signature", noExtended, {}}, {"other", ext, {}},
      {"short", Bytes(100, 0), {}},
  };
  for (const Row& row : rows) EXPECT_EQ(host::bootSectorSerial(row.sector), row.serial) << row.what;
}

TEST(VolumeIdentity, TheMountTableNamesTheSourceOfADevice) {
  // Lines in the format of Linux's mountinfo: the third field is the device as major:minor, and
  // the source is the second field after the lone dash. Only the first line has an optional field
  // (shared:1) before the dash, so the source's position cannot be counted from the start of the
  // line. A space inside a path is written as octal \040.
  const std::string table =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "45 22 0:40 / /mnt/win\\040c rw,relatime - fuseblk /dev/sdb1 rw,user_id=0\n"
      "46 22 0:41 / /mnt/image rw - fuse /tmp/disk\\040images/win.img rw\n";
  const auto win = host::mountOf(table, 0, 40);
  ASSERT_TRUE(win);
  EXPECT_EQ(win->source, "/dev/sdb1");
  EXPECT_EQ(win->point, "/mnt/win c");
  const auto image = host::mountOf(table, 0, 41);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->source, "/tmp/disk images/win.img");
  // A device that no line lists gives no mount.
  EXPECT_FALSE(host::mountOf(table, 0, 42));
}

// NTFS images made with mkntfs and mounted with ntfs-3g for the test.
class MountedVolumes : public TempTreeTest {
 protected:
  // Unmounts newest first, and before the base class's teardown. mounts_ holds only mounts that
  // succeeded, so a skipped test undoes just what it did.
  void TearDown() override {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) std::system(("umount '" + it->string() + "'").c_str());
    TempTreeTest::TearDown();
  }
  // A fresh NTFS volume mounted at root_/<name>; empty when this machine cannot make one.
  fs::path mountVolume(const std::string& name) {
    const fs::path image = root_ / (name + ".img"), point = root_ / name;
    fs::create_directories(point);
    {
      // resize_file needs an existing file, so an empty one is created first and then extended to
      // 8 MiB.
      std::ofstream(image, std::ios::binary).close();
    }
    fs::resize_file(image, 8 * 1024 * 1024);
    const std::string make = "mkntfs -F -f -q '" + image.string() + "' >/dev/null 2>&1";
    const std::string mount = "ntfs-3g '" + image.string() + "' '" + point.string() + "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) return {};
    // mkntfs draws the serial from the clock: volumes made in one second would share it.
    {
      // Opening with both in and out keeps the formatted image; out alone would truncate it. The
      // serial goes to offset 0x48 before the mount, and its fifth byte is the number of volumes
      // mounted so far plus one: 1, 2, 3.
      std::fstream file(image, std::ios::binary | std::ios::in | std::ios::out);
      file.seekp(0x48);
      const char serial[8] = {'P', 'u', 'r', 'g', static_cast<char>(mounts_.size() + 1), 0, 0, 0};
      file.write(serial, sizeof serial);
    }
    if (std::system(mount.c_str()) != 0) return {};
    mounts_.push_back(point);
    return point;
  }
  std::vector<fs::path> mounts_;
};

// Maps each regular file's path relative to the root to its content, for comparing a volume before
// and after a run. ProgramData is left out because the run keeps its journal there, as are the
// root's names starting with $ and System Volume Information. Folders themselves are not compared.
std::map<std::string, Bytes> volumeFiles(const fs::path& root) {
  std::map<std::string, Bytes> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = fs::relative(it->path(), root).string();
    if (relative.starts_with("ProgramData") || relative.starts_with("$") || relative == "System Volume Information") {
      // Keeps the walk out of the skipped system folders. ProgramData is still walked, but
      // everything below it has the same prefix and is skipped in turn.
      if (it->is_directory() && !relative.starts_with("ProgramData")) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) files[relative] = readFile(it->path());
  }
  return files;
}

TEST_F(MountedVolumes, ARestoreFindsItsDrivesByTheVolumesSerials) {
  const fs::path system = mountVolume("system"), data = mountVolume("data"), stranger = mountVolume("stranger");
  if (system.empty() || data.empty() || stranger.empty()) {
    GTEST_SKIP() << "cannot make and mount NTFS images here (mkntfs, ntfs-3g, root and /dev/fuse are needed)";
  }
  writeFile(system / "Windows" / "System32" / "SQLSODBC.chm", Bytes(400, 's'));
  writeFile(system / "Users" / "ann" / "Downloads" / "setup.exe", carrier(kDropper));
  fs::create_directories(system / "ProgramData");
  writeFile(data / "tools" / "tool.exe", carrier(kNetSky));
  const auto systemBefore = volumeFiles(system), dataBefore = volumeFiles(data);

  // The first volume given becomes C:, as checked below, and the single journal for both volumes
  // is found in its ProgramData.
  ASSERT_EQ(run({"--clean", system.string(), data.string()}).code, 1);
  std::vector<fs::path> journals;
  for (const auto& entry : fs::recursive_directory_iterator(system / "ProgramData")) {
    if (entry.path().filename() == "journal.jsonl") journals.push_back(entry.path());
  }
  ASSERT_EQ(journals.size(), 1u);
  const std::string journal = journals[0].string();
  // The temporary from readFile lives until the end of the full expression, so the pointer stays
  // valid while the string is built.
  const auto recorded = journalFromText(std::string(reinterpret_cast<const char*>(readFile(journal).data()),
                                                    readFile(journal).size()));
  ASSERT_TRUE(recorded);
  ASSERT_EQ(recorded->volumes.size(), 2u);
  EXPECT_EQ(recorded->volumes.begin()->first, u"C:");
  const auto systemCleaned = volumeFiles(system), dataCleaned = volumeFiles(data);
  // Both volumes must really have changed, or the comparisons after the restore would prove
  // nothing.
  ASSERT_NE(systemCleaned, systemBefore);
  ASSERT_NE(dataCleaned, dataBefore);

  // Refused, with nothing written: a stranger, a drive missing, a folder that is no root.
  struct Row {
    const char* what;
    std::vector<std::string> volumes;
    std::string message;
  };
  // The first row gives both right volumes plus one extra, so a complete set is still refused. The
  // third names a folder on the right volume, but below its root.
  const std::vector<Row> refused{
      {"a stranger", {system.string(), data.string(), stranger.string()}, "is none of the journal's drives"},
      {"a drive missing", {system.string()}, "no VOLUME given is that volume"},
      {"no volume's root", {system.string(), (data / "tools").string()}, "not the root of its volume"},
      {"no volume", {system.string(), (root_ / "plain").string()}, "cannot"},
  };
  fs::create_directories(root_ / "plain");
  for (const Row& row : refused) {
    std::vector<std::string> args{"--restore", journal};
    args.insert(args.end(), row.volumes.begin(), row.volumes.end());
    const Outcome o = run(args);
    EXPECT_EQ(o.code, 2) << row.what << "\n" << o.out << o.err;
    EXPECT_NE(o.err.find(row.message), std::string::npos) << row.what << "\n" << o.err;
    // As a refused run changes neither volume, every row, and the real restore after them, starts
    // from the same cleaned state.
    EXPECT_EQ(volumeFiles(system), systemCleaned) << row.what;
    EXPECT_EQ(volumeFiles(data), dataCleaned) << row.what;
  }

  // The volumes in the other order: each drive is found by its serial.
  const Outcome o = run({"--restore", journal, data.string(), system.string()});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(volumeFiles(system), systemBefore);
  EXPECT_EQ(volumeFiles(data), dataBefore);
}

TEST_F(TempTreeTest, AStoppedCleaningEndsWithItsJournalWholeAndARestoreGivesEverythingBack) {
  const fs::path volume = root_ / "vol";
  fs::create_directories(volume / "Windows");
  fs::create_directories(volume / "ProgramData");
  // Numbers from 100 to 139 keep the names equally long, so they sort in numeric order and d139
  // comes last.
  for (int i = 0; i < 40; ++i) {
    writeFile(volume / "Users" / "ann" / ("d" + std::to_string(100 + i)) / "tool.exe", carrier(kNetSky));
  }
  // ProgramData is still empty here, so it needs no filter; the snapshot after the restore does.
  std::map<std::string, Bytes> before;
  for (const auto& entry : fs::recursive_directory_iterator(volume)) {
    if (entry.is_regular_file()) before[fs::relative(entry.path(), volume).string()] = readFile(entry.path());
  }
  // Ctrl-C as soon as the first file is gone.
  std::atomic<bool> done{false};
  // Polls every millisecond until the first file disappears. `done` also ends the loop, so if that
  // file is never removed the join below still returns once the run is over.
  std::thread interrupter([&] {
    while (!done && fs::exists(volume / "Users/ann/d100/tool.exe")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    offline::requestStop();
  });
  const Outcome o = run({"--clean", volume.string()});
  done = true;
  interrupter.join();
  // An interrupted run exits with 2, yet still prints its summary.
  EXPECT_EQ(o.code, 2) << o.out << o.err;
  EXPECT_NE(o.err.find("interrupted"), std::string::npos) << o.err;
  EXPECT_NE(o.out.find("----------- SCAN SUMMARY -----------"), std::string::npos) << o.out;
  EXPECT_TRUE(fs::exists(volume / "Users/ann/d139/tool.exe")) << "the walk went on after the stop";

  std::vector<fs::path> journals;
  for (const auto& entry : fs::recursive_directory_iterator(volume / "ProgramData")) {
    if (entry.path().filename() == "journal.jsonl") journals.push_back(entry.path());
  }
  ASSERT_EQ(journals.size(), 1u);
  const Bytes text = readFile(journals[0]);
  const auto journal = journalFromText(std::string(text.begin(), text.end()));
  ASSERT_TRUE(journal);
  ASSERT_FALSE(journal->entries.empty());
  // An entry left pending would be a step whose result was never written down; the stop must fall
  // between steps, not inside one.
  for (const JournalEntry& entry : journal->entries) EXPECT_NE(entry.outcome, "pending") << entry.id;

  const Outcome restored = run({"--restore", journals[0].string(), volume.string()});
  EXPECT_EQ(restored.code, 0) << restored.out << restored.err;
  std::map<std::string, Bytes> after;
  for (const auto& entry : fs::recursive_directory_iterator(volume)) {
    const std::string relative = fs::relative(entry.path(), volume).string();
    if (entry.is_regular_file() && !relative.starts_with("ProgramData")) after[relative] = readFile(entry.path());
  }
  // Comparing whole maps catches a missing file, an extra one and changed content alike.
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace purgant::testing
