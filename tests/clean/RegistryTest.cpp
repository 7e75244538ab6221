// The registry primitives: result codes of every case, values of every type and size, and
// what a restore gives back of their changes (deletions whole, additions left in place).
#include "CleanFixture.h"
#include "support/RegistryCases.h"

#include <algorithm>
#include <functional>

#include "base/Bytes.h"
#include "clean/Restore.h"

namespace purgant::testing {
namespace {

using Registry = CleanTest;
using os::RootKey;

// Drives the registry operations through the fixture's `services` object and checks their effect
// on an in-memory Windows. The delete and add tests snapshot the registry as sorted text lines,
// run a table of cases and edit the snapshot alongside, so the final comparison also catches a
// change that no case asked for. The cases of a table share one registry, so what an earlier case
// changed is still there for the later ones. A restore works from the journal in the run folder
// and therefore comes after the deletions it is to undo.
constexpr char16_t kKey[] = u"Software\\Test";
constexpr char16_t kRunOnce[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

// Low byte first, as the registry stores strings: u"x" becomes 78 00 00 00, the last two bytes
// being the terminator. Pass false for `terminated` to get data without it.
std::vector<std::uint8_t> utf16(std::u16string_view text, bool terminated = true) {
  std::vector<std::uint8_t> bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<std::uint8_t>(c));
    bytes.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  if (terminated) bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

// Little-endian, so 1 becomes 01 00 00 00.
std::vector<std::uint8_t> dword(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

// A key's line ("K <root> <path>"), and a value's ("V <root> <path> | <name> | <type> | <hex>").
std::string keyLine(RootKey root, std::u16string_view key) {
  // Returns only the part that both kinds of line share; callers put the "K " or "V " in front.
  return std::to_string(static_cast<int>(root)) + " " + toUtf8(std::u16string(key));
}

// Planted values and values read back go through this same formatter, so comparing two lines
// compares root, path, name, type and data at once, letter case included.
std::string lineOf(const registry_cases::PlantedValue& v) {
  return "V " + keyLine(v.root, v.key) + " | " + toUtf8(v.name) + " | " + std::to_string(v.type) + " | " +
         bytes::lowerHex(v.data);
}

// Every key and value of the in-memory Windows' machine, users and current user, sorted.
std::vector<std::string> registryLines(fake::FakeWindows& w) {
  std::vector<std::string> lines;
  // A std::function rather than auto, because the lambda has to call itself by name.
  const std::function<void(RootKey, const fake::FakeKey&, const std::u16string&)> walk =
      [&](RootKey root, const fake::FakeKey& key, const std::u16string& path) {
        // The root itself has an empty path and gets no key line, though values directly in it are
        // still listed.
        if (!path.empty()) lines.push_back("K " + keyLine(root, path));
        for (const auto& v : key.values) lines.push_back(lineOf({root, path, v.name, v.type, v.data}));
        for (const auto& [name, child] : key.children)
          walk(root, *child, path.empty() ? child->name : path + u"\\" + child->name);
      };
  for (const RootKey root : {RootKey::localMachine, RootKey::users, RootKey::currentUser})
    walk(root, *w.key(root, u""), u"");
  // Makes comparisons independent of the order of the walk. A test that appends lines to a
  // snapshot has to sort it again before comparing.
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST_F(Registry, KnowsTheRootsByTheirExactNames) {
  for (const char* name : {"HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", "HKEY_USERS", "HKEY_CLASSES_ROOT",
                           "HKEY_CURRENT_CONFIG", "HKEY_PERFORMANCE_DATA", "HKEY_DYN_DATA"}) {
    EXPECT_TRUE(services->rootKeyFromName(widen(name))) << name;
  }
  EXPECT_EQ(services->rootKeyFromName(u"HKEY_USERS"), windows.rootKey(RootKey::users));
  for (const char* name : {"hkey_local_machine", "HKLM", "", "HKEY_LOCAL_MACHINE\\"}) {
    EXPECT_FALSE(services->rootKeyFromName(widen(name))) << name;
  }
  // Unlike root names, type names ignore case. A missing or unknown type falls back to REG_SZ, so
  // "QWORD" gives a string type and no error.
  const std::u16string sz = u"sz", dw = u"Dword", bin = u"BINARY", other = u"QWORD";
  EXPECT_EQ(purgant::Registry::valueTypeFromName(nullptr), os::REG_SZ);
  EXPECT_EQ(purgant::Registry::valueTypeFromName(&sz), os::REG_SZ);
  EXPECT_EQ(purgant::Registry::valueTypeFromName(&dw), os::REG_DWORD);
  EXPECT_EQ(purgant::Registry::valueTypeFromName(&bin), os::REG_BINARY);
  EXPECT_EQ(purgant::Registry::valueTypeFromName(&other), os::REG_SZ);
}

TEST_F(Registry, DeletesValuesAndKeysAndARestoreGivesThemBackWhole) {
  for (const auto& v : registry_cases::deletePlanted()) windows.setValue(v.root, v.key, v.name, v.type, v.data);
  const auto before = registryLines(windows);
  // Starts as the full snapshot and shrinks with each case. Erasing keeps the sorted order, so no
  // new sort is needed before the comparison.
  auto expected = before;
  for (const auto& c : registry_cases::deleteCases()) {
    // A case without a value name deletes the whole key.
    const int result = c.value ? services->deleteValue(c.root, c.key, *c.value) : services->deleteKey(c.root, c.key);
    EXPECT_EQ(result, c.result) << c.why;
    // `removes` holds indexes into deletePlanted(). Each line must still be present exactly once,
    // so a value claimed by two cases fails here.
    for (const std::size_t i : c.removes) {
      ASSERT_EQ(std::erase(expected, lineOf(registry_cases::deletePlanted()[i])), 1u) << c.why;
    }
    // A deleted key loses its own line as well as those of its values, which the case lists in
    // `removes`. Only one key line is dropped per case, so a deleted key that had subkeys would
    // leave their lines in `expected` and fail the final comparison.
    if (!c.value && c.result == 1) {
      // Only these two roots are told apart; a case that deletes a key below another root needs
      // its mapping added here.
      const auto root = c.root == u"HKEY_USERS" ? RootKey::users : RootKey::localMachine;
      EXPECT_FALSE(windows.key(root, c.key)) << c.why;
      const std::u16string line = widen("K " + keyLine(root, c.key));
      // Compared without regard to case, since a case may spell the key differently from the
      // planted one.
      EXPECT_EQ(std::erase_if(expected, [&](const std::string& l) { return equalsNoCase(widen(l), line); }), 1u)
          << c.why;
    }
  }
  EXPECT_EQ(registryLines(windows), expected) << "exactly the table's values and keys are gone";

  Restore restore(services->cleaning());
  const auto items = restore.restoreJournal(services->cleaning().quarantine.runFolder() + u"\\journal.jsonl", {});
  ASSERT_TRUE(items);
  for (const auto& item : *items) EXPECT_TRUE(item.restored) << toUtf8(item.location);
  EXPECT_EQ(registryLines(windows), before) << "each key back with its values, types and data";
}

TEST_F(Registry, CreatesKeys) {
  windows.setString(RootKey::localMachine, kKey, u"v", u"x");
  EXPECT_EQ(services->createKey(u"HKEY_LOCAL_MACHINE", u"Software\\New\\Deep"), 1);
  EXPECT_TRUE(windows.key(RootKey::localMachine, u"Software\\New\\Deep"));
  // Code 6 reports a key that already exists; 5 below is for a root name in the wrong case or an
  // empty path, and 2 for a parent that refuses writing.
  EXPECT_EQ(services->createKey(u"HKEY_LOCAL_MACHINE", kKey), 6);
  EXPECT_EQ(windows.value(RootKey::localMachine, kKey, u"v")->data, utf16(u"x")) << "an existing key is unchanged";
  EXPECT_EQ(services->createKey(u"Hkey_Local_Machine", u"Software\\X"), 5);
  EXPECT_EQ(services->createKey(u"HKEY_LOCAL_MACHINE", u""), 5);
  windows.key(RootKey::localMachine, kKey)->denyWrite = true;
  EXPECT_EQ(services->createKey(u"HKEY_LOCAL_MACHINE", u"Software\\Test\\Sub"), 2);
}

TEST_F(Registry, AddsValuesOfEachTypeButNeverOverwritesAndARestoreKeepsThem) {
  for (const auto& v : registry_cases::addPlanted()) windows.setValue(v.root, v.key, v.name, v.type, v.data);
  windows.addKey(RootKey::localMachine, u"Software");  // as a volume's SOFTWARE hive is there
  // Taken after "Software" was added, so that key counts as already there and not as one created
  // by the test.
  auto expected = registryLines(windows);
  for (const auto& c : registry_cases::addCases()) {
    // A null pointer stands for an argument the case leaves out, which is distinct from an empty
    // string.
    const std::u16string* name = c.name ? &*c.name : nullptr;
    const std::u16string* type = c.type ? &*c.type : nullptr;
    const std::u16string* data = c.data ? &*c.data : nullptr;
    EXPECT_EQ(services->addValue(c.root, c.key, name, type, data), c.result) << c.why;
    // Successful cases are looked up below the current user whatever `c.root` says, and their name
    // is dereferenced, so a table entry with result 1 needs that root and a name.
    if (c.result == 1) {
      const auto stored = windows.value(RootKey::currentUser, c.key, *c.name);
      ASSERT_TRUE(stored) << c.why;
      EXPECT_EQ(stored->type, c.storedType) << c.why;
      EXPECT_EQ(stored->data, c.stored) << c.why;
      expected.push_back(lineOf({RootKey::currentUser, c.key, *c.name, c.storedType, c.stored}));
    }
  }
  EXPECT_EQ(services->deleteValue(u"HKEY_CURRENT_USER", kKey, registry_cases::kAddDeleted), 1);
  EXPECT_EQ(services->createKey(u"HKEY_LOCAL_MACHINE", registry_cases::kAddCreated), 1);
  // One call creates two keys, the missing parent and the key itself, hence two lines.
  expected.push_back("K " + keyLine(RootKey::localMachine, u"Software\\Created"));
  expected.push_back("K " + keyLine(RootKey::localMachine, registry_cases::kAddCreated));
  // Copied while the deleted value's line is still in the list: this is the state expected after
  // the restore.
  const auto added = expected;
  // The last planted value must be the one named kAddDeleted, or the wrong line is taken out.
  ASSERT_EQ(std::erase(expected, lineOf(registry_cases::addPlanted().back())), 1u);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(registryLines(windows), expected) << "exactly the table's values and keys are added";
  EXPECT_FALSE(windows.key(RootKey::currentUser, u"Software\\Missing")) << "the key is not created";

  // Additions are not journaled: a restore undoes the deletion and leaves what was added,
  // values and keys.
  Restore restore(services->cleaning());
  const auto items = restore.restoreJournal(services->cleaning().quarantine.runFolder() + u"\\journal.jsonl", {});
  ASSERT_TRUE(items);
  // A single item, the deletion; a journaled addition or key creation would raise the count.
  ASSERT_EQ(items->size(), 1u);
  EXPECT_TRUE((*items)[0].restored);
  auto restored = added;
  std::sort(restored.begin(), restored.end());
  EXPECT_EQ(registryLines(windows), restored);

  const std::u16string name = u"other", value = u"new", sz = u"SZ";
  windows.key(RootKey::currentUser, kKey)->denyWrite = true;
  EXPECT_EQ(services->addValue(u"HKEY_CURRENT_USER", kKey, &name, &sz, &value), 2);
}

TEST_F(Registry, ReplacesOnlyTheExpectedOldValue) {
  for (const auto& v : registry_cases::replacePlanted()) windows.setValue(v.root, v.key, v.name, v.type, v.data);
  for (const auto& c : registry_cases::replaceCases()) {
    EXPECT_EQ(services->replaceValue(u"HKEY_LOCAL_MACHINE", c.subkey ? &*c.subkey : nullptr, c.value ? &*c.value : nullptr,
                                     c.oldValue, c.newValue),
              c.result)
        << c.name;
  }
  const std::u16string key = kKey, text = u"Text";
  EXPECT_EQ(services->replaceValue(u"HKEY_local_MACHINE", &key, &text, u"x", u"y"), 5);
  // Checked once after all the cases, so the table describes the end state and not the result of
  // each step.
  for (const auto& v : registry_cases::replaceResults()) {
    const auto stored = windows.value(v.root, v.key, v.name);
    ASSERT_TRUE(stored) << toUtf8(v.name);
    EXPECT_EQ(stored->type, v.type) << toUtf8(v.name);
    EXPECT_EQ(stored->data, v.data) << toUtf8(v.name);
  }
}

TEST_F(Registry, ListsValuesOfEveryTypeAndSize) {
  // Too long to be returned: the entry is still listed with its type, but with an empty name and
  // `nameOmitted` set.
  const std::u16string longName(300, u'n');
  windows.setString(RootKey::localMachine, kKey, u"", u"default");
  windows.setValue(RootKey::localMachine, kKey, u"Empty", os::REG_BINARY, {});
  windows.setValue(RootKey::localMachine, kKey, u"Odd", os::REG_SZ, {'a', 0, 'b'});
  // One byte over the limit, while "Fits" below has exactly 520 bytes and comes back whole.
  windows.setValue(RootKey::localMachine, kKey, u"Large", os::REG_BINARY, std::vector<std::uint8_t>(521, 7));
  windows.setValue(RootKey::localMachine, kKey, u"Fits", os::REG_MULTI_SZ, std::vector<std::uint8_t>(520, 1));
  windows.setValue(RootKey::localMachine, kKey, longName, os::REG_DWORD, dword(1));
  const auto values = services->enumerateValues(u"HKEY_LOCAL_MACHINE", kKey);
  ASSERT_TRUE(values);
  // The checks below go by position and rely on the values being listed in the order they were
  // planted.
  ASSERT_EQ(values->size(), 6u);
  EXPECT_EQ((*values)[0].name, u"");
  EXPECT_FALSE((*values)[0].nameOmitted) << "the default value's name is empty, not omitted";
  EXPECT_EQ((*values)[2].data, (std::vector<std::uint8_t>{'a', 0, 'b'}));
  EXPECT_EQ((*values)[3].name, u"Large");
  EXPECT_TRUE((*values)[3].data.empty()) << "data that did not fit is left empty";
  EXPECT_EQ((*values)[4].data.size(), 520u);
  EXPECT_EQ((*values)[5].name, u"");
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
  // One oversized name loses the two short ones as well, whereas an oversized value name is only
  // flagged in its own entry.
  windows.addKey(RootKey::users, std::u16string(260, u'k'));
  EXPECT_FALSE(services->enumerateSubkeys(u"HKEY_USERS")) << "a name that does not fit discards the list";
}

TEST_F(Registry, RemovesStartUpEntriesOfTheMachineAndEveryProfile) {
  for (const auto& c : registry_cases::startupCases()) {
    windows.setValue(c.value.root, c.value.key, c.value.name, c.value.type, c.value.data);
  }
  // One call handles all the planted entries, so those to be kept and those to be removed are
  // present together.
  EXPECT_EQ(services->removeRunEntries(registry_cases::kStartupFile), 1);
  for (const auto& c : registry_cases::startupCases()) {
    const auto left = windows.value(c.value.root, c.value.key, c.value.name);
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
  // Gives the users root a profile, because a missing one also yields 2, as the second half shows;
  // here the code should come from the refused deletion.
  windows.addKey(RootKey::users, u"S-1-5-18");
  windows.key(RootKey::localMachine, kRun)->denyWrite = true;
  EXPECT_EQ(services->removeRunEntries(u"evil.exe"), 2);
  EXPECT_TRUE(windows.value(RootKey::localMachine, kRunOnce, u"Evil")) << "nothing after the failure is examined";

  windows.key(RootKey::localMachine, kRun)->denyWrite = false;
  fake::FakeWindows bare;
  bare.setString(RootKey::localMachine, kRun, u"Evil", u"evil.exe");
  // Works on its own Windows without profiles. The result is 2 although the machine's entry is
  // gone, so a 2 does not mean that nothing was changed.
  CleanOps ps(bare);
  EXPECT_EQ(ps.removeRunEntries(u"evil.exe"), 2) << "no profiles under HKEY_USERS";
  EXPECT_FALSE(bare.value(RootKey::localMachine, kRun, u"Evil")) << "the machine's entries were removed before";
}

}  // namespace
}  // namespace purgant::testing
