// FakeWindows: construction, handles, version, libraries, folders, accounts, threads,
// time, messages, resources and code pages.
#include <chrono>
#include <thread>

#include "base/Text.h"
#include "os/fake/FakeInternal.h"

namespace purgant::fake {

using os::Handle;

// Grows the buffer when the field reaches past its end, filling any gap with zeros, and otherwise
// overwrites in place. The low byte goes first: writing 0x1234 at offset 4 of an empty vector
// leaves six bytes, 00 00 00 00 34 12.
void putLe16(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint16_t value) {
  if (bytes.size() < offset + 2) bytes.resize(offset + 2);
  bytes[offset] = static_cast<std::uint8_t>(value);
  bytes[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

void putLe32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value) {
  if (bytes.size() < offset + 4) bytes.resize(offset + 4);
  // Byte i takes bits 8*i to 8*i+7, so 0x11223344 is stored as 44 33 22 11 whatever the byte order
  // of the host.
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void putLe64(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint64_t value) {
  if (bytes.size() < offset + 8) bytes.resize(offset + 8);
  for (int i = 0; i < 8; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

FakeWindows::FakeWindows() {
  // No branch of setVersion tests for this name; it reaches the final else, which gives NT 6.1.
  setVersion("default");
  windowsDir_ = u"C:\\WINDOWS";
  systemDir_ = u"C:\\WINDOWS\\system32";
  tempPath_ = u"C:\\TEMP\\";
  specialFolders_[os::CSIDL_PROGRAM_FILES] = u"C:\\Program Files";
  specialFolders_[os::CSIDL_PROFILE] = u"C:\\Documents and Settings\\tester";
  specialFolders_[os::CSIDL_INTERNET_CACHE] =
      u"C:\\Documents and Settings\\tester\\Local Settings\\Temporary Internet Files";
  specialFolders_[os::CSIDL_COOKIES] = u"C:\\Documents and Settings\\tester\\Cookies";
  specialFolders_[os::CSIDL_COMMON_APPDATA] = u"C:\\Documents and Settings\\All Users\\Application Data";
  userName_ = u"tester";
  userPrivilege_ = 2;  // USER_PRIV_ADMIN
  addDrive(u'C', os::DRIVE_FIXED);
  addDirectory(u"C:\\WINDOWS\\system32");
  addDirectory(u"C:\\TEMP");
}

FakeWindows::~FakeWindows() {
  // Threads started through the seam must not outlive the object they call into.
  std::vector<std::shared_ptr<ThreadState>> threads;
  {
    // The lock covers only the collecting. A thread body still running may call into this object
    // and need m_, so waiting below with it held would deadlock.
    std::lock_guard l(m_);
    for (auto& [h, object] : handles_) {
      if (object->thread) threads.push_back(object->thread);
    }
  }
  for (auto& t : threads) {
    std::unique_lock lock(t->mutex);
    // The predicate covers a thread that finished before the wait began; its notification has
    // already gone by.
    t->done.wait(lock, [&] { return t->finished; });
  }
}

// Takes shared ownership and files the object under a fresh number. Numbers rise in steps of 4
// from 0x100 (0x100, 0x104, ...), which leaves 0 free to mean failure.
Handle FakeWindows::newHandle(std::shared_ptr<HandleObject> object) {
  const Handle h = nextHandle_;
  nextHandle_ += 4;
  handles_[h] = std::move(object);
  return h;
}

// The raw pointer is good only while the entry stays in handles_, so use it under m_ and copy out
// what is needed before unlocking.
FakeWindows::HandleObject* FakeWindows::handle(Handle h) {
  const auto it = handles_.find(h);
  return it == handles_.end() ? nullptr : it->second.get();
}

void FakeWindows::closeHandle(Handle h) {
  std::lock_guard l(m_);
  // Drops only the table's reference. A running thread holds its own reference to its ThreadState
  // and carries on; an unknown handle is ignored.
  handles_.erase(h);
}

// ------------------------------------------------------------------------- version
void FakeWindows::setVersion(const std::string& name) {
  std::lock_guard l(m_);
  if (name == "win98") {
    version_ = {4, 10, 2222, os::kPlatformWin9x};
  } else if (name == "nt40") {
    version_ = {4, 0, 1381, os::kPlatformNt};
  } else if (name == "winxp") {
    version_ = {5, 1, 2600, os::kPlatformNt};
  } else {
    // Any unrecognised name ends here rather than failing.
    version_ = {6, 1, 7601, os::kPlatformNt};
  }
}

bool FakeWindows::getVersionEx(os::VersionInfo& out) {
  std::lock_guard l(m_);
  if (versionFails_) return false;
  out = version_;
  return true;
}

// ------------------------------------------------------------------------ libraries
void FakeWindows::removeExport(const std::u16string& library, const std::string& function) {
  std::lock_guard l(m_);
  // The library name is folded to upper case to match the names in libraries_; the function name
  // stays case-sensitive, as in GetProcAddress.
  removedExports_.insert({toUpper(library), function});
}

void FakeWindows::removeLibrary(const std::u16string& library) {
  std::lock_guard l(m_);
  // Affects later loads only: a module handle already given out keeps resolving its exports.
  removedLibraries_.insert(toUpper(library));
}

// Expects the library name in upper case, as libraries_ holds it. Removed exports are checked
// first, so a test's removal beats the version rules below.
bool FakeWindows::hasExport(const std::u16string& library, const std::string& function) const {
  if (removedExports_.count({library, function})) return false;
  const bool nt = version_.platformId == os::kPlatformNt;
  const bool nt4 = nt && version_.major == 4;
  const bool win9x = version_.platformId == os::kPlatformWin9x;
  if (library == u"KERNEL32.DLL") {
    static const std::set<std::string> toolHelpAnsi = {"CreateToolhelp32Snapshot", "Process32First", "Process32Next",
                                                       "Module32First", "Module32Next"};
    static const std::set<std::string> toolHelpWide = {"Process32FirstW", "Process32NextW", "Module32FirstW",
                                                       "Module32NextW"};
    // Together these two lines give NT 4.0 neither form, Windows 9x the ANSI form only, and NT 5
    // and later both.
    if (toolHelpAnsi.count(function)) return !nt4;
    if (toolHelpWide.count(function)) return nt && !nt4;
    // Also exported on Windows 9x, where the lookup succeeds but getLongPathName then rejects the
    // address as a stub.
    if (function == "GetLongPathNameW") return !nt4;
    if (function == "BackupRead" || function == "BackupSeek") return nt;
    return false;
  }
  if (library == u"PSAPI.DLL") {
    static const std::set<std::string> psapi = {"EnumProcesses", "EnumProcessModules", "GetModuleBaseNameW",
                                                "GetModuleFileNameExW", "GetModuleInformation"};
    return nt && psapi.count(function);
  }
  if (library == u"SHELL32.DLL") return function == "SHGetSpecialFolderPathW";
  if (library == u"UNICOWS.DLL") return function == "SHGetSpecialFolderPathW" || function == "GetLongPathNameW";
  if (library == u"NETAPI32.DLL") {
    return !win9x && (function == "NetUserGetInfo" || function == "NetApiBufferFree");
  }
  return false;
}

os::ModuleHandle FakeWindows::loadSystemLibrary(std::u16string_view name) {
  std::lock_guard l(m_);
  const std::u16string upper = toUpper(name);
  // Logged before any check, so loadedLibraries() also shows attempts that fail.
  loadedLibraries_.push_back(upper);
  static const std::set<std::u16string> known = {u"KERNEL32.DLL", u"PSAPI.DLL", u"SHELL32.DLL", u"NETAPI32.DLL"};
  if (!known.count(upper) || removedLibraries_.count(upper)) return 0;
  if (upper == u"PSAPI.DLL" && version_.platformId != os::kPlatformNt) return 0;
  if (upper == u"NETAPI32.DLL" && version_.platformId != os::kPlatformNt) return 0;
  // Each successful load gets its own handle, even for a library already loaded, so freeing one
  // leaves the others valid.
  const os::ModuleHandle h = nextModule_;
  nextModule_ += 0x10000;
  libraries_[h] = upper;
  return h;
}

void FakeWindows::freeLibrary(os::ModuleHandle module) {
  std::lock_guard l(m_);
  // Entries in procs_ stay, so an address obtained earlier still has a name after its library is
  // freed.
  libraries_.erase(module);
}

os::ProcAddress FakeWindows::getProcAddress(os::ModuleHandle module, const char* name) {
  std::lock_guard l(m_);
  const auto it = libraries_.find(module);
  if (it == libraries_.end() || !name || !hasExport(it->second, name)) return 0;
  // An address is the position in procs_ plus one, keeping 0 for failure. Asking again for the
  // same library and function returns the same address: the first distinct lookup gives 1, the
  // next 2, and a repeat of the first gives 1 again.
  for (std::size_t i = 0; i < procs_.size(); ++i) {
    if (procs_[i].first == it->second && procs_[i].second == name) return i + 1;
  }
  procs_.emplace_back(it->second, name);
  return procs_.size();
}

os::ModuleHandle FakeWindows::layerForUnicode() {
  std::lock_guard l(m_);
  // Checked ahead of the cached handle, so a later change of version or a removal takes effect
  // even after the layer was handed out.
  if (version_.platformId != os::kPlatformWin9x || removedLibraries_.count(u"UNICOWS.DLL")) return 0;
  if (layer_ == 0) {
    // Drawn from the same counter as loadSystemLibrary, so the two cannot hand out the same
    // handle.
    layer_ = nextModule_;
    nextModule_ += 0x10000;
    libraries_[layer_] = u"UNICOWS.DLL";
  }
  return layer_;
}

// Judges by the library the address came from: on Windows 9x the same function name is a stub from
// SHELL32.DLL or KERNEL32.DLL but works from UNICOWS.DLL. The version is the one set at the time
// of the call.
bool FakeWindows::isWindows9xStub(os::ProcAddress fn) const {
  return version_.platformId == os::kPlatformWin9x && fn != 0 && fn <= procs_.size() &&
         procs_[fn - 1].first != u"UNICOWS.DLL";
}

std::string FakeWindows::procName(os::ProcAddress fn) const {
  // The empty name for an invalid address makes the callers' name comparisons fail, so they need
  // no range check of their own.
  if (fn == 0 || fn > procs_.size()) return {};
  return procs_[fn - 1].second;
}

// -------------------------------------------------------------------------- folders
void FakeWindows::setFolder(int csidl, std::optional<std::u16string> path) {
  std::lock_guard l(m_);
  // Storing an empty optional makes the lookup of this folder fail, just as if it had no entry.
  specialFolders_[csidl] = std::move(path);
}

void FakeWindows::setLongPathName(const std::u16string& shortPath, const std::u16string& longPath) {
  std::lock_guard l(m_);
  longNames_[toUpper(shortPath)] = longPath;
}

std::optional<std::u16string> FakeWindows::getWindowsDirectory() {
  std::lock_guard l(m_);
  return windowsDir_;
}

std::optional<std::u16string> FakeWindows::getSystemDirectory() {
  std::lock_guard l(m_);
  return systemDir_;
}

std::optional<std::u16string> FakeWindows::getTempPath() {
  std::lock_guard l(m_);
  return tempPath_;
}

bool FakeWindows::shGetSpecialFolderPath(os::ProcAddress fn, int csidl, std::u16string& out) {
  std::lock_guard l(m_);
  // The address must have been resolved for this very function; one for another export fails here,
  // as does a Windows 9x stub.
  if (procName(fn) != "SHGetSpecialFolderPathW" || isWindows9xStub(fn)) return false;
  const auto it = specialFolders_.find(csidl);
  if (it == specialFolders_.end() || !it->second) return false;
  out = *it->second;
  return true;
}

bool FakeWindows::getLongPathName(os::ProcAddress fn, std::u16string_view path, std::u16string& out) {
  std::lock_guard l(m_);
  if (procName(fn) != "GetLongPathNameW" || isWindows9xStub(fn)) return false;
  // Configured names come first and need no file behind them. Any other path must exist in the
  // fake and is returned exactly as passed, not in the case it was created with.
  const auto it = longNames_.find(toUpper(path));
  if (it != longNames_.end()) {
    out = it->second;
    return true;
  }
  if (!findFile(path)) return false;
  out = std::u16string(path);
  return true;
}

std::u16string FakeWindows::getModuleFileName() {
  std::lock_guard l(m_);
  return moduleFileName_;
}

std::u16string FakeWindows::getCommandLine() {
  std::lock_guard l(m_);
  return commandLine_;
}

// ------------------------------------------------------------------------- accounts
void FakeWindows::setUser(std::optional<std::u16string> name, std::optional<std::uint32_t> privilege, bool elevated) {
  std::lock_guard l(m_);
  userName_ = std::move(name);
  // Independent of the name: with a name but no privilege, getUserName succeeds while
  // netUserPrivilege returns nothing.
  userPrivilege_ = privilege;
  elevated_ = elevated;
}

std::optional<std::u16string> FakeWindows::getUserName() {
  std::lock_guard l(m_);
  return userName_;
}

std::optional<std::uint32_t> FakeWindows::netUserPrivilege(os::ProcAddress getInfo, os::ProcAddress bufferFree,
                                                           std::u16string_view user) {
  std::lock_guard l(m_);
  // Both entry points are required, so a test that removes either export makes the whole query
  // fail.
  if (procName(getInfo) != "NetUserGetInfo" || procName(bufferFree) != "NetApiBufferFree") return std::nullopt;
  if (!userName_ || !equalsNoCase(*userName_, user)) return std::nullopt;
  return userPrivilege_;
}

bool FakeWindows::isProcessElevated() {
  std::lock_guard l(m_);
  return elevated_;
}

void FakeWindows::setPrivilegeResult(const std::u16string& name, PrivilegeResult result) {
  std::lock_guard l(m_);
  privilegeResults_[name] = result;
}

os::SystemApi::PrivilegeResult FakeWindows::enablePrivilege(std::u16string_view name, std::uint32_t tokenAccess) {
  std::lock_guard l(m_);
  // Recorded whatever the outcome, so a test can check the requested access even for a refused
  // privilege.
  privilegeRequests_.emplace_back(std::u16string(name), tokenAccess);
  const auto it = privilegeResults_.find(std::u16string(name));
  // A privilege without a configured result counts as enabled. Names are compared exactly, case
  // included.
  return it == privilegeResults_.end() ? PrivilegeResult::enabled : it->second;
}

bool FakeWindows::exitWindowsEx(std::uint32_t flags, std::uint32_t) {
  std::lock_guard l(m_);
  // Only the flags are kept; the reason is ignored.
  exitWindowsCalls_.push_back(flags);
  return exitWindowsOk_;
}

// ----------------------------------------------------------------------------- time
std::uint32_t FakeWindows::getTickCount() {
  std::lock_guard l(m_);
  // The value is read before the step is added: from 1000000 with a step of 10, successive calls
  // return 1000000, 1000010, 1000020. The unsigned counter wraps to zero past 32 bits.
  const std::uint32_t now = ticks_;
  ticks_ += tickStep_;
  return now;
}

os::LocalTime FakeWindows::getLocalTime() {
  std::lock_guard l(m_);
  return localTime_;
}

// -------------------------------------------------------------------------- threads
Handle FakeWindows::createThread(std::function<std::uint32_t()> body) {
  // Shared by the handle object and the running thread, so the handle may be closed first without
  // leaving the thread a dangling state.
  auto state = std::make_shared<ThreadState>();
  Handle h;
  {
    std::lock_guard l(m_);
    if (threadsFail_) return 0;
    auto object = std::make_shared<HandleObject>();
    object->kind = HandleObject::Kind::thread;
    object->thread = state;
    // Registered before the thread starts, so the destructor can find it and wait for it.
    h = newHandle(object);
  }
  // Detached because nothing joins it; completion is announced through ThreadState instead. The
  // body runs with neither m_ nor the state's mutex held, so it may call back into the fake.
  std::thread([state, body = std::move(body)] {
    const std::uint32_t code = body();
    std::lock_guard lock(state->mutex);
    // Set before finished and under the same mutex, so whoever sees finished also sees the final
    // exit code.
    state->exitCode = code;
    state->finished = true;
    state->done.notify_all();
  }).detach();
  return h;
}

os::WaitResult FakeWindows::waitForSingleObject(Handle h, std::uint32_t milliseconds) {
  std::shared_ptr<ThreadState> thread;
  {
    std::lock_guard l(m_);
    HandleObject* object = handle(h);
    if (!object) return os::WaitResult::failed;
    if (object->kind == HandleObject::Kind::process) {
      const auto it = processes_.find(object->processId);
      // Never blocks for a process, not even with an infinite wait: one that is running reports a
      // timeout at once, and one that has stopped or been removed counts as signalled.
      return it == processes_.end() || !it->second.running ? os::WaitResult::signalled : os::WaitResult::timeout;
    }
    if (object->kind != HandleObject::Kind::thread) return os::WaitResult::failed;
    // The copied pointer keeps the state alive if the handle is closed during the wait, and lets
    // m_ go so that other threads can use the fake meanwhile.
    thread = object->thread;
  }
  std::unique_lock lock(thread->mutex);
  // Handled apart because the constant means no limit, whereas wait_for would take it as a length
  // of time.
  if (milliseconds == os::INFINITE_WAIT) {
    thread->done.wait(lock, [&] { return thread->finished; });
    return os::WaitResult::signalled;
  }
  // Returns the predicate's value, so zero milliseconds is a plain poll, which
  // waitForMultipleObjects relies on.
  return thread->done.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return thread->finished; })
             ? os::WaitResult::signalled
             : os::WaitResult::timeout;
}

os::WaitResult FakeWindows::waitForMultipleObjects(const Handle* handles, std::size_t count, bool waitAll,
                                                   std::uint32_t milliseconds) {
  // Accepts 1 to 64 handles, the limit of the real call.
  if (count == 0 || count > 64 || !handles) return os::WaitResult::failed;
  if (!waitAll) {
    // Polls until one is signalled (tests only wait for all).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
      for (std::size_t i = 0; i < count; ++i) {
        const auto r = waitForSingleObject(handles[i], 0);
        // A failed handle ends the polling too, so a bad handle cannot keep an infinite wait
        // going.
        if (r != os::WaitResult::timeout) return r;
      }
      // Tested after a full pass, so a timeout of zero still looks at every handle once.
      if (milliseconds != os::INFINITE_WAIT && std::chrono::steady_clock::now() >= deadline) {
        return os::WaitResult::timeout;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    // Waiting in turn is enough because a finished thread stays signalled, whichever one ends
    // first.
    const auto r = waitForSingleObject(handles[i], milliseconds);
    if (r != os::WaitResult::signalled) return r;
  }
  return os::WaitResult::signalled;
}

bool FakeWindows::getExitCodeThread(Handle h, std::uint32_t& code) {
  std::shared_ptr<ThreadState> thread;
  {
    std::lock_guard l(m_);
    HandleObject* object = handle(h);
    if (!object || object->kind != HandleObject::Kind::thread) return false;
    thread = object->thread;
  }
  std::lock_guard lock(thread->mutex);
  // Does not wait for the thread; the code is the body's result only once a wait on the handle has
  // been signalled.
  code = thread->exitCode;
  return true;
}

// ------------------------------------------------------------------------- messages
bool FakeWindows::postMessage(os::WindowHandle window, std::uint32_t message, std::uintptr_t wParam,
                              std::intptr_t lParam) {
  std::lock_guard l(m_);
  posted_.push_back({window, message, wParam, lParam});
  // Wakes waitForPostedMessage, which rechecks posted_ once m_ is free.
  postedChanged_.notify_all();
  return true;
}

bool FakeWindows::waitForPostedMessage(std::uint32_t ms) {
  std::unique_lock l(m_);
  // The wait releases m_ so that postMessage can get in; the caller must not already hold this
  // recursive mutex, as only one level is released. Messages are not consumed, so one posted
  // earlier makes this return true at once.
  return postedChanged_.wait_for(l, std::chrono::milliseconds(ms), [&] { return !posted_.empty(); });
}

int FakeWindows::messageBox(os::WindowHandle owner, std::u16string_view text, const std::u16string* caption,
                            std::uint32_t type) {
  std::lock_guard l(m_);
  MessageBoxCall call{owner, std::u16string(text), std::nullopt, type};
  // Keeps a null caption distinct from an empty one in the record.
  if (caption) call.caption = *caption;
  messageBoxes_.push_back(std::move(call));
  if (messageBoxAnswer_) return *messageBoxAnswer_;
  // The low four bits select the buttons and higher bits carry icons and options, so a yes/no box
  // with a question icon, 0x24, still masks to 4 and answers IDNO.
  return (type & 0xF) == os::MB_YESNO ? os::IDNO : os::IDOK;
}

void FakeWindows::setResource(const std::u16string& type, const std::u16string& name, std::vector<std::uint8_t> bytes) {
  std::lock_guard l(m_);
  // Type and name are both folded to upper case here and in loadResource, so lookups ignore case.
  // Setting the same pair again replaces the bytes.
  resources_[{toUpper(type), toUpper(name)}] = std::move(bytes);
}

std::optional<std::vector<std::uint8_t>> FakeWindows::loadResource(std::u16string_view type, std::u16string_view name) {
  std::lock_guard l(m_);
  const auto it = resources_.find({toUpper(type), toUpper(name)});
  if (it == resources_.end()) return std::nullopt;
  return it->second;
}

// ----------------------------------------------------------------------- code pages
// The fake's ANSI code page is Latin-1; with the double-byte setting every character above
// 0x7F takes two bytes, as in the East Asian code pages.
std::optional<std::u16string> FakeWindows::ansiToWide(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  // The loop variable is unsigned on purpose: byte 0xE9 becomes U+00E9, where a signed char would
  // be sign-extended to 0xFFE9.
  for (unsigned char c : text) out.push_back(c);
  return out;
}

std::optional<std::string> FakeWindows::wideToAnsi(std::u16string_view text, std::size_t capacity) {
  std::lock_guard l(m_);
  std::string out;
  for (char16_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (doubleByte_) {
      out.push_back(static_cast<char>(0x81));
      // The trail byte is the low byte of the character, except that 0x40 replaces it when its low
      // seven bits are zero, so it can never be a NUL. U+00E9 gives 81 E9, while U+0100 gives 81
      // 40.
      out.push_back(static_cast<char>(c & 0x7F ? c & 0xFF : 0x40));
    } else {
      // Works per UTF-16 unit, so a surrogate pair becomes two question marks.
      out.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
    }
  }
  // The capacity includes the terminating NUL, though the result does not hold one: "abc" needs 4.
  // Text that does not fit yields nothing rather than a shortened string.
  if (out.size() + 1 > capacity) return std::nullopt;
  return out;
}

}  // namespace purgant::fake
