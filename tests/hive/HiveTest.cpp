// One hive file through os/hive: values of every type kept exactly, changes committed whole
// and atomically, changes made by someone else built upon, and hives that cannot be read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "HiveFiles.h"
#include "base/Bytes.h"
#include "base/Text.h"
#include "os/hive/Hive.h"
#include "os/hive/HiveSet.h"

namespace purgant::hive {
namespace {

using testing::dumpHive;
using testing::dword;
using testing::HiveValueSpec;
using testing::kRun;
using testing::kRunPath;
using testing::sz;


// Builds real hive files in a temporary folder, drives them through Hive, and checks each outcome
// against the file itself. The fixture writes the hive from the list of values below and opens the
// folder as a volume. Tests then read or change keys through Hive and compare its answers with
// that list, or with a dump or the raw bytes of the file. Later tests swap in a volume whose
// replace step fails, a volume in memory, a listener that may refuse a change, and damaged files
// that must be refused untouched.
std::vector<HiveValueSpec> everyType() {
  std::vector<std::uint8_t> big(20000);
  // The cast keeps the low byte, so index 37 gives 259 and is stored as 3. As 7 is odd, the
  // pattern runs through all 256 byte values before repeating, and a lost or shifted piece of the
  // data shows up.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  // The order matters, since the reading test compares by index. The cases at the edges are a type
  // number outside the standard ones, a value with an empty name, a value with no data, and a
  // multi-string whose two strings each end in a zero unit before the closing one.
  return {
      {kRun, "Tool", 1, sz(u"C:\\Program Files\\Tool\\tool.exe")},
      {kRun, "evil", 1, sz(u"C:\\WINDOWS\\evil.exe")},
      {kRun, "Expand", 2, sz(u"%SystemRoot%\\x.exe")},
      {kRun, "Multi", 7, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}},
      {kRun, "Number", 4, dword(0xDEADBEEF)},
      {kRun, "Blob", 3, big},
      {kRun, "Odd", 0x12345678, {1, 2, 3}},
      {kRun, "", 1, sz(u"default")},
      {kRun, "Empty", 3, {}},
  };
}

class HiveTest : public testing::TempTreeTest {
 protected:
  // The base fixture is set up first, because the hive and the volume are both placed under root_.
  // A fatal failure here keeps googletest from running the test body, so no test goes on to
  // dereference a null volume_.
  void SetUp() override {
    TempTreeTest::SetUp();
    file_ = root_ / "config" / "SOFTWARE";
    testing::writeHive(file_, {"Classes\\CLSID"}, everyType());
    volume_ = FolderVolume::open(root_.string());
    ASSERT_TRUE(volume_);
  }
  std::filesystem::path file_;
  std::unique_ptr<FolderVolume> volume_;
};

TEST_F(HiveTest, ReadsEveryValueWithItsTypeAndDataAsStored) {
  Hive hive(*volume_, {"config", "SOFTWARE"});
  ASSERT_TRUE(hive.readable()) << hive.problem();
  // The path is spelled in other cases than the stored one, so this also checks that keys are
  // found without regard to case.
  const auto values = hive.values({u"MICROSOFT", u"windows", u"CurrentVersion", u"run"});
  ASSERT_TRUE(values);
  const auto expected = everyType();
  // Fatal on purpose: the loop indexes both lists up to the expected size and would run past the
  // end of a shorter result.
  ASSERT_EQ(values->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(toUtf8((*values)[i].name), expected[i].name);
    EXPECT_EQ((*values)[i].type, expected[i].type);
    EXPECT_EQ((*values)[i].data, expected[i].data);
  }
  // An empty path means the root key. Classes comes from the extra key given to writeHive,
  // Microsoft from the path of the values.
  EXPECT_EQ(hive.subkeys({}), (std::vector<std::u16string>{u"Classes", u"Microsoft"}));
  EXPECT_FALSE(hive.hasKey({u"Microsoft", u"Nothing"}));
}

// Each change, read back by libhivex itself: exactly that change, everything else the same.
TEST_F(HiveTest, ChangesReadBackByLibhivexExactly) {
  // This list is a model of the file: each change made through the hive is also made here by hand,
  // and the whole dump is compared, so an unwanted side effect anywhere in the hive fails the
  // test.
  std::vector<std::string> expected = dumpHive(file_);
  Hive hive(*volume_, {"config", "SOFTWARE"});
  // Finds a value's dump line by its prefix, as rfind with position 0 matches only at the start.
  // The name must be spelled as stored and still be present, because callers erase or assign
  // through the result without checking for end().
  const auto line = [&](const std::string& name) {
    return std::find_if(expected.begin(), expected.end(),
                        [&](const std::string& l) { return l.rfind("V " + kRun + " | " + name + " |", 0) == 0; });
  };

  ASSERT_EQ(hive.deleteValue(kRunPath, u"EVIL"), os::RegResult::ok);
  expected.erase(line("evil"));
  EXPECT_EQ(dumpHive(file_), expected);

  const os::RegistryEntry replaced{u"Number", 4, dword(7)};
  // Setting an existing name replaces the value where it stands, so only its line changes and no
  // line moves. The dump shows the data bytes in stored order, little-endian, hence 7 appears as
  // 07000000.
  ASSERT_EQ(hive.setValue(kRunPath, replaced), os::RegResult::ok);
  *line("Number") = "V " + kRun + " | Number | 4 | 07000000";
  EXPECT_EQ(dumpHive(file_), expected);

  bool created = false;
  // Both levels are missing, and one call makes them. The second call, in other letter case, finds
  // the same key and still returns ok, so only the created flag tells a new key from an existing
  // one.
  ASSERT_EQ(hive.createKey({u"EvilCorp", u"Loader"}, created), os::RegResult::ok);
  EXPECT_TRUE(created);
  ASSERT_EQ(hive.createKey({u"evilcorp", u"LOADER"}, created), os::RegResult::ok);
  EXPECT_FALSE(created);
  EXPECT_EQ(hive.deleteKey({u"EvilCorp"}), os::RegResult::accessDenied);  // it has a subkey
  ASSERT_EQ(hive.deleteKey({u"EvilCorp", u"Loader"}), os::RegResult::ok);
  ASSERT_EQ(hive.deleteKey({u"EvilCorp"}), os::RegResult::ok);
  // Creating the two keys and deleting them, child first, must bring the dump back to what it was
  // before, with no trace of either key.
  EXPECT_EQ(dumpHive(file_), expected);

  EXPECT_EQ(hive.deleteValue(kRunPath, u"evil"), os::RegResult::notFound);
  EXPECT_EQ(hive.deleteKey({u"EvilCorp"}), os::RegResult::notFound);
  EXPECT_EQ(hive.deleteKey({}), os::RegResult::accessDenied);  // the root
  // Nothing left beside the hive.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file_.parent_path()), {}), 1);
}

TEST_F(HiveTest, AChangeIsWrittenToANewFileThatReplacesTheHive) {
  struct stat before {};
  ASSERT_EQ(::stat(file_.c_str(), &before), 0);
  Hive hive(*volume_, {"config", "SOFTWARE"});
  ASSERT_EQ(hive.deleteValue(kRunPath, u"evil"), os::RegResult::ok);
  struct stat after {};
  ASSERT_EQ(::stat(file_.c_str(), &after), 0);
  // A different inode shows that the path now names a new file and that the old one was not
  // rewritten in place. The equal mode shows that file type and permission bits were carried over.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mode, after.st_mode);
}

// A volume whose last step, putting the new file in place, fails: as a run killed before it.
class FailingVolume : public VolumeFiles {
 public:
  explicit FailingVolume(VolumeFiles& real) : real_(real) {}
  std::optional<std::vector<VolumeEntry>> list(const VolumePath& f) override { return real_.list(f); }
  std::unique_ptr<HiveFile> open(const VolumePath& f) override { return real_.open(f); }
  std::optional<FileStamp> stamp(const VolumePath& f) override { return real_.stamp(f); }
  std::unique_ptr<Replacement> replacement(const VolumePath& f) override { return real_.replacement(f); }
  // Everything up to this step goes to the real volume, so the new file is fully prepared before
  // the refusal. Returning false without touching the target imitates a failed swap.
  bool replace(const VolumePath&, Replacement&) override { return false; }

