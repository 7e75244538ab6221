// The script action executor: what a script block's finding writes and does, at the first
// finding of the block and at later ones.
#include <gtest/gtest.h>

#include <algorithm>

#include <memory>

#include "HandlerFixture.h"
#include "script/ActionExecutor.h"
#include "script/ScriptDetector.h"

namespace purgant::testing {
namespace {

using os::RootKey;
using Named = std::map<std::u16string, std::u16string>;

// Ends the processes listed in the finding. The placeholder is filled in when the block is
// cleaned, so one action serves many findings.
const ScriptAction kKill = action(ActionCode::killProcess, {u"%infected_processes%"});
// Removes the infected object itself. It shows on the "removing executable" line and not as a
// companion file.
const ScriptAction kRemoveInfected = action(ActionCode::removeFile, {u"%infected_file%"});

// A filled-in descriptor. The tests call clean() directly and scan nothing, so its values are
// matched against no data; what counts is that it differs from a default-built one.
SignatureDescriptor someSignature() {
  SignatureDescriptor d;
  d.head = {1, 2, 3, 4, 5};
  d.anchor = 0xC0AB;
  d.length = 40;
  d.anchorOffset = 10;
  d.crc = 0x12345678;
  return d;
}

// Builds script blocks and hands them findings directly, without a scan. The detectors keep state
// between findings, so a test that needs a first finding must build a new block.
class ScriptActionsTest : public HandlerFixture {
 protected:
  // A block with a file signature, and a memory signature when asked.
  std::unique_ptr<ScriptDetector> block(const char16_t* base, const char16_t* variant,
                                        std::vector<ScriptAction> actions, bool memorySignature = false) {
    // The memory signature comes first and the file signature second. A default-built descriptor
    // stands for a block without a memory signature.
    return std::make_unique<ScriptDetector>(cleaning(), memorySignature ? someSignature() : SignatureDescriptor{},
                                            someSignature(), base, variant, std::move(actions));
  }
  void cleanFile(ScriptDetector& d, const std::u16string& path) { d.clean(ctl(), FileFinding{path, noHeaders}); }
  // Memory finding in the given processes (each running its module).
  void cleanMemory(ScriptDetector& d, const std::vector<std::pair<std::uint32_t, std::u16string>>& processes) {
    // Lists the processes in the order given, under the detector that is then asked to clean them.
    // The list lives on the stack until clean() has returned.
    InfectedProcessList list;
    list.detector = &d;
    for (const auto& [id, path] : processes) list.add(path, id);
    d.clean(ctl(), ProcessListFinding{list});
  }
  // The console only grows, so a test notes its length and later compares just the tail. If 120
  // characters were written, mark() gives 120 and since(120) starts with the next one.
  std::size_t mark() const { return console().size(); }
  std::string since(std::size_t at) const { return console().substr(at); }
};

// The block also holds a kill action, but a file finding lists no processes, so no "terminating"
// line is expected.
TEST_F(ScriptActionsTest, FileFindingRemovesTheFileAndNothingElse) {
  auto agent = block(u"TR", u"Agent.imh", {kKill, kRemoveInfected});
  fake.addFile(u"C:\\t\\tool.exe", std::string(400, 'a'));

  cleanFile(*agent, u"C:\\t\\tool.exe");

  EXPECT_EQ(console(), finding("TR.Agent.imh", " was found in file C:\\t\\tool.exe !\r\n") +
                           "removing executable ...done\r\n" +
                           finding("TR.Agent.imh", " was successfully removed.\r\n"));
  EXPECT_FALSE(fake.exists(u"C:\\t\\tool.exe"));
  EXPECT_EQ(stats().repairedOrRemovedFiles, 1);
  // The flag reads 0 once a finding has been cleaned. Later findings of the same block then pass
  // over the fixed targets, as SecondFindingOfTheSameBlock shows.
  EXPECT_EQ(agent->firstClean(), 0);
}

// Removing the infected file does not depend on a REMOVE_FILE action: with an empty block the file
// is still deleted and the usual three lines are written.
TEST_F(ScriptActionsTest, BlockWithoutActions) {
  auto bare = block(u"TR", u"Bare", {});
  fake.addFile(u"C:\\t\\bare.exe", "b");
  cleanFile(*bare, u"C:\\t\\bare.exe");
  // A file that is gone by the time it is cleaned: the removal fails.
  cleanFile(*bare, u"C:\\t\\gone.exe");
  EXPECT_EQ(console(), finding("TR.Bare", " was found in file C:\\t\\bare.exe !\r\n") +
                           "removing executable ...done\r\n" + finding("TR.Bare", " was successfully removed.\r\n") +
                           finding("TR.Bare", " was found in file C:\\t\\gone.exe !\r\n") +
                           "removing executable ...failed\r\n" + finding("TR.Bare", " was successfully removed.\r\n"));
}

// Two processes with different modules are handled as one finding: one heading, one line for
// ending them and one for removing both files, with the wording in the plural.
TEST_F(ScriptActionsTest, MemoryFindingInTwoProcesses) {
  auto agent = block(u"TR", u"Agent.imh", {kKill, kRemoveInfected});
  for (const auto& [id, path] : {std::pair{10u, u"C:\\a\\one.exe"}, std::pair{11u, u"C:\\a\\two.dll"}}) {
    addRunningProcess(id, path);
    fake.addFile(path, "m");
  }
  // Not in the finding, so it must survive. This shows that the placeholder covers the listed
  // processes and not everything that runs.
  addRunningProcess(12, u"C:\\a\\bystander.exe");

  cleanMemory(*agent, {{10, u"C:\\a\\one.exe"}, {11, u"C:\\a\\two.dll"}});

  EXPECT_EQ(console(), finding("TR.Agent.imh", " was found in memory !\r\n") +
                           "terminating processes ...done\r\n"
                           "removing executables ...done\r\n" +
                           finding("TR.Agent.imh", " was successfully removed.\r\n"));
  EXPECT_FALSE(running(10));
  EXPECT_FALSE(running(11));
  EXPECT_TRUE(running(12));
  EXPECT_EQ(stats().terminatedProcesses, 2);
  EXPECT_FALSE(fake.exists(u"C:\\a\\one.exe"));
  EXPECT_FALSE(fake.exists(u"C:\\a\\two.dll"));
}

// With a memory signature the same two actions end the process but leave its file alone, and no
// "removing executable" line is written. The infected object is then dealt with by file findings
// only.
TEST_F(ScriptActionsTest, MemorySignatureBlocksKeepTheirExecutables) {
  auto induc = block(u"W32", u"Induc.A", {kKill, kRemoveInfected}, /*memorySignature=*/true);
  addRunningProcess(20, u"C:\\a\\dev.exe");
  fake.addFile(u"C:\\a\\dev.exe", "m");
  cleanMemory(*induc, {{20, u"C:\\a\\dev.exe"}});
  // A single process gives the singular wording "terminating process", unlike the tests with two
  // or more.
  EXPECT_EQ(console(), finding("W32.Induc.A", " was found in memory !\r\n") + "terminating process ...done\r\n" +
                           finding("W32.Induc.A", " was successfully removed.\r\n"));
  EXPECT_FALSE(running(20));
  EXPECT_TRUE(fake.exists(u"C:\\a\\dev.exe"));
}

// Names are compared without regard to case, so explorer.exe also ends Explorer.EXE. The
// placeholder is recognised in capitals too.
TEST_F(ScriptActionsTest, KillProcessByNameEndsEveryExplorer) {
  // Only the first KILL_PROCESS line counts.
  auto worm = block(u"Worm", u"X",
                    {action(ActionCode::killProcess, {u"explorer.exe", u"%INFECTED_PROCESSES%"}),
                     action(ActionCode::killProcess, {u"other.exe"})});
  addRunningProcess(30, u"C:\\WINDOWS\\explorer.exe");
  addRunningProcess(31, u"C:\\WINDOWS\\Explorer.EXE");
  addRunningProcess(32, u"C:\\a\\infected.exe");
  addRunningProcess(33, u"C:\\a\\other.exe");
  fake.addFile(u"C:\\a\\infected.exe", "m");

  // The infected process is an explorer too: it is ended once.
  cleanMemory(*worm, {{32, u"C:\\a\\infected.exe"}, {30, u"C:\\WINDOWS\\explorer.exe"}});

  // The executables line appears although the block has no REMOVE_FILE action, so a memory finding
  // removes its files by default, as a file finding does.
  EXPECT_EQ(console(), finding("Worm.X", " was found in memory !\r\n") +
                           "terminating processes ...done\r\n"
                           "removing executables ...done\r\n" +
                           finding("Worm.X", " was successfully removed.\r\n"));
  EXPECT_FALSE(running(30));
  EXPECT_FALSE(running(31));
  EXPECT_FALSE(running(32));
  EXPECT_TRUE(running(33));
  // Processes 30, 31 and 32. Number 30 qualifies twice, by name and as a listed process, but
  // counts once.
  EXPECT_EQ(stats().terminatedProcesses, 3);
}

// Fixed targets are handled at the first finding only; the infected object and every
// "%infected_file%" argument at each finding; the registry line after every finding.
TEST_F(ScriptActionsTest, SecondFindingOfTheSameBlock) {
  // Mixes fixed targets with placeholders, partly on the same action, so the two kinds must be
  // told apart argument by argument. The bare HKEY_LOCAL_MACHINE has no subkey part; it must not
  // keep the valid key beside it from being removed.
  auto netsky = block(
      u"Worm", u"NetSky.P",
      {kKill, kRemoveInfected,
       action(ActionCode::removeFile, {u"C:\\WINDOWS\\fvprotect.exe", u"C:\\WINDOWS\\zipped.tmp"}),
       action(ActionCode::removeRunReg, {u"fvprotect.exe", u"%Infected_File%"}),
       action(ActionCode::removeRegKey, {u"HKEY_LOCAL_MACHINE\\Software\\NetSky", u"HKEY_LOCAL_MACHINE"}),
       action(ActionCode::cleanWinIni, {u"%infected_file%"}), action(ActionCode::cleanSystemIni, {u"fvprotect.exe"})});
  fake.addFile(u"C:\\WINDOWS\\fvprotect.exe", "c");
  fake.addFile(u"C:\\WINDOWS\\zipped.tmp", "c");
  fake.addFile(u"C:\\d\\first.exe", "i");
  fake.addFile(u"C:\\d\\second.exe", "i");
  fake.addKey(RootKey::localMachine, u"Software\\NetSky");
  // One entry for each of the two infected files, so both findings have something of their own to
  // take out of win.ini.
  fake.addFile(u"C:\\WINDOWS\\win.ini", "[windows]\r\nload=C:\\d\\first.exe\r\nrun=C:\\d\\second.exe\r\n");
  fake.addFile(u"C:\\WINDOWS\\system.ini", "[boot]\r\nshell=Explorer.exe fvprotect.exe\r\n");
  addRunEntry(RootKey::localMachine, kRunKey, u"fv", u"C:\\WINDOWS\\fvprotect.exe");
  addRunEntry(RootKey::localMachine, kRunKey, u"second", u"C:\\d\\second.exe");

  cleanFile(*netsky, u"C:\\d\\first.exe");
  // The lines do not follow the order of the actions in the block. The registry actions stand
  // before the INI actions there, but their shared line is written last, after all file work.
  EXPECT_EQ(console(), finding("Worm.NetSky.P", " was found in file C:\\d\\first.exe !\r\n") +
                           "removing executable ...done\r\n" + companionLine("C:\\WINDOWS\\fvprotect.exe") +
                           companionLine("C:\\WINDOWS\\zipped.tmp") +
                           "cleaning \"win.ini\" file ...done\r\n"
                           "cleaning \"system.ini\" file ...done\r\n"
                           "cleaning registry keys ...done\r\n" +
                           finding("Worm.NetSky.P", " was successfully removed.\r\n"));
  EXPECT_FALSE(fake.exists(u"C:\\WINDOWS\\fvprotect.exe"));
  EXPECT_FALSE(hasValue(RootKey::localMachine, kRunKey, u"fv"));
  EXPECT_EQ(fake.key(RootKey::localMachine, u"Software\\NetSky"), nullptr);

  // The companions come back; the second finding leaves them alone but still removes the
  // infected file and its own start-up entry, which follows the fixed name on the line.
  fake.addFile(u"C:\\WINDOWS\\fvprotect.exe", "c");
  fake.addKey(RootKey::localMachine, u"Software\\NetSky");
  // Taken after the companions were put back, right before the second finding, so that the
  // comparison below sees only what that finding writes.
  const std::size_t at = mark();
  cleanFile(*netsky, u"C:\\d\\second.exe");
  // No companion line and no system.ini line, since their arguments are fixed names. win.ini and
  // the registry remain because each has an infected-file argument.
  EXPECT_EQ(since(at), finding("Worm.NetSky.P", " was found in file C:\\d\\second.exe !\r\n") +
                           "removing executable ...done\r\n"
                           "cleaning \"win.ini\" file ...done\r\n"
                           "cleaning registry keys ...done\r\n" +
                           finding("Worm.NetSky.P", " was successfully removed.\r\n"));
  EXPECT_FALSE(fake.exists(u"C:\\d\\second.exe"));
  EXPECT_TRUE(fake.exists(u"C:\\WINDOWS\\fvprotect.exe"));
  EXPECT_NE(fake.key(RootKey::localMachine, u"Software\\NetSky"), nullptr);
  EXPECT_FALSE(hasValue(RootKey::localMachine, kRunKey, u"second"));
  // first.exe, fvprotect.exe and zipped.tmp at the first finding and second.exe at the second. The
  // companion that came back is not counted again.
  EXPECT_EQ(stats().repairedOrRemovedFiles, 4);
}

// The first rename gives its folder separately, so C:\d and a.exe are joined to C:\d\a.exe. The
// second gives full paths to a file that does not exist and must leave neither a line nor a
// record.
TEST_F(ScriptActionsTest, RenameHostsAndPopup) {
  auto r = block(
      u"TR", u"R",
      {action(ActionCode::renameFile, {},
              {{u"directory", u"C:\\d"}, {u"old_value", u"a.exe"}, {u"new_value", u"b.exe"}}),
       action(ActionCode::renameFile, {}, {{u"old_value", u"C:\\d\\missing.exe"}, {u"new_value", u"C:\\d\\x.exe"}}),
       action(ActionCode::removeFromHosts, {u"10.0.0.1", u"nothing.example"}), action(ActionCode::restoreHosts),
       action(ActionCode::showPopupInfo, {u"Please restart."})});
  fake.addFile(u"C:\\d\\a.exe", "a");
  fake.addFile(u"C:\\t\\r1.exe", "r");
  fake.addFile(u"C:\\t\\r2.exe", "r");
  fake.addFile(u"C:\\WINDOWS\\system32\\drivers\\etc\\hosts", "127.0.0.1 localhost\r\n10.0.0.1 bad\r\n");

  cleanFile(*r, u"C:\\t\\r1.exe");
  // The popup leaves no trace in the console here, as it goes to a message box while the run is
  // not silent.
  EXPECT_EQ(console(), finding("TR.R", " was found in file C:\\t\\r1.exe !\r\n") +
                           "removing executable ...done\r\n"
                           "renaming C:\\d\\a.exe to C:\\d\\b.exe ...done\r\n"
                           "cleaning \"hosts\" file ...done\r\n"
                           "restoring \"hosts\" file ...done\r\n" +
                           finding("TR.R", " was successfully removed.\r\n"));
  EXPECT_TRUE(fake.exists(u"C:\\d\\b.exe"));
  EXPECT_FALSE(fake.exists(u"C:\\d\\a.exe"));
  EXPECT_EQ(stats().renamedFiles, 1);

  cleanFile(*r, u"C:\\t\\r2.exe");
  const auto boxes = fake.messageBoxes();
  // Must stop the test on a mismatch, because boxes[1] is read next and would not exist with a
  // single box.
  ASSERT_EQ(boxes.size(), 2u) << "the popup shows at every finding";
  EXPECT_EQ(boxes[1].text, u"Please restart.");
  ASSERT_TRUE(boxes[1].caption.has_value());
  EXPECT_EQ(*boxes[1].caption, u"purgant");
  EXPECT_EQ(boxes[1].type, os::MB_OK);

  // The record has the rename with both names (the missing file was not acted on).
  const auto actions = stats().record.actions();
  const auto rename =
      std::find_if(actions.begin(), actions.end(), [](const ActionItem& a) { return a.kind == ActionKind::rename; });
  // Guards the iterator before it is dereferenced.
  ASSERT_NE(rename, actions.end());
  EXPECT_EQ(rename->path, u"C:\\d\\a.exe");
  EXPECT_EQ(rename->newPath, u"C:\\d\\b.exe");
  EXPECT_EQ(rename->outcome, ActionOutcome::done);
  // One record after two findings: the rename is a fixed target and was not tried again at the
  // second one.
  EXPECT_EQ(
      std::count_if(actions.begin(), actions.end(), [](const ActionItem& a) { return a.kind == ActionKind::rename; }),
      1);

  // A silent run never waits for a click: the text goes to the console instead.
  ctl().setSilent(1);
  fake.addFile(u"C:\\t\\r3.exe", "r");
  cleanFile(*r, u"C:\\t\\r3.exe");
  // Still two boxes after the third finding, so the silent run added none.
  EXPECT_EQ(fake.messageBoxes().size(), 2u);
  EXPECT_NE(console().find("- Message: Please restart.\r\n"), std::string::npos) << console();
}

// Files that can be neither removed nor scheduled (locked, and the delayed operation
// refused as without administrator rights): every file line ends in "failed".
TEST_F(ScriptActionsTest, RefusedRemovalsAndRenamesEndTheirLinesInFailed) {
  auto worm =
      block(u"Worm", u"F",
            {kRemoveInfected, action(ActionCode::removeFile, {u"C:\\WINDOWS\\fvprotect.exe"}),
             action(ActionCode::renameFile, {}, {{u"old_value", u"C:\\d\\a.exe"}, {u"new_value", u"C:\\d\\a.vir"}})});
  // Without this refusal a locked file could be put down for removal at the next start, and the
  // lines would not end in "failed".
  fake.refuseDelayedMoves();
  for (const char16_t* path : {u"C:\\d\\first.exe", u"C:\\WINDOWS\\fvprotect.exe", u"C:\\d\\a.exe"}) {
    fake.addFile(path, "x").locked = true;
  }

  cleanFile(*worm, u"C:\\d\\first.exe");

  // A failed step does not stop the block: the companion and the rename are still tried after the
  // infected file could not be removed. The outcome is told by each step line, not by the closing
  // line.
  EXPECT_EQ(console(), finding("Worm.F", " was found in file C:\\d\\first.exe !\r\n") +
                           "removing executable ...failed\r\n"
                           "deleting companion file C:\\WINDOWS\\fvprotect.exe ...failed\r\n"
                           "renaming C:\\d\\a.exe to C:\\d\\a.vir ...failed\r\n" +
                           finding("Worm.F", " was successfully removed.\r\n"));
  EXPECT_EQ(stats().repairedOrRemovedFiles, 0);
  EXPECT_EQ(stats().renamedFiles, 0);
  // The reboot flag stays down because no delayed operation was accepted; the empty list of
  // pending moves below confirms it.
  EXPECT_FALSE(cleaning().state.rebootNeeded);
  EXPECT_TRUE(fake.pendingMoves().empty());
}

// splitKeyPath() cuts at the first backslash, so the subkey keeps its own backslashes. Without any
// backslash it returns false. applicationTitle() drops the folder and the extension and leaves a
// bare name as it is.
TEST(ScriptActionHelpers, SplitKeyPathAndTitle) {
  std::u16string root, subkey;
  EXPECT_TRUE(splitKeyPath(u"HKEY_CLASSES_ROOT\\CLSID\\{1}\\x", root, subkey));
  EXPECT_EQ(root, u"HKEY_CLASSES_ROOT");
  EXPECT_EQ(subkey, u"CLSID\\{1}\\x");
  EXPECT_FALSE(splitKeyPath(u"HKEY_LOCAL_MACHINE", root, subkey));
  EXPECT_EQ(applicationTitle(u"C:\\Program Files\\Purgant\\purgant.exe"), u"purgant");
  EXPECT_EQ(applicationTitle(u"tool"), u"tool");
}

}  // namespace
}  // namespace purgant::testing
