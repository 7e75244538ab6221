// PlatformServices: the process-wide object through which the program reaches the parts of
// the operating system that differ between Windows versions.
//
// It determines the Windows version once, loads the version-dependent entry points at run
// time (tool-help or process-status enumeration, the shell's special-folder function, the
// long-path function, the backup stream functions), keeps the work areas several passes
// share (folder buffers, the executable context, the module-file read buffer, the list of
// removed paths) and carries the cleaning operations.  Everything goes through the seam
// (os/Os.h); the operations are implemented by area:
//   control/PlatformServices.cpp   construction, loading, administrator check, string lists,
//                                  executable context
//   control/Folders.cpp            folder and file-system queries
//   scan/ModuleFileCheck.cpp       checkModuleFile / checkExecutable / checkRange / checkStreams
//   scan/Streams.cpp               listStreams
//   scan/ProcessEnumeration.cpp    widenAnsi
//   clean/ProcessTermination.cpp   terminateProcess / terminateProcesses / findProcessesByName
//   clean/FileRemoval.cpp          removeFile / renameFile
//   clean/Registry.cpp             registry operations
//   clean/HostsIni.cpp             cleanIni / restoreHosts / removeFromHosts
//   script/Popup.cpp               showPopup
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/DriveList.h"
#include "engine/InfectedProcess.h"
#include "engine/Signature.h"
#include "os/Os.h"

namespace purgant {

class ScanController;

// Set to 1 whenever a removal or rename is scheduled for the next start of Windows; read by
// the exit steps.  Written by the worker thread, read by the user interface thread after it.
extern std::atomic<int> rebootNeeded;

inline constexpr std::size_t kPathCapacity = 260;      // characters, terminator included
inline constexpr std::size_t kFileChunk = 131072;      // file reads
inline constexpr std::size_t kFileChunkStep = 130048;  // next file chunk (1,024 overlap)
inline constexpr std::size_t kRemovedPathSlots = 1024;

// One alternate data stream of a file (listStreams).  `name` is ":stream" (the system's
// ":stream:$DATA" without its last six characters), so path + name is the stream's path.
struct StreamRecord {
  std::uint32_t kind = 0;
  std::uint32_t attributes = 0;
  std::uint64_t size = 0;
  std::u16string name;
};

// One value of a registry listing.
struct RegistryValue {
  std::u16string name;  // up to 259 characters
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;  // up to 520 bytes
  // The name did not fit in the listing's buffer and is left empty (not the default value).
  bool nameOmitted = false;
};

// The executable being matched: its MS-DOS header, NT headers and section table, read by
// the file matching and read back by the W32/Stanit repair during `clean`.
struct ExecutableContext {
  std::array<std::uint8_t, 64> dosHeader{};
  std::array<std::uint8_t, 248> ntHeaders{};                // the 32-bit layout's size; PE32+ is longer
  const std::vector<std::uint8_t>* sectionTable = nullptr;  // 40 bytes per section, not owned
  std::uint32_t sectionCount = 0;                           // NumberOfSections as read
};

class PlatformServices {
 public:
  // The singleton, created on the first call on the installed seam (os::current()).
  static PlatformServices& instance();
  // Forgets the singleton (the next instance() builds a new one).
  static void destroyInstance();
  // Constructs on a given seam (tests may build their own).
  explicit PlatformServices(os::Os& os);
  virtual ~PlatformServices();
  PlatformServices(const PlatformServices&) = delete;
  PlatformServices& operator=(const PlatformServices&) = delete;

  os::Os& os() { return os_; }

  // --- version and loaded functions -------------------------------------------------
  bool versionQueryFailed() const { return versionQueryFailed_; }
  bool isWindows9x() const { return windows9x_; }
  bool isWindowsNT4() const { return windowsNT4_; }
  const os::VersionInfo& version() const { return version_; }
  bool processFunctionsAvailable() const { return processFunctionsAvailable_; }
  bool streamFunctionsAvailable() const { return streamFunctionsAvailable_; }

  struct ProcessStatusFunctions {
    os::ProcAddress enumProcesses = 0, enumProcessModules = 0, getModuleBaseNameW = 0, getModuleFileNameExW = 0,
                    getModuleInformation = 0;
  };
  struct ToolHelpFunctions {
    os::ProcAddress createSnapshot = 0, processFirst = 0, processNext = 0, moduleFirst = 0, moduleNext = 0;
    os::CharWidth width = os::CharWidth::wide;  // ANSI on Windows 9x/ME
  };
  const ProcessStatusFunctions& processStatus() const { return processStatus_; }
  const ToolHelpFunctions& toolHelp() const { return toolHelp_; }
  os::ProcAddress backupReadFunction() const { return backupRead_; }
  os::ProcAddress backupSeekFunction() const { return backupSeek_; }

  // Looks up BackupRead and BackupSeek in the loaded KERNEL32.DLL; 1 when both exist.
  int loadStreamFunctions();
  void releaseStreamFunctions();

  // Administrator check (platform 1: yes; platform 2: administrator privilege level, and on
  // Windows Vista and later an elevated token; anything else: no).
  bool checkAdministrator();

  // --- string lists -------------------------------------------------------------------
  static void appendString(StringList* list, const std::u16string& text);
  static void freeStringList(StringList& list);

