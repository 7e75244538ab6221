// The cleaning operations on the real Win32 API and registry (run under Wine): the same
// results as on the in-memory Windows wherever the system behaves alike.
//
// Tests that need another reported Windows version run in a copy of this program that Wine
// is told to present that version to (HKCU\Software\Wine\AppDefaults\<name>\Version), so
// the other tests of a parallel run are not affected.  The processes the termination tests
// end are copies of this program too, started with kSleeperArgument.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/Text.h"
#include "control/ScanController.h"
#include "os/win32/Win32Os.h"
#include "support/CleanOps.h"

// After the seam: the system's macros carry the same names as the seam's constants.
#include <windows.h>

namespace purgant {
namespace {

constexpr wchar_t kSleeperArgument[] = L"--purgant-sleeper";
constexpr wchar_t kVersionArgument[] = L"--purgant-version=";

// Started with kSleeperArgument, this program only waits to be ended.
const bool kIsSleeper = [] {
  // This runs while globals are initialised, before main, so a sleeper does not get as far as
  // running tests.
  if (wcsstr(GetCommandLineW(), kSleeperArgument)) {
    // The limit of a minute keeps a sleeper from outliving a crashed test for long.
    Sleep(60000);
    ExitProcess(3);
  }
  return false;
}();

// On Windows wchar_t and char16_t both hold UTF-16 units, so copying unit by unit keeps
// everything, surrogate pairs included.
std::u16string u16(const std::wstring& text) { return std::u16string(text.begin(), text.end()); }
std::wstring wide(const std::u16string& text) { return std::wstring(text.begin(), text.end()); }

std::wstring ownPath() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return path;
}

// Drops the last backslash too: C:\t\a.exe gives C:\t.
std::wstring folderOf(const std::wstring& path) { return path.substr(0, path.find_last_of(L'\\')); }

// The controller wants a sink, but these tests judge result codes, statistics and the state of the
// system, so the output is dropped.
class NullSink : public ReportSink {
 public:
  void showInfo(const char16_t*, int) override {}
  void writeFinding(const char16_t*, const char16_t*, int) override {}
  void write(const char16_t*, int) override {}
  void setStatus(const char16_t*, int) override {}
  void scanFinished(int) override {}
};

// A file that cannot be opened, for instance because a handle holds it exclusively, also reads as
// "<missing>". Close such handles before comparing contents.
std::string fileText(const std::wstring& path) {
  std::string text;
  HANDLE h =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "<missing>";
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) text.append(buffer, n);
  CloseHandle(h);
  return text;
}

// Replaces the whole file. A failed ASSERT leaves only this function, so the calling test goes on
// with the failure recorded.
void writeText(const std::wstring& path, const std::string& text) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << toUtf8(u16(path));
  DWORD n = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
  CloseHandle(h);
}

