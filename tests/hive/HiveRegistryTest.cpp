// The registry of an offline Windows through the seam's registry part: the Windows keys
// mapped onto the hives found on the volume, the start-up cleaning of the program run
// against them, and each change read back by libhivex.
#include <gtest/gtest.h>

#include <algorithm>

#include "HiveFiles.h"
#include "base/Text.h"
#include "os/ScopedHandle.h"
#include "os/fake/FakeWindows.h"
#include "os/hive/HiveRegistry.h"
#include "support/CleanOps.h"

namespace purgant::hive {
namespace {

using os::RegResult;
using os::RootKey;
using testing::dumpHive;
using testing::dword;
using testing::sz;

// The path begins at Software, as it does below HKEY_LOCAL_MACHINE and inside a user hive. The
// root of the software hive already stands for that level, so SetUp spells the same key there from
// Microsoft on.
const std::string kMachineRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// A path inside the software hive. The closing backslash lets SetUp append a SID directly.
const std::string kProfiles = "Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\";
const std::string kClsid = "{11111111-2222-3333-4444-555555555555}";
// SetUp writes the same SIDs again as narrow strings into ProfileList, so a change here must be
// made there too, or the profiles no longer get these names.
constexpr char16_t kAlice[] = u"S-1-5-21-1-2-3-1001";
constexpr char16_t kBob[] = u"S-1-5-21-1-2-3-1002";

// The in-memory Windows with its registry taken from the hives: the program's cleaning
// runs on it unchanged.
class HiveBackedWindows : public fake::FakeWindows {
 public:
  // Every registry call below goes straight to the given registry with its arguments and result
  // untouched; whatever is not overridden stays with the in-memory Windows. A new registry method
  // in the seam needs its own forward here, or the cleaning would bypass the hives for it.
  explicit HiveBackedWindows(HiveRegistry& r) : r_(r) {}
  os::KeyHandle rootKey(RootKey root) override { return r_.rootKey(root); }
  RegResult openKey(os::KeyHandle p, std::u16string_view s, std::uint32_t a, os::KeyHandle& o) override {
    return r_.openKey(p, s, a, o);
  }
  RegResult createKey(os::KeyHandle p, std::u16string_view s, std::uint32_t a, os::KeyHandle& o, bool& c) override {
    return r_.createKey(p, s, a, o, c);
  }
  RegResult closeKey(os::KeyHandle k) override { return r_.closeKey(k); }
  RegResult queryInfoKey(os::KeyHandle k, std::uint32_t& s, std::uint32_t& v) override {
    return r_.queryInfoKey(k, s, v);
  }
  RegResult enumValue(os::KeyHandle k, std::uint32_t i, std::size_t n, std::size_t d, os::RegistryEntry& o) override {
    return r_.enumValue(k, i, n, d, o);
  }
  RegResult enumKey(os::KeyHandle k, std::uint32_t i, std::size_t n, std::u16string& o) override {
    return r_.enumKey(k, i, n, o);
  }
  RegResult queryValue(os::KeyHandle k, std::u16string_view n, std::size_t c, std::uint32_t& t,
                       std::vector<std::uint8_t>& d) override {
    return r_.queryValue(k, n, c, t, d);
  }
  RegResult setValue(os::KeyHandle k, std::u16string_view n, std::uint32_t t, const std::uint8_t* d,
                     std::size_t s) override {
    return r_.setValue(k, n, t, d, s);
  }
  RegResult deleteValue(os::KeyHandle k, std::u16string_view n) override { return r_.deleteValue(k, n); }
  RegResult deleteKey(os::KeyHandle p, std::u16string_view s) override { return r_.deleteKey(p, s); }
  // Forwarded as well, because the record of a cleaning step takes its hive names from the
  // registry it ran on.
  std::vector<std::u16string> hivesOf(os::KeyHandle p, std::u16string_view s, const std::u16string* v) override {
    return r_.hivesOf(p, s, v);
  }

