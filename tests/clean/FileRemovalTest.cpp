// removeFile and renameFile: at once, by the delayed move (NT family), by WININIT.INI
// (Windows 9x/ME), by the shell, or not at all.
#include <functional>

#include "CleanFixture.h"

namespace purgant::testing {
namespace {

// Checks what removeFile and renameFile do with a path: act at once, put the work off to the next
// start, pass it to the shell, or refuse. In these tests 1 means done or scheduled and 0 that the
// attempt failed, while 2 covers paths that were missing, already handled or not taken on. For a
// locked file the NT family records a delayed move and Windows 9x gets a line in WININIT.INI; both
// set rebootNeeded. Counts live in the controller, remembered paths and the restart flag in
// CleanOps, so the table tests build both anew for each case.
constexpr char16_t kWininit[] = u"C:\\WINDOWS\\WININIT.INI";

using FileRemoval = CleanTest;

// One row of the removal table. setUp runs on a fresh fake before CleanOps is built on it. A
// missing file counts as gone, although nothing was removed.
struct RemoveCase {
  const char* name;
  std::function<void(fake::FakeWindows&)> setUp;
  std::u16string path;
  int result;
  int counted;     // repairedOrRemovedFiles afterwards
  bool scheduled;  // a delayed deletion was requested and rebootNeeded set
  bool gone;       // the path no longer exists
};

// A directory with no attribute but its own is left alone with 2. One more attribute, here
// read-only, and it is scheduled and counted like a locked file. An ordinary or read-only file
// goes at once and needs no restart.
TEST_F(FileRemoval, RemovesOrSchedulesOnTheNtFamily) {
  const RemoveCase cases[] = {
      {"missing file", [](auto&) {}, u"C:\\nothing.exe", 2, 0, false, true},
      {"plain directory", [](auto& w) { w.addDirectory(u"C:\\dir"); }, u"C:\\dir", 2, 0, false, false},
      {"directory with further attributes",
       [](auto& w) { w.addDirectory(u"C:\\dir").attributes |= os::FILE_ATTRIBUTE_READONLY; }, u"C:\\dir", 1, 1, true,
       false},
      {"ordinary file", [](auto& w) { w.addFile(u"C:\\a.exe", "MZ"); }, u"C:\\a.exe", 1, 1, false, true},
      {"read-only file",
       [](auto& w) { w.addFile(u"C:\\r.exe", std::vector<std::uint8_t>{'M'}, os::FILE_ATTRIBUTE_READONLY); },
       u"C:\\r.exe", 1, 1, false, true},
      {"locked file", [](auto& w) { w.addFile(u"C:\\l.exe", "MZ").locked = true; }, u"C:\\l.exe", 1, 1, true, false},
  };
  for (const RemoveCase& c : cases) {
    fake::FakeWindows w;
    c.setUp(w);
    CleanOps ps(w);
    TestSink s;
    ScanController ctl(s, w, ControllerParts{});
    EXPECT_EQ(ps.removeFile(ctl, c.path), c.result) << c.name;
    EXPECT_EQ(ctl.statistics().repairedOrRemovedFiles, c.counted) << c.name;
    EXPECT_EQ(ps.rebootNeeded(), c.scheduled ? 1 : 0) << c.name;
    const auto moves = w.pendingMoves();
    if (c.scheduled) {
      ASSERT_EQ(moves.size(), 1u) << c.name;
      EXPECT_EQ(moves[0].from, c.path) << c.name;
      // A delayed move without a target is how Windows is asked to delete the file at the next
      // start.
      EXPECT_FALSE(moves[0].to) << c.name;
      EXPECT_EQ(moves[0].flags, os::MOVEFILE_DELAY_UNTIL_REBOOT) << c.name;
    } else {
      EXPECT_TRUE(moves.empty()) << c.name;
    }
    EXPECT_EQ(!w.exists(c.path), c.gone) << c.name;
    EXPECT_EQ(ctl.statistics().renamedFiles, 0) << c.name;
  }
}

TEST_F(FileRemoval, HandsNamesOnlyTheDirectorySearchFindsToTheShell) {
  // A wildcard name: the directory search finds a file, the existence check does not.
  windows.addFile(u"C:\\a.exe", "MZ");
  // Passing the name to the shell gives 2 for a removal and 3 for a rename, and neither is counted
  // or remembered as a removal.
  EXPECT_EQ(services->removeFile(controller, u"C:\\*.exe"), 2);
  EXPECT_EQ(services->renameFile(controller, u"C:\\*.exe", u"C:\\b.vir"), 3);
  const auto ops = windows.shellOperations();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].func, os::FO_DELETE);
  EXPECT_EQ(ops[0].from, u"\\\\?\\C:\\*.exe");
  EXPECT_EQ(ops[0].flags, 0x410u);
  EXPECT_EQ(ops[1].func, os::FO_RENAME);
  EXPECT_EQ(ops[1].from, u"\\\\?\\C:\\*.exe");
  EXPECT_EQ(ops[1].to, u"\\\\?\\C:\\b.vir");
  EXPECT_EQ(ops[1].flags, 0x400u);
  EXPECT_EQ(statistics().repairedOrRemovedFiles, 0);
  EXPECT_EQ(statistics().renamedFiles, 0);
  // Nothing remembered can look two ways: no slots at all, or a first slot that is blank.
  EXPECT_TRUE(services->removedPaths().empty() || services->removedPaths()[0].empty());
}