 private:
  // Not owned: the wrapped volume must outlive this object.
  VolumeFiles& real_;
};

TEST_F(HiveTest, AChangeThatCannotBePutInPlaceLeavesTheHiveWholeAndUnchanged) {
  const auto bytes = testing::readFile(file_);
  FailingVolume volume(*volume_);
  Hive hive(volume, {"config", "SOFTWARE"});
  // Success must depend on the swap itself: the edit and the writing worked, yet the caller is
  // told that the change failed.
  EXPECT_EQ(hive.deleteValue(kRunPath, u"evil"), os::RegResult::failed);
  EXPECT_EQ(testing::readFile(file_), bytes);
  EXPECT_TRUE(hive.value(kRunPath, u"evil"));  // dropped from memory too
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file_.parent_path()), {}), 1);
}

TEST_F(HiveTest, AChangeMadeBySomeoneElseBetweenTwoOfOursSurvives) {
  Hive hive(*volume_, {"config", "SOFTWARE"});
  ASSERT_EQ(hive.deleteValue(kRunPath, u"evil"), os::RegResult::ok);
  // Edits the file behind the open Hive's back. If the next deletion were applied to the state
  // loaded earlier, writing it out would lose this value.
  testing::editHive(file_, [](hive_h* h) { testing::addRaw(h, {}, {{kRun, "Added", 1, sz(u"later")}}); });
  ASSERT_EQ(hive.deleteValue(kRunPath, u"Tool"), os::RegResult::ok);
  const auto lines = dumpHive(file_);
  // The hex is "later" in UTF-16LE, two bytes a letter, 6c00 for l up to 7200 for r, then the 0000
  // terminator.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "V " + kRun + " | Added | 1 | 6c0061007400650072000000"), lines.end());
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("| evil |"), std::string::npos);
    EXPECT_EQ(l.find("| Tool |"), std::string::npos);
  }
}

