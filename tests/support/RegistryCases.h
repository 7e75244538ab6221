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

}  // namespace purgant::testing::registry_cases
