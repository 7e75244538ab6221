// SystemApi on Win32: version, libraries, folders, accounts, threads, time, messages,
// resources and code-page conversion.
#include "os/win32/Win32Os.h"
#include "os/win32/Win32Support.h"

#include <lmaccess.h>
#include <lmcons.h>

#include <climits>
#include <memory>

namespace purgant::os {
using namespace win32;

namespace {

// Answers questions about the system, the account and the running program, and covers threads,
// waits, messages, resources and text conversion. Functions passed as ProcAddress can come from
// loadSystemLibrary followed by getProcAddress, and their library must stay loaded until the last
// call through them. Texts are fetched into local buffers and handed back as copies. createThread
// gives its body to threadEntry, which frees it; the thread's handle then serves the wait
// functions and getExitCodeThread until closeHandle.
std::optional<std::u16string> folder(UINT(WINAPI* query)(LPWSTR, UINT)) {
  wchar_t buffer[MAX_PATH] = {};
  UINT length = query(buffer, MAX_PATH);
  // On success the length excludes the terminator; when the buffer is too small it is the size
  // needed, so MAX_PATH or more means nothing usable was written.
  if (length == 0 || length >= MAX_PATH) return std::nullopt;
  return fromWide(buffer, length);
}

// A wait returns its base code plus the index of the object. With a count of 3, the values 0 to 2
// and 0x80 to 0x82 are signalled; the index itself is dropped. An abandoned mutex counts as
// signalled because the waiter owns it now. WAIT_FAILED lies outside both ranges and ends as
// failed.
WaitResult toWaitResult(DWORD result, std::size_t count) {
  if (result >= WAIT_OBJECT_0 && result < WAIT_OBJECT_0 + count) return WaitResult::signalled;
  if (result >= WAIT_ABANDONED_0 && result < WAIT_ABANDONED_0 + count) return WaitResult::signalled;
  if (result == WAIT_TIMEOUT) return WaitResult::timeout;
  return WaitResult::failed;
}

DWORD WINAPI threadEntry(LPVOID parameter) {
  // Takes over the object that createThread released, so the body is destroyed when the thread
  // function returns. Its result becomes the thread's exit code.
  std::unique_ptr<std::function<std::uint32_t()>> body(static_cast<std::function<std::uint32_t()>*>(parameter));
  return (*body)();
}

}  // namespace

bool Win32Os::getVersionEx(VersionInfo& out) {
  OSVERSIONINFOW info = {};
  // GetVersionExW uses this size to recognise the structure and fails without it.
  info.dwOSVersionInfoSize = sizeof info;
  if (!GetVersionExW(&info)) return false;
  out.major = info.dwMajorVersion;
  out.minor = info.dwMinorVersion;
  out.build = info.dwBuildNumber;
  out.platformId = info.dwPlatformId;
  return true;
}

ModuleHandle Win32Os::loadSystemLibrary(std::u16string_view name) {
  // A bare file name only: anything with a path part could leave the system directory.
  if (name.empty() || name.find_first_of(u"\\/:") != std::u16string_view::npos) return 0;
  // The full path keeps the library search order from picking a file of the same name elsewhere:
  // "psapi.dll" becomes, for example, "C:\Windows\System32\psapi.dll".
  std::optional<std::u16string> directory = getSystemDirectory();
  if (!directory) return 0;
  std::wstring path = wide(*directory);
  // back() needs a non-empty string, which holds because folder() returns no empty text.
  if (path.back() != L'\\') path += L'\\';
  path.append(name.begin(), name.end());
  return reinterpret_cast<ModuleHandle>(LoadLibraryW(path.c_str()));
}

void Win32Os::freeLibrary(ModuleHandle module) {
  // A module of 0 is ignored, so the result of a failed load may be passed here.
  if (module) FreeLibrary(reinterpret_cast<HMODULE>(module));
}

ProcAddress Win32Os::getProcAddress(ModuleHandle module, const char* name) {
  if (!module || !name) return 0;
  return reinterpret_cast<ProcAddress>(GetProcAddress(reinterpret_cast<HMODULE>(module), name));
}

std::optional<std::u16string> Win32Os::getWindowsDirectory() { return folder(GetWindowsDirectoryW); }

std::optional<std::u16string> Win32Os::getSystemDirectory() { return folder(GetSystemDirectoryW); }

std::optional<std::u16string> Win32Os::getTempPath() {
  wchar_t buffer[MAX_PATH] = {};
  // GetTempPathW takes the size before the buffer, the reverse of the two directory calls, so
  // folder() cannot serve it.
  DWORD length = GetTempPathW(MAX_PATH, buffer);
  if (length == 0 || length >= MAX_PATH) return std::nullopt;
  return fromWide(buffer, length);
}

bool Win32Os::shGetSpecialFolderPath(ProcAddress fn, int csidl, std::u16string& out) {
  using Function = BOOL(WINAPI*)(HWND, LPWSTR, int, BOOL);
  if (!fn) return false;
  wchar_t buffer[MAX_PATH] = {};
  // The final FALSE means that a folder that does not exist is not created. The call reports no
  // length, so the text is taken up to its NUL.
  if (!entryPoint<Function>(fn)(nullptr, buffer, csidl, FALSE)) return false;
  out = fromWideArray(buffer);
  return true;
}

bool Win32Os::getLongPathName(ProcAddress fn, std::u16string_view path, std::u16string& out) {
  using Function = DWORD(WINAPI*)(LPCWSTR, LPWSTR, DWORD);
  if (!fn) return false;
  wchar_t buffer[MAX_PATH] = {};
  DWORD length = entryPoint<Function>(fn)(wide(path).c_str(), buffer, MAX_PATH);
  // 0 is a failure, such as a path that does not exist; MAX_PATH or more is the size that would
  // have been needed.
  if (length == 0 || length >= MAX_PATH) return false;
  out = fromWide(buffer, length);
  return true;
}

std::u16string Win32Os::getModuleFileName() {
  std::wstring buffer(32768, L'\0');  // the longest path the system has
  DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  // A path that was cut returns the full buffer size and gives an empty text, as does a failure,
  // which returns 0.
  if (length >= buffer.size()) return {};
  return fromWide(buffer.data(), length);
}

std::u16string Win32Os::getCommandLine() {
  const wchar_t* line = GetCommandLineW();
  return line ? fromWide(line, wcslen(line)) : std::u16string();
}

std::optional<std::u16string> Win32Os::getUserName() {
  wchar_t buffer[UNLEN + 1] = {};
  // Counts the terminator going in and coming back, so the text is measured by its NUL instead.
  DWORD size = UNLEN + 1;
  if (!GetUserNameW(buffer, &size)) return std::nullopt;
  return fromWideArray(buffer);
}

std::optional<std::uint32_t> Win32Os::netUserPrivilege(ProcAddress getInfo, ProcAddress bufferFree,
                                                       std::u16string_view user) {
  using GetInfo = DWORD(WINAPI*)(LPCWSTR, LPCWSTR, DWORD, LPBYTE*);
  using BufferFree = DWORD(WINAPI*)(LPVOID);
  // Both functions are required up front, because the first allocates a buffer that only the
  // second can free.
  if (!getInfo || !bufferFree) return std::nullopt;
  LPBYTE buffer = nullptr;
  // Level 1 selects USER_INFO_1, the structure read below, and the null server name means the
  // local computer. The privilege is copied out before the buffer is freed.
  if (entryPoint<GetInfo>(getInfo)(nullptr, wide(user).c_str(), 1, &buffer) != 0 || !buffer) return std::nullopt;
  std::uint32_t privilege = reinterpret_cast<const USER_INFO_1*>(buffer)->usri1_priv;
  entryPoint<BufferFree>(bufferFree)(buffer);
  return privilege;
}

bool Win32Os::isProcessElevated() {
  OwnedNativeHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.receive())) return false;
  TOKEN_ELEVATION elevation = {};
  DWORD size = 0;
  // Systems before Windows Vista do not know TokenElevation, so the query fails there and the
  // answer is false.
  if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)) return false;
  return elevation.TokenIsElevated != 0;
}

