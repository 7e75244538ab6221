// The seam, part 1: version, libraries, folders, accounts, threads, time, messages,
// resources and code-page conversion.  Each operation mirrors one Win32 call (named in
// its comment) and keeps its meaning; only the types are portable.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/Types.h"

namespace purgant::os {

class SystemApi {
 public:
  virtual ~SystemApi() = default;

  // GetVersionExW with an OSVERSIONINFOW of 276 bytes.
  virtual bool getVersionEx(VersionInfo& out) = 0;

  // LoadLibraryW on <system directory>\name: system libraries are never taken from the
  // default search path.  0 when the library cannot be loaded.
  virtual ModuleHandle loadSystemLibrary(std::u16string_view name) = 0;
  // FreeLibrary.
  virtual void freeLibrary(ModuleHandle module) = 0;
  // GetProcAddress; 0 when the module has no such export.
  virtual ProcAddress getProcAddress(ModuleHandle module, const char* name) = 0;
  // The Microsoft Layer for Unicode (unicows.dll) the start-up bound the wide-character
  // calls from (os/WideEntryPoints.h): its module on Windows 95/98/ME; 0 on the NT family,
  // where it is never loaded, and in a program that was not bound through it.  It stays
  // loaded for the whole run: callers ask it for entry points and never free it.
  virtual ModuleHandle layerForUnicode() = 0;

  // GetWindowsDirectoryW / GetSystemDirectoryW / GetTempPathW (260 characters).
  virtual std::optional<std::u16string> getWindowsDirectory() = 0;
  virtual std::optional<std::u16string> getSystemDirectory() = 0;
  virtual std::optional<std::u16string> getTempPath() = 0;
  // SHGetSpecialFolderPathW(no owner, buffer of 260, csidl, do not create) through `fn`.
  virtual bool shGetSpecialFolderPath(ProcAddress fn, int csidl, std::u16string& out) = 0;
  // GetLongPathNameW(path, buffer, 260) through `fn`.
  virtual bool getLongPathName(ProcAddress fn, std::u16string_view path, std::u16string& out) = 0;
  // GetModuleFileNameW(NULL): the program's own path.
  virtual std::u16string getModuleFileName() = 0;
  // GetCommandLineW.
  virtual std::u16string getCommandLine() = 0;

  // GetUserNameW (room for 256 characters).
  virtual std::optional<std::u16string> getUserName() = 0;
  // NetUserGetInfo(NULL, user, 1) through `getInfo`, answering usri1_priv, and the buffer
  // released through `bufferFree`.  Empty when the call fails.
  virtual std::optional<std::uint32_t> netUserPrivilege(ProcAddress getInfo, ProcAddress bufferFree,
                                                        std::u16string_view user) = 0;
  // GetTokenInformation(TokenElevation) of the process token; false when it cannot be asked.
  virtual bool isProcessElevated() = 0;

  // OpenProcessToken(own process, tokenAccess), LookupPrivilegeValueW(NULL, name),
  // AdjustTokenPrivileges(enable that one privilege), each step's outcome reported.
  enum class PrivilegeResult { tokenNotOpened, lookupFailed, adjustFailed, notAllAssigned, enabled };
  virtual PrivilegeResult enablePrivilege(std::u16string_view name, std::uint32_t tokenAccess) = 0;
  // ExitWindowsEx.
  virtual bool exitWindowsEx(std::uint32_t flags, std::uint32_t reason) = 0;

  // GetTickCount.
  virtual std::uint32_t getTickCount() = 0;
  // GetLocalTime.
  virtual LocalTime getLocalTime() = 0;

  // CreateThread (default security and stack, runs at once); the body's result becomes the
  // thread's exit code.  0 when the thread cannot be created.
  virtual Handle createThread(std::function<std::uint32_t()> body) = 0;
  // WaitForSingleObject on a thread or process handle.
  virtual WaitResult waitForSingleObject(Handle handle, std::uint32_t milliseconds) = 0;
  // WaitForMultipleObjects; at most 64 handles.
  virtual WaitResult waitForMultipleObjects(const Handle* handles, std::size_t count, bool waitAll,
                                            std::uint32_t milliseconds) = 0;
  // GetExitCodeThread.
  virtual bool getExitCodeThread(Handle thread, std::uint32_t& code) = 0;
  // CloseHandle, for every kind of kernel handle the seam gives out.
  virtual void closeHandle(Handle handle) = 0;

  // PostMessageW.
  virtual bool postMessage(WindowHandle window, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) = 0;
  // MessageBoxW; a null caption gives the system's default caption.  Returns the button.
  virtual int messageBox(WindowHandle owner, std::u16string_view text, const std::u16string* caption,
                         std::uint32_t type) = 0;

  // FindResourceW/LoadResource/SizeofResource on the program's own module.
  virtual std::optional<std::vector<std::uint8_t>> loadResource(std::u16string_view type, std::u16string_view name) = 0;

  // MultiByteToWideChar(CP_ACP, 0, ...) of a whole 8-bit text.
  virtual std::optional<std::u16string> ansiToWide(std::string_view text) = 0;
  // WideCharToMultiByte(CP_ACP, 0, ...) into a buffer of `capacity` bytes (terminator
  // included); empty when the text does not fit or cannot be converted.
  virtual std::optional<std::string> wideToAnsi(std::u16string_view text, std::size_t capacity) = 0;
};

// Constants of the calls above, with the platform's names.
inline constexpr int CSIDL_INTERNET_CACHE = 0x20;
inline constexpr int CSIDL_COOKIES = 0x21;
inline constexpr int CSIDL_PROGRAM_FILES = 0x26;
inline constexpr int CSIDL_COMMON_APPDATA = 0x23;
inline constexpr int CSIDL_PROFILE = 0x28;
inline constexpr std::uint32_t TOKEN_ADJUST_PRIVILEGES = 0x20;
inline constexpr std::uint32_t TOKEN_QUERY = 0x8;
inline constexpr std::uint32_t EWX_REBOOT = 2;
inline constexpr std::uint32_t EWX_FORCE = 4;
inline constexpr std::uint32_t MB_OK = 0;
inline constexpr std::uint32_t MB_YESNO = 4;
inline constexpr std::uint32_t MB_ICONQUESTION = 0x20;
inline constexpr int IDOK = 1;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;
inline constexpr std::uint32_t INFINITE_WAIT = 0xFFFFFFFF;

}  // namespace purgant::os
