// Cleaning the start-up entries of win.ini and system.ini, and the hosts file.  Each file
// written anew (the INI file, the hosts file, its backup) goes into the scan's record with
// its outcome.
#pragma once

#include <string>

#include "clean/Quarantine.h"
#include "control/Folders.h"
#include "engine/ScanStatistics.h"

namespace purgant {

enum class TextEditResult : int {
  done = 1,             // the file was rewritten
  notDone = 2,          // nothing to change, or the file could not be read or written
  nothingToRemove = 7,  // removeFromHosts: no line names the host
};

enum class IniFile { system = 1, win = 2 };

class HostsIni {
 public:
  HostsIni(Folders& folders, Quarantine& quarantine) : folders_(folders), os_(folders.os()), quarantine_(quarantine) {}

  // Empties every entry of the INI file whose value contains `pattern` (ignoring case); a
  // "shell" entry becomes explorer.exe instead.
  TextEditResult cleanIni(ScanStatistics& statistics, IniFile which, const std::u16string& pattern);
  // Keeps the hosts file as hosts.bak and rewrites it with the local host line alone.
  TextEditResult restoreHosts(ScanStatistics& statistics);
  // Removes the lines of the hosts file that name `name`.
  TextEditResult removeFromHosts(ScanStatistics& statistics, const std::u16string& name);

 private:
  // Keeps the file and replaces it with `text` (keepAndReplaceWholeFile), into the record.
  bool rewrite(ScanStatistics& statistics, const std::u16string& path, std::string_view text);

  Folders& folders_;
  os::Os& os_;
  Quarantine& quarantine_;
};

}  // namespace purgant