 private:
  // Borrowed, not owned: the registry must outlive this object. The tests pass the fixture's
  // registry, which lives until the fixture is destroyed.
  HiveRegistry& r_;
};

// A volume as Windows leaves it, spelled in mixed case: the machine's hives, alice's and
// bob's profiles (in ProfileList; bob with his classes), and an old profile no SID names.
class HiveRegistryTest : public testing::TempTreeTest {
 protected:
  void SetUp() override {
    TempTreeTest::SetUp();
    config_ = root_ / "WINDOWS" / "system32" / "CONFIG";
    // The two Run values and the RunOnce value differ in what a cleaning must notice: evil has
    // another letter case and an argument after the path, evil2 names the same file but has type 2
    // (REG_EXPAND_SZ). Of the ProfileList entries, one needs %SystemDrive% expanded, one differs
    // from its folder in case, and 1003 names a folder that is never created, so it must not
    // become a profile.
    testing::writeHive(
        config_ / "software", {"Classes\\CLSID\\{00000000-0000-0000-0000-000000000001}"},
        {{"Microsoft\\Windows\\CurrentVersion\\Run", "Tool", 1, sz(u"C:\\Tool\\tool.exe")},
         {"Microsoft\\Windows\\CurrentVersion\\Run", "evil", 1, sz(u"C:\\WINDOWS\\EVIL.EXE /quiet")},
         {"Microsoft\\Windows\\CurrentVersion\\RunOnce", "evil2", 2, sz(u"c:\\windows\\evil.exe")},
         {"Classes\\CLSID\\" + kClsid + "\\InprocServer32", "", 2, sz(u"C:\\WINDOWS\\evil.dll")},
         {"Classes\\CLSID\\" + kClsid + "\\InprocServer32", "ThreadingModel", 1, sz(u"Apartment")},
         {kProfiles + "S-1-5-21-1-2-3-1001", "ProfileImagePath", 2, sz(u"%SystemDrive%\\Users\\alice")},
         {kProfiles + "S-1-5-21-1-2-3-1002", "ProfileImagePath", 2, sz(u"C:\\Users\\BOB")},
         {kProfiles + "S-1-5-21-1-2-3-1003", "ProfileImagePath", 2, sz(u"C:\\Users\\gone")}});
    // Current is 2, so CurrentControlSet must lead to ControlSet002 with its evil service.
    // ControlSet001 holds only good, which shows at once if the wrong set is taken.
    testing::writeHive(config_ / "SYSTEM", {"ControlSet001\\Services\\good"},
                       {{"Select", "Current", 4, dword(2)},
                        {"ControlSet002\\Services\\evil", "ImagePath", 2, sz(u"evil.sys")}});
    testing::writeHive(config_ / "Default", {}, {{kMachineRun, "x", 1, sz(u"default.exe")}});
    // Alice's evil names the searched file in yet another letter case; mine exists in no other
    // hive, so finding it proves that her hive was read.
    testing::writeHive(root_ / "Users" / "Alice" / "NTUSER.DAT", {},
                       {{kMachineRun, "evil", 1, sz(u"C:\\windows\\evil.exe")}, {kMachineRun, "mine", 1, sz(u"alice.exe")}});
    // Bob's evil shares only its name with the others and points to a different file. It must
    // survive a cleaning by file and go in a deletion by value name.
    testing::writeHive(root_ / "Users" / "bob" / "ntuser.dat", {},
                       {{kMachineRun, "evil", 1, sz(u"D:\\other.exe")}, {kMachineRun, "bobs", 3, {1, 2, 3}}});
    // The same class as in the machine's hive but with another DLL and no ThreadingModel, so the
    // data found tells which of the two hives answered.
    testing::writeHive(root_ / "Users" / "bob" / "AppData" / "Local" / "Microsoft" / "Windows" / "UsrClass.dat", {},
                       {{"CLSID\\" + kClsid + "\\InprocServer32", "", 1, sz(u"C:\\Users\\bob\\evil.dll")}});
    // No ProfileList entry leads here; the folder has to be found by looking through the volume.
    // Its evil gives a bare file name without a folder.
    testing::writeHive(root_ / "Documents and Settings" / "old" / "NTUSER.DAT", {},
                       {{kMachineRun, "evil", 1, sz(u"evil.exe")}});
    // The three objects are built in this order because each takes the one before it; the
    // assertion stops the setup before a null volume is dereferenced.
    volume_ = FolderVolume::open(root_.string());
    ASSERT_TRUE(volume_);
    // The layout spells the folders as Windows and System32 while the disk has WINDOWS and
    // system32, so each test depends on a lookup that ignores case.
    hives_ = std::make_unique<HiveSet>(*volume_, HiveLayout{{"Windows", "System32"}});
    // The drive given here is put before the paths that hivesOf returns, such as
    // C:\Users\bob\ntuser.dat.
    registry_ = std::make_unique<HiveRegistry>(*hives_, u"C:");
  }

