// The Windows the program runs on: its version, read once, and the entry points that exist
// only on some versions, loaded at start-up from the system directory and released at the
// end: tool-help or process-status enumeration, the shell's special-folder function, the
// long-path function and the backup stream functions.  On Windows 95/98/ME the two wide
// ones (special folder, long path) come from the Layer for Unicode the start-up bound
// (os::SystemApi::layerForUnicode), since the system's are stubs there.  The administrator check lives here
// too.  Everything goes through the seam (os/Os.h).
//
// One Platform lives for the whole program; the folder queries, the scanners and the
// cleaning operations are built on it.
#pragma once

#include <optional>
#include <string>

#include "os/Os.h"

namespace purgant {

class Platform {
 public:
  explicit Platform(os::Os& os);
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  os::Os& os() const { return os_; }

  // --- version -------------------------------------------------------------------------
  bool versionQueryFailed() const { return versionQueryFailed_; }
  bool isWindows9x() const { return windows9x_; }
  bool isWindowsNT4() const { return windowsNT4_; }
  const os::VersionInfo& version() const { return version_; }
  // The platform id the system gives now (0 when the query fails).
  std::uint32_t platformId() const;

  // --- loaded entry points ---------------------------------------------------------------
  struct ProcessStatusFunctions {
    os::ProcAddress enumProcesses = 0, enumProcessModules = 0, getModuleBaseNameW = 0, getModuleFileNameExW = 0,
                    getModuleInformation = 0;
  };
  struct ToolHelpFunctions {
    os::ProcAddress createSnapshot = 0, processFirst = 0, processNext = 0, moduleFirst = 0, moduleNext = 0;
    os::CharWidth width = os::CharWidth::wide;  // ANSI on Windows 9x/ME
  };
  bool processFunctionsAvailable() const { return processFunctionsAvailable_; }
  const ProcessStatusFunctions& processStatus() const { return processStatus_; }
  const ToolHelpFunctions& toolHelp() const { return toolHelp_; }
  // BackupRead and BackupSeek; both 0 when the system lacks either.
  bool streamFunctionsAvailable() const { return backupRead_ != 0 && backupSeek_ != 0; }
  os::ProcAddress backupReadFunction() const { return backupRead_; }
  os::ProcAddress backupSeekFunction() const { return backupSeek_; }
  os::ProcAddress specialFolderFunction() const { return specialFolderFunction_; }
  os::ProcAddress longPathFunction() const { return longPathFunction_; }

  // Administrator check (platform 1: yes; platform 2: administrator privilege level, and on
  // Windows Vista and later an elevated token; anything else: no).
  bool checkAdministrator() const;

  // A UTF-16 copy of an ANSI text (system code page), or nothing.
  std::optional<std::u16string> widenAnsi(const std::string& text) const;

 private:
  void loadProcessFunctions();
  void loadStreamFunctions();

  os::Os& os_;
  os::VersionInfo version_;
  bool versionQueryFailed_ = false;
  bool windows9x_ = false;
  bool windowsNT4_ = false;
  os::ModuleHandle shellLibrary_ = 0;
  os::ModuleHandle processStatusLibrary_ = 0;
  os::ModuleHandle kernelLibrary_ = 0;
  os::ProcAddress specialFolderFunction_ = 0;
  os::ProcAddress longPathFunction_ = 0;
  bool processFunctionsAvailable_ = false;
  ProcessStatusFunctions processStatus_;
  ToolHelpFunctions toolHelp_;
  os::ProcAddress backupRead_ = 0;
  os::ProcAddress backupSeek_ = 0;
};

}  // namespace purgant
