// The memory pass on the in-memory Windows: error codes, the walk, chunking, findings and
// their cleaning, counters, stop.
#include <gtest/gtest.h>

#include "base/Messages.h"
#include "base/Text.h"
#include "memory/MemoryTestKit.h"

namespace purgant::testing {
namespace {

using fake::FakeWindows;

const Bytes kSig = anchoredSignature(64, 20, 3);
// The whole console output of a pass that ends without a finding. With findings, the output stops
// after the "done" line.
const std::string kNothingFound = "Scanning memory... done\r\n\r\nNo malware found in memory\r\n\r\n";

TEST(MemoryPass, ErrorsBeforeTheWalkWriteTheirLineAndReturnTheirCode) {
  using P = os::SystemApi::PrivilegeResult;
  struct Row {
    const char* name;
    std::function<void(FakeWindows&)> setUp;
    int code;
    std::string console;
  };
  // Code 0 marks the rows where the pass must carry on: an unknown privilege or one that is not
  // held is no error, but a token that cannot be opened or adjusted is. The two last failures come
  // after "Scanning memory..." was written, so their output begins with it, and the NT 4 row
  // returns its code with no error line.
  const Row rows[] = {
      {"version query fails", [](FakeWindows& w) { w.failVersionQuery(); }, -3,
       "error: unable to get OS version information\r\n"},
      {"unknown platform",
       [](FakeWindows& w) {
         w.setVersion(os::VersionInfo{3, 0, 0, 3});
       },
       -4, "error: currently are only Windows 9x/ME and Windows NT/2000/XP supported\r\n"},
      {"token cannot be opened", [](FakeWindows& w) { w.setPrivilegeResult(u"SeDebugPrivilege", P::tokenNotOpened); },
       -5, "error: insufficient access rights on system\r\n"},
      {"adjustment fails", [](FakeWindows& w) { w.setPrivilegeResult(u"SeDebugPrivilege", P::adjustFailed); }, -5,
       "error: insufficient access rights on system\r\n"},
      {"privilege unknown: nothing to adjust",
       [](FakeWindows& w) { w.setPrivilegeResult(u"SeDebugPrivilege", P::lookupFailed); }, 0, kNothingFound},
      {"privilege not held: the call itself succeeded",
       [](FakeWindows& w) { w.setPrivilegeResult(u"SeDebugPrivilege", P::notAllAssigned); }, 0, kNothingFound},
      {"enumeration functions missing", [](FakeWindows& w) { w.removeExport(u"KERNEL32.DLL", "Module32NextW"); }, -11,
       "error: unable to initialize memory scanner\r\n"},
      {"snapshot fails", [](FakeWindows& w) { w.failProcessSnapshot(); }, -6,
       "Scanning memory...error: unable to get process list\r\n"},
      {"NT 4: first process cannot be opened",
       [](FakeWindows& w) {
         w.setVersion("nt40");
         w.process(4)->denyOpen = true;
       },
       -7, "Scanning memory..."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeWindows w;
    w.addProcess(4, {module(u"C:\\a.exe", 0x400000, imageOfSize(0x1000))});
    // The set-up runs after the process was added, because the NT 4 row changes process 4.
    row.setUp(w);
    MemoryPass pass(w);
    // A value the pass could not count to with one process, so a reset shows.
    pass.statistics().processes = 77;
    EXPECT_EQ(pass.run(), row.code);
    EXPECT_EQ(pass.console(), row.console);
    // A failed snapshot (-6) still leaves the counters alone, although the scanning line is
    // already out. Code -7 arises within the walk, so it is left out here together with success.
    if (row.code != 0 && row.code != -7) {
      EXPECT_EQ(pass.statistics().processes, 77) << "reset only once the walk begins";
    }
  }
}

TEST(MemoryPass, AskedForTheDebugPrivilegeOnlyOnTheNtFamily) {
  for (const char* version : {"win98", "winxp"}) {
    FakeWindows w;
    w.setVersion(version);
    w.addProcess(4, {module(u"C:\\a.exe", 0x400000, imageOfSize(0x1000))});
    MemoryPass pass(w);
    EXPECT_EQ(pass.run(), 0);
    const auto requests = w.privilegeRequests();
    if (std::string(version) == "win98") {
      EXPECT_TRUE(requests.empty());
    } else {
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].first, u"SeDebugPrivilege");
      EXPECT_EQ(requests[0].second, os::TOKEN_ADJUST_PRIVILEGES);
    }
  }
}

TEST(MemoryPass, ChunksOverlapBy1024Bytes) {
  // Image size, where the signature lies, how many findings, kilobytes read.
  const Bytes sig1k = anchoredSignature(1024, 700, 9);
  struct Row {
    const char* name;
    std::size_t imageSize;
    std::optional<std::size_t> at;
    int findings;
    double kilobytes;
  };
  // A chunk is at most 65,536 bytes and the next starts 64,512 further on. In the third row the
  // signature starts at 64,513 and ends one byte after the first chunk, but lies whole in the
  // second, at its offset 1. An image of 196,608 bytes is read from 0, 64,512, 129,024 and
  // 193,536, the last chunk being 3,072 bytes: 64 + 64 + 64 + 3 kilobytes.
  const Row rows[] = {
      {"one chunk for 64,512 bytes", 64512, 64512 - 1024, 1, 63},
      {"65,536 bytes: its last 1,024 read twice", 65536, 65536 - 1024, 2, 65},
      {"crossing the first chunk's end, found in the second", 3 * 65536, 64513, 1, 64 + 64 + 64 + 3},
      {"nothing there", 3 * 65536, std::nullopt, 0, 64 + 64 + 64 + 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeWindows w;
    std::vector<std::pair<std::size_t, Bytes>> placed;
    if (row.at) placed.emplace_back(*row.at, sig1k);
    w.addProcess(4, {module(u"C:\\a.exe", 0x400000, imageOfSize(row.imageSize, placed))});
    MemoryPass pass(w, sig1k, false);
    MemoryFindingDetector* d = &pass.detector();
    EXPECT_EQ(pass.run(), 0);
    EXPECT_EQ(d->calls.size(), static_cast<std::size_t>(row.findings));
    // The counter follows findings, not processes: the signature in the overlap of the second row
    // counts one process twice.
    EXPECT_EQ(pass.statistics().infectedProcesses, row.findings);
    EXPECT_EQ(pass.statistics().memoryKilobytes, row.kilobytes);
  }
}

TEST(MemoryPass, LibrariesAreReadOnceAndMainExecutablesInEveryProcess) {
  const Bytes libSig = anchoredSignature(48, 10, 5);
  const Bytes exeSig = anchoredSignature(40, 30, 7);
  FakeWindows w;
  w.addProcess(4, {module(u"C:\\bin\\tool.exe", 0x400000, imageOfSize(0x2000, {{0x1000, exeSig}})),
                   module(u"C:\\bin\\shared.dll", 0x10000000, imageOfSize(0x3000, {{0x2000, libSig}}))});
  // The library's path differs from the first process's only in case, so it must be taken as the
  // same file and skipped. The program has the same path too, yet it is read again.
  w.addProcess(8, {module(u"C:\\bin\\tool.exe", 0x400000, imageOfSize(0x2000, {{0x1000, exeSig}})),
                   module(u"c:\\BIN\\Shared.DLL", 0x10000000, imageOfSize(0x3000, {{0x2000, libSig}}))});
  MemoryFindingDetector* lib = nullptr;
  MemoryFindingDetector* exe = nullptr;
  std::vector<std::unique_ptr<Detector>> detectors;
  // The detectors are moved into the pass, so these plain pointers are how the test reaches them
  // afterwards; they are good only while the pass lives.
  detectors.push_back(memoryDetector(libSig, false, &lib));
  detectors.push_back(memoryDetector(exeSig, false, &exe));
  MemoryPass pass(w, std::move(detectors));
  EXPECT_EQ(pass.run(), 0);
  EXPECT_EQ(pass.statistics().processes, 2);
  // Two main executables and one library; the skipped copy of the library is not counted as a
  // module.
  EXPECT_EQ(pass.statistics().modules, 3);
  ASSERT_EQ(lib->calls.size(), 1u);
  EXPECT_EQ(lib->calls[0].processId, 4u);
  ASSERT_EQ(exe->calls.size(), 2u);
  EXPECT_EQ(exe->calls[0].processId, 4u);
  EXPECT_EQ(exe->calls[1].processId, 8u);
  // Findings are cleaned in the order they were made, "more" on all but the last.
  EXPECT_EQ(exe->calls[0].more, 1);
  EXPECT_EQ(lib->calls[0].more, 1);
  EXPECT_EQ(exe->calls[1].more, 0);
  EXPECT_EQ(*exe->calls[0].path, u"C:\\bin\\tool.exe");
  EXPECT_EQ(exe->calls[0].kind, kFindingInMemory);
  EXPECT_EQ(pass.console(), "Scanning memory... done\r\n");
  const auto statuses = pass.sink().statuses();
  EXPECT_EQ(statuses.front(), u" Scanning memory...");
  EXPECT_EQ(statuses[1], u"Scanning module C:\\bin\\tool.exe");
  EXPECT_EQ(statuses.back(), u"");
}

TEST(MemoryPass, ListTakingFindingsGiveOneRecordPerProcess) {
  // Three chunks in two modules of one process: one InfectedProcess, three counted.
  FakeWindows w;
  w.addProcess(4, {module(u"C:\\bad.exe", 0x400000, imageOfSize(3 * 65536, {{0x300, kSig}, {2 * 65536, kSig}})),
                   module(u"C:\\bad.dll", 0x10000000, imageOfSize(0x2000, {{0x1000, kSig}}))});
  w.addProcess(8, {module(u"C:\\other.exe", 0x400000, imageOfSize(0x2000, {{0x1000, kSig}}))});
  MemoryPass pass(w, kSig, true);
  MemoryFindingDetector* d = &pass.detector();
  EXPECT_EQ(pass.run(), 0);
  // Process 4 gives three findings: 0x300 lies in the first chunk, 131,072 only in the third
  // (129,024 to 194,559), and the library adds one. Process 8 gives the fourth.
  EXPECT_EQ(pass.statistics().infectedProcesses, 4);
  ASSERT_EQ(d->calls.size(), 1u);
  const MemoryCleanCall& call = d->calls[0];
  // The call has no path of its own, since each record in the list carries one.
  EXPECT_FALSE(call.path.has_value());
  EXPECT_EQ(call.kind, kFindingInMemory);
  // Here "more" is 1 although this is the only call, unlike cleaning by path, where the last call
  // gets 0.
  EXPECT_EQ(call.more, 1);
  ASSERT_EQ(call.processes->processes.size(), 2u);
  EXPECT_EQ(call.processes->processes[0].processId, 4u);
  // The record names the main executable, though the library in the same process matched as well.
  EXPECT_EQ(call.processes->processes[0].path, u"C:\\bad.exe");
  EXPECT_EQ(call.processes->processes[1].processId, 8u);
  EXPECT_EQ(call.processes->detector, d);
  ASSERT_EQ(pass.scanner().listFindings().size(), 1u);  // kept until the next pass
}

TEST(MemoryPass, ProcessesThatVanishOrRefuseMidPassAreReportedAndPassedOver) {
  for (const char* version : {"winxp", "win98", "nt40"}) {
    SCOPED_TRACE(version);
    FakeWindows w;
    w.setVersion(version);
    w.addProcess(4, {module(u"C:\\one.exe", 0x400000, imageOfSize(0x2000))});
    w.addProcess(8, {module(u"C:\\gone.exe", 0x400000, imageOfSize(0x2000, {{0x1000, kSig}}))});
    w.addProcess(12, {module(u"C:\\closed.exe", 0x400000, imageOfSize(0x2000, {{0x1000, kSig}}))});
    w.addProcess(16, {module(u"C:\\last.exe", 0x400000, imageOfSize(0x2000, {{0x1000, kSig}}))});
    // Process 8 exits when it is first opened for reading its memory; process 12 turns
    // away readers once its module list was taken.
    int opensOf12 = 0;
    w.onOpenProcess([&](std::uint32_t id, std::uint32_t access) {
      if (id == 8 && access == kProcessReadAccess && w.process(8)) w.process(8)->running = false;
      // On NT 4 taking the module list opens the process too, so the fourth open is the first one
      // to refuse there. On the other systems the first open is already the one for reading.
      if (id == 12 && ++opensOf12 == (std::string(version) == "nt40" ? 4 : 1)) w.process(12)->denyOpen = true;
    });
    MemoryPass pass(w, kSig, false);
    MemoryFindingDetector* d = &pass.detector();
    EXPECT_EQ(pass.run(), 0);
    ASSERT_EQ(d->calls.size(), 1u);
    // Processes 8 and 12 carry the signature as well, so a single call for 16 shows both that they
    // were not read and that the walk went on behind them.
    EXPECT_EQ(d->calls[0].processId, 16u);
    // On Windows 98 the process name is its full path, on the NT family only the file name.
    const std::string closedName = std::string(version) == "win98" ? "C:\\closed.exe" : "closed.exe";
    // The output is searched, not compared whole, so the test leaves open what is written about
    // process 8.
    EXPECT_NE(pass.console().find("cannot open process \"" + closedName + "\" for read\r\n"), std::string::npos)
        << pass.console();
  }
}

TEST(MemoryPass, AProcessWhoseFirstModuleCannotBeTakenIsPassedOver) {
  for (const char* version : {"nt40", "winxp"}) {
    SCOPED_TRACE(version);
    FakeWindows w;
    w.setVersion(version);
    w.addProcess(4, {module(u"C:\\a.exe", 0x400000, imageOfSize(0x2000, {{0x1000, kSig}}))});
    int opensOf8 = 0;
    if (std::string(version) == "nt40") {
      // Process 8 lists its modules once (openModuleList) and then no more.
      w.addProcess(8, {module(u"C:\\bad.exe", 0x400000, imageOfSize(0x2000, {{0x1000, kSig}}))});
      w.onOpenProcess([&](std::uint32_t id, std::uint32_t) {
        if (id == 8 && ++opensOf8 == 3) w.process(8)->denyOpen = true;
      });
    } else {
      // A module snapshot with nothing in it: its first entry cannot be taken.
      w.addProcess(8, {});
    }
    w.addProcess(12, {module(u"C:\\c.exe", 0x400000, imageOfSize(0x2000, {{0x1000, kSig}}))});
    MemoryPass pass(w, kSig, false);
    MemoryFindingDetector* d = &pass.detector();
    EXPECT_EQ(pass.run(), 0);
    ASSERT_EQ(d->calls.size(), 2u) << "the walk goes on after process 8";
    EXPECT_EQ(d->calls[0].processId, 4u);
    EXPECT_EQ(d->calls[1].processId, 12u);
    // Process 8 counts as a process, but none of its modules does.
    EXPECT_EQ(pass.statistics().processes, 3);
    EXPECT_EQ(pass.statistics().modules, 2);
    // Nothing is written about process 8, unlike a process that cannot be opened for reading.
    EXPECT_EQ(pass.console(), "Scanning memory... done\r\n");
  }
}

TEST(MemoryPass, AStopAfterAModuleDiscardsTheFindings) {
  FakeWindows w;
  w.addProcess(4, {module(u"C:\\a.exe", 0x400000, imageOfSize(0x2000, {{0x1000, kSig}}))});
  w.addProcess(8, {module(u"C:\\b.exe", 0x400000, imageOfSize(0x2000, {{0x1000, kSig}}))});
  MemoryPass pass(w, kSig, false);
  MemoryFindingDetector* d = &pass.detector();
  // The hook needs the pass for its controller, so it is set after the pass is built and before it
  // runs. The stop is asked for while process 4 is being opened, yet its module is still finished
  // and counted; process 8 is not reached.
  w.onOpenProcess([&](std::uint32_t id, std::uint32_t) {
    if (id == 4) pass.controller().requestStop();
  });
  // The fake clock has to move on, or the elapsed time checked below would be 0.
  w.setTickStep(7);
  // Taken before the run, so that the comparison at the end shows the stopped pass closing every
  // handle it opened.
  const std::size_t handles = w.openHandleCount();
  EXPECT_EQ(pass.run(), toInt(ScanResult::stopped));
  // The signature in a.exe lies in the one module that was read, but a stopped pass cleans
  // nothing.
  EXPECT_TRUE(d->calls.empty());
  EXPECT_EQ(pass.statistics().modules, 1);
  EXPECT_GT(pass.statistics().memoryScanMilliseconds, 0);
  EXPECT_EQ(pass.console(), "Scanning memory...");
  EXPECT_EQ(w.openHandleCount(), handles);
}

TEST(MemoryPass, CountsAndTimesThePassAcrossATickCounterWrap) {
  FakeWindows w;
  w.addProcess(4, {module(u"C:\\a.exe", 0x400000, imageOfSize(0x3000))});
  // One step of 0x20 takes the 32-bit counter from 0xFFFFFFF0 past its end to 0x10. The unsigned
  // difference is still 0x20, or 32 ms; computed in a wider or signed type it would come out
  // negative or huge, which the two bounds below catch.
  w.setTickCount(0xFFFFFFF0u);
  w.setTickStep(0x20);
  MemoryPass pass(w);
  // A leftover from an earlier pass, which the new one must set back to 0.
  pass.statistics().repairedOrRemovedFiles = 5;
  EXPECT_EQ(pass.run(), 0);
  EXPECT_EQ(pass.statistics().processes, 1);
  EXPECT_EQ(pass.statistics().modules, 1);
  EXPECT_EQ(pass.statistics().repairedOrRemovedFiles, 0);
  EXPECT_EQ(pass.statistics().memoryKilobytes, 12);
  EXPECT_GT(pass.statistics().memoryScanMilliseconds, 0);
  EXPECT_LT(pass.statistics().memoryScanMilliseconds, 1000);
  EXPECT_EQ(pass.console(), kNothingFound);
}

TEST(MemoryPass, ImageSizeComesFromTheHeadersInMemoryOrElseOnDisk) {
  // A signature in the image's last bytes is found only when the whole image is read.
  const std::size_t size = 0x20000;
  struct Row {
    const char* name;
    std::uint32_t reported;           // what the system says
    bool wipeHeaders;                 // headers in memory destroyed
    std::optional<std::size_t> file;  // SizeOfImage of the file on disk
    bool found;
  };
  // The size the system reports is used only when the headers in memory confirm it. In the second
  // row they say 0x20000 against 0x1000, so the file's header is asked, as it is when the headers
  // are wiped. With no file either, the size stays unknown and nothing is read. The last row
  // claims almost 4 GiB, and the signature must still be found in the 0x20000 bytes that exist.
  const Row rows[] = {
      {"memory headers agree with the system", size, false, std::nullopt, true},
      {"memory headers disagree: the file decides", 0x1000, false, size, true},
      {"headers wiped in memory: the file decides", size, true, size, true},
      {"no headers anywhere: nothing read", size, true, std::nullopt, false},
      {"file claims a huge image: reads stop where memory ends", size, true, 0xFFFFF000u, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeWindows w;
    Bytes image = imageOfSize(size, {{size - kSig.size(), kSig}});
    // These 0x100 bytes cover the MZ mark, the offset at 60 and SizeOfImage at 0xD0, so nothing of
    // the size survives in memory.
    if (row.wipeHeaders) std::fill(image.begin(), image.begin() + 0x100, 0);
    fake::FakeModule m = module(u"C:\\x.exe", 0x400000, image);
    m.reportedSize = row.reported;
    w.addProcess(4, {m});
    if (row.file) {
      // The file is only 0x1000 bytes long; what decides is its SizeOfImage field, patched on the
      // next line.
      Bytes header = imageOfSize(0x1000);
      LoadedImageBuilder::put32(header, 0x80 + 80, static_cast<std::uint32_t>(*row.file));
      w.addFile(u"C:\\x.exe", header);
    }
    MemoryPass pass(w, kSig, false);
    MemoryFindingDetector* d = &pass.detector();
    EXPECT_EQ(pass.run(), 0);
    EXPECT_EQ(d->calls.size(), row.found ? 1u : 0u);
    // The module counts even in the row where none of it could be read.
    EXPECT_EQ(pass.statistics().modules, 1);
  }
}

TEST(MemoryPass, ChecksExecutablesOnDiskWhenSomeMalwareHasNoMemorySignature) {
  // A list-taking detector known only by its file signature; the main module's file
  // carries it.  On Windows 9x/ME the process name (a full path) is what is checked.
  const Bytes fileSig = anchoredSignature(64, 12, 41);
  for (const char* version : {"winxp", "win98"}) {
    SCOPED_TRACE(version);
    FakeWindows w;
    w.setVersion(version);
    // The signature is put into the file only. The images in memory below are built without it, so
    // a finding can come only from the check on disk.
    const Bytes exe = LoadedImageBuilder().section(".text", bufferWith(0x800, {{0x100, fileSig}})).build();
    w.addFile(u"C:\\bin\\worm.exe", exe);
    w.addFile(u"C:\\bin\\helper.dll", exe);  // a library's file is never checked
    w.addProcess(4, {module(u"C:\\bin\\worm.exe", 0x400000, imageOfSize(0x2000)),
                     module(u"C:\\bin\\helper.dll", 0x10000000, imageOfSize(0x2000))});
    auto detector = std::make_unique<MemoryFindingDetector>(fileOnly(fileSig), true);
    // Taken before the detector is moved into the list; the move hands over ownership but leaves
    // the object where it is, so the pointer stays good while the pass lives.
    MemoryFindingDetector* d = detector.get();
    std::vector<std::unique_ptr<Detector>> detectors;
    detectors.push_back(std::move(detector));
    MemoryPass pass(w, std::move(detectors), true);
    EXPECT_EQ(pass.run(), 0);
    // The library's file holds the same bytes, so a count of 2 would mean that it was checked too.
    EXPECT_EQ(pass.statistics().infectedProcesses, 1);
    ASSERT_EQ(d->calls.size(), 1u);
    ASSERT_EQ(d->calls[0].processes->processes.size(), 1u);
    EXPECT_EQ(d->calls[0].processes->processes[0].path, u"C:\\bin\\worm.exe");
    EXPECT_EQ(d->calls[0].processes->processes[0].processId, 4u);
  }
}

}  // namespace
}  // namespace purgant::testing
