// The quarantine and the restore on the in-memory Windows: every kind of change is kept
// before it is made and put back by a restore, a restore leaves alone what changed since
// the run, and what cannot be kept is either not changed (repairs, rewrites, replacements)
// or changed with its entry saying why (deletions).
#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "CleanFixture.h"
#include "base/Sha256.h"
#include "clean/Restore.h"

namespace purgant::testing {
namespace {


// The explicit length of 8 keeps the zero bytes of the header, which would otherwise end the
// string after three characters. The leading MZ is what the stored copy must not show.
const std::string kProgram = std::string("MZ\x90\0\x03\0\0\0", 8) + "an infected program";

// One kind of change: the state before it, the cleaning call, what the journal should say,
// a way to change the result afterwards, and a check that the original state is back.
struct ChangeCase {
  const char* name;
  // Runs before the CleanOps object is made, so the state is there from the start of the run.
  std::function<void(fake::FakeWindows&)> setUp;
  std::function<void(CleanOps&, ScanController&)> act;
  ChangeKind kind;
  // The outcome also decides how a test recognises the change: a scheduled one leaves the file
  // where it is until the next start.
  std::string_view outcome;
  // Has to leave a state for which isOriginal is false, or the test that newer states are left
  // alone could not tell a skipped restore from one that was made.
  std::function<void(fake::FakeWindows&)> changeAfterwards;
  std::function<bool(fake::FakeWindows&)> isOriginal;
};

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Asks first whether the file exists, so a missing file counts as a plain mismatch.
bool holds(fake::FakeWindows& w, const std::u16string& path, const std::string& text) {
  return w.exists(path) && w.text(path) == text;
}

// Three tests walk through this table: changes are kept and restored, newer states are left alone,
// and nothing is changed without a record. A new row must therefore hold for all three, and its
// call must be one that a restore reports as a single item.
std::vector<ChangeCase> changeCases() {
  return {
      {"delete now", [](auto& w) { w.addFile(u"C:\\evil.exe", bytes(kProgram), os::FILE_ATTRIBUTE_HIDDEN); },
       [](CleanOps& ops, ScanController& c) { ops.removeFile(c, u"C:\\evil.exe"); }, ChangeKind::deleteFile,
       outcome::done, [](auto& w) { w.addFile(u"C:\\evil.exe", "someone else's file"); },
       [](auto& w) {
         // The hidden attribute is part of the original state, so a restore that brings back only
         // the bytes is not enough.
         return holds(w, u"C:\\evil.exe", kProgram) && w.file(u"C:\\evil.exe")->attributes == os::FILE_ATTRIBUTE_HIDDEN;
       }},
      {"delete scheduled (the file is open elsewhere)", [](auto& w) { w.addFile(u"C:\\busy.exe", kProgram); },
       [](CleanOps& ops, ScanController& c) {
         // A handle held open refuses the deletion but lets the copy be read.
         auto& os = ops.cleaning().os;
         // The handle must stay open during the removal, which is what turns it into a scheduled
         // one, and be closed before the restore, which works on the same file.
         const os::Handle open = os.openFile(u"C:\\busy.exe", os::OpenMode::read);
         ops.removeFile(c, u"C:\\busy.exe");
         os.closeFile(open);
       },
       ChangeKind::deleteFile, outcome::scheduled, [](auto& w) { w.addFile(u"C:\\busy.exe", "replaced"); },
       [](auto& w) { return holds(w, u"C:\\busy.exe", kProgram); }},
      {"rename", [](auto& w) { w.addFile(u"C:\\evil.exe", kProgram); },
       [](CleanOps& ops, ScanController& c) { ops.renameFile(c, u"C:\\evil.exe", u"C:\\evil.vir"); },
       ChangeKind::renameFile, outcome::done, [](auto& w) { w.addFile(u"C:\\evil.exe", "a new file"); },
       [](auto& w) { return holds(w, u"C:\\evil.exe", kProgram) && !w.exists(u"C:\\evil.vir"); }},
      {"registry value", [](auto& w) { w.setString(os::RootKey::localMachine, kRun, u"evil", u"C:\\evil.exe"); },
       [](CleanOps& ops, ScanController&) { ops.removeRunEntries(u"evil.exe"); }, ChangeKind::registryValue,
       outcome::done, [](auto& w) { w.setString(os::RootKey::localMachine, kRun, u"evil", u"C:\\other.exe"); },
       [](auto& w) {
         // The type is checked beside the text, since the same characters under another type would
         // not be the original value.
         const auto v = w.value(os::RootKey::localMachine, kRun, u"evil");
         return v && v->type == os::REG_SZ && registryText(v->data) == u"C:\\evil.exe";
       }},
      {"registry value replaced",
       [](auto& w) {
         // The bytes are the number 7 with its lowest byte first. The call below names the old and
         // the new value as text, "7" and "0", and the restore must bring back the number with its
         // type.
         w.setValue(os::RootKey::currentUser, u"Software\\X", u"n", os::REG_DWORD, {7, 0, 0, 0});
       },
       [](CleanOps& ops, ScanController&) {
         const std::u16string key = u"Software\\X", name = u"n";
         ops.replaceValue(u"HKEY_CURRENT_USER", &key, &name, u"7", u"0");
       },
       ChangeKind::registryValue, outcome::done,
       [](auto& w) {
         // 9 is neither the original 7 nor the 0 that the run wrote, so the restore can see that
         // someone else has set the value since.
         w.setValue(os::RootKey::currentUser, u"Software\\X", u"n", os::REG_DWORD, {9, 0, 0, 0});
       },
       [](auto& w) {
         const auto v = w.value(os::RootKey::currentUser, u"Software\\X", u"n");
         return v && v->type == os::REG_DWORD && v->data == std::vector<std::uint8_t>{7, 0, 0, 0};
       }},
      {"registry key",
       [](auto& w) {
         // The empty name is the key's default value, and the four bytes are the letter d with its
         // terminator in UTF-16. The large binary value beside it checks that a key is kept with
         // all its data, not only with short text.
         w.setValue(os::RootKey::localMachine, u"Software\\Evil", u"", os::REG_SZ, bytes(std::string("d\0\0\0", 4)));
         w.setValue(os::RootKey::localMachine, u"Software\\Evil", u"blob", os::REG_BINARY,
                    std::vector<std::uint8_t>(100000, 0xAB));
       },
       [](CleanOps& ops, ScanController&) { ops.deleteKey(u"HKEY_LOCAL_MACHINE", u"Software\\Evil"); },
       ChangeKind::registryKey, outcome::done,
       [](auto& w) { w.setString(os::RootKey::localMachine, u"Software\\Evil", u"new", u"x"); },
       [](auto& w) {
         const auto blob = w.value(os::RootKey::localMachine, u"Software\\Evil", u"blob");
         const auto def = w.value(os::RootKey::localMachine, u"Software\\Evil", u"");
         // The value called new is added only after the run. Requiring its absence means that old
         // values merged into a key someone has made again would not pass for the original.
         return blob && blob->data == std::vector<std::uint8_t>(100000, 0xAB) && def && def->type == os::REG_SZ &&
                !w.value(os::RootKey::localMachine, u"Software\\Evil", u"new");
       }},
      {"hosts", [](auto& w) { w.addFile(kHosts, "127.0.0.1 localhost\r\n1.2.3.4 evil.example\r\n"); },
       [](CleanOps& ops, ScanController& c) { ops.removeFromHosts(c, u"evil.example"); }, ChangeKind::rewriteFile,
       outcome::done, [](auto& w) { w.addFile(kHosts, "edited by the user\r\n"); },
       [](auto& w) { return holds(w, kHosts, "127.0.0.1 localhost\r\n1.2.3.4 evil.example\r\n"); }},
      {"INI", [](auto& w) { w.addFile(kWinIni, "[windows]\r\nrun=C:\\evil.exe\r\nload=\r\n"); },
       [](CleanOps& ops, ScanController& c) { ops.cleanIni(c, u"evil.exe", purgant::IniFile::win); }, ChangeKind::rewriteFile,
       outcome::done, [](auto& w) { w.addFile(kWinIni, "[windows]\r\nrun=mine.exe\r\n"); },
       [](auto& w) { return holds(w, kWinIni, "[windows]\r\nrun=C:\\evil.exe\r\nload=\r\n"); }},
  };
}

// The change was made, or waits for the next start of Windows.
bool wasChanged(const ChangeCase& c, fake::FakeWindows& w) {
  // A scheduled deletion leaves the file as it was, so isOriginal would still say yes; the list of
  // pending moves is what shows that something was done.
  return c.outcome == outcome::scheduled ? !w.pendingMoves().empty() : !c.isOriginal(w);
}

// The run's journal as it lies on disk.
std::optional<Journal> journalOnDisk(fake::FakeWindows& w, Quarantine& q) {
  // An empty run folder means that this run has recorded nothing. Otherwise the journal is read
  // from the file and not from the object, so the tests see what a later run would find.
  if (q.runFolder().empty()) return std::nullopt;
  return journalFromText(w.text(q.runFolder() + u"\\journal.jsonl"));
}

// Carries a case up to the point where its change is made; the tests go on from there. The members
// are declared so that windows is made first and destroyed last, and sink outlives controller,
// because the later ones are built on the earlier ones.
struct CaseRun {
  std::unique_ptr<fake::FakeWindows> windows = std::make_unique<fake::FakeWindows>();
  std::unique_ptr<CleanOps> ops;
  TestSink sink;
  std::unique_ptr<ScanController> controller;

