// Files through the seam: contents, open modes, attributes, removal, renaming, listings.
#include <map>
#include <set>

#include "ContractTest.h"

namespace purgant::contract {
namespace {

using os::OpenMode;
using os::SeekOrigin;

TEST_F(OsContract, WrittenBytesReadBackWithSeekAndLength) {
  std::u16string file = path("data.bin");
  writeFile(file, "hello world");

  // The steps below share one handle, and each depends on the position the step before it left.
  // The seek to 6 and the read of 5 bytes end at 11, the file's length, so the following read has
  // nothing left.
  os::Handle h = os().openFile(file, OpenMode::read);
  ASSERT_NE(h, os::kNoHandle);
  EXPECT_EQ(os().fileLength(h), 11);
  EXPECT_EQ(os().seek(h, 6, SeekOrigin::begin), 6);
  char buffer[32] = {};
  EXPECT_EQ(os().read(h, buffer, 5), 5);
  EXPECT_EQ(std::string(buffer, 5), "world");
  EXPECT_EQ(os().read(h, buffer, sizeof buffer), 0) << "reading at the end gives 0 bytes";
  // Counted from the end, 11 less 5 gives 6; counted from there, 6 less 6 gives 0. The next read
  // therefore starts at the first byte and gets 11 bytes although 32 were asked for.
  EXPECT_EQ(os().seek(h, -5, SeekOrigin::end), 6);
  EXPECT_EQ(os().seek(h, -6, SeekOrigin::current), 0);
  EXPECT_EQ(os().read(h, buffer, sizeof buffer), 11) << "a short read delivers what there is";
  EXPECT_EQ(os().seek(h, -1, SeekOrigin::begin), -1) << "no position before the start";
  EXPECT_EQ(os().write(h, "x", 1), -1) << "a file opened for reading cannot be written";
  os().closeFile(h);
}

TEST_F(OsContract, OpenModesCreateKeepOrReplaceContent) {
  struct Row {
    const char* name;
    OpenMode mode;
    bool existing;                      // the file exists with "old!" beforehand
    std::optional<std::string> result;  // content after writing "new" at the start; none: not opened
  };
  // Writing three characters over the four of "old!" tells the modes apart: "new!" means the old
  // content was kept and written over from the start, "new" means it was emptied first or the file
  // was just created.
  const Row rows[] = {
      {"read, missing", OpenMode::read, false, std::nullopt},
      {"readWrite, missing", OpenMode::readWrite, false, std::nullopt},
      {"readWrite, existing", OpenMode::readWrite, true, "new!"},
      {"createAlways, missing", OpenMode::createAlways, false, "new"},
      {"createAlways, existing", OpenMode::createAlways, true, "new"},
      {"createReadWrite, missing", OpenMode::createReadWrite, false, "new"},
      {"createReadWrite, existing", OpenMode::createReadWrite, true, "new!"},
      {"openAlwaysShareRead, missing", OpenMode::openAlwaysShareRead, false, "new"},
      {"openAlwaysShareRead, existing", OpenMode::openAlwaysShareRead, true, "new!"},
      {"backupRead, missing", OpenMode::backupRead, false, std::nullopt},
  };
  // The running number gives each row its own file, so a file made by one row cannot turn a later
  // "missing" row into an "existing" one.
  int n = 0;
  for (const Row& row : rows) {
    std::u16string file = path("mode" + std::to_string(n++) + ".txt");
    if (row.existing) writeFile(file, "old!");
    os::Handle h = os().openFile(file, row.mode);
    // Nothing was opened, so there is no handle to write to or close, and the row ends here.
    if (!row.result) {
      EXPECT_EQ(h, os::kNoHandle) << row.name;
      EXPECT_FALSE(exists(file)) << row.name << ": a failed open creates nothing";
      continue;
    }
    ASSERT_NE(h, os::kNoHandle) << row.name;
    EXPECT_EQ(os().write(h, "new", 3), 3) << row.name;
    // Closed before reading back, so the second open does not depend on what sharing the row's
    // mode allows.
    os().closeFile(h);
    EXPECT_EQ(readFile(file), row.result) << row.name;
  }
}

TEST_F(OsContract, TruncateCutsAtThePosition) {
  std::u16string file = path("cut.txt");
  writeFile(file, "0123456789");
  os::Handle h = os().openFile(file, OpenMode::readWrite);
  ASSERT_NE(h, os::kNoHandle);
  // The cut falls at the current position, not at the start: after the seek to 4, characters 0 to
  // 3 stay and the other six go. The length is asked on the open handle first, then the content is
  // checked through a new one.
  EXPECT_EQ(os().seek(h, 4, SeekOrigin::begin), 4);
  EXPECT_TRUE(os().truncate(h));
  EXPECT_TRUE(os().flush(h));
  EXPECT_EQ(os().fileLength(h), 4);
  os().closeFile(h);
  EXPECT_EQ(readFile(file), "0123");
}

TEST_F(OsContract, ReadOnlyFileResistsWritingAndDeletion) {
  std::u16string file = path("locked.txt");
  writeFile(file, "keep");
  std::uint32_t plain = os().getFileAttributes(file);
  ASSERT_NE(plain, os::INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(plain & (os::FILE_ATTRIBUTE_DIRECTORY | os::FILE_ATTRIBUTE_READONLY), 0u);
  // The modes are those of the C runtime's access call: 0 asks whether the file exists, 2 whether
  // it can be written, 4 whether it can be read, and 6 both of the last two.
  EXPECT_TRUE(os().access(file, 6));

  ASSERT_TRUE(os().setFileAttributes(file, os::FILE_ATTRIBUTE_READONLY | os::FILE_ATTRIBUTE_HIDDEN));
  std::uint32_t locked = os().getFileAttributes(file);
  // Only the two bits just set are compared, because the system may report others beside them.
  EXPECT_EQ(locked & (os::FILE_ATTRIBUTE_READONLY | os::FILE_ATTRIBUTE_HIDDEN),
            os::FILE_ATTRIBUTE_READONLY | os::FILE_ATTRIBUTE_HIDDEN);
  EXPECT_TRUE(os().access(file, 0));
  EXPECT_TRUE(os().access(file, 4));
  EXPECT_FALSE(os().access(file, 2));
  EXPECT_FALSE(os().access(file, 6));
  EXPECT_FALSE(os().deleteFile(file));
  if (platform().enforcesReadOnly()) {
    for (OpenMode mode : {OpenMode::readWrite, OpenMode::createAlways}) {
      os::Handle h = os().openFile(file, mode);
      EXPECT_EQ(h, os::kNoHandle) << "opened for writing in mode " << static_cast<int>(mode);
      os().closeFile(h);
    }
  }
  // The unchanged content shows that neither the refused deletion nor the refused createAlways,
  // which would have emptied the file, did anything.
  EXPECT_EQ(readFile(file), "keep");

  // The read-only bit has to go before the file can be deleted; setting the normal attribute drops
  // it together with the hidden one.
  ASSERT_TRUE(os().setFileAttributes(file, os::FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(os().deleteFile(file));
  EXPECT_EQ(os().getFileAttributes(file), os::INVALID_FILE_ATTRIBUTES);
  EXPECT_FALSE(os().access(file, 0));
  EXPECT_FALSE(os().deleteFile(file)) << "deleting a missing file fails";
}

TEST_F(OsContract, DirectoriesAreCreatedOnceAndOnlyUnderAnExistingParent) {
  std::u16string dir = path("sub");
  EXPECT_TRUE(os().createDirectory(dir));
  EXPECT_FALSE(os().createDirectory(dir)) << "it exists already";
  // The parent "missing" does not exist, and createDirectory makes one level only. The registry's
  // createKey differs here, as it creates missing parents.
  EXPECT_FALSE(os().createDirectory(path("missing\\child")));
  std::uint32_t attributes = os().getFileAttributes(dir);
  ASSERT_NE(attributes, os::INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(attributes & os::FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_FALSE(os().deleteFile(dir)) << "a directory is not a file";
  EXPECT_EQ(os().openFile(dir, OpenMode::read), os::kNoHandle) << "a directory has no content";
  os::Handle backup = os().openFile(dir, OpenMode::backupRead);
  EXPECT_NE(backup, os::kNoHandle) << "backup semantics open directories too";
  os().closeFile(backup);
}

TEST_F(OsContract, MoveRenamesReplacesOnRequestAndSchedulesAtReboot) {
  std::u16string a = path("a.txt");
  std::u16string b = path("b.txt");
  std::u16string c = path("c.txt");
  // Different contents let the later reads tell which file ended up under a name: "A" in c.txt at
  // the end proves that its own "C" was replaced.
  writeFile(a, "A");
  writeFile(c, "C");

  EXPECT_TRUE(os().moveFile(a, b));
  EXPECT_FALSE(exists(a));
  EXPECT_EQ(readFile(b), "A");
  EXPECT_FALSE(os().moveFile(b, c)) << "MoveFile never replaces";
  EXPECT_FALSE(os().moveFileEx(b, &c, 0)) << "nor does MoveFileEx without REPLACE_EXISTING";
  EXPECT_TRUE(os().moveFileEx(b, &c, os::MOVEFILE_REPLACE_EXISTING));
  EXPECT_FALSE(exists(b));
  EXPECT_EQ(readFile(c), "A");
  // By now a.txt has been moved away, so the target name is free and the failure can only come
  // from the missing source.
  EXPECT_FALSE(os().moveFile(path("missing.txt"), a));

  // Deleting at the next start is only recorded: the file stays until then.
  EXPECT_TRUE(os().moveFileEx(c, nullptr, os::MOVEFILE_DELAY_UNTIL_REBOOT));
  EXPECT_EQ(readFile(c), "A");
}

TEST_F(OsContract, ListingShowsFilesAndFoldersWithSizes) {
  writeFile(path("small.txt"), "abc");
  writeFile(path("big.bin"), std::string(1000, 'x'));
  ASSERT_TRUE(os().createDirectory(path("folder")));
  writeFile(path("folder\\inner.txt"), "not listed at the top");

  std::map<std::u16string, os::FindData> seen;
  os::FindData data;
  os::Handle search = os().findFirstFile(folder_ + u"\\*.*", data);
  ASSERT_NE(search, os::kNoHandle);
  // findFirstFile has already filled `data` with the first entry, so the body must run before
  // findNextFile overwrites it.
  do {
    EXPECT_TRUE(seen.emplace(data.name, data).second) << "listed twice: " << toUtf8(data.name);
  } while (os().findNextFile(search, data));
  os().findClose(search);

  std::set<std::u16string> names;
  for (const auto& [name, entry] : seen) names.insert(name);
  // Compared as a set because the order of a listing is not fixed. The entries "." and ".." belong
  // to it, while inner.txt, one level down, must not appear.
  EXPECT_EQ(names, (std::set<std::u16string>{u".", u"..", u"big.bin", u"folder", u"small.txt"}));
  // Checked before the lookups below, since operator[] on a map would silently add an empty entry
  // for a missing name.
  ASSERT_EQ(seen.count(u"folder"), 1u);
  EXPECT_NE(seen[u"folder"].attributes & os::FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_EQ(seen[u"small.txt"].sizeLow, 3u);
  EXPECT_EQ(seen[u"big.bin"].sizeLow, 1000u);
  EXPECT_EQ(seen[u"big.bin"].sizeHigh, 0u);
  EXPECT_EQ(seen[u"big.bin"].attributes & os::FILE_ATTRIBUTE_DIRECTORY, 0u);

  os::FindData none;
  EXPECT_EQ(os().findFirstFile(path("nowhere\\*.*"), none), os::kNoHandle);
}

TEST_F(OsContract, VolumeFlagsAnswerForExistingDrivesOnly) {
  // The test relies on the platform having a drive C: and no drive Q:.
  EXPECT_TRUE(os().getVolumeFlags(u"C:\\").has_value());
  EXPECT_FALSE(os().getVolumeFlags(u"Q:\\").has_value());
}

TEST_F(OsContract, LargeFilesMoveInChunks) {
  // More than one 131,072-byte work buffer, with a pattern that shows misplaced chunks.
  std::string content(300000, '\0');
  // The product i * 7 alone repeats every 256 bytes, so a chunk misplaced by a multiple of 256
  // would look right. The slowly growing i / 251 breaks that: byte 0 is 0, but byte 256 is 1792 +
  // 1, which is 1 in its low eight bits.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
  std::u16string file = path("large.bin");
  writeFile(file, content);
  os::Handle h = os().openFile(file, OpenMode::read);
  ASSERT_NE(h, os::kNoHandle);
  EXPECT_EQ(os().fileLength(h), 300000);
  std::string chunk(131072, '\0');
  // The read starts 1,024 bytes before the first 131,072-byte boundary and so crosses it. It ends
  // at 130048 + 131072 = 261120, inside the 300,000 bytes, so the whole chunk must arrive in one
  // call.
  EXPECT_EQ(os().seek(h, 130048, SeekOrigin::begin), 130048);
  EXPECT_EQ(os().read(h, chunk.data(), chunk.size()), 131072);
  // A plain comparison, so a failure does not print both 131,072-byte strings.
  EXPECT_TRUE(chunk == content.substr(130048, 131072));
  os().closeFile(h);
}

}  // namespace
}  // namespace purgant::contract