TEST_F(HiveTest, AHiveSwappedForALinkIsNeitherFollowedNorChanged) {
  Hive hive(*volume_, {"config", "SOFTWARE"});
  const auto outside = root_ / "outside";
  // The hive is moved, not altered, and the link leads to the same content. Only a check of the
  // path itself can therefore tell that something changed after the Hive was opened.
  std::filesystem::rename(file_, outside);
  std::filesystem::create_symlink(outside, file_);
  const auto bytes = testing::readFile(outside);
  EXPECT_EQ(hive.deleteValue(kRunPath, u"evil"), os::RegResult::failed);
  EXPECT_EQ(testing::readFile(outside), bytes);
  // The link must also survive, since putting a new file in its place would count as a change.
  EXPECT_TRUE(std::filesystem::is_symlink(file_));
  EXPECT_FALSE(Hive(*volume_, {"config", "SOFTWARE"}).readable());
}

// What the quarantine will be told: the hive as it was, once, before its first change
// (no change without it), then each change with what it replaced.
class RecordingListener : public HiveChangeListener {
 public:
  // The return value decides whether the change may go ahead. The bytes are recorded even when the
  // answer is no, so refused attempts count in kept as well.
  bool keepOriginal(const Hive&, const HiveFile& original) override {
    kept.push_back(testing::readFile(original.hivexPath()));
    return allow;
  }
  void changed(const Hive&, const HiveChange& change) override { changes.push_back(change); }
  bool allow = true;
  std::vector<std::vector<std::uint8_t>> kept;
  std::vector<HiveChange> changes;
};

