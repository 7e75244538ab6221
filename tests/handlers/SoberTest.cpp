// The Sober handlers on an in-memory Windows: console text line for line, and what is left
// of processes, files and start-up entries afterwards.
#include <gtest/gtest.h>

#include <vector>

#include "HandlerFixture.h"
#include "handlers/SoberDetectors.h"

namespace purgant::testing {
namespace {

using os::RootKey;

// Narrow copies of the fixture's folders for comparing with console text, which is a plain
// std::string. Paths given to the fake stay UTF-16 literals, so a changed folder must be changed
// in both forms.
const std::string kWin = "C:\\WINDOWS";
const std::string kSys = "C:\\WINDOWS\\system32";
const std::string kStatus = kWin + "\\Connection Wizard\\Status";
const std::string kWinSecurity = kWin + "\\WinSecurity";

// Builds one "done" line per name in the order given. The lists below therefore fix the order in
// which a detector must go through its companions, not just the set of names.
std::string lines(const std::string& folder, const std::vector<std::string>& names) {
  std::string text;
  for (const auto& n : names) text += companionLine(folder + "\\" + n);
  return text;
}
// The registry line for a companion, with the path between the text and "done". The line for the
// infected file's own entries has no path, so the two can be told apart in the output.
std::string startup(const std::string& path) { return "cleaning registry keys ..." + path + "...done\r\n"; }

// Companions in the system directory. read.me must stay last: RefusedRemovalsEndTheirLinesInFailed
// drops the final name and expects it separately as the one that fails.
const std::vector<std::string> kJFiles = {"dgsfzipp.gmx", "datamx.dam",    "sysmms32.lla", "dgssxy.yoi",
                                          "nonrunso.ber", "Odin_Anon.Ger", "read.me"};
const std::vector<std::string> kPLater = {"packed1.sbr", "packed2.sbr", "packed3.sbr", "sacri1.ggg", "sacri2.ggg",
                                          "sacri3.ggg",  "voner1.von",  "voner2.von",  "voner3.von", "fastso.ber"};
// The part of the Sober.P list that lies in the system directory, written after the whole Status
// folder.
const std::vector<std::string> kPSystem = {"adcmmmmq.hjg", "langeinf.lin", "nonrunso.ber", "seppelmx.smx",
                                           "xcvfpokd.tqa"};
// Companions in the WinSecurity folder, written after the three executables there and their
// start-up lines.
const std::vector<std::string> kYLater = {"starter.run", "nexttroj.tro", "socket1.ifo", "socket2.ifo",
                                          "socket3.ifo", "mssock1.dli",  "mssock2.dli", "mssock3.dli",
                                          "winmem1.ory", "winmem2.ory",  "winmem3.ory"};

// Feeds single findings to a detector and leaves the order of calls to the test. The number of
// findings still to come is reduced to a flag for the last one, so 1 and 5 would mean the same.
class SoberTest : public HandlerFixture {
 protected:
  void cleanMemory(Detector& d, std::uint32_t pid, const std::u16string& module, int more) {
    d.clean(ctl(), ProcessFinding{pid, module, more == 0});
  }
  void cleanFile(Detector& d, const std::u16string& path) { d.clean(ctl(), FileFinding{path, noHeaders}); }
};

// Sober.J does not wait for the last memory finding: registry and companions are handled in full
// at each one. The entries vary in case, type and key to show which of them the search covers.
TEST_F(SoberTest, SoberJCleansEveryMemoryFindingInFull) {
  SoberJDetector j(cleaning());
  addRunningProcess(100, u"C:\\WINDOWS\\system32\\jworm.exe");
  addRunningProcess(101, u"C:\\Temp\\jcopy.exe");
  fake.addFile(u"C:\\WINDOWS\\system32\\jworm.exe", std::string(400, 'x'));
  fake.addFile(u"C:\\Temp\\jcopy.exe", std::string(400, 'x'));
  fake.addFile(u"C:\\WINDOWS\\system32\\dgsfzipp.gmx", "z");
  fake.addFile(u"C:\\WINDOWS\\system32\\read.me", "z");
  // Differs from the module path in case and has an argument after it, and must still be found.
  addRunEntry(RootKey::localMachine, kRunKey, u"jw", u"c:\\windows\\SYSTEM32\\JWORM.exe -s");
  // Names the right file but has the expandable string type, so it must stay.
  addRunEntry(RootKey::currentUser, kRunOnceKey, u"expand", u"C:\\WINDOWS\\system32\\jworm.exe", os::REG_EXPAND_SZ);
  addRunEntry(RootKey::localMachine, u"Software\\Microsoft\\Windows\\CurrentVersion\\RunServices", u"svc",
              u"C:\\WINDOWS\\system32\\jworm.exe");
  addRunEntry(RootKey::localMachine, kRunKey, u"keep", u"C:\\Program Files\\app.exe");
  addRunEntry(RootKey::currentUser, kRunKey, u"copy", u"C:\\Temp\\jcopy.exe");

  cleanMemory(j, 100, u"C:\\WINDOWS\\system32\\jworm.exe", 1);
  cleanMemory(j, 101, u"C:\\Temp\\jcopy.exe", 0);

  // The second time every companion line appears again: files already handled answer
  // "nothing to do", which still counts as success.
  const std::string once = finding("Sober.J", " was found in memory !\r\n") +
                           "terminating process ...done\r\n"
                           "removing executable ...done\r\n"
                           "cleaning registry keys ...done\r\n" +
                           lines(kSys, kJFiles) + finding("Sober.J", " was successfully removed.\r\n");
  // The output of both calls is identical although the first was not the last finding and the
  // second was.
  EXPECT_EQ(console(), once + once);
  EXPECT_FALSE(running(100));
  EXPECT_FALSE(running(101));
  EXPECT_EQ(stats().terminatedProcesses, 2);
  // jworm.exe, jcopy.exe and the two companions that exist. The other companion lines end in
  // "done" too, but absent files are not counted.
  EXPECT_EQ(stats().repairedOrRemovedFiles, 4);
  EXPECT_FALSE(fake.exists(u"C:\\WINDOWS\\system32\\jworm.exe"));
  EXPECT_FALSE(fake.exists(u"C:\\WINDOWS\\system32\\read.me"));
  EXPECT_FALSE(hasValue(RootKey::localMachine, kRunKey, u"jw"));
  EXPECT_FALSE(hasValue(RootKey::currentUser, kRunKey, u"copy"));
  EXPECT_TRUE(hasValue(RootKey::currentUser, kRunOnceKey, u"expand")) << "only REG_SZ entries are searched";
  // Names the infected file, but RunServices is not among the keys that are searched.
  EXPECT_TRUE(hasValue(RootKey::localMachine, u"Software\\Microsoft\\Windows\\CurrentVersion\\RunServices", u"svc"));
  EXPECT_TRUE(hasValue(RootKey::localMachine, kRunKey, u"keep"));
}

// Unlike Sober.J, Sober.P only ends the process and removes its module while more findings are to
// come. Companions and their start-up entries wait for the last finding.
TEST_F(SoberTest, SoberPMemoryFindingsLeaveTheCompanionsToTheLastOne) {
  SoberPDetector p(cleaning());
  addRunningProcess(200, u"C:\\Temp\\p1.exe");
  addRunningProcess(201, u"C:\\Temp\\p2.exe");
  fake.addFile(u"C:\\Temp\\p1.exe", "x");
  fake.addFile(u"C:\\Temp\\p2.exe", "x");
  // The three executables and one of the later files, so that both parts of the Status list have
  // something to delete.
  for (const char16_t* name : {u"\\csrss.exe", u"\\services.exe", u"\\smss.exe", u"\\fastso.ber"}) {
    fake.addFile(u"C:\\WINDOWS\\Connection Wizard\\Status" + std::u16string(name), "x");
  }
  fake.addFile(u"C:\\WINDOWS\\system32\\adcmmmmq.hjg", "x");
  addRunEntry(RootKey::localMachine, kRunKey, u"svc", u"C:\\WINDOWS\\Connection Wizard\\Status\\services.exe");
  // The path is in quotes here and must still be matched.
  addRunEntry(RootKey::currentUser, kRunKey, u"sm", u"\"C:\\WINDOWS\\Connection Wizard\\Status\\smss.exe\"");
  addRunEntry(RootKey::localMachine, kRunOnceKey, u"cs", u"C:\\WINDOWS\\Connection Wizard\\Status\\csrss.exe");
  addRunEntry(RootKey::localMachine, kRunKey, u"p1", u"C:\\Temp\\p1.exe");

  cleanMemory(p, 200, u"C:\\Temp\\p1.exe", 1);
  const std::string first = finding("Sober.P", " was found in memory !\r\n") +
                            "terminating process ...done\r\n"
                            "removing executable ...done\r\n" +
                            finding("Sober.P", " was successfully removed.\r\n");
  EXPECT_EQ(console(), first);
  EXPECT_TRUE(fake.exists(u"C:\\WINDOWS\\Connection Wizard\\Status\\csrss.exe")) << "more = 1 deletes no companion";

  cleanMemory(p, 201, u"C:\\Temp\\p2.exe", 0);
  // services.exe and smss.exe are each followed by a start-up line, csrss.exe is not. That is why
  // its entry is still there at the end.
  const std::string last = finding("Sober.P", " was found in memory !\r\n") +
                           "terminating process ...done\r\n"
                           "removing executable ...done\r\n" +
                           companionLine(kStatus + "\\csrss.exe") + companionLine(kStatus + "\\services.exe") +
                           startup(kStatus + "\\services.exe") + companionLine(kStatus + "\\smss.exe") +
                           startup(kStatus + "\\smss.exe") + lines(kStatus, kPLater) + lines(kSys, kPSystem) +
                           finding("Sober.P", " was successfully removed.\r\n");
  EXPECT_EQ(console(), first + last);
  EXPECT_FALSE(fake.exists(u"C:\\WINDOWS\\Connection Wizard\\Status\\csrss.exe"));
  EXPECT_FALSE(fake.exists(u"C:\\WINDOWS\\Connection Wizard\\Status\\fastso.ber"));
  EXPECT_FALSE(fake.exists(u"C:\\WINDOWS\\system32\\adcmmmmq.hjg"));
  // p1.exe and p2.exe, the four files in the Status folder and one in the system directory: 2 + 4
  // + 1 = 7.
  EXPECT_EQ(stats().repairedOrRemovedFiles, 7);
  EXPECT_FALSE(hasValue(RootKey::localMachine, kRunKey, u"svc"));
  EXPECT_FALSE(hasValue(RootKey::currentUser, kRunKey, u"sm"));
  EXPECT_TRUE(hasValue(RootKey::localMachine, kRunOnceKey, u"cs")) << "csrss.exe is not searched for";
  EXPECT_TRUE(hasValue(RootKey::localMachine, kRunKey, u"p1")) << "memory findings leave the module's entries";
}

// The reverse of the memory finding in two respects: the infected file's own start-up entry is
// searched for, and the companions are deleted without their start-up lines.
TEST_F(SoberTest, SoberPFileFindingCleansTheFilesEntriesButNotTheCompanions) {
  SoberPDetector p(cleaning());
  fake.addFile(u"C:\\Downloads\\p.exe", std::string(500, 'p'));
  // Written in capitals while the file is not, so the match must ignore case.
  addRunEntry(RootKey::currentUser, kRunKey, u"p", u"C:\\DOWNLOADS\\P.EXE");
  addRunEntry(RootKey::localMachine, kRunKey, u"svc", u"C:\\WINDOWS\\Connection Wizard\\Status\\services.exe");

  cleanFile(p, u"C:\\Downloads\\p.exe");

  // None of the companions exists on this machine, yet each of their lines ends in "done", because
  // an absent companion counts as handled.
  EXPECT_EQ(console(), finding("Sober.P", " was found in file C:\\Downloads\\p.exe !\r\n") +
                           "removing executable ...done\r\n"
                           "cleaning registry keys ...done\r\n" +
                           lines(kStatus, {"csrss.exe", "services.exe", "smss.exe"}) + lines(kStatus, kPLater) +
                           lines(kSys, kPSystem) + finding("Sober.P", " was successfully removed.\r\n"));
  EXPECT_FALSE(fake.exists(u"C:\\Downloads\\p.exe"));
  EXPECT_FALSE(hasValue(RootKey::currentUser, kRunKey, u"p"));
  // Points at a companion, and a file finding of Sober.P does not look for those entries.
  EXPECT_TRUE(hasValue(RootKey::localMachine, kRunKey, u"svc"));
}

// Sober.Y treats its companions alike in both kinds of finding, so one expected text serves twice.
// The kinds differ in the infected file's own entries, which only the file finding cleans.
TEST_F(SoberTest, SoberYFileAndMemoryFindings) {
  SoberYDetector y(cleaning());
  fake.addFile(u"C:\\Downloads\\y.exe", "y");
  fake.addFile(u"C:\\WINDOWS\\WinSecurity\\smss.exe", "y");
  addRunEntry(RootKey::localMachine, kRunKey, u"y", u"c:\\downloads\\y.exe");
  // Lies in the RunOnce key of the current user, so the start-up search for companions must reach
  // beyond the machine's Run key.
  addRunEntry(RootKey::currentUser, kRunOnceKey, u"s", u"C:\\WINDOWS\\WinSecurity\\smss.exe");
  // services.exe, smss.exe and csrss.exe in this order, each followed by its start-up line. Here
  // csrss.exe has one as well, unlike in Sober.P.
  const std::string companions = companionLine(kWinSecurity + "\\services.exe") +
                                 startup(kWinSecurity + "\\services.exe") + companionLine(kWinSecurity + "\\smss.exe") +
                                 startup(kWinSecurity + "\\smss.exe") + companionLine(kWinSecurity + "\\csrss.exe") +
                                 startup(kWinSecurity + "\\csrss.exe") + lines(kWinSecurity, kYLater);

  cleanFile(y, u"C:\\Downloads\\y.exe");
  const std::string file = finding("Sober.Y", " was found in file C:\\Downloads\\y.exe !\r\n") +
                           "removing executable ...done\r\n"
                           "cleaning registry keys ...done\r\n" +
                           companions + finding("Sober.Y", " was successfully removed.\r\n");
  EXPECT_EQ(console(), file);
  EXPECT_FALSE(hasValue(RootKey::localMachine, kRunKey, u"y"));
  EXPECT_FALSE(hasValue(RootKey::currentUser, kRunOnceKey, u"s"));
  EXPECT_FALSE(fake.exists(u"C:\\WINDOWS\\WinSecurity\\smss.exe"));

  addRunningProcess(300, u"C:\\Temp\\y2.exe");
  fake.addFile(u"C:\\Temp\\y2.exe", "y");
  addRunEntry(RootKey::localMachine, kRunKey, u"y2", u"C:\\Temp\\y2.exe");
  cleanMemory(y, 300, u"C:\\Temp\\y2.exe", 0);
  // No "cleaning registry keys ...done" line without a path appears here, which fits the y2 entry
  // that is left in place. The companions were already handled by the file finding and still
  // answer "done".
  EXPECT_EQ(console(), file + finding("Sober.Y", " was found in memory !\r\n") +
                           "terminating process ...done\r\n"
                           "removing executable ...done\r\n" +
                           companions + finding("Sober.Y", " was successfully removed.\r\n"));
  EXPECT_FALSE(running(300));
  EXPECT_TRUE(hasValue(RootKey::localMachine, kRunKey, u"y2")) << "memory findings leave the module's entries";
}

// Files that can be neither removed nor scheduled (locked, and the delayed operation
// refused as without administrator rights): their lines end in "failed".
TEST_F(SoberTest, RefusedRemovalsEndTheirLinesInFailed) {
  // Must come before the cleaning, as a locked file could otherwise be scheduled for the next
  // start and its line would end differently.
  fake.refuseDelayedMoves();
  fake.addFile(u"C:\\Downloads\\j.exe", "j").locked = true;
  fake.addFile(u"C:\\WINDOWS\\system32\\read.me", "z").locked = true;
  SoberJDetector j(cleaning());
  cleanFile(j, u"C:\\Downloads\\j.exe");
  // All companions but read.me, the last name. They do not exist and so end in "done", while the
  // locked read.me fails.
  const std::vector<std::string> missing(kJFiles.begin(), kJFiles.end() - 1);
  // A failed removal does not end the work: the registry line and all companion lines still
  // follow.
  EXPECT_EQ(console(), finding("Sober.J", " was found in file C:\\Downloads\\j.exe !\r\n") +
                           "removing executable ...failed\r\n"
                           "cleaning registry keys ...done\r\n" +
                           lines(kSys, missing) + "deleting companion file " + kSys + "\\read.me ...failed\r\n" +
                           finding("Sober.J", " was successfully removed.\r\n"));
  // Nothing was really deleted: two files were locked and the other names did not exist, so their
  // "done" lines add nothing to the count.
  EXPECT_EQ(stats().repairedOrRemovedFiles, 0);
  EXPECT_FALSE(cleaning().state.rebootNeeded);
}

// A process that will not end and an executable that cannot be removed, not even later
// (Windows 98 with a WININIT.INI that cannot be read).
TEST_F(SoberTest, FailuresOfTheMemoryCleaning) {
  fake.setVersion("win98");
  fake.addFile(u"C:\\WINDOWS\\WININIT.INI", "[rename]\r\n").locked = true;
  // One detector with the beginning of the output it must give under the same failures.
  struct Row {
    const char* name;
    std::unique_ptr<Detector> detector;
    std::string expected;
  };
  // The texts differ by detector. Sober.J goes on to its registry line even though more findings
  // are to come, while for Sober.P and Sober.Y only the first two steps are listed.
  Row rows[] = {
      {"Sober.J", std::make_unique<SoberJDetector>(cleaning()),
       "terminating process ...done\r\nremoving executable ...failed\r\ncleaning registry keys ...done\r\n"},
      {"Sober.P", std::make_unique<SoberPDetector>(cleaning()),
       "terminating process ...file deletion scheduled on reboot\r\nremoving executable ...failed\r\n"},
      {"Sober.Y", std::make_unique<SoberYDetector>(cleaning()),
       "terminating process ...file deletion scheduled on reboot\r\nremoving executable ...failed\r\n"},
  };
  // The number also goes into the file name, giving w400.exe, w401.exe and w402.exe, so the rows
  // share neither a process nor a file.
  std::uint32_t pid = 400;
  for (auto& row : rows) {
    const std::u16string module = u"C:\\Temp\\w" + widen(std::to_string(pid)) + u".exe";
    addRunningProcess(pid, module);
    // Set on the process after it was added, since addRunningProcess() has no parameter for it.
    fake.process(pid)->refuseTerminate = true;
    fake.addFile(module, "w").locked = true;
    // The console keeps the output of the earlier rows, so each row compares only from its own
    // starting point.
    const std::size_t before = console().size();
    cleanMemory(*row.detector, pid, module, 1);
    const std::string head = finding(row.name, " was found in memory !\r\n") + row.expected;
    // Compares just as many characters as the expected beginning has. Whatever a detector writes
    // after these steps is left open by this test.
    EXPECT_EQ(console().substr(before, head.size()), head) << row.name;
    EXPECT_TRUE(running(pid)) << row.name;
    // The file must still exist after the attempt, in agreement with the "failed" on its line.
    EXPECT_TRUE(fake.exists(module)) << row.name;
    ++pid;
  }
}

}  // namespace
}  // namespace purgant::testing