  // Lists the subkeys in the registry's own order, asking for index 0, 1, 2 and so on until a call
  // is not ok. An empty result can mean a key without subkeys or one that could not be opened.
  std::vector<std::u16string> subkeys(RootKey root, std::u16string_view path) {
    os::ScopedKey key(*registry_, 0);
    if (registry_->openKey(registry_->rootKey(root), path, os::KEY_READ, key.put()) != RegResult::ok) return {};
    std::vector<std::u16string> out;
    std::u16string name;
    for (std::uint32_t i = 0; registry_->enumKey(key.get(), i, 260, name) == RegResult::ok; ++i) out.push_back(name);
    return out;
  }
  // Returns nothing both when the key cannot be opened and when the value cannot be read. The name
  // in the result is the one asked for, not the spelling stored in the hive, so only type and data
  // say something about the hive.
  std::optional<os::RegistryEntry> value(RootKey root, std::u16string_view path, std::u16string_view name) {
    os::ScopedKey key(*registry_, 0);
    if (registry_->openKey(registry_->rootKey(root), path, os::KEY_READ, key.put()) != RegResult::ok)
      return std::nullopt;
    os::RegistryEntry entry{std::u16string(name), 0, {}};
    // The limit is 1 << 20, that is 1048576 bytes, far above any data the fixture writes, so a
    // missing result is not a matter of size.
    if (registry_->queryValue(key.get(), name, 1 << 20, entry.type, entry.data) != RegResult::ok) return std::nullopt;
    return entry;
  }
  // Takes the state of the whole volume from the files on disk, not from the open registry, so a
  // change counts only once it has been written out. Each line starts with its file's relative
  // path, which keeps equal keys of different hives apart.
  std::vector<std::string> all() {
    std::vector<std::string> lines;
    for (const auto& dir : std::filesystem::recursive_directory_iterator(root_)) {
      if (!dir.is_regular_file()) continue;
      for (auto& line : dumpHive(dir.path())) lines.push_back(dir.path().lexically_relative(root_).string() + ": " + line);
    }
    // Directory iteration has no fixed order; sorting makes two snapshots comparable line by line.
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  std::filesystem::path config_;
  // Members are destroyed in reverse order of declaration: first the registry, then the hive set
  // it was built on, then the volume. Keep the three in this order.
  std::unique_ptr<FolderVolume> volume_;
  std::unique_ptr<HiveSet> hives_;
  std::unique_ptr<HiveRegistry> registry_;
};

TEST_F(HiveRegistryTest, FindsTheHivesWithoutRegardToCaseAndNamesTheProfiles) {
  ASSERT_TRUE(hives_->software() && hives_->system() && hives_->defaultUser());
  // The path shows the spelling on disk, not the one in the layout.
  EXPECT_EQ(hives_->software()->displayPath(), "WINDOWS/system32/CONFIG/software");
  const auto& profiles = hives_->profiles();
  // ProfileList has three entries and the disk three profile folders, but they are not the same
  // three: 1003 has no folder and drops out, and old comes in without an entry, after the listed
  // ones.
  ASSERT_EQ(profiles.size(), 3u);
  EXPECT_EQ(profiles[0].name, kAlice);
  EXPECT_EQ(profiles[0].user->displayPath(), "Users/Alice/NTUSER.DAT");
  EXPECT_EQ(profiles[1].name, kBob);
  ASSERT_TRUE(profiles[1].classes);
  // Without a SID the profile goes by its folder name, and sidKnown tells the two kinds of name
  // apart.
  EXPECT_EQ(profiles[2].name, u"old");
  EXPECT_FALSE(profiles[2].sidKnown);
  // The order is compared too: the default user first, then each profile, with bob's classes
  // directly after bob. Alice has no classes hive and so no _Classes key.
  EXPECT_EQ(subkeys(RootKey::users, u""),
            (std::vector<std::u16string>{u".DEFAULT", kAlice, kBob, std::u16string(kBob) + u"_Classes", u"old"}));
  EXPECT_EQ(subkeys(RootKey::localMachine, u""), (std::vector<std::u16string>{u"SOFTWARE", u"SYSTEM"}));
}

TEST_F(HiveRegistryTest, MapsTheWindowsKeysOntoTheirHives) {
  const std::u16string bob = kBob;
  struct Case {
    RootKey root;
    std::u16string path, name;
    std::vector<std::uint8_t> data;  // empty: not found
  };
  // Where several hives could answer, the data settles which one did. The default value of the
  // class exists in the machine's hive and in bob's, and HKEY_CLASSES_ROOT gives the machine's
  // C:\WINDOWS\evil.dll. HKEY_CURRENT_USER finds mine in alice's hive and bobs in bob's, so it
  // looks through all profiles. Software\Classes below bob leads to the same hive as his _Classes
  // key. The last two rows name a hive that is not on the volume and a profile without a folder.
  const Case cases[] = {
      {RootKey::localMachine, u"Software\\Microsoft\\Windows\\CurrentVersion\\Run", u"tool", sz(u"C:\\Tool\\tool.exe")},
      {RootKey::localMachine, u"SYSTEM\\CurrentControlSet\\Services\\evil", u"ImagePath", sz(u"evil.sys")},
      {RootKey::localMachine, u"System\\ControlSet002\\Services\\evil", u"ImagePath", sz(u"evil.sys")},
      {RootKey::localMachine, u"System\\Select", u"Current", dword(2)},
      {RootKey::users, u".DEFAULT\\" + widen(kMachineRun), u"x", sz(u"default.exe")},
      {RootKey::users, bob + u"\\" + widen(kMachineRun), u"evil", sz(u"D:\\other.exe")},
      {RootKey::users, bob + u"\\Software\\Classes\\CLSID\\" + widen(kClsid) + u"\\InprocServer32", u"",
       sz(u"C:\\Users\\bob\\evil.dll")},
      {RootKey::users, bob + u"_Classes\\CLSID\\" + widen(kClsid) + u"\\InprocServer32", u"",
       sz(u"C:\\Users\\bob\\evil.dll")},
      {RootKey::users, u"old\\" + widen(kMachineRun), u"evil", sz(u"evil.exe")},
      {RootKey::classesRoot, u"CLSID\\" + widen(kClsid) + u"\\InprocServer32", u"ThreadingModel", sz(u"Apartment")},
      {RootKey::classesRoot, u"CLSID\\" + widen(kClsid) + u"\\InprocServer32", u"", sz(u"C:\\WINDOWS\\evil.dll")},
      {RootKey::currentUser, widen(kMachineRun), u"mine", sz(u"alice.exe")},
      {RootKey::currentUser, widen(kMachineRun), u"bobs", {1, 2, 3}},
      {RootKey::localMachine, u"SAM\\SAM", u"x", {}},
      {RootKey::users, u"S-1-5-21-1-2-3-1003\\Software", u"x", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(toUtf8(c.path) + " " + toUtf8(c.name));
    const auto found = value(c.root, c.path, c.name);
    if (c.data.empty()) {
      EXPECT_FALSE(found);
    } else {
      ASSERT_TRUE(found);
      EXPECT_EQ(found->data, c.data);
    }
  }
  // Only the control set that Select names is the current one.
  EXPECT_EQ(subkeys(RootKey::localMachine, u"System\\CurrentControlSet\\Services"), std::vector<std::u16string>{u"evil"});
}

// The start-up cleaning of the program, unchanged, over the hives: exactly the Run values
// naming the file go, in the machine's hive and in every profile's, and nothing else moves.
TEST_F(HiveRegistryTest, StartupCleaningRemovesExactlyTheEntriesNamingTheFile) {
  // The snapshot is taken before the cleaning, and the lines that should vanish are then struck
  // from it. Comparing the whole volume also catches a value that was changed or removed by
  // mistake.
  auto expected = all();
  // Removes the first line with the given prefix. A failed assertion leaves only the lambda, which
  // is enough to keep erase away from the end iterator; the test itself goes on and fails.
  const auto drop = [&](const std::string& prefix) {
    const auto it = std::find_if(expected.begin(), expected.end(),
                                 [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    ASSERT_NE(it, expected.end()) << prefix;
    expected.erase(it);
  };
  HiveBackedWindows windows(*registry_);
  testing::CleanOps ops(windows);
  ScanStatistics statistics;
  // The path has no drive, yet it must match C:\WINDOWS\EVIL.EXE /quiet and C:\windows\evil.exe:
  // the drive, the letter case and the argument do not count.
  EXPECT_EQ(ops.registry().removeRunEntries(statistics, u"\\Windows\\evil.exe"), RegistryResult::done);
  // The separator after Run keeps RunOnce from matching the prefix, and stopping before the type
  // leaves the data out of it.
  drop("WINDOWS/system32/CONFIG/software: V Microsoft\\Windows\\CurrentVersion\\Run | evil |");
  drop("Users/Alice/NTUSER.DAT: V " + kMachineRun + " | evil |");
  // RunOnce's value is REG_EXPAND_SZ, bob's names another file, old's names no folder: kept.
  EXPECT_EQ(all(), expected);
}

TEST_F(HiveRegistryTest, ACurrentUserChangeAppliesToEveryProfileOrToTheBoundOne) {
  HiveBackedWindows windows(*registry_);
  testing::CleanOps ops(windows);
  ScanStatistics statistics;
  // This deletion goes by value name alone, so bob's evil disappears although it names
  // D:\other.exe, which the start-up cleaning leaves in place.
  EXPECT_EQ(ops.registry().deleteValue(statistics, u"HKEY_CURRENT_USER", widen(kMachineRun), u"evil"), RegistryResult::done);
  for (const auto& profile : hives_->profiles()) {
    EXPECT_FALSE(value(RootKey::users, profile.name + u"\\" + widen(kMachineRun), u"evil")) << toUtf8(profile.name);
  }
  EXPECT_TRUE(value(RootKey::users, std::u16string(kBob) + u"\\" + widen(kMachineRun), u"bobs"));

  // The new key must appear in each profile's hive, including old, whose SID is unknown.
  EXPECT_EQ(ops.registry().createKey(statistics, u"HKEY_CURRENT_USER", u"Software\\Added"), RegistryResult::done);
  for (const auto& profile : hives_->profiles()) EXPECT_TRUE(profile.user->hasKey({u"Software", u"Added"}));

  // The number is an index into profiles(), so 1 is bob. From here on HKEY_CURRENT_USER means his
  // hive alone, and a key created through it must not reach alice's.
  registry_->bindCurrentUser(1);
  EXPECT_EQ(ops.registry().createKey(statistics, u"HKEY_CURRENT_USER", u"Software\\OnlyBob"), RegistryResult::done);
  EXPECT_FALSE(hives_->profiles()[0].user->hasKey({u"Software", u"OnlyBob"}));
  EXPECT_TRUE(hives_->profiles()[1].user->hasKey({u"Software", u"OnlyBob"}));
}

// A COM registration in the machine's classes and in bob's: deleted through
// HKEY_CLASSES_ROOT from both, the other class left, and the values read back exactly.
TEST_F(HiveRegistryTest, AComRegistrationIsDeletedFromEveryClassesHive) {
  const std::u16string clsid = u"CLSID\\" + widen(kClsid);
  const auto root = registry_->rootKey(RootKey::classesRoot);
  // The class is registered in two hives but listed once: the enumeration merges equal names.
  EXPECT_EQ(subkeys(RootKey::classesRoot, u"CLSID"),
            (std::vector<std::u16string>{u"{00000000-0000-0000-0000-000000000001}", widen(kClsid)}));
  EXPECT_EQ(registry_->deleteKey(root, clsid), RegResult::accessDenied);  // it has a subkey
  // The subkey has to go first, since a key that still has one is refused. Each ok stands for a
  // deletion in both hives, which the checks below confirm.
  EXPECT_EQ(registry_->deleteKey(root, clsid + u"\\InprocServer32"), RegResult::ok);
  EXPECT_EQ(registry_->deleteKey(root, clsid), RegResult::ok);
  EXPECT_EQ(subkeys(RootKey::classesRoot, u"CLSID"),
            std::vector<std::u16string>{u"{00000000-0000-0000-0000-000000000001}"});
  // Only the class is gone from bob's hive; the root, whose path is empty, and the CLSID key above
  // the class stay.
  EXPECT_EQ(dumpHive(root_ / "Users/bob/AppData/Local/Microsoft/Windows/UsrClass.dat"),
            (std::vector<std::string>{"K ", "K CLSID"}));
  EXPECT_EQ(registry_->deleteKey(root, clsid), RegResult::notFound);
}

// A script's key and its values: made, listed, replaced and removed, with libhivex reading
// the hive back exactly as it was at the end.
TEST_F(HiveRegistryTest, AScriptKeyRoundTripLeavesTheHiveAsItWas) {
  const auto before = dumpHive(config_ / "software");
  const auto root = registry_->rootKey(RootKey::localMachine);
  os::ScopedKey key(*registry_, 0);
  bool created = false;
  // One call makes both missing levels, Sober and Cfg, so both have to be deleted at the end to
  // get the old hive back.
  ASSERT_EQ(registry_->createKey(root, u"SOFTWARE\\Sober\\Cfg", os::KEY_ALL_ACCESS, key.put(), created), RegResult::ok);
  EXPECT_TRUE(created);
  // One string in UTF-16LE: the letter, its terminating NUL, and a second NUL that ends the list,
  // six bytes in all.
  const std::vector<std::uint8_t> multi = {'a', 0, 0, 0, 0, 0};
  ASSERT_EQ(registry_->setValue(key.get(), u"List", os::REG_MULTI_SZ, multi.data(), multi.size()), RegResult::ok);
  const auto one = dword(1);
  ASSERT_EQ(registry_->setValue(key.get(), u"Flag", os::REG_DWORD, one.data(), one.size()), RegResult::ok);
  const auto two = dword(2);
  // Value names ignore case, so this replaces the data of Flag instead of adding a third value.
  // The checks below expect two values, the first spelling of the name and the data of the second
  // call.
  ASSERT_EQ(registry_->setValue(key.get(), u"FLAG", os::REG_DWORD, two.data(), two.size()), RegResult::ok);
  // The starting 9s differ from both expected counts, so a call that leaves its outputs alone
  // cannot pass.
  std::uint32_t subkeys = 9, values = 9;
  ASSERT_EQ(registry_->queryInfoKey(key.get(), subkeys, values), RegResult::ok);
  EXPECT_EQ(subkeys, 0u);
  EXPECT_EQ(values, 2u);
  os::RegistryEntry entry;
  EXPECT_EQ(registry_->enumValue(key.get(), 1, 260, 520, entry), RegResult::ok);
  EXPECT_EQ(entry.name, u"Flag");
  EXPECT_EQ(entry.data, two);
  // The four letters of the name and a terminating NUL do not fit into a limit of 3.
  EXPECT_EQ(registry_->enumValue(key.get(), 0, 3, 520, entry), RegResult::moreData);  // "List" needs 5
  EXPECT_EQ(registry_->deleteValue(key.get(), u"list"), RegResult::ok);
  EXPECT_EQ(registry_->deleteValue(key.get(), u"list"), RegResult::notFound);
  EXPECT_EQ(registry_->deleteValue(key.get(), u"flag"), RegResult::ok);
  // The handle is given up before its key is deleted through the root.
  key.reset();
  // Cfg goes before Sober, because a key with a subkey is refused.
  EXPECT_EQ(registry_->deleteKey(root, u"Software\\Sober\\Cfg"), RegResult::ok);
  EXPECT_EQ(registry_->deleteKey(root, u"Software\\Sober"), RegResult::ok);
  // The dumps compare keys, names, types and data in the hive's order, not the raw bytes of the
  // file.
  EXPECT_EQ(dumpHive(config_ / "software"), before);
  // The levels that only list hives cannot change.
  EXPECT_EQ(registry_->deleteKey(root, u"SOFTWARE"), RegResult::accessDenied);
  EXPECT_EQ(registry_->deleteKey(registry_->rootKey(RootKey::users), kAlice), RegResult::accessDenied);
  EXPECT_EQ(registry_->setValue(root, u"x", os::REG_DWORD, one.data(), one.size()), RegResult::accessDenied);
}

// Each registry step names the hive files it is about: those holding the key and value (found
// before a deletion), else those a change would go to.
TEST_F(HiveRegistryTest, ARegistryStepNamesTheHivesThatHoldWhatItNames) {
  const std::u16string software = u"C:\\WINDOWS\\system32\\CONFIG\\software";
  const std::u16string alice = u"C:\\Users\\Alice\\NTUSER.DAT", bob = u"C:\\Users\\bob\\ntuser.dat";
  const std::u16string old = u"C:\\Documents and Settings\\old\\NTUSER.DAT";
  const std::u16string bobClasses = u"C:\\Users\\bob\\AppData\\Local\\Microsoft\\Windows\\UsrClass.dat";
  const std::u16string inproc = u"CLSID\\" + widen(kClsid) + u"\\InprocServer32";
  // The cases point to these strings, so they need names and must live as long as the table. A
  // null pointer asks about the key itself instead of one of its values.
  const std::u16string mine = u"mine", evil = u"evil", added = u"added", threading = u"ThreadingModel";
  struct Case {
    RootKey root;
    std::u16string key;
    const std::u16string* value;
    std::vector<std::u16string> hives;
  };
  // The rows step from the exact to the general: mine is only in alice's hive, evil in all three.
  // No hive has added, so the hives with the key are named; no hive has Nowhere, so all profiles
  // are, as a new key would go to each. A new class key goes to the machine's hive alone, though
  // the existing class is named in both. The root of HKEY_USERS only lists hives and names none.
  const Case cases[] = {
      {RootKey::currentUser, widen(kMachineRun), &mine, {alice}},
      {RootKey::currentUser, widen(kMachineRun), &evil, {alice, bob, old}},
      {RootKey::currentUser, widen(kMachineRun), &added, {alice, bob, old}},  // set where the key is
      {RootKey::currentUser, u"Software\\Nowhere", nullptr, {alice, bob, old}},
      {RootKey::classesRoot, inproc, nullptr, {software, bobClasses}},
      {RootKey::classesRoot, inproc, &threading, {software}},
      {RootKey::classesRoot, inproc + u"\\New", nullptr, {software}},  // a new class key
      {RootKey::localMachine, u"System\\CurrentControlSet\\Services\\evil", nullptr,
       {u"C:\\WINDOWS\\system32\\CONFIG\\SYSTEM"}},
      {RootKey::users, std::u16string(kBob) + u"_Classes\\CLSID", nullptr, {bobClasses}},
      {RootKey::users, u"", nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(toUtf8(c.key) + " " + (c.value ? toUtf8(*c.value) : ""));
    EXPECT_EQ(registry_->hivesOf(registry_->rootKey(c.root), c.key, c.value), c.hives);
  }

  // In the record: a deletion names where the value was, not where it is no longer.
  HiveBackedWindows windows(*registry_);
  testing::CleanOps ops(windows);
  ScanStatistics statistics;
  ASSERT_EQ(ops.registry().deleteValue(statistics, u"HKEY_CURRENT_USER", widen(kMachineRun), u"mine"), RegistryResult::done);
  ASSERT_EQ(ops.registry().deleteKey(statistics, u"HKEY_CLASSES_ROOT", inproc), RegistryResult::done);
  // Each step is one entry in the record, in the order of the calls, even when it changed two
  // hives as the second one did.
  const auto actions = statistics.record.actions();
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0].hives, std::vector<std::u16string>{alice});
  EXPECT_EQ(actions[1].hives, (std::vector<std::u16string>{software, bobClasses}));
}

TEST_F(HiveRegistryTest, AnUnreadableProfileHiveIsLeftOutAndSaysWhy) {
  auto bytes = testing::readFile(root_ / "Users" / "bob" / "ntuser.dat");
  // A hive's header carries two sequence numbers that are equal after a completed write; 9 and 8
  // make this one look interrupted.
  testing::setHiveSequences(bytes, 9, 8);
  testing::writeFile(root_ / "Users" / "bob" / "ntuser.dat", bytes);
  // The fixture's hive set was opened while the file was still intact, so the damaged one needs a
  // set of its own. It is built with yet another spelling of the folders.
  HiveSet hives(*volume_, HiveLayout{{"windows", "SYSTEM32"}});
  // No drive is given here, so the path that hivesOf returns further down starts with a backslash.
  HiveRegistry registry(hives);
  const auto users = registry.rootKey(RootKey::users);
  const auto current = registry.rootKey(RootKey::currentUser);
  os::KeyHandle key = 0;
  // The result differs from notFound, so a caller can tell a hive that cannot be read from a key
  // that is not there.
  EXPECT_EQ(registry.openKey(users, std::u16string(kBob) + u"\\Software", os::KEY_READ, key), RegResult::unreadable);
  EXPECT_EQ(registry.whyUnavailable(users, std::u16string(kBob) + u"\\Software"),
            "hive unreadable: dirty, its sequence numbers 9 and 8 differ (the rest of its last write is in its "
            ".LOG1/.LOG2 files)");
  EXPECT_EQ(registry.problems(users, std::u16string(kBob) + u"\\Software"),
            std::vector<std::string>{"Users/bob/ntuser.dat: hive unreadable: dirty, its sequence numbers 9 and 8 "
                                     "differ (the rest of its last write is in its .LOG1/.LOG2 files)"});
  // One unreadable profile does not block HKEY_CURRENT_USER: the key opens over the remaining
  // hives, and the gap is reported by problems instead.
  ASSERT_EQ(registry.openKey(current, widen(kMachineRun), os::KEY_ALL_ACCESS, key), RegResult::ok);
  EXPECT_EQ(registry.deleteValue(key, u"evil"), RegResult::ok);  // alice's and old's
  EXPECT_EQ(registry.closeKey(key), RegResult::ok);
  EXPECT_EQ(registry.problems(current, widen(kMachineRun)).size(), 1u);
  EXPECT_EQ(registry.hivesOf(users, std::u16string(kBob) + u"\\Software", nullptr),
            std::vector<std::u16string>{u"\\Users\\bob\\ntuser.dat"})
      << "an unreadable hive is named too";
  // Bob's file must be the same byte for byte: an unreadable hive is neither repaired nor written
  // to.
  EXPECT_EQ(testing::readFile(root_ / "Users" / "bob" / "ntuser.dat"), bytes);
  EXPECT_FALSE(hives.profiles()[0].user->value({u"Software", u"Microsoft", u"Windows", u"CurrentVersion", u"Run"}, u"evil"));
}

}  // namespace
}  // namespace purgant::hive