  explicit CaseRun(const ChangeCase& c) {
    c.setUp(*windows);
    ops = std::make_unique<CleanOps>(*windows);
    controller = std::make_unique<ScanController>(sink, *windows, ControllerParts{});
    // The detector has to be set before the change, as its name is written into the entry.
    ops->cleaning().quarantine.setDetector(u"Test/Detector");
    c.act(*ops, *controller);
  }
  Quarantine& quarantine() { return ops->cleaning().quarantine; }
  // A journal that cannot be read gives an empty list, which the callers' checks on the number of
  // items then report as a failure.
  std::vector<RestoredItem> restore() {
    Restore restore(ops->cleaning());
    return restore.restoreJournal(quarantine().runFolder() + u"\\journal.jsonl", {})
        .value_or(std::vector<RestoredItem>{});
  }
};

// Kept files are XORed with a fixed stream: byte i with byte i % 8 of SplitMix64 of the
// 8-byte block number i / 8 (stores written by earlier versions are read back with it).
// Any part of a file is transformed alone, at its offset, with the same result.
TEST(Quarantine, TheKeyStreamIsFixedAndAnyPartIsTransformedAlone) {
  const auto keyByte = [](std::uint64_t i) {
    std::uint64_t z = (i / 8) * 0x9E3779B97F4A7C15ull + 0x50757267616E74ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<std::uint8_t>((z ^ (z >> 31)) >> (8 * (i % 8)));
  };
  std::vector<std::uint8_t> original(300);
  for (std::size_t i = 0; i < original.size(); ++i) original[i] = static_cast<std::uint8_t>(i * 31 + 7);
  std::vector<std::uint8_t> whole = original;
  quarantineTransform(whole.data(), whole.size(), 0);
  for (std::size_t i = 0; i < whole.size(); ++i) {
    ASSERT_EQ(whole[i], static_cast<std::uint8_t>(original[i] ^ keyByte(i))) << "byte " << i;
  }
  for (std::size_t from = 0; from < 20; ++from) {
    for (const std::size_t length : {0u, 1u, 7u, 8u, 9u, 17u, 64u, 250u}) {
      std::vector<std::uint8_t> part(original.begin() + static_cast<std::ptrdiff_t>(from),
                                     original.begin() + static_cast<std::ptrdiff_t>(from + length));
      quarantineTransform(part.data(), part.size(), from);
      EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin() + static_cast<std::ptrdiff_t>(from)))
          << length << " bytes at " << from;
    }
  }
}