TEST_F(HiveTest, TheHiveIsKeptBeforeItsFirstChangeAndEachChangeIsTold) {
  const auto original = testing::readFile(file_);
  Hive hive(*volume_, {"config", "SOFTWARE"});
  RecordingListener listener;
  hive.setListener(&listener);
  EXPECT_EQ(hive.deleteKey({u"Microsoft"}), os::RegResult::accessDenied);  // it has subkeys
  EXPECT_TRUE(listener.kept.empty()) << "a deletion that is refused keeps nothing";
  listener.allow = false;
  EXPECT_EQ(hive.deleteValue(kRunPath, u"evil"), os::RegResult::failed);
  EXPECT_EQ(testing::readFile(file_), original);
  listener.allow = true;
  ASSERT_EQ(hive.deleteValue(kRunPath, u"evil"), os::RegResult::ok);
  ASSERT_EQ(hive.setValue(kRunPath, {u"NUMBER", 4, dword(9)}), os::RegResult::ok);
  ASSERT_EQ(listener.kept.size(), 2u);  // the refused try, then the first change
  EXPECT_EQ(listener.kept[1], original);
  ASSERT_EQ(listener.changes.size(), 2u);
  EXPECT_EQ(listener.changes[0].kind, HiveChange::Kind::valueDeleted);
  EXPECT_EQ(listener.changes[0].key, u"Microsoft\\Windows\\CurrentVersion\\Run");
  ASSERT_TRUE(listener.changes[0].before);
  EXPECT_EQ(listener.changes[0].before->data, sz(u"C:\\WINDOWS\\evil.exe"));
  EXPECT_EQ(listener.changes[1].valueName, u"Number");  // as the hive spells it
  EXPECT_EQ(listener.changes[1].before->data, dword(0xDEADBEEF));
  EXPECT_EQ(listener.changes[1].after->data, dword(9));
}

TEST_F(HiveTest, APrivateCopyIsReadLikeTheFile) {
  const auto copy = privateCopy(testing::readFile(file_));
  ASSERT_TRUE(copy);
  EXPECT_EQ(dumpHive(copy->hivexPath()), dumpHive(file_));
}

// A volume read through a library (an image): the hive is handed to libhivex as a private
// copy, and a change is put back as the volume's new bytes.
TEST_F(HiveTest, AVolumeInMemoryIsChangedThroughPrivateCopies) {
  MemoryVolume image;
  image.put({"Windows", "System32", "config", "SOFTWARE"}, testing::readFile(file_));
  Hive hive(image, {"Windows", "System32", "config", "SOFTWARE"});
  ASSERT_TRUE(hive.readable()) << hive.problem();
  ASSERT_EQ(hive.deleteValue(kRunPath, u"evil"), os::RegResult::ok);
  const auto changed = image.bytes({"Windows", "System32", "config", "SOFTWARE"});
  ASSERT_TRUE(changed);
  // The dump helper takes a path, so the volume's bytes are first written out to a file.
  testing::writeFile(root_ / "readback", *changed);
  // The fixture's file was only the source of the image and still holds every value, so its dump
  // without the evil line is what the image must now contain.
  auto expected = dumpHive(file_);
  expected.erase(std::find_if(expected.begin(), expected.end(),
                              [](const std::string& l) { return l.find("| evil |") != std::string::npos; }));
  EXPECT_EQ(dumpHive(root_ / "readback"), expected);
  EXPECT_EQ(image.list({"windows"}), std::nullopt);  // names as stored: HiveSet finds them without case
  EXPECT_EQ(findOnVolume(image, {"windows", "SYSTEM32", "Config", "software"}),
            (VolumePath{"Windows", "System32", "config", "SOFTWARE"}));
}

// ---- hives that cannot be read ----------------------------------------------------------

