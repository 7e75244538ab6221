// The cleaning operations on a mounted volume (os/offline/OfflineWindows): INI and hosts edits
// land in the volume's files, found without regard to case; what needs the running Windows
// answers that it is not available offline, and goes into the scan's record as a step not
// applied offline.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/Services.h"
#include "base/Text.h"
#include "os/offline/OfflineWindows.h"
#include "support/TempTree.h"

namespace purgant::testing {
namespace {

namespace fs = std::filesystem;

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

// The record's actions as "PATH | kind | outcome" lines, in order.
std::vector<std::string> actionLines(const ScanRecord& record) {
  std::vector<std::string> lines;
  for (const ActionItem& a : record.actions()) {
    lines.push_back(toUtf8(a.path) + " | " + std::to_string(static_cast<int>(a.kind)) + " | " +
                    std::to_string(static_cast<int>(a.outcome)));
  }
  return lines;
}

std::string line(const std::u16string& path, ActionKind kind, ActionOutcome outcome) {
  return toUtf8(path) + " | " + std::to_string(static_cast<int>(kind)) + " | " +
         std::to_string(static_cast<int>(outcome));
}

TEST_F(OfflineVolume, IniAndHostsEditsLandInTheVolumesFiles) {
  // On disk the names have other cases than the program asks for.
  writeText(root_ / "WINDOWS" / "WIN.INI", "[windows]\r\nload=c:\\evil.exe\r\nrun=\r\n[other]\r\nx=1\r\n");
  writeText(root_ / "WINDOWS" / "system32" / "Drivers" / "ETC" / "hosts",
            "127.0.0.1 localhost\r\n10.0.0.1 evil.example\r\n");
  Services services(windows_);
  ScanStatistics statistics;
  EXPECT_EQ(services.cleaning.hostsIni.cleanIni(statistics, IniFile::win, u"EVIL.EXE"), TextEditResult::done);
  EXPECT_EQ(readText(root_ / "WINDOWS" / "WIN.INI"), "[windows]\r\nload=\r\nrun=\r\n[other]\r\nx=1\r\n");
  EXPECT_EQ(services.cleaning.hostsIni.removeFromHosts(statistics, u"evil.example"), TextEditResult::done);
  const fs::path hosts = root_ / "WINDOWS" / "system32" / "Drivers" / "ETC" / "hosts";
  EXPECT_EQ(readText(hosts), "127.0.0.1 localhost\r\n# 10.0.0.1 evil.example\r\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(hosts.parent_path()), fs::directory_iterator()), 1)
      << "no temporary file is left beside the hosts file";

  // The record has the two rewrites, by the names the program asked for, and nothing of the
  // quarantine that kept the originals.
  EXPECT_EQ(actionLines(statistics.record),
            (std::vector<std::string>{line(u"C:\\Windows\\win.ini", ActionKind::rewrite, ActionOutcome::done),
                                      line(u"C:\\Windows\\System32\\drivers\\etc\\hosts", ActionKind::rewrite,
                                           ActionOutcome::done)}));
}

TEST_F(OfflineVolume, WhatNeedsTheRunningWindowsIsRecordedNotDone) {
  writeText(root_ / "a.exe", "x");
  writeText(root_ / "Windows" / "c.exe", "x");
  Services services(windows_);
  ScanStatistics statistics;
  Registry& registry = services.cleaning.registry;
  EXPECT_NE(registry.deleteValue(statistics, u"HKEY_LOCAL_MACHINE", u"Software\\Run", u"evil"), RegistryResult::done);
  EXPECT_NE(registry.deleteKey(statistics, u"HKEY_CLASSES_ROOT", u"CLSID\\{1}"), RegistryResult::done);
  EXPECT_NE(registry.createKey(statistics, u"HKEY_CLASSES_ROOT", u"CLSID\\{2}"), RegistryResult::done);
  const std::u16string data = u"1";
  const std::u16string name = u"v";
  EXPECT_NE(registry.addValue(statistics, u"HKEY_CURRENT_USER", u"Software\\X", &name, nullptr, &data),
            RegistryResult::done);
  EXPECT_NE(registry.removeRunEntries(statistics, u"evil.exe"), RegistryResult::done);
  // The delayed removal and rename are what only the next start of Windows could do.
  EXPECT_EQ(windows_.moveFileEx(u"C:\\a.exe", nullptr, os::MOVEFILE_DELAY_UNTIL_REBOOT), false);
  EXPECT_EQ(windows_.getLastError(), os::ERROR_NOT_AVAILABLE_OFFLINE);
  EXPECT_EQ(windows_.shFileOperation(os::FO_DELETE, u"\\\\?\\C:\\a.exe", u"", 0),
            static_cast<int>(os::ERROR_NOT_AVAILABLE_OFFLINE));
  EXPECT_TRUE(fs::exists(root_ / "a.exe"));
  // Nothing was kept for the steps that were not taken.
  EXPECT_FALSE(fs::exists(root_ / "ProgramData"));
  EXPECT_FALSE(fs::exists(root_ / "Documents and Settings"));

  const auto offline = ActionOutcome::notAppliedOffline;
  std::vector<std::string> expected = {
      line(u"HKEY_LOCAL_MACHINE\\Software\\Run", ActionKind::deleteRegistryValue, offline),
      line(u"HKEY_CLASSES_ROOT\\CLSID\\{1}", ActionKind::deleteRegistryKey, offline),
      line(u"HKEY_CLASSES_ROOT\\CLSID\\{2}", ActionKind::createRegistryKey, offline),
      line(u"HKEY_CURRENT_USER\\Software\\X", ActionKind::setRegistryValue, offline),
  };
  const std::vector<std::string> lines = actionLines(statistics.record);
  ASSERT_GE(lines.size(), expected.size() + 1);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4), expected);
  // Every start-up key searched is one step not applied, the users' keys as one.
  for (std::size_t i = 4; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find(" | " + std::to_string(static_cast<int>(ActionKind::searchRegistryKey)) + " | " +
                            std::to_string(static_cast<int>(offline))),
              std::string::npos)
        << lines[i];
  }
  EXPECT_EQ(lines.back(), line(u"HKEY_USERS", ActionKind::searchRegistryKey, offline));
}

}  // namespace
}  // namespace purgant::testing
