// What only the real system can show about Win32Os: partial memory reads, the
// process-status and ANSI tool-help entry points, privileges, shell functions and drives,
// the quarantine's descriptor as the create calls receive it, and links seen as reparse
// points.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/Text.h"
#include "clean/StoreTrust.h"
#include "os/ScopedHandle.h"
#include "os/win32/Win32Os.h"

// After the seam: the system's macros carry the same names as the seam's constants.
#include <windows.h>

// The quarantine's descriptor (after the full <windows.h>: it includes the lean one).
#include "os/win32/Win32Security.h"

namespace purgant::os {
namespace {

// Calls Win32Os directly on the running system and compares its answers with what the Win32 API
// says about this very process, its modules and objects the tests create. Tests of optional entry
// points load the library, look up the addresses, pass them to the method and free the library
// last, because the addresses are valid only while it is loaded. Files, folders and registry keys
// carry the process id in their names, so parallel runs do not meet, and are removed again at the
// end. Where Wine behaves differently from Windows, a test probes for it and leaves out or skips
// the checks that cannot hold.
std::u16string u16(const std::wstring& text) { return std::u16string(text.begin(), text.end()); }

// The buffer starts zeroed, so a failed call gives an empty string.
std::wstring ownPath() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return path;
}

// Without a backslash, find_last_of gives npos, and adding 1 wraps to 0, which keeps the whole
// text.
std::u16string ownBaseName() {
  std::wstring path = ownPath();
  return u16(path.substr(path.find_last_of(L'\\') + 1));
}

// GoogleTest builds a new fixture for each test, so no state of os_ passes from one test to the
// next.
class Win32OsTest : public ::testing::Test {
 protected:
  Win32Os os_;
};

// Lays a readable page directly before one without access and reads across the border, so the
// number of bytes that can be copied is known exactly.
TEST_F(Win32OsTest, ReadProcessMemoryReportsWhatAPartialReadCopied) {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  const std::size_t page = info.dwPageSize;
  auto* block = static_cast<std::uint8_t*>(VirtualAlloc(nullptr, 2 * page, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(block, nullptr);
  // Each byte holds the low eight bits of its offset, so a copied byte shows where it came from.
  // With pages of 4096 bytes, offset 4080 holds 240 and offset 4095 holds 255.
  for (std::size_t i = 0; i < page; ++i) block[i] = static_cast<std::uint8_t>(i);
  DWORD old = 0;
  ASSERT_TRUE(VirtualProtect(block + page, page, PAGE_NOACCESS, &old));

  // Opening by process id gives a real handle, as for any other process, and not the pseudo handle
  // of GetCurrentProcess.
  Handle self = os_.openProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, GetCurrentProcessId());
  ASSERT_NE(self, kNoHandle);
  std::uint8_t buffer[64] = {};
  // A value no read here can give, so a count left untouched by a failing call shows up.
  std::size_t read = 99;
  const Address base = reinterpret_cast<std::uintptr_t>(block);
  // Wine reads another process's pages whatever their protection; only an address with
  // nothing mapped (the first 64 KiB never are) fails there.
  const bool protectionHonoured = !os_.readProcessMemory(self, base + page, buffer, 8, read);
  if (protectionHonoured) {
    EXPECT_EQ(read, 0u);
    // Asks for 64 bytes starting 16 before the border: 16 are readable and 48 lie in the closed
    // page. The call has to fail and still report the 16.
    EXPECT_FALSE(os_.readProcessMemory(self, base + page - 16, buffer, sizeof buffer, read)) << "a partial copy";
    EXPECT_EQ(read, 16u) << "only the readable page is copied";
    EXPECT_EQ(buffer[0], static_cast<std::uint8_t>(page - 16));
  }
  // The same start with a length that ends exactly at the border succeeds, whether or not
  // protection is honoured.
  EXPECT_TRUE(os_.readProcessMemory(self, base + page - 16, buffer, 16, read));
  EXPECT_EQ(read, 16u);
  EXPECT_EQ(buffer[15], static_cast<std::uint8_t>(page - 1));
  read = 99;
  // 0x1000 lies within the first 64 KiB, so this read fails on Wine as well.
  EXPECT_FALSE(os_.readProcessMemory(self, 0x1000, buffer, sizeof buffer, read));
  EXPECT_EQ(read, 0u);
  // A module handle is the address the image is loaded at, and an executable image begins with the
  // letters MZ.
  EXPECT_TRUE(
      os_.readProcessMemory(self, reinterpret_cast<std::uintptr_t>(GetModuleHandleW(nullptr)), buffer, 2, read));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 2), "MZ");
  os_.closeHandle(self);
  // MEM_RELEASE requires a size of 0 and frees both pages together.
  VirtualFree(block, 0, MEM_RELEASE);
}

