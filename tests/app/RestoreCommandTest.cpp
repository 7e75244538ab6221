// /RESTORE: the listing of runs, a run restored by name or as the last one, and the exit
// codes, on the in-memory Windows.
#include <gtest/gtest.h>

#include <string>

#include "app/RestoreCommand.h"
#include "app/Services.h"
#include "base/Text.h"
#include "os/fake/FakeWindows.h"

namespace purgant::app {
namespace {

// Runs the restore command against an in-memory Windows and compares its printed text, its result
// and the files it leaves. Changes made through a Services object are kept in the quarantine as
// one run, named after the local time, so the tests set the clock before they change anything. The
// command gives 0 when it has listed or restored what was asked, 3 when a change was skipped, and
// -12 when no run matches. Console gathers the output; its callback holds the Console's address
// and must not outlive it.
struct Console {
  std::string text;
  std::function<void(const std::u16string&)> say() {
    return [this](const std::u16string& line) { text += toUtf8(line); };
  }
};

TEST(RestoreCommand, ListsRunsAndRestoresTheLastOrANamedOne) {
  fake::FakeWindows windows;
  windows.setLocalTime({2026, 12, 14, 13, 30, 5});
  windows.addFile(u"C:\\evil.exe", "MZ evil");
  windows.addFile(u"C:\\worse.exe", "MZ worse");
  ScanStatistics statistics;
  {
    // Ends with this block, so the second Services object starts a run of its own.
    Services first(windows);
    first.cleaning.files.remove(statistics, u"C:\\evil.exe");
  }
  Services services(windows);
  // The clock moves after the services are built, yet the run is named 140000. The name is
  // therefore not settled at construction but later, when there is a change to keep.
  windows.setLocalTime({2026, 12, 14, 14, 0, 0});
  services.cleaning.files.remove(statistics, u"C:\\worse.exe");
  // Takes the place of the removed file. Restoring must not overwrite it, which is why the last
  // run below gives one skipped change and the result 3.
  windows.addFile(u"C:\\worse.exe", "a file made since");

  Console list;
  EXPECT_EQ(runRestoreCommand(services.cleaning, u"", list.say()), 0);
  // Looks for the line anywhere in the text, so the order of the runs is left open.
  EXPECT_NE(list.text.find("20261214-133005\t2026-12-14 13:30:05\t1 change(s)\r\n"), std::string::npos) << list.text;
  EXPECT_NE(list.text.find("20261214-140000\t2026-12-14 14:00:00\t1 change(s)\r\n"), std::string::npos) << list.text;

  Console last;
  // Lower case here and upper case in the tests below: the word is accepted in both.
  EXPECT_EQ(runRestoreCommand(services.cleaning, u"last", last.say()), 3);
  EXPECT_EQ(last.text,
            "Restoring run 20261214-140000 (1 change(s)):\r\n"
            "skipped delete \"C:\\worse.exe\": another file is in its place\r\n"
            "0 restored, 1 skipped.\r\n");
  EXPECT_EQ(windows.text(u"C:\\worse.exe"), "a file made since");

  Console named;
  EXPECT_EQ(runRestoreCommand(services.cleaning, u"20261214-133005", named.say()), 0);
  EXPECT_NE(named.text.find("restored delete \"C:\\evil.exe\"\r\n1 restored, 0 skipped.\r\n"), std::string::npos)
      << named.text;
  EXPECT_EQ(windows.text(u"C:\\evil.exe"), "MZ evil");

  Console unknown;
  // The name has the right form but no run carries it, so the result is -12 and not an empty
  // restore.
  EXPECT_EQ(runRestoreCommand(services.cleaning, u"19990101-000000", unknown.say()), -12);
  EXPECT_EQ(unknown.text, "- Error: no run \"19990101-000000\" in the quarantine.\r\n");
}

TEST(RestoreCommand, SaysWhichChangeWasInterruptedAndWhereWhatStoodThereIsKept) {
  fake::FakeWindows windows;
  windows.setLocalTime({2026, 12, 14, 13, 30, 5});
  windows.addFile(u"C:\\WINDOWS\\win.ini", "[windows]\r\nrun=C:\\evil.exe\r\n");
  {
    Services crashed(windows);
    // Keeps the old contents, but the change is not recorded as made before the block ends. That
    // is the state a run leaves when it stops in the middle of a rewrite.
    ASSERT_TRUE(crashed.cleaning.quarantine.beginRewrite(u"C:\\WINDOWS\\win.ini").kept);
    windows.addFile(u"C:\\WINDOWS\\win.ini", "[wind");  // the run ends half way
  }
  Services services(windows);
  Console last;
  // An interrupted change is still restored in full and counts as success. The half-written text
  // is put into the run folder as well before the old contents return, so neither version is lost.
  EXPECT_EQ(runRestoreCommand(services.cleaning, u"LAST", last.say()), 0);
  EXPECT_EQ(last.text,
            "Restoring run 20261214-133005 (1 change(s)):\r\n"
            "restored rewrite \"C:\\WINDOWS\\win.ini\"\r\n"
            "  the change had been interrupted (the run ended before it was recorded as made)\r\n"
            "  what stood there before is kept in the run folder as entry 2\r\n"
            "1 restored, 0 skipped.\r\n");
  EXPECT_EQ(windows.text(u"C:\\WINDOWS\\win.ini"), "[windows]\r\nrun=C:\\evil.exe\r\n");
}

TEST(RestoreCommand, WithScanOnlyListsWhatItWouldPutBackAndChangesNothing) {
  fake::FakeWindows windows;
  windows.setLocalTime({2026, 12, 14, 13, 30, 5});
  windows.addFile(u"C:\\evil.exe", "MZ evil");
  // A registry value whose name would start new console lines, were it shown as it is.
  const std::u16string forged = u"x\r\nrestored delete \"C:\\WINDOWS\\system32\\version.dll\"";
  windows.setString(os::RootKey::localMachine, u"Software\\Evil", forged, u"C:\\evil.exe");
  ScanStatistics statistics;
  Services services(windows);
  services.cleaning.files.remove(statistics, u"C:\\evil.exe");
  services.cleaning.registry.deleteValue(statistics, u"HKEY_LOCAL_MACHINE", u"Software\\Evil", forged);
  ASSERT_FALSE(windows.exists(u"C:\\evil.exe"));

  // Set only now, because the two removals above have to be real for the run to hold something.
  services.cleaning.state.scanOnly = true;
  Console listed;
  EXPECT_EQ(runRestoreCommand(services.cleaning, u"LAST", listed.say()), 0);
  // The change made last comes first, so a restore undoes them in reverse order. The line break in
  // the value's name is shown as \x0D\x0A, which keeps the forged text inside its own line.
  EXPECT_EQ(listed.text,
            "Restoring run 20261214-133005 (2 change(s)):\r\n"
            "would restore registry-value \"HKEY_LOCAL_MACHINE\\Software\\Evil\\x\\x0D\\x0Arestored delete "
            "\"C:\\WINDOWS\\system32\\version.dll\"\"\r\n"
            "would restore delete \"C:\\evil.exe\"\r\n"
            "2 change(s) would be put back; nothing was changed (scan only).\r\n");
  EXPECT_FALSE(windows.exists(u"C:\\evil.exe"));
  EXPECT_FALSE(windows.value(os::RootKey::localMachine, u"Software\\Evil", forged));

  services.cleaning.state.scanOnly = false;
  Console restored;
  // The listing did not use up the run: once scanOnly is off, the same run can be restored, and
  // the value returns under its real name, line break included.
  EXPECT_EQ(runRestoreCommand(services.cleaning, u"LAST", restored.say()), 0);
  EXPECT_EQ(windows.text(u"C:\\evil.exe"), "MZ evil");
  EXPECT_TRUE(windows.value(os::RootKey::localMachine, u"Software\\Evil", forged));
}

// An empty name asks for the listing, which succeeds even with nothing to show. Asking for the
// last run when there is none is an error.
TEST(RestoreCommand, AnEmptyStoreListsNoRuns) {
  fake::FakeWindows windows;
  Services services(windows);
  Console list;
  EXPECT_EQ(runRestoreCommand(services.cleaning, u"", list.say()), 0);
  EXPECT_EQ(list.text, "The quarantine holds no runs.\r\n");
  Console last;
  EXPECT_EQ(runRestoreCommand(services.cleaning, u"LAST", last.say()), -12);
}

}  // namespace
}  // namespace purgant::app
