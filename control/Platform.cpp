// The Windows the program runs on: version, loaded entry points, administrator check.
#include "control/Platform.h"

namespace purgant {

namespace {

constexpr std::uint32_t kUserPrivAdmin = 2;  // USER_PRIV_ADMIN of NetUserGetInfo level 1

}  // namespace

Platform::Platform(os::Os& os) : os_(os) {
  if (!os_.getVersionEx(version_)) {
    // Nothing is loaded: the controller ends the program when it sees the flag.
    versionQueryFailed_ = true;
    return;
  }
  windows9x_ = version_.platformId == os::kPlatformWin9x;
  windowsNT4_ = version_.platformId == os::kPlatformNt && version_.major == 4;

  // On Windows 95/98/ME the system's wide functions are stubs or missing: the two wide
  // entry points come from the Layer for Unicode the start-up bound the wide calls from
  // (never loaded here); an entry it lacks stays 0, as on a system without it.
  const os::ModuleHandle layer = windows9x_ ? os_.layerForUnicode() : 0;
  if (windows9x_) {
    if (layer != 0) specialFolderFunction_ = os_.getProcAddress(layer, "SHGetSpecialFolderPathW");
  } else {
    shellLibrary_ = os_.loadSystemLibrary(u"shell32.dll");
    if (shellLibrary_ != 0) {
      specialFolderFunction_ = os_.getProcAddress(shellLibrary_, "SHGetSpecialFolderPathW");
      if (specialFolderFunction_ == 0) {
        os_.freeLibrary(shellLibrary_);
        shellLibrary_ = 0;
      }
    }
  }

  loadProcessFunctions();

  if (kernelLibrary_ == 0) kernelLibrary_ = os_.loadSystemLibrary(u"KERNEL32.DLL");
  if (windows9x_) {
    if (layer != 0) longPathFunction_ = os_.getProcAddress(layer, "GetLongPathNameW");
  } else if (kernelLibrary_ != 0) {
    longPathFunction_ = os_.getProcAddress(kernelLibrary_, "GetLongPathNameW");
  }

  loadStreamFunctions();
}

void Platform::loadProcessFunctions() {
  processFunctionsAvailable_ = false;
  if (windowsNT4_) {
    // NT 4 has no tool-help functions; its own process-status helper lives in the system
    // directory (it is part of the system on every installation we support).
    processStatusLibrary_ = os_.loadSystemLibrary(u"PSAPI.DLL");
    if (processStatusLibrary_ == 0) return;
    ProcessStatusFunctions f;
    f.enumProcesses = os_.getProcAddress(processStatusLibrary_, "EnumProcesses");
    f.enumProcessModules = os_.getProcAddress(processStatusLibrary_, "EnumProcessModules");
    f.getModuleBaseNameW = os_.getProcAddress(processStatusLibrary_, "GetModuleBaseNameW");
    f.getModuleFileNameExW = os_.getProcAddress(processStatusLibrary_, "GetModuleFileNameExW");
    f.getModuleInformation = os_.getProcAddress(processStatusLibrary_, "GetModuleInformation");
    if (f.enumProcesses && f.enumProcessModules && f.getModuleBaseNameW && f.getModuleFileNameExW &&
        f.getModuleInformation) {
      processStatus_ = f;
      processFunctionsAvailable_ = true;
    } else {
      os_.freeLibrary(processStatusLibrary_);
      processStatusLibrary_ = 0;
    }
    return;
  }

  kernelLibrary_ = os_.loadSystemLibrary(u"KERNEL32.DLL");
  if (kernelLibrary_ == 0) return;
  // Windows 9x/ME only has the ANSI entry points; the NT family has both and we take the
  // wide ones so that paths outside the code page survive.
  const bool ansi = windows9x_;
  ToolHelpFunctions f;
  f.width = ansi ? os::CharWidth::ansi : os::CharWidth::wide;
  f.createSnapshot = os_.getProcAddress(kernelLibrary_, "CreateToolhelp32Snapshot");
  f.processFirst = os_.getProcAddress(kernelLibrary_, ansi ? "Process32First" : "Process32FirstW");
  f.processNext = os_.getProcAddress(kernelLibrary_, ansi ? "Process32Next" : "Process32NextW");
  f.moduleFirst = os_.getProcAddress(kernelLibrary_, ansi ? "Module32First" : "Module32FirstW");
  f.moduleNext = os_.getProcAddress(kernelLibrary_, ansi ? "Module32Next" : "Module32NextW");
  if (f.createSnapshot && f.processFirst && f.processNext && f.moduleFirst && f.moduleNext) {
    toolHelp_ = f;
    processFunctionsAvailable_ = true;
  } else {
    os_.freeLibrary(kernelLibrary_);
    kernelLibrary_ = 0;
  }
}

Platform::~Platform() {
  // On NT 4 the kernel library was loaded for the long-path lookup alone; it is released
  // as well, so that every load has its unload.
  for (const os::ModuleHandle library : {shellLibrary_, processStatusLibrary_, kernelLibrary_}) {
    if (library != 0) os_.freeLibrary(library);
  }
}

void Platform::loadStreamFunctions() {
  // No new reference: the stream functions live in the kernel library we already hold.
  if (kernelLibrary_ == 0) return;
  const os::ProcAddress readFn = os_.getProcAddress(kernelLibrary_, "BackupRead");
  const os::ProcAddress seekFn = os_.getProcAddress(kernelLibrary_, "BackupSeek");
  if (readFn != 0 && seekFn != 0) {
    backupRead_ = readFn;
    backupSeek_ = seekFn;
  }
}

bool Platform::checkAdministrator() const {
  os::VersionInfo v;
  if (!os_.getVersionEx(v)) return false;
  if (v.platformId == os::kPlatformWin9x) return true;  // no accounts to speak of
  if (v.platformId != os::kPlatformNt) return false;

  const os::ModuleHandle netapi = os_.loadSystemLibrary(u"Netapi32.dll");
  if (netapi == 0) return false;
  bool admin = false;
  const os::ProcAddress getInfo = os_.getProcAddress(netapi, "NetUserGetInfo");
  const os::ProcAddress bufferFree = os_.getProcAddress(netapi, "NetApiBufferFree");
  if (getInfo != 0 && bufferFree != 0) {
    const std::optional<std::u16string> user = os_.getUserName();
    if (user) {
      const std::optional<std::uint32_t> privilege = os_.netUserPrivilege(getInfo, bufferFree, *user);
      admin = privilege && *privilege == kUserPrivAdmin;
      // From Vista on, a member of the administrators group runs with a filtered token
      // unless the program was started elevated; only the elevated token may clean.
      if (admin && v.major >= 6) admin = os_.isProcessElevated();
    }
  }
  os_.freeLibrary(netapi);
  return admin;
}

std::uint32_t Platform::platformId() const {
  os::VersionInfo v;
  if (!os_.getVersionEx(v)) return 0;
  return v.platformId;
}

std::optional<std::u16string> Platform::widenAnsi(const std::string& text) const {
  // The system's conversion stops at the terminator; so does this one.
  return os_.ansiToWide(std::string_view(text.c_str()));
}

}  // namespace purgant