// True for directories as well.
bool fileExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// A file's old content, put back (or the file removed) when the test ends.
class SavedFile {
 public:
  // existed_ can be computed from path_ because members are initialised in the order of their
  // declaration; keep path_ first.
  explicit SavedFile(std::wstring path) : path_(std::move(path)), existed_(fileExists(path_)) {
    if (existed_) text_ = fileText(path_);
  }
  ~SavedFile() {
    // A read-only attribute would make both the rewrite and the deletion fail.
    SetFileAttributesW(path_.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (existed_) {
      writeText(path_, text_);
    } else {
      DeleteFileW(path_.c_str());
    }
  }

 private:
  std::wstring path_;
  bool existed_;
  std::string text_;
};

// Gives each test its own folder and registry key, named after the process id so that parallel
// runs do not meet, and undoes files, handles and sleepers afterwards. State outside these two
// places, such as system INI files or machine-wide keys, must be restored by the test that changes
// it.
class CleanWin32 : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    folder_ = std::wstring(temp) + L"PurgantClean-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(folder_.c_str(), nullptr);
    keyPath_ = L"Software\\PurgantClean-" + std::to_wstring(GetCurrentProcessId());
  }
  void TearDown() override {
    // These handles share nothing, so the files could not be deleted below while they are open.
    for (HANDLE h : openFiles_) CloseHandle(h);
    for (const auto& p : processes_) {
      // For a sleeper that the test has already ended this call fails, and the result is ignored;
      // its handles still need closing.
      TerminateProcess(p.hProcess, 0);
      CloseHandle(p.hProcess);
      CloseHandle(p.hThread);
    }
    WIN32_FIND_DATAW data;
    // The sweep goes one level deep, and RemoveDirectoryW takes only empty directories, so a test
    // that nests files has to clear them itself.
    HANDLE search = FindFirstFileW((folder_ + L"\\*").c_str(), &data);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring child = folder_ + L"\\" + data.cFileName;
        SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          RemoveDirectoryW(child.c_str());
        } else {
          DeleteFileW(child.c_str());
        }
      } while (FindNextFileW(search, &data));
      FindClose(search);
    }
    RemoveDirectoryW(folder_.c_str());
    // Takes subkeys along, which a plain key deletion would refuse. Tests that made no key just
    // get an ignored error.
    RegDeleteTreeW(HKEY_CURRENT_USER, keyPath_.c_str());
  }

  std::wstring path(const wchar_t* name) const { return folder_ + L"\\" + name; }
  // Opens a file so that nobody else may open or delete it until the test ends.
  void lock(const std::wstring& file) {
    // Share mode 0 binds this process too, which matters because the operations under test run in
    // it.
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    openFiles_.push_back(h);
  }
  // Starts a sleeper: this program copied as purgant_sleeper.exe.
  DWORD startSleeper() {
    // The separate name lets the search by name find the sleepers without also finding the test
    // program.
    const std::wstring sleeper = folderOf(ownPath()) + L"\\purgant_sleeper.exe";
    // The copy may fail while an earlier sleeper runs from this file; the result is ignored, since
    // the file in place is then the same program.
    CopyFileW(ownPath().c_str(), sleeper.c_str(), FALSE);
    // CreateProcessW may write into its command line, so this has to be a modifiable string. The
    // quotes keep a path with spaces in one piece.
    std::wstring commandLine = L"\"" + sleeper + L"\" " + kSleeperArgument;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    EXPECT_TRUE(CreateProcessW(sleeper.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &info));
    processes_.push_back(info);
    return info.dwProcessId;
  }
  // The handle stays owned by processes_, so callers must not close it. An id that was not started
  // here gives null.
  HANDLE processHandle(DWORD id) {
    for (const auto& p : processes_) {
      if (p.dwProcessId == id) return p.hProcess;
    }
    return nullptr;
  }

  // os_ and sink_ must stand before services_ and controller_, which are constructed from them;
  // destruction runs the other way round.
  os::Win32Os os_;
  testing::CleanOps services_{os_};
  NullSink sink_;
  ScanController controller_{sink_, os_, ControllerParts{}};
  std::wstring folder_, keyPath_;
  std::vector<HANDLE> openFiles_;
  std::vector<PROCESS_INFORMATION> processes_;
};