TEST(Quarantine, KeepsEveryKindOfChangeAndRestoresIt) {
  // A restore on Windows 9x/ME, whose MoveFileExW is a stub, puts a file back all the same
  // (the old one steps aside first) and leaves nothing beside it.
  for (const bool withoutMoveFileEx : {false, true}) {
    for (const ChangeCase& c : changeCases()) {
      SCOPED_TRACE(withoutMoveFileEx ? "restored without MoveFileExW" : "restored with MoveFileExW");
      CaseRun run(c);
      const auto journal = journalOnDisk(*run.windows, run.quarantine());
      ASSERT_TRUE(journal) << c.name;
      ASSERT_FALSE(journal->entries.empty()) << c.name;
      const JournalEntry& entry = journal->entries.back();
      EXPECT_EQ(entry.kind, c.kind) << c.name;
      EXPECT_TRUE(entry.kept) << c.name << ": " << entry.reason;
      EXPECT_EQ(entry.outcome, c.outcome) << c.name;
      EXPECT_EQ(entry.detector, u"Test/Detector") << c.name;
      EXPECT_TRUE(wasChanged(c, *run.windows)) << c.name;
      if (!entry.stored.empty()) {
        // Kept transformed: neither runnable nor recognisable, yet exactly the original.
        std::vector<std::uint8_t> stored = run.windows->contents(run.quarantine().runFolder() + u"\\" + entry.stored);
        EXPECT_NE(bytesOf(stored).substr(0, 2), "MZ") << c.name;
        quarantineTransform(stored.data(), stored.size(), 0);
        EXPECT_EQ(Sha256::hex(bytesOf(stored)), entry.original->sha256) << c.name;
      }

      run.windows->stubMoveFileEx(withoutMoveFileEx);
      const auto items = run.restore();
      ASSERT_FALSE(items.empty()) << c.name;
      for (const RestoredItem& item : items) EXPECT_TRUE(item.restored) << c.name << ": " << toUtf8(item.location);
      EXPECT_TRUE(c.isOriginal(*run.windows)) << c.name << ": the original is back";
      EXPECT_TRUE(temporaryFiles(*run.windows).empty()) << c.name;
    }
  }
}

