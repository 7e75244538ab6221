// purgant-scan over NTFS volumes it reads itself: image files and whole disks built in each
// test (mkntfs, ntfscp, sfdisk, mkfs.fat; folders, links and flags through libntfs-3g), never
// mounted.  Report-only leaves every byte of the image as it was; --clean removes through the
// quarantine on the volume and --restore puts every file and stream back; a volume Windows
// did not shut down cleanly is not opened for cleaning.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/Services.h"
#include "files/FilePassRig.h"
#include "ntfs/NtfsEditor.h"
#include "ntfs/NtfsImage.h"
#include "offline/ScanRun.h"
#include "offline/ScanWindows.h"
#include "os/StoreSecurity.h"
#include "os/ScopedHandle.h"
#include "os/ntfs/NtfsFiles.h"
#include "support/PeBuilder.h"
#include "support/ReportSchema.h"
#include "support/ScriptSignatures.h"
#include "support/TempTree.h"

namespace purgant::testing {
namespace {

namespace fs = std::filesystem;

// A program whose one code section of `size` bytes holds the block's signature at `at`.
Bytes carrierWithSignatureAt(const char* block, std::size_t size, std::size_t at) {
  Bytes code(size, 0x90);
  const Bytes signature = scriptFileSignature(block);
  std::copy(signature.begin(), signature.end(), code.begin() + static_cast<std::ptrdiff_t>(at));
  return PeBuilder().section(".text", 0x1000, code).entryPoint(0x1000).build();
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The bytes of a file or stream ("C:\dir\file:name") of the volume at `where`, read through
// libntfs-3g; empty when it is not there.
Bytes readOnVolume(const ntfs::Location& where, std::u16string_view path) {
  std::string error;
  auto volume = ntfs::Volume::open(where, ntfs::Access::readOnly, error);
  if (!volume) return {};
  ntfs::NtfsFiles files;
  files.mapVolume(u'C', std::move(volume));
  const os::ScopedFile file(files, files.openFile(path, os::OpenMode::read));
  Bytes out;
  if (!file) return out;
  Bytes buffer(65536);
  std::int64_t n = 0;
  while ((n = files.read(file.get(), buffer.data(), buffer.size())) > 0) out.insert(out.end(), buffer.begin(), buffer.begin() + n);
  return out;
}

// The names of the files (`folders` false) or folders in `folder` of the volume at `where`.
std::vector<std::u16string> listOnVolume(const ntfs::Location& where, std::u16string_view folder, bool folders) {
  std::vector<std::u16string> names;
  std::string error;
  auto volume = ntfs::Volume::open(where, ntfs::Access::readOnly, error);
  if (!volume) return names;
  ntfs::NtfsFiles files;
  files.mapVolume(u'C', std::move(volume));
  os::FindData data;
  const os::ScopedSearch search(files, files.findFirstFile(std::u16string(folder) + u"\\*", data));
  if (!search) return names;
  do {
    if (data.name != u"." && data.name != u".." && ((data.attributes & os::FILE_ATTRIBUTE_DIRECTORY) != 0) == folders) {
      names.push_back(data.name);
    }
  } while (files.findNextFile(search.get(), data));
  return names;
}

class ImageScan : public TempTreeTest {
 protected:
  void SetUp() override {
    TempTreeTest::SetUp();
    PURGANT_REQUIRE_TOOLS("truncate", "mkntfs", "ntfscp");
    image_ = root_ / "volume.img";
  }

  // A Windows volume in `image`: Windows\System32, ProgramData, Users\bob; an infected program
  // in the system folder; notes.txt with a 300 KiB named stream whose signature lies past
  // 64 KiB; a junction and a file encrypted with EFS.
  void plantWindows(const fs::path& image) {
    makeNtfs(image, 32);
    {
      ntfs::ImageEditor edit(image);
      ASSERT_TRUE(edit);
      for (const auto& [parent, name] : {std::pair{"/", u"Windows"}, {"/Windows", u"System32"}, {"/", u"ProgramData"},
                                         {"/", u"Users"}, {"/Users", u"bob"}, {"/", u"Junction"}}) {
        ASSERT_TRUE(edit.create(parent, name, true));
      }
    }
    putFile(image, root_, "/Windows/System32/evil.exe", carrier(kDropper));
    putFile(image, root_, "/notes.txt", Bytes(100, 'n'));
    putFile(image, root_, "/notes.txt", large_, "big.exe");
    putFile(image, root_, "/secret.doc", carrier(kNetSky));
    ntfs::ImageEditor edit(image);
    ASSERT_TRUE(edit);
    ASSERT_TRUE(edit.setReparse("/Junction", 0xA0000003, std::vector<std::uint8_t>(16, 0)));
    ASSERT_TRUE(edit.addFlags("/secret.doc", FILE_ATTR_ENCRYPTED));
  }

  fs::path image_;
  const Bytes large_ = carrierWithSignatureAt(kNetSky, 300 * 1024, 80 * 1024);
};

TEST_F(ImageScan, ReportOnlyFindsEveryStreamWholeAndChangesNotOneByte) {
  plantWindows(image_);
  // NTFS keeps names no Windows path can name; infected files under them are not scanned.
  const std::vector<std::string> unnamed{"/Users/bob/a\\b.exe", "/c:d.exe"};
  for (const std::string& name : unnamed) putFile(image_, root_, name, carrier(kDropper));
  ASSERT_GT(large_.size(), 300u * 1024);
  const Bytes before = readFile(image_);
  const std::string img = image_.string();
  const Outcome o = run({img, "--json", (root_ / "report.json").string()});
  EXPECT_EQ(o.code, 1) << o.err;
  std::vector<std::string> found = linesEndingWith(o.out, " FOUND");
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{img + "/Windows/System32/evil.exe: TR/Drop.Agent.qna.2 FOUND",
                                             img + "/notes.txt:big.exe: Worm/NetSky.P FOUND"}));
  EXPECT_TRUE(contains(o.out, "Scanned streams: 1\n")) << o.out;
  // The junction and the encrypted file are named with their reasons, never scanned.
  EXPECT_TRUE(contains(o.err, img + "/Junction: not scanned (" + std::string(ntfs::kReparseNotFollowed) + ")")) << o.err;
  EXPECT_TRUE(contains(o.err, img + "/secret.doc: not scanned (" + std::string(ntfs::kEncrypted) + ")")) << o.err;
  for (const std::string& shown : {img + "/Users/bob/a/b.exe", img + "/c:d.exe"}) {
    const std::string line = shown + ": not scanned (" + std::string(ntfs::kNameNoPathNames) + ")\n";
    EXPECT_TRUE(contains(o.err, line)) << o.err;
    EXPECT_EQ(o.err.find(line), o.err.rfind(line)) << "listed once: " << o.err;
  }
  EXPECT_TRUE(contains(o.out, "Scanned files: 2\n")) << o.out;
  EXPECT_TRUE(readFile(image_) == before) << "report-only changed the image";

