/*
 * Answers the operating system calls of a scan that runs outside the Windows it examines. The
 * setters store what was learned from the volume, and the matching getters hand out copies under
 * one mutex. Calls that need a running Windows return a failure, mostly after notAvailable has set
 * the last error. Registry calls go to the registry given to setRegistry; without one, openKey
 * only records the name of a key under a new handle, and reading or changing returns
 * notAvailableOffline. Call setRegistry before keys are opened, since handles are passed on to it
 * unchanged.
 */
#include "os/offline/OfflineSystem.h"

#include <ctime>

#include "base/Text.h"
#include "os/host/HostFiles.h"

namespace purgant::offline {

namespace {

// Root handles are this base plus the number of the root. They lie below the handles of opened
// keys, which start at 0x7000, so keyName can tell the two apart by value.
constexpr os::KeyHandle kRootKeyBase = 0x100;
// Mere tags that getProcAddress compares; nothing is loaded behind them.
constexpr os::ModuleHandle kKernel = 0x10000, kShell = 0x20000;
// The entry points there are, by number: the host files answer the backup calls whatever
// the number, and the special folders are this part's own.
constexpr os::ProcAddress kBackupRead = 1, kBackupSeek = 2, kSpecialFolderPath = 3;

// The last return is for a value outside the enumeration and matches what keyName gives for a
// handle it does not know.
const char* rootName(os::RootKey root) {
  switch (root) {
    case os::RootKey::classesRoot: return "HKEY_CLASSES_ROOT";
    case os::RootKey::currentUser: return "HKEY_CURRENT_USER";
    case os::RootKey::localMachine: return "HKEY_LOCAL_MACHINE";
    case os::RootKey::users: return "HKEY_USERS";
    case os::RootKey::performanceData: return "HKEY_PERFORMANCE_DATA";
    case os::RootKey::currentConfig: return "HKEY_CURRENT_CONFIG";
    case os::RootKey::dynData: return "HKEY_DYN_DATA";
  }
  return "HKEY";
}

}  // namespace

// Until setVersion is called, the system presents itself as Windows 7 SP1, NT 6.1 build 7601.
OfflineSystem::OfflineSystem() : version_{6, 1, 7601, os::kPlatformNt} {}

// Uses the last error kept by the host files, so that failures of both parts are found in the same
// place. It touches no member, so it can be called with or without the lock.
void OfflineSystem::notAvailable() { host::HostFiles::setLastError(os::ERROR_NOT_AVAILABLE_OFFLINE); }

void OfflineSystem::setVersion(const os::VersionInfo& version) {
  std::lock_guard lock(mutex_);
  version_ = version;
}

// An empty optional is stored as it is, and getWindowsDirectory then reports that there is no such
// folder. The system and temporary folders work the same way.
void OfflineSystem::setWindowsDirectory(std::optional<std::u16string> path) {
  std::lock_guard lock(mutex_);
  windowsDirectory_ = std::move(path);
}

void OfflineSystem::setSystemDirectory(std::optional<std::u16string> path) {
  std::lock_guard lock(mutex_);
  systemDirectory_ = std::move(path);
}

void OfflineSystem::setTempPath(std::optional<std::u16string> path) {
  std::lock_guard lock(mutex_);
  tempPath_ = std::move(path);
}

void OfflineSystem::setFolder(int csidl, std::optional<std::u16string> path) {
  std::lock_guard lock(mutex_);
  // No path removes the entry, so shGetSpecialFolderPath fails for this folder again.
  if (path) {
    folders_[csidl] = std::move(*path);
  } else {
    folders_.erase(csidl);
  }
}

void OfflineSystem::setModuleFileName(std::u16string path) {
  std::lock_guard lock(mutex_);
  moduleFileName_ = std::move(path);
}

void OfflineSystem::setCommandLine(std::u16string line) {
  std::lock_guard lock(mutex_);
  commandLine_ = std::move(line);
}

void OfflineSystem::setResource(const std::u16string& type, const std::u16string& name,
                                std::vector<std::uint8_t> data) {
  std::lock_guard lock(mutex_);
  // Type and name are put in upper case here and in loadResource, which makes the lookup
  // independent of case. A second resource with the same type and name replaces the first.
  resources_[{toUpper(type), toUpper(name)}] = std::move(data);
}

void OfflineSystem::setRegistry(os::RegistryApi* registry) {
  // An atomic pointer, not guarded by the mutex. Each registry call loads it once into a local, so
  // that the pointer tested is the one used even if it changes meanwhile, and no lock is held
  // during the forwarded call.
  registry_ = registry;
}

void OfflineSystem::setRegistryUnavailable(std::string why) {
  std::lock_guard lock(mutex_);
  registryUnavailable_ = std::move(why);
}

// ------------------------------------------------------------------------------- system

bool OfflineSystem::getVersionEx(os::VersionInfo& out) {
  std::lock_guard lock(mutex_);
  out = version_;
  return true;
}

os::ModuleHandle OfflineSystem::loadSystemLibrary(std::u16string_view name) {
  // The name must include the extension; only case is ignored.
  if (equalsNoCase(name, u"KERNEL32.DLL")) return kKernel;
  if (equalsNoCase(name, u"SHELL32.DLL")) return kShell;
  notAvailable();
  return 0;
}

// The handles are constants, so there is nothing to release and they stay valid.
void OfflineSystem::freeLibrary(os::ModuleHandle) {}

// A function is found only in its own module and with its exact case. A null name counts as empty
// and matches none. 0 means not found, which is why the entry points are numbered from 1; the last
// error is not set here.
os::ProcAddress OfflineSystem::getProcAddress(os::ModuleHandle module, const char* name) {
  const std::string_view function = name ? name : "";
  if (module == kKernel && function == "BackupRead") return kBackupRead;
  if (module == kKernel && function == "BackupSeek") return kBackupSeek;
  if (module == kShell && function == "SHGetSpecialFolderPathW") return kSpecialFolderPath;
  return 0;
}

std::optional<std::u16string> OfflineSystem::getWindowsDirectory() {
  std::lock_guard lock(mutex_);
  return windowsDirectory_;
}

std::optional<std::u16string> OfflineSystem::getSystemDirectory() {
  std::lock_guard lock(mutex_);
  return systemDirectory_;
}

std::optional<std::u16string> OfflineSystem::getTempPath() {
  std::lock_guard lock(mutex_);
  return tempPath_;
}

// The entry point is ignored, since the folders come from setFolder. For an unknown folder, out is
// left as it was.
bool OfflineSystem::shGetSpecialFolderPath(os::ProcAddress, int csidl, std::u16string& out) {
  std::lock_guard lock(mutex_);
  const auto it = folders_.find(csidl);
  if (it == folders_.end()) return false;
  out = it->second;
  return true;
}

bool OfflineSystem::getLongPathName(os::ProcAddress, std::u16string_view path, std::u16string& out) {
  out = std::u16string(path);  // the host has no short names
  return true;
}

std::u16string OfflineSystem::getModuleFileName() {
  std::lock_guard lock(mutex_);
  return moduleFileName_;
}

std::u16string OfflineSystem::getCommandLine() {
  std::lock_guard lock(mutex_);
  return commandLine_;
}

// No Windows account runs this program.
std::optional<std::u16string> OfflineSystem::getUserName() {
  notAvailable();
  return std::nullopt;
}

std::optional<std::uint32_t> OfflineSystem::netUserPrivilege(os::ProcAddress, os::ProcAddress, std::u16string_view) {
  notAvailable();
  return std::nullopt;
}

// A plain answer, not a failure: the last error stays untouched.
bool OfflineSystem::isProcessElevated() { return false; }

os::SystemApi::PrivilegeResult OfflineSystem::enablePrivilege(std::u16string_view, std::uint32_t) {
  notAvailable();
  return PrivilegeResult::tokenNotOpened;
}

bool OfflineSystem::exitWindowsEx(std::uint32_t, std::uint32_t) {
  notAvailable();
  return false;
}

std::uint32_t OfflineSystem::getTickCount() {
  // Milliseconds since this object was made, from a clock that does not jump when the host's time
  // is set. The cast keeps 32 bits, so the count starts again at 0 after 4294967296 ms, about 49.7
  // days; take differences in unsigned arithmetic.
  const auto elapsed = std::chrono::steady_clock::now() - started_;
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

os::LocalTime OfflineSystem::getLocalTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // tm counts years from 1900 and months from 0, so 100 and 0 become 2000 and 1.
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
}

// The scan runs on the caller's thread; no thread of the offline Windows is started.
os::Handle OfflineSystem::createThread(std::function<std::uint32_t()>) {
  notAvailable();
  return 0;
}

// createThread hands out no handle, so there is nothing to wait for. Failing at once keeps a
// caller from blocking.
os::WaitResult OfflineSystem::waitForSingleObject(os::Handle, std::uint32_t) {
  notAvailable();
  return os::WaitResult::failed;
}

os::WaitResult OfflineSystem::waitForMultipleObjects(const os::Handle*, std::size_t, bool, std::uint32_t) {
  notAvailable();
  return os::WaitResult::failed;
}

bool OfflineSystem::getExitCodeThread(os::Handle, std::uint32_t&) {
  notAvailable();
  return false;
}

// No call of this class returns a handle that would need closing, so this does nothing and reports
// no error.
void OfflineSystem::closeHandle(os::Handle) {}

bool OfflineSystem::postMessage(os::WindowHandle, std::uint32_t, std::uintptr_t, std::intptr_t) {
  notAvailable();
  return false;
}

int OfflineSystem::messageBox(os::WindowHandle, std::u16string_view, const std::u16string*, std::uint32_t type) {
  // The low four bits select the buttons, and higher bits such as the icon are masked off: 0x24, a
  // Yes/No box with a question icon, gives 4 and so the answer No.
  return (type & 0xF) == os::MB_YESNO ? os::IDNO : os::IDOK;
}

std::optional<std::vector<std::uint8_t>> OfflineSystem::loadResource(std::u16string_view type,
                                                                      std::u16string_view name) {
  std::lock_guard lock(mutex_);
  const auto it = resources_.find({toUpper(type), toUpper(name)});
  if (it == resources_.end()) return std::nullopt;
  // Returns a copy, so the caller's data stays valid if the resource is replaced later.
  return it->second;
}

std::optional<std::u16string> OfflineSystem::ansiToWide(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  // The loop variable must be unsigned: byte 0xE9 becomes U+00E9, whereas a signed char would be
  // extended to 0xFFE9. Every byte has a character, so this conversion cannot fail.
  for (const unsigned char c : text) out.push_back(c);
  return out;
}

std::optional<std::string> OfflineSystem::wideToAnsi(std::u16string_view text, std::size_t capacity) {
  std::string out;
  out.reserve(text.size());
  for (const char16_t c : text) out.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
  // The capacity includes a terminating zero that is not part of the result: three characters need
  // a capacity of 4. Text that is too long is refused, not cut.
  if (out.size() + 1 > capacity) return std::nullopt;
  return out;
}

// ---------------------------------------------------------------------------- processes

os::Handle OfflineSystem::openProcess(std::uint32_t, std::uint32_t) {
  notAvailable();
  return 0;
}

bool OfflineSystem::readProcessMemory(os::Handle, os::Address, void*, std::size_t, std::size_t& read) {
  // Set even though the call fails, so that a caller who looks at the count first finds no bytes.
  // enumProcesses and enumProcessModules clear their counts for the same reason.
  read = 0;
  notAvailable();
  return false;
}

bool OfflineSystem::setPriorityClass(os::Handle, std::uint32_t) {
  notAvailable();
  return false;
}

bool OfflineSystem::terminateProcess(os::Handle, std::uint32_t) {
  notAvailable();
  return false;
}

// With no snapshot there is no list to walk, and process32 and module32 fail in the same way.
os::Handle OfflineSystem::createToolhelp32Snapshot(os::ProcAddress, std::uint32_t, std::uint32_t) {
  notAvailable();
  return 0;
}

bool OfflineSystem::process32(os::ProcAddress, os::CharWidth, os::Handle, os::ProcessEntry&) {
  notAvailable();
  return false;
}

bool OfflineSystem::module32(os::ProcAddress, os::CharWidth, os::Handle, os::ModuleEntry&) {
  notAvailable();
  return false;
}

bool OfflineSystem::enumProcesses(os::ProcAddress, std::uint32_t*, std::size_t, std::size_t& returned) {
  returned = 0;
  notAvailable();
  return false;
}

bool OfflineSystem::enumProcessModules(os::ProcAddress, os::Handle, os::Address*, std::size_t, std::size_t& needed) {
  needed = 0;
  notAvailable();
  return false;
}

bool OfflineSystem::getModuleBaseName(os::ProcAddress, os::Handle, os::Address, std::size_t, std::u16string&) {
  notAvailable();
  return false;
}

bool OfflineSystem::getModuleFileNameEx(os::ProcAddress, os::Handle, os::Address, std::size_t, std::u16string&) {
  notAvailable();
  return false;
}

bool OfflineSystem::getModuleInformation(os::ProcAddress, os::Handle, os::Address, os::ModuleInfo&) {
  notAvailable();
  return false;
}

// ----------------------------------------------------------------------------- registry
// The registry set answers; without one, a key opens as a name, so that the step that would
// read or change it can say which key it was, and the reading or the change itself is not
// available offline.

std::string OfflineSystem::keyName(os::KeyHandle key) const {
  // Root handles are computed and never stored in keys_, so they are recognised by their range.
  // The range ends at dynData, so a root numbered after it would have to extend this test.
  if (key >= kRootKeyBase && key <= kRootKeyBase + static_cast<os::KeyHandle>(os::RootKey::dynData)) {
    return rootName(static_cast<os::RootKey>(key - kRootKeyBase));
  }
  // Takes the mutex itself, and the mutex is not recursive: a caller must not hold it already.
  std::lock_guard lock(mutex_);
  const auto it = keys_.find(key);
  // A key that was closed or never opened here gives the bare "HKEY".
  return it == keys_.end() ? std::string("HKEY") : it->second;
}

// Roots need no opening and no entry in the map. Without a registry this cannot fail.
os::KeyHandle OfflineSystem::rootKey(os::RootKey root) {
  if (os::RegistryApi* registry = registry_) return registry->rootKey(root);
  return kRootKeyBase + static_cast<os::KeyHandle>(root);
}

os::RegResult OfflineSystem::openKey(os::KeyHandle parent, std::u16string_view subkey, std::uint32_t access,
                                     os::KeyHandle& out) {
  if (os::RegistryApi* registry = registry_) return registry->openKey(parent, subkey, access, out);
  // Built before the lock is taken, because keyName locks the same mutex and would otherwise
  // deadlock. Opening "Software" under the local machine root stores
  // "HKEY_LOCAL_MACHINE\Software"; an empty subkey gives the parent's name under a new handle.
  const std::string path = subkey.empty() ? keyName(parent) : keyName(parent) + "\\" + toUtf8(subkey);
  std::lock_guard lock(mutex_);
  // The number only goes up, so a closed handle is not given out again for another key. Success
  // says nothing about whether the key exists, and the access asked for is ignored.
  out = nextKey_++;
  keys_[out] = path;
  return os::RegResult::ok;
}

os::RegResult OfflineSystem::createKey(os::KeyHandle parent, std::u16string_view subkey, std::uint32_t access,
                                       os::KeyHandle& out, bool& created) {
  if (os::RegistryApi* registry = registry_) return registry->createKey(parent, subkey, access, out, created);
  // Unlike openKey this does not hand out a name, since creating a key is already a change. Both
  // outputs are cleared so that no old handle is taken for a new one.
  out = 0;
  created = false;
  return os::RegResult::notAvailableOffline;
}

os::RegResult OfflineSystem::closeKey(os::KeyHandle key) {
  if (os::RegistryApi* registry = registry_) return registry->closeKey(key);
  std::lock_guard lock(mutex_);
  // Closing an unknown handle or a root is also ok; a root is not in the map and keeps working.
  keys_.erase(key);
  return os::RegResult::ok;
}

os::RegResult OfflineSystem::queryInfoKey(os::KeyHandle key, std::uint32_t& subkeys, std::uint32_t& values) {
  if (os::RegistryApi* registry = registry_) return registry->queryInfoKey(key, subkeys, values);
  // The counts are cleared, but only the result tells this apart from a key that is really empty.
  subkeys = values = 0;
  return os::RegResult::notAvailableOffline;
}

os::RegResult OfflineSystem::enumValue(os::KeyHandle key, std::uint32_t index, std::size_t nameCapacity,
                                       std::size_t dataCapacity, os::RegistryEntry& out) {
  if (os::RegistryApi* registry = registry_) return registry->enumValue(key, index, nameCapacity, dataCapacity, out);
  // The result itself carries the reason, so the registry calls do not set the last error. The
  // output is left as it was, here and in enumKey and queryValue.
  return os::RegResult::notAvailableOffline;
}

os::RegResult OfflineSystem::enumKey(os::KeyHandle key, std::uint32_t index, std::size_t nameCapacity,
                                     std::u16string& out) {
  if (os::RegistryApi* registry = registry_) return registry->enumKey(key, index, nameCapacity, out);
  return os::RegResult::notAvailableOffline;
}

os::RegResult OfflineSystem::queryValue(os::KeyHandle key, std::u16string_view name, std::size_t capacity,
                                        std::uint32_t& type, std::vector<std::uint8_t>& data) {
  if (os::RegistryApi* registry = registry_) return registry->queryValue(key, name, capacity, type, data);
  return os::RegResult::notAvailableOffline;
}

os::RegResult OfflineSystem::setValue(os::KeyHandle key, std::u16string_view name, std::uint32_t type,
                                      const std::uint8_t* data, std::size_t size) {
  if (os::RegistryApi* registry = registry_) return registry->setValue(key, name, type, data, size);
  // Reports failure and does not drop the value silently, so the caller can tell that nothing was
  // written. The two delete calls do the same.
  return os::RegResult::notAvailableOffline;
}

os::RegResult OfflineSystem::deleteValue(os::KeyHandle key, std::u16string_view name) {
  if (os::RegistryApi* registry = registry_) return registry->deleteValue(key, name);
  return os::RegResult::notAvailableOffline;
}

os::RegResult OfflineSystem::deleteKey(os::KeyHandle parent, std::u16string_view subkey) {
  if (os::RegistryApi* registry = registry_) return registry->deleteKey(parent, subkey);
  return os::RegResult::notAvailableOffline;
}

std::string OfflineSystem::whyUnavailable(os::KeyHandle parent, std::u16string_view subkey) {
  if (os::RegistryApi* registry = registry_) return registry->whyUnavailable(parent, subkey);
  std::lock_guard lock(mutex_);
  // The key is ignored, as one reason holds for the whole registry. It is empty until
  // setRegistryUnavailable is called.
  return registryUnavailable_;
}

std::vector<std::u16string> OfflineSystem::hivesOf(os::KeyHandle parent, std::u16string_view subkey,
                                                   const std::u16string* value) {
  if (os::RegistryApi* registry = registry_) return registry->hivesOf(parent, subkey, value);
  // Without a registry there are no hives to name, so the list is empty.
  return {};
}

}  // namespace purgant::offline
