// ProcessApi on Win32: process handles and memory, and enumeration through the tool-help
// or process-status entry points the caller looked up at run time.
#include "os/win32/Win32Os.h"
#include "os/win32/Win32Support.h"

#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <limits>

namespace purgant::os {
using namespace win32;

namespace {

// Lets callers open, read, prioritise and end processes, and list processes and modules, using
// opaque handles and integer addresses. Functions that come in as ProcAddress are tested for null,
// cast to their type and then called; the rest are called directly. A tool-help walk starts with
// createToolhelp32Snapshot, whose handle goes to process32 or module32 once per entry. Native
// structures are copied into the program's own types, and failure comes back as false or
// kNoHandle.
HMODULE toModule(Address module) { return reinterpret_cast<HMODULE>(static_cast<std::uintptr_t>(module)); }

// Tested before an address is cast to a pointer, because the cast would drop upper bits: in a
// 32-bit build 0x100000000 would turn into 0 and name another place.
bool fitsPointer(Address address) { return address <= std::numeric_limits<std::uintptr_t>::max(); }

// GetModuleBaseNameW and GetModuleFileNameExW share their form.
bool moduleText(ProcAddress fn, Handle process, Address module, std::size_t capacity, std::u16string& out) {
  using Function = DWORD(WINAPI*)(HANDLE, HMODULE, LPWSTR, DWORD);
  if (!fn || capacity == 0 || !fitsPointer(module)) return false;
  std::wstring buffer(capacity, L'\0');
  DWORD length = entryPoint<Function>(fn)(toNative(process), toModule(module), buffer.data(), clampToDword(capacity));
  // Both functions return the number of characters copied, without the terminator, and 0 on
  // failure.
  if (length == 0) return false;
  out = fromWide(buffer.data(), std::min<std::size_t>(length, capacity));
  return true;
}

// One step of a tool-help walk (Process32First/Next[W], Module32First/Next[W]) into a
// fresh entry whose size field names the form passed.
template <typename Entry>
bool callToolHelp(ProcAddress fn, Handle snapshot, Entry& native) {
  // The size field must be set before each call, since the tool-help functions reject an entry
  // without it. The end of the walk and a failure both come back as false.
  native = Entry{};
  native.dwSize = sizeof native;
  return fn && entryPoint<BOOL(WINAPI*)(HANDLE, Entry*)>(fn)(toNative(snapshot), &native) != 0;
}

// The ANSI and wide entries share these field names, so one template serves both; the path differs
// in character type and is left to module32.
template <typename Entry>
void copyModuleFields(const Entry& native, ModuleEntry& entry) {
  entry.processId = native.th32ProcessID;
  entry.moduleHandle = reinterpret_cast<std::uintptr_t>(native.hModule);
  entry.baseAddress = reinterpret_cast<std::uintptr_t>(native.modBaseAddr);
  entry.baseSize = native.modBaseSize;
}

}  // namespace

Handle Win32Os::openProcess(std::uint32_t access, std::uint32_t processId) {
  // The handle is not inheritable. The caller owns it and gives it back through closeHandle.
  return toHandle(OpenProcess(access, FALSE, processId));
}

bool Win32Os::readProcessMemory(Handle process, Address address, void* buffer, std::size_t count, std::size_t& read) {
  read = 0;
  if (!fitsPointer(address)) return false;
  SIZE_T copied = 0;
  BOOL ok = ReadProcessMemory(toNative(process), reinterpret_cast<LPCVOID>(static_cast<std::uintptr_t>(address)),
                              buffer, count, &copied);
  read = copied;
  // A read that runs into an unreadable page fails with ERROR_PARTIAL_COPY after copying
  // the readable part; `read` tells how much that was.
  return ok != 0;
}

bool Win32Os::setPriorityClass(Handle process, std::uint32_t priorityClass) {
  return SetPriorityClass(toNative(process), priorityClass) != 0;
}

bool Win32Os::terminateProcess(Handle process, std::uint32_t exitCode) {
  return TerminateProcess(toNative(process), exitCode) != 0;
}

Handle Win32Os::createToolhelp32Snapshot(ProcAddress fn, std::uint32_t flags, std::uint32_t processId) {
  using Function = HANDLE(WINAPI*)(DWORD, DWORD);
  if (!fn) return kNoHandle;
  // This function reports failure as INVALID_HANDLE_VALUE rather than null; toHandle maps that to
  // kNoHandle.
  return toHandle(entryPoint<Function>(fn)(flags, processId));
}

// `width` must match the form of `fn`, as it decides which structure the function fills. Only one
// of the two name fields is set and the other is cleared, so an entry reused along a walk keeps no
// text from an earlier step. On false, `entry` is unchanged.
bool Win32Os::process32(ProcAddress fn, CharWidth width, Handle snapshot, ProcessEntry& entry) {
  if (width == CharWidth::wide) {
    PROCESSENTRY32W native;
    if (!callToolHelp(fn, snapshot, native)) return false;
    entry.processId = native.th32ProcessID;
    entry.exeFile = fromWideArray(native.szExeFile);
    entry.exeFileAnsi.clear();
  } else {
    // This is the ANSI structure only while UNICODE is not defined; fromAnsiArray accepts nothing
    // but a char array, so a UNICODE build would not compile here.
    PROCESSENTRY32 native;
    if (!callToolHelp(fn, snapshot, native)) return false;
    entry.processId = native.th32ProcessID;
    entry.exeFile.clear();
    entry.exeFileAnsi = fromAnsiArray(native.szExeFile);
  }
  return true;
}

bool Win32Os::module32(ProcAddress fn, CharWidth width, Handle snapshot, ModuleEntry& entry) {
  if (width == CharWidth::wide) {
    MODULEENTRY32W native;
    if (!callToolHelp(fn, snapshot, native)) return false;
    copyModuleFields(native, entry);
    entry.exePath = fromWideArray(native.szExePath);
    entry.exePathAnsi.clear();
  } else {
    MODULEENTRY32 native;
    if (!callToolHelp(fn, snapshot, native)) return false;
    copyModuleFields(native, entry);
    entry.exePath.clear();
    entry.exePathAnsi = fromAnsiArray(native.szExePath);
  }
  return true;
}

bool Win32Os::enumProcesses(ProcAddress fn, std::uint32_t* ids, std::size_t capacity, std::size_t& returned) {
  using Function = BOOL(WINAPI*)(DWORD*, DWORD, LPDWORD);
  returned = 0;
  if (!fn || !ids) return false;
  static_assert(sizeof(DWORD) == sizeof(std::uint32_t));
  DWORD bytes = 0;
  // The entry count is limited before the multiplication so that the byte count cannot overflow:
  // at most 1073741823 entries, which is 4294967292 bytes.
  DWORD capacityBytes = clampToDword(std::min<std::size_t>(capacity, MAXDWORD / sizeof(DWORD)) * sizeof(DWORD));
  if (!entryPoint<Function>(fn)(reinterpret_cast<DWORD*>(ids), capacityBytes, &bytes)) return false;
  // The call does not say whether the list was cut, so `returned` equal to `capacity` may mean
  // that more processes exist.
  returned = bytes / sizeof(DWORD);
  return true;
}

bool Win32Os::enumProcessModules(ProcAddress fn, Handle process, Address* modules, std::size_t capacity,
                                 std::size_t& needed) {
  using Function = BOOL(WINAPI*)(HANDLE, HMODULE*, DWORD, LPDWORD);
  needed = 0;
  // A null `modules` is accepted with capacity 0, which asks only for the number of modules.
  if (!fn || (capacity > 0 && !modules)) return false;
  capacity = std::min<std::size_t>(capacity, MAXDWORD / sizeof(HMODULE));
  std::vector<HMODULE> native(capacity);
  DWORD bytes = 0;
  if (!entryPoint<Function>(fn)(toNative(process), native.data(), static_cast<DWORD>(capacity * sizeof(HMODULE)),
                                &bytes)) {
    return false;
  }
  // `needed` counts the modules the process has, not those stored. With capacity 4 and 48 bytes
  // reported in a 64-bit build, `needed` is 6, four addresses are written and the result is still
  // true.
  needed = bytes / sizeof(HMODULE);
  std::size_t filled = std::min(needed, capacity);
  for (std::size_t i = 0; i < filled; ++i) modules[i] = reinterpret_cast<std::uintptr_t>(native[i]);
  return true;
}

bool Win32Os::getModuleBaseName(ProcAddress fn, Handle process, Address module, std::size_t capacity,
                                std::u16string& out) {
  return moduleText(fn, process, module, capacity, out);
}

bool Win32Os::getModuleFileNameEx(ProcAddress fn, Handle process, Address module, std::size_t capacity,
                                  std::u16string& out) {
  return moduleText(fn, process, module, capacity, out);
}

bool Win32Os::getModuleInformation(ProcAddress fn, Handle process, Address module, ModuleInfo& out) {
  using Function = BOOL(WINAPI*)(HANDLE, HMODULE, LPMODULEINFO, DWORD);
  if (!fn || !fitsPointer(module)) return false;
  MODULEINFO info = {};
  if (!entryPoint<Function>(fn)(toNative(process), toModule(module), &info, sizeof info)) return false;
  out.baseOfImage = reinterpret_cast<std::uintptr_t>(info.lpBaseOfDll);
  out.sizeOfImage = info.SizeOfImage;
  out.entryPoint = reinterpret_cast<std::uintptr_t>(info.EntryPoint);
  return true;
}

}  // namespace purgant::os
