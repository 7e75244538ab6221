// The memory scanner: reads the image of every module of every running process out of
// process memory and matches it against the memory signatures of all detectors.
//
// Enumeration (scan/ProcessEnumeration.cpp) has two back ends behind one set of steps:
// the tool-help snapshots (Windows 9x/ME with ANSI entries, Windows 2000 and later with
// wide ones) and the process-status functions of PSAPI.DLL (Windows NT 4).  The pass
// (scan/MemoryScanner.cpp) walks processes and modules with those steps, reads each image
// in overlapping 64 KiB chunks, matches every chunk, gathers the findings and hands them to
// the detectors' `clean` after the walk.
//
// A library loaded away from its preferred base has had its absolute addresses rewritten
// by the loader.  Before such a chunk is matched its fixups are reverted, so that the bytes
// are matched as they lie in the library's file, where signatures are taken from.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "control/Platform.h"
#include "engine/InfectedProcess.h"
#include "engine/PeImage.h"
#include "engine/ScanRecord.h"
#include "engine/Scanner.h"
#include "os/Os.h"
#include "os/ScopedHandle.h"
#include "scan/ModuleFileCheck.h"

namespace purgant {

class Detector;

inline constexpr std::size_t kMemoryChunk = 65536;      // bytes per read of process memory
inline constexpr std::size_t kMemoryChunkStep = 64512;  // next chunk (1,024 bytes overlap)
inline constexpr std::size_t kImageHeaderRead = 4096;   // bytes read to find the image size
inline constexpr std::size_t kMaxListedProcesses = 1024;
inline constexpr std::size_t kMaxListedModules = 1024;
// Every step that needs a process handle asks for exactly these rights.
inline constexpr std::uint32_t kProcessReadAccess = os::PROCESS_QUERY_INFORMATION | os::PROCESS_VM_READ;

struct ProcessRecord {
  std::uint32_t processId = 0;
  // Process-status: base name of the first module.  Tool-help: the entry's executable
  // name, a bare file name on the NT family and a full path on Windows 9x/ME.
  std::u16string name;
};

struct ModuleRecord {
  os::Address moduleHandle = 0;
  std::u16string path;
  std::uint32_t processId = 0;
  os::Address baseAddress = 0;
  std::uint32_t imageSize = 0;
};

struct ProcessList {
  std::array<std::uint32_t, kMaxListedProcesses> processIds{};  // process-status
  std::size_t count = 0;
  std::size_t nextIndex = 0;
  os::ScopedHandle snapshot;  // tool-help
};

struct ModuleList {
  std::array<os::Address, kMaxListedModules> moduleHandles{};  // process-status
  std::uint32_t processId = 0;
  std::size_t count = 0;
  std::size_t nextIndex = 0;
  os::ScopedHandle snapshot;  // tool-help
};

// One finding of a detector that cleans each finding by itself.
struct BuiltInFinding {
  std::u16string path;
  std::uint32_t processId = 0;
  Detector* detector = nullptr;
};

class MemoryScanner : public Scanner {
 public:
  // Copies the platform flags and the entry points of the applicable enumeration family.
  explicit MemoryScanner(const Platform& platform);
  ~MemoryScanner() override;
  MemoryScanner(const MemoryScanner&) = delete;
  MemoryScanner& operator=(const MemoryScanner&) = delete;

  ScannerKind kind() const override { return ScannerKind::memory; }
  // One memory pass: normalEnd, or versionQueryFailed, unsupportedWindows,
  // insufficientRights, snapshotFailed, noProcesses, memoryScannerInitFailed (each but
  // noProcesses after its console line), or stopped when a stop was requested.
  ScanResult scan(const DriveList* drives) override;

  // ---- enumeration (scan/ProcessEnumeration.cpp) ---------------------------------------
  std::unique_ptr<ProcessList> openProcessList();
  bool firstProcess(ProcessList& list, ProcessRecord& record);
  bool nextProcess(ProcessList& list, ProcessRecord& record);
  static void closeProcessList(std::unique_ptr<ProcessList>& list) { list.reset(); }
  std::unique_ptr<ModuleList> openModuleList(std::uint32_t processId);
  bool firstModule(ModuleList& list, ModuleRecord& record);
  bool nextModule(ModuleList& list, ModuleRecord& record);
  static void closeModuleList(std::unique_ptr<ModuleList>& list) { list.reset(); }

  // Findings of list-taking detectors of the last pass, one list per detector in the order
  // the detectors were first found (kept until the next pass).
  const std::vector<InfectedProcessList>& listFindings() const { return listFindings_; }

 private:
  bool enableDebugPrivilege();
  // Reads and matches one module; `library` is false for the process's main module.
  void scanModule(os::Handle process, const ModuleRecord& module, bool library);
  std::uint32_t imageSize(os::Handle process, const ModuleRecord& module);
  // The fixups of a library loaded away from its preferred base, or nothing.
  std::optional<pe::FixupList> buildFixupList(os::Handle process, const ModuleRecord& module);
  void recordListFinding(Detector* detector, const std::u16string& path, std::uint32_t processId);
  // Into the scan's record: a finding about to be cleaned, and what could not be read
  // (with the error the failing call left).
  void recordFinding(const Detector& detector, const std::u16string& module, std::uint32_t processId);
  void notScanned(NotScannedKind kind, const std::u16string& name, std::uint32_t processId);
  bool processStatusListModules(os::Handle process, std::array<os::Address, kMaxListedModules>& handles,
                                std::size_t& count);
  bool processStatusModule(os::Handle process, os::Address handle, ModuleRecord& record);
  std::optional<std::u16string> entryText(const std::u16string& wide, const std::string& ansi);

  const Platform& platform_;
  os::Os& os_;
  ModuleFileCheck moduleFiles_;
  std::unordered_set<std::u16string> scannedLibraries_;  // upper-case paths
  std::vector<BuiltInFinding> builtInFindings_;
  Platform::ProcessStatusFunctions processStatus_;
  Platform::ToolHelpFunctions toolHelp_;
  bool windows9x_ = false;
  bool windowsNT4_ = false;
  bool functionsLoaded_ = false;
  std::vector<std::uint8_t> chunk_;
  std::vector<InfectedProcessList> listFindings_;
  std::map<std::uint32_t, std::u16string> images_;  // process id -> main module, this pass
  std::optional<pe::FixupList> fixups_;
};

}  // namespace purgant
