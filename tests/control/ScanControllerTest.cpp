// The scan controller's worker: scanner order, the stop protocol and how the end of a scan
// is reported (sink call on a normal end, posted completion message after a stop).
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "base/Text.h"
#include "control/ScanController.h"
#include "os/fake/FakeWindows.h"
#include "support/SilentParts.h"
#include "support/TestSink.h"

namespace purgant {
namespace {

// One record per scan() call. The drive list is kept as a bare pointer, so the tests can tell by
// address which list a pass was given; they do not look inside it.
struct Call {
  ScannerKind kind;
  const DriveList* drives;
};

class StandInScanner : public Scanner {
 public:
  // The record list and its mutex are held by reference and shared by the scanners of one test, so
  // both must outlive the scanner.
  StandInScanner(ScannerKind kind, ScanResult result, std::vector<Call>& calls, std::mutex& mutex)
      : kind_(kind), result_(result), calls_(calls), mutex_(mutex) {}
  ScannerKind kind() const override { return kind_; }
  ScanResult scan(const DriveList* drives) override {
    {
      // The lock covers only the append and is released before the callback below runs, so the
      // callback never runs while the record list is locked.
      std::lock_guard lock(mutex_);
      calls_.push_back({kind_, drives});
    }
    // The scan context these tests give the scanners is always a controller.
    if (during) during(static_cast<ScanController&>(*scan_));
    return result_;
  }
  // Runs inside scan(), on the thread that called it, after the call is recorded and before the
  // result is returned. An empty function is skipped. Set it only while no scan is running,
  // because nothing guards it.
  std::function<void(ScanController&)> during;

 private:
  ScannerKind kind_;
  ScanResult result_;
  std::vector<Call>& calls_;
  std::mutex& mutex_;
};

class ScanControllerTest : public ::testing::Test {
 protected:
  // Builds a controller with a memory scanner and a file scanner returning the given codes.
  void build(ScanResult memoryResult, ScanResult fileResult) {
    ControllerParts parts;
    auto memory = std::make_unique<StandInScanner>(ScannerKind::memory, memoryResult, calls, mutex);
    auto file = std::make_unique<StandInScanner>(ScannerKind::files, fileResult, calls, mutex);
    // The raw pointers must be taken before the moves below, which leave the unique_ptrs empty.
    // Moving a unique_ptr does not move the scanner itself, so the pointers stay good while the
    // controller keeps its parts.
    memoryScanner = memory.get();
    fileScanner = file.get();
    // The file scanner comes first in the table: the worker must still run memory first.
    parts.scanners.push_back(std::move(file));
    parts.scanners.push_back(std::move(memory));
    controller = std::make_unique<ScanController>(sink, windows, std::move(parts));
  }

  // Runs one whole scan and returns only after the worker has ended, so the tests can read the
  // records and the sink afterwards. A failed ASSERT_NE leaves only this helper, not the test that
  // called it.
  void runScan() {
    // The controller gets the address of this local, which stays valid for the whole scan because
    // the wait is in the same function.
    const os::WindowHandle window = 0x1234;
    const os::Handle worker = controller->startScan(&window, &drives);
    ASSERT_NE(worker, 0u);
    controller->waitForWorker();
    EXPECT_FALSE(controller->isRunning());
  }

  fake::FakeWindows windows;
  testing::TestSink sink;
  std::vector<Call> calls;
  std::mutex mutex;
  StandInScanner* memoryScanner = nullptr;
  StandInScanner* fileScanner = nullptr;
  // Declared after windows, sink, calls and mutex: members are destroyed in reverse order, so the
  // controller goes before the objects it and its scanners refer to.
  std::unique_ptr<ScanController> controller;
  DriveList drives{u"C:"};
};

TEST_F(ScanControllerTest, RunsMemoryThenFilesAndReportsANormalEndThroughTheSink) {
  build(ScanResult::normalEnd, ScanResult::malwareFound);
  runScan();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, ScannerKind::memory);
  // runScan() hands over &drives, yet the memory pass must get null. Only the file pass gets the
  // list, and it must be the caller's own object, not a copy.
  EXPECT_EQ(calls[0].drives, nullptr);
  EXPECT_EQ(calls[1].kind, ScannerKind::files);
  EXPECT_EQ(calls[1].drives, &drives);
  // A normal end is always reported as 0, whatever the scanners returned.
  EXPECT_EQ(sink.finishedCodes(), std::vector<int>{0});
  EXPECT_TRUE(windows.postedMessages().empty());
}

TEST_F(ScanControllerTest, AnErrorOfTheMemoryPassDoesNotEndTheScan) {
  // The error code comes back without a stop request, so the worker must still go on to the file
  // pass and report 0.
  build(ScanResult::snapshotFailed, ScanResult::normalEnd);
  runScan();
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(sink.finishedCodes(), std::vector<int>{0});
}

TEST_F(ScanControllerTest, StopDuringAPassPostsThatPassResult) {
  // In the first row the stop comes in the memory pass, so one pass runs and the file result is
  // never used. In the second the file pass asks for the stop but returns malwareFound, and that
  // code is posted, not stopped.
  struct Row {
    const char* name;
    bool stopInMemoryPass;
    ScanResult memoryResult, fileResult;
    std::size_t passesRun;
    ScanResult posted;
  };
  for (const Row& row :
       {Row{"memory pass stopped", true, ScanResult::stopped, ScanResult::malwareFound, 1, ScanResult::stopped},
        Row{"stop after file finding", false, ScanResult::normalEnd, ScanResult::malwareFound, 2,
            ScanResult::malwareFound}}) {
    SCOPED_TRACE(row.name);
    // The record list belongs to the fixture and outlives a row. Without clearing it the second
    // row would count 1 + 2 = 3 calls, not 2.
    calls.clear();
    // New fakes for each row keep the count of posted messages at one; they are declared before
    // the controller, so they outlive it.
    fake::FakeWindows freshWindows;
    testing::TestSink freshSink;
    ControllerParts parts;
    auto memory = std::make_unique<StandInScanner>(ScannerKind::memory, row.memoryResult, calls, mutex);
    auto file = std::make_unique<StandInScanner>(ScannerKind::files, row.fileResult, calls, mutex);
    (row.stopInMemoryPass ? memory : file)->during = [](ScanController& c) { c.requestStop(); };
    parts.scanners.push_back(std::move(memory));
    parts.scanners.push_back(std::move(file));
    ScanController c(freshSink, freshWindows, std::move(parts));
    const os::WindowHandle window = 0x77;
    c.startScan(&window, nullptr);
    c.waitForWorker();
    EXPECT_EQ(calls.size(), row.passesRun);
    EXPECT_TRUE(freshSink.finishedCodes().empty()) << "a stopped scan ends through the message";
    const auto posted = freshWindows.postedMessages();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].window, 0x77u);
    EXPECT_EQ(posted[0].message, 1025u);
    // The way back through a signed type restores negative codes: -8 held as 0xFFFFFFFFFFFFFFF8
    // becomes -8 again.
    EXPECT_EQ(static_cast<int>(static_cast<std::intptr_t>(posted[0].wParam)), toInt(row.posted));
    // Only the low 32 bits are compared. The value has its top bit set, so sign extension in a
    // wider signed field would otherwise make the comparison fail.
    EXPECT_EQ(static_cast<std::uint32_t>(posted[0].lParam), 0xCAFEBABEu);
    EXPECT_FALSE(c.isRunning());
  }
}

