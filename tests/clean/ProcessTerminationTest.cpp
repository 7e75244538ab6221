// terminateProcess, terminateProcesses and findProcessesByName on the in-memory Windows.
#include <functional>

#include "CleanFixture.h"

namespace purgant::testing {
namespace {

using ProcessTermination = CleanTest;

// Registers a process with one module, whose path is what the searches by name see. The returned
// reference lets a test set the flags that make the process refuse something.
fake::FakeProcess& addRunning(fake::FakeWindows& w, std::uint32_t id, const std::u16string& path) {
  return w.addProcess(id, {fake::FakeModule{path, 0x400000, 0, std::vector<std::uint8_t>(64)}});
}

TEST_F(ProcessTermination, EndsOneProcessWhenItCanBeOpenedEndedAndWaitedFor) {
  struct Case {
    const char* name;
    std::function<void(fake::FakeProcess&)> setUp;
    // The same number is expected as the return value and as the count of ended processes, since a
    // single process is either counted once or not at all.
    int result;
    bool running;  // afterwards
    bool lowered;  // set to idle priority
  };
  // The rows follow the order of the steps. A process that cannot be opened never reaches the
  // priority change. A refused priority change does not stop the termination. The last two fail
  // after the priority was lowered, and it stays lowered.
  const Case cases[] = {
      {"ordinary process", [](auto&) {}, 1, false, true},
      {"cannot be opened", [](auto& p) { p.denyOpen = true; }, 0, true, false},
      {"priority cannot be lowered: ended all the same", [](auto& p) { p.denyPriority = true; }, 1, false, false},
      {"refuses termination", [](auto& p) { p.refuseTerminate = true; }, 0, true, true},
      {"still running after the wait", [](auto& p) { p.exitsLate = true; }, 0, true, true},
  };
  for (const Case& c : cases) {
    // A new Windows for each row keeps the flags, the counter and the open handles of one case out
    // of the next.
    fake::FakeWindows w;
    c.setUp(addRunning(w, 40, u"C:\\evil.exe"));
    CleanOps ps(w);
    TestSink s;
    ScanController ctl(s, w, ControllerParts{});
    EXPECT_EQ(ps.terminateProcess(ctl, 40), c.result) << c.name;
    EXPECT_EQ(ctl.statistics().terminatedProcesses.load(), c.result) << c.name;
    EXPECT_EQ(w.process(40)->running, c.running) << c.name;
    // 0x20 is the class expected when nothing changed it.
    EXPECT_EQ(w.process(40)->priorityClass, c.lowered ? os::IDLE_PRIORITY_CLASS : 0x20u) << c.name;
    EXPECT_EQ(w.openHandleCount(), 0u) << c.name << ": every handle is closed";
  }
  EXPECT_EQ(services->terminateProcess(controller, 99), 0) << "no such process";
}

TEST_F(ProcessTermination, EndsAListInParallelAndCountsEachSuccess) {
  InfectedProcessList list;
  // An empty list must come back without a wait and without a count; the total of 2 below includes
  // this call.
  services->terminateAll(controller, list);
  for (std::uint32_t id : {10u, 11u, 12u}) {
    addRunning(windows, id, u"C:\\x.exe");
    list.processes.push_back({u"C:\\x.exe", id});
  }
  // The refusing process stands in the middle of the list, so the one after it shows that a
  // failure does not stop the others. The count is 2 of 3.
  windows.process(11)->refuseTerminate = true;
  services->terminateAll(controller, list);
  EXPECT_EQ(statistics().terminatedProcesses.load(), 2);
  EXPECT_FALSE(windows.process(10)->running);
  EXPECT_TRUE(windows.process(11)->running);
  EXPECT_FALSE(windows.process(12)->running);
}

TEST_F(ProcessTermination, WaitsForMoreThan64ThreadsAndCountsAProcessOnce) {
  InfectedProcessList list;
  // Ids 100 to 229 make 130 processes. WaitForMultipleObjects takes at most 64 handles, so a
  // thread for each process needs several waits: 64, 64 and 2 if the groups are full.
  for (std::uint32_t id = 100; id < 230; ++id) {
    addRunning(windows, id, u"C:\\x.exe");
    list.processes.push_back({u"C:\\x.exe", id});
  }
  // This is entry 131 for process 100, which is already listed. The total must stay 130, so either
  // entry may end the process but only one is counted.
  list.processes.push_back({u"C:\\x.exe", 100});  // listed twice
  services->terminateAll(controller, list);
  EXPECT_EQ(statistics().terminatedProcesses.load(), 130);
  for (std::uint32_t id = 100; id < 230; ++id) EXPECT_FALSE(windows.process(id)->running) << "process " << id;
  EXPECT_EQ(windows.openHandleCount(), 0u);
}

TEST_F(ProcessTermination, EndsProcessesItselfWhenNoThreadCanBeStarted) {
  InfectedProcessList list;
  for (std::uint32_t id : {10u, 11u}) {
    addRunning(windows, id, u"C:\\x.exe");
    list.processes.push_back({u"C:\\x.exe", id});
  }
  // Without threads the caller has to do the work itself, one process after another, with the same
  // result and the same count.
  windows.failThreadCreation();
  services->terminateAll(controller, list);
  EXPECT_EQ(statistics().terminatedProcesses.load(), 2);
}

// One search on one version of Windows. The records are compared as a list, so their order counts
// as well.
struct FindCase {
  const char* version;
  std::u16string name;
  std::vector<std::pair<std::u16string, std::uint32_t>> found;  // path and id of each record
};

TEST_F(ProcessTermination, FindsProcessesByTheFileNameOfTheirExecutable) {
  const FindCase cases[] = {
      // Tool-help wide names are bare file names; the record holds the caller's name.
      {"winxp", u"EVIL.EXE", {{u"EVIL.EXE", 20}, {u"EVIL.EXE", 22}}},
      // Windows 9x/ME gives full paths: the part after the last backslash is compared.
      {"win98", u"EVIL.EXE", {{u"EVIL.EXE", 20}, {u"EVIL.EXE", 22}}},
      // The process-status back end records the base name as the system reports it.
      {"nt40", u"EVIL.EXE", {{u"evil.exe", 20}, {u"Evil.exe", 22}}},
      {"winxp", u"none.exe", {}},
      {"win98", u"notepad.exe", {{u"notepad.exe", 21}}},
  };
  for (const FindCase& c : cases) {
    fake::FakeWindows w;
    w.setVersion(c.version);
    addRunning(w, 20, u"C:\\windows\\evil.exe");
    addRunning(w, 21, u"C:\\WINDOWS\\NOTEPAD.EXE");
    addRunning(w, 22, u"D:\\Evil.exe");
    addRunning(w, 23, u"evil.exe");                      // no folder: skipped on Windows 9x/ME
    addRunning(w, 24, u"C:\\evil.exe").denyOpen = true;  // skipped by the process-status back end
    // Processes 23 and 24 each test a rule of one system and exist only there. Left in place
    // elsewhere they would match by name: on winxp, for instance, 23 is an ordinary evil.exe. So
    // winxp sees 20 to 22, win98 also 23, and nt40 also 24.
    if (std::string(c.version) != "nt40") w.removeProcess(24);
    if (std::string(c.version) != "win98") w.removeProcess(23);
    CleanOps ps(w);
    InfectedProcessList list;
    ps.findProcessesByName(c.name, list);
    std::vector<std::pair<std::u16string, std::uint32_t>> found;
    for (const auto& p : list.processes) found.emplace_back(p.path, p.processId);
    EXPECT_EQ(found, c.found) << c.version << " " << toUtf8(c.name);
  }
}

TEST_F(ProcessTermination, FindsNothingWithoutTheEnumerationFunctions) {
  // The export is taken away before the version is set and the search begins. Process 20 would
  // match by name, so an empty list can only come from the missing function.
  windows.removeExport(u"KERNEL32.DLL", "Process32NextW");
  useVersion("winxp");
  addRunning(windows, 20, u"C:\\evil.exe");
  InfectedProcessList list;
  services->findProcessesByName(u"evil.exe", list);
  EXPECT_TRUE(list.processes.empty());
}

}  // namespace
}  // namespace purgant::testing
