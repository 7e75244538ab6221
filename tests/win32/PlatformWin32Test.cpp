// The platform and the folder queries on the real Win32 API (run under Wine): the entry points it finds for the
// Windows version the system reports (Wine's Version setting: default, winxp, nt40, win98),
// the folders it answers and the administrator check.
#include <gtest/gtest.h>

#include <string>

#include "base/Text.h"
#include "control/Folders.h"
#include "os/win32/Win32Os.h"

// After the seam: the system's macros carry the same names as the seam's constants.
#include <windows.h>

namespace purgant {
namespace {

std::u16string systemText(UINT(WINAPI* query)(LPWSTR, UINT)) {
  wchar_t buffer[MAX_PATH] = {};
  const UINT n = query(buffer, MAX_PATH);
  return std::u16string(buffer, buffer + n);
}

TEST(PlatformWin32, FindsTheEntryPointsOfThisSystem) {
  os::Win32Os os;
  Platform services(os);
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
  ASSERT_TRUE(GetVersionExW(&version));
  const bool win9x = version.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS;
  const bool nt4 = version.dwPlatformId == VER_PLATFORM_WIN32_NT && version.dwMajorVersion == 4;

  ASSERT_FALSE(services.versionQueryFailed());
  EXPECT_EQ(services.isWindows9x(), win9x);
  EXPECT_EQ(services.isWindowsNT4(), nt4);
  EXPECT_EQ(services.platformId(), static_cast<std::uint32_t>(version.dwPlatformId));
  EXPECT_TRUE(services.processFunctionsAvailable());
  if (nt4) {
    // The system's own PSAPI.DLL, from the system directory.
    EXPECT_NE(services.processStatus().getModuleInformation, 0u);
    EXPECT_EQ(services.toolHelp().createSnapshot, 0u);
  } else {
    EXPECT_EQ(services.toolHelp().width, win9x ? os::CharWidth::ansi : os::CharWidth::wide);
    EXPECT_NE(services.toolHelp().moduleNext, 0u);
    EXPECT_EQ(services.processStatus().enumProcesses, 0u);
  }
  if (!win9x) {
    EXPECT_TRUE(services.streamFunctionsAvailable());
  }
}

TEST(PlatformWin32, AnswersTheFoldersWithoutTrailingBackslash) {
  os::Win32Os os;
  Platform platform(os);
  Folders services(platform);
  const std::u16string* windows = services.windowsDirectory();
  ASSERT_NE(windows, nullptr);
  EXPECT_EQ(*windows, systemText(GetWindowsDirectoryW));
  const std::u16string* system = services.systemDirectory();
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(*system, systemText(GetSystemDirectoryW));
  for (const std::u16string* folder :
       {services.programFilesFolder(), services.profileFolder(), services.cookiesFolder(),
        services.internetCacheFolder(), services.tempDirectory()}) {
    ASSERT_NE(folder, nullptr);
    EXPECT_FALSE(folder->empty());
    EXPECT_NE(folder->back(), u'\\') << toUtf8(*folder);
  }
  EXPECT_TRUE(equalsNoCase(*services.programFilesFolder(), u"C:\\Program Files"));
  // The temporary directory is the long form of the system's temporary path.
  wchar_t temp[MAX_PATH] = {}, longTemp[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, temp);
  GetLongPathNameW(temp, longTemp, MAX_PATH);
  std::u16string expected(longTemp, longTemp + wcslen(longTemp));
  if (!expected.empty() && expected.back() == u'\\') expected.pop_back();
  EXPECT_EQ(*services.tempDirectory(), expected);
}

TEST(PlatformWin32, FileQueries) {
  os::Win32Os os;
  Platform platform(os);
  Folders services(platform);
  const std::u16string* temp = services.tempDirectory();
  ASSERT_NE(temp, nullptr);
  const std::u16string file = *temp + u"\\purgant-platform-" + widen(std::to_string(GetCurrentProcessId()));
  const std::wstring wide(file.begin(), file.end());
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(h, "12345", 5, &written, nullptr);
  CloseHandle(h);
  EXPECT_EQ(services.fileSize(file), 5);
  EXPECT_FALSE(services.isMissingOrPlainDirectory(file));
  DeleteFileW(wide.c_str());
  EXPECT_EQ(services.fileSize(file), 0);
  EXPECT_TRUE(services.isMissingOrPlainDirectory(file));
}

TEST(PlatformWin32, AdministratorCheckFollowsTheAccount) {
  os::Win32Os os;
  Platform services(os);
  // Windows 9x/ME has no accounts to check.  On the NT family Wine answers NetUserGetInfo
  // with the guest level for the current user, which must not count as an administrator.
  EXPECT_EQ(services.checkAdministrator(), services.platformId() == 1);
}

}  // namespace
}  // namespace purgant
