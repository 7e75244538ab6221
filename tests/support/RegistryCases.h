// The registry cleaning's cases, one table each, shared by the tests that run them on the
// in-memory Windows (tests/clean) and on the hive files of a volume through purgant-scan's
// offline system (tests/offline): the values planted, what the cleaning is asked, and what
// it must leave.  Keys are those of the machine ("Software\...") and of one user profile
// ("<kCaseProfile>\Software\..." under HKEY_USERS), which both registries hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "os/RegistryApi.h"

namespace purgant::testing::registry_cases {

inline constexpr char16_t kCaseProfile[] = u"S-1-5-21-1";
inline const std::u16string kCaseRun = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline const std::u16string kCaseRunOnce = u"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
inline const std::u16string kCaseKey = u"Software\\Test";

struct PlantedValue {
  os::RootKey root = os::RootKey::localMachine;  // localMachine or users
  std::u16string key;                            // below the root
  std::u16string name;
  std::uint32_t type = os::REG_SZ;
  std::vector<std::uint8_t> data;
};

inline std::vector<std::uint8_t> text(std::u16string_view s, bool terminated = true) {
  std::vector<std::uint8_t> bytes;
  for (const char16_t c : s) {
    bytes.push_back(static_cast<std::uint8_t>(c));
    bytes.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  if (terminated) bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

inline std::vector<std::uint8_t> number(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

inline std::u16string inProfile(const std::u16string& key) { return std::u16string(kCaseProfile) + u"\\" + key; }

// ---- the start-up cleaning: the entries that name one file --------------------------------
inline const std::u16string kStartupFile = u"C:\\WINDOWS\\evil.exe";

struct StartupCase {
  PlantedValue value;
  bool removed = false;
  const char* why = "";
};

inline const std::vector<StartupCase>& startupCases() {
  using os::RootKey;
  static const std::vector<StartupCase> cases = {
      {{RootKey::localMachine, kCaseRun, u"Evil", os::REG_SZ, text(u"C:\\Windows\\Evil.exe /s")}, true,
       "names the file in another letter case"},
      {{RootKey::localMachine, kCaseRun, u"Good", os::REG_SZ, text(u"C:\\WINDOWS\\good.exe")}, false, "another file"},
      {{RootKey::localMachine, kCaseRun, u"Expand", os::REG_EXPAND_SZ, text(u"C:\\WINDOWS\\evil.exe")}, false,
       "only REG_SZ entries are removed"},
      {{RootKey::localMachine, kCaseRunOnce, u"Long", os::REG_SZ,
        text(std::u16string(180, u' ') + u"c:\\windows\\EVIL.EXE")},
       true, "a 200-character command is searched whole"},
      {{RootKey::localMachine, kCaseRun, u"Padded", os::REG_SZ,
        text(std::u16string(400, u' ') + u"C:\\WINDOWS\\evil.exe")},
       true, "a command longer than a listing holds is read whole"},
      {{RootKey::localMachine, kCaseRunOnce, std::u16string(300, u'n'), os::REG_SZ, text(u"C:\\WINDOWS\\evil.exe")},
       false, "a value whose name did not fit is left alone"},
      {{RootKey::users, inProfile(u"Software"), u"x", os::REG_SZ, text(u"C:\\WINDOWS\\evil.exe")}, false,
       "not a start-up key"},
      {{RootKey::users, inProfile(kCaseRunOnce), u"Again", os::REG_SZ, text(u"\"C:\\WINDOWS\\EVIL.exe\"")}, true,
       "a profile's entry"},
      {{RootKey::users, inProfile(kCaseRun), u"Multi", os::REG_MULTI_SZ,
        [] {
          auto data = text(u"C:\\WINDOWS\\evil.exe");
          data.insert(data.end(), {0, 0});
          return data;
        }()},
       false, "only REG_SZ entries are removed"},
      {{RootKey::users, inProfile(kCaseRun), u"Raw", 0x1234, text(u"C:\\WINDOWS\\evil.exe")}, false,
       "a type of no name is kept as it is"},
  };
  return cases;
}

// ---- replacing a value's data when it holds the expected old data ----------------------
// Planted under HKEY_LOCAL_MACHINE\kCaseKey.
inline const std::vector<PlantedValue>& replacePlanted() {
  static const std::vector<PlantedValue> planted = [] {
    auto raw = text(u"raw", false);  // without a terminator, and with a dangling odd byte
    raw.push_back('!');
    return std::vector<PlantedValue>{
        {os::RootKey::localMachine, kCaseKey, u"Text", os::REG_SZ, text(u"Old.EXE")},
        {os::RootKey::localMachine, kCaseKey, u"Number", os::REG_DWORD, number(7)},
        {os::RootKey::localMachine, kCaseKey, u"Bytes", os::REG_BINARY, {1, 2}},
        {os::RootKey::localMachine, kCaseKey, u"Big", os::REG_SZ, text(std::u16string(200, u'x'))},
        {os::RootKey::localMachine, kCaseKey, u"Raw", os::REG_SZ, raw},
    };
  }();
  return planted;
}

struct ReplaceCase {
  const char* name;
  std::optional<std::u16string> subkey, value;  // none: not given
  std::u16string oldValue, newValue;
  int result;  // RegistryResult as a number
};

inline const std::vector<ReplaceCase>& replaceCases() {
  const std::u16string key = kCaseKey, missingKey = u"Software\\Missing";
  static const std::vector<ReplaceCase> cases = {
      {"no subkey", std::nullopt, u"Text", u"old.exe", u"new.exe", 5},
      {"no value name", key, std::nullopt, u"old.exe", u"new.exe", 5},
      {"no such key", missingKey, u"Text", u"old.exe", u"new.exe", 2},
      {"no such value", key, u"Missing", u"old.exe", u"new.exe", 2},
      {"text differs from the old value", key, u"Text", u"other.exe", u"new.exe", 2},
      {"text already holds the new value", key, u"Text", u"old.exe", u"OLD.exe", 2},
      {"a value larger than the buffer", key, u"Big", std::u16string(200, u'x'), u"y", 2},
      {"a sign is not a digit", key, u"Number", u"-1", u"8", 2},
      {"number differs from the old value", key, u"Number", u"6", u"8", 2},
      {"number already holds the new value", key, u"Number", u"7", u"7", 2},
      {"new number is not a number", key, u"Number", u"7", u"8x", 2},
      {"another type", key, u"Bytes", u"1", u"2", 2},
      {"text without a terminator", key, u"Raw", u"RAW", u"cooked", 1},
      {"text in another letter case", key, u"Text", u"old.exe", u"new.exe", 1},
      {"number", key, u"Number", u"0007", u"8", 1},
  };
  return cases;
}

// The values once every case has run: the replaced ones, and the others as planted.
inline const std::vector<PlantedValue>& replaceResults() {
  static const std::vector<PlantedValue> results = [] {
    std::vector<PlantedValue> out = replacePlanted();
    out[0].data = text(u"new.exe");
    out[1].data = number(8);
    out[4].data = text(u"cooked");
    return out;
  }();
  return results;
}

// ---- adding values: of each type, and never over one that is there ----------------------
// Planted under HKEY_CURRENT_USER\kCaseKey (on a volume: its one profile's hive).  The run
// also deletes kAddDeleted there, so that it has a change a restore undoes, and creates the
// keys kAddCreated of HKEY_LOCAL_MACHINE (on a volume: in a hive it changes nothing else in).
inline const std::u16string kAddDeleted = u"Evil";
inline const std::u16string kAddCreated = u"Software\\Created\\Deep";

inline const std::vector<PlantedValue>& addPlanted() {
  static const std::vector<PlantedValue> planted = {
      {os::RootKey::currentUser, kCaseKey, u"Existing", os::REG_SZ, text(u"keep")},
      {os::RootKey::currentUser, kCaseKey, std::u16string(300, u'L'), os::REG_SZ, text(u"long")},
      {os::RootKey::currentUser, kCaseKey, kAddDeleted, os::REG_SZ, text(u"C:\\evil.exe")},
  };
  return planted;
}

struct AddCase {
  const char* why;
  std::optional<std::u16string> name, type, data;  // none: not given
  int result;                                      // RegistryResult as a number
  std::uint32_t storedType = 0;                    // what is stored when added (result 1)
  std::vector<std::uint8_t> stored;
  std::u16string root = u"HKEY_CURRENT_USER";
  std::u16string key = kCaseKey;
};

inline const std::vector<AddCase>& addCases() {
  static const std::vector<AddCase> cases = {
      {"text", u"v0", u"SZ", u"C:\\a.exe", 1, os::REG_SZ, text(u"C:\\a.exe")},
      {"text without data", u"v1", std::nullopt, std::nullopt, 1, os::REG_SZ, {0, 0, 0, 0}},
      {"number", u"v2", u"DWORD", u"1234", 1, os::REG_DWORD, number(1234)},
      {"negative number", u"v3", u"DWORD", u" -1", 1, os::REG_DWORD, number(0xFFFFFFFF)},
      {"number followed by text", u"v4", u"DWORD", u"12abc", 1, os::REG_DWORD, number(12)},
      {"number without data", u"v5", u"DWORD", std::nullopt, 1, os::REG_DWORD, number(0)},
      {"not a number", u"v6", u"DWORD", u"abc", 2},
      {"a number over 32 bits", u"v7", u"DWORD", u"99999999999", 2},
      {"binary", u"v8", u"Binary", u"4D5A", 1, os::REG_BINARY, {0x4D, 0x5A}},
      {"binary with blanks", u"v9", u"Binary", u"4D 5A 90", 1, os::REG_BINARY, {0x4D, 0x5A, 0x90}},
      {"binary without data", u"v10", u"Binary", std::nullopt, 1, os::REG_BINARY, {}},
      {"binary text over 259 characters", u"v11", u"Binary", std::u16string(300, u'A'), 2},
      {"unknown type name", u"v12", u"QWORD", u"5", 1, os::REG_SZ, text(u"5")},
      {"the default value", u"", u"SZ", u"d", 1, os::REG_SZ, text(u"d")},
      {"an existing value, in another letter case", u"EXISTING", u"SZ", u"new", 2},
      {"an existing value whose name is longer than a listing's", std::u16string(300, u'l'), u"SZ", u"new", 2},
      {"no such key (it is not created)", u"new", u"SZ", u"new", 2, 0, {}, u"HKEY_CURRENT_USER",
       u"Software\\Missing"},
      {"no value name", std::nullopt, u"SZ", u"new", 5},
      {"no such root", u"new", u"SZ", u"new", 5, 0, {}, u"hkey_current_user"},
  };
  return cases;
}

// ---- deleting values and keys -------------------------------------------------------------
// A key is deleted with its values; one with subkeys is refused (as RegDeleteKey on the NT
// family does), however deep its subtree.
inline const std::u16string kCaseLeaf = u"Software\\Leaf";
inline const std::u16string kCaseParent = u"Software\\Parent";
inline constexpr std::size_t kCaseDepth = 100;  // levels below kCaseParent

inline std::u16string deepKey(std::size_t levels) {
  std::u16string key = kCaseParent;
  for (std::size_t i = 0; i < levels; ++i) key += u"\\L" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26));
  return key;
}

inline const std::vector<PlantedValue>& deletePlanted() {
  static const std::vector<PlantedValue> planted = [] {
    std::vector<std::uint8_t> big(100000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 13);
    auto multi = text(u"a");
    multi.insert(multi.end(), {'b', 0, 0, 0, 0, 0});
    return std::vector<PlantedValue>{
        {os::RootKey::localMachine, kCaseKey, u"v", os::REG_SZ, text(u"x")},
        {os::RootKey::localMachine, kCaseKey, u"w", os::REG_SZ, text(u"y")},
        {os::RootKey::localMachine, kCaseLeaf, u"", os::REG_SZ, text(u"default")},
        {os::RootKey::localMachine, kCaseLeaf, u"Blob", os::REG_BINARY, big},
        {os::RootKey::localMachine, kCaseLeaf, u"Number", os::REG_DWORD, number(0xDEADBEEF)},
        {os::RootKey::localMachine, kCaseLeaf, u"Multi", os::REG_MULTI_SZ, multi},
        {os::RootKey::localMachine, kCaseLeaf, u"Empty", os::REG_BINARY, {}},
        {os::RootKey::localMachine, kCaseLeaf, u"Odd", 0x12345678, {1, 2, 3}},
        {os::RootKey::localMachine, kCaseParent, u"p", os::REG_SZ, text(u"parent")},
        {os::RootKey::localMachine, deepKey(kCaseDepth / 2), u"m", os::REG_DWORD, number(5)},
        {os::RootKey::localMachine, deepKey(kCaseDepth), u"d", os::REG_SZ, text(u"deep")},
        {os::RootKey::users, inProfile(u"Software\\Evil"), u"e", os::REG_EXPAND_SZ, text(u"%TEMP%\\e.exe")},
    };
  }();
  return planted;
}

struct DeleteCase {
  const char* why;
  std::u16string root;
  std::u16string key;
  std::optional<std::u16string> value;  // none: the key is deleted
  int result;                           // RegistryResult as a number
  std::vector<std::size_t> removes;     // the planted values (indexes) it removes
};

inline const std::vector<DeleteCase>& deleteCases() {
  static const std::vector<DeleteCase> cases = {
      {"value: no such root", u"hkey_local_machine", kCaseKey, u"v", -1, {}},
      {"value: no such key", u"HKEY_LOCAL_MACHINE", u"Software\\Missing", u"v", -1, {}},
      {"value: no such value", u"HKEY_LOCAL_MACHINE", kCaseKey, u"missing", 0, {}},
      {"value: named in another letter case", u"HKEY_LOCAL_MACHINE", kCaseKey, u"V", 1, {0}},
      {"key: no such root", u"hkey_local_machine", kCaseLeaf, std::nullopt, 5, {}},
      {"key: no such key", u"HKEY_LOCAL_MACHINE", u"Software\\Missing", std::nullopt, 0, {}},
      {"key: one with subkeys", u"HKEY_LOCAL_MACHINE", kCaseParent, std::nullopt, 0, {}},
      {"key: one with a deep subtree, from its middle", u"HKEY_LOCAL_MACHINE", deepKey(kCaseDepth / 2), std::nullopt,
       0, {}},
      {"key: with its values of every type", u"HKEY_LOCAL_MACHINE", u"SOFTWARE\\leaf", std::nullopt, 1,
       {2, 3, 4, 5, 6, 7}},
      {"key: the deepest of a subtree", u"HKEY_LOCAL_MACHINE", deepKey(kCaseDepth), std::nullopt, 1, {10}},
      {"key: a profile's", u"HKEY_USERS", inProfile(u"Software\\Evil"), std::nullopt, 1, {11}},
  };
  return cases;
}

}  // namespace purgant::testing::registry_cases