// Runs the current test in a copy of this program to which Wine reports `version` and
// expects it to pass there; true when this process is already that copy (the caller then
// runs the test's body).
bool runsAs(const wchar_t* version) {
  const char* testName = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  const std::wstring argument = std::wstring(kVersionArgument) + version;
  // The copy carries the argument, for example --purgant-version=win98, so it stops here and does
  // not start a further copy.
  if (wcsstr(GetCommandLineW(), argument.c_str())) return true;
  // Wine looks up these settings by executable name, so each version gets a name of its own, such
  // as purgant_clean_win98.exe.
  const std::wstring exeName = std::wstring(L"purgant_clean_") + version + L".exe";
  const std::wstring copy = folderOf(ownPath()) + L"\\" + exeName;
  CopyFileW(ownPath().c_str(), copy.c_str(), FALSE);
  const std::wstring key = L"Software\\Wine\\AppDefaults\\" + exeName;
  // The setting has to exist before the copy starts. Its size is in bytes and includes the
  // terminator: win98 takes (5 + 1) * 2 = 12.
  RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), L"Version", REG_SZ, version,
                  static_cast<DWORD>((wcslen(version) + 1) * sizeof(wchar_t)));
  // Test names are C++ identifiers in ASCII here, so widening each char is enough.
  std::wstring filter(testName, testName + strlen(testName));
  // The filter names this fixture, so only CleanWin32 tests can use this function.
  std::wstring commandLine = L"\"" + copy + L"\" --gtest_filter=CleanWin32." + filter + L" " + argument;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // Stays -1 when the copy cannot be started, which fails the expectation below.
  int childExit = -1;
  if (CreateProcessW(copy.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
    // After two minutes the wait gives up. The exit code then reads STILL_ACTIVE (259), which is
    // not 0 and so counts as a failure.
    WaitForSingleObject(info.hProcess, 120000);
    DWORD code = 1;
    GetExitCodeProcess(info.hProcess, &code);
    childExit = static_cast<int>(code);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
  }
  // The setting and the copy are removed before the result is judged, so a failing test leaves
  // neither behind.
  RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
  DeleteFileW(copy.c_str());
  EXPECT_EQ(childExit, 0) << "the test failed in the copy that sees " << toUtf8(u16(version));
  return false;
}

// --------------------------------------------------------------------------- files

// One test for both operations: the system keeps every delayed operation in one registry
// value, which parallel tests would otherwise race for.
TEST_F(CleanWin32, RemovesAndRenamesFilesOrSchedulesThemOnTheNtFamily) {
  const std::wstring plain = path(L"plain.exe"), readOnly = path(L"readonly.exe"), locked = path(L"locked.exe");
  const std::wstring directory = path(L"dir");
  writeText(plain, "MZ");
  writeText(readOnly, "MZ");
  SetFileAttributesW(readOnly.c_str(), FILE_ATTRIBUTE_READONLY);
  writeText(locked, "MZ");
  CreateDirectoryW(directory.c_str(), nullptr);
  lock(locked);

  const wchar_t* sessionManager = L"System\\CurrentControlSet\\Control\\Session Manager";
  HKEY session = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, sessionManager, 0, KEY_ALL_ACCESS, &session), ERROR_SUCCESS);
  std::vector<wchar_t> saved(65536);
  DWORD savedBytes = static_cast<DWORD>(saved.size() * sizeof(wchar_t)), type = 0;
  // Keeps "no value" apart from "a value to put back". After success savedBytes is the true size,
  // which the restore needs.
  const bool hadPending = RegQueryValueExW(session, L"PendingFileRenameOperations", nullptr, &type,
                                           reinterpret_cast<BYTE*>(saved.data()), &savedBytes) == ERROR_SUCCESS;

  // In these calls 1 means removed or scheduled, and 2 means that there was nothing to do.
  EXPECT_EQ(services_.removeFile(controller_, u16(path(L"missing.exe"))), 2);
  EXPECT_EQ(services_.removeFile(controller_, u16(directory)), 2) << "a plain directory";
  EXPECT_EQ(services_.removeFile(controller_, u16(plain)), 1);
  EXPECT_FALSE(fileExists(plain));
  EXPECT_EQ(services_.removeFile(controller_, u16(readOnly)), 1);
  EXPECT_FALSE(fileExists(readOnly));
  EXPECT_EQ(services_.rebootNeeded(), 0);
  // The open handle prevents the deletion, so this 1 stands for a scheduled one, and rebootNeeded
  // goes from 0 to 1.
  EXPECT_EQ(services_.removeFile(controller_, u16(locked)), 1);
  EXPECT_EQ(services_.rebootNeeded(), 1);
  // Scheduled paths are recognised whatever their case, so the file is neither queued nor counted
  // twice.
  EXPECT_EQ(services_.removeFile(controller_, toUpper(u16(locked))), 2) << "the same path again";
  // The plain file, the read-only one and the scheduled one.
  EXPECT_EQ(controller_.statistics().repairedOrRemovedFiles, 3);

  const std::wstring toRename = path(L"a.exe"), lockedRename = path(L"b.exe");
  writeText(toRename, "MZ");
  writeText(lockedRename, "MZ");
  lock(lockedRename);
  EXPECT_EQ(services_.renameFile(controller_, u16(path(L"missing.exe")), u16(path(L"x.vir"))), 2);
  EXPECT_EQ(services_.renameFile(controller_, u16(toRename), u16(path(L"a.vir"))), 1);
  EXPECT_TRUE(fileExists(path(L"a.vir")));
  EXPECT_FALSE(fileExists(toRename));
  // This one is locked, so it is scheduled too, and it counts as a rename at once, just like the
  // immediate one.
  EXPECT_EQ(services_.renameFile(controller_, u16(lockedRename), u16(path(L"b.vir"))), 1);
  EXPECT_EQ(controller_.statistics().renamedFiles, 2);
  EXPECT_EQ(controller_.statistics().repairedOrRemovedFiles, 3);

  // The delayed deletion is the system's: the pending list names the file.
  std::vector<wchar_t> pending(65536);
  DWORD pendingBytes = static_cast<DWORD>(pending.size() * sizeof(wchar_t));
  ASSERT_EQ(RegQueryValueExW(session, L"PendingFileRenameOperations", nullptr, &type,
                             reinterpret_cast<BYTE*>(pending.data()), &pendingBytes),
            ERROR_SUCCESS);
  // Built with an explicit length, because the list contains NULs that would otherwise end the
  // string at the first entry.
  const std::wstring list(pending.data(), pendingBytes / sizeof(wchar_t));
  const std::wstring nul(1, L'\0');
  // Entries come in pairs of source and target, each ended by a NUL. An empty target asks for
  // deletion, hence two NULs in a row after the path.
  EXPECT_NE(list.find(L"\\??\\" + locked + nul + nul), std::wstring::npos) << "the deletion";
  EXPECT_NE(list.find(L"\\??\\" + lockedRename + nul + L"\\??\\" + path(L"b.vir") + nul), std::wstring::npos)
      << "the rename";
  // The list belongs to the whole system, so the test's entries are taken out: the old bytes go
  // back, or the value is deleted if there was none.
  if (hadPending) {
    RegSetValueExW(session, L"PendingFileRenameOperations", 0, REG_MULTI_SZ, reinterpret_cast<BYTE*>(saved.data()),
                   savedBytes);
  } else {
    RegDeleteValueW(session, L"PendingFileRenameOperations");
  }
  RegCloseKey(session);
}

