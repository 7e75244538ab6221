// The file pass over a real host directory tree (os/host): links that lead back into their
// own ancestors, special files that would block a read, names that are not UTF-8.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/Text.h"
#include "files/FilePassRig.h"
#include "os/fake/FakeWindows.h"
#include "os/host/HostFilesOn.h"
#include "support/TempTree.h"

namespace purgant::testing {
namespace {

namespace fs = std::filesystem;

using HostTree = TempTreeTest;
// The in-memory Windows with the host's files.
using HostWindows = host::HostFilesOn<fake::FakeWindows>;

// Maps `folder` as drive C: with names looked up without regard to case, no link followed
// and streams as extended attributes, as purgant-scan maps a volume.
bool mapAsPurgantScan(HostWindows& host, const fs::path& folder) {
  host::HostOptions options;
  options.resolveCase = true;
  options.followLinks = false;
  options.xattrStreams = true;
  host.files().setOptions(options);
  return host.files().mapDrive(u'C', folder.string());
}

TEST_F(HostTree, WalksARealTreeAndLeavesLinksAndSpecialFilesAlone) {
  const Bytes sig = signatureBytes(31);
  writeFile(root_ / "a" / "b" / "evil.exe", infectedExecutable(sig));
  writeFile(root_ / "a" / "clean.exe", cleanExecutable());
  writeFile(root_ / "notes.txt", Bytes(1000, 'n'));
  writeFile(root_ / "caf\xC3\xA9" / "\xFFodd.exe", infectedExecutable(sig));  // UTF-8 and not
  fs::create_directory_symlink("..", root_ / "a" / "b" / "up");               // a loop
  fs::create_directory_symlink(root_ / "a", root_ / "a" / "b" / "again");     // another
  fs::create_symlink(root_ / "a" / "b" / "evil.exe", root_ / "linked.exe");   // a linked file
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);                     // would block a read

