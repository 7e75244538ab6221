// The quarantine on a system with file security, tried as an ordinary user would: a planted
// run folder or journal, a kept-file name that climbs out of its run folder, a folder
// swapped for a junction after the program's last check, a file where the store belongs.
// Each attack must fail on the in-memory Windows, which models owners, DACLs, handles held
// without delete sharing and junctions.
#include <gtest/gtest.h>

#include <string>

#include "app/Services.h"
#include "base/Sha256.h"
#include "base/Text.h"
#include "clean/Restore.h"
#include "os/fake/FakeWindows.h"

namespace purgant::testing {
namespace {

// Runs the quarantine and Restore with the security checks switched on, while files, folders and
// rights are altered around them. A test gets a run either by removing a file through
// cleaning.files, which makes the run folder, journal and kept copy, or by planting one with
// plantRun; it then tampers with the machine and looks at what is listed, restored or deleted. The
// system's version.dll serves as the witness: its text or existence shows whether a change reached
// it. Run names follow from the clock set in SecuredMachine, so 20261214-133005 can be written out
// literally.
constexpr char16_t kBase[] = u"C:\\Documents and Settings\\All Users\\Application Data";
constexpr char16_t kSystemDll[] = u"C:\\WINDOWS\\system32\\version.dll";

// An ordinary user's folder or file: owned by them, theirs to change.
os::ObjectSecurity usersOwn() {
  // The false says that the DACL is not null. Its one entry grants full access and applies to the
  // object itself, not just to objects below it.
  return {os::Trustee::other, false, {{os::Trustee::other, true, false, os::FILE_ALL_ACCESS}}};
}
// Owned by Administrators, but everyone may write into it.
os::ObjectSecurity writableByAll() {
  // Starting from the administrators' descriptor keeps the owner right, so only the added entry
  // can cause a refusal.
  os::ObjectSecurity s = fake::FakeWindows::adminOnlySecurity();
  s.entries.push_back({os::Trustee::other, true, false, os::FILE_WRITE_DATA | os::FILE_APPEND_DATA});
  return s;
}

// The machine that nearly every test starts from. windows must stay declared before services,
// because members are initialised in order of declaration and services is built on windows.
struct SecuredMachine {
  fake::FakeWindows windows;
  Services services{windows};
  ScanStatistics statistics;

  SecuredMachine() {
    windows.addDirectory(kBase);
    windows.addFile(kSystemDll, "the system's own library");
    windows.setLocalTime({2026, 12, 14, 13, 30, 5});
    // Has to come before the first removal, so that the store is created under the checks. The
    // setting belongs to this Services object; another one on the same windows needs its own call.
    services.cleaning.quarantine.enforceSecurity(true);
  }
  Quarantine& quarantine() { return services.cleaning.quarantine; }
  Restore restore() { return Restore(services.cleaning); }