TEST(Quarantine, ARestoreLeavesAloneWhatChangedSinceTheRun) {
  for (const ChangeCase& c : changeCases()) {
    CaseRun run(c);
    // The change falls between the run and its restore, which is the situation of a user who has
    // put something new in the old place.
    c.changeAfterwards(*run.windows);
    const auto items = run.restore();
    // The skipped change still has its item, so the user is told about it.
    ASSERT_EQ(items.size(), 1u) << c.name;
    EXPECT_FALSE(items[0].restored) << c.name;
    EXPECT_FALSE(c.isOriginal(*run.windows)) << c.name << ": the newer state stays";
  }
}

TEST(Quarantine, NoChangeIsMadeWithoutItsRecord) {
  // No store can be made (the common folder and the program's folder lie on a missing
  // drive), or the disk is full: no change of any kind is made, deletions of malware
  // included, and each refusal is counted.
  const std::pair<const char*, std::function<void(fake::FakeWindows&)>> failures[] = {
      {"no store", [](fake::FakeWindows& w) {
         w.setFolder(os::CSIDL_COMMON_APPDATA, u"Q:\\data");
         w.setModuleFileName(u"Q:\\purgant.exe");
       }},
      {"full disk", [](fake::FakeWindows& w) { w.setDiskFull(); }},
  };
  for (const auto& [failure, fail] : failures) {
    for (const ChangeCase& c : changeCases()) {
      SCOPED_TRACE(std::string(failure) + ": " + c.name);
      fake::FakeWindows w;
      // The state to protect is set up before the failure is switched on, and the CleanOps object
      // is made after both.
      c.setUp(w);
      fail(w);
      CleanOps ops(w);
      TestSink sink;
      ScanController controller(sink, w, ControllerParts{});
      c.act(ops, controller);
      EXPECT_FALSE(wasChanged(c, w));
      // The bound is a lower one, so a call that tries more than one change still passes.
      EXPECT_GE(ops.cleaning().quarantine.refusedChanges(), 1);
      // The run folder stays unnamed even when the disk is full, so nobody is sent to a folder
      // without a usable journal.
      EXPECT_TRUE(ops.cleaning().quarantine.runFolder().empty());
      // Neither counter may move: a refused change must not appear in the totals as a file that
      // was removed or renamed.
      EXPECT_EQ(controller.statistics().repairedOrRemovedFiles + controller.statistics().renamedFiles, 0);
    }
  }
}

TEST(Quarantine, ARefusedChangeEndsItsLineInFailedWithTheReason) {
  fake::FakeWindows w;
  w.addFile(u"C:\\evil.exe", kProgram);
  w.addFile(u"C:\\other.exe", kProgram);
  CleanOps ops(w);
  TestSink sink;
  ScanController controller(sink, w, ControllerParts{});
  Cleaning& cleaning = ops.cleaning();
  // The inner function only knows done or failed. The step around it gives back the text that ends
  // the line, and it turns failed into failedNotRecorded when the quarantine refused a change
  // while the function ran.
  const auto removal = [&](const std::u16string& path) {
    return cleaning.step([&] {
      return cleaning.files.remove(controller.statistics(), path) == RemoveResult::failed ? MessageId::failed
                                                                                          : MessageId::done;
    });
  };
  EXPECT_EQ(removal(u"C:\\evil.exe"), message(MessageId::done));
  // The run folder is there; now its journal cannot grow.
  w.setDiskFull();
  EXPECT_EQ(removal(u"C:\\other.exe"), message(MessageId::failedNotRecorded));
  EXPECT_TRUE(w.exists(u"C:\\other.exe"));
  // Taking the count also resets it: it gives 1 here, and the next line reads 0.
  EXPECT_EQ(cleaning.quarantine.takeRefusedChanges(), 1);
  EXPECT_EQ(cleaning.quarantine.refusedChanges(), 0);
}