  // --- executable context --------------------------------------------------------------
  ExecutableContext& executable() { return executable_; }
  // File offset of a relative virtual address: the first section with rva >= VirtualAddress
  // and (rva < VirtualAddress + VirtualSize or rva < VirtualAddress + SizeOfRawData) gives
  // PointerToRawData + rva - VirtualAddress; 0 when no section qualifies.
  static std::uint32_t fileOffsetOfRva(std::uint32_t sectionCount, const std::uint8_t* sectionTable,
                                       std::size_t sectionTableBytes, std::uint32_t rva);

  // --- folder and file-system queries (control/Folders.cpp) ----------------------------
  // Each returns its own buffer's text, or null when there is no folder.
  const std::u16string* windowsDirectory();
  const std::u16string* systemDirectory();
  const std::u16string* programFilesFolder();
  const std::u16string* profileFolder();
  const std::u16string* tempDirectory();
  const std::u16string* cookiesFolder();
  const std::u16string* internetCacheFolder();
  std::int64_t fileSize(const std::u16string& path);
  int platformId();
  bool isMissingOrPlainDirectory(const std::u16string& path);

  // --- module-file check and streams (scan/) -------------------------------------------
  void checkModuleFile(ScanController& controller, const std::u16string& path, std::vector<const IndexEntry*>& matches);
  int checkExecutable(ScanController& controller, const std::u16string& path, std::vector<const IndexEntry*>& matches);
  int checkRange(ScanController& controller, os::Handle& file, std::uint32_t start, std::uint32_t count,
                 std::vector<const IndexEntry*>& matches);
  int checkStreams(ScanController& controller, const std::u16string& path, std::vector<const IndexEntry*>& matches);
  // The file's alternate data streams, the last stream first.
  std::vector<StreamRecord> listStreams(const std::u16string& path);
  // A UTF-16 copy of an ANSI text (system code page), or nothing.
  std::optional<std::u16string> widenAnsi(const std::string& text);

  // --- process termination (clean/ProcessTermination.cpp) ------------------------------
  int terminateProcess(ScanController& controller, std::uint32_t processId);
  int terminateProcesses(ScanController& controller, const InfectedProcessList* list);
  void findProcessesByName(const std::u16string& name, InfectedProcessList& list);

  // --- file removal and rename (clean/FileRemoval.cpp) ---------------------------------
  int removeFile(ScanController& controller, const std::u16string& path);
  int renameFile(ScanController& controller, const std::u16string& oldPath, const std::u16string& newPath);

  // --- registry (clean/Registry.cpp) ----------------------------------------------------
  std::optional<os::KeyHandle> rootKeyFromName(const std::u16string& rootName);
  static std::uint32_t valueTypeFromName(const std::u16string* typeName);
  std::optional<std::vector<RegistryValue>> enumerateValues(const std::u16string& rootName,
                                                            const std::u16string& subkey);
  std::optional<std::vector<std::u16string>> enumerateSubkeys(const std::u16string& rootName);
  int deleteValue(const std::u16string& rootName, const std::u16string& subkey, const std::u16string& valueName);
  int deleteKey(const std::u16string& rootName, const std::u16string& subkey);
  int createKey(const std::u16string& rootName, const std::u16string& subkey);
  int addValue(const std::u16string& rootName, const std::u16string& subkey, const std::u16string* valueName,
               const std::u16string* dataType, const std::u16string* data);
  int replaceValue(const std::u16string& rootName, const std::u16string* subkey, const std::u16string* valueName,
                   const std::u16string& oldValue, const std::u16string& newValue);
  int removeRunEntries(const std::u16string& text);

  // --- hosts and INI files (clean/HostsIni.cpp) ----------------------------------------
  int cleanIni(ScanController& controller, const std::u16string& pattern, std::uint8_t which);
  int restoreHosts(ScanController& controller);
  int removeFromHosts(ScanController& controller, const std::u16string& name);

  // --- the script's message action (script/Popup.cpp) ----------------------------------
  int showPopup(const std::u16string& text);

  // Paths removeFile has handled in this run (1,024 slots, the 1,025th replaces the first).
  std::vector<std::u16string>& removedPaths() { return removedPaths_; }
  // The module-file check's read buffer.
  std::vector<std::uint8_t>& readBuffer() { return readBuffer_; }

 private:
  void loadProcessFunctions();

  os::Os& os_;
  ExecutableContext executable_;
  std::array<std::u16string, 7> folders_;
  std::vector<std::u16string> removedPaths_;
  os::ModuleHandle shellLibrary_ = 0;
  os::ModuleHandle processStatusLibrary_ = 0;
  os::ModuleHandle kernelLibrary_ = 0;
  bool windowsNT4_ = false;
  bool windows9x_ = false;
  bool processFunctionsAvailable_ = false;
  bool versionQueryFailed_ = false;
  os::VersionInfo version_;
  os::ProcAddress specialFolderFunction_ = 0;
  ProcessStatusFunctions processStatus_;
  ToolHelpFunctions toolHelp_;
  os::ProcAddress longPathFunction_ = 0;
  std::vector<std::uint8_t> readBuffer_;
  bool streamFunctionsAvailable_ = false;
  os::ModuleHandle streamModule_ = 0;
  os::ProcAddress backupRead_ = 0;
  os::ProcAddress backupSeek_ = 0;
};

}  // namespace purgant
