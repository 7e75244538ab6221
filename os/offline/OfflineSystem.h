// The system part of a Windows volume scanned from another system (purgant-scan): everything
// of the seam but its files, which HostFilesOn puts beside it.
//
// What it can answer, it answers from what the caller set: the version the volume's layout
// tells, the Windows, system and temporary folders and the special folders found on the
// volume, the program's own resources, the host's clock.  What only the running Windows has
// is not available offline, and says so by name: every process and thread call fails with
// ERROR_NOT_AVAILABLE_OFFLINE; no box is shown, no message posted, no restart asked for.
// The registry is the one set (setRegistry: the volume's hives, os/hive); without one a key
// opens as a name only, and reading or changing it answers RegResult::notAvailableOffline
// (with the reason set by setRegistryUnavailable, e.g. "Windows 9x registry").
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os/Os.h"

namespace purgant::offline {

class OfflineSystem : public os::Os {
 public:
  OfflineSystem();

  // ---- what the volume tells -----------------------------------------------------------
  void setVersion(const os::VersionInfo& version);
  void setWindowsDirectory(std::optional<std::u16string> path);
  void setSystemDirectory(std::optional<std::u16string> path);
  void setTempPath(std::optional<std::u16string> path);
  void setFolder(int csidl, std::optional<std::u16string> path);
  void setModuleFileName(std::u16string path);
  void setCommandLine(std::u16string line);
  void setResource(const std::u16string& type, const std::u16string& name, std::vector<std::uint8_t> data);
  // The registry of the volume (its hives), which answers every registry call from then on;
  // it must outlive this system.  Null: none, every registry call is not available offline.
  void setRegistry(os::RegistryApi* registry);
  // Why there is no registry, for the scan's record (whyUnavailable), where there is more to
  // say than that it is not available offline.
  void setRegistryUnavailable(std::string why);
  // The full name of an open key ("HKEY_LOCAL_MACHINE\Software\..."), for messages.
  std::string keyName(os::KeyHandle key) const;

  // ---- system --------------------------------------------------------------------------
  bool getVersionEx(os::VersionInfo& out) override;
  // KERNEL32.DLL (the backup entry points, which the host files answer) and SHELL32.DLL
  // (the special folders); no other library.
  os::ModuleHandle loadSystemLibrary(std::u16string_view name) override;
  void freeLibrary(os::ModuleHandle module) override;
  // No Layer for Unicode is ever loaded offline.
  os::ModuleHandle layerForUnicode() override { return 0; }
  os::ProcAddress getProcAddress(os::ModuleHandle module, const char* name) override;
  std::optional<std::u16string> getWindowsDirectory() override;
  std::optional<std::u16string> getSystemDirectory() override;
  std::optional<std::u16string> getTempPath() override;
  bool shGetSpecialFolderPath(os::ProcAddress fn, int csidl, std::u16string& out) override;
  bool getLongPathName(os::ProcAddress fn, std::u16string_view path, std::u16string& out) override;
  std::u16string getModuleFileName() override;
  std::u16string getCommandLine() override;
  std::optional<std::u16string> getUserName() override;
  std::optional<std::uint32_t> netUserPrivilege(os::ProcAddress getInfo, os::ProcAddress bufferFree,
                                                std::u16string_view user) override;
  bool isProcessElevated() override;
  PrivilegeResult enablePrivilege(std::u16string_view name, std::uint32_t tokenAccess) override;
  bool exitWindowsEx(std::uint32_t flags, std::uint32_t reason) override;
  std::uint32_t getTickCount() override;
  os::LocalTime getLocalTime() override;
  os::Handle createThread(std::function<std::uint32_t()> body) override;
  os::WaitResult waitForSingleObject(os::Handle handle, std::uint32_t milliseconds) override;
  os::WaitResult waitForMultipleObjects(const os::Handle* handles, std::size_t count, bool waitAll,
                                        std::uint32_t milliseconds) override;
  bool getExitCodeThread(os::Handle thread, std::uint32_t& code) override;
  void closeHandle(os::Handle handle) override;
  bool postMessage(os::WindowHandle window, std::uint32_t message, std::uintptr_t wParam,
                   std::intptr_t lParam) override;
  // No box is shown: the answer is OK, or No to a question.
  int messageBox(os::WindowHandle owner, std::u16string_view text, const std::u16string* caption,
                 std::uint32_t type) override;
  std::optional<std::vector<std::uint8_t>> loadResource(std::u16string_view type, std::u16string_view name) override;
  // The 8-bit code page is Latin-1: each character up to U+00FF is one byte, others '?'.
  std::optional<std::u16string> ansiToWide(std::string_view text) override;
  std::optional<std::string> wideToAnsi(std::u16string_view text, std::size_t capacity) override;

