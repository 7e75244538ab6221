// Which entry points PlatformServices finds per Windows version, the administrator check,
// string lists and the section walk of the executable context.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/FakeSystemTest.h"

namespace purgant::testing {
namespace {

// Checks PlatformServices over a faked Windows: the entry points it picks per version, the
// administrator check, the shared instance, and the static helpers for string lists and section
// tables. Most tests change a fake first and then build an object on it, because the version and
// the process functions are settled during construction. The shared object comes from instance(),
// runs on the fixture's fake and lasts until destroyInstance(). The fake's record of loaded
// libraries shows which ones were asked for and how often.
class PlatformServicesTest : public FakeSystemTest {
 protected:
  // Repeated loads count separately, and names are compared exactly, so the library must be
  // written in capitals as the fake records it.
  std::size_t loadsOf(const std::u16string& library) {
    const auto loaded = fake.loadedLibraries();
    return static_cast<std::size_t>(std::count(loaded.begin(), loaded.end(), library));
  }
};

struct VersionRow {
  const char* version;
  bool nt4, win9x;
  bool processFunctions;
  bool toolHelp;  // else process-status functions
  // Compared only where toolHelp is true, since the process-status functions have no such choice.
  os::CharWidth width;
  // Seen only through tempDirectory(), which needs the long-path function except on NT 4, where
  // the short form is accepted.
  bool longPath;
  // Stands for two checks: that the stream functions are available and that the backup-read entry
  // is not zero.
  bool streams;
};

TEST_F(PlatformServicesTest, LoadsTheFunctionsOfEachWindowsVersion) {
  const std::vector<VersionRow> rows = {
      {"default", false, false, true, true, os::CharWidth::wide, true, true},
      {"winxp", false, false, true, true, os::CharWidth::wide, true, true},
      {"nt40", true, false, true, false, os::CharWidth::wide, false, true},
      {"win98", false, true, true, true, os::CharWidth::ansi, true, false},
  };
  for (const auto& row : rows) {
    fake::FakeWindows local;
    local.setVersion(row.version);
    // Taken before construction, so a file the constructor left behind would show as a difference.
    const auto pathsBefore = local.allPaths();
    PlatformServices ps(local);
    EXPECT_FALSE(ps.versionQueryFailed()) << row.version;
    EXPECT_EQ(ps.isWindowsNT4(), row.nt4) << row.version;
    EXPECT_EQ(ps.isWindows9x(), row.win9x) << row.version;
    EXPECT_EQ(ps.processFunctionsAvailable(), row.processFunctions) << row.version;
    const auto& th = ps.toolHelp();
    const auto& pst = ps.processStatus();
    // A set counts as found only when all five entries are non-zero. Each row expects one complete
    // set and not the other, so the program has a single way to list processes on each version.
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
    EXPECT_EQ(ps.readBuffer().size(), kFileChunk) << row.version;
    // The process-status library is the system's own; nothing is written anywhere.
    const auto loaded = local.loadedLibraries();
    // NT 4 is the row without tool help functions, so it alone loads this library, and only once.
    EXPECT_EQ(std::count(loaded.begin(), loaded.end(), u"PSAPI.DLL"), row.nt4 ? 1 : 0) << row.version;
    EXPECT_EQ(local.allPaths(), pathsBefore) << row.version;
    // The long-path function shows in the temporary directory query.
    EXPECT_EQ(ps.tempDirectory() != nullptr, row.longPath || row.nt4) << row.version;
    EXPECT_NE(ps.programFilesFolder(), nullptr) << row.version;
  }
}

TEST_F(PlatformServicesTest, IncompleteProcessFunctionsAreNotUsed) {
  fake.setVersion("winxp");
  // One missing function of the five is enough to give up the whole set.
  fake.removeExport(u"KERNEL32.DLL", "Module32NextW");
  {
    PlatformServices ps(fake);
    EXPECT_FALSE(ps.processFunctionsAvailable());
    // Entries found before the gap are cleared too, so testing a single pointer cannot mistake a
    // partial set for a usable one.
    EXPECT_EQ(ps.toolHelp().createSnapshot, 0u);
    // The kernel library was given back and is loaded again for the long-path lookup.
    EXPECT_EQ(loadsOf(u"KERNEL32.DLL"), 2u);
    // The long-path lookup stands apart from the process functions and still works after they were
    // given up.
    EXPECT_NE(ps.tempDirectory(), nullptr);
  }
  fake::FakeWindows nt4;
  nt4.setVersion("nt40");
  // The whole library is absent here, and below it is present but lacks one function; both must
  // leave NT 4 without process functions.
  nt4.removeLibrary(u"PSAPI.DLL");
  PlatformServices without(nt4);
  EXPECT_FALSE(without.processFunctionsAvailable());
  fake::FakeWindows nt4Partial;
  nt4Partial.setVersion("nt40");
  nt4Partial.removeExport(u"PSAPI.DLL", "GetModuleInformation");
  PlatformServices partial(nt4Partial);
  EXPECT_FALSE(partial.processFunctionsAvailable());
  EXPECT_EQ(partial.processStatus().enumProcesses, 0u);
}

TEST_F(PlatformServicesTest, FailedVersionQueryLoadsNothing) {
  // Must precede instance(), since the version is queried while the object is being built.
  fake.failVersionQuery();
  PlatformServices& ps = PlatformServices::instance();
  EXPECT_TRUE(ps.versionQueryFailed());
  EXPECT_TRUE(fake.loadedLibraries().empty());
  EXPECT_TRUE(ps.readBuffer().empty());
  EXPECT_FALSE(ps.processFunctionsAvailable());
  EXPECT_EQ(ps.loadStreamFunctions(), 0);
  // Neither the 1 of Windows 98 nor the 2 of the NT systems, so code that tests for either takes
  // neither branch.
  EXPECT_EQ(ps.platformId(), 0);
}

TEST_F(PlatformServicesTest, SingletonLivesUntilDestroyed) {
  PlatformServices& first = PlatformServices::instance();
  EXPECT_EQ(&PlatformServices::instance(), &first);
  EXPECT_EQ(&first.os(), &fake);
  // Ends the object behind first, so that reference must not be used from here on.
  PlatformServices::destroyInstance();
  PlatformServices::destroyInstance();  // a second call is harmless
  // Set between destroyInstance() and the next instance(), because an existing object would keep
  // the version it found when it was built.
  fake.setVersion("win98");
  EXPECT_TRUE(PlatformServices::instance().isWindows9x()) << "a new object after destroyInstance";
}

struct AdminRow {
  const char* name;
  const char* version;
  std::optional<std::u16string> user;
  // The account level as NetUserGetInfo reports it: 0 guest, 1 user, 2 administrator. No value
  // makes the account unknown.
  std::optional<std::uint32_t> privilege;
  // Matters only from Vista on: an administrator without elevation passes on XP and NT 4 but fails
  // on the default version.
  bool elevated;
  const char16_t* missingLibrary;
  const char* missingExport;
  bool expected;
};

TEST_F(PlatformServicesTest, AdministratorCheck) {
  // Apart from Windows 98, a yes needs a user name, level 2, both Netapi32 functions and, from
  // Vista on, elevation. Any gap gives no. NetApiBufferFree counts as well, since the record
  // NetUserGetInfo allocates has to be released with it.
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
    PlatformServices ps(local);
    EXPECT_EQ(ps.checkAdministrator(), row.expected) << row.name;
    if (std::string(row.version) != "win98") {
      const auto loaded = local.loadedLibraries();
      // Expected to be 1 even in the row where the library is missing, so the fake's list records
      // the request and not just a successful load.
      EXPECT_EQ(std::count(loaded.begin(), loaded.end(), u"NETAPI32.DLL"), 1) << row.name;
    }
  }
  fake.failVersionQuery();
  // An unknown version must not be taken for Windows 98, whose answer is yes without asking for an
  // account.
  EXPECT_FALSE(PlatformServices(fake).checkAdministrator()) << "version query failed";
}

TEST_F(PlatformServicesTest, StringLists) {
  StringList list;
  PlatformServices::appendString(&list, u"C:");
  PlatformServices::appendString(&list, u"D:");
  // A null list is accepted and the text is dropped.
  PlatformServices::appendString(nullptr, u"E:");
  EXPECT_EQ(list, (StringList{u"C:", u"D:"}));
  PlatformServices::freeStringList(list);
  EXPECT_TRUE(list.empty());
  PlatformServices::freeStringList(list);
  EXPECT_TRUE(list.empty());
}

// Lays out section headers of 40 bytes, with only the four given fields filled in and the rest
// zero. Field f of section i goes to i * 40 + 8 + 4 * f, so the raw size of the second section is
// at 40 + 8 + 8 = 56.
std::vector<std::uint8_t> sectionTable(
    const std::vector<std::array<std::uint32_t, 4>>& sections) {  // VirtualSize, VA, raw size, raw pointer
  std::vector<std::uint8_t> table(sections.size() * 40);
  for (std::size_t i = 0; i < sections.size(); ++i) {
    for (std::size_t f = 0; f < 4; ++f) fake::putLe32(table, i * 40 + 8 + 4 * f, sections[i][f]);
  }
  return table;
}

TEST_F(PlatformServicesTest, FileOffsetOfRvaWalksOnlyThePresentSections) {
  const auto table = sectionTable({{0x1000, 0x1000, 0x800, 0x400},  // .text
                                   {0x100, 0x2000, 0x1000, 0xC00},  // raw data longer than virtual
                                   {0x1000, 0xFFFFF800, 0x1000, 0x10}});
  struct Row {
    std::uint32_t rva, expected;
  };
  // The offset is rva - VA + raw pointer: 0x1FFF - 0x1000 + 0x400 = 0x13FF. A section reaches as
  // far as the larger of its two sizes, so 0x2FFF still belongs to the second one, and 0x3000
  // belongs to none and gives 0. The third section ends past 32 bits; its end must not wrap to
  // 0x800, or 0xFFFFFFFF would be missed instead of giving 0x7FF + 0x10 = 0x80F.
  for (const Row& r : std::vector<Row>{{0x1000, 0x400},
                                       {0x1FFF, 0x13FF},
                                       {0x2000, 0xC00},
                                       {0x2FFF, 0x1BFF},
                                       {0x3000, 0},
                                       {0x0FFF, 0},
                                       {0xFFFFFFFF, 0x80F}}) {
    EXPECT_EQ(PlatformServices::fileOffsetOfRva(3, table.data(), table.size(), r.rva), r.expected) << std::hex << r.rva;
  }
  // A section count from a hostile header never reads past the table that was read.
  EXPECT_EQ(PlatformServices::fileOffsetOfRva(0xFFFF, table.data(), 40, 0x2000), 0u);
  // With 40 bytes only .text is present and 0x2000 is not found; with all 120 bytes the walk
  // reaches the second section, whatever the count claims.
  EXPECT_EQ(PlatformServices::fileOffsetOfRva(0xFFFF, table.data(), table.size(), 0x2000), 0xC00u);
  EXPECT_EQ(PlatformServices::fileOffsetOfRva(2, nullptr, 0, 0x1000), 0u);
}

}  // namespace
}  // namespace purgant::testing