TEST_F(Win32OsTest, ProcessStatusFunctionsListOwnProcessAndModules) {
  ModuleHandle psapi = os_.loadSystemLibrary(u"PSAPI.DLL");
  ASSERT_NE(psapi, 0u);
  ProcAddress enumProcesses = os_.getProcAddress(psapi, "EnumProcesses");
  ProcAddress enumModules = os_.getProcAddress(psapi, "EnumProcessModules");
  ProcAddress baseName = os_.getProcAddress(psapi, "GetModuleBaseNameW");
  ProcAddress fileName = os_.getProcAddress(psapi, "GetModuleFileNameExW");
  ProcAddress information = os_.getProcAddress(psapi, "GetModuleInformation");
  ASSERT_TRUE(enumProcesses && enumModules && baseName && fileName && information);

  std::uint32_t ids[1024];
  std::size_t returned = 0;
  // Capacity and result count entries, not bytes as the Win32 function does, so ids + returned is
  // the end of the filled part.
  ASSERT_TRUE(os_.enumProcesses(enumProcesses, ids, 1024, returned));
  ASSERT_GT(returned, 0u);
  ASSERT_LE(returned, 1024u);
  EXPECT_NE(std::find(ids, ids + returned, GetCurrentProcessId()), ids + returned);

  // Listing modules and reading their names needs both rights, to query the process and to read
  // its memory.
  Handle self = os_.openProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, GetCurrentProcessId());
  ASSERT_NE(self, kNoHandle);
  Address modules[1024];
  std::size_t needed = 0;
  ASSERT_TRUE(os_.enumProcessModules(enumModules, self, modules, 1024, needed));
  ASSERT_GE(needed, 2u) << "the executable and at least ntdll";
  EXPECT_EQ(modules[0], reinterpret_cast<std::uintptr_t>(GetModuleHandleW(nullptr))) << "the executable comes first";
  Address one[1];
  std::size_t neededForOne = 0;
  // Room for a single module: the call still succeeds, fills that one and reports how many there
  // are. With 30 modules loaded, both calls give 30, so a caller can tell that its array was too
  // small.
  ASSERT_TRUE(os_.enumProcessModules(enumModules, self, one, 1, neededForOne));
  EXPECT_EQ(neededForOne, needed) << "the count of all modules, beyond the capacity";
  EXPECT_EQ(one[0], modules[0]);

  std::u16string text;
  ASSERT_TRUE(os_.getModuleBaseName(baseName, self, modules[0], 260, text));
  EXPECT_TRUE(equalsNoCase(text, ownBaseName())) << toUtf8(text);
  ASSERT_TRUE(os_.getModuleFileNameEx(fileName, self, modules[0], 260, text));
  EXPECT_TRUE(equalsNoCase(text, u16(ownPath()))) << toUtf8(text);
  ModuleInfo info;
  ASSERT_TRUE(os_.getModuleInformation(information, self, modules[0], info));
  EXPECT_EQ(info.baseOfImage, modules[0]);
  EXPECT_GT(info.sizeOfImage, 0u);
  // The entry point is an absolute address, not an offset into the image, so it lies above the
  // base.
  EXPECT_GT(info.entryPoint, info.baseOfImage);
  os_.closeHandle(self);
  os_.freeLibrary(psapi);
}

