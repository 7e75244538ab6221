// The registry cleaning's case tables (tests/support/RegistryCases.h, the same the cleaning
// tests run on the in-memory Windows) run against the hive files of a volume through
// purgant-scan's offline system: its registry (VolumeRegistry) keeping and journaling every
// change in the volume's quarantine.  Exactly the values and keys the table names change,
// every other value of every hive reads back byte for byte, and a restore (of the hives as
// the clean left them, and after someone added a value to each) gives each hive back: a
// deleted key whole with its values, and what the clean added left in place, as the Windows
// program's restore leaves it.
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

// The hive and the path in it of a key or value the tables plant.
std::pair<std::string, std::string> placeOf(os::RootKey root, const std::u16string& key16) {
  const std::string key = toUtf8(key16);
  if (root == os::RootKey::currentUser) return {"profile", key};
  const std::size_t slash = key.find('\\');
  const std::string rest = slash == std::string::npos ? "" : key.substr(slash + 1);
  return {root == os::RootKey::localMachine ? "SOFTWARE" : "profile", rest};
}

std::pair<std::string, std::string> placeOf(const PlantedValue& v) { return placeOf(v.root, v.key); }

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

  // Runs `clean` with every change kept and journaled, and restores the run: once as the
  // clean left the volume, once after someone added a value to each hive the clean changed
  // (so that the changes are undone one by one), and once as a run that never ended leaves
  // it (a crash: the hives' entries were not completed with what the run left).  What libhivex reads before the
  // clean is given back, with `staying` (lines of the hives' dumps) beside it: what the
  // clean added, which a restore leaves.  The hives as the clean left them are returned.
  std::map<std::string, std::vector<std::string>> cleanAndRestore(
      const std::function<void(CleanOps&)>& clean,
      const std::map<std::string, std::vector<std::string>>& staying = {}) {
    const auto before = dumps();
    std::map<std::string, std::vector<std::uint8_t>> planted;
    for (const auto& [name, file] : kHives) planted[name] = readFile(volume_ / file);
    std::map<std::string, std::vector<std::string>> firstCleaned;
    enum class After { nothing, changedSince, crashed };
    for (const After after : {After::nothing, After::changedSince, After::crashed}) {
      const bool changedSince = after == After::changedSince;
      SCOPED_TRACE(changedSince              ? "the hives changed since the clean"
                   : after == After::crashed ? "the clean never ended"
                                             : "the hives as the clean left them");
      for (const auto& [name, file] : kHives) writeFile(volume_ / file, planted[name]);
      fs::remove_all(volume_ / "ProgramData" / "Purgant");
      std::u16string journal;
      std::map<std::string, std::vector<std::string>> cleaned;
      {
        Offline offline(volume_);
        CleanOps ops(offline.windows);
        offline.registry.keepIn(ops.cleaning().quarantine);
        clean(ops);
        if (after != After::crashed) offline.registry.finish();
        journal = ops.cleaning().quarantine.runFolder() + u"\\journal.jsonl";
        cleaned = dumps();
      }
      if (after == After::nothing) firstCleaned = cleaned;
      EXPECT_EQ(cleaned, firstCleaned);
      const HiveValueSpec later{"Later", "added", os::REG_SZ, sz(u"after the clean")};
      for (const auto& [name, file] : kHives) {
        if (changedSince && cleaned[name] != before.at(name)) {
          editHive(volume_ / file, [&](hive_h* h) { addRaw(h, {}, {later}); });
        }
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
      for (const auto& [name, file] : kHives) {
        auto restored = dumpHive(volume_ / file);
        std::erase_if(restored,
                      [](const std::string& l) { return l.starts_with("K Later") || l.starts_with("V Later"); });
        std::sort(restored.begin(), restored.end());
        auto expected = before.at(name);
        if (const auto it = staying.find(name); it != staying.end())
          expected.insert(expected.end(), it->second.begin(), it->second.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(restored, expected) << name << ": given back";
      }
    }
    return firstCleaned;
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

TEST_F(RegistryCasesOnHives, DeletionsRemoveExactlyTheTablesValuesAndKeysAndTheRestoreGivesThemBackWhole) {
  plant(registry_cases::deletePlanted());
  auto expected = dumps();
  for (const auto& c : registry_cases::deleteCases()) {
    for (const std::size_t i : c.removes) {
      const auto [hive, line] = dumpOf(registry_cases::deletePlanted()[i]);
      ASSERT_EQ(std::erase(expected[hive], line), 1u) << c.why << ": " << line;
    }
    if (c.value || c.result != 1) continue;
    const auto [hive, path] = placeOf(c.root == u"HKEY_USERS" ? os::RootKey::users : os::RootKey::localMachine, c.key);
    const std::u16string keyLine = widen("K " + path);
    ASSERT_EQ(std::erase_if(expected[hive], [&](const std::string& line) { return equalsNoCase(widen(line), keyLine); }),
              1u)
        << c.why;
  }
  const auto cleaned = cleanAndRestore([](CleanOps& ops) {
    for (const auto& c : registry_cases::deleteCases()) {
      const int result = c.value ? ops.deleteValue(c.root, c.key, *c.value) : ops.deleteKey(c.root, c.key);
      EXPECT_EQ(result, c.result) << c.why;
    }
  });
  EXPECT_EQ(cleaned, expected);
}

TEST_F(RegistryCasesOnHives, AdditionsAreExactlyTheTablesAndTheRestoreLeavesThemAsOnWindows) {
  plant(registry_cases::addPlanted());
  auto expected = dumps();
  std::map<std::string, std::vector<std::string>> added;
  for (const auto& c : registry_cases::addCases()) {
    if (c.result != 1) continue;
    const auto [hive, line] = dumpOf({os::RootKey::currentUser, c.key, *c.name, c.storedType, c.stored});
    added[hive].push_back(line);
    expected[hive].push_back(line);
  }
  for (const std::string key : {"K Created", "K Created\\Deep"}) {
    added["SOFTWARE"].push_back(key);
    expected["SOFTWARE"].push_back(key);
  }
  const PlantedValue deleted = registry_cases::addPlanted().back();
  ASSERT_EQ(deleted.name, registry_cases::kAddDeleted);
  const auto [deletedHive, deletedLine] = dumpOf(deleted);
  ASSERT_EQ(std::erase(expected[deletedHive], deletedLine), 1u);
  for (auto& [name, lines] : expected) std::sort(lines.begin(), lines.end());
  const auto cleaned = cleanAndRestore(
      [](CleanOps& ops) {
        for (const auto& c : registry_cases::addCases()) {
          EXPECT_EQ(ops.addValue(c.root, c.key, c.name ? &*c.name : nullptr, c.type ? &*c.type : nullptr,
                                 c.data ? &*c.data : nullptr),
                    c.result)
              << c.why;
        }
        EXPECT_EQ(ops.deleteValue(u"HKEY_CURRENT_USER", registry_cases::kCaseKey, registry_cases::kAddDeleted), 1);
        EXPECT_EQ(ops.createKey(u"HKEY_LOCAL_MACHINE", registry_cases::kAddCreated), 1);
      },
      added);
  EXPECT_EQ(cleaned, expected);
}

}  // namespace
}  // namespace purgant::testing
