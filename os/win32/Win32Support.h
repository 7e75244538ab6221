// Conversions shared by the Win32 implementation files: text, handles and function
// pointers.  Only the files of this folder include it.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "os/Types.h"

namespace purgant::os::win32 {

// A NUL-terminated copy for the wide functions (a view need not end in NUL).
inline std::wstring wide(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

// The text of a wide buffer, `length` characters long.
inline std::u16string fromWide(const wchar_t* text, std::size_t length) { return std::u16string(text, text + length); }

// The text of a fixed wide array up to its first NUL (or the whole array).
template <std::size_t N>
std::u16string fromWideArray(const wchar_t (&text)[N]) {
  std::size_t length = 0;
  while (length < N && text[length] != L'\0') ++length;
  return fromWide(text, length);
}

template <std::size_t N>
std::string fromAnsiArray(const char (&text)[N]) {
  std::size_t length = 0;
  while (length < N && text[length] != '\0') ++length;
  return std::string(text, length);
}

// Handles: 0 stands for both NULL and INVALID_HANDLE_VALUE above the seam.
inline Handle toHandle(HANDLE handle) {
  return handle == INVALID_HANDLE_VALUE ? kNoHandle : reinterpret_cast<Handle>(handle);
}
inline HANDLE toNative(Handle handle) { return reinterpret_cast<HANDLE>(handle); }

// A DWORD-sized count for calls that take one; larger requests are clamped, which the
// callers see as a short transfer.
inline DWORD clampToDword(std::size_t count) { return count > MAXDWORD ? MAXDWORD : static_cast<DWORD>(count); }

// An entry point found with GetProcAddress, as the function type it has.
template <typename Function>
Function entryPoint(ProcAddress fn) {
  return reinterpret_cast<Function>(fn);
}

// Owns a kernel handle for the length of one operation.
class OwnedNativeHandle {
 public:
  OwnedNativeHandle() = default;
  explicit OwnedNativeHandle(HANDLE handle) : handle_(handle) {}
  OwnedNativeHandle(const OwnedNativeHandle&) = delete;
  OwnedNativeHandle& operator=(const OwnedNativeHandle&) = delete;
  ~OwnedNativeHandle() {
    if (valid()) {
      DWORD error = GetLastError();  // the caller may still want the failing call's error
      CloseHandle(handle_);
      SetLastError(error);
    }
  }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  HANDLE* receive() { return &handle_; }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace purgant::os::win32
