// The file pass on the real Win32 API: a tree planted under C:\ is walked by the
// FileScanner on Win32Os, and exactly the expected files are matched and counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "base/Text.h"
#include "control/Platform.h"
#include "control/ScanController.h"
#include "engine/EngineTestSupport.h"
#include "os/win32/Win32Os.h"
#include "scan/FileScanner.h"
#include "support/PeBuilder.h"
#include "support/RecordingDetector.h"
#include "support/SilentParts.h"

// After the seam: the system's macros carry the same names as the seam's constants.
#include <windows.h>

namespace purgant::testing {
namespace {

std::wstring w(const std::u16string& s) { return std::wstring(s.begin(), s.end()); }

Bytes infected(const Bytes& sig) {
  Bytes code(0x3000, 0x90);
  plant(code, 0x2000, sig);
  return PeBuilder().section(".text", 0x1000, code).entryPoint(0x1000).build();
}

bool writeFile(const std::u16string& path, const Bytes& bytes) {
  const HANDLE h =
      CreateFileW(w(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const BOOL ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(h);
  return ok && written == bytes.size();
}

void removeTree(const std::u16string& dir) {
  WIN32_FIND_DATAW data;
  const HANDLE search = FindFirstFileW(w(dir + u"\\*").c_str(), &data);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::u16string child = dir + u"\\" + std::u16string(name.begin(), name.end());
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        removeTree(child);
      } else {
        SetFileAttributesW(w(child).c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(w(child).c_str());
      }
    } while (FindNextFileW(search, &data));
    FindClose(search);
  }
  RemoveDirectoryW(w(dir).c_str());
}

TEST(FilePassOnWindows, MatchesExactlyTheInfectedExecutablesOfAPlantedTree) {
  std::mt19937 rng(41);
  const Bytes sig = randomBytes(rng, 64);
  const std::u16string root = u"C:\\purgant-file-pass";
  const std::u16string longRoot = u"\\\\?\\" + root;
  removeTree(longRoot);
  ASSERT_TRUE(CreateDirectoryW(w(root).c_str(), nullptr));
  std::u16string deep = root;
  for (const char16_t* part : {u"\\Program Files", u"\\App", u"\\bin"}) {
    deep += part;
    ASSERT_TRUE(CreateDirectoryW(w(deep).c_str(), nullptr));
  }
  // A directory path of more than 260 characters, reachable only with the prefix.
  std::u16string longDir = u"\\\\?\\" + root;
  for (int i = 0; i < 6; ++i) {
    longDir += u"\\" + std::u16string(45, static_cast<char16_t>(u'a' + i));
    ASSERT_TRUE(CreateDirectoryW(w(longDir).c_str(), nullptr)) << i;
  }
  ASSERT_TRUE(writeFile(deep + u"\\tool.exe", infected(sig)));
  ASSERT_TRUE(writeFile(deep + u"\\clean.exe", infected({})));
  ASSERT_TRUE(writeFile(root + u"\\readme.txt", Bytes(1000, 'r')));
  ASSERT_TRUE(writeFile(root + u"\\locked.exe", infected(sig)));
  ASSERT_TRUE(writeFile(longDir + u"\\far.exe", infected(sig)));
  // Held open without any sharing, as a running program's file would be.
  const HANDLE lock =
      CreateFileW(w(root + u"\\locked.exe").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);

  os::Win32Os windows;
  Platform platform(windows);
  SilentSink sink;
  auto log = std::make_shared<CleanLog>();
  ControllerParts parts;
  parts.detectors.push_back(std::make_unique<RecordingDetector>(fileOnly(sig), u"Planted", log));
  auto scanner = std::make_unique<FileScanner>(platform);
  FileScanner* fileScanner = scanner.get();
  parts.scanners.push_back(std::move(scanner));
  ScanController controller(sink, windows, std::move(parts));

  const std::u16string name = u"purgant-file-pass", parent = u"\\";
  EXPECT_EQ(fileScanner->walkDirectory(u"C:", &name, &parent), ScanResult::normalEnd);
  CloseHandle(lock);

  std::vector<std::string> cleaned;
  for (const auto& call : log->snapshot()) {
    cleaned.push_back(toUtf8(call.path));
    EXPECT_TRUE(call.sectionTablePublished);
    EXPECT_EQ(call.kind, kFindingInFile);
  }
  ASSERT_EQ(cleaned.size(), 2u);
  // Listing order is the file system's; compare as a set.
  std::sort(cleaned.begin(), cleaned.end());
  EXPECT_EQ(cleaned[0], toUtf8(root + u"\\Program Files\\App\\bin\\tool.exe"));
  EXPECT_EQ(cleaned[1], toUtf8(longDir + u"\\far.exe"));
  const ScanStatistics& s = controller.statistics();
  EXPECT_EQ(s.infectedFiles, 2);
  EXPECT_EQ(s.files, 5);         // all five are longer than 312 bytes, the locked one too
  EXPECT_EQ(s.directories, 10);  // the root, three for the program, six for the long path
  EXPECT_EQ(s.streams, 0);       // Wine's BackupRead lists no streams
  removeTree(longRoot);
}

}  // namespace
}  // namespace purgant::testing
