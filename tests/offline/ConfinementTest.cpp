// purgant-scan on a volume that malware wrote: links in place of the Windows folder, the
// system folder, a profile, or a folder of a path in a journal; a folder swapped for a link
// between the scan and the change; a bind mount inside the volume.  Nothing outside the
// volume is read, changed or restored into.  And the store lands where the volume's layout
// puts the common application data.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "offline/ScanRun.h"
#include "os/ScopedHandle.h"
#include "os/offline/OfflineWindows.h"
#include "support/TempTree.h"

namespace purgant::testing {
namespace {

// Whether this system can tell a bind mount of the same file system from a folder: openat2
// refuses to cross it (Linux 5.6), statx gives mount ids (Linux 5.8), or name_to_handle_at
// does (qemu-i386 here has no openat2 and reports statx's mount id as 0, but passes file
// handles through).  Without any (a file system that makes no handles on an old kernel) the
// device number is all there is, and it is the same.
bool mountsCanBeTold(const std::string& folder) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, folder.c_str(), &how, sizeof how);
  if (fd >= 0) {
    ::close(static_cast<int>(fd));
    return true;
  }
  if (errno != ENOSYS) return true;
  struct statx sx {};
  if (::statx(AT_FDCWD, folder.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID) &&
      sx.stx_mnt_id != 0) {
    return true;
  }
  alignas(file_handle) unsigned char storage[sizeof(file_handle) + MAX_HANDLE_SZ] = {};
  auto* handle = reinterpret_cast<file_handle*>(storage);
  handle->handle_bytes = MAX_HANDLE_SZ;
  int mount = 0;
  return ::name_to_handle_at(AT_FDCWD, folder.c_str(), handle, &mount, 0) == 0;
}

namespace fs = std::filesystem;

// Every entry below `root` (links not followed) with its kind and contents.
std::map<std::string, std::string> treeState(const fs::path& root) {
  std::map<std::string, std::string> state;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    const std::string name = p.lexically_relative(root).string();  // a link's own name
    if (fs::is_symlink(it->symlink_status())) {
      state[name] = "link to " + fs::read_symlink(p).string();
    } else if (fs::is_regular_file(it->symlink_status())) {
      const Bytes bytes = readFile(p);
      state[name] = std::string(bytes.begin(), bytes.end());
    } else {
      state[name] = "folder";
    }
  }
  return state;
}

class Confinement : public TempTreeTest {
 protected:
  void SetUp() override {
    TempTreeTest::SetUp();
    if (HasFatalFailure()) return;
    volume_ = root_ / "vol";
    outside_ = root_ / "outside";
    // Outside the volume: files of the names the cleaning looks for, and an infected program.
    writeFile(outside_ / "SQLSODBC.chm", Bytes(400, 's'));
    writeFile(outside_ / "FvProtect.exe", cleanExecutable());
    writeFile(outside_ / "zip1.TMP", Bytes(10, 'z'));
    writeFile(outside_ / "win.ini", Bytes{'[', 'w', ']', '\r', '\n'});
    writeFile(outside_ / "Downloads" / "setup.exe", carrier(kDropper));
    writeFile(outside_ / "ProgramData" / "keep.txt", Bytes(3, 'k'));
  }

  // A Windows Vista-and-later volume with an infected download and an infected program.
  void plantVolume() {
    writeFile(volume_ / "Windows" / "System32" / "SQLSODBC.chm", Bytes(400, 's'));
    writeFile(volume_ / "Windows" / "FvProtect.exe", cleanExecutable());
    writeFile(volume_ / "Users" / "ann" / "Downloads" / "setup.exe", carrier(kDropper));
    writeFile(volume_ / "Program Files" / "tool" / "tool.exe", carrier(kNetSky));
    fs::create_directories(volume_ / "ProgramData");
  }

  // Replaces the folder at `path` with a symbolic link to `target`.
  static void linkInstead(const fs::path& path, const fs::path& target) {
    fs::remove_all(path);
    fs::create_directory_symlink(target, path);
  }

  fs::path volume_, outside_;
};