  // A run folder with a journal that an ordinary user wrote: it would put their bytes into
  // the system's library.
  void plantRun(const std::u16string& name, const std::string& started, std::u16string stored = u"1.dat") {
    const std::u16string folder = std::u16string(kStore) + u"\\" + name;
    windows.addDirectory(folder);
    std::string payload = "attacker's library";
    JournalEntry entry;
    entry.id = 1;
    entry.kind = ChangeKind::deleteFile;
    entry.outcome = std::string(outcome::done);
    entry.path = kSystemDll;
    entry.kept = true;
    // Only the journal carries this name. The file on disk is called 1.dat whatever is passed, so
    // a test can make the journal point elsewhere.
    entry.stored = stored;
    std::vector<std::uint8_t> kept(payload.begin(), payload.end());
    Sha256 hash;
    hash.update(kept.data(), kept.size());
    // Size and hash are taken before the transform, since they describe the original bytes while
    // the kept file holds the transformed ones. The planted run is thus consistent, and a refusal
    // cannot be put down to a wrong fingerprint.
    entry.original = Fingerprint{static_cast<std::int64_t>(kept.size()), hash.finishHex()};
    quarantineTransform(kept.data(), kept.size(), 0);
    windows.addFile(folder + u"\\1.dat", kept);
    Journal journal{toUtf8(name), started, {}, {entry}};
    windows.addFile(folder + u"\\journal.jsonl", journalText(journal));
  }
};

TEST(StoreSecurity, TheStoreIsMadeForAdministratorsOnly) {
  SecuredMachine m;
  m.windows.addFile(u"C:\\evil.exe", "MZ evil");
  EXPECT_EQ(m.services.cleaning.files.remove(m.statistics, u"C:\\evil.exe"), RemoveResult::done);
  const std::u16string run = m.quarantine().runFolder();
  ASSERT_FALSE(run.empty());
  // Each level from the Purgant folder down to the files is checked, because a folder that others
  // may change would let them replace what lies below it.
  for (const std::u16string& path : {std::u16string(kBase) + u"\\Purgant", std::u16string(kStore), run,
                                     run + u"\\journal.jsonl", run + u"\\1.dat"}) {
    const auto& security = m.windows.file(path)->security;
    ASSERT_TRUE(security) << toUtf8(path);
    EXPECT_EQ(security->owner, os::Trustee::administrators) << toUtf8(path);
    EXPECT_TRUE(onlyAdministratorsGranted(*security, kChangingRights)) << toUtf8(path);
  }
  EXPECT_TRUE(m.quarantine().takeNotices().empty());
}

TEST(StoreSecurity, TheRightsThatLetOthersChangeAnObject) {
  // The flag is the answer expected from onlyAdministratorsGranted. Reading does not count as
  // changing, an inherit-only entry has no effect on the object itself, a deny entry grants
  // nothing, and SYSTEM is accepted alongside Administrators.
  const struct {
    const char* name;
    os::AccessEntry entry;
    bool trusted;
  } cases[] = {
      {"read for users", {os::Trustee::other, true, false, os::GENERIC_READ | os::FILE_READ_DATA}, true},
      {"write", {os::Trustee::other, true, false, os::FILE_WRITE_DATA}, false},
      {"append", {os::Trustee::other, true, false, os::FILE_APPEND_DATA}, false},
      {"delete", {os::Trustee::other, true, false, os::DELETE}, false},
      {"delete child", {os::Trustee::other, true, false, os::FILE_DELETE_CHILD}, false},
      {"write DAC", {os::Trustee::other, true, false, os::WRITE_DAC}, false},
      {"write owner", {os::Trustee::other, true, false, os::WRITE_OWNER}, false},
      {"generic write", {os::Trustee::other, true, false, os::GENERIC_WRITE}, false},
      {"generic all", {os::Trustee::other, true, false, os::GENERIC_ALL}, false},
      {"inherit-only write (for objects below)", {os::Trustee::other, true, true, os::FILE_WRITE_DATA}, true},
      {"denied write", {os::Trustee::other, false, false, os::FILE_WRITE_DATA}, true},
      {"SYSTEM full control", {os::Trustee::system, true, false, os::FILE_ALL_ACCESS}, true},
  };
  for (const auto& c : cases) {
    // A new descriptor for each row, so that an entry from an earlier row cannot decide the
    // answer.
    os::ObjectSecurity security = fake::FakeWindows::adminOnlySecurity();
    security.entries.push_back(c.entry);
    EXPECT_EQ(onlyAdministratorsGranted(security, kChangingRights), c.trusted) << c.name;
  }
  // In Windows a null DACL gives everyone full access, so the answer must be no even though the
  // entries still name only permitted accounts.
  os::ObjectSecurity nullDacl = fake::FakeWindows::adminOnlySecurity();
  nullDacl.nullDacl = true;
  EXPECT_FALSE(onlyAdministratorsGranted(nullDacl, kChangingRights));
}

TEST(StoreSecurity, APlantedRunIsNeitherListedNorRestored) {
  // Two separate grounds for refusal: a foreign owner, who could rewrite the DACL at will, and a
  // proper owner with a DACL that lets others write.
  for (const bool foreignOwner : {true, false}) {
    SCOPED_TRACE(foreignOwner ? "owned by a user" : "writable by all");
    SecuredMachine m;
    // The program's own run, and a later one an ordinary user planted (sorting last).
    m.windows.addFile(u"C:\\evil.exe", "MZ evil");
    m.services.cleaning.files.remove(m.statistics, u"C:\\evil.exe");
    // The year 2999 puts this run last by name and by start time, so lastRun would pick it if it
    // were listed.
    m.plantRun(u"29991231-235959", "2999-12-31 23:59:59");
    const std::u16string planted = std::u16string(kStore) + u"\\29991231-235959";
    m.windows.file(planted)->security = foreignOwner ? usersOwn() : writableByAll();

    Restore restore = m.restore();
    const auto runs = restore.listRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].name, u"20261214-133005");
    EXPECT_EQ(lastRun(runs)->name, u"20261214-133005");
    // The path is handed over directly, which shows that the check is made when restoring too and
    // not only when listing.
    EXPECT_FALSE(restore.restoreJournal(planted + u"\\journal.jsonl", {}));
    EXPECT_EQ(m.windows.text(kSystemDll), "the system's own library");
  }
}

