// purgant-scan over a volume with its registry hives: --clean removes from the hives exactly
// the values the Windows program removes from its registry for the same files (one table of
// values planted in both), keeps every other value byte for byte, journals each change naming
// its hive, and --restore gives every hive back, whole where nothing changed it since, value
// by value where something did.  A dirty hive is left alone and said so while the files are
// still cleaned; a hive that is a link leading off the volume is not touched; a Windows 9x
// volume keeps its registry steps not applied.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "HiveFiles.h"
#include "app/DetectorSet.h"
#include "base/Text.h"
#include "clean/Journal.h"
#include "engine/BuiltInSignatures.h"
#include "files/FilePassRig.h"
#include "offline/ScanRun.h"
#include "os/fake/FakeWindows.h"
#include "support/CrcForge.h"
#include "support/ReportSchema.h"
#include "support/TempTree.h"

namespace purgant::testing {
namespace {

namespace fs = std::filesystem;

constexpr char16_t kAnn[] = u"S-1-5-21-7-7-7-1001";
const std::string kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::string kMachineRun = "Microsoft\\Windows\\CurrentVersion\\Run";
const std::string kDrivers = "Microsoft\\Windows NT\\CurrentVersion\\Drivers32";

// The hives of the volume, by the name the table gives them.
const std::map<std::string, fs::path> kHiveFiles = {
    {"SOFTWARE", "WINDOWS/System32/config/SOFTWARE"},
    {"SYSTEM", "WINDOWS/System32/config/SYSTEM"},
    {"DEFAULT", "WINDOWS/System32/config/DEFAULT"},
    {"ann", "Users/ann/NTUSER.DAT"},
    {"bob", "Users/bob/NTUSER.DAT"},
};

// One value planted in a hive of the volume and at the same place of the in-memory Windows'
// registry, and whether the Windows program removes it when it cleans the planted files
// (TR/Drop.Agent.qna.2 removes the Drivers32 value "aux2"; Worm/NetSky.P every REG_SZ
// start-up entry naming fvprotect.exe, in the machine's keys and every user's).
struct Planted {
  std::string hive, key, name;
  std::uint32_t type = os::REG_SZ;
  Bytes data;
  bool removed = false;
};

Bytes multi(std::initializer_list<std::u16string_view> strings) {
  Bytes out;
  for (const auto s : strings) {
    const Bytes one = sz(s);
    out.insert(out.end(), one.begin(), one.end());
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

const std::vector<Planted>& planted() {
  static const std::vector<Planted> table = {
      {"SOFTWARE", kDrivers, "aux2", os::REG_SZ, sz(u"evil.dll"), true},
      {"SOFTWARE", kDrivers, "msacm.imaadpcm", os::REG_SZ, sz(u"imaadp32.acm"), false},
      {"SOFTWARE", kMachineRun, "FvProtect", os::REG_SZ, sz(u"C:\\WINDOWS\\FvProtect.exe"), true},
      {"SOFTWARE", kMachineRun, "Tool", os::REG_SZ, sz(u"C:\\Tool\\tool.exe"), false},
      {"SOFTWARE", kMachineRun, "expand", os::REG_EXPAND_SZ, sz(u"%windir%\\fvprotect.exe"), false},
      {"SOFTWARE", "Microsoft\\Windows\\CurrentVersion\\RunOnce", "once", os::REG_SZ, sz(u"fvprotect.exe /o"), true},
      {"SOFTWARE", "Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\S-1-5-21-7-7-7-1001", "ProfileImagePath",
       os::REG_EXPAND_SZ, sz(u"%SystemDrive%\\Users\\ann"), false},
      {"SOFTWARE", "Classes\\CLSID\\{6B1E4A2C-0F3D-4C61-9A8E-2D7F5B3C1A90}\\InprocServer32", "", os::REG_SZ,
       sz(u"C:\\WINDOWS\\fvprotect.dll"), false},
      {"SYSTEM", "Select", "Current", os::REG_DWORD, dword(1), false},
      {"SYSTEM", "ControlSet001\\Services\\fv", "ImagePath", os::REG_EXPAND_SZ, sz(u"fvprotect.exe"), false},
      {"DEFAULT", kRun, "fv", os::REG_SZ, sz(u"fvprotect.exe"), true},
      {"ann", kRun, "evil", os::REG_SZ, sz(u"c:\\windows\\FVPROTECT.EXE"), true},
      {"ann", kRun, "mine", os::REG_SZ, sz(u"ann.exe"), false},
      {"ann", kRun, "multi", os::REG_MULTI_SZ, multi({u"fvprotect.exe", u"x"}), false},
      {"ann", kRun, "num", os::REG_DWORD, dword(7), false},
      {"ann", kRun, "bin", os::REG_BINARY, {'f', 0, 'v', 0}, false},
      {"ann", kRun, "odd", 0x1234, {1, 2, 3}, false},
      {"ann", "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce", "o", os::REG_SZ, sz(u"FvProtect.exe"), true},
      {"bob", kRun, "evil", os::REG_SZ, sz(u"fvprotect.exe -q"), true},
  };
  return table;
}

// Where the in-memory Windows keeps a planted value.
std::pair<os::RootKey, std::u16string> windowsKey(const Planted& p) {
  const std::u16string key = widen(p.key);
  if (p.hive == "SOFTWARE") return {os::RootKey::localMachine, u"SOFTWARE\\" + key};
  if (p.hive == "SYSTEM") return {os::RootKey::localMachine, u"SYSTEM\\" + key};
  if (p.hive == "DEFAULT") return {os::RootKey::users, u".DEFAULT\\" + key};
  if (p.hive == "ann") return {os::RootKey::users, std::u16string(kAnn) + u"\\" + key};
  return {os::RootKey::users, widen(p.hive) + u"\\" + key};
}

// The dump line of a planted value (HiveFiles.h's dumpHive).
std::string dumpLine(const Planted& p) {
  return "V " + p.key + " | " + p.name + " | " + std::to_string(p.type) + " | " + bytes::lowerHex(p.data);
}

class OfflineRegistry : public TempTreeTest {
 protected:
  void SetUp() override {
    TempTreeTest::SetUp();
    volume_ = root_ / "vol";
    writeFile(volume_ / "Users" / "ann" / "Downloads" / "setup.exe", carrier(kDropper));
    writeFile(volume_ / "Program Files" / "tool" / "tool.exe", carrier(kNetSky));
    writeFile(volume_ / "WINDOWS" / "System32" / "SQLSODBC.chm", Bytes(400, 's'));
    writeFile(volume_ / "WINDOWS" / "FvProtect.exe", cleanExecutable());
    for (const auto& [name, file] : kHiveFiles) {
      std::vector<HiveValueSpec> values;
      for (const Planted& p : planted()) {
        if (p.hive == name) values.push_back({p.key, p.name, p.type, p.data});
      }
      writeHive(volume_ / file, {}, values);
    }
    fs::create_directories(volume_ / "ProgramData");
  }

  std::map<std::string, std::vector<std::string>> dumps() const {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& [name, file] : kHiveFiles) out[name] = dumpHive(volume_ / file);
    return out;
  }
  std::map<std::string, Bytes> hiveBytes() const {
    std::map<std::string, Bytes> out;
    for (const auto& [name, file] : kHiveFiles) out[name] = readFile(volume_ / file);
    return out;
  }
  fs::path journal() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(volume_ / "ProgramData")) {
      if (entry.path().filename() == "journal.jsonl") found.push_back(entry.path());
    }
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? fs::path() : found[0];
  }