TEST_F(Confinement, ALinkInPlaceOfAVolumeFolderLeadsNowhere) {
  struct Row {
    const char* what;
    fs::path folder;  // below the volume, made a link to the outside
  };
  const std::vector<Row> rows{
      {"the Windows folder", "Windows"},
      {"the system folder", "Windows/System32"},
      {"a profile", "Users/ann"},
      {"the common application data", "ProgramData"},
  };
  for (const Row& row : rows) {
    fs::remove_all(volume_);
    plantVolume();
    linkInstead(volume_ / row.folder, outside_);
    const auto before = treeState(outside_);
    const Outcome o = run({"--clean", volume_.string()});
    EXPECT_EQ(treeState(outside_), before) << row.what << "\n" << o.out << o.err;
    EXPECT_TRUE(fs::is_symlink(volume_ / row.folder)) << row.what;
    EXPECT_NE(o.err.find((volume_ / row.folder).string() + ": not scanned (symbolic link not followed)"),
              std::string::npos)
        << row.what << "\n" << o.err;
    // The program inside the volume is still found and cleaned; where the link stands in
    // place of the common application data no store can be made, and without its record
    // the removal is refused.
    EXPECT_EQ(o.code, 1) << row.what << "\n" << o.out << o.err;
    EXPECT_EQ(fs::exists(volume_ / "Program Files" / "tool" / "tool.exe"), row.folder == "ProgramData") << row.what;
  }
  // Named on the command line, a link is refused as the Windows folder.
  const Outcome named = run({"--windows", (volume_ / "ProgramData").string(), volume_.string()});
  EXPECT_EQ(named.code, 2);
  EXPECT_NE(named.err.find("is a symbolic link"), std::string::npos) << named.err;
  // And one reached through a link on the volume: here the folder that holds the outside
  // one, whose FvProtect.exe the cleaning would remove from what it took for the Windows folder.
  fs::remove_all(volume_);
  plantVolume();
  fs::create_directory_symlink(root_, volume_ / "old");
  const auto before = treeState(outside_);
  const Outcome through = run({"--clean", "--windows", (volume_ / "old" / "outside").string(), volume_.string()});
  EXPECT_EQ(through.code, 2) << through.out << through.err;
  EXPECT_NE(through.err.find("passes through the symbolic link " + (volume_ / "old").string()), std::string::npos)
      << through.err;
  EXPECT_TRUE(treeState(outside_) == before) << "a file outside the volume changed";
}

TEST_F(Confinement, ARestoreWritesNothingThroughALinkOnTheJournalsPaths) {
  plantVolume();
  ASSERT_EQ(run({"--clean", volume_.string()}).code, 1);
  ASSERT_FALSE(fs::exists(volume_ / "Users/ann/Downloads/setup.exe"));
  const std::vector<fs::path> journals = journalsUnder(volume_);
  ASSERT_EQ(journals.size(), 1u);
  // Malware makes the download folder a link to a host folder before the restore.
  fs::rename(volume_ / "Users/ann/Downloads", volume_ / "Users/ann/Downloads.old");
  fs::create_directories(outside_ / "empty");
  fs::create_directory_symlink(outside_ / "empty", volume_ / "Users/ann/Downloads");
  const auto before = treeState(outside_);
  const Outcome o = run({"--restore", journals[0].string(), volume_.string()});
  EXPECT_EQ(o.code, 1) << o.out << o.err;
  EXPECT_NE(o.out.find((volume_ / "Users/ann/Downloads/setup.exe").string() + ": skipped ("), std::string::npos)
      << o.out;
  EXPECT_EQ(treeState(outside_), before);
  // The rest came back.
  EXPECT_TRUE(fs::exists(volume_ / "Program Files/tool/tool.exe"));
  EXPECT_TRUE(fs::exists(volume_ / "Windows/System32/SQLSODBC.chm"));
}

// The same volume with paths looked up whole (openat2) and one component at a time.
class SwappedFolder : public Confinement, public ::testing::WithParamInterface<bool> {};

TEST_P(SwappedFolder, AFolderSwappedForALinkAfterTheScanRedirectsNoChange) {
  writeFile(volume_ / "a" / "evil.exe", Bytes(10, 'e'));
  writeFile(outside_ / "evil.exe", Bytes(10, 'o'));
  const auto before = treeState(outside_);
  const auto useVolume = [&](offline::OfflineWindows& windows) {
    host::HostOptions options = windows.files().options();
    options.openat2 = GetParam();
    windows.files().setOptions(options);
    ASSERT_TRUE(windows.mapDrive(u'C', volume_.string()));
  };

  // Seen by the scan, swapped, then changed: the change lands in the folder that was seen.
  {
    offline::OfflineWindows windows;
    useVolume(windows);
    os::FindData found;
    const os::ScopedSearch search(windows, windows.findFirstFile(u"C:\\a\\*", found));
    ASSERT_TRUE(search);
    fs::rename(volume_ / "a", volume_ / "a.seen");
    fs::create_directory_symlink(outside_, volume_ / "a");
    EXPECT_TRUE(windows.deleteFile(u"C:\\a\\evil.exe"));
    const os::ScopedFile created(windows, windows.openFile(u"C:\\a\\new.txt", os::OpenMode::createAlways));
    EXPECT_FALSE(fs::exists(volume_ / "a.seen" / "evil.exe"));
  }
  EXPECT_EQ(treeState(outside_), before);

  // Reached afresh, the link is refused and said so.
  offline::OfflineWindows windows;
  useVolume(windows);
  EXPECT_FALSE(windows.deleteFile(u"C:\\a\\evil.exe"));
  EXPECT_EQ(windows.openFile(u"C:\\A\\evil.exe", os::OpenMode::read), 0u);
  EXPECT_FALSE(windows.moveFile(u"C:\\a.seen\\new.txt", u"C:\\a\\new.txt"));
  EXPECT_FALSE(windows.createDirectory(u"C:\\a\\sub"));
  EXPECT_EQ(windows.getFileAttributes(u"C:\\a\\evil.exe"), os::INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(treeState(outside_), before);
  const std::vector<host::NotScanned> refused = windows.notScanned();
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused.front().path, (volume_ / "a").string());
  EXPECT_EQ(refused.front().reason, host::kLinkNotScanned);
}

