// The registry cleaning's case tables (tests/support/RegistryCases.h, the same the cleaning
// tests run on the in-memory Windows) run against the hive files of a volume through
// purgant-scan's offline system: its registry (VolumeRegistry) keeping and journaling every
// change in the volume's quarantine.  Exactly the values the table names change, every other
// value of every hive reads back byte for byte, and a restore after someone added a value
// gives each hive back value by value, so that libhivex reads what it read before beside the
// value added since.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "HiveFiles.h"
#include "base/Text.h"
#include "clean/Restore.h"
#include "offline/VolumeRegistry.h"
#include "os/offline/OfflineWindows.h"
#include "support/CleanOps.h"
#include "support/RegistryCases.h"
#include "support/TempTree.h"

namespace purgant::testing {
namespace {

namespace fs = std::filesystem;
using registry_cases::PlantedValue;

const std::map<std::string, fs::path> kHives = {
    {"SOFTWARE", "Windows/System32/config/SOFTWARE"},
    {"SYSTEM", "Windows/System32/config/SYSTEM"},
    {"DEFAULT", "Windows/System32/config/DEFAULT"},
    {"profile", "Users/one/NTUSER.DAT"},
};

// The hive and the path in it of a value the tables plant.
std::pair<std::string, std::string> placeOf(const PlantedValue& v) {
  const std::string key = toUtf8(v.key);
  const std::size_t slash = key.find('\\');
  const std::string rest = slash == std::string::npos ? "" : key.substr(slash + 1);
  return {v.root == os::RootKey::localMachine ? "SOFTWARE" : "profile", rest};
}

// The hive and dump line (HiveFiles.h's dumpHive) of a value.
std::pair<std::string, std::string> dumpOf(const PlantedValue& v) {
  const auto [hive, path] = placeOf(v);
  return {hive, "V " + path + " | " + toUtf8(v.name) + " | " + std::to_string(v.type) + " | " + bytes::lowerHex(v.data)};
}

class RegistryCasesOnHives : public TempTreeTest {
 protected:
  void plant(const std::vector<PlantedValue>& values) {
    volume_ = root_ / "vol";
    fs::create_directories(volume_ / "ProgramData");
    std::map<std::string, std::vector<HiveValueSpec>> specs;
    specs["SOFTWARE"].push_back({"Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + toUtf8(registry_cases::kCaseProfile),
                                 "ProfileImagePath", os::REG_EXPAND_SZ, sz(u"%SystemDrive%\\Users\\one")});
    for (const PlantedValue& v : values) {
      const auto [hive, path] = placeOf(v);
      specs[hive].push_back({path, toUtf8(v.name), v.type, v.data});
    }
    for (const auto& [name, file] : kHives) writeHive(volume_ / file, {}, specs[name]);
  }

  std::map<std::string, std::vector<std::string>> dumps() const {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& [name, file] : kHives) {
      out[name] = dumpHive(volume_ / file);
      std::sort(out[name].begin(), out[name].end());
    }
    return out;
  }

  // purgant-scan's offline system over the volume, its registry the volume's hives.
  struct Offline {
    explicit Offline(const fs::path& volume)
        : registry(hive::FolderVolume::open(volume.string()), hive::HiveLayout{{"Windows", "System32"}}, u"C:") {
      windows.mapDrive(u'C', volume.string());
      windows.setWindowsDirectory(u"C:\\Windows");
      windows.setSystemDirectory(u"C:\\Windows\\System32");
      windows.setFolder(os::CSIDL_COMMON_APPDATA, u"C:\\ProgramData");
      windows.setRegistry(&registry.registry());
    }
    ~Offline() { windows.setRegistry(nullptr); }
    offline::OfflineWindows windows;
    offline::VolumeRegistry registry;
  };

  // Runs `clean` with every change kept and journaled; then someone adds a value to each
  // hive the clean changed, and the run is restored.  What libhivex reads after the clean is
  // given back.
  std::map<std::string, std::vector<std::string>> cleanAndRestore(const std::function<void(CleanOps&)>& clean) {
    const auto before = dumps();
    std::u16string journal;
    std::map<std::string, std::vector<std::string>> cleaned;
    {
      Offline offline(volume_);
      CleanOps ops(offline.windows);
      offline.registry.keepIn(ops.cleaning().quarantine);
      clean(ops);
      journal = ops.cleaning().quarantine.runFolder() + u"\\journal.jsonl";
      cleaned = dumps();
    }
    const HiveValueSpec later{"Later", "added", os::REG_SZ, sz(u"after the clean")};
    for (const auto& [name, file] : kHives) {
      if (cleaned[name] != before.at(name)) editHive(volume_ / file, [&](hive_h* h) { addRaw(h, {}, {later}); });
    }
    {
      Offline offline(volume_);
      Services services(offline.windows);
      Restore restore(services.cleaning);
      std::vector<std::string> skipped;
      const auto items = restore.restoreJournal(journal, [&](const RestoredItem& item) {
        if (!item.restored) skipped.push_back(toUtf8(item.location));
      });
      EXPECT_TRUE(items) << toUtf8(journal);
      EXPECT_EQ(skipped, std::vector<std::string>{});
    }
    for (auto& [name, lines] : cleaned) {
      auto restored = dumpHive(volume_ / kHives.at(name));
      std::erase_if(restored, [](const std::string& l) { return l.starts_with("K Later") || l.starts_with("V Later"); });
      std::sort(restored.begin(), restored.end());
      EXPECT_EQ(restored, before.at(name)) << name << ": given back";
    }
    return cleaned;
  }

  fs::path volume_;
};

TEST_F(RegistryCasesOnHives, TheStartUpCleaningRemovesExactlyTheTablesEntries) {
  std::vector<PlantedValue> values;
  for (const auto& c : registry_cases::startupCases()) values.push_back(c.value);
  plant(values);
  auto expected = dumps();
  for (const auto& c : registry_cases::startupCases()) {
    if (!c.removed) continue;
    const auto [hive, line] = dumpOf(c.value);
    ASSERT_EQ(std::erase(expected[hive], line), 1u) << line;
  }
  const auto cleaned =
      cleanAndRestore([](CleanOps& ops) { EXPECT_EQ(ops.removeRunEntries(registry_cases::kStartupFile), 1); });
  EXPECT_EQ(cleaned, expected);
}

TEST_F(RegistryCasesOnHives, ReplacementsChangeExactlyTheTablesValues) {
  plant(registry_cases::replacePlanted());
  auto expected = dumps();
  for (std::size_t i = 0; i < registry_cases::replacePlanted().size(); ++i) {
    const auto [hive, was] = dumpOf(registry_cases::replacePlanted()[i]);
    const auto [sameHive, now] = dumpOf(registry_cases::replaceResults()[i]);
    std::replace(expected[hive].begin(), expected[hive].end(), was, now);
  }
  for (auto& [name, lines] : expected) std::sort(lines.begin(), lines.end());
  const auto cleaned = cleanAndRestore([](CleanOps& ops) {
    for (const auto& c : registry_cases::replaceCases()) {
      EXPECT_EQ(ops.replaceValue(u"HKEY_LOCAL_MACHINE", c.subkey ? &*c.subkey : nullptr, c.value ? &*c.value : nullptr,
                                 c.oldValue, c.newValue),
                c.result)
          << c.name;
    }
  });
  EXPECT_EQ(cleaned, expected);
}

}  // namespace
}  // namespace purgant::testing
