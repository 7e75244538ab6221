// Folder and file-system queries.
#include <gtest/gtest.h>

#include "control/Folders.h"

#include "support/FakeSystemTest.h"

namespace purgant::testing {
namespace {

// Checks the folder paths and file queries that Folders answers through a Platform built over a
// faked Windows. A test arranges the fake's version, exports, paths or files, builds the Platform,
// then the Folders on top of it, and compares the answers. Folder paths come back as pointers:
// null means there is no answer, while a shell folder whose call fails gives an empty text.
class FoldersTest : public FakeSystemTest {
 protected:
  // Turns null into a visible text, so a missing folder shows up as a failed comparison instead of
  // a dereferenced null pointer.
  static std::u16string textOf(const std::u16string* folder) { return folder ? *folder : u"(null)"; }
};

TEST_F(FoldersTest, AnswersEveryFolderWithoutTrailingBackslash) {
  // The short path and its long form both end in a backslash; the answer expected below is the
  // long form without it.
  fake.setTempPath(u"C:\\DOCUME~1\\tester\\LOCALS~1\\Temp\\");
  fake.setLongPathName(u"C:\\DOCUME~1\\tester\\LOCALS~1\\Temp\\",
                       u"C:\\Documents and Settings\\tester\\Local Settings\\Temp\\");
  Platform platform(fake);
  Folders ps(platform);
  EXPECT_EQ(textOf(ps.windowsDirectory()), u"C:\\WINDOWS");
  EXPECT_EQ(textOf(ps.systemDirectory()), u"C:\\WINDOWS\\system32");
  EXPECT_EQ(textOf(ps.programFilesFolder()), u"C:\\Program Files");
  EXPECT_EQ(textOf(ps.profileFolder()), u"C:\\Documents and Settings\\tester");
  EXPECT_EQ(textOf(ps.cookiesFolder()), u"C:\\Documents and Settings\\tester\\Cookies");
  EXPECT_EQ(textOf(ps.internetCacheFolder()),
            u"C:\\Documents and Settings\\tester\\Local Settings\\Temporary Internet Files");
  EXPECT_EQ(textOf(ps.tempDirectory()), u"C:\\Documents and Settings\\tester\\Local Settings\\Temp");
  // Each query has its own buffer.
  const std::u16string* windows = ps.windowsDirectory();
  // The result is dropped on purpose: the call only has to leave the text behind the earlier
  // pointer unchanged.
  ps.systemDirectory();
  EXPECT_EQ(*windows, u"C:\\WINDOWS");
}

TEST_F(FoldersTest, MissingFoldersGiveNullOrEmpty) {
  fake.setWindowsDirectory(std::nullopt);
  fake.setFolder(os::CSIDL_COOKIES, std::nullopt);
  Platform platform(fake);
  Folders ps(platform);
  EXPECT_EQ(ps.windowsDirectory(), nullptr);
  ASSERT_NE(ps.cookiesFolder(), nullptr) << "a failing call gives an empty text";
  EXPECT_EQ(*ps.cookiesFolder(), u"");
  // A path that is too long is answered like a failed call, not cut to fit.
  fake.setWindowsDirectory(std::u16string(300, u'W'));
  EXPECT_EQ(ps.windowsDirectory(), nullptr) << "does not fit 260 characters";
}

TEST_F(FoldersTest, WithoutTheShellFunctionOnlyShellFoldersAreMissing) {
  fake.removeExport(u"SHELL32.DLL", "SHGetSpecialFolderPathW");
  Platform platform(fake);
  Folders ps(platform);
  // A missing shell function gives null, unlike a function that is present but fails, which gives
  // an empty text. The Windows directory does not depend on it.
  EXPECT_EQ(ps.programFilesFolder(), nullptr);
  EXPECT_EQ(ps.profileFolder(), nullptr);
  EXPECT_EQ(ps.cookiesFolder(), nullptr);
  EXPECT_EQ(ps.internetCacheFolder(), nullptr);
  EXPECT_EQ(textOf(ps.windowsDirectory()), u"C:\\WINDOWS");
}

TEST_F(FoldersTest, TemporaryDirectoryPerSystem) {
  struct Row {
    const char* name;
    const char* version;
    std::optional<std::u16string> tempPath;
    std::optional<std::u16string> longForm;  // what GetLongPathNameW answers
    bool removeLongPath;
    std::optional<std::u16string> expected;
  };
  const std::u16string shortPath = u"C:\\PROGRA~1\\TEMP~1\\";
  // The length limit includes the terminator: 3 + 255 + 1 characters make 259 and just fit into
  // 260, while 3 + 260 + 1 make 264 and do not. When the long form cannot be had, the expected
  // answer is null rather than the short path, except on NT 4.
  const std::vector<Row> rows = {
      {"long form", "winxp", shortPath, u"C:\\Program Files\\Temp Files\\", false, u"C:\\Program Files\\Temp Files"},
      {"NT 4 keeps the short form", "nt40", shortPath, u"C:\\Program Files\\Temp Files\\", false,
       u"C:\\PROGRA~1\\TEMP~1"},
      {"no temporary path", "winxp", std::nullopt, std::nullopt, false, std::nullopt},
      {"long-path function missing", "winxp", shortPath, u"C:\\x\\", true, std::nullopt},
      {"long form does not fit 260 characters", "winxp", shortPath, u"C:\\" + std::u16string(260, u'l') + u"\\", false,
       std::nullopt},
      {"long form of 259 characters fits", "winxp", shortPath, u"C:\\" + std::u16string(255, u'l') + u"\\", false,
       u"C:\\" + std::u16string(255, u'l')},
      {"path that cannot be resolved", "winxp", u"Q:\\gone\\", std::nullopt, false, std::nullopt},
  };
  for (const auto& row : rows) {
    fake::FakeWindows local;
    local.setVersion(row.version);
    local.setTempPath(row.tempPath);
    if (row.tempPath && row.longForm) local.setLongPathName(*row.tempPath, *row.longForm);
    if (row.removeLongPath) local.removeExport(u"KERNEL32.DLL", "GetLongPathNameW");
    Platform platform(local);
    Folders ps(platform);
    const std::u16string* temp = ps.tempDirectory();
    // Copies the text into an optional, so that null and an empty text stay different in the
    // comparison.
    EXPECT_EQ(temp ? std::optional<std::u16string>(*temp) : std::nullopt, row.expected) << row.name;
  }
}

TEST_F(FoldersTest, FileQueries) {
  fake.addFile(u"C:\\five.bin", "12345");
  fake.addFile(u"C:\\empty.bin", "");
  // The flag is set on the entry addFile hands back. The file holds 3 bytes, yet its size must be
  // answered as 0.
  fake.addFile(u"C:\\locked.bin", "123").locked = true;
  fake.addDirectory(u"C:\\plain");
  fake.addDirectory(u"C:\\readonly").attributes |= os::FILE_ATTRIBUTE_READONLY;
  fake.addDirectory(u"C:\\archived").attributes |= os::FILE_ATTRIBUTE_ARCHIVE;
  Platform platform(fake);
  Folders ps(platform);
  EXPECT_EQ(ps.fileSize(u"C:\\five.bin"), 5);
  // An empty, a locked and a missing file all give 0, so a caller cannot tell them apart by size.
  EXPECT_EQ(ps.fileSize(u"C:\\empty.bin"), 0);
  EXPECT_EQ(ps.fileSize(u"C:\\locked.bin"), 0);
  EXPECT_EQ(ps.fileSize(u"C:\\missing.bin"), 0);
  EXPECT_EQ(platform.platformId(), 2u);

  // True means that nothing is there or that it is a directory without further attributes; a
  // read-only or archive bit is enough for false, and so is a file.
  const std::vector<std::pair<std::u16string, bool>> rows = {
      {u"C:\\missing", true},   {u"C:\\plain", true},     {u"C:\\readonly", false},
      {u"C:\\archived", false}, {u"C:\\five.bin", false},
  };
  for (const auto& [path, expected] : rows) EXPECT_EQ(ps.isMissingOrPlainDirectory(path), expected) << toUtf8(path);
  EXPECT_EQ(fake.openHandleCount(), 0u) << "every search and file was closed";

  fake::FakeWindows win98;
  win98.setVersion("win98");
  EXPECT_EQ(Platform(win98).platformId(), 1u);
}

}  // namespace
}  // namespace purgant::testing
