// Version, folders, time, threads and code-page conversion through the seam.
#include <atomic>

#include "ContractTest.h"

namespace purgant::contract {
namespace {

// Checks what the operating-system seam answers on whatever system runs the test: version and
// folders, threads and waits, the clock, and conversion between ANSI and wide text. Answers that
// depend on the machine are held to ranges or relations, while thread results and conversions are
// compared exactly. In the thread test the order of steps matters, because a flag holds one thread
// running until the last wait needs it finished.
TEST_F(OsContract, VersionAndSystemFoldersAreReported) {
  os::VersionInfo version;
  ASSERT_TRUE(os().getVersionEx(version));
  EXPECT_TRUE(version.platformId == os::kPlatformWin9x || version.platformId == os::kPlatformNt) << version.platformId;
  EXPECT_GE(version.major, 4u);

  std::optional<std::u16string> windows = os().getWindowsDirectory();
  std::optional<std::u16string> system = os().getSystemDirectory();
  std::optional<std::u16string> temp = os().getTempPath();
  ASSERT_TRUE(windows && system && temp);
  EXPECT_TRUE(startsWithNoCase(*system, *windows + u"\\")) << toUtf8(*system);
  EXPECT_NE(windows->back(), u'\\');
  EXPECT_EQ(temp->back(), u'\\') << "the temporary path ends in a backslash";
}

TEST_F(OsContract, ThreadsRunAndHandBackTheirResults) {
  std::atomic<bool> release{false};
  os::Handle blocked = os().createThread([&release]() -> std::uint32_t {
    while (!release.load()) {
    }
    return 42;
  });
  ASSERT_NE(blocked, os::kNoHandle);
  std::uint32_t code = 0;
  // A finished thread that returned 259 would look the same, so the timed-out wait below is the
  // firmer proof that this one still runs.
  EXPECT_TRUE(os().getExitCodeThread(blocked, code));
  EXPECT_EQ(code, 259u) << "STILL_ACTIVE while it runs";
  EXPECT_EQ(os().waitForSingleObject(blocked, 20), os::WaitResult::timeout);

  os::Handle threads[3];
  for (std::uint32_t i = 0; i < 3; ++i) {
    // Captures i by value, because the loop may have moved on before the thread starts; the exit
    // codes come out as 7, 8 and 9.
    threads[i] = os().createThread([i]() -> std::uint32_t { return 7 + i; });
    ASSERT_NE(threads[i], os::kNoHandle);
  }
  EXPECT_EQ(os().waitForMultipleObjects(threads, 3, true, os::INFINITE_WAIT), os::WaitResult::signalled);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(os().getExitCodeThread(threads[i], code));
    EXPECT_EQ(code, 7 + i);
  }

  const os::Handle mixed[2] = {blocked, threads[0]};
  // threads[0] has ended and its handle stays signalled after the earlier wait, so one of the two
  // is enough here.
  EXPECT_EQ(os().waitForMultipleObjects(mixed, 2, false, 1000), os::WaitResult::signalled) << "any one suffices";
  EXPECT_EQ(os().waitForMultipleObjects(mixed, 2, true, 20), os::WaitResult::timeout) << "all: one still runs";
  // Must come before the wait without limit, which would otherwise never return.
  release = true;
  EXPECT_EQ(os().waitForMultipleObjects(mixed, 2, true, os::INFINITE_WAIT), os::WaitResult::signalled);
  EXPECT_TRUE(os().getExitCodeThread(blocked, code));
  EXPECT_EQ(code, 42u);

  os().closeHandle(blocked);
  for (os::Handle t : threads) os().closeHandle(t);
}

TEST_F(OsContract, TickCountNeverRunsBackwards) {
  std::uint32_t first = os().getTickCount();
  // If the counter wraps between the calls, say from 0xFFFFFFF0 to 0x10, the unsigned difference
  // is still 0x20; a step backwards would give a value near 2^32 and fail the limit.
  std::uint32_t second = os().getTickCount();
  // Differences are taken unsigned, as the program does across the 49-day wrap.
  EXPECT_LT(second - first, 60000u);

  os::LocalTime now = os().getLocalTime();
  EXPECT_GE(now.year, 1980);
  EXPECT_TRUE(now.month >= 1 && now.month <= 12 && now.day >= 1 && now.day <= 31) << now.month << "/" << now.day;
}

TEST_F(OsContract, AnsiTextConvertsBothWaysWithinItsBuffer) {
  EXPECT_EQ(os().ansiToWide("C:\\WINDOWS\\hosts"), std::optional<std::u16string>(u"C:\\WINDOWS\\hosts"));
  EXPECT_EQ(os().ansiToWide(""), std::optional<std::u16string>(u""));

  struct Row {
    const char16_t* text;
    // Counts the terminator, so three characters need 4 and an empty text needs 1.
    std::size_t capacity;
    std::optional<std::string> expected;
  };
  const Row rows[] = {
      {u"abc", 4, "abc"},         // exactly room for the terminator
      {u"abc", 3, std::nullopt},  // no room for it
      {u"abc", 260, "abc"},      {u"", 1, ""}, {u"", 0, std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(os().wideToAnsi(row.text, row.capacity), row.expected)
        << "\"" << toUtf8(row.text) << "\" into " << row.capacity;
  }
  std::optional<std::string> ansi = os().wideToAnsi(u"127.0.0.1 localhost", 260);
  ASSERT_TRUE(ansi);
  EXPECT_EQ(os().ansiToWide(*ansi), std::optional<std::u16string>(u"127.0.0.1 localhost"));
}

}  // namespace
}  // namespace purgant::contract