TEST(Quarantine, TheShellIsAskedOnlyAfterTheEntryIsOnDisk) {
  // A name only the directory search finds (a wildcard here) goes to the shell.
  fake::FakeWindows w;
  w.addFile(u"C:\\a.exe", "MZ");
  w.setDiskFull();
  CleanOps ops(w);
  TestSink sink;
  ScanController controller(sink, w, ControllerParts{});
  // The pattern is no name of a file that could be deleted directly. With the disk full the entry
  // cannot be written, so the shell must not be asked at all.
  ops.removeFile(controller, u"C:\\*.exe");
  EXPECT_TRUE(w.shellOperations().empty());
  EXPECT_EQ(ops.cleaning().quarantine.refusedChanges(), 1);

  // The next run, with room on the disk: the entry first, then the shell.
  w.setDiskFull(false);
  // A new CleanOps object is a new run with a quarantine of its own, so the earlier refusal does
  // not carry over.
  CleanOps next(w);
  next.removeFile(controller, u"C:\\*.exe");
  ASSERT_EQ(w.shellOperations().size(), 1u);
  const auto journal = journalOnDisk(w, next.cleaning().quarantine);
  ASSERT_TRUE(journal);
  ASSERT_EQ(journal->entries.size(), 1u);
  // The entry names the pattern as it was given, not the file it finds. No copy belongs to it, so
  // kept is false and a reason must be there.
  EXPECT_EQ(journal->entries[0].path, u"C:\\*.exe");
  EXPECT_FALSE(journal->entries[0].kept);
  EXPECT_FALSE(journal->entries[0].reason.empty());
}

TEST(Quarantine, AnUnreadableMalwareFileIsStillRemovedAndTheJournalSaysWhy) {
  fake::FakeWindows w;
  // A locked file cannot be read, so no copy can be made. Deletions go on without a copy as long
  // as the entry can be written; repairs and rewrites do not.
  w.addFile(u"C:\\locked.exe", kProgram).locked = true;
  CleanOps ops(w);
  TestSink sink;
  ScanController controller(sink, w, ControllerParts{});
  // The result is 1 although the file is still there: a deletion that waits for the next start
  // counts as success.
  EXPECT_EQ(ops.removeFile(controller, u"C:\\locked.exe"), 1);
  ASSERT_EQ(w.pendingMoves().size(), 1u);
  const auto journal = journalOnDisk(w, ops.cleaning().quarantine);
  ASSERT_TRUE(journal);
  ASSERT_EQ(journal->entries.size(), 1u);
  EXPECT_FALSE(journal->entries[0].kept);
  EXPECT_EQ(journal->entries[0].outcome, outcome::scheduled);
  EXPECT_NE(journal->entries[0].reason.find("cannot be opened"), std::string::npos);

  Restore restore(ops.cleaning());
  // The restore reads the journal without trouble but has no bytes to write back, so it lists the
  // item as skipped and gives the reason.
  const auto items = restore.restoreJournal(ops.cleaning().quarantine.runFolder() + u"\\journal.jsonl", {});
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_FALSE((*items)[0].restored);
  EXPECT_EQ((*items)[0].reason, MessageId::skipNotKept);
}

TEST(Quarantine, TheEntryIsOnDiskBeforeTheChange) {
  fake::FakeWindows w;
  w.addFile(u"C:\\evil.exe", kProgram);
  CleanOps ops(w);
  Quarantine& q = ops.cleaning().quarantine;
  // Beginning a change writes the entry and the copy and touches nothing else. The caller makes
  // the change afterwards and then hands the ticket to complete.
  const ChangeTicket ticket = q.beginFile(ChangeKind::deleteFile, u"C:\\evil.exe");
  // What a crash here would leave: the entry, pending, and its verified copy.
  auto journal = journalOnDisk(w, q);
  ASSERT_TRUE(journal);
  ASSERT_EQ(journal->entries.size(), 1u);
  EXPECT_EQ(journal->entries[0].outcome, outcome::pending);
  EXPECT_EQ(journal->entries[0].original->size, static_cast<std::int64_t>(kProgram.size()));
  // Only the start of the path is compared, because the name of the run folder depends on the
  // time.
  EXPECT_EQ(q.runFolder().substr(0, std::u16string(kStore).size()), kStore);

  // Completing adds no second entry: the journal still reads as one, whose outcome has gone from
  // pending to done.
  q.complete(ticket, outcome::done);
  // A torn last line (a crash while appending) costs only that line.
  w.addFile(q.runFolder() + u"\\journal.jsonl", w.text(q.runFolder() + u"\\journal.jsonl") + "{\"id\": 1, \"ki");
  journal = journalOnDisk(w, q);
  ASSERT_TRUE(journal);
  ASSERT_EQ(journal->entries.size(), 1u);
  EXPECT_EQ(journal->entries[0].outcome, outcome::done);
}