TEST_F(FileRemoval, HandlesEachPathOncePerRunInAnyLetterCase) {
  // Locked, so the file is still there at the second call. The 2 must then come from the
  // remembered path and not from a missing file.
  windows.addFile(u"C:\\Evil.exe", "MZ").locked = true;
  EXPECT_EQ(services->removeFile(controller, u"C:\\Evil.exe"), 1);
  EXPECT_EQ(services->removeFile(controller, u"c:\\EVIL.EXE"), 2);
  EXPECT_EQ(statistics().repairedOrRemovedFiles, 1);
  EXPECT_EQ(windows.pendingMoves().size(), 1u);
}

// Without the rights to record a delayed operation (no administrator) the system refuses
// it: nothing is counted or remembered, no restart is asked for, and a later finding of the
// same file tries again.
TEST_F(FileRemoval, ARefusedDelayedOperationFailsAndIsTriedAgain) {
  for (const char* version : {"default", "winxp", "nt40"}) {
    SCOPED_TRACE(version);
    fake::FakeWindows w;
    w.setVersion(version);
    w.addFile(u"C:\\l.exe", "MZ").locked = true;
    w.refuseDelayedMoves();
    CleanOps ps(w);
    TestSink s;
    ScanController ctl(s, w, ControllerParts{});
    EXPECT_EQ(ps.removeFile(ctl, u"C:\\l.exe"), 0);
    EXPECT_EQ(ps.renameFile(ctl, u"C:\\l.exe", u"C:\\l.vir"), 0);
    EXPECT_EQ(ctl.statistics().repairedOrRemovedFiles, 0);
    EXPECT_EQ(ctl.statistics().renamedFiles, 0);
    EXPECT_EQ(ps.rebootNeeded(), 0);
    EXPECT_TRUE(w.pendingMoves().empty());

    // The same CleanOps goes on. Had the refused attempts been remembered, the next call would
    // give 2 instead of 1.
    w.refuseDelayedMoves(false);
    EXPECT_EQ(ps.removeFile(ctl, u"C:\\l.exe"), 1);
    EXPECT_EQ(ps.rebootNeeded(), 1);
    EXPECT_EQ(ctl.statistics().repairedOrRemovedFiles, 1);
    EXPECT_EQ(ps.removeFile(ctl, u"C:\\L.EXE"), 2) << "scheduled, and now remembered";
  }
}

// The list holds 1024 paths. Numbers 0 to 1023 fill it, and number 1024 overwrites slot 0, so path
// 0 is forgotten while path 1 stays in slot 1.
TEST_F(FileRemoval, The1025thPathTakesTheFirstSlot) {
  auto pathOf = [](int i) { return widen("C:\\f\\" + std::to_string(i) + ".exe"); };
  for (int i = 0; i < 1025; ++i) {
    windows.addFile(pathOf(i), "MZ");
    ASSERT_EQ(services->removeFile(controller, pathOf(i)), 1) << "path " << i;
  }
  EXPECT_EQ(services->removedPaths()[0], pathOf(1024));
  EXPECT_EQ(services->removedPaths()[1], pathOf(1));
  // Both files were deleted in the loop and must exist again; otherwise 2 could simply mean that
  // the file is missing.
  windows.addFile(pathOf(0), "MZ");
  windows.addFile(pathOf(1), "MZ");
  EXPECT_EQ(services->removeFile(controller, pathOf(0)), 1) << "the first path was forgotten";
  // Path 0 has just been stored a second time, in a list that was already full. Path 1 is still
  // known, so that store did not move on to slot 1.
  EXPECT_EQ(services->removeFile(controller, pathOf(1)), 2) << "the second path is still known";
  // 1025 removals in the loop and one more for path 0.
  EXPECT_EQ(statistics().repairedOrRemovedFiles, 1026);
}