// The minimal hive with its root listing itself as its only subkey.
std::vector<std::uint8_t> cyclicHive() {
  auto hive = testing::minimalHive();
  const std::size_t bin = testing::kHiveBaseBlock;
  const std::size_t list = bin + testing::kFreeCell;
  // A negative size marks a cell in use, here 16 bytes: 4 for the size, 2 for the signature, 2 for
  // the count, and one 8-byte entry.
  testing::putLe32(hive, list, static_cast<std::uint32_t>(-16));
  hive[list + 4] = 'l', hive[list + 5] = 'f';
  testing::putLe16(hive, list + 6, 1);
  // Cell offsets count from the end of the base block, so kRootCell is stored without adding bin.
  // This entry closes the loop.
  testing::putLe32(hive, list + 8, testing::kRootCell);
  // The rest of the former free cell becomes a smaller free cell, its size positive, so that the
  // cells still fill the bin exactly and the cycle is the only thing wrong.
  testing::putLe32(hive, list + 16, static_cast<std::uint32_t>(testing::kHiveBinSize - testing::kFreeCell - 16));
  // The extra 4 skips the cell's size field. Within the key record, offset 20 holds the number of
  // subkeys and offset 28 the offset of their list.
  const std::size_t root = bin + testing::kRootCell + 4;
  testing::putLe32(hive, root + 20, 1);
  testing::putLe32(hive, root + 28, testing::kFreeCell);
  return hive;
}

struct BadHive {
  const char* name;
  std::vector<std::uint8_t> bytes;
  // A fragment looked for inside problem(), not the whole message.
  const char* reason;
};

std::vector<BadHive> badHives() {
  std::vector<BadHive> out;
  out.push_back({"not a hive", std::vector<std::uint8_t>(8192, 'x'), "no hive base block"});
  out.push_back({"empty", {}, "no hive base block"});
  auto dirty = testing::minimalHive();
  testing::setHiveSequences(dirty, 5, 4);
  out.push_back({"dirty", dirty, "dirty, its sequence numbers 5 and 4 differ"});
  auto checksum = testing::minimalHive();
  // The base block's checksum is stored at byte 508. Flipping one bit of it leaves the covered
  // data intact but makes the two disagree.
  checksum[508] ^= 1;
  out.push_back({"bad checksum", checksum, "libhivex cannot open it"});
  auto truncated = testing::minimalHive();
  truncated.resize(testing::kHiveBaseBlock + 100);
  out.push_back({"truncated", truncated, "libhivex cannot open it"});
  auto oversized = testing::minimalHive();
  // The negative size claims an in-use cell of 65536 bytes.
  testing::putLe32(oversized, testing::kHiveBaseBlock + testing::kSecurityCell, static_cast<std::uint32_t>(-0x10000));
  out.push_back({"cell larger than its bin", oversized, "libhivex cannot open it"});
  out.push_back({"cycle", cyclicHive(), "cycle"});
  return out;
}