TEST(Quarantine, TheStoreLiesBesideTheProgramWithoutACommonFolder) {
  fake::FakeWindows w;
  w.setFolder(os::CSIDL_COMMON_APPDATA, std::nullopt);
  // The clock is fixed, so both runs would take the name 20261214-133005. The second one has to
  // step aside to the suffix -2.
  w.setLocalTime({2026, 12, 14, 13, 30, 5});
  w.addFile(u"C:\\evil.exe", kProgram);
  CleanOps first(w);
  CleanOps second(w);
  TestSink sink;
  ScanController controller(sink, w, ControllerParts{});
  first.removeFile(controller, u"C:\\evil.exe");
  // The first run has deleted the file. It is put back so that the second run has a change to
  // record and needs a folder.
  w.addFile(u"C:\\evil.exe", kProgram);
  second.removeFile(controller, u"C:\\evil.exe");
  // Two runs in the same second get folders of their own.
  EXPECT_EQ(first.cleaning().quarantine.runFolder(),
            u"C:\\Program Files\\Purgant\\Purgant\\Quarantine\\20261214-133005");
  EXPECT_EQ(second.cleaning().quarantine.runFolder(),
            u"C:\\Program Files\\Purgant\\Purgant\\Quarantine\\20261214-133005-2");
  Restore restore(first.cleaning());
  const auto runs = restore.listRuns(u"C:\\Program Files\\Purgant\\Purgant\\Quarantine");
  // The runs come with the earlier one first. The start time is given in readable form, and each
  // folder counts its own changes only.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].name, u"20261214-133005");
  EXPECT_EQ(runs[0].started, "2026-12-14 13:30:05");
  EXPECT_EQ(runs[0].changes, 1);
  EXPECT_EQ(runs[1].name, u"20261214-133005-2");
}

// The list of operations the NT family makes at its next start: pairs of source and
// target, an empty target for a deletion.
std::vector<std::uint8_t> multiString(const std::vector<std::u16string>& strings) {
  // Characters are written with the low byte first, and two zero bytes follow each string and then
  // the whole list. The strings "a" and "" become 61 00 00 00, then 00 00, then 00 00. An empty
  // string is thus only its terminator, which is how the list writes an empty target.
  std::vector<std::uint8_t> data;
  for (const std::u16string& s : strings) {
    for (const char16_t ch : s) {
      data.push_back(static_cast<std::uint8_t>(ch));
      data.push_back(static_cast<std::uint8_t>(ch >> 8));
    }
    data.insert(data.end(), {0, 0});
  }
  data.insert(data.end(), {0, 0});
  return data;
}

TEST(Quarantine, ARestoreCallsOffADeletionThatWaitsForTheNextStart) {
  // How the journal names the file, and how the list of the next start names it.
  const std::u16string longFolder = u"C:\\" + std::u16string(250, u'd');
  const struct {
    const char* name;
    std::u16string folder, recorded, listed;
  } cases[] = {
      {"a drive path", u"C:", u"C:\\evil.exe", u"\\??\\C:\\evil.exe"},
      {"a long path", longFolder, u"\\\\?\\" + longFolder + u"\\evil.exe",
       u"\\??\\" + longFolder + u"\\evil.exe"},
  };
  // This request belongs to another program and must still be in the list after the restore.
  const std::u16string other = u"\\??\\C:\\other.tmp";
  const std::u16string manager = u"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakeWindows w;
    if (c.folder != u"C:") w.addDirectory(c.folder);
    w.addFile(c.recorded, kProgram);
    // The list is a series of pairs. A source must go together with its empty target, or all the
    // strings behind it would pair up wrongly.
    w.setValue(os::RootKey::localMachine, manager, u"PendingFileRenameOperations", os::REG_MULTI_SZ,
               multiString({c.listed, u"", other, u""}));
    CleanOps ops(w);
    Quarantine& q = ops.cleaning().quarantine;
    // No deletion is asked for here. The two calls only write the journal entry of a scheduled
    // one, so the file stays and the list above plays the system's part.
    q.complete(q.beginFile(ChangeKind::deleteFile, c.recorded), outcome::scheduled);

    Restore restore(ops.cleaning());
    const auto items = restore.restoreJournal(q.runFolder() + u"\\journal.jsonl", {});
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1u);
    // The file was never gone. Calling off the request is the whole restore, and it counts as
    // restored.
    EXPECT_TRUE((*items)[0].restored);
    const auto left = w.value(os::RootKey::localMachine, manager, u"PendingFileRenameOperations");
    ASSERT_TRUE(left);
    EXPECT_EQ(registryText(left->data), other) << "only the program's own request is called off";
  }
}

