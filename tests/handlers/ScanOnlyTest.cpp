// Scan-only mode: every detector writes the lines of a normal run with "skipped (scan only)"
// where a change would be made, counts no removal, and leaves files, registry, processes and
// pending operations exactly as they were.
#include <gtest/gtest.h>

#include <memory>

#include "HandlerFixture.h"
#include "handlers/SoberDetectors.h"
#include "handlers/StanitDetector.h"
#include "script/ScriptDetector.h"
#include "support/MachineState.h"

namespace purgant::testing {
namespace {

using os::RootKey;

// Ending of a step line in scan-only mode, used where a normal run would write "done". It carries
// its own line break, so the expected strings append it directly and go straight on with the next
// line.
constexpr char kSkipped[] = "skipped (scan only)\r\n";

// Turns on scan-only mode in the shared cleaning state before the test body runs, so every
// detector built from cleaning() sees it. A call to restartServices() inside a test would replace
// the Cleaning object on which the flag was set.
class ScanOnlyTest : public HandlerFixture {
 protected:
  ScanOnlyTest() { cleaning().state.scanOnly = true; }

  // The counters live in the controller and the reboot flag in the cleaning state. Neither is part
  // of the fake machine, so comparing machineState() cannot show a change in them and they need
  // this separate check.
  void expectNothingCounted() {
    EXPECT_EQ(stats().repairedOrRemovedFiles, 0);
    EXPECT_EQ(stats().renamedFiles, 0);
    EXPECT_EQ(stats().terminatedProcesses, 0);
    EXPECT_FALSE(cleaning().state.rebootNeeded);
  }
};

// Two process findings and one file finding go through two detectors into a single console, and
// the whole text is compared at the end. The order of the clean() calls is therefore part of the
// expectation.
TEST_F(ScanOnlyTest, BuiltInHandlersWriteTheirStepsAsSkipped) {
  // Everything a Sober.J or W32/Stanit cleaning would touch, and files locked so that a
  // removal would have to be scheduled.
  addRunningProcess(100, u"C:\\WINDOWS\\system32\\jworm.exe");
  addRunningProcess(101, u"C:\\apps\\stanit.exe");
  fake.addFile(u"C:\\WINDOWS\\system32\\jworm.exe", std::string(400, 'x')).locked = true;
  // Only this one of the seven companion names expected below exists, yet each name gets a line:
  // the handler goes through its list without leaving out absent files.
  fake.addFile(u"C:\\WINDOWS\\system32\\dgsfzipp.gmx", "z");
  fake.addFile(u"C:\\apps\\stanit.exe", std::string(0x2000, 'S'));
  addRunEntry(RootKey::localMachine, kRunKey, u"jw", u"C:\\WINDOWS\\system32\\jworm.exe");
  // The snapshot must follow the last set-up call, because anything added to the fake later would
  // count as a difference in the comparison at the end.
  const std::string before = machineState(fake);

  SoberJDetector j(cleaning());
  StanitDetector stanit(cleaning());
  // The last member, true, marks the final process finding of this detector.
  j.clean(ctl(), ProcessFinding{100, u"C:\\WINDOWS\\system32\\jworm.exe", true});
  stanit.clean(ctl(), ProcessFinding{101, u"C:\\apps\\stanit.exe", true});
  // The same executable as process 101, this time as a file on disk. This takes the repair path,
  // which writes one repair step and none of the three warnings that go with the memory finding.
  stanit.clean(ctl(), FileFinding{u"C:\\apps\\stanit.exe", noHeaders});

  // Companion lines in the detector's own order. The console is compared as one string, so a
  // reordered name fails the test just as a missing one does.
  std::string companions;
  for (const char* name :
       {"dgsfzipp.gmx", "datamx.dam", "sysmms32.lla", "dgssxy.yoi", "nonrunso.ber", "Odin_Anon.Ger", "read.me"}) {
    companions += "deleting companion file C:\\WINDOWS\\system32\\" + std::string(name) + " ..." + kSkipped;
  }
  // Each finding closes with "was not removed (scan only)." in place of the success line. For
  // Sober.J the registry line comes before the companions, so the steps are expected in exactly
  // that order.
  EXPECT_EQ(console(), finding("Sober.J", " was found in memory !\r\n") + "terminating process ..." + kSkipped +
                           "removing executable ..." + kSkipped + "cleaning registry keys ..." + kSkipped + companions +
                           finding("Sober.J", " was not removed (scan only).\r\n") +
                           finding("W32/Stanit", " file infector was found in memory !\r\n") +
                           finding("WARNING ", "DO NOT RUN OR START ANY PROGRAMS!\r\n") +
                           finding("WARNING ", "DO NOT INTERRUPT THE SCANNING PROCESS!\r\n") +
                           finding("WARNING ", "AFTER COMPLETION RESCAN YOUR SYSTEM!\r\n") + "terminating process ..." +
                           kSkipped + finding("W32/Stanit", " was not removed (scan only).\r\n") +
                           finding("W32/Stanit", " was found in file C:\\apps\\stanit.exe !\r\n") +
                           "attempting to repair executable ..." + kSkipped +
                           finding("W32/Stanit", " was not removed (scan only).\r\n"));
  EXPECT_EQ(machineState(fake), before);
  EXPECT_TRUE(running(100));
  EXPECT_TRUE(running(101));
  expectNothingCounted();
}

// The file on disk holds nothing but the letter D, so the dropper verdict can come only from the
// headers carried in the finding. The byte counter of the fake then shows that the file was not
// read at all.
TEST_F(ScanOnlyTest, TheStanitDropperIsToldFromItsHeadersAndNotOpened) {
  // .text at file offset 0x200 with the entry point at its start.
  std::vector<std::uint8_t> b(0x400, 0);
  // A minimal PE image follows, built field by field. It starts with the "MZ" mark of the DOS
  // header.
  b[0] = 'M';
  b[1] = 'Z';
  // Offset 60 of the DOS header holds the position of the NT headers, here 0x80. The offsets
  // written next are counted from there.
  fake::putLe32(b, 60, 0x80);
  // The signature "PE" followed by two zero bytes, read as a little-endian number.
  fake::putLe32(b, 0x80, 0x00004550);
  // The file header starts at 0x84, after the signature. Its section count is at 0x86, and the
  // size of the optional header is at 0x94.
  fake::putLe16(b, 0x86, 1);
  fake::putLe16(b, 0x94, 224);
  // The optional header starts at 0x98 with the magic number of a 32-bit image. Its entry point
  // address is 16 bytes further on.
  fake::putLe16(b, 0x98, 0x10B);
  fake::putLe32(b, 0x98 + 16, 0x1000);
  // The section table follows the optional header directly: 0x98 + 224 = 0x178. Its single entry
  // takes 40 bytes and so ends at 0x1A0, well inside the buffer.
  const std::size_t section = 0x98 + 224;
  // Virtual size, virtual address and raw size of the section, all 0x1000. With raw data at 0x200,
  // the entry point maps to file offset 0x1000 - 0x1000 + 0x200 = 0x200, the first byte of the
  // section.
  for (const std::size_t field : {8, 12, 16}) fake::putLe32(b, section + field, 0x1000);
  fake::putLe32(b, section + 20, 0x200);
  pe::ExecutableHeaders headers;
  // The finding carries the headers as three separate pieces, so each is cut from the buffer at
  // the offset where it was written above.
  std::copy_n(b.begin(), headers.dos.size(), headers.dos.begin());
  std::copy_n(b.begin() + 0x80, headers.nt.size(), headers.nt.begin());
  headers.sectionTable.assign(b.begin() + section, b.begin() + section + 40);
  // Stops the test here if the headers are not recognised, since the console text expected below
  // applies to a dropper only.
  ASSERT_TRUE(StanitDetector::isDropper(headers));
  fake.addFile(u"C:\\apps\\drop.exe", std::string(0x1200, 'D'));
  const std::string before = machineState(fake);
  // Taken after the snapshot. machineState() runs once more before the counter is compared, so
  // that helper must not add to bytesRead().
  const std::uint64_t read = fake.bytesRead();

  StanitDetector(cleaning()).clean(ctl(), FileFinding{u"C:\\apps\\drop.exe", headers});

  // The dropper verdict is written on the repair line itself, ahead of the skipped removal. No
  // closing "was not removed" line follows, unlike the repair case in the test above.
  EXPECT_EQ(console(), finding("W32/Stanit", " was found in file C:\\apps\\drop.exe !\r\n") +
                           "attempting to repair executable ...file is dropper, removing executable ..." + kSkipped);
  EXPECT_EQ(machineState(fake), before);
  EXPECT_EQ(fake.bytesRead(), read);
  expectNothingCounted();
}

// Every kind of script action: file lines for the files that are there, hosts and INI
// lines whenever the block reaches them, one registry line, the processes named.
TEST_F(ScanOnlyTest, ScriptActionsWriteTheirStepsAsSkipped) {
  // Both signatures are default-built, and the first of them is the memory signature. A block that
  // has one keeps its executables at a memory finding, so the "removing executables" line below
  // depends on its being empty.
  ScriptDetector worm(
      cleaning(), SignatureDescriptor{}, SignatureDescriptor{}, u"Worm", u"X",
      {action(ActionCode::killProcess, {u"%infected_processes%", u"helper.exe"}),
       action(ActionCode::removeFile, {u"%infected_file%", u"C:\\WINDOWS\\there.tmp", u"C:\\WINDOWS\\missing.tmp"}),
       action(ActionCode::renameFile, {}, {{u"old_value", u"C:\\d\\a.exe"}, {u"new_value", u"C:\\d\\a.vir"}}),
       action(ActionCode::renameFile, {}, {{u"old_value", u"C:\\d\\gone.exe"}, {u"new_value", u"C:\\d\\g.vir"}}),
       action(ActionCode::cleanWinIni, {u"%infected_file%"}), action(ActionCode::cleanSystemIni, {u"x.exe"}),
       action(ActionCode::removeFromHosts, {u"bad.example"}), action(ActionCode::restoreHosts),
       action(ActionCode::removeRunReg, {u"x.exe"}),
       action(ActionCode::removeRegKey, {u"HKEY_LOCAL_MACHINE\\Software\\Worm"}),
       action(ActionCode::removeRegValue, {u"v"}, {{u"key", u"HKEY_LOCAL_MACHINE\\Software\\Keep"}}),
       action(ActionCode::replaceRegValue, {},
              {{u"key", u"HKEY_LOCAL_MACHINE\\Software\\Keep"},
               {u"value_name", u"shell"},
               {u"old_value", u"x.exe"},
               {u"new_value", u"explorer.exe"}}),
       action(ActionCode::addRegKey, {u"HKEY_LOCAL_MACHINE\\Software\\New"}),
       action(ActionCode::addRegValue, {},
              {{u"key", u"HKEY_LOCAL_MACHINE\\Software\\Keep"}, {u"value", u"added"}, {u"data", u"1"}})});
  // Process 20 is the one listed in the finding. Process 21 is reached only through the name
  // helper.exe in the first action, and both share a single console line.
  addRunningProcess(20, u"C:\\d\\x.exe");
  addRunningProcess(21, u"C:\\WINDOWS\\helper.exe");
  fake.addFile(u"C:\\d\\x.exe", "x").locked = true;
  fake.addFile(u"C:\\d\\a.exe", "a");
  fake.addFile(u"C:\\WINDOWS\\there.tmp", "t");
  fake.addFile(u"C:\\WINDOWS\\win.ini", "[windows]\r\nload=C:\\d\\x.exe\r\n");
  fake.addFile(u"C:\\WINDOWS\\system.ini", "[boot]\r\nshell=Explorer.exe x.exe\r\n");
  fake.addFile(u"C:\\WINDOWS\\system32\\drivers\\etc\\hosts", "127.0.0.1 localhost\r\n10.0.0.1 bad.example\r\n");
  addRunEntry(RootKey::localMachine, kRunKey, u"x", u"C:\\d\\x.exe");
  // Gives the registry actions something to change: a key to remove, a value to remove and one to
  // replace. Without these targets an unchanged snapshot would prove little.
  fake.addKey(RootKey::localMachine, u"Software\\Worm");
  fake.setString(RootKey::localMachine, u"Software\\Keep", u"v", u"1");
  fake.setString(RootKey::localMachine, u"Software\\Keep", u"shell", u"x.exe");
  const std::string before = machineState(fake);

  InfectedProcessList list;
  list.detector = &worm;
  list.add(u"C:\\d\\x.exe", 20);
  // The process finding is the first of the block and takes in the fixed targets. The file finding
  // after it must leave them out.
  worm.clean(ctl(), ProcessListFinding{list});
  worm.clean(ctl(), FileFinding{u"C:\\d\\x.exe", noHeaders});

  // Lines that appear at the first finding only. C:\WINDOWS\missing.tmp and C:\d\gone.exe do not
  // exist and get no line, whereas the INI and hosts lines do not depend on a match.
  const std::string fixedTargets = std::string("deleting companion file C:\\WINDOWS\\there.tmp ...") + kSkipped +
                                   "renaming C:\\d\\a.exe to C:\\d\\a.vir ..." + kSkipped +
                                   "cleaning \"win.ini\" file ..." + kSkipped + "cleaning \"system.ini\" file ..." +
                                   kSkipped + "cleaning \"hosts\" file ..." + kSkipped +
                                   "restoring \"hosts\" file ..." + kSkipped;
  // The win.ini line comes back at the second finding because its argument is the infected file,
  // while system.ini names a fixed x.exe and does not. The six registry actions share one line per
  // finding.
  EXPECT_EQ(console(), finding("Worm.X", " was found in memory !\r\n") + "terminating processes ..." + kSkipped +
                           "removing executables ..." + kSkipped + fixedTargets + "cleaning registry keys ..." +
                           kSkipped + finding("Worm.X", " was not removed (scan only).\r\n") +
                           finding("Worm.X", " was found in file C:\\d\\x.exe !\r\n") + "removing executable ..." +
                           kSkipped + "cleaning \"win.ini\" file ..." + kSkipped + "cleaning registry keys ..." +
                           kSkipped + finding("Worm.X", " was not removed (scan only).\r\n"));
  EXPECT_EQ(machineState(fake), before);
  EXPECT_TRUE(running(20));
  EXPECT_TRUE(running(21));
  expectNothingCounted();
}

}  // namespace
}  // namespace purgant::testing
