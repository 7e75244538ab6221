// Process and module enumeration on each back end: what the records hold, the caps, and
// that every step gives back the handles it opened.
#include <gtest/gtest.h>

#include "base/Text.h"
#include "memory/MemoryTestKit.h"

namespace purgant::testing {
namespace {

using fake::FakeWindows;

// Runs the process and module lists of each back end against a fake Windows and checks the
// records, the limits and the handles. The walk opens the process list, steps through it, opens a
// module list for each process in turn, closes everything and returns what it saw in this struct.
// Separate tests step by hand where they need to change the fake system between opening a list and
// walking it.
struct Walked {
  std::vector<std::pair<std::uint32_t, std::u16string>> processes;
  std::vector<std::vector<ModuleRecord>> modules;  // per process that could be listed
  bool firstProcessOk = false;
  std::uint32_t firstProcessId = 0;
};

Walked walk(MemoryScanner& scanner) {
  Walked w;
  auto list = scanner.openProcessList();
  if (!list) return w;
  ProcessRecord p;
  // The result is noted but does not stop the walk, because a failed first step can still leave
  // later processes to visit.
  w.firstProcessOk = scanner.firstProcess(*list, p);
  w.firstProcessId = p.processId;
  do {
    // In a do-while loop, continue jumps to the condition, so nextProcess still runs and the walk
    // moves on past the idle process.
    if (p.processId == 0) continue;
    w.processes.emplace_back(p.processId, p.name);
    auto modules = scanner.openModuleList(p.processId);
    // The process is already recorded by now, so modules can be shorter than processes and their
    // indexes then no longer match.
    if (!modules) continue;
    std::vector<ModuleRecord> records;
    ModuleRecord m;
    if (scanner.firstModule(*modules, m)) {
      do records.push_back(m);
      while (scanner.nextModule(*modules, m));
    }
    // Closing takes the pointer by reference and resets it, which the next line checks.
    MemoryScanner::closeModuleList(modules);
    EXPECT_EQ(modules, nullptr);
    w.modules.push_back(std::move(records));
  } while (scanner.nextProcess(*list, p));
  MemoryScanner::closeProcessList(list);
  return w;
}

void addTwoProcesses(FakeWindows& w) {
  w.addProcess(0, {});  // the idle process: listed by the system, never openable
  w.process(0)->denyOpen = true;
  w.addProcess(8, {module(u"C:\\WINDOWS\\system32\\svchost.exe", 0x1000000, imageOfSize(0x3000)),
                   module(u"C:\\WINDOWS\\system32\\ntdll.dll", 0x7C900000, imageOfSize(0x5000))});
  w.addProcess(12, {module(u"C:\\Program Files\\App\\app.exe", 0x400000, imageOfSize(0x2000))});
}

TEST(Enumeration, EachBackEndNamesProcessesAndModulesItsOwnWay) {
  struct Row {
    const char* version;
    std::u16string firstName;  // name of process 8
  };
  const Row rows[] = {
      {"default", u"svchost.exe"},
      {"winxp", u"svchost.exe"},
      {"win98", u"C:\\WINDOWS\\system32\\svchost.exe"},  // full paths on Windows 9x/ME
      {"nt40", u"svchost.exe"},                          // base name of the first module
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.version);
    FakeWindows w;
    w.setVersion(row.version);
    addTwoProcesses(w);
    MemoryPass pass(w);
    // Counted once the pass exists, so handles it holds itself are on both sides of the comparison
    // and only those left open by the walk make a difference.
    const std::size_t handlesBefore = w.openHandleCount();
    const Walked walked = walk(pass.scanner());
    ASSERT_EQ(walked.processes.size(), 2u);
    EXPECT_EQ(walked.processes[0], std::make_pair(8u, row.firstName));
    EXPECT_EQ(walked.processes[1].first, 12u);
    ASSERT_EQ(walked.modules.size(), 2u);
    ASSERT_EQ(walked.modules[0].size(), 2u);
    const ModuleRecord& ntdll = walked.modules[0][1];
    EXPECT_EQ(toUtf8(ntdll.path), "C:\\WINDOWS\\system32\\ntdll.dll");
    EXPECT_EQ(ntdll.processId, 8u);
    EXPECT_EQ(ntdll.baseAddress, 0x7C900000u);
    EXPECT_EQ(ntdll.moduleHandle, 0x7C900000u);
    EXPECT_EQ(ntdll.imageSize, 0x5000u);
    EXPECT_EQ(walked.modules[1].size(), 1u);
    EXPECT_EQ(w.openHandleCount(), handlesBefore) << "a step kept a handle";
    if (std::string(row.version) == "nt40") {
      // The idle process comes first and its step fails with its id in the record.
      EXPECT_FALSE(walked.firstProcessOk);
      EXPECT_EQ(walked.firstProcessId, 0u);
    } else {
      // The other back ends report the idle process from the list alone, so its refusal to be
      // opened does not fail the first step.
      EXPECT_TRUE(walked.firstProcessOk);
    }
  }
}

TEST(Enumeration, ProcessStatusVisitsAtMost1024ModulesAndProcesses) {
  FakeWindows w;
  w.setVersion("nt40");
  std::vector<fake::FakeModule> many;
  for (std::uint32_t i = 0; i < 1030; ++i) {
    // The number in each name is the module's index, which lets the end of the test tell where the
    // walk stopped. Bases lie 0x10000 apart, so the 64-byte images do not overlap.
    many.push_back(module(u"C:\\m" + widen(std::to_string(i)) + u".dll", 0x10000000 + 0x10000ull * i, Bytes(64)));
  }
  w.addProcess(4, many);
  // Adds 1030 processes, ids 8 to 4124 in steps of 4. With process 4 that makes 1031, which is
  // over the limit.
  for (std::uint32_t id = 8; id < 8 + 4 * 1030; id += 4) w.addProcess(id, {});
  MemoryPass pass(w);
  MemoryScanner& s = pass.scanner();
  auto processes = s.openProcessList();
  ASSERT_NE(processes, nullptr);
  EXPECT_EQ(processes->count, 1024u);
  auto modules = s.openModuleList(4);
  ASSERT_NE(modules, nullptr);
  EXPECT_EQ(modules->count, 1024u);
  ModuleRecord m;
  std::size_t visited = 0;
  if (s.firstModule(*modules, m)) {
    do ++visited;
    while (s.nextModule(*modules, m));
  }
  EXPECT_EQ(visited, 1024u);
  // The failed last step leaves the record as it was, so m still holds the last module visited:
  // index 1023, the 1024th.
  EXPECT_EQ(toUtf8(m.path), "C:\\m1023.dll");
}

TEST(Enumeration, ProcessStatusPassesOverProcessesThatCannotBeListed) {
  // Processes that vanish or refuse to be opened between EnumProcesses and their step are
  // skipped; the record always names the process it reports, and none comes twice.
  FakeWindows w;
  w.setVersion("nt40");
  w.addProcess(4, {module(u"C:\\a.exe", 0x400000, imageOfSize(0x1000))});
  w.addProcess(8, {module(u"C:\\b.exe", 0x400000, imageOfSize(0x1000))});
  w.addProcess(12, {module(u"C:\\c.exe", 0x400000, imageOfSize(0x1000))});
  w.addProcess(16, {module(u"C:\\d.exe", 0x400000, imageOfSize(0x1000))});
  w.addProcess(20, {});  // no modules: cannot be listed
  MemoryPass pass(w);
  MemoryScanner& s = pass.scanner();
  auto list = s.openProcessList();
  ASSERT_NE(list, nullptr);
  // Done after the list was opened, so the ids of 8 and 12 are already in it and the steps
  // themselves must cope with both.
  w.process(8)->denyOpen = true;
  w.removeProcess(12);
  ProcessRecord p;
  ASSERT_TRUE(s.firstProcess(*list, p));
  EXPECT_EQ(p.processId, 4u);
  // One call passes over 8, which refuses to open, and 12, which is gone, and lands on 16.
  ASSERT_TRUE(s.nextProcess(*list, p));
  EXPECT_EQ(p.processId, 16u);
  EXPECT_EQ(toUtf8(p.name), "d.exe");
  // Only 20 is left, and without modules it cannot be reported, so the walk ends instead of
  // returning a record without a name.
  EXPECT_FALSE(s.nextProcess(*list, p));
}

TEST(Enumeration, FailedSnapshotsAndClosedListsGiveNothing) {
  for (const char* version : {"winxp", "win98", "nt40"}) {
    SCOPED_TRACE(version);
    FakeWindows w;
    w.setVersion(version);
    w.addProcess(4, {module(u"C:\\a.exe", 0x400000, imageOfSize(0x1000))});
    MemoryPass pass(w);
    EXPECT_EQ(pass.scanner().openModuleList(99), nullptr) << "no such process";
    // The same process that could be listed until now, so a null result comes from the refusal
    // alone.
    w.process(4)->denyOpen = true;
    EXPECT_EQ(pass.scanner().openModuleList(4), nullptr) << "process refuses to open";
    w.failProcessSnapshot();
    EXPECT_EQ(pass.scanner().openProcessList(), nullptr);
    std::unique_ptr<ProcessList> none;
    MemoryScanner::closeProcessList(none);  // an empty reference is fine
  }
}

TEST(Enumeration, WidenAnsiStopsAtTheTerminator) {
  FakeWindows w;
  MemoryPass pass(w);
  // The explicit length of 13 covers 8 characters of path, the zero and 4 of junk. Without it the
  // string would be cut at the zero before widenAnsi ever saw the rest.
  EXPECT_EQ(pass.platform().widenAnsi(std::string("C:\\A.EXE\0junk", 13)), std::u16string(u"C:\\A.EXE"));
  EXPECT_EQ(pass.platform().widenAnsi(""), std::u16string());
}

}  // namespace
}  // namespace purgant::testing