// Walks the process and module snapshots through the entry points without the W suffix, whose
// names arrive in the Ansi fields.
TEST_F(Win32OsTest, AnsiToolHelpEntriesCarryEightBitNames) {
  ModuleHandle kernel = os_.loadSystemLibrary(u"KERNEL32.DLL");
  ASSERT_NE(kernel, 0u);
  ProcAddress snapshotFn = os_.getProcAddress(kernel, "CreateToolhelp32Snapshot");
  ProcAddress first = os_.getProcAddress(kernel, "Process32First");
  ProcAddress next = os_.getProcAddress(kernel, "Process32Next");
  ProcAddress moduleFirst = os_.getProcAddress(kernel, "Module32First");
  ASSERT_TRUE(snapshotFn && first && next && moduleFirst);

  Handle snapshot = os_.createToolhelp32Snapshot(snapshotFn, TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snapshot, kNoHandle);
  ProcessEntry entry;
  bool found = false;
  // The first entry comes from Process32First and the later ones from Process32Next; the loop ends
  // when either gives no entry.
  for (bool more = os_.process32(first, CharWidth::ansi, snapshot, entry); more;
       more = os_.process32(next, CharWidth::ansi, snapshot, entry)) {
    // The wide name has to stay empty, so that a caller cannot mistake it for an answer in ANSI
    // mode.
    EXPECT_TRUE(entry.exeFile.empty());
    if (entry.processId == GetCurrentProcessId()) {
      found = true;
      EXPECT_TRUE(equalsNoCase(widen(entry.exeFileAnsi), ownBaseName())) << entry.exeFileAnsi;
    }
  }
  os_.closeHandle(snapshot);
  EXPECT_TRUE(found);

  // A module snapshot belongs to one process, so this one names its id. The first module listed is
  // the executable itself.
  snapshot = os_.createToolhelp32Snapshot(snapshotFn, TH32CS_SNAPMODULE, GetCurrentProcessId());
  ASSERT_NE(snapshot, kNoHandle);
  ModuleEntry module;
  ASSERT_TRUE(os_.module32(moduleFirst, CharWidth::ansi, snapshot, module));
  EXPECT_TRUE(equalsNoCase(widen(module.exePathAnsi), u16(ownPath()))) << module.exePathAnsi;
  EXPECT_EQ(module.moduleHandle, reinterpret_cast<std::uintptr_t>(GetModuleHandleW(nullptr)));
  os_.closeHandle(snapshot);
  os_.freeLibrary(kernel);
}

TEST_F(Win32OsTest, PrivilegesAndAccountQueriesAnswer) {
  // Holds only if the account running the test has been given this privilege.
  EXPECT_EQ(os_.enablePrivilege(u"SeDebugPrivilege", TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY),
            SystemApi::PrivilegeResult::enabled);
  // A name the system does not know fails at the lookup, which is reported apart from the other
  // outcomes.
  EXPECT_EQ(os_.enablePrivilege(u"SeNoSuchPrivilege", TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY),
            SystemApi::PrivilegeResult::lookupFailed);

  std::optional<std::u16string> user = os_.getUserName();
  ASSERT_TRUE(user);
  EXPECT_FALSE(user->empty());
  ModuleHandle netapi = os_.loadSystemLibrary(u"Netapi32.dll");
  ASSERT_NE(netapi, 0u);
  // Takes two addresses because NetUserGetInfo allocates its answer and NetApiBufferFree has to
  // release it.
  std::optional<std::uint32_t> privilege = os_.netUserPrivilege(os_.getProcAddress(netapi, "NetUserGetInfo"),
                                                                os_.getProcAddress(netapi, "NetApiBufferFree"), *user);
  ASSERT_TRUE(privilege) << "NetUserGetInfo level 1 for " << toUtf8(*user);
  EXPECT_LE(*privilege, 2u) << "guest, user or administrator";
  // Entry points that were not found are passed as 0 and must give no answer.
  EXPECT_FALSE(os_.netUserPrivilege(0, 0, *user));
  os_.freeLibrary(netapi);
}

