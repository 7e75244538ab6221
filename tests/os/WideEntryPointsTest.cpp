// The binding of the wide-character entry points at start-up: which library serves each
// entry on each Windows family, where unicows.dll is looked for, and what a missing library
// or entry does.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "os/WideEntryPoints.h"

namespace purgant::os {
namespace {

// The tests run bindWideEntryPoints against LibraryLoader, which keeps its libraries in maps, so
// that each Windows family can be played through without the real system. A loader starts with
// every listed entry exported by its system library; a test then adds the Layer or takes a library
// or an export away. Those changes must be made before bind is called, because the loader is only
// consulted during the binding. Afterwards the table holds made-up addresses, which origin turns
// back into a path and a name, and loads tells which files were tried and in what order.
constexpr std::uint32_t kWindows98 = 0xC0000A04;   // GetVersion: 4.10, high bit set
constexpr std::uint32_t kWindowsXp = 0x0A280105;   // 5.1 build 2600
constexpr std::uint32_t kWindowsNt4 = 0x05650004;  // 4.0 build 1381
constexpr std::uint32_t kWindowsMe = 0xC0005A04;   // 4.90

const std::u16string kProgram = u"C:\\Tools";
const std::u16string kSystem = u"C:\\WINDOWS\\SYSTEM";

std::u16string widen(const char* text) { return std::u16string(text, text + std::char_traits<char>::length(text)); }

// The path has to match the one the binding asks for character by character, since loadLibrary
// looks it up in a map that respects case.
std::u16string systemPath(SystemLibrary library) {
  return kSystem + u"\\" + std::u16string(systemLibraryName(library));
}

// A Windows whose libraries are files at full paths, each exporting a set of names; every
// load and every look-up is recorded.
class LibraryLoader final : public EntryPointLoader {
 public:
  // Every entry gets a system export whatever the version, even one that Windows 9x takes from the
  // Layer. A test can then tell a wrong choice of library by origin, not just by a failed look-up.
  explicit LibraryLoader(std::uint32_t version) : version_(version) {
    for (const auto& entry : wideEntryPoints()) exports_[systemPath(entry.library)].insert(entry.name);
  }

  // Only entries marked as coming from the Layer are exported here, so a binding that asked
  // unicows.dll for a system-only entry such as MoveFileExW would get 0 and fail.
  void addLayer(const std::u16string& folder) {
    auto& names = exports_[folder + u"\\unicows.dll"];
    for (const auto& entry : wideEntryPoints()) {
      if (entry.on9x == Windows9xSource::layer) names.insert(entry.name);
    }
  }
  // The library itself stays loadable, so the look-up is what fails and the result is
  // entryMissing; removeLibrary makes the load fail instead, which gives libraryMissing for a
  // system library.
  void removeExport(const std::u16string& path, const std::string& name) { exports_[path].erase(name); }
  void removeLibrary(const std::u16string& path) { exports_.erase(path); }

  // The library path an address came from, and the name it was looked up by.
  std::pair<std::u16string, std::string> origin(ProcAddress address) const { return addresses_.at(address); }

  // Failed attempts are in here too, because loadLibrary notes the path before it looks for the
  // library.
  std::vector<std::u16string> loads;
  // An empty string plays the case where the program's folder is not known.
  std::u16string programFolderAnswer = kProgram;

  std::uint32_t getVersion() override { return version_; }
  std::u16string programFolder() override { return programFolderAnswer; }
  std::u16string systemFolder() override { return kSystem; }
  ModuleHandle loadLibrary(std::u16string_view fullPath) override {
    loads.emplace_back(fullPath);
    const auto it = exports_.find(std::u16string(fullPath));
    if (it == exports_.end()) return 0;
    // The handle is the position in modules_ plus one, so loading the same path twice gives two
    // handles that lead to the same exports.
    modules_.push_back(it->first);
    return modules_.size();  // 1, 2, ...: never 0
  }
  ProcAddress getProcAddress(ModuleHandle module, const char* name) override {
    // The test for 0 has to come first: module - 1 would otherwise wrap round and index far
    // outside modules_.
    if (module == 0 || module > modules_.size()) return 0;
    const std::u16string& path = modules_[module - 1];
    if (exports_.at(path).count(name) == 0) return 0;
    // The size is read before the new entry goes in, so the addresses run 0x1000, 0x1001 and so
    // on. None is 0, and none is given out twice, even for the same name.
    const ProcAddress address = 0x1000 + addresses_.size();
    addresses_[address] = {path, name};
    return address;
  }