SystemApi::PrivilegeResult Win32Os::enablePrivilege(std::u16string_view name, std::uint32_t tokenAccess) {
  // Closed on every return path. The destructor runs after the return value is computed, so the
  // last error read at the end is still the one from AdjustTokenPrivileges.
  OwnedNativeHandle token;
  // `tokenAccess` has to include TOKEN_ADJUST_PRIVILEGES, or the token opens but the adjustment
  // fails.
  if (!OpenProcessToken(GetCurrentProcess(), tokenAccess, token.receive())) return PrivilegeResult::tokenNotOpened;
  TOKEN_PRIVILEGES privileges = {};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!LookupPrivilegeValueW(nullptr, wide(name).c_str(), &privileges.Privileges[0].Luid)) {
    return PrivilegeResult::lookupFailed;
  }
  if (!AdjustTokenPrivileges(token.get(), FALSE, &privileges, sizeof privileges, nullptr, nullptr)) {
    return PrivilegeResult::adjustFailed;
  }
  // AdjustTokenPrivileges succeeds even when the token lacks the privilege; only the last
  // error tells.
  return GetLastError() == ERROR_NOT_ALL_ASSIGNED ? PrivilegeResult::notAllAssigned : PrivilegeResult::enabled;
}

// True means only that the shutdown or logoff has begun. On Windows NT systems a shutdown or
// restart needs the shutdown privilege, which enablePrivilege can switch on first.
bool Win32Os::exitWindowsEx(std::uint32_t flags, std::uint32_t reason) { return ExitWindowsEx(flags, reason) != 0; }