TEST_F(Win32OsTest, ShellAndPathFunctionsAnswerThroughTheirEntryPoints) {
  ModuleHandle shell = os_.loadSystemLibrary(u"shell32.dll");
  ASSERT_NE(shell, 0u);
  std::u16string folder;
  ASSERT_TRUE(
      os_.shGetSpecialFolderPath(os_.getProcAddress(shell, "SHGetSpecialFolderPathW"), CSIDL_PROGRAM_FILES, folder));
  EXPECT_TRUE(equalsNoCase(folder, u"C:\\Program Files")) << toUtf8(folder);
  os_.freeLibrary(shell);

  ModuleHandle kernel = os_.loadSystemLibrary(u"KERNEL32.DLL");
  std::optional<std::u16string> temp = os_.getTempPath();
  ASSERT_TRUE(temp);
  std::u16string longForm;
  ASSERT_TRUE(os_.getLongPathName(os_.getProcAddress(kernel, "GetLongPathNameW"), *temp, longForm));
  EXPECT_FALSE(longForm.empty());
  // Only existing paths have a long form, so a made-up one must fail.
  EXPECT_FALSE(os_.getLongPathName(os_.getProcAddress(kernel, "GetLongPathNameW"), u"C:\\no\\such\\dir", longForm));
  os_.freeLibrary(kernel);

  EXPECT_TRUE(equalsNoCase(os_.getModuleFileName(), u16(ownPath())));
  // The program may be started with or without its path or extension, so only the first five
  // characters of its name are looked for. Their case has to match.
  EXPECT_NE(os_.getCommandLine().find(ownBaseName().substr(0, 5)), std::u16string::npos);
  EXPECT_FALSE(os_.loadResource(u"SCRIPTFILE", u"#161")) << "this test program carries no resources";
}

TEST_F(Win32OsTest, DrivesListTheSystemDriveAsFixed) {
  std::optional<std::vector<std::u16string>> roots = os_.getLogicalDriveStrings(1023);
  ASSERT_TRUE(roots);
  bool c = false;
  for (const std::u16string& root : *roots) {
    // The system returns all roots in one buffer, separated by zeros. Three characters each, as in
    // C:\, shows they were split and lost their terminators.
    EXPECT_EQ(root.size(), 3u) << toUtf8(root);
    if (equalsNoCase(root, u"C:\\")) c = true;
  }
  EXPECT_TRUE(c);
  EXPECT_EQ(os_.getDriveType(u"C:\\"), DRIVE_FIXED);
  // Relies on the machine having no drive Q.
  EXPECT_EQ(os_.getDriveType(u"Q:\\"), DRIVE_NO_ROOT_DIR);
  // One root alone takes five characters: three for C:\, its terminator and the one that ends the
  // list.
  EXPECT_FALSE(os_.getLogicalDriveStrings(2)) << "a buffer too small gives nothing";
}

