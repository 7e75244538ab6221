// The memory pass: version and rights checks, the walk over processes and modules, the
// chunked reads of module images, the findings and their cleaning after the walk.
#include "scan/MemoryScanner.h"

#include <algorithm>

#include "base/Format.h"
#include "base/Messages.h"
#include "base/Text.h"
#include "engine/Detector.h"
#include "engine/ScanContext.h"

namespace purgant {

namespace {

// Milliseconds between two readings of the 32-bit tick counter; the unsigned difference
// stays right when the counter wraps between them.
double elapsedMilliseconds(std::uint32_t start, std::uint32_t now) {
  return static_cast<double>(static_cast<std::uint32_t>(now - start));
}

}  // namespace

MemoryScanner::MemoryScanner(const Platform& platform)
    : platform_(platform),
      os_(platform.os()),
      moduleFiles_(platform),
      processStatus_(platform.processStatus()),
      toolHelp_(platform.toolHelp()),
      windows9x_(platform.isWindows9x()),
      windowsNT4_(platform.isWindowsNT4()),
      functionsLoaded_(platform.processFunctionsAvailable()),
      chunk_(kMemoryChunk) {}

MemoryScanner::~MemoryScanner() = default;

bool MemoryScanner::enableDebugPrivilege() {
  using Result = os::SystemApi::PrivilegeResult;
  switch (os_.enablePrivilege(u"SeDebugPrivilege", os::TOKEN_ADJUST_PRIVILEGES)) {
    case Result::tokenNotOpened:
    case Result::adjustFailed: return false;
    case Result::lookupFailed:    // nothing to adjust: other users' processes stay unreadable
    case Result::notAllAssigned:  // the adjustment call itself succeeded
    case Result::enabled: return true;
  }
  return false;
}

ScanResult MemoryScanner::scan(const DriveList*) {
  scannedLibraries_.clear();
  builtInFindings_.clear();
  listFindings_.clear();
  images_.clear();
  fixups_.reset();
  ScanContext& scan = *scan_;

  os::VersionInfo version;
  if (!os_.getVersionEx(version)) {
    scan.write(message(MessageId::versionQueryFailed));
    return ScanResult::versionQueryFailed;
  }
  if (version.platformId == os::kPlatformNt) {
    if (!enableDebugPrivilege()) {
      scan.write(message(MessageId::insufficientRights));
      return ScanResult::insufficientRights;
    }
  } else if (version.platformId != os::kPlatformWin9x) {
    scan.write(message(MessageId::unsupportedWindows));
    return ScanResult::unsupportedWindows;
  }
  if (!functionsLoaded_) {
    scan.write(message(MessageId::cannotInitializeMemoryScanner));
    return ScanResult::memoryScannerInitFailed;
  }
  scan.write(message(MessageId::scanningMemory));
  scan.setStatus(u" " + message(MessageId::scanningMemory));

  std::unique_ptr<ProcessList> processes = openProcessList();
  if (!processes) {
    scan.write(message(MessageId::noProcessList));
    return ScanResult::snapshotFailed;
  }
  ScanStatistics& statistics = scan.statistics();
  statistics.resetMemoryPass();

  ProcessRecord process;
  // On Windows NT 4 the first process is the idle process (id 0), which cannot be opened;
  // any other failed first step means there is nothing to walk.
  if (!firstProcess(*processes, process) && process.processId != 0 && !windows9x_) {
    closeProcessList(processes);
    return ScanResult::noProcesses;
  }
  const std::uint32_t start = os_.getTickCount();

  do {
    if (process.processId == 0) continue;
    std::unique_ptr<ModuleList> modules = openModuleList(process.processId);
    if (!modules) {
      notScanned(NotScannedKind::process, process.name, process.processId);
      continue;
    }
    ++statistics.processes;
    ModuleRecord module;
    if (!firstModule(*modules, module)) {
      notScanned(NotScannedKind::process, process.name, process.processId);
      // This process cannot be read (gone, or its first module refused); the others can.
      closeModuleList(modules);
      continue;
    }
    bool mainModule = true;  // the first module read in this process
    images_[process.processId] = module.path;
    do {
      if (scannedLibraries_.count(toUpper(module.path))) continue;
      os::ScopedHandle handle(os_, os_.openProcess(kProcessReadAccess, process.processId));
      if (!handle) {
        notScanned(NotScannedKind::process, process.name, process.processId);
        scan.write(format(message(MessageId::cannotOpenProcess), {process.name}));
        scan.setStatus(u"");
        break;
      }
      if (mainModule && scan.missingMemorySignatures()) {
        // Some malware is known only by its file: check the process's executable on disk.
        const std::u16string& path = windows9x_ ? process.name : module.path;
        std::vector<const IndexEntry*> matches;
        moduleFiles_.check(scan, path, matches);
        for (const IndexEntry* entry : matches) {
          if (!entry || !entry->detector || !entry->detector->takesProcessList()) continue;
          ++statistics.infectedProcesses;
          recordListFinding(entry->detector, path, module.processId);
        }
      }
      scan.setStatus(format(message(MessageId::scanningModule), {module.path}));
      ++statistics.modules;
      scanModule(handle.get(), module, !mainModule);
      if (!mainModule) {
        scannedLibraries_.insert(toUpper(module.path));
      } else {
        // The main module is never remembered: it is read again in every process running it.
        mainModule = false;
      }
      handle.reset();
      if (scan.stopRequested()) {
        closeModuleList(modules);
        closeProcessList(processes);
        scannedLibraries_.clear();
        builtInFindings_.clear();
        fixups_.reset();
        statistics.memoryScanMilliseconds = elapsedMilliseconds(start, os_.getTickCount());
        return ScanResult::stopped;
      }
      fixups_.reset();
    } while (nextModule(*modules, module));
    closeModuleList(modules);
  } while (nextProcess(*processes, process));

  scan.setStatus(u"");
  scannedLibraries_.clear();
  closeProcessList(processes);
  statistics.memoryScanMilliseconds = elapsedMilliseconds(start, os_.getTickCount());
  scan.write(u" " + message(MessageId::done));

  if (builtInFindings_.empty() && listFindings_.empty()) {
    scan.write(message(MessageId::noMalwareInMemory));
    return ScanResult::normalEnd;
  }
  const std::vector<BuiltInFinding> builtIn = std::move(builtInFindings_);
  builtInFindings_.clear();
  for (std::size_t i = 0; i < builtIn.size(); ++i) {
    const bool last = i + 1 == builtIn.size();
    recordFinding(*builtIn[i].detector, builtIn[i].path, builtIn[i].processId);
    builtIn[i].detector->clean(scan, ProcessFinding{builtIn[i].processId, builtIn[i].path, last});
  }
  for (const InfectedProcessList& list : listFindings_) {
    // A detector cleans its whole list at once: its actions belong to the list's last finding.
    for (const InfectedProcess& infected : list.processes)
      recordFinding(*list.detector, infected.path, infected.processId);
    list.detector->clean(scan, ProcessListFinding{list});
  }
  return ScanResult::normalEnd;
}

void MemoryScanner::recordFinding(const Detector& detector, const std::u16string& module, std::uint32_t processId) {
  const auto image = images_.find(processId);
  scan_->statistics().record.addFinding({.detector = detectorName(detector),
                                         .path = module,
                                         .processId = processId,
                                         .image = image != images_.end() ? image->second : module});
}

void MemoryScanner::notScanned(NotScannedKind kind, const std::u16string& name, std::uint32_t processId) {
  // Taken before anything else can call the system.
  const std::uint32_t error = os_.getLastError();
  scan_->statistics().record.addNotScanned({.kind = kind, .path = name, .processId = processId, .error = error});
}

void MemoryScanner::recordListFinding(Detector* detector, const std::u16string& path, std::uint32_t processId) {
  for (InfectedProcessList& list : listFindings_) {
    if (list.detector == detector) {
      list.add(path, processId);
      return;
    }
  }
  InfectedProcessList list;
  list.detector = detector;
  list.add(path, processId);
  listFindings_.push_back(std::move(list));
}

std::uint32_t MemoryScanner::imageSize(os::Handle process, const ModuleRecord& module) {
  std::vector<std::uint8_t> headers(kImageHeaderRead);
  std::size_t read = 0;
  os_.readProcessMemory(process, module.baseAddress, headers.data(), headers.size(), read);
  // A short read still holds the headers when the image is smaller than a page; the
  // header rule only looks at what was read.
  const std::uint32_t memorySize = pe::sizeOfImage(headers.data(), std::min(read, headers.size()));
  if (memorySize != 0 && memorySize == module.imageSize) return memorySize;

  // The headers in memory are missing or disagree with the system: believe the file.
  const os::Handle file = os_.openFile(module.path, os::OpenMode::read);
  if (!file) return 0;
  const std::int64_t got = os_.read(file, headers.data(), headers.size());
  os_.closeFile(file);
  if (got <= 0) return 0;
  return pe::sizeOfImage(headers.data(), std::min(static_cast<std::size_t>(got), headers.size()));
}

std::optional<pe::FixupList> MemoryScanner::buildFixupList(os::Handle process, const ModuleRecord& module) {
  const os::Address base = module.baseAddress;
  const std::uint32_t size = module.imageSize;
  if (size < pe::kDosHeaderSize) return std::nullopt;
  std::uint8_t dos[pe::kDosHeaderSize];
  std::size_t read = 0;
  if (!os_.readProcessMemory(process, base, dos, sizeof dos, read) || read != sizeof dos) return std::nullopt;
  const auto lfanew = pe::ntHeadersOffset(dos, sizeof dos);
  if (!lfanew || static_cast<std::uint64_t>(*lfanew) + pe::kNtHeadersRead > size) return std::nullopt;
  std::uint8_t nt[pe::kNtHeadersRead];
  if (!os_.readProcessMemory(process, base + *lfanew, nt, sizeof nt, read) || read != sizeof nt) return std::nullopt;
  const auto headers = pe::libraryHeaders(nt, sizeof nt);
  if (!headers || headers->preferredBase == base) return std::nullopt;
  const std::uint32_t rva = headers->relocationRva;
  const std::uint32_t length = headers->relocationSize;
  if (length == 0 || length > pe::kMaxRelocationDirectory || static_cast<std::uint64_t>(rva) + length > size) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> directory(length);
  if (!os_.readProcessMemory(process, base + rva, directory.data(), length, read) || read != length) {
    return std::nullopt;
  }
  auto targets = pe::relocationTargets(directory.data(), directory.size(), headers->pe32plus, size);
  if (!targets || targets->empty()) return std::nullopt;
  pe::FixupList list;
  list.width = headers->pe32plus ? 8 : 4;
  list.actualBase = base;
  list.preferredBase = headers->preferredBase;
  list.addresses.reserve(targets->size());
  for (std::uint32_t target : *targets) list.addresses.push_back(base + target);
  return list;
}

void MemoryScanner::scanModule(os::Handle process, const ModuleRecord& module, bool library) {
  ScanContext& scan = *scan_;
  ScanStatistics& statistics = scan.statistics();
  std::uint64_t remaining = imageSize(process, module);
  if (remaining == 0) {
    notScanned(NotScannedKind::module, module.path, module.processId);
    return;
  }
  os::Address address = module.baseAddress;
  bool fixupsTried = false;
  for (;;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kMemoryChunk));
    std::size_t read = 0;
    // A read cut short (the image ends sooner than its headers claim) still delivers what
    // it copied: that much is matched, then the module is done.
    const bool whole = os_.readProcessMemory(process, address, chunk_.data(), want, read);
    read = std::min(read, want);
    if (read == 0) {
      if (address == module.baseAddress) notScanned(NotScannedKind::module, module.path, module.processId);
      break;
    }
    if (library) {
      // Main executables are never relocated here: only libraries are checked for fixups.
      if (!fixupsTried) {
        fixups_ = buildFixupList(process, module);
        fixupsTried = true;
      }
      if (fixups_) pe::revertFixups(chunk_.data(), read, address, *fixups_);
    }
    statistics.memoryKilobytes += static_cast<double>(read / 1024);
    if (const IndexEntry* entry = scan.matchMemory(chunk_.data(), read)) {
      ++statistics.infectedProcesses;
      if (entry->detector->takesProcessList()) {
        recordListFinding(entry->detector, module.path, module.processId);
      } else {
        builtInFindings_.push_back({module.path, module.processId, entry->detector});
      }
    }
    if (!whole || remaining <= kMemoryChunkStep) break;
    address += kMemoryChunkStep;
    remaining -= kMemoryChunkStep;
  }
}

}  // namespace purgant
