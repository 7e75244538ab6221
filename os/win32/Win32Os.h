// The seam on the real Win32 API.
//
// Every operation is one system call (or the short fixed sequence its comment in the seam
// names) with nothing but type conversion around it: UTF-16 text is handed to the wide
// functions as it is, INVALID_HANDLE_VALUE becomes 0, and registry codes become RegResult.
// Entry points found at run time (tool-help, process status, backup, NetUserGetInfo, ...)
// arrive as ProcAddress and are called through their own function-pointer types.
//
// The program's entry point installs it once, with the Layer the start-up bound:
//   static purgant::os::Win32Os os(purgant::os::win32::boundLayerForUnicode());
//   purgant::os::install(&os);
//
// Include the seam before <windows.h>: the seam's constants keep the system's names
// (FILE_ATTRIBUTE_READONLY, KEY_READ, ...), which the system headers define as macros.
#pragma once

#include "os/Os.h"

namespace purgant::os {

// Callers see system objects only as plain Handle, KeyHandle and ModuleHandle values, and the
// class keeps no list of them: destroying it closes nothing, so each handle must go back through
// its matching close call. Optional system functions follow one path: loadSystemLibrary() gives a
// module, getProcAddress() a pointer, and the caller passes that pointer as fn to the method that
// knows its signature.
class Win32Os final : public Os {
 public:
  // `layerForUnicode`: the unicows.dll module the start-up bound the wide calls from
  // (os/win32/WideCalls.h), 0 when there is none.
  explicit Win32Os(ModuleHandle layerForUnicode = 0) : layerForUnicode_(layerForUnicode) {}

  // SystemApi (Win32System.cpp)
  bool getVersionEx(VersionInfo& out) override;
  ModuleHandle loadSystemLibrary(std::u16string_view name) override;
  // Pointers taken from the module must not be called once it is unloaded, so free it after the
  // last method that receives one as fn.
  void freeLibrary(ModuleHandle module) override;
  // The name is narrow text because export names are stored that way, even for wide functions.
  ProcAddress getProcAddress(ModuleHandle module, const char* name) override;
  // 0 is a normal answer: there is no such module on the NT family.
  ModuleHandle layerForUnicode() override { return layerForUnicode_; }
  std::optional<std::u16string> getWindowsDirectory() override;
  std::optional<std::u16string> getSystemDirectory() override;
  std::optional<std::u16string> getTempPath() override;
  bool shGetSpecialFolderPath(ProcAddress fn, int csidl, std::u16string& out) override;
  bool getLongPathName(ProcAddress fn, std::u16string_view path, std::u16string& out) override;
  std::u16string getModuleFileName() override;
  std::u16string getCommandLine() override;
  std::optional<std::u16string> getUserName() override;
  // Takes two entry points because the system allocates the buffer that getInfo returns, and only
  // the matching bufferFree may release it.
  std::optional<std::uint32_t> netUserPrivilege(ProcAddress getInfo, ProcAddress bufferFree,
                                                std::u16string_view user) override;
  bool isProcessElevated() override;
  PrivilegeResult enablePrivilege(std::u16string_view name, std::uint32_t tokenAccess) override;
  bool exitWindowsEx(std::uint32_t flags, std::uint32_t reason) override;
  // The milliseconds wrap to 0 after about 49.7 days, so compare times by unsigned subtraction:
  // from 0xFFFFFFF0 to 0x10 is 0x20, or 32 ms.
  std::uint32_t getTickCount() override;
  LocalTime getLocalTime() override;
  // Whatever body captures by reference must outlive the thread. The returned handle is released
  // with closeHandle(), which does not stop the thread.
  Handle createThread(std::function<std::uint32_t()> body) override;
  WaitResult waitForSingleObject(Handle handle, std::uint32_t milliseconds) override;
  // handles must point to at least count entries; Windows accepts at most 64 in one wait.
  WaitResult waitForMultipleObjects(const Handle* handles, std::size_t count, bool waitAll,
                                    std::uint32_t milliseconds) override;
  // Wait for the thread first: until it ends, the system gives STILL_ACTIVE (259) as its code.
  bool getExitCodeThread(Handle thread, std::uint32_t& code) override;
  // For threads, processes and snapshots; a search from findFirstFile() ends with findClose()
  // instead.
  void closeHandle(Handle handle) override;
  bool postMessage(WindowHandle window, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) override;
  // The caption is a pointer so that having none can be told from an empty one.
  int messageBox(WindowHandle owner, std::u16string_view text, const std::u16string* caption,
                 std::uint32_t type) override;
  std::optional<std::vector<std::uint8_t>> loadResource(std::u16string_view type, std::u16string_view name) override;
  std::optional<std::u16string> ansiToWide(std::string_view text) override;
  // Not every UTF-16 character exists in the ANSI code page, so text converted this way may not
  // come back the same through ansiToWide().
  std::optional<std::string> wideToAnsi(std::u16string_view text, std::size_t capacity) override;