// The counter wraps to 0 after about 49.7 days, so times are compared by unsigned subtraction:
// from 0xFFFFFFF0 to 0x10 is 32 milliseconds.
std::uint32_t Win32Os::getTickCount() { return GetTickCount(); }

LocalTime Win32Os::getLocalTime() {
  SYSTEMTIME time = {};
  GetLocalTime(&time);
  return LocalTime{time.wYear, time.wMonth, time.wDay, time.wHour, time.wMinute, time.wSecond};
}

Handle Win32Os::createThread(std::function<std::uint32_t()> body) {
  // On the heap because the thread may outlive this call. If CreateThread fails, `owned` still
  // frees it.
  auto owned = std::make_unique<std::function<std::uint32_t()>>(std::move(body));
  HANDLE thread = CreateThread(nullptr, 0, threadEntry, owned.get(), 0, nullptr);
  if (!thread) return kNoHandle;
  // The thread may already have run and deleted the body; release() only forgets the pointer, and
  // nothing may use the body after this point.
  owned.release();  // the thread owns it now
  return toHandle(thread);
}

WaitResult Win32Os::waitForSingleObject(Handle handle, std::uint32_t milliseconds) {
  return toWaitResult(WaitForSingleObject(toNative(handle), milliseconds), 1);
}

WaitResult Win32Os::waitForMultipleObjects(const Handle* handles, std::size_t count, bool waitAll,
                                           std::uint32_t milliseconds) {
  // The upper limit also keeps the loop below inside the fixed array.
  if (!handles || count == 0 || count > MAXIMUM_WAIT_OBJECTS) return WaitResult::failed;
  HANDLE native[MAXIMUM_WAIT_OBJECTS];
  for (std::size_t i = 0; i < count; ++i) native[i] = toNative(handles[i]);
  return toWaitResult(WaitForMultipleObjects(static_cast<DWORD>(count), native, waitAll ? TRUE : FALSE, milliseconds),
                      count);
}

