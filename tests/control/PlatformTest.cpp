// Which entry points the platform finds per Windows version, the administrator check, and
// the section walk of an executable's headers.
#include <gtest/gtest.h>

#include <algorithm>

#include "clean/Quarantine.h"
#include "control/Folders.h"
#include "engine/PeImage.h"
#include "support/FakeSystemTest.h"

namespace purgant::testing {
namespace {

// Checks what a Platform finds when it is built over a faked Windows: process, stream, shell and
// long-path functions per version, and the administrator check. A fake is set up first, then the
// Platform is built on it and, where needed, a Folders on the Platform, whose answers show whether
// an entry point is really in use. The fake also records the libraries asked for, so the tests can
// tell where a function came from and what was left alone. The section walk needs no fake: it runs
// on executable headers filled in by hand.
class PlatformTest : public FakeSystemTest {
 protected:
  // Takes the list once, so both iterators belong to the same container. A library loaded twice
  // counts as 2.
  std::size_t loadsOf(const std::u16string& library) {
    const auto loaded = fake.loadedLibraries();
    return static_cast<std::size_t>(std::count(loaded.begin(), loaded.end(), library));
  }
};

// What one version must offer. The process functions come from one of two sets, and toolHelp says
// which.
struct VersionRow {
  const char* version;
  bool nt4, win9x;
  bool processFunctions;
  bool toolHelp;  // else process-status functions
  // Windows 98 is the row with ANSI tool help functions; a row without tool help leaves this field
  // unchecked.
  os::CharWidth width;
  // Has no direct check in this test: it decides whether the temporary directory can be answered,
  // with NT 4 excepted because it keeps the short form.
  bool longPath;
  bool streams;
};

TEST_F(PlatformTest, LoadsTheFunctionsOfEachWindowsVersion) {
  const std::vector<VersionRow> rows = {
      {"default", false, false, true, true, os::CharWidth::wide, true, true},
      {"winxp", false, false, true, true, os::CharWidth::wide, true, true},
      {"nt40", true, false, true, false, os::CharWidth::wide, false, true},
      {"win98", false, true, true, true, os::CharWidth::ansi, true, false},
  };
  for (const auto& row : rows) {
    fake::FakeWindows local;
    local.setVersion(row.version);
    // A snapshot from before the Platform exists, so that files written while it starts up would
    // be noticed.
    const auto pathsBefore = local.allPaths();
    Platform ps(local);
    Folders folders(ps);
    EXPECT_FALSE(ps.versionQueryFailed()) << row.version;
    EXPECT_EQ(ps.isWindowsNT4(), row.nt4) << row.version;
    EXPECT_EQ(ps.isWindows9x(), row.win9x) << row.version;
    EXPECT_EQ(ps.processFunctionsAvailable(), row.processFunctions) << row.version;
    const auto& th = ps.toolHelp();
    const auto& pst = ps.processStatus();
    // All five entries must be non-zero for a set to count, because listing processes and their
    // modules needs them together.
    const bool allToolHelp = th.createSnapshot && th.processFirst && th.processNext && th.moduleFirst && th.moduleNext;
    const bool allStatus = pst.enumProcesses && pst.enumProcessModules && pst.getModuleBaseNameW &&
                           pst.getModuleFileNameExW && pst.getModuleInformation;
    EXPECT_EQ(allToolHelp, row.toolHelp) << row.version;
    EXPECT_EQ(allStatus, !row.toolHelp) << row.version;
    if (row.toolHelp) {
      EXPECT_EQ(th.width, row.width) << row.version;
    }
    EXPECT_EQ(ps.streamFunctionsAvailable(), row.streams) << row.version;
    EXPECT_EQ(ps.backupReadFunction() != 0, row.streams) << row.version;
    // The process-status library is the system's own; nothing is written anywhere.
    const auto loaded = local.loadedLibraries();
    // Only NT 4 has to fall back to the process-status functions, so the other versions must not
    // load this library at all.
    EXPECT_EQ(std::count(loaded.begin(), loaded.end(), u"PSAPI.DLL"), row.nt4 ? 1 : 0) << row.version;
    EXPECT_EQ(local.allPaths(), pathsBefore) << row.version;
    // The long-path function shows in the temporary directory query.
    EXPECT_EQ(folders.tempDirectory() != nullptr, row.longPath || row.nt4) << row.version;
    EXPECT_NE(folders.programFilesFolder(), nullptr) << row.version;
  }
}

// On Windows 95/98/ME the system's SHGetSpecialFolderPathW and GetLongPathNameW are stubs:
// both come from the Layer for Unicode the start-up bound, and where the Layer lacks one the
// program does without it, as when a system lacks an optional entry point.
struct WideSourceRow {
  const char* name;
  const char* version;
  // Null leaves the Layer complete.
  const char* removedFromLayer;  // an entry the Layer lacks (Wine's has no shell function)
  // Takes the whole Layer away, so both functions are missing at once.
  bool noLayer;
  std::u16string specialFolderFrom, longPathFrom;  // "" when not found
  // Expected on the NT systems only; on Windows 98 SHELL32.DLL must not even be loaded, since its
  // wide function there is a stub.
  bool shellLoaded;
};

TEST_F(PlatformTest, WideEntryPointsComeFromTheLayerOnWindows9x) {
  // The two functions are looked up independently: a Layer that lacks one still supplies the
  // other. No Windows 98 row falls back to the system's own library, because a stub would be found
  // and then fail when called.
  const std::vector<WideSourceRow> rows = {
      {"Windows 7", "default", nullptr, false, u"SHELL32.DLL", u"KERNEL32.DLL", true},
      {"Windows XP", "winxp", nullptr, false, u"SHELL32.DLL", u"KERNEL32.DLL", true},
      {"NT 4 has no long-path function", "nt40", nullptr, false, u"SHELL32.DLL", u"", true},
      {"Windows 98", "win98", nullptr, false, u"UNICOWS.DLL", u"UNICOWS.DLL", false},
      {"Windows 98, Layer without the shell function", "win98", "SHGetSpecialFolderPathW", false, u"",
       u"UNICOWS.DLL", false},
      {"Windows 98, Layer without the long-path function", "win98", "GetLongPathNameW", false, u"UNICOWS.DLL", u"",
       false},
      {"Windows 98 without a bound Layer", "win98", nullptr, true, u"", u"", false},
  };
  for (const auto& row : rows) {
    fake::FakeWindows local;
    local.setVersion(row.version);
    // Gives the quarantine store its usual place, the folder shared by all users; the module path
    // on the next line supplies the fallback.
    local.setFolder(os::CSIDL_COMMON_APPDATA, u"C:\\WINDOWS\\All Users\\Application Data");
    local.setModuleFileName(u"C:\\TOOLS\\purgant.exe");
    if (row.removedFromLayer) local.removeExport(u"UNICOWS.DLL", row.removedFromLayer);
    if (row.noLayer) local.removeLibrary(u"UNICOWS.DLL");
    Platform ps(local);
    Folders folders(ps);
      // procLibrary leads from the entry point back to the library it was taken from, so a stub
      // picked from the wrong library is caught even though its address is not zero. An entry that
      // was not found gives an empty name.
      EXPECT_EQ(local.procLibrary(ps.specialFolderFunction()), row.specialFolderFrom) << row.name;
    EXPECT_EQ(local.procLibrary(ps.longPathFunction()), row.longPathFrom) << row.name;
    const auto loaded = local.loadedLibraries();
    EXPECT_EQ(std::count(loaded.begin(), loaded.end(), u"SHELL32.DLL"), row.shellLoaded ? 1 : 0) << row.name;
    // The Layer's functions are in use on some of these rows, yet its name must not appear among
    // the loads, because the Platform relies on the Layer already bound at start-up.
    EXPECT_EQ(std::count(loaded.begin(), loaded.end(), u"UNICOWS.DLL"), 0) << row.name << ": never by name";
    // What the folders give: the shell's folders, the temporary directory in its long form.
    EXPECT_EQ(folders.programFilesFolder() != nullptr, !row.specialFolderFrom.empty()) << row.name;
    // NT 4 has no long-path function but still answers, with the short form; elsewhere no function
    // means no temporary directory.
    EXPECT_EQ(folders.tempDirectory() != nullptr, !row.longPathFrom.empty() || ps.isWindowsNT4()) << row.name;
    // Without the shell function the quarantine store falls back to the program's folder.
    EXPECT_EQ(quarantineStoreFolder(folders),
              row.specialFolderFrom.empty() ? u"C:\\TOOLS\\Purgant\\Quarantine"
                                            : u"C:\\WINDOWS\\All Users\\Application Data\\Purgant\\Quarantine")
        << row.name;
  }
}

TEST_F(PlatformTest, IncompleteProcessFunctionsAreNotUsed) {
  fake.setVersion("winxp");
  // Leaves four of the five tool help functions in place, which must count as none.
  fake.removeExport(u"KERNEL32.DLL", "Module32NextW");
  {
    Platform ps(fake);
    Folders folders(ps);
    EXPECT_FALSE(ps.processFunctionsAvailable());
    // The first entry could be found, so a zero here shows that the set is emptied after a later
    // lookup fails.
    EXPECT_EQ(ps.toolHelp().createSnapshot, 0u);
    // The kernel library was given back and is loaded again for the long-path lookup.
    EXPECT_EQ(loadsOf(u"KERNEL32.DLL"), 2u);
    // Giving up the process functions must not cost the long-path function, which comes from the
    // same library.
    EXPECT_NE(folders.tempDirectory(), nullptr);
  }
  fake::FakeWindows nt4;
  nt4.setVersion("nt40");
  // Two ways to lose the NT 4 functions follow: no library at all, then a library that lacks one
  // of them. Neither may leave a partial set behind.
  nt4.removeLibrary(u"PSAPI.DLL");
  Platform without(nt4);
  EXPECT_FALSE(without.processFunctionsAvailable());
  fake::FakeWindows nt4Partial;
  nt4Partial.setVersion("nt40");
  nt4Partial.removeExport(u"PSAPI.DLL", "GetModuleInformation");
  Platform partial(nt4Partial);
  EXPECT_FALSE(partial.processFunctionsAvailable());
  EXPECT_EQ(partial.processStatus().enumProcesses, 0u);
}

TEST_F(PlatformTest, FailedVersionQueryLoadsNothing) {
  // Has to be set before the Platform is built, which is when the version is asked for.
  fake.failVersionQuery();
  Platform ps(fake);
  EXPECT_TRUE(ps.versionQueryFailed());
  EXPECT_TRUE(fake.loadedLibraries().empty());
  // Without a version there is no telling which set fits, so nothing is loaded and each feature
  // reports itself as absent.
  EXPECT_FALSE(ps.processFunctionsAvailable());
  EXPECT_FALSE(ps.streamFunctionsAvailable());
  EXPECT_EQ(ps.platformId(), 0u);
}

struct AdminRow {
  const char* name;
  const char* version;
  std::optional<std::u16string> user;
  // Level of the account: 0 guest, 1 user, 2 administrator; no value means that NetUserGetInfo
  // does not know the account.
  std::optional<std::uint32_t> privilege;
  // Ignored before Vista, as the XP row shows: it expects yes although this is false.
  bool elevated;
  const char16_t* missingLibrary;
  // Removed from NETAPI32.DLL, whatever the row; null removes nothing.
  const char* missingExport;
  bool expected;
};

TEST_F(PlatformTest, AdministratorCheck) {
  // The failing rows each take away one condition of a yes: the level, the elevation, the user
  // name, the account, the library or one of its two functions. Windows 98 needs none of them,
  // having no accounts to ask about.
  const std::vector<AdminRow> rows = {
      {"Windows 98 has no accounts", "win98", std::nullopt, std::nullopt, false, nullptr, nullptr, true},
      {"NT administrator, elevated", "default", u"tester", 2, true, nullptr, nullptr, true},
      {"XP administrator (no elevation before Vista)", "winxp", u"tester", 2, false, nullptr, nullptr, true},
      {"NT 4 administrator", "nt40", u"tester", 2, false, nullptr, nullptr, true},
      {"NT user", "winxp", u"tester", 1, true, nullptr, nullptr, false},
      {"NT guest", "default", u"tester", 0, true, nullptr, nullptr, false},
      {"Vista+ administrator without elevation", "default", u"tester", 2, false, nullptr, nullptr, false},
      {"account unknown to NetUserGetInfo", "winxp", u"tester", std::nullopt, true, nullptr, nullptr, false},
      {"user name unavailable", "winxp", std::nullopt, 2, true, nullptr, nullptr, false},
      {"Netapi32.dll missing", "winxp", u"tester", 2, true, u"NETAPI32.DLL", nullptr, false},
      {"NetUserGetInfo missing", "winxp", u"tester", 2, true, nullptr, "NetUserGetInfo", false},
      {"NetApiBufferFree missing", "winxp", u"tester", 2, true, nullptr, "NetApiBufferFree", false},
  };
  for (const auto& row : rows) {
    fake::FakeWindows local;
    local.setVersion(row.version);
    local.setUser(row.user, row.privilege, row.elevated);
    if (row.missingLibrary) local.removeLibrary(row.missingLibrary);
    if (row.missingExport) local.removeExport(u"NETAPI32.DLL", row.missingExport);
    Platform ps(local);
    EXPECT_EQ(ps.checkAdministrator(), row.expected) << row.name;
    // Windows 98 is left out because its answer needs no account lookup. In the other rows one
    // request is expected, including the row where the library does not exist, so a failed load is
    // recorded too.
    if (std::string(row.version) != "win98") {
      const auto loaded = local.loadedLibraries();
      EXPECT_EQ(std::count(loaded.begin(), loaded.end(), u"NETAPI32.DLL"), 1) << row.name;
    }
  }
  fake.failVersionQuery();
  // A failed query leaves the platform unknown, which must end in no and not in the unconditional
  // yes of Windows 98.
  EXPECT_FALSE(Platform(fake).checkAdministrator()) << "version query failed";
}

// Each section header takes 40 bytes, of which the four given values fill 16, from byte 8 on, in
// little-endian order. For the third section the raw pointer, f = 3, lands at 80 + 8 + 12 = 100.
std::vector<std::uint8_t> sectionTable(
    const std::vector<std::array<std::uint32_t, 4>>& sections) {  // VirtualSize, VA, raw size, raw pointer
  std::vector<std::uint8_t> table(sections.size() * 40);
  for (std::size_t i = 0; i < sections.size(); ++i) {
    for (std::size_t f = 0; f < 4; ++f) fake::putLe32(table, i * 40 + 8 + 4 * f, sections[i][f]);
  }
  return table;
}

// The file offset of `rva` in an executable whose headers claim `count` sections and whose
// section table was read as the first `bytes` bytes of `table`.
std::uint32_t fileOffsetOfRva(std::uint16_t count, const std::vector<std::uint8_t>& table, std::size_t bytes,
                              std::uint32_t rva) {
  pe::ExecutableHeaders headers;
  // The count is stored low byte first, as in the file format: 3 becomes 03 00.
  headers.nt[pe::kNumberOfSectionsOffset] = static_cast<std::uint8_t>(count);
  headers.nt[pe::kNumberOfSectionsOffset + 1] = static_cast<std::uint8_t>(count >> 8);
  // Copies only the part said to have been read, so the claimed count and the table can disagree.
  // The caller must keep bytes within table.size(), or the end iterator would lie outside the
  // vector.
  headers.sectionTable.assign(table.begin(), table.begin() + static_cast<std::ptrdiff_t>(bytes));
  return headers.fileOffsetOfRva(rva);
}

TEST_F(PlatformTest, FileOffsetOfRvaWalksOnlyThePresentSections) {
  // The sections cover three cases: virtual size larger than raw, raw larger than virtual, and an
  // end beyond the 32-bit range.
  const auto table = sectionTable({{0x1000, 0x1000, 0x800, 0x400},  // .text
                                   {0x100, 0x2000, 0x1000, 0xC00},  // raw data longer than virtual
                                   {0x1000, 0xFFFFF800, 0x1000, 0x10}});
  struct Row {
    std::uint32_t rva, expected;
  };
  // The larger of the two sizes sets a section's reach. 0x2FFF lies 0xFFF into the second section,
  // past its virtual size but within its raw data, and gives 0xC00 + 0xFFF = 0x1BFF. 0x0FFF and
  // 0x3000 lie just outside and give 0. For the last section VA plus size is 0x100000800, so the
  // comparison must not be cut to 32 bits; 0xFFFFFFFF lies 0x7FF into it and gives 0x80F.
  for (const Row& r : std::vector<Row>{{0x1000, 0x400},
                                       {0x1FFF, 0x13FF},
                                       {0x2000, 0xC00},
                                       {0x2FFF, 0x1BFF},
                                       {0x3000, 0},
                                       {0x0FFF, 0},
                                       {0xFFFFFFFF, 0x80F}}) {
    EXPECT_EQ(fileOffsetOfRva(3, table, table.size(), r.rva), r.expected) << std::hex << r.rva;
  }
  // A section count from a hostile header never reads past the table that was read.
  EXPECT_EQ(fileOffsetOfRva(0xFFFF, table, 40, 0x2000), 0u);
  // The same claim of 65535 sections, now with three of them present: the second is found as
  // usual. In the case before, 40 bytes held just the first.
  EXPECT_EQ(fileOffsetOfRva(0xFFFF, table, table.size(), 0x2000), 0xC00u);
  // Two sections are claimed but the table is empty, so nothing may be read and the answer is 0.
  EXPECT_EQ(fileOffsetOfRva(2, {}, 0, 0x1000), 0u);
}

}  // namespace
}  // namespace purgant::testing
