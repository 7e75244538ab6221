// NTFS volumes read and written through libntfs-3g behind the file part of the seam, on
// images built in each test (mkntfs, ntfscp; links, flags and damage through libntfs-3g).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "ntfs/NtfsEditor.h"
#include "ntfs/NtfsImage.h"
#include "base/Bytes.h"
#include "base/Text.h"
#include "os/ScopedHandle.h"
#include "os/ntfs/NtfsFiles.h"
#include "os/ntfs/NtfsInternal.h"
#include "os/ntfs/PartitionTable.h"

namespace purgant::ntfs {
namespace {

using testing::patterned;
using testing::putFile;

// Reads the image file straight from the disk, past the driver under test, so a comparison before
// and after covers the whole volume with its boot sector, file records and free space.
std::vector<std::uint8_t> imageBytes(const std::filesystem::path& image) { return testing::readFile(image); }

// Overwrites bytes of the image in place. Opening for both input and output without truncation
// keeps the rest of the file; output alone would empty it. No mount may be holding the image, or
// its own writes could cover the patch.
void patch(const std::filesystem::path& image, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
  std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Each test starts from a new empty NTFS image, fills it with putFile or ImageEditor, and then
// reads or changes it through files_. The image is prepared before mapC, since the tools and the
// editor mount it on their own. A test that wants to see what reached the image replaces files_,
// which closes the volume, and maps it again.
class NtfsFilesTest : public testing::TempTreeTest {
 protected:
  void SetUp() override {
    TempTreeTest::SetUp();
    PURGANT_REQUIRE_TOOLS("truncate", "mkntfs", "ntfscp");
    image_ = root_ / "volume.img";
    testing::makeNtfs(image_, 16);
  }

  // Maps the image as C: and answers whether it opened; `error` says why not.
  bool mapC(Access access, std::string* why = nullptr) {
    std::string error;
    auto volume = Volume::open({image_.string()}, access, error);
    // Copied before the result is looked at, so the reason is there for a failed open as well.
    if (why) *why = error;
    if (!volume) return false;
    // The volume now belongs to files_ and stays mounted until files_ is replaced or destroyed.
    files_->mapVolume(u'C', std::move(volume));
    return true;
  }

  // Reads a file or a named stream from start to end, at most `chunk` bytes at a time. An open
  // that fails gives an empty vector, as an empty file does, and a read that fails midway gives
  // what came before it. Callers therefore compare with the full expected bytes, or look at
  // notReadable() when they expect nothing.
  std::vector<std::uint8_t> readAll(std::u16string_view path, std::size_t chunk = 131072) {
    const os::ScopedFile file(*files_, files_->openFile(path, os::OpenMode::read));
    if (!file) return {};
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buffer(chunk);
    std::int64_t n = 0;
    while ((n = files_->read(file.get(), buffer.data(), buffer.size())) > 0) {
      // The buffer keeps its full size between reads, so only the first n bytes belong to this
      // one.
      out.insert(out.end(), buffer.begin(), buffer.begin() + n);
    }
    return out;
  }

  // Lists the names in a folder in the order the search hands them out, without sorting. Tests
  // compare the whole vector, so they check that order too. A folder that cannot be searched gives
  // an empty list.
  std::vector<std::u16string> list(std::u16string_view folder) {
    std::vector<std::u16string> names;
    os::FindData data;
    const os::ScopedSearch search(*files_, files_->findFirstFile(std::u16string(folder) + u"\\*.*", data));
    if (!search) return names;
    // findFirstFile has already filled `data` with the first entry, so it is handled before
    // findNextFile overwrites it.
    do {
      if (data.name != u"." && data.name != u"..") names.push_back(data.name);
    } while (files_->findNextFile(search.get(), data));
    return names;
  }

  // The named streams the backup interface lists: ":name:$DATA" and size.
  std::vector<std::pair<std::u16string, std::uint64_t>> streams(std::u16string_view path) {
    // Walks the backup sequence: a 20-byte head, the name, then a seek over the contents. Nothing
    // is filtered here, so an unnamed stream, if it were handed out, would show up with an empty
    // name and break the counts the tests expect.
    std::vector<std::pair<std::u16string, std::uint64_t>> out;
    const os::ScopedFile file(*files_, files_->openFile(path, os::OpenMode::backupRead));
    if (!file) return out;
    // Starts at zero and is carried through all the calls on this file; it holds the place in the
    // sequence.
    std::uintptr_t context = 0;
    std::uint8_t head[20];
    std::uint32_t got = 0;
    while (files_->backupRead(0, file.get(), head, 20, got, false, context) && got == 20) {
      // The head has the stream's size in 8 bytes at offset 8 and the length of its name at offset
      // 16. That length counts bytes, not characters: \":tiny:$DATA\" is 11 characters and so 22
      // bytes.
      std::vector<std::uint8_t> name(bytes::le32(head + 16));
      files_->backupRead(0, file.get(), name.data(), static_cast<std::uint32_t>(name.size()), got, false, context);
      std::u16string text;
      // Two bytes make one UTF-16 unit, low byte first; the bound i + 1 leaves out an odd last
      // byte instead of reading past the end.
      for (std::size_t i = 0; i + 1 < name.size(); i += 2) text.push_back(static_cast<char16_t>(bytes::le16(&name[i])));
      const std::uint64_t size = bytes::le64(head + 8);
      out.emplace_back(text, size);
      std::uint64_t skipped = 0;
      // Skips the contents so that the next read begins at a head. An empty stream has nothing to
      // skip, and a seek that fails ends the listing with what was found so far.
      if (size && !files_->backupSeek(0, file.get(), size, skipped, context)) break;
    }
    // The call with the abort flag ends the sequence and lets go of what `context` refers to. It
    // stands after the loop so that it runs however the loop ended, and before `file` is closed.
    files_->backupRead(0, file.get(), nullptr, 0, got, true, context);
    return out;
  }

  // Both path and reason must match exactly. Unlike a lookup on the volume this is case-sensitive,
  // so a test has to give the path as it was noted.
  bool notedAs(std::u16string_view path, std::string_view reason) {
    for (const NotReadable& n : files_->notReadable()) {
      if (n.path == path && n.reason == reason) return true;
    }
    return false;
  }

  std::filesystem::path image_;
  std::unique_ptr<NtfsFiles> files_ = std::make_unique<NtfsFiles>();
};

TEST_F(NtfsFilesTest, NamedStreamsOfAnySizeAreListedAndReadWholeInLargeReads) {
  const auto small = patterned(5000, 1);
  // A signature past the 64 KiB that a mount's extended-attribute view hands over.
  const auto large = patterned(300 * 1024, 2, 200000, "PAST-64-KIB");
  putFile(image_, root_, "/a.txt", small);
  putFile(image_, root_, "/a.txt", large, "hidden.exe");
  putFile(image_, root_, "/a.txt", patterned(10, 3), "tiny");
  ASSERT_TRUE(mapC(Access::readOnly));

  // The root lists the file, none of the system files.
  EXPECT_EQ(list(u"C:"), std::vector<std::u16string>{u"a.txt"});
  // A system file is kept out of more than the listing: asking for it by name fails too, both for
  // its attributes and for opening.
  EXPECT_EQ(files_->getFileAttributes(u"C:\\$MFT"), os::INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(files_->openFile(u"C:\\$MFT", os::OpenMode::read), 0u);

  const auto listed = streams(u"C:\\a.txt");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], std::make_pair(std::u16string(u":hidden.exe:$DATA"), std::uint64_t{large.size()}));
  EXPECT_EQ(listed[1], std::make_pair(std::u16string(u":tiny:$DATA"), std::uint64_t{10}));

  EXPECT_EQ(readAll(u"C:\\a.txt"), small);
  // A copy of the counters, taken after the first reads, so that the difference below covers just
  // the two reads of the large stream.
  const DeviceReads before = files_->volume(u'C')->reads();
  // The file's name is given in other case than it is stored in, and the stream is still found.
  EXPECT_EQ(readAll(u"C:\\A.TXT:hidden.exe"), large);
  EXPECT_EQ(readAll(u"\\\\?\\C:\\a.txt:hidden.exe:$DATA", 4096), large);  // any chunk size, the full form
  const DeviceReads after = files_->volume(u'C')->reads();
  EXPECT_GE(after.largest, 65536u) << "the stream is read in large device reads";
  // The stream has 307200 bytes. The second read asks for them in 75 pieces of 4096, the first in
  // 3 of up to 131072. Going to the device in 512-byte sectors would take 600 calls for one copy
  // alone, so the limit catches that.
  EXPECT_LT(after.calls - before.calls, 400u);
  // Counts handles still open in files_; the helpers above must have closed theirs, on the paths
  // that end early as well.
  EXPECT_EQ(files_->openHandles(), 0u);
}

TEST_F(NtfsFilesTest, NamesAreComparedWithTheVolumesUpperCaseTable) {
  putFile(image_, root_, "/Ärger.exe", patterned(100, 4));
  {
    // The editor has its own block because its destructor unmounts the image. putFile below opens
    // the same image again and needs the new folder to be written by then.
    ImageEditor edit(image_);
    ASSERT_TRUE(edit);
    ASSERT_TRUE(edit.create("/", u"Σύστημα", true));
  }
  putFile(image_, root_, "/Σύστημα/file.dll", patterned(100, 5));
  ASSERT_TRUE(mapC(Access::readOnly));
  // Folding only ASCII letters would miss both names: here ä must match Ä, and below the Greek
  // letters, one of them accented, must match their capitals.
  EXPECT_EQ(readAll(u"C:\\äRGER.EXE"), patterned(100, 4));
  EXPECT_EQ(readAll(u"C:\\ΣΎΣΤΗΜΑ\\FILE.DLL"), patterned(100, 5));
  os::FindData data;
  // A search without a wildcard finds the folder itself, not its contents.
  const os::ScopedSearch one(*files_, files_->findFirstFile(u"C:\\σύστημα", data));
  ASSERT_TRUE(one);
  EXPECT_EQ(data.name, u"Σύστημα");  // as the folder holds it
  EXPECT_TRUE(data.attributes & os::FILE_ATTRIBUTE_DIRECTORY);
}

TEST_F(NtfsFilesTest, ReportOnlyChangesNotOneByteEvenOfAHibernatedVolume) {
  putFile(image_, root_, "/a.txt", patterned(70000, 6));
  putFile(image_, root_, "/a.txt", patterned(90000, 7), "s");
  std::vector<std::uint8_t> hibernation(8192, 0);
  // These four letters at the start of hiberfil.sys are what marks the volume as hibernated. The
  // next test shows that they make an open for writing fail, while reading here must go on.
  std::memcpy(hibernation.data(), "HIBR", 4);
  putFile(image_, root_, "/hiberfil.sys", hibernation);
  // Taken after the last preparation and before the first mapping, so any difference later comes
  // from the code under test.
  const auto before = imageBytes(image_);
  {
    ASSERT_TRUE(mapC(Access::readOnly));
    EXPECT_EQ(readAll(u"C:\\a.txt"), patterned(70000, 6));
    EXPECT_EQ(readAll(u"C:\\a.txt:s"), patterned(90000, 7));
    EXPECT_EQ(streams(u"C:\\a.txt").size(), 1u);
    // Every change is refused on a read-only volume.
    EXPECT_FALSE(files_->deleteFile(u"C:\\a.txt"));
    // Read directly after the refused call, before another call can set a new error.
    EXPECT_EQ(files_->getLastError(), ERROR_WRITE_PROTECT);
    EXPECT_EQ(files_->openFile(u"C:\\a.txt", os::OpenMode::readWrite), 0u);
    EXPECT_EQ(files_->openFile(u"C:\\new.txt", os::OpenMode::createAlways), 0u);
    EXPECT_FALSE(files_->moveFile(u"C:\\a.txt", u"C:\\b.txt"));
    EXPECT_FALSE(files_->setFileAttributes(u"C:\\a.txt", os::FILE_ATTRIBUTE_HIDDEN));
    EXPECT_FALSE(files_->createDirectory(u"C:\\d"));
    EXPECT_FALSE(files_->deleteFile(u"C:\\a.txt:s"));
  }
  // The comparison has to wait for this, since closing a volume is also a moment at which a driver
  // may write to it.
  files_ = std::make_unique<NtfsFiles>();  // unmounts
  EXPECT_TRUE(imageBytes(image_) == before) << "the image changed";
}

TEST_F(NtfsFilesTest, WritingIsRefusedOnAVolumeWindowsDidNotShutDown) {
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* reason;
  };
  // Lives outside the cases because their lambdas hold it by reference; each one writes its own
  // four letters over the start before storing the file.
  std::vector<std::uint8_t> hibernation(8192, 0);
  const Case cases[] = {
      {"hibernated", [&] { std::memcpy(hibernation.data(), "hibr", 4); putFile(image_, root_, "/hiberfil.sys", hibernation); },
       "hibernated"},
      {"fast start-up", [&] { std::memcpy(hibernation.data(), "HIBR", 4); putFile(image_, root_, "/hiberfil.sys", hibernation); },
       "hibernated"},
      {"marked for checking",
       [&] {
         // The editor ends with the lambda, so the flag is in the image before the snapshot is
         // taken. An ASSERT that fails in here leaves the lambda, not the test.
         ImageEditor edit(image_);
         ASSERT_TRUE(edit);
         ASSERT_EQ(ntfs_volume_write_flags(edit.volume(), VOLUME_IS_DIRTY), 0);
       },
       "marked for checking"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Formats again for each case. Without it the hiberfil.sys of an earlier case would still be
    // there and give the last one the wrong reason.
    testing::makeNtfs(image_, 16);
    c.make();
    const auto before = imageBytes(image_);
    std::string error;
    EXPECT_FALSE(Volume::open({image_.string()}, Access::write, error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_TRUE(imageBytes(image_) == before) << "a refused volume was written";
    // The same volume still opens for reading, which shows that the refusal is about writing and
    // not about a broken image.
    EXPECT_TRUE(Volume::open({image_.string()}, Access::readOnly, error)) << error;
  }
}

// A volume mounted on this machine (here through ntfs-3g's FUSE driver, which names the
// image as the mounted device) is not opened for writing beside the mount.
TEST_F(NtfsFilesTest, AMountedVolumeIsNotOpenedForWriting) {
  PURGANT_REQUIRE_TOOLS("ntfs-3g", "umount");
  const std::filesystem::path mountPoint = root_ / "mnt";
  std::filesystem::create_directories(mountPoint);
  // The time limit keeps a mount that hangs from holding up the whole run. Where mounting fails
  // the test is skipped, because there is nothing to detect.
  if (!testing::runTool("timeout", "20 " + testing::findTool("ntfs-3g") + " -o ro " + testing::quoted(image_) + " " +
                                       testing::quoted(mountPoint))) {
    GTEST_SKIP() << "ntfs-3g cannot mount here (no FUSE)";
  }
  std::string error;
  // Only the answer is kept: a volume that did open is closed at the end of this line. The checks
  // come after umount, so the mount is gone whatever they find.
  const bool opened = Volume::open({image_.string()}, Access::write, error) != nullptr;
  testing::runTool("umount", testing::quoted(mountPoint));
  EXPECT_FALSE(opened);
  EXPECT_NE(error.find("is mounted"), std::string::npos) << error;
}

TEST_F(NtfsFilesTest, FilesAndStreamsAreWrittenRenamedAndRemoved) {
  putFile(image_, root_, "/a.txt", patterned(3000, 8));
  putFile(image_, root_, "/a.txt", patterned(300 * 1024, 9), "payload");
  putFile(image_, root_, "/old.exe", patterned(4000, 10));
  ASSERT_TRUE(mapC(Access::write));
  const auto written = patterned(200000, 11);
  {
    // The handles below live in blocks of their own. An open file cannot be deleted, as a later
    // step shows, so one left open could make the steps after it fail for the wrong reason.
    const os::ScopedFile file(*files_, files_->openFile(u"C:\\new.bin", os::OpenMode::createAlways));
    ASSERT_TRUE(file) << files_->getLastError();
    EXPECT_EQ(files_->write(file.get(), written.data(), written.size()), static_cast<std::int64_t>(written.size()));
  }
  {
    const os::ScopedFile stream(*files_, files_->openFile(u"C:\\a.txt:note", os::OpenMode::createAlways));
    ASSERT_TRUE(stream);
    EXPECT_EQ(files_->write(stream.get(), "kept", 4), 4);
  }
  // A stream is renamed within its file, as a restore puts a stream back; never onto another
  // stream or into another file.
  const std::u16string kept = u"C:\\a.txt:kept";
  EXPECT_TRUE(files_->moveFileEx(u"C:\\a.txt:note", &kept, os::MOVEFILE_REPLACE_EXISTING)) << files_->getLastError();
  // Even within one file, the name of an existing stream is refused, and `payload` stays as it was
  // until it is deleted below.
  EXPECT_FALSE(files_->moveFile(u"C:\\a.txt:kept", u"C:\\a.txt:payload"));
  EXPECT_EQ(files_->getLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(files_->moveFile(u"C:\\a.txt:kept", u"C:\\old.exe:kept"));
  EXPECT_TRUE(files_->createDirectory(u"C:\\Quarantine"));
  EXPECT_FALSE(files_->moveFile(u"C:\\OLD.EXE", u"C:\\a.txt"));  // never replaces
  EXPECT_EQ(files_->getLastError(), ERROR_ALREADY_EXISTS);
  // Both the old name and the folder are given in other case than stored, so a move must find its
  // target folder the way a lookup does.
  EXPECT_TRUE(files_->moveFile(u"C:\\OLD.EXE", u"C:\\quarantine\\old.exe.bin"));
  EXPECT_TRUE(files_->deleteFile(u"C:\\a.txt:payload"));
  {
    const os::ScopedFile open(*files_, files_->openFile(u"C:\\new.bin", os::OpenMode::read));
    EXPECT_FALSE(files_->deleteFile(u"C:\\new.bin"));  // in use
    EXPECT_EQ(files_->getLastError(), os::ERROR_SHARING_VIOLATION);
  }
  {
    const os::ScopedFile file(*files_, files_->openFile(u"C:\\a.txt", os::OpenMode::readWrite));
    ASSERT_TRUE(file);
    // truncate cuts at the current position, so this seek sets the new length: 1000 of the 3000
    // bytes stay, as the reading back checks.
    EXPECT_EQ(files_->seek(file.get(), 1000, os::SeekOrigin::begin), 1000);
    EXPECT_TRUE(files_->truncate(file.get()));
  }
  EXPECT_TRUE(files_->setFileAttributes(u"C:\\new.bin", os::FILE_ATTRIBUTE_READONLY | os::FILE_ATTRIBUTE_HIDDEN));
  // The order is that of the folder's index, which ignores case: \"new.bin\" comes before
  // \"Quarantine\", although a capital Q is the smaller character code.
  EXPECT_EQ(list(u"C:"), (std::vector<std::u16string>{u"a.txt", u"new.bin", u"Quarantine"}));
  files_ = std::make_unique<NtfsFiles>();

  // Read back through a fresh read-only open, and through ntfs-3g's own tool.
  ASSERT_TRUE(mapC(Access::readOnly));
  EXPECT_EQ(readAll(u"C:\\new.bin"), written);
  // Read-only is 1 and hidden is 2, together 3. The mask leaves out other attributes the file may
  // carry, such as archive.
  EXPECT_EQ(files_->getFileAttributes(u"C:\\new.bin") & 0x3u, 0x3u);
  EXPECT_EQ(readAll(u"C:\\Quarantine\\old.exe.bin"), patterned(4000, 10));
  EXPECT_EQ(files_->getFileAttributes(u"C:\\old.exe"), os::INVALID_FILE_ATTRIBUTES);
  const auto original = patterned(3000, 8);
  EXPECT_EQ(readAll(u"C:\\a.txt"), std::vector<std::uint8_t>(original.begin(), original.begin() + 1000));
  // One stream is left: `payload` was deleted, and `note` lives on as `kept` with its 4 bytes.
  EXPECT_EQ(streams(u"C:\\a.txt"), (std::vector<std::pair<std::u16string, std::uint64_t>>{{u":kept:$DATA", 4}}));
  const std::filesystem::path out = root_ / "cat";
  // Reading with a separate tool shows that the file is sound on the volume itself, not just in
  // the eyes of the code that wrote it.
  ASSERT_TRUE(testing::runTool("ntfscat", testing::quoted(image_) + " /new.bin", out));
  EXPECT_EQ(testing::readFile(out), written);
}

TEST_F(NtfsFilesTest, IniFilesAreReadAndRewrittenWholeAsTheProfileCallsSeeThem) {
  const std::string ini = "[windows]\r\nload=C:\\evil.exe\r\nrun=\r\n[boot]\r\nshell=Explorer.exe\r\n";
  putFile(image_, root_, "/win.ini", std::vector<std::uint8_t>(ini.begin(), ini.end()));
  ASSERT_TRUE(mapC(Access::write));
  // Each string NUL-terminated, then one more NUL, which the count leaves out.
  std::u16string buffer;
  // The count is 7 + 1 for \"windows\" and its NUL and 4 + 1 for \"boot\" and its NUL, 13 in all.
  // The buffer holds one more, 14.
  EXPECT_EQ(files_->getPrivateProfileSectionNames(u"C:\\WIN.INI", 100, buffer), 13u);
  EXPECT_EQ(buffer, std::u16string(u"windows\0boot\0\0", 14));
  EXPECT_EQ(files_->getPrivateProfileSection(u"windows", u"C:\\win.ini", 100, buffer), 22u);
  // The length has to be given, because a string built from the pointer alone would stop at the
  // first NUL. \"load=C:\\evil.exe\" takes 16 + 1 and \"run=\" takes 4 + 1, which makes 22, and
  // the last NUL makes 23.
  EXPECT_EQ(buffer, std::u16string(u"load=C:\\evil.exe\0run=\0\0", 23));

  // An empty value keeps the key and leaves \"load=\" in the file; the other lines and their order
  // must not change.
  EXPECT_TRUE(files_->writePrivateProfileString(u"windows", u"load", u"", u"C:\\win.ini")) << files_->getLastError();
  EXPECT_TRUE(files_->writePrivateProfileString(u"windows", u"load", u"", u"C:\\new.ini"));  // made when missing
  EXPECT_EQ(list(u"C:"), (std::vector<std::u16string>{u"new.ini", u"win.ini"}));  // no temporary left
  files_ = std::make_unique<NtfsFiles>();

  ASSERT_TRUE(mapC(Access::readOnly));
  const std::string cleaned = "[windows]\r\nload=\r\nrun=\r\n[boot]\r\nshell=Explorer.exe\r\n";
  EXPECT_EQ(readAll(u"C:\\win.ini"), std::vector<std::uint8_t>(cleaned.begin(), cleaned.end()));
  EXPECT_FALSE(files_->writePrivateProfileString(u"windows", u"load", u"x", u"C:\\win.ini"));  // read-only volume
  // The refused write must leave the old contents whole, not a file that is cut short or half
  // written.
  EXPECT_EQ(readAll(u"C:\\win.ini"), std::vector<std::uint8_t>(cleaned.begin(), cleaned.end()));
}

TEST_F(NtfsFilesTest, AReplacementTakesNoFileThatIsThereForTheOldOne) {
  putFile(image_, root_, "/hosts", {'o', 'l', 'd'});
  putFile(image_, root_, "/new", {'n', 'e', 'w'});
  // Someone else's files, of the names an old file could step aside to.
  putFile(image_, root_, "/~pg1.old", {'m', 'i', 'n', 'e'});
  putFile(image_, root_, "/hosts.purgant-old", {'a', 'l', 's', 'o'});
  ASSERT_TRUE(mapC(Access::write));
  const std::u16string target = u"C:\\hosts";
  // The target exists, so the old file has to give way, while both names prepared above are taken
  // and must keep their contents.
  EXPECT_TRUE(files_->moveFileEx(u"C:\\new", &target, os::MOVEFILE_REPLACE_EXISTING)) << files_->getLastError();
  EXPECT_EQ(readAll(target), (std::vector<std::uint8_t>{'n', 'e', 'w'}));
  EXPECT_EQ(readAll(u"C:\\~pg1.old"), (std::vector<std::uint8_t>{'m', 'i', 'n', 'e'}));
  EXPECT_EQ(readAll(u"C:\\hosts.purgant-old"), (std::vector<std::uint8_t>{'a', 'l', 's', 'o'}));
  // Shows that `new` is gone from its old name and that the old `hosts` was not left behind under
  // some further name.
  EXPECT_EQ(list(u"C:"), (std::vector<std::u16string>{u"hosts", u"hosts.purgant-old", u"~pg1.old"}));
}

TEST_F(NtfsFilesTest, ReparsePointsEncryptedAndOverlayCompressedFilesAreNotRead) {
  putFile(image_, root_, "/wof.dll", patterned(100, 12));
  // A plain stream with the name under which the overlay filter keeps its compressed copy;
  // together with the reparse data set below it makes the file look overlay-compressed.
  putFile(image_, root_, "/wof.dll", patterned(50, 13), "WofCompressedData");
  putFile(image_, root_, "/wof.dll", patterned(30, 21), "Zone.Identifier");
  putFile(image_, root_, "/secret.doc", patterned(100, 14));
  {
    ImageEditor edit(image_);
    ASSERT_TRUE(edit);
    ASSERT_TRUE(edit.create("/", u"Junction", true));
    // A junction to C:\Windows: "\??\C:\Windows" then "C:\Windows".
    const std::u16string target = u"\\??\\C:\\Windows";
    const std::u16string print = u"C:\\Windows";
    // The first 8 bytes are four 16-bit numbers: offset and length of the target, then offset and
    // length of the printed name, counted in bytes from the end of these 8. Here they are 0, 28,
    // 30 and 20: the target has 14 characters, and its NUL takes 2 more bytes that the length
    // leaves out.
    std::vector<std::uint8_t> data(8);
    auto put16 = [&](std::size_t at, std::size_t v) {
      data[at] = static_cast<std::uint8_t>(v);
      data[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    put16(0, 0);
    put16(2, target.size() * 2);
    put16(4, target.size() * 2 + 2);
    put16(6, print.size() * 2);
    for (const std::u16string* s : {&target, &print}) {
      for (char16_t c : *s) {
        data.push_back(static_cast<std::uint8_t>(c));
        data.push_back(static_cast<std::uint8_t>(c >> 8));
      }
      // Ends each string with a 16-bit NUL; the offset of the second string, target length plus 2,
      // counts on it.
      data.push_back(0);
      data.push_back(0);
    }
    ASSERT_TRUE(edit.setReparse("/Junction", 0xA0000003, data));
    ASSERT_TRUE(edit.setReparse("/wof.dll", 0x80000017, std::vector<std::uint8_t>(16, 1)));
    // Sets the flag alone and leaves the contents as they are, so the refusal below must come from
    // the flag.
    ASSERT_TRUE(edit.addFlags("/secret.doc", FILE_ATTR_ENCRYPTED));
  }
  ASSERT_TRUE(mapC(Access::readOnly));
  os::FindData data;
  // The junction itself is found as an entry of its folder; what is refused is going through it,
  // by a search inside it or by a longer path.
  EXPECT_NE(os::ScopedSearch(*files_, files_->findFirstFile(u"C:\\Junction", data)).get(), 0u);
  EXPECT_EQ(data.attributes & (os::FILE_ATTRIBUTE_DIRECTORY | os::FILE_ATTRIBUTE_REPARSE_POINT),
            os::FILE_ATTRIBUTE_DIRECTORY | os::FILE_ATTRIBUTE_REPARSE_POINT);
  EXPECT_EQ(files_->findFirstFile(u"C:\\Junction\\*.*", data), 0u);
  EXPECT_EQ(files_->getFileAttributes(u"C:\\Junction\\notepad.exe"), os::INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(notedAs(u"C:\\Junction", kReparseNotFollowed));

  EXPECT_EQ(files_->openFile(u"C:\\secret.doc", os::OpenMode::read), 0u);
  EXPECT_EQ(files_->getLastError(), os::ERROR_ACCESS_DENIED);
  EXPECT_TRUE(notedAs(u"C:\\secret.doc", kEncrypted));
  EXPECT_EQ(files_->openFile(u"C:\\wof.dll", os::OpenMode::read), 0u);
  EXPECT_EQ(files_->getLastError(), os::ERROR_NOT_SUPPORTED);
  EXPECT_TRUE(notedAs(u"C:\\wof.dll", kWofCompressed));
  // The overlay filter's copy is the file's contents, not a stream of it; other streams are.
  EXPECT_EQ(streams(u"C:\\wof.dll"),
            (std::vector<std::pair<std::u16string, std::uint64_t>>{{u":Zone.Identifier:$DATA", 30}}));
  // The refusal covers the file's main contents only. A stream beside them is stored as it is and
  // can still be read.
  EXPECT_EQ(readAll(u"C:\\wof.dll:Zone.Identifier"), patterned(30, 21));
  EXPECT_EQ(files_->openHandles(), 0u);
}

TEST_F(NtfsFilesTest, SparseAndCompressedFilesAreReadAsTheirLogicalContents) {
  std::string text;
  while (text.size() < 200000) text += "compressible line " + std::to_string(text.size()) + "\r\n";
  const std::vector<std::uint8_t> compressible(text.begin(), text.end());
  {
    ImageEditor edit(image_);
    ASSERT_TRUE(edit);
    ASSERT_TRUE(edit.create("/", u"sparse.bin", false));
    // The file is empty, so writing 5000 bytes at 3 MiB leaves a hole before them that takes no
    // clusters.
    ASSERT_TRUE(edit.write("/sparse.bin", 3 * 1024 * 1024, patterned(5000, 15, 0, "TAIL")));
    // A file compressed as Windows compresses it: the flag set while it is empty, then written.
    ASSERT_TRUE(edit.create("/", u"packed.txt", false));
    NVolSetCompression(edit.volume());
    ntfs_inode* ni = edit.open("/packed.txt");
    ASSERT_TRUE(ni);
    ASSERT_EQ(ntfs_attr_set_flags(ni, AT_DATA, AT_UNNAMED, 0, ATTR_IS_COMPRESSED, ATTR_COMPRESSION_MASK), 0);
    // The compression flag is kept in two places. The one on the data attribute makes the library
    // store the data compressed; this one belongs to the file itself and is set beside it.
    ni->flags = static_cast<FILE_ATTR_FLAGS>(ni->flags | FILE_ATTR_COMPRESSED);
    ntfs_inode_mark_dirty(ni);
    // Closing writes both flags, which the write below relies on when it opens the file anew.
    ASSERT_EQ(ntfs_inode_close(ni), 0);
    ASSERT_TRUE(edit.write("/packed.txt", 0, compressible));
    // Checks that the preparation worked. If the data had been stored plainly, the reads further
    // down would succeed without having unpacked anything.
    ni = edit.open("/packed.txt");
    ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
    ASSERT_TRUE(na);
    EXPECT_TRUE(na->data_flags & ATTR_IS_COMPRESSED);
    EXPECT_LT(na->compressed_size, na->data_size) << "the file is stored compressed";
    ntfs_attr_close(na);
    ntfs_inode_close(ni);
  }
  ASSERT_TRUE(mapC(Access::readOnly));
  os::FindData data;
  const os::ScopedSearch one(*files_, files_->findFirstFile(u"C:\\sparse.bin", data));
  ASSERT_TRUE(one);
  EXPECT_TRUE(data.attributes & 0x200) << "sparse";
  const auto contents = readAll(u"C:\\sparse.bin");
  // 3145728 bytes of hole and 5000 of data, 3150728 in all: the logical size, not the space in
  // use.
  ASSERT_EQ(contents.size(), 3u * 1024 * 1024 + 5000);
  EXPECT_TRUE(std::all_of(contents.begin(), contents.begin() + 3 * 1024 * 1024, [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(std::vector<std::uint8_t>(contents.end() - 5000, contents.end()), patterned(5000, 15, 0, "TAIL"));
  EXPECT_TRUE(files_->getFileAttributes(u"C:\\packed.txt") & 0x800) << "compressed";
  EXPECT_EQ(readAll(u"C:\\packed.txt"), compressible);
  // With 3000 bytes to a read, the second starts at 3000 and the third at 6000, in the middle of
  // compressed data, so unpacking must work from positions that fit no block.
  EXPECT_EQ(readAll(u"C:\\packed.txt", 3000), compressible);
}

TEST_F(NtfsFilesTest, AFolderOnItsOwnPathIsNotWalkedAgain) {
  {
    ImageEditor edit(image_);
    ASSERT_TRUE(edit);
    // C:\d\d2\loop is a second name of C:\d.
    ntfs_inode* rootDir = edit.open("/");
    ASSERT_TRUE(rootDir);
    // The library takes names as UTF-16 units with their number given apart, so they carry no NUL
    // and the counts below must match the vectors.
    std::vector<ntfschar> d{'d'}, d2{'d', '2'}, loop{'l', 'o', 'o', 'p'};
    ntfs_inode* first = ntfs_create(rootDir, 0, d.data(), 1, S_IFDIR);
    ntfs_inode* second = first ? ntfs_create(first, 0, d2.data(), 2, S_IFDIR) : nullptr;
    ASSERT_TRUE(first && second);
    // Gives the folder `d` a second name inside its own subfolder, which makes a cycle.
    EXPECT_EQ(ntfs_link(first, second, loop.data(), 4), 0);
    ntfs_inode_close(second);
    ntfs_inode_close(first);
    ntfs_inode_close(rootDir);
  }
  ASSERT_TRUE(mapC(Access::readOnly));
  // A walk that descends into every folder it lists ends.
  std::vector<std::u16string> pending{u"C:"};
  int listed = 0;
  // The walk needs a handful of listings: C:, d, d2 and at most the loop's own. If the loop were
  // followed, each round would add longer paths without end, so the limit of 100 turns a hang into
  // a failure.
  while (!pending.empty() && listed < 100) {
    const std::u16string folder = pending.back();
    pending.pop_back();
    ++listed;
    for (const std::u16string& name : list(folder)) {
      const std::uint32_t attributes = files_->getFileAttributes(folder + u"\\" + name);
      // INVALID_FILE_ATTRIBUTES has all bits set, the folder bit among them, so it is ruled out
      // first; otherwise a refused path would count as a folder.
      if (attributes != os::INVALID_FILE_ATTRIBUTES && (attributes & os::FILE_ATTRIBUTE_DIRECTORY)) {
        pending.push_back(folder + u"\\" + name);
      }
    }
  }
  EXPECT_LT(listed, 100);
  EXPECT_TRUE(notedAs(u"C:\\d\\d2\\loop", kFolderCycle));
}

// Damage that a volume of evidence may carry: each ends in an error, never a crash or a hang.
TEST_F(NtfsFilesTest, DamagedVolumesEndInAClearError) {
  // Truncated: the volume is refused as a whole.
  {
    const std::filesystem::path cut = root_ / "cut.img";
    std::filesystem::copy_file(image_, cut);
    // Leaves 1 MiB of file under a boot sector that still gives the full size.
    std::filesystem::resize_file(cut, 1024 * 1024);
    std::string error;
    EXPECT_FALSE(Volume::open({cut.string()}, Access::readOnly, error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(Volume::open({(root_ / "missing.img").string()}, Access::readOnly, error));
    EXPECT_NE(error.find("cannot be opened"), std::string::npos) << error;
    std::vector<std::uint8_t> zeros(4096);
    testing::writeFile(root_ / "zeros.img", zeros);
    EXPECT_FALSE(Volume::open({(root_ / "zeros.img").string()}, Access::readOnly, error));
    EXPECT_NE(error.find("not an NTFS volume"), std::string::npos) << error;
  }
  // A boot sector asking for sizes NTFS never uses (the library would allocate what it asks:
  // a file record of 2 GiB is a 2 GiB allocation) is refused before the library reads it.
  {
    // Each row changes one byte of the boot sector. The record sizes are signed: a positive number
    // counts clusters, a negative one is a power of two in bytes. So 0xE1 is -31 and asks for 2^31
    // = 2147483648 bytes, while 0x7F asks for 127 clusters.
    const struct {
      std::size_t offset;
      std::uint8_t value;
      const char* reason;
    } geometries[] = {
        {0x40, 0xE1, "a file record of 2147483648 bytes"},
        {0x40, 0x7F, "a file record of"},
        {0x44, 0xE0, "an index record of"},
        {0x0D, 0xE0, "clusters of"},
    };
    for (const auto& g : geometries) {
      const std::filesystem::path odd = root_ / "odd.img";
      // Starts again from the good image, so a row is refused for its own byte and not for that of
      // an earlier row.
      std::filesystem::copy_file(image_, odd, std::filesystem::copy_options::overwrite_existing);
      auto bytes = testing::readFile(odd);
      bytes[g.offset] = g.value;
      testing::writeFile(odd, bytes);
      std::string error;
      EXPECT_FALSE(Volume::open({odd.string()}, Access::readOnly, error)) << g.reason;
      EXPECT_NE(error.find(g.reason), std::string::npos) << error;
    }
  }
  putFile(image_, root_, "/good.txt", patterned(100, 16));
  putFile(image_, root_, "/bad.txt", patterned(100, 17));
  putFile(image_, root_, "/long.bin", patterned(200000, 18));
  putFile(image_, root_, "/many.txt", patterned(100, 19));
  // So many streams do not fit into one file record. The library moves some to further records and
  // keeps an attribute list, which is what gets damaged below.
  for (int i = 0; i < 24; ++i) putFile(image_, root_, "/many.txt", patterned(300, 20 + i), "s" + std::to_string(i));
  std::uint64_t badRecord = 0;
  {
    ImageEditor edit(image_);
    ASSERT_TRUE(edit);
    ntfs_inode* bad = edit.open("/bad.txt");
    ASSERT_TRUE(bad);
    // Worked out while the volume is mounted, as it needs the volume's geometry, but used after
    // the editor has closed, so the unmount cannot write over the patch.
    badRecord = edit.recordOffset(bad->mft_no);
    ntfs_inode_close(bad);
    // A run claiming clusters far beyond the volume: its offset widened to 4 bytes, 2^28.
    ASSERT_TRUE(edit.editAttribute("/long.bin", AT_DATA, [](ATTR_RECORD* a) {
      // Contents kept inside the record have no list of runs to change.
      if (!a->non_resident) return false;
      u8* pairs = reinterpret_cast<u8*>(a) + le16_to_cpu(a->mapping_pairs_offset);
      const int lengthSize = pairs[0] & 0xF;
      const std::size_t room = le32_to_cpu(a->length) - le16_to_cpu(a->mapping_pairs_offset);
      // The changed run needs 1 byte of sizes, lengthSize bytes of length, 4 of offset and 1 zero
      // that ends the list: lengthSize + 6. With less room the write would run into the next
      // attribute.
      if (static_cast<std::size_t>(lengthSize) + 6 > room) return false;
      // The low half of this byte is the size of the length field and stays; the high half is the
      // size of the offset field and becomes 4. A byte of 0x21 would turn into 0x41.
      pairs[0] = static_cast<u8>(0x40 | lengthSize);
      u8* offset = pairs + 1 + lengthSize;
      // Low byte first, 00 00 00 10 is 0x10000000, which is 2^28 clusters. The fifth byte ends the
      // list of runs.
      offset[0] = 0, offset[1] = 0, offset[2] = 0, offset[3] = 0x10, offset[4] = 0;
      return true;
    }));
    // An attribute list entry that points at a record the volume does not have (the list is
    // written back when the file is closed).
    ntfs_inode* many = edit.open("/many.txt");
    ASSERT_TRUE(many);
    bool pointed = false;
    // Entries vary in length and the fixed part of one takes 26 bytes, so the walk stops when
    // fewer are left. It also stops once one entry has been changed.
    for (u32 at = 0; many->attr_list && at + 26 <= many->attr_list_size && !pointed;) {
      auto* entry = reinterpret_cast<ATTR_LIST_ENTRY*>(many->attr_list + at);
      // Picks a named stream that lies in another record than the file's own, so the file itself
      // can still be opened and the damage shows when its streams are looked up.
      if (entry->type == AT_DATA && entry->name_length && MREF_LE(entry->mft_reference) != many->mft_no) {
        entry->mft_reference = cpu_to_le64(MK_MREF(0x7FFFFF, 1));
        pointed = true;
      }
      // An entry of length zero would keep the walk in the same place for ever.
      if (!le16_to_cpu(entry->length)) break;
      at += le16_to_cpu(entry->length);
    }
    NInoAttrListSetDirty(many);
    ntfs_inode_mark_dirty(many);
    // Closed before `pointed` is checked, because an ASSERT that fails returns at once and would
    // leave the file open.
    ASSERT_EQ(ntfs_inode_close(many), 0);
    ASSERT_TRUE(pointed) << "the file's streams did not make an attribute list";
  }
  // A corrupted record: its "FILE" signature gone.
  patch(image_, badRecord, {'X', 'X', 'X', 'X'});
  ASSERT_TRUE(mapC(Access::readOnly));
  const auto names = list(u"C:");
  // Damage in one record must not cost its neighbours: good.txt is listed and read, while bad.txt
  // is left out and noted.
  EXPECT_NE(std::find(names.begin(), names.end(), u"good.txt"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), u"bad.txt"), names.end());
  EXPECT_TRUE(notedAs(u"C:\\bad.txt", kDamaged));
  EXPECT_EQ(readAll(u"C:\\good.txt"), patterned(100, 16));
  EXPECT_TRUE(readAll(u"C:\\long.bin").empty());
  EXPECT_TRUE(notedAs(u"C:\\long.bin", kDamaged));
  // The attribute list pointing nowhere: the file or its streams are not read, and why is said.
  const auto listed = streams(u"C:\\many.txt");
  // How many streams are still found depends on where the list breaks, so the check asks for fewer
  // than 24 and for the note that says why.
  EXPECT_LT(listed.size(), 24u);
  EXPECT_TRUE(notedAs(u"C:\\many.txt", kDamaged));
  EXPECT_EQ(files_->openHandles(), 0u);
}

}  // namespace
}  // namespace purgant::ntfs

namespace purgant::ntfs {
namespace {

// A whole disk is opened partition by partition, at the offsets its table gives; nothing
// outside a partition is read as part of its volume.
TEST_F(NtfsFilesTest, TheNtfsPartitionOfAWholeDiskIsOpenedAtItsOffset) {
  PURGANT_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "dd");
  for (const char* label : {"dos", "gpt"}) {
    SCOPED_TRACE(label);
    const std::filesystem::path disk = root_ / (std::string(label) + "-disk.img");
    testing::makeTwoPartitionDisk(disk, root_, label);
    const disk::PartitionTable table = disk::readPartitionTable(disk.string());
    ASSERT_EQ(table.partitions.size(), 2u) << table.error;
    std::string error;
    const auto& ntfsPart = table.partitions[0];
    // Offset and length confine the volume to its partition; the same file name without them
    // stands for the whole image, as in the other tests.
    auto volume = Volume::open({disk.string(), ntfsPart.offset, ntfsPart.length}, Access::readOnly, error);
    ASSERT_TRUE(volume) << error;
    files_->mapVolume(u'D', std::move(volume));
    EXPECT_EQ(readAll(u"D:\\marker.txt"), (std::vector<std::uint8_t>{'m', 'a', 'r', 'k'}));
    const auto& fatPart = table.partitions[1];
    // The second partition holds FAT, so a range that is valid on the disk is still refused for
    // what lies in it.
    EXPECT_FALSE(Volume::open({disk.string(), fatPart.offset, fatPart.length}, Access::readOnly, error));
    EXPECT_NE(error.find("not an NTFS volume"), std::string::npos) << error;
    // A range that runs past the end of the disk is refused.
    EXPECT_FALSE(Volume::open({disk.string(), ntfsPart.offset, 1ull << 40}, Access::readOnly, error));
    // The length asked for, 2^40 bytes, is 1 TiB, far more than the image holds. The offset is a
    // good one, so the refusal comes from the length.
    EXPECT_NE(error.find("beyond the end"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace purgant::ntfs