TEST_F(CleanWin32, WritesWininitWhenWindows98IsReported) {
  // The first process returns here once its copy has finished; the body below runs only in the
  // copy.
  if (!runsAs(L"win98")) return;
  ASSERT_TRUE(services_.isWindows9x());
  const std::wstring wininit = wide(*services_.windowsDirectory()) + L"\\WININIT.INI";
  SavedFile keep(wininit);
  // The last line has no line break on purpose: the result must show one added before the new
  // section.
  writeText(wininit, "[boot]\r\nx=1");
  const std::wstring locked = path(L"locked.exe"), renamed = path(L"renamed.exe");
  writeText(locked, "MZ");
  writeText(renamed, "MZ");
  lock(locked);
  lock(renamed);
  EXPECT_EQ(services_.removeFile(controller_, u16(locked)), 1);
  EXPECT_EQ(services_.renameFile(controller_, u16(renamed), u16(path(L"renamed.vir"))), 1);
  const std::string ansiFolder = toUtf8(u16(folder_));
  // Entries read target=source, with NUL as the target of a deletion. The rename stands first
  // although it was asked for second, so a new entry goes directly under the section heading.
  EXPECT_EQ(fileText(wininit), "[boot]\r\nx=1\r\n[rename]\r\n" + ansiFolder + "\\renamed.vir=" + ansiFolder +
                                   "\\renamed.exe\r\nNUL=" + ansiFolder + "\\locked.exe\r\n");
  EXPECT_EQ(services_.rebootNeeded(), 1);

  // An unwritable WININIT.INI stays as it was.
  const std::string before = fileText(wininit);
  // Holding the file with share mode 0 blocks the edit that would schedule the deletion.
  HANDLE hold = CreateFileW(wininit.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(hold, INVALID_HANDLE_VALUE);
  const std::wstring other = path(L"other.exe");
  writeText(other, "MZ");
  lock(other);
  // The file is locked and cannot be scheduled either, so the result is 0, not 1.
  EXPECT_EQ(services_.removeFile(controller_, u16(other)), 0);
  // Must come before the comparison, which would otherwise read "<missing>", and before keep
  // restores the file.
  CloseHandle(hold);
  EXPECT_EQ(fileText(wininit), before);
}

// ------------------------------------------------------------------------ processes

TEST_F(CleanWin32, TerminatesRealProcessesAndCountsThem) {
  const DWORD first = startSleeper(), second = startSleeper(), third = startSleeper();
  // A process that cannot be opened stands for one that refuses (Wine ends every process it
  // is asked to, and keeps ended ones open for a while).
  const DWORD gone = 0x7FFFFFF0;

  InfectedProcessList found;
  // The upper-case name checks that the search ignores case.
  services_.findProcessesByName(u"PURGANT_SLEEPER.EXE", found);
  std::vector<std::uint32_t> ids;
  for (const auto& p : found.processes) {
    ids.push_back(p.processId);
    // The entry has the upper-case spelling, not that of the file on disk, purgant_sleeper.exe.
    EXPECT_EQ(p.path, u"PURGANT_SLEEPER.EXE");
  }
  // The order in which the system lists processes is not fixed, so both lists are sorted before
  // comparing.
  std::sort(ids.begin(), ids.end());
  std::vector<std::uint32_t> expected{first, second, third};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);

  InfectedProcessList list;
  // The process that cannot be ended stands in the middle, so a count of 2 shows that the loop
  // goes on after a failure.
  list.processes = {{u"a", first}, {u"b", gone}, {u"c", second}};
  services_.terminateAll(controller_, list);
  EXPECT_EQ(controller_.statistics().terminatedProcesses.load(), 2);
  // With a timeout of 0 this only asks whether the process has ended already, without waiting for
  // it.
  EXPECT_EQ(WaitForSingleObject(processHandle(first), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(processHandle(second), 0), WAIT_OBJECT_0);
  EXPECT_EQ(services_.terminateProcess(controller_, third), 1);
  EXPECT_EQ(WaitForSingleObject(processHandle(third), 0), WAIT_OBJECT_0);
  // A failure gives 0 and leaves the count at 3.
  EXPECT_EQ(services_.terminateProcess(controller_, gone), 0);
  EXPECT_EQ(controller_.statistics().terminatedProcesses.load(), 3);
}

TEST_F(CleanWin32, FindsProcessesThroughTheProcessStatusFunctionsOnNt4) {
  if (!runsAs(L"nt40")) return;
  ASSERT_TRUE(services_.isWindowsNT4());
  const DWORD id = startSleeper();
  // The result is ignored, because a program without a message queue gives this call nothing to
  // wait for; the pause below covers that case.
  WaitForInputIdle(processHandle(id), 2000);
  Sleep(200);  // module lists are complete once the process has started up
  InfectedProcessList found;
  services_.findProcessesByName(u"PURGANT_SLEEPER.EXE", found);
  // An ASSERT, because the next lines index the first entry.
  ASSERT_EQ(found.processes.size(), 1u);
  EXPECT_EQ(found.processes[0].processId, id);
  // Compared without case, as this route may give the name in the spelling of the module.
  EXPECT_TRUE(equalsNoCase(found.processes[0].path, u"purgant_sleeper.exe")) << toUtf8(found.processes[0].path);
}

// ------------------------------------------------------------------------- registry

TEST_F(CleanWin32, KeysAndValuesGiveTheirResultCodes) {
  const std::u16string root = u"HKEY_CURRENT_USER", key = u16(keyPath_), sub = key + u"\\Sub";
  // Here 1 means created, 6 that the key was there already and 5 that the root is unknown. Root
  // names are matched with their case, so the lower-case one is refused.
  EXPECT_EQ(services_.createKey(root, key), 1);
  EXPECT_EQ(services_.createKey(root, key), 6);
  EXPECT_EQ(services_.createKey(u"hkey_current_user", key), 5);
  const std::u16string dw = u"DWORD", bin = u"Binary", qw = u"QWORD";
  const std::u16string number = u"Number", bytes = u"Bytes", text = u"Text", bad = u"Bad";
  const std::u16string n12 = u"12", hex = u"4D5A", path = u"C:\\Evil.exe", notNumber = u"abc";
  EXPECT_EQ(services_.addValue(root, key, &number, &dw, &n12), 1);
  EXPECT_EQ(services_.addValue(root, key, &bytes, &bin, &hex), 1);
  // QWORD is not a type this call knows, so the value is stored as text; the REG_SZ check below
  // confirms it.
  EXPECT_EQ(services_.addValue(root, key, &text, &qw, &path), 1);
  // Text that is no number is refused for a DWORD, and the later query confirms that nothing was
  // stored.
  EXPECT_EQ(services_.addValue(root, key, &bad, &dw, &notNumber), 2);
  EXPECT_EQ(services_.addValue(root, key, &text, nullptr, &n12), 2) << "never overwrites";
  EXPECT_EQ(services_.addValue(root, sub, &text, nullptr, &n12), 2) << "no such key";

  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, keyPath_.c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
  BYTE data[64];
  DWORD size = sizeof data, type = 0;
  EXPECT_EQ(RegQueryValueExW(k, L"Bytes", nullptr, &type, data, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
  // The hex digits 4D5A became the two bytes 4D 5A, which are "MZ".
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), "MZ");
  // Each query overwrites size with the length it found, so it is set back to the capacity before
  // the next.
  size = sizeof data;
  EXPECT_EQ(RegQueryValueExW(k, L"Text", nullptr, &type, data, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(RegQueryValueExW(k, L"Bad", nullptr, &type, data, &size), ERROR_FILE_NOT_FOUND);

  // The old data is compared without case.
  EXPECT_EQ(services_.replaceValue(root, &key, &text, u"c:\\EVIL.exe", u"C:\\good.exe"), 1);
  // The old data matches, but the new differs from it only in case, so nothing is replaced.
  EXPECT_EQ(services_.replaceValue(root, &key, &text, u"C:\\good.exe", u"c:\\GOOD.EXE"), 2);
  // The value is 12, so the old data -1 does not match; the next call gives the right number as
  // decimal text.
  EXPECT_EQ(services_.replaceValue(root, &key, &number, u"-1", u"5"), 2);
  EXPECT_EQ(services_.replaceValue(root, &key, &number, u"12", u"5"), 1);
  DWORD value = 0;
  size = sizeof value;
  EXPECT_EQ(RegQueryValueExW(k, L"Number", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size), ERROR_SUCCESS);
  EXPECT_EQ(value, 5u);
  RegCloseKey(k);

  // Values larger than the listing's buffers, and stored text without a terminator.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, keyPath_.c_str(), 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
  std::vector<BYTE> large(600, 'x');
  RegSetValueExW(k, L"Large", 0, REG_BINARY, large.data(), static_cast<DWORD>(large.size()));
  const std::wstring longName(300, L'n');
  RegSetValueExW(k, longName.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), sizeof value);
  // Three characters without a terminator, so the stored value is 6 bytes long.
  const wchar_t raw[] = {L'r', L'a', L'w'};
  RegSetValueExW(k, L"Raw", 0, REG_SZ, reinterpret_cast<const BYTE*>(raw), sizeof raw);
  RegCloseKey(k);
  const auto values = services_.enumerateValues(root, key);
  ASSERT_TRUE(values);
  // Number, Bytes, Text, Large, the long name and Raw; Bad was refused earlier.
  EXPECT_EQ(values->size(), 6u);
  for (const RegistryValue& v : *values) {
    if (v.name == u"Large") {
      EXPECT_TRUE(v.data.empty()) << "data that did not fit is left empty";
    }
    if (v.nameOmitted) {
      // A name that did not fit is flagged, but its type is still reported.
      EXPECT_EQ(v.type, static_cast<std::uint32_t>(REG_DWORD));
    }
  }
  EXPECT_EQ(services_.replaceValue(root, &key, &bad, u"x", u"y"), 2);
  const std::u16string rawName = u"Raw";
  // The unterminated text still compares equal to RAW, so the stored length must bound it.
  EXPECT_EQ(services_.replaceValue(root, &key, &rawName, u"RAW", u"cooked"), 1);

  // 0 means that the key holds no such value; -1 in the next two calls means that the key or the
  // root could not be used.
  EXPECT_EQ(services_.deleteValue(root, key, u"Missing"), 0);
  EXPECT_EQ(services_.deleteValue(root, sub, u"Text"), -1);
  EXPECT_EQ(services_.deleteValue(u"hkey_current_user", key, u"Text"), -1);
  EXPECT_EQ(services_.deleteValue(root, key, u"TEXT"), 1);
  // The subkey is created only now, because the calls above rely on its absence.
  EXPECT_EQ(services_.createKey(root, sub), 1);
  EXPECT_EQ(services_.deleteKey(u"hkey_current_user", sub), 5);
  EXPECT_EQ(services_.deleteKey(root, key), 0) << "a key with subkeys";
  EXPECT_EQ(services_.deleteKey(root, sub), 1);
  EXPECT_EQ(services_.deleteKey(root, sub), 0);
}

TEST_F(CleanWin32, RemovesStartUpEntriesOfTheMachineAndEveryProfile) {
  const std::wstring run = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  // The bad entry has quotes and an argument, while the search below gives the bare path in lower
  // case, so matching has to see through all three differences.
  const std::wstring evil = L"\"C:\\Windows\\PurgantEvil.exe\" /s", good = L"C:\\Windows\\PurgantGood.exe";
  auto set = [](HKEY root, const std::wstring& key, const wchar_t* name, const std::wstring& data) {
    return RegSetKeyValueW(root, key.c_str(), name, REG_SZ, data.c_str(),
                           static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  };
  // Without a buffer RegGetValueW only tells whether the value exists.
  auto has = [](HKEY root, const std::wstring& key, const wchar_t* name) {
    return RegGetValueW(root, key.c_str(), name, RRF_RT_ANY, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
  };
  ASSERT_TRUE(set(HKEY_LOCAL_MACHINE, run, L"PurgantEvil", evil));
  ASSERT_TRUE(set(HKEY_LOCAL_MACHINE, run, L"PurgantGood", good));
  const auto profiles = services_.enumerateSubkeys(u"HKEY_USERS");
  ASSERT_TRUE(profiles);
  std::vector<std::wstring> userRuns;
  for (const auto& profile : *profiles) {
    // The suffix turns Run into RunOnce, so the profiles exercise a different key from the
    // machine's.
    const std::wstring userRun = wide(profile) + L"\\" + run + L"Once";
    // Some profiles may refuse the write; only those that took the entry are checked later.
    if (set(HKEY_USERS, userRun, L"PurgantEvil", evil)) userRuns.push_back(userRun);
  }
  // Without at least one profile the loop of checks below would pass without testing anything.
  ASSERT_FALSE(userRuns.empty());

  EXPECT_EQ(services_.removeRunEntries(u"c:\\windows\\purgantevil.exe"), 1);
  EXPECT_FALSE(has(HKEY_LOCAL_MACHINE, run, L"PurgantEvil"));
  EXPECT_TRUE(has(HKEY_LOCAL_MACHINE, run, L"PurgantGood"));
  for (const auto& userRun : userRuns) EXPECT_FALSE(has(HKEY_USERS, userRun, L"PurgantEvil")) << toUtf8(u16(userRun));
  // This value lies outside the fixture's own key, so TearDown would not remove it.
  RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, run.c_str(), L"PurgantGood");
}

// -------------------------------------------------------------------- INI and hosts

TEST_F(CleanWin32, CleansIniFilesThroughThePrivateProfileFunctions) {
  const std::wstring windows = wide(*services_.windowsDirectory());
  // Declared before the first write, so the originals come back even if an assertion ends the test
  // early.
  SavedFile keepSystem(windows + L"\\system.ini"), keepWin(windows + L"\\win.ini");
  writeText(windows + L"\\system.ini", "[boot]\r\nshell=Explorer.exe purgantbad.exe\r\ndrivers=mmsystem.dll\r\n");
  // The name appears in a known entry and in an unrelated section, to show that the whole file is
  // searched.
  writeText(windows + L"\\win.ini",
            "[windows]\r\nload=C:\\x\\purgantbad.exe\r\nrun=\r\n[other]\r\nx=PURGANTBAD.EXE\r\n");
  EXPECT_EQ(services_.cleanIni(controller_, u"purgantbad.exe", IniFile::system), 1);
  EXPECT_EQ(services_.cleanIni(controller_, u"purgantbad.exe", IniFile::win), 1);
  EXPECT_EQ(services_.cleanIni(controller_, u"purgantbad.exe", IniFile::win), 2) << "nothing left";
  wchar_t value[64] = {};
  // The default "?" tells a missing entry from one that is present but empty.
  GetPrivateProfileStringW(L"boot", L"shell", L"?", value, 64, (windows + L"\\system.ini").c_str());
  // Only the bad program is cut from the line. What remains comes back in lower case, although it
  // was written as Explorer.exe.
  EXPECT_EQ(std::wstring(value), L"explorer.exe");
  GetPrivateProfileStringW(L"boot", L"drivers", L"?", value, 64, (windows + L"\\system.ini").c_str());
  EXPECT_EQ(std::wstring(value), L"mmsystem.dll");
  GetPrivateProfileStringW(L"windows", L"load", L"?", value, 64, (windows + L"\\win.ini").c_str());
  EXPECT_EQ(std::wstring(value), L"") << "the entry stays, empty";
  GetPrivateProfileStringW(L"other", L"x", L"?", value, 64, (windows + L"\\win.ini").c_str());
  // Even the upper-case mention outside [windows] is emptied.
  EXPECT_EQ(std::wstring(value), L"");
}

TEST_F(CleanWin32, RestoresAndEditsTheHostsFile) {
  const std::wstring etc = wide(*services_.systemDirectory()) + L"\\drivers\\etc";
  SavedFile keepHosts(etc + L"\\hosts"), keepBackup(etc + L"\\hosts.bak");
  writeText(etc + L"\\hosts", "127.0.0.1 localhost\r\n10.0.0.1 badhost\r\n");
  // 7 means that no line names the host.
  EXPECT_EQ(services_.removeFromHosts(controller_, u"other"), 7);
  EXPECT_EQ(services_.removeFromHosts(controller_, u"BADHOST"), 1);
  // The line is commented out, not deleted, and the other line stays untouched.
  EXPECT_EQ(fileText(etc + L"\\hosts"), "127.0.0.1 localhost\r\n# 10.0.0.1 badhost\r\n");
  // Restoring comments out what is still active and appends the default localhost line; the line
  // that is a comment already gets no second mark.
  EXPECT_EQ(services_.restoreHosts(controller_), 1);
  EXPECT_EQ(fileText(etc + L"\\hosts"),
            "# 127.0.0.1 localhost\r\n# 10.0.0.1 badhost\r\n\r\n127.0.0.1\t\tlocalhost\r\n");
  // The backup holds the file as it was just before the restore, with the edit already made, not
  // the first content.
  EXPECT_EQ(fileText(etc + L"\\hosts.bak"), "127.0.0.1 localhost\r\n# 10.0.0.1 badhost\r\n");
  // Held open by another program: nothing changes.
  const std::string before = fileText(etc + L"\\hosts");
  HANDLE hold = CreateFileW((etc + L"\\hosts").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(hold, INVALID_HANDLE_VALUE);
  EXPECT_EQ(services_.removeFromHosts(controller_, u"localhost"), 2);
  // Released before the comparison, since fileText could not open the file either.
  CloseHandle(hold);
  EXPECT_EQ(fileText(etc + L"\\hosts"), before);
  EXPECT_FALSE(fileExists(etc + L"\\~pg1.tmp")) << "the temporary is removed";
}

}  // namespace
}  // namespace purgant