TEST_F(ScanControllerTest, AStopDuringTheLastPassPostsItsResult) {
  build(ScanResult::normalEnd, ScanResult::normalEnd);
  // The flag is set while the file pass runs but the pass itself ends normally: the worker
  // checks the flag after it and reports the stop.
  fileScanner->during = [](ScanController& c) { c.requestStop(); };
  runScan();
  const auto posted = windows.postedMessages();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(static_cast<int>(static_cast<std::intptr_t>(posted[0].wParam)), toInt(ScanResult::normalEnd));
}

TEST_F(ScanControllerTest, ASecondScanClearsTheStopFlag) {
  build(ScanResult::normalEnd, ScanResult::normalEnd);
  memoryScanner->during = [](ScanController& c) { c.requestStop(); };
  runScan();
  // Assigning null empties the callback, so the second scan runs without a stop request. The first
  // worker has already ended, because runScan() waits for it.
  memoryScanner->during = nullptr;
  calls.clear();
  runScan();
  // A stop flag left over from the first scan would end this one after the memory pass, giving one
  // call and no sink report. The single 0 below also shows that the stopped first scan did not
  // report to the sink.
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(sink.finishedCodes(), std::vector<int>{0});
}

TEST_F(ScanControllerTest, ForwardsTextToTheSink) {
  build(ScanResult::normalEnd, ScanResult::normalEnd);
  controller->write(u"plain ");
  controller->writeFinding(u"Name", u" tail\r\n");
  // A null tail adds nothing: the finding is then just the name, still in bold.
  controller->writeFinding(u"Head", nullptr);
  controller->setStatus(u"status");
  EXPECT_EQ(sink.transcript(), u"plain <b>Name tail\r\n</b><b>Head</b>");
  EXPECT_EQ(sink.statuses(), std::vector<std::u16string>{u"status"});
}

TEST(ScanControllerNames, OneLinePerBaseNameWithVariantsInDetectorOrder) {
  fake::FakeWindows windows;
  testing::TestSink sink;
  ControllerParts parts;
  // Sober Y is listed apart from J and P but must join their line, giving J/P/Y. The lines are
  // ordered by name, not by first appearance: Stanit is added before TR/Agent and comes out after
  // it.
  for (auto [base, variant] :
       {std::pair{u"Sober", u"J"}, {u"Sober", u"P"}, {u"W32/Stanit", u"A"}, {u"Sober", u"Y"}, {u"TR/Agent", u"imh"}}) {
    parts.detectors.push_back(std::make_unique<testing::SilentDetector>(SignatureValues{}, base, variant));
  }
  ScanController c(sink, windows, std::move(parts));
  EXPECT_EQ(toUtf8(c.malwareNameList()), "Sober.J/P/Y\r\nTR/Agent.imh\r\nW32/Stanit.A");
  EXPECT_EQ(&c.malwareNameList(), &c.malwareNameList()) << "built once and cached";
}

TEST(ScanControllerNames, ResultMessagesOfTheCodes) {
  EXPECT_EQ(toUtf8(*resultMessage(-8)), "\r\nScan aborted by user\r\n\r\n");
  EXPECT_EQ(toUtf8(*resultMessage(1)), "\r\nMalware was found and removed\r\n\r\n");
  // Null means that the code has no text, which holds for the normal end 0 as well as for unknown
  // codes. Callers must check before dereferencing.
  EXPECT_EQ(resultMessage(0), nullptr);
  EXPECT_EQ(resultMessage(-20), nullptr);
  EXPECT_EQ(resultMessage(42), nullptr);
}

}  // namespace
}  // namespace purgant