// A run that ended (a crash, a power loss) between announcing a repair or rewrite and
// recording it as made: the file may be half written.  A restore writes the original back
// whatever the file holds, keeps what stood there first as a new entry of the same run, and
// a second restore of the run changes nothing.
TEST(Quarantine, AChangeLeftPendingByACrashIsRestoredAndNothingIsLost) {
  // One way a run can end between beginning a change and completing it. An empty optional means
  // that there is no file, which is not the same as a file with no bytes.
  struct Interrupted {
    const char* name;
    ChangeKind kind;
    std::optional<std::string> before;  // nothing: the rewrite was to create the file
    std::optional<std::string> atCrash;  // what the half-made change left (nothing: no file)
  };
  const Interrupted cases[] = {
      {"repair half written", ChangeKind::repairFile, kProgram, std::string("MZ\x90\0half", 8)},
      {"rewrite half written", ChangeKind::rewriteFile, "127.0.0.1 localhost\r\n1.2.3.4 evil\r\n", "127.0."},
      {"rewrite of a new file half written", ChangeKind::rewriteFile, std::nullopt, "[windows]\r\nru"},
      {"repair not begun", ChangeKind::repairFile, kProgram, kProgram},
      {"rewrite emptied", ChangeKind::rewriteFile, "127.0.0.1 localhost\r\n", ""},
  };
  const std::u16string path = u"C:\\WINDOWS\\changed.txt";
  for (const bool secured : {false, true}) {
    for (const Interrupted& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (secured ? " (secured store)" : ""));
      fake::FakeWindows w;
      w.addDirectory(u"C:\\WINDOWS");
      if (c.before) w.addFile(path, *c.before);
      std::u16string journalPath;
      {
        // The block ends the life of the first CleanOps object without a call to complete, as a
        // crash would. Only the files and the journal path go on to the restore below.
        CleanOps ops(w);
        Quarantine& q = ops.cleaning().quarantine;
        // Set before the first change, and again on the second CleanOps object below, which has a
        // quarantine of its own.
        q.enforceSecurity(secured);
        // A rewrite has its own way to begin because its file need not exist yet; the entry then
        // records that there was nothing before.
        const ChangeTicket ticket =
            c.kind == ChangeKind::repairFile ? q.beginFile(ChangeKind::repairFile, path) : q.beginRewrite(path);
        ASSERT_TRUE(ticket.kept);
        journalPath = q.runFolder() + u"\\journal.jsonl";
        if (c.atCrash) w.addFile(path, *c.atCrash);
        // The run ends here: the entry stays pending.
      }
      // A new entry is needed only if the restore would overwrite something that differs from the
      // original. "repair not begun" holds the original already, so nothing is kept. "rewrite
      // emptied" holds an empty file, which does differ and is kept with no bytes.
      const bool keepsWhatStood = c.atCrash && c.atCrash != c.before;
      CleanOps ops(w);
      ops.cleaning().quarantine.enforceSecurity(secured);
      Restore restore(ops.cleaning());
      const auto items = restore.restoreJournal(journalPath, {});
      ASSERT_TRUE(items);
      ASSERT_EQ(items->size(), 1u);
      EXPECT_TRUE((*items)[0].restored) << toUtf8(message((*items)[0].reason));
      EXPECT_TRUE((*items)[0].pending);
      if (c.before) {
        EXPECT_TRUE(holds(w, path, *c.before));
      } else {
        // The original state was no file at all, so restoring it means removing the half-written
        // one.
        EXPECT_FALSE(w.exists(path));
      }
      EXPECT_TRUE(temporaryFiles(w).empty());

      // What stood there is a new entry of the run, its bytes kept and verified.
      const auto journal = journalFromText(w.text(journalPath));
      ASSERT_TRUE(journal);
      ASSERT_EQ(journal->entries.size(), keepsWhatStood ? 2u : 1u);
      // keptAs is the id of the entry that holds what stood there, which is 2 after the run's
      // single entry, or 0 if nothing had to be kept.
      EXPECT_EQ((*items)[0].keptAs, keepsWhatStood ? 2 : 0);
      if (keepsWhatStood) {
        const JournalEntry& kept = journal->entries[1];
        // The new entry points back to entry 1, the change being restored. That link is what sets
        // it apart from the run's own changes.
        EXPECT_EQ(kept.restoreOf, 1);
        EXPECT_EQ(kept.outcome, outcome::done);
        EXPECT_EQ(kept.path, path);
        // Cutting off the journal's name gives the run folder, where the copies lie; cutting once
        // more, further down, gives the store that listRuns expects.
        const std::u16string folder = journalPath.substr(0, journalPath.rfind(u'\\'));
        std::vector<std::uint8_t> stored = w.contents(folder + u"\\" + kept.stored);
        quarantineTransform(stored.data(), stored.size(), 0);
        EXPECT_EQ(bytesOf(stored), *c.atCrash);
        EXPECT_EQ(kept.original->sha256, Sha256::hex(*c.atCrash));
        const auto runs = restore.listRuns(folder.substr(0, folder.rfind(u'\\')));
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].changes, 1) << "what a restore kept is no change of the run";
      }

      // Restored again: the original stays, nothing more is kept.
      const auto again = restore.restoreJournal(journalPath, {});
      ASSERT_TRUE(again);
      ASSERT_EQ(again->size(), 1u);
      EXPECT_TRUE((*again)[0].restored);
      EXPECT_EQ((*again)[0].keptAs, 0);
      EXPECT_EQ(journalFromText(w.text(journalPath))->entries.size(), journal->entries.size());
      if (c.before) {
        EXPECT_TRUE(holds(w, path, *c.before));
      }
    }
  }
}