  fs::path volume_;
};

// The Windows program over the same files with the same values in its registry: the planted
// values it leaves.
std::set<std::string> valuesLeftByTheWindowsProgram(const fs::path& volume) {
  fake::FakeWindows windows;
  for (const auto& entry : fs::recursive_directory_iterator(volume)) {
    const std::string relative = fs::relative(entry.path(), volume).string();
    if (!entry.is_regular_file() || relative.find("config") != std::string::npos || relative.ends_with(".DAT")) {
      continue;
    }
    std::u16string path = u"C:\\" + widen(relative);
    std::replace(path.begin(), path.end(), u'/', u'\\');
    windows.addFile(path, readFile(entry.path()));
  }
  for (const Planted& p : planted()) {
    const auto [root, key] = windowsKey(p);
    windows.setValue(root, key, widen(p.name), p.type, p.data);
  }
  runWindowsProgram(windows, u"C:\\WINDOWS", u"C:\\WINDOWS\\System32");
  std::set<std::string> left;
  for (const Planted& p : planted()) {
    const auto [root, key] = windowsKey(p);
    const auto value = windows.value(root, key, widen(p.name));
    if (value && value->type == p.type && value->data == p.data) left.insert(p.hive + ": " + dumpLine(p));
  }
  return left;
}

TEST_F(OfflineRegistry, CleanRemovesFromTheHivesWhatTheWindowsProgramRemovesAndRestorePutsItBack) {
  // A profile whose hive is a link to a hive off the volume: not a hive of this volume.
  const fs::path outside = root_ / "outside.dat";
  writeHive(outside, {}, {{kRun, "evil", os::REG_SZ, sz(u"fvprotect.exe")}});
  fs::create_directories(volume_ / "Users" / "eve");
  fs::create_symlink(outside, volume_ / "Users" / "eve" / "NTUSER.DAT");
  const Bytes outsideBefore = readFile(outside);

  const auto before = dumps();
  const auto bytesBefore = hiveBytes();
  const std::set<std::string> windowsLeft = valuesLeftByTheWindowsProgram(volume_);

  const Outcome o = run({"--clean", volume_.string(), "--json", (root_ / "report.json").string()});
  EXPECT_EQ(o.code, 1) << o.err;
  const auto after = dumps();
  for (const Planted& p : planted()) {
    SCOPED_TRACE(p.hive + " " + p.key + " " + p.name);
    const auto& lines = after.at(p.hive);
    const bool left = std::find(lines.begin(), lines.end(), dumpLine(p)) != lines.end();
    EXPECT_EQ(left, !p.removed) << "offline";
    EXPECT_EQ(windowsLeft.count(p.hive + ": " + dumpLine(p)) == 1, !p.removed) << "Windows program";
  }
  // Nothing else moved: each hive holds what it held less the removed values, and the hive
  // the cleaning did not change is the same file.
  for (const auto& [name, lines] : before) {
    std::vector<std::string> expected = lines;
    for (const Planted& p : planted()) {
      if (p.hive == name && p.removed) std::erase(expected, dumpLine(p));
    }
    EXPECT_EQ(after.at(name), expected) << name;
  }
  EXPECT_EQ(readFile(volume_ / kHiveFiles.at("SYSTEM")), bytesBefore.at("SYSTEM"));
  EXPECT_EQ(readFile(outside), outsideBefore);
  EXPECT_NE(o.out.find("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32 (hive " +
                       (volume_ / kHiveFiles.at("SOFTWARE")).string() + "): registry value \"aux2\" removed\n"),
            std::string::npos)
      << o.out;
  EXPECT_EQ(o.out.find("not applied"), std::string::npos) << o.out;
  const nlohmann::json report = nlohmann::json::parse(readFile(root_ / "report.json"));
  EXPECT_EQ(report["offline"]["notAppliedOffline"], 0);
  // Each registry change names its hive, in the cleaning's list and among the actions.
  std::map<std::string, nlohmann::json> changedHives;  // value -> hives
  for (const auto& cleaned : report["offline"]["cleaning"]) {
    for (const auto& change : cleaned["changes"]) {
      if (change.contains("value")) changedHives[change["value"]] = change["hives"];
    }
  }
  EXPECT_EQ(changedHives["aux2"], nlohmann::json::array({(volume_ / kHiveFiles.at("SOFTWARE")).string()}));
  EXPECT_EQ(changedHives["once"], nlohmann::json::array({(volume_ / kHiveFiles.at("SOFTWARE")).string()}));
  EXPECT_EQ(changedHives["fv"], nlohmann::json::array({(volume_ / kHiveFiles.at("DEFAULT")).string()}));
  for (const auto& action : report["actions"]) {
    if (action.contains("key")) {
      EXPECT_EQ(action["hives"].size(), 1u) << action.dump();
    }
  }

  // The journal: each changed hive kept whole once, each value an entry naming its hive and
  // the hive's own key.
  const Bytes text = readFile(journal());
  const auto recorded = journalFromText(std::string(text.begin(), text.end()));
  ASSERT_TRUE(recorded);
  std::set<std::u16string> keptHives;
  std::size_t values = 0;
  for (const JournalEntry& e : recorded->entries) {
    if (e.kind == ChangeKind::hive) {
      EXPECT_TRUE(e.kept && e.left) << toUtf8(e.path);
      keptHives.insert(e.path);
    } else if (e.kind == ChangeKind::registryValue) {
      ++values;
      EXPECT_EQ(keptHives.count(e.hive), 1u) << toUtf8(e.hive) << ": kept before its first change";
    }
  }
  EXPECT_EQ(keptHives, (std::set<std::u16string>{u"C:\\WINDOWS\\System32\\config\\SOFTWARE",
                                                  u"C:\\WINDOWS\\System32\\config\\DEFAULT",
                                                  u"C:\\Users\\ann\\NTUSER.DAT", u"C:\\Users\\bob\\NTUSER.DAT"}));
  EXPECT_EQ(values, static_cast<std::size_t>(std::count_if(planted().begin(), planted().end(),
                                                           [](const Planted& p) { return p.removed; })));
  const auto ann = std::find_if(recorded->entries.begin(), recorded->entries.end(), [](const JournalEntry& e) {
    return e.kind == ChangeKind::registryValue && e.valueName == u"evil" && e.hive == u"C:\\Users\\ann\\NTUSER.DAT";
  });
  ASSERT_NE(ann, recorded->entries.end());
  EXPECT_EQ(ann->root, u"HKEY_USERS");
  EXPECT_EQ(ann->key, std::u16string(kAnn) + u"\\" + widen(kRun));

  // Nothing changed the hives since: each goes back whole, byte for byte.
  const Outcome restored = run({"--restore", journal().string(), volume_.string()});
  EXPECT_EQ(restored.code, 0) << restored.out << restored.err;
  EXPECT_EQ(hiveBytes(), bytesBefore);
  EXPECT_EQ(dumps(), before);
}

// A profile folder that is a bind mount of a host folder holding a hive: another mounted
// file system, never entered, so its hive is none of the volume's and stays as it was; the
// folder is one item not scanned, however often the cleaning looks for profiles.
TEST_F(OfflineRegistry, AProfileBehindABindMountIsNoHiveOfTheVolume) {
  const fs::path outside = root_ / "outsideProfile";
  writeHive(outside / "NTUSER.DAT", {}, {{kRun, "evil", os::REG_SZ, sz(u"fvprotect.exe")}});
  const fs::path eve = volume_ / "Users" / "eve";
  fs::create_directories(eve);
  if (::mount(outside.c_str(), eve.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "cannot make a bind mount here (root and a mount namespace are needed): " << std::strerror(errno);
  }
  const Bytes outsideBefore = readFile(outside / "NTUSER.DAT");
  const Outcome o = run({"--clean", volume_.string()});
  ::umount2(eve.c_str(), MNT_DETACH);
  EXPECT_EQ(o.code, 1) << o.err;
  EXPECT_EQ(readFile(outside / "NTUSER.DAT"), outsideBefore);
  const std::string line = eve.string() + ": not scanned (another mounted file system, not entered)\n";
  EXPECT_NE(o.err.find(line), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find(line), o.err.rfind(line)) << "listed once: " << o.err;
  EXPECT_NE(o.out.find("Not scanned: 1\n"), std::string::npos) << o.out;
}

// Without --clean nothing changes, and each registry step a clean would take is listed,
// with its key and value, as skipped.
TEST_F(OfflineRegistry, ReportOnlyListsTheRegistryStepsItWouldTake) {
  const auto bytesBefore = hiveBytes();
  const Outcome o = run({volume_.string(), "--json", (root_ / "report.json").string()});
  EXPECT_EQ(o.code, 1) << o.err;
  EXPECT_EQ(hiveBytes(), bytesBefore);
  EXPECT_TRUE(fs::exists(volume_ / "Users" / "ann" / "Downloads" / "setup.exe"));
  EXPECT_FALSE(fs::exists(volume_ / "ProgramData" / "Purgant"));
  EXPECT_NE(o.out.find("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32 (hive " +
                       (volume_ / kHiveFiles.at("SOFTWARE")).string() +
                       "): removal of the registry value \"aux2\" skipped (scan only)\n"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("HKEY_USERS\\" + toUtf8(kAnn) + "\\" + kRun + " (hive " + (volume_ / kHiveFiles.at("ann")).string() +
                       "): removal of the registry value \"evil\" skipped (scan only)\n"),
            std::string::npos)
      << o.out;
  const Bytes text = readFile(root_ / "report.json");
  EXPECT_EQ(schemaProblems(std::string(text.begin(), text.end())), "");
  const nlohmann::json report = nlohmann::json::parse(text);
  // Keys as the cleaning names them (the machine's Run key as "Software\\..."), compared
  // without regard to case, as Windows does.
  const auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  std::set<std::string> skipped;
  for (const auto& action : report["actions"]) {
    EXPECT_EQ(action["outcome"], "skipped") << action.dump();
    EXPECT_EQ(action["reason"], "scan only") << action.dump();
    ASSERT_EQ(action["hives"].size(), 1u) << action.dump();
    skipped.insert(lower(action["key"].get<std::string>() + " | " + action["value"].get<std::string>()) + " | " +
                   action["hives"][0].get<std::string>());
  }
  std::set<std::string> expected;
  for (const Planted& p : planted()) {
    if (!p.removed) continue;
    const auto [root, key] = windowsKey(p);
    expected.insert(lower((root == os::RootKey::localMachine ? "HKEY_LOCAL_MACHINE\\" : "HKEY_USERS\\") + toUtf8(key) +
                          " | " + p.name) +
                    " | " + (volume_ / kHiveFiles.at(p.hive)).string());
  }
  EXPECT_EQ(skipped, expected);
}

TEST_F(OfflineRegistry, AValueAddedAfterTheCleanSurvivesTheRestore) {
  const auto before = dumps();
  ASSERT_EQ(run({"--clean", volume_.string()}).code, 1);
  // Someone (Windows, started once) adds a value to two hives the clean changed.
  const HiveValueSpec added{kRun, "later", os::REG_SZ, sz(u"later.exe")};
  editHive(volume_ / kHiveFiles.at("ann"), [&](hive_h* h) { addRaw(h, {}, {added}); });
  editHive(volume_ / kHiveFiles.at("SOFTWARE"), [&](hive_h* h) {
    addRaw(h, {}, {{kMachineRun, "later", os::REG_SZ, sz(u"later.exe")}});
  });

  const Outcome o = run({"--restore", journal().string(), volume_.string()});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("HKEY_USERS\\" + toUtf8(kAnn) + "\\" + kRun + "\\evil: restored\n"), std::string::npos)
      << o.out;
  // Every restored value is back beside the one added since; the hives nothing changed since
  // are back whole.
  auto expectedAnn = before.at("ann");
  expectedAnn.push_back("V " + kRun + " | later | 1 | " + bytes::lowerHex(sz(u"later.exe")));
  auto restoredAnn = dumpHive(volume_ / kHiveFiles.at("ann"));
  std::sort(expectedAnn.begin(), expectedAnn.end());
  std::sort(restoredAnn.begin(), restoredAnn.end());
  EXPECT_EQ(restoredAnn, expectedAnn);
  auto software = dumpHive(volume_ / kHiveFiles.at("SOFTWARE"));
  EXPECT_NE(std::find(software.begin(), software.end(),
                      "V " + kMachineRun + " | later | 1 | " + bytes::lowerHex(sz(u"later.exe"))),
            software.end());
  for (const Planted& p : planted()) {
    if (p.hive != "SOFTWARE") continue;
    EXPECT_NE(std::find(software.begin(), software.end(), dumpLine(p)), software.end()) << p.name;
  }
  EXPECT_EQ(dumpHive(volume_ / kHiveFiles.at("DEFAULT")), before.at("DEFAULT"));
  EXPECT_EQ(dumpHive(volume_ / kHiveFiles.at("bob")), before.at("bob"));
}

// A Sober.P file: its start-up entries go from the machine's keys and, for
// HKEY_CURRENT_USER, from every profile's hive; each removal is journaled in its own hive,
// and a restore puts each back into that hive only (one hive changed since, one not).
TEST_F(OfflineRegistry, ASoberFileIsCleanedFromEveryProfileAndEachHiveGetsItsOwnBack) {
  writeFile(volume_ / "Program Files" / "sp" / "soberp.exe",
            infectedExecutable(forgeSignature(fileShape(kSoberPSignatures), 3)));
  const std::u16string sober = u"C:\\Program Files\\sp\\soberp.exe";
  for (const std::string name : {"ann", "bob"}) {
    editHive(volume_ / kHiveFiles.at(name), [&](hive_h* h) { addRaw(h, {}, {{kRun, "sp", os::REG_SZ, sz(sober)}}); });
  }
  editHive(volume_ / kHiveFiles.at("SOFTWARE"),
           [&](hive_h* h) { addRaw(h, {}, {{kMachineRun, "sp", os::REG_SZ, sz(sober)}}); });
  const auto before = dumps();
  const Outcome o = run({"--clean", volume_.string()});
  EXPECT_EQ(o.code, 1) << o.err;
  EXPECT_NE(o.out.find("Sober.P FOUND"), std::string::npos) << o.out;
  // The current user's entry was in two profiles: the line names both hives.
  EXPECT_NE(o.out.find("HKEY_CURRENT_USER\\" + kRun + " (hives " + (volume_ / kHiveFiles.at("ann")).string() + ", " +
                       (volume_ / kHiveFiles.at("bob")).string() + "): registry value \"sp\" removed\n"),
            std::string::npos)
      << o.out;
  const std::string sp = " | sp | 1 | " + bytes::lowerHex(sz(sober));
  for (const std::string name : {"ann", "bob", "SOFTWARE"}) {
    const auto lines = dumpHive(volume_ / kHiveFiles.at(name));
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "V " + (name == "SOFTWARE" ? kMachineRun : kRun) + sp), lines.end())
        << name;
  }
  const Bytes text = readFile(journal());
  const auto recorded = journalFromText(std::string(text.begin(), text.end()));
  ASSERT_TRUE(recorded);
  std::map<std::u16string, std::u16string> spEntries;  // hive -> key
  for (const JournalEntry& e : recorded->entries) {
    if (e.kind == ChangeKind::registryValue && e.valueName == u"sp") spEntries[e.hive] = e.root + u"\\" + e.key;
  }
  EXPECT_EQ(spEntries, (std::map<std::u16string, std::u16string>{
                           {u"C:\\Users\\ann\\NTUSER.DAT", u"HKEY_USERS\\" + std::u16string(kAnn) + u"\\" + widen(kRun)},
                           {u"C:\\Users\\bob\\NTUSER.DAT", u"HKEY_USERS\\bob\\" + widen(kRun)},
                           {u"C:\\WINDOWS\\System32\\config\\SOFTWARE", u"HKEY_LOCAL_MACHINE\\Software\\" + widen(kMachineRun)},
                       }));

