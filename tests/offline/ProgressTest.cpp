// The console's lines: the progress line, drawn only when asked for, at most once per tenth
// of a second; names from the volume printed so that they cannot forge or hide a line.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "offline/Output.h"
#include "offline/Progress.h"
#include "offline/ReadBack.h"

namespace purgant::offline {
namespace {

TEST(Progress, RedrawsAtMostTenTimesASecondAndOnlyWhenEnabled) {
  for (const bool enabled : {true, false}) {
    std::FILE* err = std::tmpfile();
    auto now = std::chrono::steady_clock::time_point{};
    ScanStatistics statistics;
    statistics.files = 7;
    statistics.fileKilobytes = 3 * 1024;
    Progress progress(
        err, enabled, [](const std::u16string&) { return std::string("/mnt/win/dir"); }, [&] { return now; });
    progress.watch(&statistics);
    // A status every 7 ms for two seconds.
    for (int i = 0; i < 286; ++i) {
      progress.setStatus(u"C:\\dir\\file.exe", 0);
      now += std::chrono::milliseconds(7);
    }
    progress.clear();
    const std::string text = testing::readBack(err);
    std::fclose(err);
    if (!enabled) {
      EXPECT_EQ(text, "");
      EXPECT_EQ(progress.redraws(), 0);
      continue;
    }
    EXPECT_GE(progress.redraws(), 18);
    EXPECT_LE(progress.redraws(), 20);
    EXPECT_NE(text.find("7 files, 3 MB, "), std::string::npos) << text;
    EXPECT_NE(text.find("/mnt/win/dir"), std::string::npos);
    EXPECT_TRUE(text.ends_with("\r\033[K"));
  }
}

TEST(PrintableName, EscapesExactlyTheControlsDelAndTheBackslash) {
  const struct {
    std::string name, printed;
  } cases[] = {
      {"plain name.exe", "plain name.exe"},
      {"a\nb.exe", "a\\nb.exe"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x01\x1b[2K\x1f", "\\x01\\x1B[2K\\x1F"},
      {"del\x7f", "del\\x7F"},
      {"back\\slash", "back\\\\slash"},
      // Bytes above 0x7F (UTF-8, or not) and spaces stay as they are.
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(printableName(c.name), c.printed) << c.printed;
}

TEST(Progress, ShowsTheFolderPrintable) {
  std::FILE* err = std::tmpfile();
  ScanStatistics statistics;
  Progress progress(err, true, [](const std::u16string&) { return std::string("/mnt/a\nb"); });
  progress.watch(&statistics);
  progress.setStatus(u"C:\\a", 0);
  const std::string text = testing::readBack(err);
  std::fclose(err);
  EXPECT_NE(text.find("/mnt/a\\nb"), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace purgant::offline