  // ---- processes: none -----------------------------------------------------------------
  os::Handle openProcess(std::uint32_t access, std::uint32_t processId) override;
  bool readProcessMemory(os::Handle process, os::Address address, void* buffer, std::size_t count,
                         std::size_t& read) override;
  bool setPriorityClass(os::Handle process, std::uint32_t priorityClass) override;
  bool terminateProcess(os::Handle process, std::uint32_t exitCode) override;
  os::Handle createToolhelp32Snapshot(os::ProcAddress fn, std::uint32_t flags, std::uint32_t processId) override;
  bool process32(os::ProcAddress fn, os::CharWidth width, os::Handle snapshot, os::ProcessEntry& entry) override;
  bool module32(os::ProcAddress fn, os::CharWidth width, os::Handle snapshot, os::ModuleEntry& entry) override;
  bool enumProcesses(os::ProcAddress fn, std::uint32_t* ids, std::size_t capacity, std::size_t& returned) override;
  bool enumProcessModules(os::ProcAddress fn, os::Handle process, os::Address* modules, std::size_t capacity,
                          std::size_t& needed) override;
  bool getModuleBaseName(os::ProcAddress fn, os::Handle process, os::Address module, std::size_t capacity,
                         std::u16string& out) override;
  bool getModuleFileNameEx(os::ProcAddress fn, os::Handle process, os::Address module, std::size_t capacity,
                           std::u16string& out) override;
  bool getModuleInformation(os::ProcAddress fn, os::Handle process, os::Address module,
                            os::ModuleInfo& out) override;

  // ---- registry: the one set, or names only-------------------------------------------------------
  os::KeyHandle rootKey(os::RootKey root) override;
  os::RegResult openKey(os::KeyHandle parent, std::u16string_view subkey, std::uint32_t access,
                        os::KeyHandle& out) override;
  os::RegResult createKey(os::KeyHandle parent, std::u16string_view subkey, std::uint32_t access, os::KeyHandle& out,
                          bool& created) override;
  os::RegResult closeKey(os::KeyHandle key) override;
  os::RegResult queryInfoKey(os::KeyHandle key, std::uint32_t& subkeys, std::uint32_t& values) override;
  os::RegResult enumValue(os::KeyHandle key, std::uint32_t index, std::size_t nameCapacity, std::size_t dataCapacity,
                          os::RegistryEntry& out) override;
  os::RegResult enumKey(os::KeyHandle key, std::uint32_t index, std::size_t nameCapacity, std::u16string& out) override;
  os::RegResult queryValue(os::KeyHandle key, std::u16string_view name, std::size_t capacity, std::uint32_t& type,
                           std::vector<std::uint8_t>& data) override;
  os::RegResult setValue(os::KeyHandle key, std::u16string_view name, std::uint32_t type, const std::uint8_t* data,
                         std::size_t size) override;
  os::RegResult deleteValue(os::KeyHandle key, std::u16string_view name) override;
  os::RegResult deleteKey(os::KeyHandle parent, std::u16string_view subkey) override;
  std::string whyUnavailable(os::KeyHandle parent, std::u16string_view subkey) override;
  std::vector<std::u16string> hivesOf(os::KeyHandle parent, std::u16string_view subkey,
                                      const std::u16string* value) override;

 protected:
  // Leaves ERROR_NOT_AVAILABLE_OFFLINE for getLastError.
  static void notAvailable();

 private:
  mutable std::mutex mutex_;
  os::VersionInfo version_;
  std::optional<std::u16string> windowsDirectory_, systemDirectory_, tempPath_;
  std::map<int, std::u16string> folders_;
  std::u16string moduleFileName_, commandLine_;
  std::map<std::pair<std::u16string, std::u16string>, std::vector<std::uint8_t>> resources_;
  std::atomic<os::RegistryApi*> registry_{nullptr};
  std::string registryUnavailable_;
  std::map<os::KeyHandle, std::string> keys_;  // open keys -> full name
  os::KeyHandle nextKey_ = 0x7000;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace purgant::offline