TEST_F(Win32OsTest, ShellFileOperationRenamesAndDeletes) {
  wchar_t temp[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, temp);
  std::wstring from = std::wstring(temp) + L"purgant-shell-" + std::to_wstring(GetCurrentProcessId()) + L".txt";
  std::wstring to = from + L".renamed";
  HANDLE file = CreateFileW(from.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  // Suppresses confirmations, error boxes and progress windows, any of which could stop an
  // unattended run.
  const std::uint32_t quiet = FOF_NOCONFIRMATION | FOF_NOERRORUI | FOF_SILENT;
  EXPECT_EQ(os_.shFileOperation(FO_RENAME, u16(from), u16(to), quiet), 0);
  EXPECT_EQ(GetFileAttributesW(from.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(GetFileAttributesW(to.c_str()), INVALID_FILE_ATTRIBUTES);
  // Deleting has no target, so the second path is empty.
  EXPECT_EQ(os_.shFileOperation(FO_DELETE, u16(to), u"", quiet), 0);
  EXPECT_EQ(GetFileAttributesW(to.c_str()), INVALID_FILE_ATTRIBUTES);
}

// Writes a file of 12 bytes and expects its data as the first stream, with that size in the
// header.
TEST_F(Win32OsTest, BackupReadListsTheDataStream) {
  ModuleHandle kernel = os_.loadSystemLibrary(u"KERNEL32.DLL");
  ProcAddress backupRead = os_.getProcAddress(kernel, "BackupRead");
  ProcAddress backupSeek = os_.getProcAddress(kernel, "BackupSeek");
  ASSERT_TRUE(backupRead && backupSeek);
  wchar_t temp[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, temp);
  std::wstring path = std::wstring(temp) + L"purgant-backup-" + std::to_wstring(GetCurrentProcessId()) + L".txt";
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(file, "twelve bytes", 12, &written, nullptr);
  CloseHandle(file);

  Handle h = os_.openFile(u16(path), OpenMode::backupRead);
  ASSERT_NE(h, kNoHandle);
  // BackupRead keeps its state behind this value. It has to start at 0 and go unchanged into each
  // later call for the same handle.
  std::uintptr_t context = 0;
  // The fixed part of a stream header: 4 bytes for the id, 4 for the attributes, 8 for the size
  // and 4 for the length of the name. The size therefore starts at index 8, lowest byte first.
  std::uint8_t header[20] = {};
  std::uint32_t read = 0;
  bool ok = os_.backupRead(backupRead, h, header, sizeof header, read, false, context);
  // Fetched at once, since the closing calls below may overwrite it.
  DWORD error = GetLastError();
  if (ok) {
    EXPECT_EQ(read, 20u);
    EXPECT_EQ(header[0], BACKUP_DATA);
    EXPECT_EQ(header[8], 12) << "the stream's size";
    std::uint64_t seeked = 0;
    // Skips exactly the stream's 12 bytes, so the whole distance must be reported as covered.
    EXPECT_TRUE(os_.backupSeek(backupSeek, h, 12, seeked, context));
    EXPECT_EQ(seeked, 12u);
    // The abort flag makes the call read nothing and release the state behind context.
    os_.backupRead(backupRead, h, header, 0, read, true, context);
  }
  os_.closeFile(h);
  DeleteFileW(path.c_str());
  os_.freeLibrary(kernel);
  // Comes after the cleanup because both the ASSERT and the skip leave the test at once.
  if (!ok) {
    // Wine has no backup interface; stream handling is tested against the in-memory Windows.
    ASSERT_EQ(error, static_cast<DWORD>(ERROR_NOT_SUPPORTED)) << "BackupRead failed for another reason";
    GTEST_SKIP() << "BackupRead is not supported here";
  }
}

// Asks for a value of 4 bytes with room for none; the answer must be moreData, not ok with empty
// data.
TEST_F(Win32OsTest, RegistryValueLargerThanAnEmptyBufferIsMoreData) {
  KeyHandle key = 0;
  bool created = false;
  const std::u16string path = u"Software\\PurgantWin32OsTest" + widen(std::to_string(GetCurrentProcessId()));
  ASSERT_EQ(os_.createKey(os_.rootKey(RootKey::currentUser), path, KEY_ALL_ACCESS, key, created), RegResult::ok);
  const std::uint8_t data[4] = {1, 2, 3, 4};
  ASSERT_EQ(os_.setValue(key, u"v", REG_BINARY, data, 4), RegResult::ok);
  std::uint32_t type = 0;
  // Starts with one byte in it, so the check below shows that the call emptied it.
  std::vector<std::uint8_t> out{9};
  EXPECT_EQ(os_.queryValue(key, u"v", 0, type, out), RegResult::moreData);
  EXPECT_TRUE(out.empty());
  RegistryEntry entry;
  // Index 0, room for a name of 260 characters and for no data: the name must arrive even though
  // the data does not fit.
  EXPECT_EQ(os_.enumValue(key, 0, 260, 0, entry), RegResult::moreData);
  EXPECT_EQ(entry.name, u"v");
  os_.closeKey(key);
  EXPECT_EQ(os_.deleteKey(os_.rootKey(RootKey::currentUser), path), RegResult::ok);
}

// The descriptor the seam hands to CreateDirectoryW and CreateFileW for the store: owner
// Administrators, full control (inherited below) for SYSTEM and Administrators and for no
// one else, not inherited from the parent.  (Wine does not keep it on the created object,
// so it is read here as handed over; the in-memory Windows tests the checks of it.)
TEST_F(Win32OsTest, TheStoreIsCreatedWithAnAdministratorsOnlyDescriptor) {
  win32::AdminOnlyDescriptor descriptor;
  SECURITY_ATTRIBUTES* attributes = descriptor.attributes();
  ASSERT_NE(attributes, nullptr);
  // Child processes must not inherit handles opened with these attributes.
  EXPECT_FALSE(attributes->bInheritHandle);
  const PSECURITY_DESCRIPTOR sd = attributes->lpSecurityDescriptor;
  ASSERT_TRUE(IsValidSecurityDescriptor(sd));

  BYTE adminsBuffer[SECURITY_MAX_SID_SIZE], systemBuffer[SECURITY_MAX_SID_SIZE];
  DWORD adminsSize = sizeof adminsBuffer, systemSize = sizeof systemBuffer;
  // The system builds the two SIDs to compare with, independently of the descriptor under test.
  // The size goes in as the buffer's capacity and comes back as the length used.
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, adminsBuffer, &adminsSize));
  ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, systemBuffer, &systemSize));
  PSID owner = nullptr;
  // Starts as TRUE, so the FALSE expected below can only come from the call.
  BOOL defaulted = TRUE;
  ASSERT_TRUE(GetSecurityDescriptorOwner(sd, &owner, &defaulted));
  ASSERT_NE(owner, nullptr);
  EXPECT_TRUE(EqualSid(owner, adminsBuffer));
  EXPECT_FALSE(defaulted);

  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED) << "not inherited from the parent";

  BOOL present = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  // A missing DACL grants full access just as a null one does, so both are ruled out before the
  // entries are counted.
  ASSERT_TRUE(present);
  ASSERT_NE(dacl, nullptr) << "a null DACL would grant everyone everything";
  // With exactly two entries and both groups found among them, there is no room for a third
  // account.
  ASSERT_EQ(dacl->AceCount, 2);
  bool admins = false, system = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    // Files and folders created below inherit the entry. Equality also rules out the inherit-only
    // flag, with which the entry would not apply to the folder itself.
    EXPECT_EQ(allowed->Header.AceFlags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    EXPECT_EQ(allowed->Mask, static_cast<DWORD>(FILE_ALL_ACCESS));
    // The SID is stored inside the entry and begins at SidStart, so the address of that field is
    // the SID. EqualSid takes a pointer that is not const, hence the cast.
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    admins = admins || EqualSid(sid, adminsBuffer);
    system = system || EqualSid(sid, systemBuffer);
  }
  EXPECT_TRUE(admins && system);

  // The create calls accept it: a folder, and a file made new in it (never over one there).
  wchar_t temp[MAX_PATH] = {};
  ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
  // GetTempPathW ends its answer with a backslash, so the name is appended directly.
  const std::u16string folder = u16(temp) + u"purgant-store-" + u16(std::to_wstring(GetCurrentProcessId()));
  ASSERT_TRUE(os_.createAdminOnlyDirectory(folder));
  const std::u16string file = folder + u"\\journal.jsonl";
  Handle created = os_.openFile(file, OpenMode::createNewAdminOnly);
  EXPECT_NE(created, kNoHandle);
  // Closed before the second attempt, so that one fails because the file exists and not because it
  // is in use.
  os_.closeFile(created);
  EXPECT_EQ(os_.openFile(file, OpenMode::createNewAdminOnly), kNoHandle);
  EXPECT_EQ(os_.getLastError(), static_cast<std::uint32_t>(ERROR_FILE_EXISTS));
  // The file goes first, since RemoveDirectoryW removes only empty folders.
  DeleteFileW(reinterpret_cast<const wchar_t*>(file.c_str()));
  RemoveDirectoryW(reinterpret_cast<const wchar_t*>(folder.c_str()));
}