  // FileApi (Win32Files.cpp)
  std::optional<std::vector<std::u16string>> getLogicalDriveStrings(std::size_t capacity) override;
  std::uint32_t getDriveType(std::u16string_view root) override;
  std::optional<std::uint32_t> getVolumeFlags(std::u16string_view root) override;
  // Returns 0 when nothing was found or the call failed, and fills out only on success.
  Handle findFirstFile(std::u16string_view pattern, FindData& out) override;
  bool findNextFile(Handle search, FindData& out) override;
  void findClose(Handle search) override;
  // Returns 0 on failure. The handle serves the calls below up to closeFile(), and backupRead()
  // and backupSeek() as well.
  Handle openFile(std::u16string_view path, OpenMode mode) override;
  std::uint32_t getLastError() override;
  std::int64_t fileLength(Handle file) override;
  std::int64_t seek(Handle file, std::int64_t offset, SeekOrigin origin) override;
  std::int64_t read(Handle file, void* buffer, std::size_t count) override;
  std::int64_t write(Handle file, const void* buffer, std::size_t count) override;
  bool truncate(Handle file) override;
  bool flush(Handle file) override;
  void closeFile(Handle file) override;
  bool access(std::u16string_view path, int mode) override;
  std::uint32_t getFileAttributes(std::u16string_view path) override;
  bool setFileAttributes(std::u16string_view path, std::uint32_t attributes) override;
  bool deleteFile(std::u16string_view path) override;
  bool moveFile(std::u16string_view from, std::u16string_view to) override;
  // A null `to` means no target and differs from an empty string; it goes with
  // MOVEFILE_DELAY_UNTIL_REBOOT to remove the file at the next start.
  bool moveFileEx(std::u16string_view from, const std::u16string* to, std::uint32_t flags) override;
  int shFileOperation(std::uint32_t func, std::u16string_view from, std::u16string_view to,
                      std::uint32_t flags) override;
  bool createDirectory(std::u16string_view path) override;
  // File security (Win32Security.cpp)
  bool createAdminOnlyDirectory(std::u16string_view path) override;
  Handle openObject(std::u16string_view path) override;
  std::uint32_t objectAttributes(Handle object) override;
  std::optional<ObjectSecurity> objectSecurity(Handle object) override;
  // Start with context 0 and pass the same variable to every call on the file. A last call with
  // abort set makes the system release what the context points to, and must be made after a
  // failure too.
  bool backupRead(ProcAddress fn, Handle file, void* buffer, std::uint32_t count, std::uint32_t& bytesRead, bool abort,
                  std::uintptr_t& context) override;
  // Moves forward only, within the current stream, using the context that backupRead() began.
  bool backupSeek(ProcAddress fn, Handle file, std::uint64_t count, std::uint64_t& seeked,
                  std::uintptr_t& context) override;
  // The returned count leaves out the NUL that ends the list, while buffer includes it: for the
  // names "a" and "b" the count is 4 and buffer has 5 characters.
  std::uint32_t getPrivateProfileSectionNames(std::u16string_view file, std::size_t capacity,
                                              std::u16string& buffer) override;
  std::uint32_t getPrivateProfileSection(std::u16string_view section, std::u16string_view file, std::size_t capacity,
                                         std::u16string& buffer) override;
  bool writePrivateProfileString(std::u16string_view section, std::u16string_view key, std::u16string_view value,
                                 std::u16string_view file) override;

