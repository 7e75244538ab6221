// The registry through the seam: keys, values, enumeration and the RegResult codes.
#include <map>
#include <set>
#include <vector>

#include "ContractTest.h"

namespace purgant::contract {
namespace {

using os::RegResult;

// Gives the bytes of a REG_SZ value: each UTF-16 unit with its low byte first, then a two-byte
// zero terminator. "C:\evil.exe" has 11 units, so the result is 11 * 2 + 2 = 24 bytes.
std::vector<std::uint8_t> bytesOf(std::u16string_view text) {
  std::vector<std::uint8_t> out;
  for (char16_t c : text) {
    out.push_back(static_cast<std::uint8_t>(c & 0xFF));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

class RegistryContract : public OsContract {
 protected:
  void SetUp() override {
    // Must come first: it creates the platform that os() and platform() dereference.
    OsContract::SetUp();
    user_ = os().rootKey(os::RootKey::currentUser);
    keyPath_ = platform().scratchKey();
  }
  // Creates the scratch key and returns it open.
  os::KeyHandle createScratch() {
    os::KeyHandle key = 0;
    bool created = false;
    // An EXPECT, because a failing ASSERT returns without a value and so cannot stand in a
    // function that returns a handle. After a failure the caller may get 0 and has to check for
    // it.
    EXPECT_EQ(os().createKey(user_, keyPath_, os::KEY_ALL_ACCESS, key, created), RegResult::ok);
    return key;
  }
  os::KeyHandle user_ = 0;
  std::u16string keyPath_;
};

TEST_F(RegistryContract, KeysAreCreatedOnceOpenedAndDeleted) {
  os::KeyHandle key = 0;
  // The test starts from a key that does not exist; otherwise the first creation below could not
  // report `created` as true.
  EXPECT_EQ(os().openKey(user_, keyPath_, os::KEY_READ, key), RegResult::notFound);

  bool created = false;
  ASSERT_EQ(os().createKey(user_, keyPath_, os::KEY_ALL_ACCESS, key, created), RegResult::ok);
  EXPECT_TRUE(created);
  EXPECT_EQ(os().closeKey(key), RegResult::ok);
  ASSERT_EQ(os().createKey(user_, keyPath_, os::KEY_ALL_ACCESS, key, created), RegResult::ok);
  EXPECT_FALSE(created) << "the second creation opens the existing key";

  os::KeyHandle child = 0;
  ASSERT_EQ(os().createKey(key, u"Alpha", os::KEY_ALL_ACCESS, child, created), RegResult::ok);
  os().closeKey(child);
  ASSERT_EQ(os().createKey(key, u"Beta", os::KEY_ALL_ACCESS, child, created), RegResult::ok);
  os().closeKey(child);

  // Starting at 99 makes a call that succeeds without filling in the counts fail the checks below.
  std::uint32_t subkeys = 99, values = 99;
  ASSERT_EQ(os().queryInfoKey(key, subkeys, values), RegResult::ok);
  EXPECT_EQ(subkeys, 2u);
  EXPECT_EQ(values, 0u);

  std::set<std::u16string> names;
  std::u16string name;
  std::uint32_t index = 0;
  // The loop stops at the first result other than ok, so `index` ends as the number of subkeys.
  // Asking once more at that index shows that the reason was the end of the list and not some
  // other error.
  for (; os().enumKey(key, index, 260, name) == RegResult::ok; ++index) names.insert(name);
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(os().enumKey(key, index, 260, name), RegResult::noMoreItems);
  EXPECT_EQ(names, (std::set<std::u16string>{u"Alpha", u"Beta"}));
  // A capacity of 3 is too small for both "Alpha" and "Beta", so the result does not depend on
  // which of them comes first.
  EXPECT_EQ(os().enumKey(key, 0, 3, name), RegResult::moreData) << "a name longer than its buffer";

  EXPECT_EQ(os().deleteKey(key, u"Alpha"), RegResult::ok);
  EXPECT_EQ(os().deleteKey(key, u"Alpha"), RegResult::notFound);
  EXPECT_EQ(os().openKey(key, u"alpha", os::KEY_READ, child), RegResult::notFound);
  EXPECT_EQ(os().openKey(key, u"BETA", os::KEY_READ, child), RegResult::ok) << "key names ignore case";
  os().closeKey(child);
  // The last child goes before its parent, because Windows NT does not delete a key that still has
  // subkeys.
  EXPECT_EQ(os().deleteKey(key, u"Beta"), RegResult::ok);
  EXPECT_EQ(os().closeKey(key), RegResult::ok);
  EXPECT_EQ(os().deleteKey(user_, keyPath_), RegResult::ok);
  EXPECT_EQ(os().openKey(user_, keyPath_, os::KEY_READ, key), RegResult::notFound);
}

TEST_F(RegistryContract, ValuesAreSetQueriedEnumeratedAndDeleted) {
  os::KeyHandle key = createScratch();
  ASSERT_NE(key, 0u);
  const std::vector<std::uint8_t> text = bytesOf(u"C:\\evil.exe");
  const std::vector<std::uint8_t> number = {1, 2, 3, 4};
  const std::vector<std::uint8_t> big(600, 0xAB);  // more than a 520-byte buffer
  ASSERT_EQ(os().setValue(key, u"Run", os::REG_SZ, text.data(), text.size()), RegResult::ok);
  ASSERT_EQ(os().setValue(key, u"Count", os::REG_DWORD, number.data(), number.size()), RegResult::ok);
  ASSERT_EQ(os().setValue(key, u"Big", os::REG_BINARY, big.data(), big.size()), RegResult::ok);

  std::uint32_t subkeys = 99, values = 99;
  ASSERT_EQ(os().queryInfoKey(key, subkeys, values), RegResult::ok);
  EXPECT_EQ(subkeys, 0u);
  EXPECT_EQ(values, 3u);

  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
  EXPECT_EQ(os().queryValue(key, u"count", 260, type, data), RegResult::ok) << "value names ignore case";
  EXPECT_EQ(type, os::REG_DWORD);
  EXPECT_EQ(data, number);
  // The value has 600 bytes and the capacity is 260. The data must come back empty, not cut off,
  // and not still holding the four bytes of the query before.
  EXPECT_EQ(os().queryValue(key, u"Big", 260, type, data), RegResult::moreData);
  EXPECT_TRUE(data.empty());
  EXPECT_EQ(os().queryValue(key, u"Missing", 260, type, data), RegResult::notFound);

  // Enumeration order is the system's business; what each index yields is not.
  std::map<std::u16string, std::pair<RegResult, os::RegistryEntry>> seen;
  std::uint32_t index = 0;
  // Only noMoreItems ends the loop. A moreData result is kept with its entry, since "Big" with its
  // 600 bytes does not fit the 520 allowed here and must still take up an index.
  for (;; ++index) {
    os::RegistryEntry entry;
    RegResult result = os().enumValue(key, index, 260, 520, entry);
    if (result == RegResult::noMoreItems) break;
    // Also ends the loop if the call keeps returning some other code and never reports the end.
    ASSERT_LT(index, 3u) << "more values than were set";
    seen[entry.name] = {result, entry};
  }
  EXPECT_EQ(index, 3u);
  ASSERT_EQ(seen.count(u"Run"), 1u);
  EXPECT_EQ(seen[u"Run"].first, RegResult::ok);
  EXPECT_EQ(seen[u"Run"].second.type, os::REG_SZ);
  EXPECT_EQ(seen[u"Run"].second.data, text);
  EXPECT_EQ(seen[u"Count"].second.data, number);
  ASSERT_EQ(seen.count(u"Big"), 1u) << "a value too large for the buffer keeps its name";
  EXPECT_EQ(seen[u"Big"].first, RegResult::moreData);
  EXPECT_TRUE(seen[u"Big"].second.data.empty());

  os::RegistryEntry shortName;
  // The shortest name set above, "Run", has three characters, so a capacity of 2 fails for
  // whichever value is at index 0.
  EXPECT_EQ(os().enumValue(key, 0, 2, 520, shortName), RegResult::moreData);
  EXPECT_TRUE(shortName.name.empty()) << "a name that did not fit is left empty";

  EXPECT_EQ(os().deleteValue(key, u"Run"), RegResult::ok);
  EXPECT_EQ(os().deleteValue(key, u"Run"), RegResult::notFound);
  EXPECT_EQ(os().queryValue(key, u"Run", 260, type, data), RegResult::notFound);
  ASSERT_EQ(os().queryInfoKey(key, subkeys, values), RegResult::ok);
  EXPECT_EQ(values, 2u);
  os().closeKey(key);
}

TEST_F(RegistryContract, MissingKeysAreNotFound) {
  os::KeyHandle key = 0;
  EXPECT_EQ(os().openKey(user_, keyPath_ + u"\\Deeper", os::KEY_READ, key), RegResult::notFound);
  // Both calls work on a path whose parent is missing too, and that must give the same notFound as
  // a missing last part.
  EXPECT_EQ(os().deleteKey(user_, keyPath_ + u"\\Deeper"), RegResult::notFound);
  bool created = false;
  // The scratch key itself does not exist yet, so this one call creates three levels: the scratch
  // key, "One" and "Two". Opening "One" afterwards shows that the parent is a real key of its own.
  ASSERT_EQ(os().createKey(user_, keyPath_ + u"\\One\\Two", os::KEY_ALL_ACCESS, key, created), RegResult::ok)
      << "creation makes the missing parents too";
  EXPECT_TRUE(created);
  os().closeKey(key);
  EXPECT_EQ(os().openKey(user_, keyPath_ + u"\\One", os::KEY_READ, key), RegResult::ok);
  os().closeKey(key);
}

}  // namespace
}  // namespace purgant::contract
