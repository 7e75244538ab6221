// The program's cleaning operations for tests, natively on the in-memory Windows and under
// Wine on Win32.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/Services.h"
#include "control/ScanController.h"

namespace purgant::testing {

// The cleaning operations of one set of services, with each result as the number of its
// enumerator, so that tables of cases can list expected results side by side.
class CleanOps {
 public:
  // Builds a separate set of services over the given Os for each CleanOps, so two objects in one
  // test share neither service objects nor registry statistics, though they do share the Os if
  // both are given the same one.
  explicit CleanOps(os::Os& os) : services_(os) {}

  Cleaning& cleaning() { return services_.cleaning; }
  const Platform& platform() const { return services_.platform; }
  bool isWindows9x() const { return platform().isWindows9x(); }
  bool isWindowsNT4() const { return platform().isWindowsNT4(); }
  const std::u16string* windowsDirectory() { return services_.folders.windowsDirectory(); }
  const std::u16string* systemDirectory() { return services_.folders.systemDirectory(); }
  // Hands out the list held in the cleaning state itself, not a copy. A test can therefore empty
  // or fill it between operations, and later removals work with what the test left there.
  std::vector<std::u16string>& removedPaths() { return cleaning().state.removedPaths; }
  int rebootNeeded() { return cleaning().state.rebootNeeded ? 1 : 0; }

  // The file, process and hosts wrappers charge their work to the statistics of the controller
  // passed in, so a test reads the effects from that controller and not from registryRecord().
  int removeFile(ScanController& c, const std::u16string& path) {
    return static_cast<int>(cleaning().files.remove(c.statistics(), path));
  }
  int renameFile(ScanController& c, const std::u16string& from, const std::u16string& to) {
    return static_cast<int>(cleaning().files.rename(c.statistics(), from, to));
  }
  // The result here is a bool turned into 1 or 0, not an enumerator: 1 means that terminate
  // returned true.
  int terminateProcess(ScanController& c, std::uint32_t id) {
    return cleaning().processes.terminate(c.statistics(), id) ? 1 : 0;
  }
  void terminateAll(ScanController& c, const InfectedProcessList& list) {
    cleaning().processes.terminateAll(c.statistics(), list);
  }
  void findProcessesByName(const std::u16string& name, InfectedProcessList& list) {
    cleaning().processes.findByName(name, list);
  }
  int restoreHosts(ScanController& c) { return static_cast<int>(cleaning().hostsIni.restoreHosts(c.statistics())); }
  int removeFromHosts(ScanController& c, const std::u16string& name) {
    return static_cast<int>(cleaning().hostsIni.removeFromHosts(c.statistics(), name));
  }
  // Takes the pattern before the file selector, while the wrapped cleanIni wants the selector
  // first; the swap happens here.
  int cleanIni(ScanController& c, const std::u16string& pattern, IniFile which) {
    return static_cast<int>(cleaning().hostsIni.cleanIni(c.statistics(), which, pattern));
  }

  Registry& registry() { return cleaning().registry; }
  // The record of the registry operations below (they take no scan).
  const ScanRecord& registryRecord() const { return statistics_.record; }
  std::optional<os::KeyHandle> rootKeyFromName(const std::u16string& root) { return registry().rootKeyFromName(root); }
  // Plain auto follows whatever type the registry code returns, but drops a reference, so the
  // caller gets a value of its own.
  auto enumerateValues(const std::u16string& root, const std::u16string& subkey) {
    return registry().enumerateValues(root, subkey);
  }
  auto enumerateSubkeys(const std::u16string& root) { return registry().enumerateSubkeys(root); }
  int deleteValue(const std::u16string& root, const std::u16string& subkey, const std::u16string& name) {
    return static_cast<int>(registry().deleteValue(statistics_, root, subkey, name));
  }
  int deleteKey(const std::u16string& root, const std::u16string& subkey) {
    return static_cast<int>(registry().deleteKey(statistics_, root, subkey));
  }
  int createKey(const std::u16string& root, const std::u16string& subkey) {
    return static_cast<int>(registry().createKey(statistics_, root, subkey));
  }
  // Name, type and data are pointers handed on untouched, so a table of cases can also pass null
  // for a part that is absent.
  int addValue(const std::u16string& root, const std::u16string& subkey, const std::u16string* name,
               const std::u16string* type, const std::u16string* data) {
    return static_cast<int>(registry().addValue(statistics_, root, subkey, name, type, data));
  }
  // The subkey is a pointer here, unlike in the other registry wrappers, so it can be null as well
  // as the name; the old and new values must be present.
  int replaceValue(const std::u16string& root, const std::u16string* subkey, const std::u16string* name,
                   const std::u16string& oldValue, const std::u16string& newValue) {
    return static_cast<int>(registry().replaceValue(statistics_, root, subkey, name, oldValue, newValue));
  }
  int removeRunEntries(const std::u16string& text) { return static_cast<int>(registry().removeRunEntries(statistics_, text)); }

 private:
  Services services_;
  // Shared by the registry operations that change something and not cleared between them, so
  // registryRecord() shows the sum of the calls made on this object. A case that needs an empty
  // record needs a new CleanOps.
  ScanStatistics statistics_;
};

}  // namespace purgant::testing
