// The seam, part 3: processes, their memory, and process and module enumeration through
// the tool-help or process-status entry points the caller looked up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "os/Types.h"

namespace purgant::os {

// One tool-help process entry.  The wide functions fill `exeFile`; the ANSI ones (Windows
// 9x/ME) fill `exeFileAnsi` with the system's 8-bit text, which the caller widens.
struct ProcessEntry {
  std::uint32_t processId = 0;
  std::u16string exeFile;
  std::string exeFileAnsi;
};

// One tool-help module entry (wide or ANSI path, as above).
struct ModuleEntry {
  std::uint32_t processId = 0;
  Address moduleHandle = 0;
  Address baseAddress = 0;
  std::uint32_t baseSize = 0;
  std::u16string exePath;
  std::string exePathAnsi;
};

// GetModuleInformation's MODULEINFO.
struct ModuleInfo {
  Address baseOfImage = 0;
  std::uint32_t sizeOfImage = 0;
  Address entryPoint = 0;
};

// Which form of the tool-help entry points `fn` is.
enum class CharWidth { ansi, wide };

class ProcessApi {
 public:
  virtual ~ProcessApi() = default;

  // OpenProcess(access, not inheritable, id); 0 when it cannot be opened.
  virtual Handle openProcess(std::uint32_t access, std::uint32_t processId) = 0;
  // ReadProcessMemory; true only when all `count` bytes were read; `read` holds what was
  // copied either way (a partial copy reports false).
  virtual bool readProcessMemory(Handle process, Address address, void* buffer, std::size_t count,
                                 std::size_t& read) = 0;
  virtual bool setPriorityClass(Handle process, std::uint32_t priorityClass) = 0;
  virtual bool terminateProcess(Handle process, std::uint32_t exitCode) = 0;

  // Tool-help (KERNEL32.DLL): CreateToolhelp32Snapshot, Process32First/Next[W],
  // Module32First/Next[W].  A failed snapshot is 0.
  virtual Handle createToolhelp32Snapshot(ProcAddress fn, std::uint32_t flags, std::uint32_t processId) = 0;
  virtual bool process32(ProcAddress fn, CharWidth width, Handle snapshot, ProcessEntry& entry) = 0;
  virtual bool module32(ProcAddress fn, CharWidth width, Handle snapshot, ModuleEntry& entry) = 0;

  // Process status (PSAPI.DLL).  Ids and module handles go into caller arrays of `capacity`
  // entries; `needed` receives the number of entries the system had (may exceed capacity).
  virtual bool enumProcesses(ProcAddress fn, std::uint32_t* ids, std::size_t capacity, std::size_t& returned) = 0;
  virtual bool enumProcessModules(ProcAddress fn, Handle process, Address* modules, std::size_t capacity,
                                  std::size_t& needed) = 0;
  virtual bool getModuleBaseName(ProcAddress fn, Handle process, Address module, std::size_t capacity,
                                 std::u16string& out) = 0;
  virtual bool getModuleFileNameEx(ProcAddress fn, Handle process, Address module, std::size_t capacity,
                                   std::u16string& out) = 0;
  virtual bool getModuleInformation(ProcAddress fn, Handle process, Address module, ModuleInfo& out) = 0;
};

inline constexpr std::uint32_t PROCESS_TERMINATE = 0x1;
inline constexpr std::uint32_t PROCESS_VM_READ = 0x10;
inline constexpr std::uint32_t PROCESS_SET_INFORMATION = 0x200;
inline constexpr std::uint32_t PROCESS_QUERY_INFORMATION = 0x400;
inline constexpr std::uint32_t PROCESS_ALL_ACCESS_NT4 = 0x1F0FFF;
inline constexpr std::uint32_t IDLE_PRIORITY_CLASS = 0x40;
inline constexpr std::uint32_t TH32CS_SNAPPROCESS = 2;
inline constexpr std::uint32_t TH32CS_SNAPMODULE = 8;

}  // namespace purgant::os
