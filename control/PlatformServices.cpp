// PlatformServices: construction and loading of the version-dependent entry points, the
// administrator check, string lists and the executable context.
#include "control/PlatformServices.h"

namespace purgant {

std::atomic<int> rebootNeeded{0};

namespace {

PlatformServices* singleton = nullptr;

constexpr std::uint32_t kUserPrivAdmin = 2;  // USER_PRIV_ADMIN of NetUserGetInfo level 1
constexpr std::size_t kSectionHeaderBytes = 40;

std::uint32_t readLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

PlatformServices& PlatformServices::instance() {
  if (!singleton) singleton = new PlatformServices(os::current());
  return *singleton;
}

void PlatformServices::destroyInstance() {
  PlatformServices* doomed = singleton;
  singleton = nullptr;
  if (doomed) {
    doomed->removedPaths_.clear();
    delete doomed;
  }
}

PlatformServices::PlatformServices(os::Os& os) : os_(os) {
  if (!os_.getVersionEx(version_)) {
    // Nothing is loaded: the controller ends the program when it sees the flag.
    versionQueryFailed_ = true;
    return;
  }
  windows9x_ = version_.platformId == os::kPlatformWin9x;
  windowsNT4_ = version_.platformId == os::kPlatformNt && version_.major == 4;

  shellLibrary_ = os_.loadSystemLibrary(u"shell32.dll");
  if (shellLibrary_ != 0) {
    specialFolderFunction_ = os_.getProcAddress(shellLibrary_, "SHGetSpecialFolderPathW");
    if (specialFolderFunction_ == 0) {
      os_.freeLibrary(shellLibrary_);
      shellLibrary_ = 0;
    }
  }

  loadProcessFunctions();

  if (kernelLibrary_ == 0) kernelLibrary_ = os_.loadSystemLibrary(u"KERNEL32.DLL");
  if (kernelLibrary_ != 0) longPathFunction_ = os_.getProcAddress(kernelLibrary_, "GetLongPathNameW");

  readBuffer_.assign(kFileChunk, 0);
  streamFunctionsAvailable_ = loadStreamFunctions() == 1;
}

void PlatformServices::loadProcessFunctions() {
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

PlatformServices::~PlatformServices() {
  removedPaths_.clear();
  if (singleton == this) singleton = nullptr;
  if (shellLibrary_ != 0) os_.freeLibrary(shellLibrary_);
  shellLibrary_ = 0;
  specialFolderFunction_ = 0;
  if (processStatusLibrary_ != 0) os_.freeLibrary(processStatusLibrary_);
  processStatusLibrary_ = 0;
  processStatus_ = {};
  if (streamFunctionsAvailable_) releaseStreamFunctions();
  // On NT 4 the kernel library was loaded for the long-path lookup alone; it is released
  // as well, so that every load has its unload.
  if (kernelLibrary_ != 0) os_.freeLibrary(kernelLibrary_);
  kernelLibrary_ = 0;
  toolHelp_ = {};
  readBuffer_.clear();
  readBuffer_.shrink_to_fit();
}

int PlatformServices::loadStreamFunctions() {
  // No new reference: the stream functions live in the kernel library we already hold.
  if (kernelLibrary_ == 0) return 0;
  const os::ProcAddress readFn = os_.getProcAddress(kernelLibrary_, "BackupRead");
  const os::ProcAddress seekFn = os_.getProcAddress(kernelLibrary_, "BackupSeek");
  streamModule_ = kernelLibrary_;
  backupRead_ = readFn;
  backupSeek_ = seekFn;
  return readFn != 0 && seekFn != 0 ? 1 : 0;
}

void PlatformServices::releaseStreamFunctions() { streamModule_ = 0; }

bool PlatformServices::checkAdministrator() {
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

void PlatformServices::appendString(StringList* list, const std::u16string& text) {
  if (list) list->push_back(text);
}

void PlatformServices::freeStringList(StringList& list) { list.clear(); }

std::uint32_t PlatformServices::fileOffsetOfRva(std::uint32_t sectionCount, const std::uint8_t* sectionTable,
                                                std::size_t sectionTableBytes, std::uint32_t rva) {
  if (!sectionTable) return 0;
  // The count comes from the file; only the headers actually present are read.
  const std::size_t present = sectionTableBytes / kSectionHeaderBytes;
  const std::size_t count = sectionCount < present ? sectionCount : present;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* h = sectionTable + i * kSectionHeaderBytes;
    const std::uint64_t virtualSize = readLe32(h + 8);
    const std::uint64_t virtualAddress = readLe32(h + 12);
    const std::uint64_t rawSize = readLe32(h + 16);
    const std::uint32_t rawPointer = readLe32(h + 20);
    if (rva >= virtualAddress && (rva < virtualAddress + virtualSize || rva < virtualAddress + rawSize)) {
      return rawPointer + (rva - static_cast<std::uint32_t>(virtualAddress));
    }
  }
  return 0;
}

}  // namespace purgant
