// The registry primitives: result codes of every case, and values of every type and size.
#include "CleanFixture.h"
#include "support/RegistryCases.h"

namespace purgant::testing {
namespace {

using Registry = CleanTest;
using os::RootKey;

// Exercises the registry operations against an in-memory Windows, checking both the result code
// and the bytes left behind. A test plants keys and values through windows, calls the operation
// through services, and reads the outcome back through windows, so a code is held against the
// actual state. Data is compared as raw bytes, which the two helpers below build. State carries
// over from one statement to the next within a test, and denyWrite is set only after the calls
// that need a writable key, so the order of statements matters.
constexpr char16_t kKey[] = u"Software\\Test";
constexpr char16_t kRunOnce[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

// Writes each code unit low byte first, as Windows stores REG_SZ data, by shifting, so the host's
// byte order plays no part. u"x" gives 78 00 00 00: the letter, then the two-byte terminator.
std::vector<std::uint8_t> utf16(std::u16string_view text, bool terminated = true) {
  std::vector<std::uint8_t> bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<std::uint8_t>(c));
    bytes.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  if (terminated) bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

// Low byte first and exactly four bytes: 1234 is 0x04D2 and becomes D2 04 00 00.
std::vector<std::uint8_t> dword(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

TEST_F(Registry, KnowsTheRootsByTheirExactNames) {
  for (const char* name : {"HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", "HKEY_USERS", "HKEY_CLASSES_ROOT",
                           "HKEY_CURRENT_CONFIG", "HKEY_PERFORMANCE_DATA", "HKEY_DYN_DATA"}) {
    EXPECT_TRUE(services->rootKeyFromName(widen(name))) << name;
  }
  EXPECT_EQ(services->rootKeyFromName(u"HKEY_USERS"), windows.rootKey(RootKey::users));
  // Near misses: wrong case, an abbreviation, the empty name and a trailing backslash. The match
  // is exact and case-sensitive, and later tests rely on that when they use a lower-case root to
  // provoke the "no such root" codes.
  for (const char* name : {"hkey_local_machine", "HKLM", "", "HKEY_LOCAL_MACHINE\\"}) {
    EXPECT_FALSE(services->rootKeyFromName(widen(name))) << name;
  }
  const std::u16string sz = u"sz", dw = u"Dword", bin = u"BINARY", other = u"QWORD";
  // The full qualification is needed because plain Registry names the fixture alias here. Type
  // names ignore case, unlike root names, and both a null pointer and an unknown name fall back to
  // REG_SZ.
  EXPECT_EQ(purgant::Registry::valueTypeFromName(nullptr), os::REG_SZ);
  EXPECT_EQ(purgant::Registry::valueTypeFromName(&sz), os::REG_SZ);
  EXPECT_EQ(purgant::Registry::valueTypeFromName(&dw), os::REG_DWORD);
  EXPECT_EQ(purgant::Registry::valueTypeFromName(&bin), os::REG_BINARY);
  EXPECT_EQ(purgant::Registry::valueTypeFromName(&other), os::REG_SZ);
}

TEST_F(Registry, DeletesValuesAndKeys) {
  windows.setString(RootKey::localMachine, kKey, u"v", u"x");
  windows.addKey(RootKey::localMachine, u"Software\\Parent\\Child");
  windows.addKey(RootKey::localMachine, u"Software\\Leaf");
  // The key and value exist, so only the spelling of the root can give -1. The failing calls come
  // first, while the value is still there for the deletion that succeeds.
  EXPECT_EQ(services->deleteValue(u"hkey_local_machine", kKey, u"v"), -1) << "no such root";
  EXPECT_EQ(services->deleteValue(u"HKEY_LOCAL_MACHINE", u"Software\\Missing", u"v"), -1) << "no such key";
  EXPECT_EQ(services->deleteValue(u"HKEY_LOCAL_MACHINE", kKey, u"missing"), 0) << "no such value";
  // The value was planted as "v": value names ignore case.
  EXPECT_EQ(services->deleteValue(u"HKEY_LOCAL_MACHINE", kKey, u"V"), 1);
  EXPECT_FALSE(windows.value(RootKey::localMachine, kKey, u"v"));

  // deleteKey has its own codes: 5 for an unknown root, where deleteValue gives -1, and 0 both for
  // an absent key and for one that still has subkeys. A 0 therefore does not mean that the key is
  // gone.
  EXPECT_EQ(services->deleteKey(u"hkey_local_machine", u"Software\\Leaf"), 5) << "no such root";
  EXPECT_EQ(services->deleteKey(u"HKEY_LOCAL_MACHINE", u"Software\\Missing"), 0);
  EXPECT_EQ(services->deleteKey(u"HKEY_LOCAL_MACHINE", u"Software\\Parent"), 0) << "a key with subkeys";
  EXPECT_EQ(services->deleteKey(u"HKEY_LOCAL_MACHINE", u"Software\\Leaf"), 1);
  EXPECT_FALSE(windows.key(RootKey::localMachine, u"Software\\Leaf"));
}

TEST_F(Registry, CreatesKeys) {
  windows.setString(RootKey::localMachine, kKey, u"v", u"x");
  // Software\New was not planted, so the call has to create the parent as well as the last key.
  EXPECT_EQ(services->createKey(u"HKEY_LOCAL_MACHINE", u"Software\\New\\Deep"), 1);
  EXPECT_TRUE(windows.key(RootKey::localMachine, u"Software\\New\\Deep"));
  EXPECT_EQ(services->createKey(u"HKEY_LOCAL_MACHINE", kKey), 6);
  EXPECT_EQ(windows.value(RootKey::localMachine, kKey, u"v")->data, utf16(u"x")) << "an existing key is unchanged";
  EXPECT_EQ(services->createKey(u"Hkey_Local_Machine", u"Software\\X"), 5);
  EXPECT_EQ(services->createKey(u"HKEY_LOCAL_MACHINE", u""), 5);
  // Write access is denied on the parent only now, because the flag stays set. Root and path are
  // valid, so the refusal gives 2 and not the 5 of unusable arguments.
  windows.key(RootKey::localMachine, kKey)->denyWrite = true;
  EXPECT_EQ(services->createKey(u"HKEY_LOCAL_MACHINE", u"Software\\Test\\Sub"), 2);
}

TEST_F(Registry, AddsValuesOfEachTypeButNeverOverwrites) {
  windows.setString(RootKey::currentUser, kKey, u"Existing", u"keep");
  const std::u16string sz = u"SZ", dw = u"DWORD", bin = u"Binary", qw = u"QWORD";
  // A null type means that no type was given, and empty data is passed on as a null pointer.
  // storedType and stored are compared only when result is 1, so failing rows leave them 0 and
  // empty.
  struct Case {
    const char* name;
    const std::u16string* type;
    std::optional<std::u16string> data;
    int result;
    std::uint32_t storedType;
    std::vector<std::uint8_t> stored;
  };
  // Text without data is stored as four zero bytes, not the two that utf16(u"") would give.
  // Numbers may have leading blanks and a sign, and reading stops at the first non-digit: "12abc"
  // gives 12, while "abc" has no digits and fails. -1 wraps to 0xFFFFFFFF, but 99999999999 exceeds
  // 4294967295 and is refused. Binary text is read as pairs of hex digits with blanks skipped.
  const Case cases[] = {
      {"text", &sz, u"C:\\a.exe", 1, os::REG_SZ, utf16(u"C:\\a.exe")},
      {"text without data", nullptr, std::nullopt, 1, os::REG_SZ, {0, 0, 0, 0}},
      {"number", &dw, u"1234", 1, os::REG_DWORD, dword(1234)},
      {"negative number", &dw, u" -1", 1, os::REG_DWORD, dword(0xFFFFFFFF)},
      {"number followed by text", &dw, u"12abc", 1, os::REG_DWORD, dword(12)},
      {"number without data", &dw, std::nullopt, 1, os::REG_DWORD, dword(0)},
      {"not a number", &dw, u"abc", 2, 0, {}},
      {"a number over 32 bits", &dw, u"99999999999", 2, 0, {}},
      {"binary", &bin, u"4D5A", 1, os::REG_BINARY, {0x4D, 0x5A}},
      {"binary with blanks", &bin, u"4D 5A 90", 1, os::REG_BINARY, {0x4D, 0x5A, 0x90}},
      {"binary without data", &bin, std::nullopt, 1, os::REG_BINARY, {}},
      {"binary text over 259 characters", &bin, std::u16string(300, u'A'), 2, 0, {}},
      {"unknown type name", &qw, u"5", 1, os::REG_SZ, utf16(u"5")},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new name for each row (v0, v1 and so on), because a name already in use gives 2, the same
    // code as bad data.
    const std::u16string name = widen("v" + std::to_string(n++));
    const std::u16string* data = c.data ? &*c.data : nullptr;
    EXPECT_EQ(services->addValue(u"HKEY_CURRENT_USER", kKey, &name, c.type, data), c.result) << c.name;
    const auto stored = windows.value(RootKey::currentUser, kKey, name);
    if (c.result != 1) {
      EXPECT_FALSE(stored) << c.name << ": nothing is written";
      continue;
    }
    ASSERT_TRUE(stored) << c.name;
    EXPECT_EQ(stored->type, c.storedType) << c.name;
    EXPECT_EQ(stored->data, c.stored) << c.name;
  }

  // Differs from the planted "Existing" only in case, and still counts as the same value. The text
  // "new" serves below as both name and data.
  const std::u16string existing = u"EXISTING", value = u"new";
  EXPECT_EQ(services->addValue(u"HKEY_CURRENT_USER", kKey, &existing, &sz, &value), 2);
  EXPECT_EQ(windows.value(RootKey::currentUser, kKey, u"Existing")->data, utf16(u"keep"));
  EXPECT_EQ(services->addValue(u"HKEY_CURRENT_USER", u"Software\\Missing", &value, &sz, &value), 2);
  EXPECT_FALSE(windows.key(RootKey::currentUser, u"Software\\Missing")) << "the key is not created";
  EXPECT_EQ(services->addValue(u"HKEY_CURRENT_USER", kKey, nullptr, &sz, &value), 5);
  EXPECT_EQ(services->addValue(u"hkey_current_user", kKey, &value, &sz, &value), 5);
  windows.key(RootKey::currentUser, kKey)->denyWrite = true;
  EXPECT_EQ(services->addValue(u"HKEY_CURRENT_USER", kKey, &value, &sz, &value), 2);
}

TEST_F(Registry, ReplacesOnlyTheExpectedOldValue) {
  // Everything is planted before the first case, and the cases share one registry without a reset.
  // A case added to the table can thus change what later ones find.
  for (const auto& v : registry_cases::replacePlanted()) windows.setValue(v.root, v.key, v.name, v.type, v.data);
  for (const auto& c : registry_cases::replaceCases()) {
    EXPECT_EQ(services->replaceValue(u"HKEY_LOCAL_MACHINE", c.subkey ? &*c.subkey : nullptr, c.value ? &*c.value : nullptr,
                                     c.oldValue, c.newValue),
              c.result)
        << c.name;
  }
  const std::u16string key = kKey, text = u"Text";
  EXPECT_EQ(services->replaceValue(u"HKEY_local_MACHINE", &key, &text, u"x", u"y"), 5);
  // The end state is compared once, after the last case, so these expectations describe the
  // combined effect of the cases and not that of a single one.
  for (const auto& v : registry_cases::replaceResults()) {
    const auto stored = windows.value(v.root, v.key, v.name);
    ASSERT_TRUE(stored) << toUtf8(v.name);
    EXPECT_EQ(stored->type, v.type) << toUtf8(v.name);
    EXPECT_EQ(stored->data, v.data) << toUtf8(v.name);
  }
}

TEST_F(Registry, ListsValuesOfEveryTypeAndSize) {
  const std::u16string longName(300, u'n');
  windows.setString(RootKey::localMachine, kKey, u"", u"default");
  windows.setValue(RootKey::localMachine, kKey, u"Empty", os::REG_BINARY, {});
  windows.setValue(RootKey::localMachine, kKey, u"Odd", os::REG_SZ, {'a', 0, 'b'});
  // 521 bytes is one more than the 520 of "Fits" below; together they pin the size limit from both
  // sides.
  windows.setValue(RootKey::localMachine, kKey, u"Large", os::REG_BINARY, std::vector<std::uint8_t>(521, 7));
  windows.setValue(RootKey::localMachine, kKey, u"Fits", os::REG_MULTI_SZ, std::vector<std::uint8_t>(520, 1));
  windows.setValue(RootKey::localMachine, kKey, longName, os::REG_DWORD, dword(1));
  // The indexes below follow the planting order: 0 default, 1 Empty, 2 Odd, 3 Large, 4 Fits, 5 the
  // long name.
  const auto values = services->enumerateValues(u"HKEY_LOCAL_MACHINE", kKey);
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 6u);
  EXPECT_EQ((*values)[0].name, u"");
  EXPECT_FALSE((*values)[0].nameOmitted) << "the default value's name is empty, not omitted";
  EXPECT_EQ((*values)[2].data, (std::vector<std::uint8_t>{'a', 0, 'b'}));
  EXPECT_EQ((*values)[3].name, u"Large");
  EXPECT_TRUE((*values)[3].data.empty()) << "data that did not fit is left empty";
  EXPECT_EQ((*values)[4].data.size(), 520u);
  EXPECT_EQ((*values)[5].name, u"");
  // A name of 300 characters is dropped, but the entry stays in the list with its type. The flag
  // is what tells it from the default value, whose name is also empty.
  EXPECT_TRUE((*values)[5].nameOmitted);
  EXPECT_EQ((*values)[5].type, os::REG_DWORD);

  windows.addKey(RootKey::localMachine, u"Software\\Empty");
  EXPECT_FALSE(services->enumerateValues(u"HKEY_LOCAL_MACHINE", u"Software\\Empty")) << "a key without values";
  EXPECT_FALSE(services->enumerateValues(u"HKEY_LOCAL_MACHINE", u"Software\\Missing"));
  EXPECT_FALSE(services->enumerateValues(u"HKEY_LOCAL_MACHINE", u""));
  EXPECT_FALSE(services->enumerateValues(u"HKEY_LOCAL", kKey));
}

TEST_F(Registry, ListsTheSubkeysOfARoot) {
  windows.addKey(RootKey::users, u"S-1-5-18");
  windows.addKey(RootKey::users, u"S-1-5-21-1");
  EXPECT_EQ(services->enumerateSubkeys(u"HKEY_USERS"), (std::vector<std::u16string>{u"S-1-5-18", u"S-1-5-21-1"}));
  EXPECT_FALSE(services->enumerateSubkeys(u"HKEY_DYN_DATA")) << "a root without subkeys";
  EXPECT_FALSE(services->enumerateSubkeys(u"hkey_users"));
  // Added last because it spoils the whole list: the two good names are lost with it, whereas
  // enumerateValues keeps an entry whose name is too long.
  windows.addKey(RootKey::users, std::u16string(260, u'k'));
  EXPECT_FALSE(services->enumerateSubkeys(u"HKEY_USERS")) << "a name that does not fit discards the list";
}

TEST_F(Registry, RemovesStartUpEntriesOfTheMachineAndEveryProfile) {
  for (const auto& c : registry_cases::startupCases()) {
    windows.setValue(c.value.root, c.value.key, c.value.name, c.value.type, c.value.data);
  }
  EXPECT_EQ(services->removeRunEntries(registry_cases::kStartupFile), 1);
  for (const auto& c : registry_cases::startupCases()) {
    const auto left = windows.value(c.value.root, c.value.key, c.value.name);
    // A value must be gone exactly when its case says so, and those that stay must keep their data
    // unchanged.
    EXPECT_EQ(!left, c.removed) << toUtf8(c.value.name) << ": " << c.why;
    if (left) {
      EXPECT_EQ(left->data, c.value.data) << toUtf8(c.value.name);
    }
  }

  EXPECT_EQ(services->removeRunEntries(u""), 2);
}

TEST_F(Registry, StopsAtTheFirstFailedDeletion) {
  windows.setString(RootKey::localMachine, kRun, u"Evil", u"evil.exe");
  windows.setString(RootKey::localMachine, kRunOnce, u"Evil", u"evil.exe");
  // With a profile present, the 2 below can come only from the denied deletion, since having no
  // profiles gives 2 as well.
  windows.addKey(RootKey::users, u"S-1-5-18");
  windows.key(RootKey::localMachine, kRun)->denyWrite = true;
  EXPECT_EQ(services->removeRunEntries(u"evil.exe"), 2);
  EXPECT_TRUE(windows.value(RootKey::localMachine, kRunOnce, u"Evil")) << "nothing after the failure is examined";

  windows.key(RootKey::localMachine, kRun)->denyWrite = false;
  fake::FakeWindows bare;
  bare.setString(RootKey::localMachine, kRun, u"Evil", u"evil.exe");
  CleanOps ps(bare);
  // A 2 does not mean that nothing changed: the machine's Run entry is deleted before the lack of
  // profiles is noticed.
  EXPECT_EQ(ps.removeRunEntries(u"evil.exe"), 2) << "no profiles under HKEY_USERS";
  EXPECT_FALSE(bare.value(RootKey::localMachine, kRun, u"Evil")) << "the machine's entries were removed before";
}

}  // namespace
}  // namespace purgant::testing