// tools/wine-env.sh makes C:\purgant\link-to-windows a Unix symbolic link to C:\windows;
// Wine shows it as a reparse point.  The store check refuses it, and no change is made
// through it.
TEST_F(Win32OsTest, ASymbolicLinkIsAReparsePointThatNothingPassesThrough) {
  const std::u16string link = u"C:\\purgant\\link-to-windows";
  // Reaching a file through the link proves that it exists and leads somewhere; otherwise the
  // refusals below could have another cause.
  ASSERT_NE(os_.getFileAttributes(link + u"\\win.ini"), INVALID_FILE_ATTRIBUTES)
      << "the link of tools/wine-env.sh is missing from the prefix";
  // By its name; Wine's answer for the handle opened as itself leaves the reparse point out.
  EXPECT_TRUE(os_.getFileAttributes(link) & FILE_ATTRIBUTE_REPARSE_POINT);
  ScopedFile checked;
  EXPECT_EQ(checkStoreObject(os_, link, true, std::nullopt, checked), Trust::link);
  HeldFolders held(os_);
  // The last part of this path is an ordinary file; the link is the folder above it. The folders
  // on the way have to be examined too, not just the final name.
  EXPECT_EQ(held.hold(link + u"\\win.ini"), HeldFolders::Result::throughLink);
  // The same file by its real path is accepted, so the refusal above was due to the link. A
  // separate object keeps the first result out of it.
  HeldFolders plain(os_);
  EXPECT_EQ(plain.hold(u"C:\\windows\\win.ini"), HeldFolders::Result::held);
}

}  // namespace
}  // namespace purgant::os