TEST_F(FileRemoval, RenamesOrSchedulesOnTheNtFamily) {
  windows.addFile(u"C:\\a.exe", std::vector<std::uint8_t>{0x4D}, os::FILE_ATTRIBUTE_READONLY);
  windows.addFile(u"C:\\l.exe", "MZ").locked = true;
  EXPECT_EQ(services->renameFile(controller, u"C:\\missing.exe", u"C:\\x.vir"), 2);
  EXPECT_EQ(services->renameFile(controller, u"C:\\a.exe", u"C:\\a.vir"), 1);
  EXPECT_TRUE(windows.exists(u"C:\\a.vir"));
  EXPECT_FALSE(windows.exists(u"C:\\a.exe"));
  // Asked before the locked file has its turn, since that one sets the flag.
  EXPECT_EQ(services->rebootNeeded(), 0);
  EXPECT_EQ(services->renameFile(controller, u"C:\\l.exe", u"C:\\l.vir"), 1);
  EXPECT_EQ(services->rebootNeeded(), 1);
  const auto moves = windows.pendingMoves();
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].from, u"C:\\l.exe");
  EXPECT_EQ(moves[0].to, std::optional<std::u16string>(u"C:\\l.vir"));
  // The rename made at once and the scheduled one both count; the missing file does not.
  EXPECT_EQ(statistics().renamedFiles, 2);
  EXPECT_EQ(statistics().repairedOrRemovedFiles, 0);
  EXPECT_TRUE(services->removedPaths().empty() || services->removedPaths()[0].empty())
      << "renames are not remembered as removals";
}

// One row of the WININIT.INI table. No value in before means that the file does not exist, which
// is a different case from an empty one.
struct WininitCase {
  const char* name;
  std::optional<std::string> before;  // WININIT.INI's content, or no file
  std::string after;
};

// The new line goes directly under the section header, ahead of older entries, and the header
// comes out in lower case whatever it was. Without a section, one is added at the end, after a
// line break if the last line lacks it. Other sections keep their text and place.
TEST_F(FileRemoval, WritesTheRenameSectionOnWindows9x) {
  // The target stands on the left and the file on the right; NUL as target means deletion.
  const std::string entry = "NUL=C:\\WINDOWS\\X.EXE\r\n";
  const WininitCase cases[] = {
      {"no WININIT.INI", std::nullopt, "[rename]\r\n" + entry},
      {"an empty WININIT.INI", std::string(), "[rename]\r\n" + entry},
      {"a [Rename] section", "[Rename]\r\nNUL=C:\\OLD.EXE\r\n", "[rename]\r\n" + entry + "NUL=C:\\OLD.EXE\r\n"},
      {"other sections only", "[boot]\r\nx=1\r\n", "[boot]\r\nx=1\r\n[rename]\r\n" + entry},
      {"no final line break", "[boot]\r\nx=1", "[boot]\r\nx=1\r\n[rename]\r\n" + entry},
      {"the section in the middle", "[a]\r\n[RENAME]\r\nNUL=C:\\O\r\n[b]\r\n",
       "[a]\r\n[rename]\r\n" + entry + "NUL=C:\\O\r\n[b]\r\n"},
  };
  for (const WininitCase& c : cases) {
    fake::FakeWindows w;
    w.setVersion("win98");
    w.addFile(u"C:\\WINDOWS\\X.EXE", "MZ").locked = true;
    if (c.before) w.addFile(kWininit, *c.before);
    CleanOps ps(w);
    TestSink s;
    ScanController ctl(s, w, ControllerParts{});
    EXPECT_EQ(ps.removeFile(ctl, u"C:\\WINDOWS\\X.EXE"), 1) << c.name;
    EXPECT_EQ(w.text(kWininit), c.after) << c.name;
    EXPECT_EQ(ctl.statistics().repairedOrRemovedFiles, 1) << c.name;
    EXPECT_EQ(ps.rebootNeeded(), 1) << c.name;
    // The delayed move belongs to the NT family and must not be used here as well.
    EXPECT_TRUE(w.pendingMoves().empty()) << c.name;
  }
}