TEST(Quarantine, AnInterruptedChangeIsNotWrittenOverWhenWhatStandsCannotBeKept) {
  fake::FakeWindows w;
  w.addFile(kHosts, "127.0.0.1 localhost\r\n1.2.3.4 evil\r\n");
  std::u16string journalPath;
  {
    // As above, the block drops the run without completing its change, which leaves the rewrite
    // pending.
    CleanOps ops(w);
    Quarantine& q = ops.cleaning().quarantine;
    ASSERT_TRUE(q.beginRewrite(kHosts).kept);
    journalPath = q.runFolder() + u"\\journal.jsonl";
  }
  // Someone has edited the file since the crash. For a pending change the restore cannot tell such
  // an edit from a half-made write, so it has to keep these bytes before writing over them.
  w.addFile(kHosts, "127.0.0.1 localhost\r\n# edited by hand since\r\n");
  // With the disk full that copy cannot be made. The restore must then give up before it writes,
  // or the edit would be lost.
  w.setDiskFull();
  CleanOps ops(w);
  Restore restore(ops.cleaning());
  const auto items = restore.restoreJournal(journalPath, {});
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_FALSE((*items)[0].restored);
  EXPECT_EQ((*items)[0].reason, MessageId::skipCannotKeepWhatStands);
  EXPECT_TRUE(holds(w, kHosts, "127.0.0.1 localhost\r\n# edited by hand since\r\n"));
}

TEST(Journal, ANameThatIsNotValidUtf16IsRecordedAndRestoredExactly) {
  // Lone surrogates, high and low, where the system allows them: a file name, a rename's
  // new name, a registry key and value.
  const std::u16string path = u"C:\\bad\xD800.exe";
  // A hexadecimal escape takes in every hexadecimal digit that follows it, so the character after
  // each of these escapes must not be one; here it is an x.
  const std::u16string renamed = u"C:\\bad\xDC01x.vir";
  JournalEntry file;
  file.id = 1;
  file.kind = ChangeKind::renameFile;
  file.path = path;
  file.target = renamed;
  const std::string line = journalEntryLine(file);
  // In the readable text the lone surrogate appears as U+FFFD, whose UTF-8 form is EF BF BD, and
  // the backslash is doubled as JSON requires. This text alone cannot give the name back, so the
  // line must carry the exact units as well, which the checks below rely on.
  EXPECT_NE(line.find("C:\\\\bad\xEF\xBF\xBD.exe"), std::string::npos) << "readable text: " << line;
  JournalEntry value;
  value.id = 2;
  value.kind = ChangeKind::registryValue;
  value.key = u"Software\\\xDFFF";
  value.valueName = u"v\xD8FF";
  // The record repeats the value's name, so the exact form has to survive in both places.
  value.value = RegistryValueRecord{u"v\xD8FF", os::REG_SZ, {}};
  // The text is laid out like the file on disk, the header first and then the entries. Nothing is
  // put between the parts, so each function must end its own line.
  const auto journal = journalFromText(journalHeaderLine(Journal{}) + line + journalEntryLine(value));
  ASSERT_TRUE(journal);
  ASSERT_EQ(journal->entries.size(), 2u);
  EXPECT_EQ(journal->entries[0].path, path);
  EXPECT_EQ(journal->entries[0].target, renamed);
  EXPECT_EQ(journal->entries[1].key, value.key);
  EXPECT_EQ(journal->entries[1].valueName, value.valueName);
  EXPECT_EQ(journal->entries[1].value->name, value.valueName);

  // A deleted file of such a name comes back under it, not under a look-alike.
  fake::FakeWindows w;
  w.addFile(path, kProgram);
  CleanOps ops(w);
  TestSink sink;
  ScanController controller(sink, w, ControllerParts{});
  ops.removeFile(controller, path);
  ASSERT_FALSE(w.exists(path));
  Restore restore(ops.cleaning());
  const auto items = restore.restoreJournal(ops.cleaning().quarantine.runFolder() + u"\\journal.jsonl", {});
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_TRUE((*items)[0].restored);
  EXPECT_TRUE(holds(w, path, kProgram));
  // This is the name that the readable text would give. A file under it would mean that the
  // restore had used that text and not the exact name.
  EXPECT_FALSE(w.exists(u"C:\\bad\xFFFD.exe"));
}

}  // namespace
}  // namespace purgant::testing
