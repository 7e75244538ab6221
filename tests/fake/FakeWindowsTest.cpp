// The in-memory Windows behaves as the portable code expects the real one to (the contract
// tests check the shared part against Win32 as well; these cover what only the fake can set
// up: locked files, streams, versions, processes with images).
#include <gtest/gtest.h>

#include "base/Text.h"
#include "os/fake/FakeWindows.h"

namespace purgant::fake {
namespace {

// Collects names in the order the search returns them. A search that cannot start gives an empty
// list, so a missing directory and one that refuses listing look the same to the caller.
std::vector<std::u16string> listing(FakeWindows& w, const std::u16string& pattern) {
  std::vector<std::u16string> names;
  os::FindData d;
  const os::Handle h = w.findFirstFile(pattern, d);
  if (!h) return names;
  do names.push_back(d.name);
  while (w.findNextFile(h, d));
  w.findClose(h);
  return names;
}

TEST(FakeWindows, ListsDirectoriesLikeFindFirstFile) {
  FakeWindows w;
  w.addDrive(u'D', os::DRIVE_FIXED);
  w.addFile(u"D:\\b.exe", "MZ");
  w.addFile(u"D:\\A\\x.txt", "text");
  // A drive root has no dot entries, unlike the subdirectory below, and A precedes b.exe although
  // it was added later.
  EXPECT_EQ(listing(w, u"D:\\*.*"), (std::vector<std::u16string>{u"A", u"b.exe"}));
  EXPECT_EQ(listing(w, u"D:\\A\\*.*"), (std::vector<std::u16string>{u".", u"..", u"x.txt"}));
  EXPECT_TRUE(listing(w, u"D:\\missing\\*.*").empty());
  w.file(u"D:\\A")->unlistable = true;
  EXPECT_TRUE(listing(w, u"D:\\A\\*.*").empty());
  EXPECT_EQ(listing(w, u"D:\\b.exe"), (std::vector<std::u16string>{u"b.exe"}));
}

// The order of steps matters: r.exe can be deleted only after its read-only attribute is cleared
// and the handle on it is closed. openFile reports failure as handle 0.
TEST(FakeWindows, LockedAndReadOnlyFilesRefuseAsWindowsDoes) {
  FakeWindows w;
  w.addFile(u"C:\\l.exe", "MZ").locked = true;
  w.addFile(u"C:\\r.exe", std::vector<std::uint8_t>{1}, os::FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(w.openFile(u"C:\\l.exe", os::OpenMode::read), 0u);
  EXPECT_FALSE(w.deleteFile(u"C:\\l.exe"));
  EXPECT_FALSE(w.deleteFile(u"C:\\r.exe"));
  EXPECT_TRUE(w.setFileAttributes(u"C:\\r.exe", os::FILE_ATTRIBUTE_NORMAL));
  const os::Handle h = w.openFile(u"C:\\r.exe", os::OpenMode::read);
  ASSERT_NE(h, 0u);
  EXPECT_FALSE(w.deleteFile(u"C:\\r.exe")) << "an open file cannot be deleted";
  w.closeFile(h);
  EXPECT_TRUE(w.deleteFile(u"C:\\r.exe"));
  EXPECT_FALSE(w.exists(u"C:\\r.exe"));
}

// Walks the records of a file with one extra stream: header, data, header, name, data, end. ctx
// starts at 0 and is handed from call to call so that the walk goes on where it stopped.
TEST(FakeWindows, BackupReadDeliversStreamRecords) {
  FakeWindows w;
  w.addFile(u"C:\\f.txt", "abc");
  w.addStream(u"C:\\f.txt", u"ads", {'x', 'y'});
  const os::ModuleHandle k = w.loadSystemLibrary(u"KERNEL32.DLL");
  const os::ProcAddress readFn = w.getProcAddress(k, "BackupRead");
  const os::ProcAddress seekFn = w.getProcAddress(k, "BackupSeek");
  const os::Handle h = w.openFile(u"C:\\f.txt", os::OpenMode::backupRead);
  ASSERT_NE(h, 0u);
  std::uintptr_t ctx = 0;
  // The fixed part of a stream header: id at 0, attributes at 4, size at 8, name length in bytes
  // at 16. Single bytes are enough below because the ids and the length of 20 fit in the low byte.
  std::uint8_t header[20];
  std::uint32_t got = 0;
  std::uint64_t seeked = 0;
  ASSERT_TRUE(w.backupRead(readFn, h, header, 20, got, false, ctx));
  EXPECT_EQ(header[0], os::BACKUP_DATA);
  // Skips the 3 bytes of "abc", so the next read starts at the second header.
  EXPECT_TRUE(w.backupSeek(seekFn, h, 3, seeked, ctx));
  ASSERT_TRUE(w.backupRead(readFn, h, header, 20, got, false, ctx));
  EXPECT_EQ(header[0], os::BACKUP_ALTERNATE_DATA);
  const std::uint32_t nameBytes = header[16];
  std::vector<std::uint8_t> name(nameBytes);
  ASSERT_TRUE(w.backupRead(readFn, h, name.data(), nameBytes, got, false, ctx));
  std::u16string n;
  for (std::size_t i = 0; i + 1 < name.size(); i += 2) n.push_back(static_cast<char16_t>(name[i] | (name[i + 1] << 8)));
  EXPECT_EQ(n, u":ads:$DATA");
  // Only "xy" is left, so asking for 5 moves 2 and reports failure.
  EXPECT_FALSE(w.backupSeek(seekFn, h, 5, seeked, ctx)) << "seeks stop at the end of the stream";
  EXPECT_EQ(seeked, 2u);
  // Success with no bytes marks the end of the records.
  ASSERT_TRUE(w.backupRead(readFn, h, header, 20, got, false, ctx));
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(w.backupRead(readFn, h, header, 0, got, true, ctx));
  w.closeFile(h);
  EXPECT_EQ(w.text(u"C:\\f.txt:ads"), "xy");
}

TEST(FakeWindows, PrivateProfilesReadAndWrite) {
  FakeWindows w;
  w.addFile(u"C:\\WINDOWS\\system.ini", "[boot]\r\nshell=Explorer.exe bad.exe\r\n[drivers]\r\nwave=x.drv\r\n");
  std::u16string buffer;
  const auto n = w.getPrivateProfileSectionNames(u"C:\\WINDOWS\\system.ini", 32768, buffer);
  // "boot" and its zero take 5 characters, "drivers" and its zero 8, together 13. The length is
  // given because the literal would otherwise end at its first zero.
  EXPECT_EQ(buffer.substr(0, n), std::u16string(u"boot\0drivers\0", 13));
  w.getPrivateProfileSection(u"BOOT", u"C:\\WINDOWS\\system.ini", 32766, buffer);
  EXPECT_EQ(toUtf8(untilNul(buffer)), "shell=Explorer.exe bad.exe");
  EXPECT_TRUE(w.writePrivateProfileString(u"boot", u"shell", u"explorer.exe", u"C:\\WINDOWS\\system.ini"));
  EXPECT_EQ(w.text(u"C:\\WINDOWS\\system.ini"), "[boot]\r\nshell=explorer.exe\r\n[drivers]\r\nwave=x.drv\r\n");
}

TEST(FakeWindows, LibrariesFollowTheVersion) {
  struct Row {
    const char* version;
    bool wideToolHelp;
    bool ansiToolHelp;
    bool psapi;
  };
  // nt40 offers PSAPI but neither Toolhelp function, win98 only the ANSI Toolhelp one, so no
  // single one of the three is there on every version.
  for (const Row& row : {Row{"default", true, true, true}, Row{"winxp", true, true, true},
                         Row{"nt40", false, false, true}, Row{"win98", false, true, false}}) {
    FakeWindows w;
    w.setVersion(row.version);
    const os::ModuleHandle k = w.loadSystemLibrary(u"kernel32.dll");
    EXPECT_EQ(w.getProcAddress(k, "Process32FirstW") != 0, row.wideToolHelp) << row.version;
    EXPECT_EQ(w.getProcAddress(k, "Process32First") != 0, row.ansiToolHelp) << row.version;
    EXPECT_EQ(w.loadSystemLibrary(u"PSAPI.DLL") != 0, row.psapi) << row.version;
  }
}

TEST(FakeWindows, ProcessesHaveReadableImagesAndEndWhenTerminated) {
  FakeWindows w;
  w.addProcess(42, {FakeModule{u"C:\\app.exe", 0x400000, 0, std::vector<std::uint8_t>(100, 7)}});
  const os::Handle h = w.openProcess(os::PROCESS_QUERY_INFORMATION | os::PROCESS_VM_READ, 42);
  ASSERT_NE(h, 0u);
  std::uint8_t buf[200];
  std::size_t got = 0;
  // The image is 100 bytes, so 50 from offset 50 end exactly at its edge. Asking for 60 fails but
  // still delivers the 50 that exist.
  EXPECT_TRUE(w.readProcessMemory(h, 0x400000 + 50, buf, 50, got));
  EXPECT_FALSE(w.readProcessMemory(h, 0x400000 + 50, buf, 60, got));
  EXPECT_EQ(got, 50u);
  EXPECT_FALSE(w.terminateProcess(h, 0)) << "needs the terminate right";
  w.closeHandle(h);
  // Rights belong to the handle, so ending the process takes a new one with full access.
  const os::Handle all = w.openProcess(os::PROCESS_ALL_ACCESS_NT4, 42);
  EXPECT_TRUE(w.terminateProcess(all, 0));
  EXPECT_EQ(w.waitForSingleObject(all, 5000), os::WaitResult::signalled);
  w.closeHandle(all);
  EXPECT_EQ(w.openProcess(os::PROCESS_VM_READ, 42), 0u);
}

TEST(FakeWindows, RegistryKeysAndValues) {
  FakeWindows w;
  w.setString(os::RootKey::localMachine, u"Software\\X", u"Run", u"c:\\evil.exe");
  os::KeyHandle k = 0;
  ASSERT_EQ(w.openKey(w.rootKey(os::RootKey::localMachine), u"SOFTWARE\\x", os::KEY_ALL_ACCESS, k), os::RegResult::ok);
  os::RegistryEntry e;
  // The value does not fit in 4 bytes of data: its name is still delivered, but the data stays
  // empty.
  EXPECT_EQ(w.enumValue(k, 0, 260, 4, e), os::RegResult::moreData);
  EXPECT_EQ(e.name, u"Run");
  EXPECT_TRUE(e.data.empty());
  EXPECT_EQ(w.enumValue(k, 1, 260, 520, e), os::RegResult::noMoreItems);
  EXPECT_EQ(w.deleteValue(k, u"RUN"), os::RegResult::ok);
  EXPECT_EQ(w.closeKey(k), os::RegResult::ok);
  // Software still holds the subkey X, and a key with subkeys cannot be deleted. X itself has none
  // and goes at the end.
  EXPECT_EQ(w.deleteKey(w.rootKey(os::RootKey::localMachine), u"Software"), os::RegResult::accessDenied);
  // Starts as true so that the false checked below must come from createKey finding the key.
  bool created = true;
  ASSERT_EQ(w.createKey(w.rootKey(os::RootKey::localMachine), u"Software\\X", os::KEY_ALL_ACCESS, k, created),
            os::RegResult::ok);
  EXPECT_FALSE(created);
  w.closeKey(k);
  EXPECT_EQ(w.deleteKey(w.rootKey(os::RootKey::localMachine), u"Software\\X"), os::RegResult::ok);
}

TEST(FakeWindows, ThreadsRunAndReportExitCodes) {
  FakeWindows w;
  std::vector<os::Handle> threads;
  // i is captured by value because a thread may run after the loop has moved on. The threads
  // return 10, 11 and 12, so threads[2] gives 12.
  for (std::uint32_t i = 0; i < 3; ++i) threads.push_back(w.createThread([i] { return i + 10; }));
  // The wait for all comes first, since a thread still running has no final exit code.
  EXPECT_EQ(w.waitForMultipleObjects(threads.data(), threads.size(), true, os::INFINITE_WAIT),
            os::WaitResult::signalled);
  std::uint32_t code = 0;
  EXPECT_TRUE(w.getExitCodeThread(threads[2], code));
  EXPECT_EQ(code, 12u);
  for (auto h : threads) w.closeHandle(h);
}

}  // namespace
}  // namespace purgant::fake