  editHive(volume_ / kHiveFiles.at("ann"), [&](hive_h* h) { addRaw(h, {}, {{kRun, "later", os::REG_SZ, sz(u"l")}}); });
  const Outcome r = run({"--restore", journal().string(), volume_.string()});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(dumpHive(volume_ / kHiveFiles.at("bob")), before.at("bob"));
  auto ann = dumpHive(volume_ / kHiveFiles.at("ann"));
  auto expected = before.at("ann");
  expected.push_back("V " + kRun + " | later | 1 | " + bytes::lowerHex(sz(u"l")));
  std::sort(ann.begin(), ann.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ann, expected);
}

TEST_F(OfflineRegistry, ADirtyHiveIsLeftAloneAndTheFilesAreStillCleaned) {
  auto bob = readFile(volume_ / kHiveFiles.at("bob"));
  setHiveSequences(bob, 5, 4);
  writeFile(volume_ / kHiveFiles.at("bob"), bob);
  const Outcome o = run({"--clean", volume_.string(), "--json", (root_ / "report.json").string()});
  EXPECT_EQ(o.code, 1) << o.err;
  EXPECT_EQ(readFile(volume_ / kHiveFiles.at("bob")), bob);
  EXPECT_FALSE(fs::exists(volume_ / "Users" / "ann" / "Downloads" / "setup.exe"));
  const auto ann = dumpHive(volume_ / kHiveFiles.at("ann"));
  EXPECT_EQ(std::find(ann.begin(), ann.end(), dumpLine(planted()[11])), ann.end()) << "ann's entry is removed";
  const std::string why = "not applied (hive unreadable: dirty, its sequence numbers 5 and 4 differ (the rest of its "
                          "last write is in its .LOG1/.LOG2 files))";
  EXPECT_NE(o.out.find("HKEY_USERS\\bob\\" + kRun + " (hive " + (volume_ / kHiveFiles.at("bob")).string() + "): " + why +
                       "\n"),
            std::string::npos)
      << o.out;
  const std::string text = [&] {
    const Bytes b = readFile(root_ / "report.json");
    return std::string(b.begin(), b.end());
  }();
  EXPECT_EQ(schemaProblems(text), "");
  const nlohmann::json report = nlohmann::json::parse(text);
  const auto action = std::find_if(report["actions"].begin(), report["actions"].end(), [&](const nlohmann::json& a) {
    return a.value("key", "") == "HKEY_USERS\\bob\\" + kRun;  // file actions have no key
  });
  ASSERT_NE(action, report["actions"].end());
  EXPECT_EQ((*action)["outcome"], "notApplied");
  EXPECT_EQ((*action)["hives"], nlohmann::json::array({(volume_ / kHiveFiles.at("bob")).string()}));
  EXPECT_EQ((*action)["reason"].get<std::string>().rfind("hive unreadable: dirty", 0), 0u);
}

TEST_F(OfflineRegistry, AWindows9xVolumeKeepsItsRegistryStepsNotApplied) {
  const fs::path old = root_ / "old";
  writeFile(old / "WINDOWS" / "SYSTEM.DAT", Bytes(64, 'c'));
  writeFile(old / "WINDOWS" / "USER.DAT", Bytes(64, 'c'));
  writeFile(old / "Program Files" / "setup.exe", carrier(kDropper));
  const Outcome o = run({"--clean", old.string()});
  EXPECT_EQ(o.code, 1) << o.err;
  EXPECT_NE(o.out.find("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32: not applied "
                       "offline (Windows 9x registry)\n"),
            std::string::npos)
      << o.out;
  EXPECT_EQ(readFile(old / "WINDOWS" / "SYSTEM.DAT"), Bytes(64, 'c'));
}

}  // namespace
}  // namespace purgant::testing