// Replaces the last `from` in the file (the cell libhivex wrote last) with `to`.
void patchLast(const std::filesystem::path& file, std::string_view from, std::string_view to) {
  auto bytes = testing::readFile(file);
  const std::string text(bytes.begin(), bytes.end());
  const std::size_t at = text.rfind(from);
  ASSERT_NE(at, std::string::npos);
  std::copy(to.begin(), to.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
  testing::writeFile(file, bytes);
}

// Value names that libhivex reads but cannot write again: one that holds a NUL (its name is
// counted, not terminated: a way to hide a value from programs that take names as C
// strings) and one of UTF-16 that is not valid (an unpaired surrogate).  Each is read
// exactly; a change that would have libhivex write such a name again (it writes every value
// of the key anew) is refused and leaves the hive as it was, but a deletion takes a value out
// of its key's list without libhivex, so that such a value cannot keep a planted start-up
// entry beside it from being removed; the value itself can go too.
TEST_F(HiveTest, AValueNameLibhivexCannotWriteIsReadExactlyNeverWrittenWrongAndBlocksNoDeletion) {
  const std::u16string nul(u"nul\0name", 8), bad(u"bad\xD800name", 8);
  testing::writeHive(file_, {},
                     {{"Nul", "keep", 1, sz(u"k")},
                      {"Nul", "nulXname", 1, sz(u"hidden")},
                      {"Nul", "gone", 1, sz(u"g")},
                      {"Bad", "keep", 1, sz(u"k")},
                      {"Bad", "bad\xE2\x82\xACname", 1, sz(u"odd")},
                      {"Bad", "gone", 1, sz(u"g")}});
  patchLast(file_, "nulXname", std::string_view("nul\0name", 8));
  patchLast(file_, "\xAC\x20n\0a\0m\0e\0", std::string_view("\x00\xD8n\0a\0m\0e\0", 10));
  const auto names = [&](const std::u16string& key) {
    Hive hive(*volume_, {"config", "SOFTWARE"});
    std::vector<std::u16string> out;
    for (const auto& v : hive.values({key}).value_or(std::vector<os::RegistryEntry>{})) out.push_back(v.name);
    return out;
  };
  ASSERT_EQ(names(u"Nul"), (std::vector<std::u16string>{u"keep", nul, u"gone"}));
  ASSERT_EQ(names(u"Bad"), (std::vector<std::u16string>{u"keep", bad, u"gone"}));

  const auto bytes = testing::readFile(file_);
  {
    Hive hive(*volume_, {"config", "SOFTWARE"});
    for (const std::u16string key : {u"Nul", u"Bad"}) {
      SCOPED_TRACE(toUtf8(key));
      EXPECT_EQ(hive.setValue({key}, {u"keep", 1, sz(u"new")}), os::RegResult::failed);
      EXPECT_EQ(hive.setValue({key}, {u"added", 1, sz(u"new")}), os::RegResult::failed);
      EXPECT_EQ(testing::readFile(file_), bytes);
    }
    EXPECT_EQ(hive.setValue({u"Nul"}, {std::u16string(u"x\0y", 3), 1, sz(u"new")}), os::RegResult::failed);
    EXPECT_EQ(hive.setValue({}, {u"x\xDC00", 1, sz(u"new")}), os::RegResult::failed);
    EXPECT_EQ(testing::readFile(file_), bytes);
    // Such a value cannot keep its neighbours from being deleted: it stays as it was.
    EXPECT_EQ(hive.deleteValue({u"Nul"}, u"GONE"), os::RegResult::ok);
    EXPECT_EQ(hive.deleteValue({u"Bad"}, u"gone"), os::RegResult::ok);
  }
  EXPECT_EQ(names(u"Nul"), (std::vector<std::u16string>{u"keep", nul}));
  EXPECT_EQ(names(u"Bad"), (std::vector<std::u16string>{u"keep", bad}));
  {
    Hive hive(*volume_, {"config", "SOFTWARE"});
    ASSERT_TRUE(hive.readable()) << hive.problem();
    EXPECT_EQ(hive.value({u"Nul"}, nul)->data, sz(u"hidden"));
    EXPECT_EQ(hive.value({u"Bad"}, bad)->data, sz(u"odd"));
    EXPECT_EQ(hive.deleteValue({u"Nul"}, nul), os::RegResult::ok);
    EXPECT_EQ(hive.deleteValue({u"Bad"}, u"keep"), os::RegResult::ok);
    EXPECT_EQ(hive.deleteValue({u"Bad"}, bad), os::RegResult::ok);  // the key's last value
  }
  EXPECT_EQ(names(u"Nul"), (std::vector<std::u16string>{u"keep"}));
  EXPECT_EQ(names(u"Bad"), (std::vector<std::u16string>{}));
  // The hive as libhivex and Windows read it: complete (both sequence numbers alike) and
  // with the checksum of its base block.
  const auto after = testing::readFile(file_);
  ASSERT_GE(after.size(), 512u);
  EXPECT_EQ(bytes::le32(&after[4]), bytes::le32(&after[8]));
  EXPECT_GT(bytes::le32(&after[4]), bytes::le32(&bytes[4]));
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < 0x1FC; i += 4) sum ^= bytes::le32(&after[i]);
  EXPECT_EQ(sum, bytes::le32(&after[0x1FC]));
}