TEST_F(FileRemoval, RenamesThroughWininitOnWindows9x) {
  // The fixture has already built its services for the default version, so they are rebuilt before
  // the test touches anything.
  useVersion("win98");
  windows.addFile(u"C:\\old.exe", "MZ").locked = true;
  EXPECT_EQ(services->renameFile(controller, u"C:\\old.exe", u"C:\\new.vir"), 1);
  EXPECT_EQ(windows.text(kWininit), "[rename]\r\nC:\\new.vir=C:\\old.exe\r\n");
  windows.addFile(u"C:\\two.exe", "MZ").locked = true;
  EXPECT_EQ(services->removeFile(controller, u"C:\\two.exe"), 1);
  // The later entry stands above the earlier one, which stays unchanged.
  EXPECT_EQ(windows.text(kWininit), "[rename]\r\nNUL=C:\\two.exe\r\nC:\\new.vir=C:\\old.exe\r\n");
  EXPECT_EQ(statistics().renamedFiles, 1);
  EXPECT_EQ(statistics().repairedOrRemovedFiles, 1);
}

TEST_F(FileRemoval, LeavesAnUnwritableWininitWhole) {
  const std::string old = "[rename]\r\nNUL=C:\\OLD.EXE\r\n";
  for (const bool locked : {true, false}) {
    SCOPED_TRACE(locked ? "locked" : "read-only");
    fake::FakeWindows w;
    w.setVersion("win98");
    w.addFile(u"C:\\x.exe", "MZ").locked = true;
    // The reference changes the planted file in place, before CleanOps is built and can look at
    // it.
    fake::FakeFile& wininit = w.addFile(kWininit, old);
    if (locked) {
      wininit.locked = true;
    } else {
      wininit.attributes |= os::FILE_ATTRIBUTE_READONLY;
    }
    CleanOps ps(w);
    TestSink s;
    ScanController ctl(s, w, ControllerParts{});
    EXPECT_EQ(ps.removeFile(ctl, u"C:\\x.exe"), 0);
    EXPECT_EQ(ps.renameFile(ctl, u"C:\\x.exe", u"C:\\x.vir"), 0);
    // Only the lock is lifted; the read-only mark of the other case stays. That is why the last
    // removal gives 1 in the first case and 0 in the second.
    w.file(kWininit)->locked = false;
    EXPECT_EQ(w.text(kWininit), old);
    EXPECT_EQ(ctl.statistics().repairedOrRemovedFiles, 0);
    EXPECT_EQ(ctl.statistics().renamedFiles, 0);
    EXPECT_EQ(ps.rebootNeeded(), 0);
    // Giving up must not leave a half-made replacement for WININIT.INI on the disk.
    EXPECT_EQ(temporaryFiles(w), std::vector<std::u16string>{});
    // The failed removal was not remembered: once WININIT.INI can be written, it is made.
    EXPECT_EQ(ps.removeFile(ctl, u"C:\\x.exe"), locked ? 1 : 0);
  }
}

// The file is locked, so its removal would have to go through WININIT.INI, and the code page
// chosen here cannot hold the name. Both calls give 2 and not 0, no WININIT.INI is created, and no
// restart is asked for.
TEST_F(FileRemoval, RefusesPathsTheCodePageCannotHoldOnWindows9x) {
  useVersion("win98");
  windows.setDoubleByteCodePage(true);
  const std::u16string path = u"C:\\WINDOWS\\\u00DCber.exe";
  windows.addFile(path, "MZ").locked = true;
  EXPECT_EQ(services->removeFile(controller, path), 2);
  EXPECT_EQ(services->renameFile(controller, path, u"C:\\x.vir"), 2);
  EXPECT_FALSE(windows.exists(kWininit));
  EXPECT_EQ(services->rebootNeeded(), 0);
  EXPECT_EQ(temporaryFiles(windows), std::vector<std::u16string>{});
}

}  // namespace
}  // namespace purgant::testing