TEST(StoreSecurity, APlantedJournalInATrustedRunFolderIsRefused) {
  SecuredMachine m;
  m.plantRun(u"20261214-120000", "2026-12-14 12:00:00");
  const std::u16string run = std::u16string(kStore) + u"\\20261214-120000";
  // Only the journal gets a user's descriptor, while the folder stays as addDirectory made it. The
  // journal must therefore be checked in its own right.
  m.windows.file(run + u"\\journal.jsonl")->security = usersOwn();
  Restore restore = m.restore();
  EXPECT_TRUE(restore.listRuns().empty());
  EXPECT_FALSE(restore.restoreJournal(run + u"\\journal.jsonl", {}));
}

TEST(StoreSecurity, AKeptFileNameThatLeavesItsRunFolderIsSkipped) {
  // In turn: climbing out, an absolute path, a stream suffix, a device name, a name without a
  // number, and a subfolder.
  for (const std::u16string stored : {u"..\\..\\..\\evil.dat", u"C:\\evil.dat", u"1.dat:stream", u"CON", u"x.dat",
                                      u"sub\\1.dat"}) {
    SCOPED_TRACE(toUtf8(stored));
    SecuredMachine m;
    m.plantRun(u"20261214-120000", "2026-12-14 12:00:00", stored);
    // Files really exist where the first two names lead; three steps up from the run folder is
    // kBase. The skip must therefore come from the name and not from a file that cannot be found.
    m.windows.addFile(std::u16string(kBase) + u"\\evil.dat", "climbed out");
    m.windows.addFile(u"C:\\evil.dat", "climbed out");
    // With the library gone, a wrongful restore would show up as the file coming back.
    m.windows.deleteFile(kSystemDll);
    const auto items = m.restore().restoreJournal(std::u16string(kStore) + u"\\20261214-120000\\journal.jsonl", {});
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1u);
    EXPECT_FALSE((*items)[0].restored);
    EXPECT_EQ((*items)[0].reason, MessageId::skipBadStoredName);
    EXPECT_FALSE(m.windows.exists(kSystemDll));
  }
  EXPECT_TRUE(isKeptFileName(u"12.dat"));
}

TEST(StoreSecurity, LastIsTheLatestStartNotTheLastName) {
  // Three runs started in the same second, so the suffix decides, and it counts as a number: 10 is
  // later than 2, although "-2" sorts after "-10" as text.
  const std::vector<QuarantineRun> runs = {{u"20261214-133005", "2026-12-14 13:30:05", 1, u""},
                                           {u"20261214-133005-2", "2026-12-14 13:30:05", 1, u""},
                                           {u"20261214-133005-10", "2026-12-14 13:30:05", 1, u""},
                                           {u"00000000-000000", "2026-12-14 09:00:00", 1, u""}};
  EXPECT_EQ(lastRun(runs)->name, u"20261214-133005-10");
  EXPECT_EQ(lastRun({}), nullptr);
}

// A junction swapped in for a folder of the path once the program has checked it: the
// rename that would free its name fails, because the folder is held without delete
// sharing, so the deletion cannot be sent into the system's folder.
TEST(StoreSecurity, AFolderSwappedForAJunctionBeforeTheDeletionRedirectsNothing) {
  // The unchecked pass proves that the swap works and does harm here; without it, the checked pass
  // could succeed merely because the hook did nothing.
  for (const bool enforced : {true, false}) {
    SCOPED_TRACE(enforced ? "checked" : "unchecked (the attack the checks close)");
    SecuredMachine m;
    m.quarantine().enforceSecurity(enforced);
    m.windows.addFile(u"C:\\Users\\Public\\drop\\version.dll", "MZ dropped");
    bool swapped = false;
    m.windows.beforeChange([&](const std::u16string& path) {
      // Acts once, and only when the dropped file itself is about to change, which is the last
      // moment before the deletion.
      if (swapped || path != u"C:\\Users\\Public\\drop\\version.dll") return;
      if (m.windows.moveFile(u"C:\\Users\\Public\\drop", u"C:\\Users\\Public\\old")) {
        m.windows.addJunction(u"C:\\Users\\Public\\drop", u"C:\\WINDOWS\\system32");
        swapped = true;
      }
    });
    m.services.cleaning.files.remove(m.statistics, u"C:\\Users\\Public\\drop\\version.dll");
    // The dropped file shares its name with the system's library, so a deletion sent through the
    // junction would hit exactly that file.
    EXPECT_EQ(m.windows.exists(kSystemDll), enforced);
    EXPECT_EQ(swapped, !enforced);
  }
}