// libhivex frees a key's security record when its last user goes, and then links the
// record's neighbours in their chain to each other through offsets it does not check: a
// hive whose chain leads outside it would have it write there.  Such a deletion is refused
// and leaves the hive as it was.
TEST_F(HiveTest, AKeyWhoseSecurityChainLeadsOutOfTheHiveIsNotDeleted) {
  testing::writeHive(file_, {"Software"}, {});
  auto bytes = testing::readFile(file_);
  const std::size_t root = bytes::le32(&bytes[0x24]) + 0x1000;
  const std::size_t record = bytes::le32(&bytes[root + 0x30]) + 0x1000;
  ASSERT_EQ(std::string(bytes.begin() + static_cast<std::ptrdiff_t>(record) + 4,
                        bytes.begin() + static_cast<std::ptrdiff_t>(record) + 6),
            "sk");
  bytes::put32(&bytes[record + 8], 0x7FFF0000);  // the previous record: far past the end
  bytes::put32(&bytes[record + 16], 0);          // and no user counted: the next key's goes last
  testing::writeFile(file_, bytes);
  Hive hive(*volume_, {"config", "SOFTWARE"});
  ASSERT_TRUE(hive.readable()) << hive.problem();
  bool created = false;
  ASSERT_EQ(hive.createKey({u"Loader"}, created), os::RegResult::ok);
  const auto before = testing::readFile(file_);
  EXPECT_EQ(hive.deleteKey({u"Loader"}), os::RegResult::failed);
  EXPECT_EQ(testing::readFile(file_), before);
  EXPECT_TRUE(hive.hasKey({u"Loader"}));
  EXPECT_EQ(hive.deleteValue({}, u"none"), os::RegResult::notFound) << "the hive is still in use";
}

TEST_F(HiveTest, AnUnreadableHiveSaysWhyAndRefusesEveryOperation) {
  for (const auto& bad : badHives()) {
    SCOPED_TRACE(bad.name);
    testing::writeFile(file_, bad.bytes);
    Hive hive(*volume_, {"config", "SOFTWARE"});
    EXPECT_FALSE(hive.readable());
    EXPECT_EQ(hive.problem().rfind("hive unreadable: ", 0), 0u) << hive.problem();
    EXPECT_NE(hive.problem().find(bad.reason), std::string::npos) << hive.problem();
    bool created = false;
    EXPECT_FALSE(hive.subkeys({}));
    // Each change must answer failed, not notFound, because nothing can be said about the contents
    // of a hive that was never read.
    EXPECT_EQ(hive.setValue({}, {u"x", 1, sz(u"y")}), os::RegResult::failed);
    EXPECT_EQ(hive.deleteValue({}, u"x"), os::RegResult::failed);
    EXPECT_EQ(hive.createKey({u"x"}, created), os::RegResult::failed);
    EXPECT_EQ(hive.deleteKey({u"x"}), os::RegResult::failed);
    EXPECT_EQ(testing::readFile(file_), bad.bytes);
  }
}

TEST_F(HiveTest, AMissingHiveOrALinkInItsPlaceIsUnreadable) {
  EXPECT_EQ(Hive(*volume_, {"config", "NOTHING"}).problem(), "hive unreadable: the file cannot be opened");
  // The target is the good hive from the fixture, so the link alone can explain the refusal. The
  // folder link below tests the same for an earlier step of the path.
  std::filesystem::create_symlink(file_, root_ / "config" / "LINKED");
  EXPECT_EQ(Hive(*volume_, {"config", "LINKED"}).problem(), "hive unreadable: the file cannot be opened");
  std::filesystem::create_directory_symlink(root_ / "config", root_ / "folderlink");
  EXPECT_EQ(Hive(*volume_, {"folderlink", "SOFTWARE"}).problem(), "hive unreadable: the file cannot be opened");
  EXPECT_FALSE(Hive(*volume_, {"..", "SOFTWARE"}).readable());
}

}  // namespace
}  // namespace purgant::hive
