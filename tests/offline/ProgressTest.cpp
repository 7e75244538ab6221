// The progress line: drawn only when asked for, at most once per tenth of a second.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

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

}  // namespace
}  // namespace purgant::offline