TEST(StoreSecurity, AJunctionPlacedBetweenRunAndRestoreReceivesNothing) {
  SecuredMachine m;
  m.windows.addFile(u"C:\\Users\\Public\\drop\\version.dll", "MZ dropped");
  ASSERT_EQ(m.services.cleaning.files.remove(m.statistics, u"C:\\Users\\Public\\drop\\version.dll"),
            RemoveResult::done);
  const std::u16string journal = m.quarantine().runFolder() + u"\\journal.jsonl";
  // Frees the name in system32, so that an existing file there cannot be what stops the restore.
  m.windows.deleteFile(kSystemDll);
  ASSERT_TRUE(m.windows.moveFile(u"C:\\Users\\Public\\drop", u"C:\\Users\\Public\\old"));
  // The journal still records drop\version.dll, a path that now leads into system32.
  m.windows.addJunction(u"C:\\Users\\Public\\drop", u"C:\\WINDOWS\\system32");

  const auto items = m.restore().restoreJournal(journal, {});
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].reason, MessageId::skipThroughLink);
  EXPECT_FALSE(m.windows.exists(kSystemDll));
}

TEST(StoreSecurity, AFileWhereTheStoreBelongsIsMovedAsideAndTheRunKeepsItsOriginals) {
  SecuredMachine m;
  m.windows.addFile(std::u16string(kBase) + u"\\Purgant", "an ordinary user's file");
  m.windows.file(std::u16string(kBase) + u"\\Purgant")->security = usersOwn();
  m.windows.addFile(u"C:\\evil.exe", "MZ evil");
  m.services.cleaning.files.remove(m.statistics, u"C:\\evil.exe");
  EXPECT_EQ(m.quarantine().runFolder(), std::u16string(kStore) + u"\\20261214-133005");
  EXPECT_EQ(m.quarantine().keptCopy(1), m.quarantine().runFolder() + u"\\1.dat");
  // The file is renamed with its content intact, not deleted, and the new name carries the run's
  // time stamp.
  EXPECT_EQ(m.windows.text(std::u16string(kBase) + u"\\Purgant.untrusted-20261214-133005"), "an ordinary user's file");
  const auto notices = m.quarantine().takeNotices();
  ASSERT_EQ(notices.size(), 1u);
  // Pins part of the message text, so rewording the notice means changing this line too.
  EXPECT_NE(toUtf8(notices[0]).find("is not safe (it is not a folder): it was moved to"), std::string::npos);
}

TEST(StoreSecurity, AStoreHeldOpenByItsOwnerGivesWayToAFreshOneThatRestoreFinds) {
  SecuredMachine m;
  m.windows.addDirectory(kStore);
  m.windows.file(std::u16string(kBase) + u"\\Purgant")->security = usersOwn();
  // The lock rules out moving the folder aside as in the test above, so the run has to go into a
  // new folder with a time stamp in its name.
  m.windows.file(std::u16string(kBase) + u"\\Purgant")->locked = true;  // cannot be moved
  m.windows.addFile(u"C:\\evil.exe", "MZ evil");
  m.services.cleaning.files.remove(m.statistics, u"C:\\evil.exe");
  const std::u16string fresh = std::u16string(kBase) + u"\\Purgant-20261214-133005\\Quarantine";
  EXPECT_EQ(m.quarantine().runFolder(), fresh + u"\\20261214-133005");
  EXPECT_EQ(m.quarantine().takeNotices().size(), 1u);

  m.windows.file(std::u16string(kBase) + u"\\Purgant")->locked = false;
  // A second Services on the same windows acts as a later start of the program. It did not create
  // the new store itself, so listRuns has to find it from what is on disk.
  Services later(m.windows);
  later.cleaning.quarantine.enforceSecurity(true);
  const auto runs = Restore(later.cleaning).listRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].folder, fresh + u"\\20261214-133005");
}

}  // namespace
}  // namespace purgant::testing
