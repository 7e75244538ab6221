// The cleaning operations on a mounted volume (os/offline/OfflineWindows): INI and hosts edits
// land in the volume's files, found without regard to case; what needs the running Windows
// is recorded, not done.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/Services.h"
#include "os/offline/OfflineWindows.h"
#include "support/TempTree.h"

namespace purgant::testing {
namespace {

namespace fs = std::filesystem;
using offline::OfflineChange;

void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class OfflineVolume : public TempTreeTest {
 protected:
  void SetUp() override {
    TempTreeTest::SetUp();
    if (HasFatalFailure()) return;
    windows_.mapDrive(u'C', root_.string());
    windows_.setWindowsDirectory(u"C:\\Windows");
    windows_.setSystemDirectory(u"C:\\Windows\\System32");
    windows_.setFolder(os::CSIDL_COMMON_APPDATA, u"C:\\ProgramData");  // the store
  }
  offline::OfflineWindows windows_;
};

// The changes the cleaning made or left undone, without the quarantine's own files (the
// originals it keeps and its journal).
std::vector<OfflineChange> changesOutsideQuarantine(const offline::OfflineWindows& windows) {
  std::vector<OfflineChange> changes = windows.changes();
  std::erase_if(changes, [](const OfflineChange& c) { return c.path.find("Purgant/Quarantine") != std::string::npos; });
  return changes;
}

TEST_F(OfflineVolume, IniAndHostsEditsLandInTheVolumesFiles) {
  // On disk the names have other cases than the program asks for.
  writeText(root_ / "WINDOWS" / "WIN.INI", "[windows]\r\nload=c:\\evil.exe\r\nrun=\r\n[other]\r\nx=1\r\n");
  writeText(root_ / "WINDOWS" / "system32" / "Drivers" / "ETC" / "hosts",
            "127.0.0.1 localhost\r\n10.0.0.1 evil.example\r\n");
  Services services(windows_);
  EXPECT_EQ(services.cleaning.hostsIni.cleanIni(IniFile::win, u"EVIL.EXE"), TextEditResult::done);
  EXPECT_EQ(readText(root_ / "WINDOWS" / "WIN.INI"), "[windows]\r\nload=\r\nrun=\r\n[other]\r\nx=1\r\n");
  EXPECT_EQ(services.cleaning.hostsIni.removeFromHosts(u"evil.example"), TextEditResult::done);
  const fs::path hosts = root_ / "WINDOWS" / "system32" / "Drivers" / "ETC" / "hosts";
  EXPECT_EQ(readText(hosts), "127.0.0.1 localhost\r\n# 10.0.0.1 evil.example\r\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(hosts.parent_path()), fs::directory_iterator()), 1)
      << "no temporary file is left beside the hosts file";

  const auto changes = changesOutsideQuarantine(windows_);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].kind, OfflineChange::Kind::rewritten);
  EXPECT_EQ(changes[0].path, (root_ / "WINDOWS" / "WIN.INI").string());
  EXPECT_EQ(changes[1].kind, OfflineChange::Kind::rewritten);
  EXPECT_EQ(changes[1].path, hosts.string());
}

TEST_F(OfflineVolume, WhatNeedsTheRunningWindowsIsRecordedNotDone) {
  writeText(root_ / "a.exe", "x");
  Services services(windows_);
  EXPECT_NE(services.cleaning.registry.deleteValue(u"HKEY_LOCAL_MACHINE", u"Software\\Run", u"evil"),
            RegistryResult::done);
  EXPECT_NE(services.cleaning.registry.deleteKey(u"HKEY_CLASSES_ROOT", u"CLSID\\{1}"), RegistryResult::done);
  const std::u16string renamed = u"C:\\b.exe";
  EXPECT_FALSE(windows_.moveFileEx(u"C:\\a.exe", nullptr, os::MOVEFILE_DELAY_UNTIL_REBOOT));
  EXPECT_FALSE(windows_.moveFileEx(u"C:\\a.exe", &renamed, os::MOVEFILE_DELAY_UNTIL_REBOOT));
  EXPECT_NE(windows_.shFileOperation(os::FO_DELETE, u"\\\\?\\C:\\a.exe", u"", 0), 0);
  EXPECT_TRUE(fs::exists(root_ / "a.exe"));
  EXPECT_FALSE(fs::exists(root_ / "b.exe"));

  const std::string a = (root_ / "a.exe").string();
  std::vector<std::string> lines;
  for (const OfflineChange& c : changesOutsideQuarantine(windows_)) {
    EXPECT_EQ(c.kind, OfflineChange::Kind::notApplied);
    lines.push_back(c.path + " | " + c.detail);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "HKEY_LOCAL_MACHINE\\Software\\Run | registry value \"evil\" removed",
                       // The key's subtree is read first, to be kept before the removal.
                       "HKEY_CLASSES_ROOT\\CLSID\\{1} | search of the registry key",
                       "HKEY_CLASSES_ROOT\\CLSID\\{1} | removal of the registry key",
                       a + " | removal at the next start of Windows",
                       a + " | rename at the next start of Windows to " + (root_ / "b.exe").string(),
                       a + " | removal by the Windows shell",
                   }));
}

}  // namespace
}  // namespace purgant::testing
