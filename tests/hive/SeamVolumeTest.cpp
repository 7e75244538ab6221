// Hives on a volume reached only through the file part of the seam (as an NTFS image read
// through libntfs-3g is): handed to libhivex as private copies, changes written back whole,
// put in place only when complete, and a change made by someone else in between kept.
#include <gtest/gtest.h>

#include <algorithm>

#include "HiveFiles.h"
#include "os/fake/FakeWindows.h"
#include "os/hive/Hive.h"
#include "os/hive/SeamVolume.h"

namespace purgant::hive {
namespace {

using testing::kRun;
using testing::kRunPath;
using testing::sz;

const std::u16string kOnVolume = u"C:\\Windows\\System32\\config\\SOFTWARE";

class SeamVolumeTest : public testing::TempTreeTest {
 protected:
  void SetUp() override {
    TempTreeTest::SetUp();
    testing::writeHive(root_ / "made", {}, {{kRun, "evil", 1, sz(u"C:\\evil.exe")}, {kRun, "Tool", 1, sz(u"t")}});
    windows_.addDirectory(u"C:\\Windows\\System32\\config");
    windows_.addFile(kOnVolume, testing::readFile(root_ / "made"));
  }

  // The hive as it now lies on the volume, dumped by libhivex.
  std::vector<std::string> onVolume() {
    testing::writeFile(root_ / "back", windows_.file(kOnVolume)->data);
    return testing::dumpHive(root_ / "back");
  }

  // The names in the hive's folder on the volume, with "/" after a folder.
  std::vector<std::string> inConfig() {
    std::vector<std::string> names;
    for (const VolumeEntry& e : volume_.list({"Windows", "System32", "config"}).value_or(std::vector<VolumeEntry>{})) {
      names.push_back(e.name + (e.folder ? "/" : ""));
    }
    return names;
  }

  bool holds(const std::string& name) {
    const auto lines = onVolume();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find("| " + name + " |") != std::string::npos; });
  }

  fake::FakeWindows windows_;
  SeamVolume volume_{windows_, u'C'};
};

TEST_F(SeamVolumeTest, AChangeIsWrittenBackWholeAndNothingIsLeftBeside) {
  EXPECT_EQ(inConfig(), std::vector<std::string>{"SOFTWARE"});
  Hive hive(volume_, {"Windows", "System32", "config", "SOFTWARE"});
  ASSERT_EQ(hive.deleteValue(kRunPath, u"evil"), os::RegResult::ok);
  EXPECT_FALSE(holds("evil"));
  EXPECT_TRUE(holds("Tool"));
  // Only the hive is in its folder: the new file took its name, the old one is gone.
  EXPECT_EQ(inConfig(), std::vector<std::string>{"SOFTWARE"});
}

TEST_F(SeamVolumeTest, AChangeMadeBySomeoneElseInBetweenIsKept) {
  Hive hive(volume_, {"Windows", "System32", "config", "SOFTWARE"});
  ASSERT_TRUE(hive.value(kRunPath, u"evil"));
  // Someone else adds a value to the file on the volume.
  testing::writeFile(root_ / "other", windows_.file(kOnVolume)->data);
  testing::editHive(root_ / "other", [](hive_h* h) { testing::addRaw(h, {}, {{kRun, "Added", 1, sz(u"later")}}); });
  windows_.file(kOnVolume)->data = testing::readFile(root_ / "other");
  ASSERT_EQ(hive.deleteValue(kRunPath, u"evil"), os::RegResult::ok);
  EXPECT_TRUE(holds("Added"));
  EXPECT_FALSE(holds("evil"));
}

}  // namespace
}  // namespace purgant::hive