bool Win32Os::getExitCodeThread(Handle thread, std::uint32_t& code) {
  DWORD exitCode = 0;
  // A running thread reports STILL_ACTIVE (259) and the call succeeds, so wait for the thread
  // first; a body that returns 259 looks the same.
  if (!GetExitCodeThread(toNative(thread), &exitCode)) return false;
  code = exitCode;
  return true;
}

void Win32Os::closeHandle(Handle handle) {
  if (handle) CloseHandle(toNative(handle));
}

bool Win32Os::postMessage(WindowHandle window, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
  // Returns once the message is queued, so anything `lParam` points to must live until the window
  // has handled it.
  return PostMessageW(reinterpret_cast<HWND>(window), message, wParam, lParam) != 0;
}

int Win32Os::messageBox(WindowHandle owner, std::u16string_view text, const std::u16string* caption,
                        std::uint32_t type) {
  // A null caption and an empty one differ: null makes MessageBoxW show its default title. The
  // copy is a named variable so that its pointer lasts through the call.
  std::wstring captionText = caption ? wide(*caption) : std::wstring();
  return MessageBoxW(reinterpret_cast<HWND>(owner), wide(text).c_str(), caption ? captionText.c_str() : nullptr, type);
}

std::optional<std::vector<std::uint8_t>> Win32Os::loadResource(std::u16string_view type, std::u16string_view name) {
  // "#161" names a numbered resource; FindResourceW reads that form itself.
  HRSRC found = FindResourceW(nullptr, wide(name).c_str(), wide(type).c_str());
  if (!found) return std::nullopt;
  HGLOBAL loaded = LoadResource(nullptr, found);
  DWORD size = SizeofResource(nullptr, found);
  // The bytes belong to the loaded module and are not freed; the caller gets a copy.
  const auto* bytes = static_cast<const std::uint8_t*>(loaded ? LockResource(loaded) : nullptr);
  if (!bytes) return std::nullopt;
  return std::vector<std::uint8_t>(bytes, bytes + size);
}

std::optional<std::u16string> Win32Os::ansiToWide(std::string_view text) {
  if (text.empty()) return std::u16string();  // the call itself rejects a length of 0
  if (text.size() > INT_MAX) return std::nullopt;
  int length = static_cast<int>(text.size());
  // With no output buffer the call returns the characters needed. The explicit length means no
  // terminator is expected or counted, and the second call must produce exactly that number.
  int needed = MultiByteToWideChar(CP_ACP, 0, text.data(), length, nullptr, 0);
  if (needed <= 0) return std::nullopt;
  std::wstring buffer(static_cast<std::size_t>(needed), L'\0');
  if (MultiByteToWideChar(CP_ACP, 0, text.data(), length, buffer.data(), needed) != needed) return std::nullopt;
  return fromWide(buffer.data(), buffer.size());
}

std::optional<std::string> Win32Os::wideToAnsi(std::u16string_view text, std::size_t capacity) {
  // A capacity of 0 would turn the call into a size query; nothing fits in it anyway.
  if (capacity == 0 || capacity > INT_MAX || text.size() >= INT_MAX) return std::nullopt;
  // The copy supplies the terminator that the view may lack.
  std::wstring source = wide(text);
  std::string buffer(capacity, '\0');
  // The terminator is converted too, so a text fits only with room for it.
  int written = WideCharToMultiByte(CP_ACP, 0, source.c_str(), static_cast<int>(source.size() + 1), buffer.data(),
                                    static_cast<int>(capacity), nullptr, nullptr);
  if (written <= 0) return std::nullopt;
  // Drops the terminator from the count: "abc" writes 4 bytes and leaves 3, so a capacity of 4 is
  // enough and 3 fails. Characters the code page lacks become its default character without an
  // error.
  buffer.resize(static_cast<std::size_t>(written) - 1);
  return buffer;
}

}  // namespace purgant::os