  const nlohmann::json report = readReport(root_ / "report.json");
  EXPECT_EQ(report["offline"]["drives"], nlohmann::json::parse(R"([{"drive":"C:","path":")" + img + R"("}])"));
  EXPECT_EQ(report["offline"]["windowsFolder"], img + "/Windows");
  const nlohmann::json& items = report["notScanned"]["items"];
  for (const nlohmann::json& item : {nlohmann::json{{"kind", "reparsePoint"}, {"path", img + "/Junction"}, {"error", 0}},
                                     nlohmann::json{{"kind", "file"}, {"path", img + "/secret.doc"}, {"error", 0}}}) {
    EXPECT_NE(std::find(items.begin(), items.end(), item), items.end()) << items.dump(1);
  }
  const nlohmann::json reason = {{"path", img + "/secret.doc"}, {"reason", ntfs::kEncrypted}};
  const nlohmann::json& reasons = report["offline"]["notScanned"];
  EXPECT_NE(std::find(reasons.begin(), reasons.end(), reason), reasons.end()) << reasons.dump(1);
}

// An INI file on the image is cleaned as on a mounted volume: the edit lands in the image's
// file, found without regard to case, and no temporary is left beside it.
TEST_F(ImageScan, IniEditsLandInTheImagesFile) {
  plantWindows(image_);
  const std::string ini = "[windows]\r\nload=c:\\evil.exe\r\nrun=\r\n[other]\r\nx=1\r\n";
  putFile(image_, root_, "/Windows/WIN.INI", Bytes(ini.begin(), ini.end()));
  {
    offline::ScanWindows windows;
    ASSERT_TRUE(windows.readsImages());
    std::string error;
    ASSERT_TRUE(windows.mapImage(u'C', {image_.string()}, image_.string(), true, error)) << error;
    windows.setWindowsDirectory(u"C:\\Windows");
    windows.setSystemDirectory(u"C:\\Windows\\System32");
    windows.setFolder(os::CSIDL_COMMON_APPDATA, u"C:\\ProgramData");
    Services services(windows);
    ScanStatistics statistics;
    EXPECT_EQ(services.cleaning.hostsIni.cleanIni(statistics, IniFile::win, u"EVIL.EXE"), TextEditResult::done);
  }
  const ntfs::Location volume{image_.string()};
  const Bytes cleaned = readOnVolume(volume, u"C:\\Windows\\win.ini");
  EXPECT_EQ(std::string(cleaned.begin(), cleaned.end()), "[windows]\r\nload=\r\nrun=\r\n[other]\r\nx=1\r\n");
  // The new file takes the name the program gave, as a rename over a file does on Windows.
  EXPECT_EQ(listOnVolume(volume, u"C:\\Windows", false), std::vector<std::u16string>{u"win.ini"})
      << "no temporary file is left beside it";
}

// --clean keeps the originals in the store on the volume and removes them; --restore of the
// journal inside the image puts every file and stream back byte for byte.
TEST_F(ImageScan, CleanThenRestoreOnTheImage) {
  plantWindows(image_);
  const std::string img = image_.string();
  const Outcome cleaned = run({"--clean", img});
  EXPECT_EQ(cleaned.code, 1) << cleaned.err;
  EXPECT_TRUE(contains(cleaned.out, img + "/Windows/System32/evil.exe: removed\n")) << cleaned.out;
  EXPECT_TRUE(contains(cleaned.out, img + "/notes.txt:big.exe: removed\n")) << cleaned.out;
  const ntfs::Location volume{img};
  EXPECT_TRUE(readOnVolume(volume, u"C:\\Windows\\System32\\evil.exe").empty());
  EXPECT_TRUE(readOnVolume(volume, u"C:\\notes.txt:big.exe").empty());
  EXPECT_EQ(readOnVolume(volume, u"C:\\notes.txt"), Bytes(100, 'n'));

  // The run's folder in the store: ProgramData\Purgant\Quarantine\<run>.
  const std::vector<std::u16string> runs = listOnVolume(volume, u"C:\\ProgramData\\Purgant\\Quarantine", true);
  ASSERT_EQ(runs.size(), 1u);
  const std::string runFolder = toUtf8(runs[0]);
  // The store's folders and files carry the Windows program's store descriptor.
  {
    ntfs::ImageEditor edit(image_);
    ASSERT_TRUE(edit);
    const std::string folder = "/ProgramData/Purgant/Quarantine/" + runFolder;
    for (const auto& [path, isFolder] : {std::pair{std::string("/ProgramData/Purgant/Quarantine"), true},
                                         std::pair{folder, true}, std::pair{folder + "/journal.jsonl", false}}) {
      SCOPED_TRACE(path);
      ntfs_inode* ni = edit.open(path);
      ASSERT_NE(ni, nullptr);
      SECURITY_CONTEXT scx{};
      scx.vol = edit.volume();
      std::vector<char> descriptor(4096);
      const int size = ntfs_get_ntfs_acl(&scx, ni, descriptor.data(), descriptor.size());
      ntfs_inode_close(ni);
      ASSERT_GT(size, 0);
      descriptor.resize(static_cast<std::size_t>(size));
      const Bytes expected = os::storeSecurityDescriptor(isFolder);
      EXPECT_EQ(Bytes(descriptor.begin(), descriptor.end()), expected);
    }
  }
  const Outcome restored =
      run({"--restore", img + "/ProgramData/Purgant/Quarantine/" + runFolder + "/journal.jsonl", img});
  EXPECT_EQ(restored.code, 0) << restored.out << restored.err;
  EXPECT_TRUE(contains(restored.out, img + "/notes.txt:big.exe: restored\n")) << restored.out;
  EXPECT_EQ(readOnVolume(volume, u"C:\\Windows\\System32\\evil.exe"), carrier(kDropper));
  EXPECT_EQ(readOnVolume(volume, u"C:\\notes.txt:big.exe"), large_);
  EXPECT_EQ(readOnVolume(volume, u"C:\\notes.txt"), Bytes(100, 'n'));
}

// With --quarantine on the host, the journal is a host file; the image is found again by its
// serial among the VOLUMEs.
TEST_F(ImageScan, RestoreFromAHostStoreFindsTheImageBySerial) {
  plantWindows(image_);
  const std::string img = image_.string();
  const fs::path store = root_ / "store";
  EXPECT_EQ(run({"--clean", "--quarantine", store.string(), img}).code, 1);
  fs::path journal;
  for (const auto& entry : fs::recursive_directory_iterator(store)) {
    if (entry.path().filename() == "journal.jsonl") journal = entry.path();
  }
  ASSERT_FALSE(journal.empty());
  // Another volume (mkntfs seeds its serial by the clock: this one's is set apart) is refused
  // before anything is written.
  const fs::path other = root_ / "other.img";
  makeNtfs(other, 16);
  Bytes otherBytes = readFile(other);
  otherBytes[0x48] = static_cast<std::uint8_t>(otherBytes[0x48] ^ 0x5A);
  writeFile(other, otherBytes);
  const Outcome refused = run({"--restore", journal.string(), other.string()});
  EXPECT_EQ(refused.code, 2) << refused.out << refused.err;
  EXPECT_TRUE(readOnVolume({img}, u"C:\\notes.txt:big.exe").empty());

  const Outcome restored = run({"--restore", journal.string(), img});
  EXPECT_EQ(restored.code, 0) << restored.out << restored.err;
  EXPECT_EQ(readOnVolume({img}, u"C:\\Windows\\System32\\evil.exe"), carrier(kDropper));
  EXPECT_EQ(readOnVolume({img}, u"C:\\notes.txt:big.exe"), large_);
}

TEST_F(ImageScan, AVolumeWindowsLeftHibernatedIsNotOpenedForCleaning) {
  makeNtfs(image_, 16);
  putFile(image_, root_, "/evil.exe", carrier(kDropper));
  std::vector<std::uint8_t> hibernation(8192, 0);
  std::copy_n("HIBR", 4, hibernation.begin());
  putFile(image_, root_, "/hiberfil.sys", hibernation);
  const Bytes before = readFile(image_);
  const Outcome refused = run({"--clean", image_.string()});
  EXPECT_EQ(refused.code, 2);
  EXPECT_TRUE(contains(refused.err, image_.string() + " is hibernated")) << refused.err;
  EXPECT_TRUE(readFile(image_) == before);
  // Report-only reads it all the same, and changes nothing either.
  const Outcome scanned = run({image_.string()});
  EXPECT_EQ(scanned.code, 1) << scanned.err;
  EXPECT_TRUE(readFile(image_) == before);
}

// A truncated image is named with why it was not scanned: alone it ends the run with 2;
// beside a folder, the folder is scanned all the same.
TEST_F(ImageScan, ADamagedImageIsNamedAsNotScanned) {
  makeNtfs(image_, 16);
  const Bytes whole = readFile(image_);
  writeFile(image_, Bytes(whole.begin(), whole.begin() + 3000000));
  const Outcome alone = run({image_.string()});
  EXPECT_EQ(alone.code, 2);
  EXPECT_TRUE(contains(alone.err, image_.string() + " is damaged (")) << alone.err;
  const fs::path folder = root_ / "folder";
  writeFile(folder / "tool.exe", carrier(kNetSky));
  const Outcome mixed = run({image_.string(), folder.string()});
  EXPECT_EQ(mixed.code, 1) << mixed.err;
  EXPECT_TRUE(contains(mixed.err, image_.string() + ": not scanned (volume not opened: is damaged (")) << mixed.err;
  EXPECT_TRUE(contains(mixed.out, "Not scanned: 1\n")) << mixed.out;
}

// A whole disk: the NTFS partition is a drive, the FAT one is named as not scanned with its
// type; --partition picks one; a folder given beside it is a drive of its own.
TEST_F(ImageScan, WholeDisksAndFoldersInOneRun) {
  PURGANT_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "dd");
  const fs::path folder = root_ / "folder";
  writeFile(folder / "tool.exe", carrier(kNetSky));
  for (const std::string label : {"dos", "gpt"}) {
    SCOPED_TRACE(label);
    const fs::path disk = root_ / ("disk-" + label + ".img");
    makeTwoPartitionDisk(disk, root_, label);
    const std::string d = disk.string();
    const Bytes before = readFile(disk);
    const Outcome o = run({d, folder.string(), "--json", (root_ / "report.json").string()});
    EXPECT_EQ(o.code, 1) << o.err;
    EXPECT_EQ(linesEndingWith(o.out, " FOUND"),
              std::vector<std::string>{(folder / "tool.exe").string() + ": Worm/NetSky.P FOUND"});
    EXPECT_TRUE(contains(o.err, d + "#2: not scanned (partition of another file system: FAT, type "))
        << o.err;
    const nlohmann::json report = readReport(root_ / "report.json");
    EXPECT_EQ(report["offline"]["drives"],
              (nlohmann::json{{{"drive", "C:"}, {"path", d + "#1"}}, {{"drive", "D:"}, {"path", folder.string()}}}));
    EXPECT_TRUE(readFile(disk) == before);

    const Outcome one = run({"--partition", "1", d});
    EXPECT_EQ(one.code, 0) << one.err;
    EXPECT_FALSE(contains(one.err, "#2")) << one.err;
    for (const char* wrong : {"2", "7"}) {
      const Outcome refused = run({"--partition", wrong, d});
      EXPECT_EQ(refused.code, 2);
      EXPECT_TRUE(contains(refused.err, std::string(wrong) == "2" ? "is not NTFS: FAT" : "has no partition 7"))
          << refused.err;
    }
  }
}

}  // namespace
}  // namespace purgant::testing