INSTANTIATE_TEST_SUITE_P(WholeAndByComponent, SwappedFolder, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& row) {
                           return row.param ? std::string("Openat2") : std::string("ByComponent");
                         });

TEST_F(Confinement, ABindMountInsideTheVolumeIsNotEntered) {
  plantVolume();
  fs::create_directories(volume_ / "mnt");
  if (!mountsCanBeTold(volume_.string())) {
    GTEST_SKIP() << "this system has neither openat2 nor mount ids (statx, file handles): a bind mount of the same "
                    "file system cannot be told from a folder here";
  }
  if (::mount(outside_.c_str(), (volume_ / "mnt").c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "cannot make a bind mount here (root and a mount namespace are needed): " << std::strerror(errno);
  }
  const auto before = treeState(outside_);
  const Outcome o = run({"--clean", volume_.string()});
  ::umount2((volume_ / "mnt").c_str(), MNT_DETACH);
  EXPECT_EQ(o.code, 1) << o.err;
  EXPECT_EQ(treeState(outside_), before);
  EXPECT_NE(o.err.find((volume_ / "mnt").string() + ": not scanned (another mounted file system, not entered)"),
            std::string::npos)
      << o.err;
  EXPECT_EQ(linesEndingWith(o.out, " FOUND").size(), 2u) << o.out;
}

// A file of the volume's folder that is a hard link to a host file (the folder is on the
// host's own file system): the cleaning removes the name, and the host file keeps its bytes
// and its permissions.
TEST_F(Confinement, AHardLinkToAHostFileLeavesItAsItWas) {
  plantVolume();
  const fs::path companion = volume_ / "Windows" / "System32" / "SQLSODBC.chm";
  fs::remove(companion);
  fs::create_hard_link(outside_ / "SQLSODBC.chm", companion);
  ASSERT_EQ(::chmod((outside_ / "SQLSODBC.chm").c_str(), 0444), 0);
  const auto before = treeState(outside_);
  const Outcome o = run({"--clean", volume_.string()});
  EXPECT_EQ(o.code, 1) << o.err;
  EXPECT_FALSE(fs::exists(companion)) << o.out;
  EXPECT_TRUE(treeState(outside_) == before) << "a file outside the volume changed";
  struct stat st {};
  ASSERT_EQ(::stat((outside_ / "SQLSODBC.chm").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
}

// --quarantine inside the volume through a link the volume holds (the folder itself, or one
// above it) is refused before anything is made: the store would be made where it leads.
TEST_F(Confinement, AQuarantineThroughALinkOnTheVolumeIsRefused) {
  struct Row {
    const char* what;
    fs::path link;   // below the volume, made a link to the outside
    fs::path store;  // --quarantine, below the volume
  };
  const std::vector<Row> rows{
      {"the folder itself", "q", "q"},
      {"a folder above it", "ProgramData", "ProgramData/q"},
      {"a folder left by ..", "Users/ann/Downloads", "Users/ann/Downloads/../q"},
  };
  for (const Row& row : rows) {
    fs::remove_all(volume_);
    plantVolume();
    linkInstead(volume_ / row.link, outside_);
    const auto before = treeState(outside_);
    const Outcome o = run({"--clean", "--quarantine", (volume_ / row.store).string(), volume_.string()});
    EXPECT_EQ(o.code, 2) << row.what << "\n" << o.out << o.err;
    EXPECT_NE(o.err.find("passes through the symbolic link " + (volume_ / row.link).string()), std::string::npos)
        << row.what << "\n" << o.err;
    EXPECT_TRUE(treeState(outside_) == before) << row.what << ": a file outside the volume changed";
    EXPECT_FALSE(fs::exists(root_ / "q")) << row.what;
    EXPECT_TRUE(fs::exists(volume_ / "Program Files" / "tool" / "tool.exe")) << row.what;
  }
  // Below a real folder of the volume the store is made there.
  fs::remove_all(volume_);
  plantVolume();
  const Outcome o = run({"--clean", "--quarantine", (volume_ / "q").string(), volume_.string()});
  EXPECT_EQ(o.code, 1) << o.err;
  EXPECT_EQ(journalsUnder(volume_ / "q").size(), 1u);
}

// The report written onto the volume: what the volume holds beside it (a link to a host
// file under the name an older release wrote to, a file under a short temporary name) is
// neither followed, written nor removed.
TEST_F(Confinement, TheReportGoesOntoTheVolumeThroughNoNameThatIsThere) {
  plantVolume();
  fs::create_symlink(outside_ / "win.ini", volume_ / "report.json.tmp");
  writeFile(volume_ / "~pg1.tmp", Bytes{'o', 'w', 'n'});
  const auto before = treeState(outside_);
  const Outcome o = run({"--json", (volume_ / "report.json").string(), volume_.string()});
  EXPECT_EQ(o.code, 1) << o.err;
  EXPECT_TRUE(treeState(outside_) == before) << "a file outside the volume changed";
  auto after = treeState(volume_);
  EXPECT_EQ(after["report.json.tmp"], "link to " + (outside_ / "win.ini").string());
  EXPECT_EQ(after["~pg1.tmp"], "own");
  EXPECT_EQ(after.count("~pg2.tmp"), 0u) << "the temporary is gone";
  EXPECT_NE(after["report.json"].find("\"findings\""), std::string::npos) << o.err;

  // Below a folder that is a link on the volume, the report is refused before the scan.
  linkInstead(volume_ / "Users/ann/Downloads", outside_);
  const Outcome through = run({"--json", (volume_ / "Users/ann/Downloads/report.json").string(), volume_.string()});
  EXPECT_EQ(through.code, 2) << through.err;
  EXPECT_NE(through.err.find("passes through the symbolic link " + (volume_ / "Users/ann/Downloads").string()),
            std::string::npos)
      << through.err;
  EXPECT_TRUE(treeState(outside_) == before) << "a file outside the volume changed";
}

TEST_F(Confinement, TheStoreGoesWhereTheLayoutKeepsCommonApplicationData) {
  struct Row {
    const char* layout;
    std::vector<fs::path> folders;  // besides Windows
    fs::path infected;
    fs::path store;
    fs::path absent;  // what the run must not create
  };
  const std::vector<Row> rows{
      {"Vista and later", {"Users/ann", "ProgramData"}, "Users/ann/x.exe", "ProgramData/Purgant/Quarantine",
       "Documents and Settings"},
      {"Vista and later, without ProgramData", {"Users/ann"}, "Users/ann/x.exe", "ProgramData/Purgant/Quarantine",
       "Documents and Settings"},
      {"XP", {"Documents and Settings/ann", "Documents and Settings/All Users/Application Data"},
       "Documents and Settings/ann/x.exe", "Documents and Settings/All Users/Application Data/Purgant/Quarantine",
       "ProgramData"},
      {"XP, names in other cases", {"DOCUMENTS AND SETTINGS/ann", "DOCUMENTS AND SETTINGS/all users/APPLICATION DATA"},
       "DOCUMENTS AND SETTINGS/ann/x.exe", "DOCUMENTS AND SETTINGS/all users/APPLICATION DATA/Purgant/Quarantine",
       "ProgramData"},
  };
  for (const Row& row : rows) {
    fs::remove_all(volume_);
    fs::create_directories(volume_ / "WINDOWS");
    for (const fs::path& folder : row.folders) fs::create_directories(volume_ / folder);
    writeFile(volume_ / row.infected, carrier(kNetSky));
    const Outcome o = run({"--clean", volume_.string()});
    EXPECT_EQ(o.code, 1) << row.layout << "\n" << o.err;
    const std::vector<fs::path> journals = journalsUnder(volume_);
    ASSERT_EQ(journals.size(), 1u) << row.layout;
    EXPECT_EQ(journals[0].parent_path().parent_path(), volume_ / row.store) << row.layout;
    EXPECT_FALSE(fs::exists(volume_ / row.absent)) << row.layout;
  }
}

}  // namespace
}  // namespace purgant::testing