  auto host = std::make_unique<HostWindows>();
  host->files().mapDrive(u'C', root_.string());
  auto* h = host.get();
  FilePassRig rig({sig}, std::move(host));
  EXPECT_EQ(rig.scan(), 1);
  std::vector<std::u16string> paths;
  for (const auto& c : rig.cleans()) paths.push_back(c.path);
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[0], u"C:\\a\\b\\evil.exe");
  EXPECT_EQ(paths[1],
            u"C:\\caf\u00E9\\\xDCFF"
            u"odd.exe");
  EXPECT_EQ(paths[2], u"C:\\linked.exe");
  EXPECT_EQ(rig.stats().directories, 4);  // root, a, a\b, café
  EXPECT_EQ(rig.stats().files, 5);        // three infected, clean.exe, notes.txt
  EXPECT_EQ(h->files().openHostHandles(), 0u);
  // The pipe is refused, with its own error rather than whatever an earlier call left.
  EXPECT_EQ(h->openFile(u"C:\\missing.exe", os::OpenMode::read), 0u);
  EXPECT_EQ(h->getLastError(), os::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(h->openFile(u"C:\\pipe", os::OpenMode::backupRead), 0u);
  EXPECT_EQ(h->getLastError(), os::ERROR_ACCESS_DENIED);
}

TEST_F(HostTree, SeesSizesAndOffsetsPastFourGibibytes) {
  // A sparse file of 4 GiB + 404 bytes ending in a mark: a 32-bit build without the
  // large-file interfaces can neither list its size, open it nor seek to the mark.
  const std::uint64_t size = (std::uint64_t{1} << 32) + 404;
  {
    std::ofstream out(root_ / "big.bin", std::ios::binary);
    out.seekp(static_cast<std::streamoff>(size - 4));
    out.write("MARK", 4);
    ASSERT_TRUE(out.good());
  }
  HostWindows host;
  host.files().mapDrive(u'C', root_.string());
  os::FindData found;
  const os::Handle search = host.findFirstFile(u"C:\\*", found);
  ASSERT_NE(search, 0u);
  host.findClose(search);
  EXPECT_EQ(found.name, u"big.bin");
  EXPECT_EQ(found.sizeHigh, 1u);
  EXPECT_EQ(found.sizeLow, 404u);
  const os::Handle file = host.openFile(u"C:\\big.bin", os::OpenMode::read);
  ASSERT_NE(file, 0u);
  EXPECT_EQ(host.fileLength(file), static_cast<std::int64_t>(size));
  EXPECT_EQ(host.seek(file, static_cast<std::int64_t>(size - 4), os::SeekOrigin::begin),
            static_cast<std::int64_t>(size - 4));
  char mark[4] = {};
  EXPECT_EQ(host.read(file, mark, 4), 4);
  EXPECT_EQ(std::string(mark, 4), "MARK");
  host.closeFile(file);
}

TEST_F(HostTree, MapsOnlyPathsInsideTheDrive) {
  HostWindows host;
  host.files().mapDrive(u'C', root_.string());
  EXPECT_EQ(host.files().hostPath(u"C:\\x\\y.exe"), root_.string() + "/x/y.exe");
  EXPECT_EQ(host.files().hostPath(u"\\\\?\\c:\\x"), root_.string() + "/x");
  EXPECT_EQ(host.files().hostPath(u"C:\\..\\etc\\passwd"), "");
  EXPECT_EQ(host.files().hostPath(u"D:\\x"), "");
  EXPECT_EQ(host.getDriveType(u"C:"), os::DRIVE_FIXED);
  EXPECT_EQ(host.getDriveType(u"D:\\"), os::DRIVE_NO_ROOT_DIR);
}

// Named streams as extended attributes: a stream is renamed within its file (as a restore
// puts a new stream in place), never onto a stream of another file, and one larger than an
// attribute can carry fails with that reason and leaves nothing behind.
TEST_F(HostTree, StreamsAsAttributesAreRenamedAndRefuseWhatTheyCannotHold) {
  const fs::path file = root_ / "notes.txt", other = root_ / "other.txt";
  writeFile(file, Bytes(10, 'n'));
  writeFile(other, Bytes(10, 'o'));
  if (::setxattr(file.c_str(), "user.probe", "x", 1, 0) != 0) {
    GTEST_SKIP() << "the file system of the test folder keeps no user extended attributes: " << std::strerror(errno);
  }
  HostWindows host;
  host::HostOptions options;
  options.followLinks = false;
  options.xattrStreams = true;
  host.files().setOptions(options);
  ASSERT_TRUE(host.files().mapDrive(u'C', root_.string()));
  const auto value = [](const fs::path& path, const char* name) {
    char bytes[256];
    const ssize_t n = ::getxattr(path.c_str(), name, bytes, sizeof bytes);
    return n < 0 ? std::string("(none)") : std::string(bytes, static_cast<std::size_t>(n));
  };
  const auto put = [&](std::u16string_view path, std::size_t size) {
    const os::Handle h = host.openFile(path, os::OpenMode::createAlways);
    EXPECT_NE(h, 0u);
    const Bytes bytes(size, 's');
    const bool written = host.write(h, bytes.data(), bytes.size()) == static_cast<std::int64_t>(size) && host.flush(h);
    const std::uint32_t error = written ? 0 : host.getLastError();
    host.closeFile(h);
    return error;
  };

  EXPECT_EQ(put(u"C:\\notes.txt:s.new", 20), 0u);
  const std::u16string target = u"C:\\notes.txt:s";
  EXPECT_TRUE(host.moveFileEx(u"C:\\notes.txt:s.new", &target, os::MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(value(file, "user.s"), std::string(20, 's'));
  EXPECT_EQ(value(file, "user.s.new"), "(none)");
  EXPECT_EQ(put(u"C:\\notes.txt:t", 3), 0u);
  EXPECT_FALSE(host.moveFile(u"C:\\notes.txt:t", u"C:\\notes.txt:s"));  // no rename replaces
  EXPECT_FALSE(host.moveFile(u"C:\\notes.txt:t", u"C:\\other.txt:t"));  // nor leaves its file
  EXPECT_FALSE(host.moveFile(u"C:\\notes.txt:t", u"C:\\t.txt"));
  EXPECT_EQ(value(file, "user.t"), "sss");
  EXPECT_EQ(value(other, "user.t"), "(none)");

  EXPECT_EQ(put(u"C:\\notes.txt:big", 65537), os::ERROR_FILE_TOO_LARGE);
  EXPECT_EQ(value(file, "user.big"), "(none)");
  EXPECT_EQ(host.files().openHostHandles(), 0u);
}

// An INI file is rewritten through a short temporary made new beside it: what stands under
// the names such temporaries take (and the one an older release wrote to) is neither written
// nor removed, nothing is left behind, and the new file has the old one's permissions, never
// a set-ID bit (the new file is the program's, not the old owner's).
TEST_F(HostTree, AnIniRewriteTakesNoNameBesideItAndKeepsThePermissions) {
  struct Row {
    mode_t before, after;
  };
  const Row rows[] = {{0640, 0640}, {0666, 0666}, {0604, 0604}, {04755, 0755}, {02775, 0775}};
  const fs::path folder = root_ / "WINDOWS";
  const std::vector<std::string> planted{"win.ini.purgant-new", "~pg1.tmp", "~pg1.old"};
  const auto text = [](const fs::path& path) {
    const Bytes bytes = readFile(path);
    return std::string(bytes.begin(), bytes.end());
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("mode 0" + std::to_string(row.before / 512) + std::to_string(row.before / 64 % 8) +
                 std::to_string(row.before / 8 % 8) + std::to_string(row.before % 8));
    fs::remove_all(folder);
    const std::string before = "[windows]\r\nload=C:\\bad.exe\r\nrun=\r\n";
    writeFile(folder / "win.ini", Bytes(before.begin(), before.end()));
    ASSERT_EQ(::chmod((folder / "win.ini").c_str(), row.before), 0);
    for (const std::string& name : planted) writeFile(folder / name, Bytes{'o', 'w', 'n'});
    HostWindows host;
    ASSERT_TRUE(mapAsPurgantScan(host, root_));
    EXPECT_TRUE(host.writePrivateProfileString(u"windows", u"load", u"", u"C:\\windows\\WIN.INI"));
    EXPECT_EQ(text(folder / "win.ini"), "[windows]\r\nload=\r\nrun=\r\n");
    struct stat st {};
    ASSERT_EQ(::stat((folder / "win.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, row.after);
    for (const std::string& name : planted) EXPECT_EQ(text(folder / name), "own") << name;
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1 + std::ssize(planted));
    EXPECT_EQ(host.files().openHostHandles(), 0u);
  }
}

// A file the drive's folder shares with a name outside it (a hard link, as a volume's folder
// on the host's own file system can hold) is read, removed and replaced by a rename, but
// never written in place nor given other permissions: that would change the outside file.
TEST_F(HostTree, AFileWithAnotherNameIsNeverChangedInPlace) {
  const fs::path outside = root_ / "outside.txt", drive = root_ / "drive";
  writeFile(outside, Bytes{'h', 'o', 's', 't'});
  ASSERT_EQ(::chmod(outside.c_str(), 0444), 0);
  writeFile(drive / "single.txt", Bytes{'o', 'n', 'e'});
  fs::create_hard_link(outside, drive / "linked.txt");
  HostWindows host;
  ASSERT_TRUE(mapAsPurgantScan(host, drive));
  const auto outsideIntact = [&] {
    struct stat st {};
    const Bytes bytes = readFile(outside);
    return ::stat(outside.c_str(), &st) == 0 && (st.st_mode & 07777) == 0444 && std::string(bytes.begin(), bytes.end()) == "host";
  };
  struct Row {
    const char* mode;
    os::OpenMode open;
  };
  const Row rows[] = {{"readWrite", os::OpenMode::readWrite},
                      {"createAlways", os::OpenMode::createAlways},
                      {"createReadWrite", os::OpenMode::createReadWrite},
                      {"openAlwaysShareRead", os::OpenMode::openAlwaysShareRead}};
  for (const Row& row : rows) {
    EXPECT_EQ(host.openFile(u"C:\\LINKED.txt", row.open), 0u) << row.mode;
    EXPECT_EQ(host.getLastError(), os::ERROR_ACCESS_DENIED) << row.mode;
    EXPECT_TRUE(outsideIntact()) << row.mode;
    // A file of one name opens as before.
    const os::Handle single = host.openFile(u"C:\\single.txt", row.open);
    EXPECT_NE(single, 0u) << row.mode;
    host.closeFile(single);
  }
  EXPECT_FALSE(host.setFileAttributes(u"C:\\linked.txt", os::FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(outsideIntact());
  // Nor are its streams (extended attributes of the same file) written, renamed or removed.
  if (::setxattr(outside.c_str(), "user.s.exe", "xyz", 3, 0) == 0) {
    const auto stream = [&] {
      char value[16];
      const ssize_t n = ::getxattr(outside.c_str(), "user.s.exe", value, sizeof value);
      return n < 0 ? std::string("(none)") : std::string(value, static_cast<std::size_t>(n));
    };
    EXPECT_EQ(host.openFile(u"C:\\linked.txt:s.exe", os::OpenMode::createAlways), 0u);
    EXPECT_EQ(host.openFile(u"C:\\linked.txt:new.exe", os::OpenMode::createNew), 0u);
    EXPECT_FALSE(host.deleteFile(u"C:\\linked.txt:s.exe"));
    EXPECT_FALSE(host.moveFile(u"C:\\linked.txt:s.exe", u"C:\\linked.txt:t.exe"));
    EXPECT_EQ(stream(), "xyz");
    EXPECT_EQ(::getxattr(outside.c_str(), "user.new.exe", nullptr, 0), -1);
    EXPECT_EQ(::getxattr(outside.c_str(), "user.t.exe", nullptr, 0), -1);
    const os::Handle readStream = host.openFile(u"C:\\linked.txt:s.exe", os::OpenMode::read);
    EXPECT_NE(readStream, 0u) << "read as before";
    host.closeFile(readStream);
    ASSERT_EQ(::removexattr(outside.c_str(), "user.s.exe"), 0);
  }
  EXPECT_TRUE(host.setFileAttributes(u"C:\\single.txt", os::FILE_ATTRIBUTE_READONLY));
  // Read, then replaced by a rename: the name takes another file, the outside one stays.
  const os::Handle read = host.openFile(u"C:\\linked.txt", os::OpenMode::read);
  EXPECT_NE(read, 0u);
  host.closeFile(read);
  const std::u16string linked = u"C:\\linked.txt";
  writeFile(drive / "single.txt", Bytes{'o', 'n', 'e'});  // emptied by createAlways above
  EXPECT_TRUE(host.moveFileEx(u"C:\\single.txt", &linked, os::MOVEFILE_REPLACE_EXISTING));
  EXPECT_TRUE(outsideIntact());
  EXPECT_EQ(readFile(drive / "linked.txt"), (Bytes{'o', 'n', 'e'}));
  EXPECT_EQ(host.files().openHostHandles(), 0u);
}

// The host's files count the opens the file pass asks for.
class CountedOpens : public HostWindows {
 public:
  os::Handle openFile(std::u16string_view path, os::OpenMode mode) override {
    ++opens;
    return HostWindows::openFile(path, mode);
  }
  int opens = 0;
};

// Where an open file lists its own streams, the file pass opens each file once: the open
// that read it lists its streams.  A file with a hit is closed before its cleaning, and its
// streams are listed through an open of their own.
TEST_F(HostTree, TheFilePassOpensEachFileOnceWithItsStreams) {
  const Bytes sig = signatureBytes(31);
  writeFile(root_ / "a.exe", cleanExecutable());
  writeFile(root_ / "b.exe", cleanExecutable());
  writeFile(root_ / "notes.txt", Bytes(1000, 'n'));
  writeFile(root_ / "evil.exe", infectedExecutable(sig));
  // Small, as extended attributes of many file systems are.
  Bytes code(0x200, 0x90);
  std::copy(sig.begin(), sig.end(), code.begin() + 0x40);
  const Bytes hidden = PeBuilder().section(".text", 0x1000, code).entryPoint(0x1000).build();
  for (const char* carrier : {"notes.txt", "evil.exe"}) {
    if (::setxattr((root_ / carrier).c_str(), "user.s.exe", hidden.data(), hidden.size(), 0) != 0) {
      GTEST_SKIP() << "the file system of the test folder keeps no such extended attributes: " << std::strerror(errno);
    }
  }
  auto host = std::make_unique<CountedOpens>();
  host::HostOptions options;
  options.followLinks = false;
  options.xattrStreams = true;
  host->files().setOptions(options);
  ASSERT_TRUE(host->files().mapDrive(u'C', root_.string()));
  auto* h = host.get();
  FilePassRig rig({sig}, std::move(host));
  EXPECT_EQ(rig.scan(), 1);
  std::vector<std::u16string> paths;
  for (const auto& c : rig.cleans()) paths.push_back(c.path);
  EXPECT_EQ(paths, (std::vector<std::u16string>{u"C:\\evil.exe", u"C:\\evil.exe:s.exe", u"C:\\notes.txt:s.exe"}));
  EXPECT_EQ(rig.stats().files, 4);
  EXPECT_EQ(rig.stats().streams, 2);
  // Four files and two streams; evil.exe once more for its streams, after its hit.
  EXPECT_EQ(h->opens, 4 + 2 + 1);
  EXPECT_EQ(h->files().openHostHandles(), 0u);
}

}  // namespace
}  // namespace purgant::testing