 private:
  std::uint32_t version_;
  std::map<std::u16string, std::set<std::string>> exports_;
  std::vector<std::u16string> modules_;
  std::map<ProcAddress, std::pair<std::u16string, std::string>> addresses_;
};

struct Bound {
  BindResult result;
  std::vector<ProcAddress> table;
};

Bound bind(LibraryLoader& loader) {
  Bound bound;
  // One zero per entry: the table must be as long as the list for the binding to succeed, and a
  // slot that was never filled can be told by its 0.
  bound.table.assign(wideEntryPoints().size(), 0);
  bound.result = bindWideEntryPoints(loader, wideEntryPoints(), bound.table);
  return bound;
}

TEST(WideEntryPoints, FamilyIsDecidedByTheHighBitOfGetVersion) {
  EXPECT_TRUE(isWindows9xFamily(kWindows98));
  EXPECT_TRUE(isWindows9xFamily(kWindowsMe));
  EXPECT_FALSE(isWindows9xFamily(kWindowsXp));
  // NT 4.0 has the same major version, 4, in its low byte as Windows 98 and ME, so only the high
  // bit tells them apart.
  EXPECT_FALSE(isWindows9xFamily(kWindowsNt4));
}

TEST(WideEntryPoints, ListNamesEachWideFunctionOnce) {
  std::set<std::string> names;
  for (const auto& entry : wideEntryPoints()) {
    const std::string name = entry.name;
    EXPECT_TRUE(names.insert(name).second) << name;
    EXPECT_EQ(name.back(), 'W') << name;
  }
  EXPECT_TRUE(names.count("CreateFileW"));
  EXPECT_TRUE(names.count("GetFileAttributesW"));
  EXPECT_FALSE(names.count("MessageBoxW")) << "Windows 95/98/ME implement it: a direct import";
  EXPECT_FALSE(names.count("GetCommandLineW")) << "Windows 95/98/ME implement it: a direct import";
}

// Every entry resolved, from the library its family takes it from.
TEST(WideEntryPoints, EachEntryComesFromTheRightLibraryForEachFamily) {
  for (const std::uint32_t version : {kWindows98, kWindowsMe, kWindowsNt4, kWindowsXp}) {
    SCOPED_TRACE(version);
    LibraryLoader loader(version);
    // The Layer is there for the NT versions as well, so they must pass it over by choice and not
    // because it is missing.
    loader.addLayer(kProgram);
    const Bound bound = bind(loader);
    ASSERT_TRUE(bound.result.ok());
    EXPECT_EQ(bound.result.windows9x, isWindows9xFamily(version));
    const auto entries = wideEntryPoints();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // This has to stop the test, because origin throws for an address the loader never gave out.
      ASSERT_NE(bound.table[i], 0u) << entries[i].name;
      const auto [library, name] = loader.origin(bound.table[i]);
      EXPECT_EQ(name, entries[i].name);
      // Both conditions are needed: even on Windows 98 and ME an entry not marked for the Layer
      // must come from its system library.
      const bool fromLayer = isWindows9xFamily(version) && entries[i].on9x == Windows9xSource::layer;
      EXPECT_EQ(library, fromLayer ? kProgram + u"\\unicows.dll" : systemPath(entries[i].library)) << entries[i].name;
    }
  }
}

TEST(WideEntryPoints, NtFamilyNeverLoadsTheLayer) {
  LibraryLoader loader(kWindowsXp);
  loader.addLayer(kProgram);
  loader.addLayer(kSystem);
  ASSERT_TRUE(bind(loader).result.ok());
  for (const auto& path : loader.loads) EXPECT_EQ(path.find(u"unicows"), std::u16string::npos);
}

// unicows.dll by full path: the program's folder, then the system folder, nothing else.
TEST(WideEntryPoints, LayerIsLookedForInTheProgramFolderThenTheSystemFolder) {
  struct Case {
    const char* what;
    std::vector<std::u16string> layerFolders;
    std::u16string programFolder;
    std::vector<std::u16string> expectedLayerLoads;
    bool bound;
  };
  const std::u16string inProgram = kProgram + u"\\unicows.dll";
  const std::u16string inSystem = kSystem + u"\\unicows.dll";
  const Case cases[] = {
      {"in both folders: the program's", {kProgram, kSystem}, kProgram, {inProgram}, true},
      {"only in the system folder", {kSystem}, kProgram, {inProgram, inSystem}, true},
      {"program folder unknown", {kProgram, kSystem}, u"", {inSystem}, true},
      {"in neither", {}, kProgram, {inProgram, inSystem}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LibraryLoader loader(kWindows98);
    loader.programFolderAnswer = c.programFolder;
    for (const auto& folder : c.layerFolders) loader.addLayer(folder);
    const Bound bound = bind(loader);
    EXPECT_EQ(bound.result.ok(), c.bound);
    std::vector<std::u16string> layerLoads;
    for (const auto& path : loader.loads) {
      // A bare file name would leave the choice of folder to Windows; the leading drive shows that
      // a full path was given.
      EXPECT_EQ(path.substr(0, 3), u"C:\\") << "loaded through the search order";
      if (path.find(u"unicows") != std::u16string::npos) layerLoads.push_back(path);
    }
    // Comparing the whole list also checks where the search stops: with the Layer in both folders,
    // a second attempt in the system folder would fail the row.
    EXPECT_EQ(layerLoads, c.expectedLayerLoads);
    if (!c.bound) {
      EXPECT_EQ(bound.result.failure, BindFailure::layerMissing);
      // The two loads are the two attempts at unicows.dll, so the Layer must be settled before any
      // other library is touched.
      EXPECT_EQ(loader.loads.size(), 2u) << "no system library is loaded without the Layer";
      EXPECT_EQ(bindFailureText(bound.result),
                u"This program needs the Microsoft Layer for Unicode (unicows.dll) on Windows 95, 98 and ME.");
    }
  }
}

// A library or an entry that is not there ends the binding at that entry, with the text the
// start-up shows.
TEST(WideEntryPoints, MissingLibraryOrEntryEndsTheBindingWithItsMessage) {
  const std::u16string layer = kProgram + u"\\unicows.dll";
  const std::u16string kernel = systemPath(SystemLibrary::kernel32);
  struct Case {
    const char* what;
    std::uint32_t version;
    std::u16string library;
    std::string entry;  // empty: the whole library is missing
    BindFailure failure;
    std::u16string text;
  };
  const std::u16string layerText =
      u"This program needs the Microsoft Layer for Unicode (unicows.dll) on Windows 95, 98 and ME.";
  const Case cases[] = {
      {"9x: the Layer lacks an entry", kWindows98, layer, "CreateFileW", BindFailure::entryMissing, layerText},
      {"9x: a system-only entry is missing", kWindows98, kernel, "MoveFileExW", BindFailure::entryMissing,
       u"The procedure entry point MoveFileExW could not be located in the dynamic link library KERNEL32.DLL."},
      {"NT: a system library lacks an entry", kWindowsXp, kernel, "CreateFileW", BindFailure::entryMissing,
       u"The procedure entry point CreateFileW could not be located in the dynamic link library KERNEL32.DLL."},
      {"NT: a system library is missing", kWindowsXp, systemPath(SystemLibrary::shell32), "",
       BindFailure::libraryMissing, u"The dynamic link library SHELL32.DLL could not be found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LibraryLoader loader(c.version);
    loader.addLayer(kProgram);
    if (c.entry.empty()) {
      loader.removeLibrary(c.library);
    } else {
      loader.removeExport(c.library, c.entry);
    }
    const Bound bound = bind(loader);
    EXPECT_FALSE(bound.result.ok());
    EXPECT_EQ(bound.result.failure, c.failure);
    ASSERT_NE(bound.result.missing, nullptr);
    // When a whole library is gone, the entry reported is whichever one needed it first, which
    // depends on the order of the list, so the name is left unchecked.
    if (!c.entry.empty()) {
      EXPECT_EQ(bound.result.missing->name, c.entry);
    }
    EXPECT_EQ(bindFailureText(bound.result), c.text);
  }
}

// A table shorter than the list is never reported as bound.
TEST(WideEntryPoints, ShortTableIsAFailure) {
  LibraryLoader loader(kWindowsXp);
  // One slot too few leaves the last entry without a place, and that is the entry the result must
  // name.
  std::vector<ProcAddress> table(wideEntryPoints().size() - 1, 0);
  const BindResult result = bindWideEntryPoints(loader, wideEntryPoints(), table);
  EXPECT_FALSE(result.ok());
  ASSERT_NE(result.missing, nullptr);
  // Widening turns both names into string objects, so their text is compared and not their
  // pointers.
  EXPECT_EQ(widen(result.missing->name), widen(wideEntryPoints().back().name));
}

}  // namespace
}  // namespace purgant::os