  // ProcessApi (Win32Processes.cpp)
  Handle openProcess(std::uint32_t access, std::uint32_t processId) override;
  // The address belongs to the other process and must not be dereferenced here. The handle needs
  // the PROCESS_VM_READ right from openProcess().
  bool readProcessMemory(Handle process, Address address, void* buffer, std::size_t count, std::size_t& read) override;
  bool setPriorityClass(Handle process, std::uint32_t priorityClass) override;
  bool terminateProcess(Handle process, std::uint32_t exitCode) override;
  // The snapshot is a fixed picture of the moment it was taken; release it with closeHandle().
  Handle createToolhelp32Snapshot(ProcAddress fn, std::uint32_t flags, std::uint32_t processId) override;
  // width must match the function behind fn, because the wide and ANSI forms fill structures of
  // different layout.
  bool process32(ProcAddress fn, CharWidth width, Handle snapshot, ProcessEntry& entry) override;
  bool module32(ProcAddress fn, CharWidth width, Handle snapshot, ModuleEntry& entry) override;
  // The system does not report an array that is too small, so a completely filled one may be
  // missing processes; retry with more room.
  bool enumProcesses(ProcAddress fn, std::uint32_t* ids, std::size_t capacity, std::size_t& returned) override;
  // The process may load modules between two calls, so a size learned from needed can already be
  // too small at the next one.
  bool enumProcessModules(ProcAddress fn, Handle process, Address* modules, std::size_t capacity,
                          std::size_t& needed) override;
  bool getModuleBaseName(ProcAddress fn, Handle process, Address module, std::size_t capacity,
                         std::u16string& out) override;
  bool getModuleFileNameEx(ProcAddress fn, Handle process, Address module, std::size_t capacity,
                           std::u16string& out) override;
  bool getModuleInformation(ProcAddress fn, Handle process, Address module, ModuleInfo& out) override;

  // RegistryApi (Win32Registry.cpp)
  KeyHandle rootKey(RootKey root) override;
  // Every key opened here or by createKey() must be given back with closeKey().
  RegResult openKey(KeyHandle parent, std::u16string_view subkey, std::uint32_t access, KeyHandle& out) override;
  RegResult createKey(KeyHandle parent, std::u16string_view subkey, std::uint32_t access, KeyHandle& out,
                      bool& created) override;
  RegResult closeKey(KeyHandle key) override;
  RegResult queryInfoKey(KeyHandle key, std::uint32_t& subkeys, std::uint32_t& values) override;
  // Indexes count from 0 and shift when a value is deleted, so a loop that deletes while it
  // enumerates should run from the highest index down.
  RegResult enumValue(KeyHandle key, std::uint32_t index, std::size_t nameCapacity, std::size_t dataCapacity,
                      RegistryEntry& out) override;
  RegResult enumKey(KeyHandle key, std::uint32_t index, std::size_t nameCapacity, std::u16string& out) override;
  // Text stored in the registry need not end with a NUL, so go by the size of data and not by a
  // terminator.
  RegResult queryValue(KeyHandle key, std::u16string_view name, std::size_t capacity, std::uint32_t& type,
                       std::vector<std::uint8_t>& data) override;
  // size counts bytes, and for text it should include the final NUL: "ab" in UTF-16 takes 6.
  RegResult setValue(KeyHandle key, std::u16string_view name, std::uint32_t type, const std::uint8_t* data,
                     std::size_t size) override;
  RegResult deleteValue(KeyHandle key, std::u16string_view name) override;
  // The NT family refuses to delete a key that still has subkeys, so the subkeys must go first.
  RegResult deleteKey(KeyHandle parent, std::u16string_view subkey) override;

 private:
  // Set by the constructor and not freed here; the module must stay loaded because the bound wide
  // calls run through it.
  ModuleHandle layerForUnicode_;
};

}  // namespace purgant::os
