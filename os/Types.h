// Types shared by the operating-system seam and its users.
//
// Handles are opaque numbers; 0 always means "no handle" (the Win32 side maps
// INVALID_HANDLE_VALUE to 0 as well, so callers test one value).  Addresses inside another
// process are 64-bit so that the same portable code serves 32- and 64-bit processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace purgant {

// The system's path buffers (MAX_PATH): characters, terminator included.
inline constexpr std::size_t kPathCapacity = 260;

}  // namespace purgant

namespace purgant::os {

using Handle = std::uintptr_t;        // file, process, thread, snapshot, search, backup
using ModuleHandle = std::uintptr_t;  // a library loaded into this process
using ProcAddress = std::uintptr_t;   // an entry point found with getProcAddress
using KeyHandle = std::uintptr_t;     // an open registry key
using WindowHandle = std::uintptr_t;
using Address = std::uint64_t;  // an address in some process's address space

inline constexpr Handle kNoHandle = 0;

// Platform identifiers of the version query.
inline constexpr std::uint32_t kPlatformWin9x = 1;
inline constexpr std::uint32_t kPlatformNt = 2;

struct VersionInfo {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t build = 0;
  std::uint32_t platformId = 0;
};

struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

enum class WaitResult { signalled, timeout, failed };

}  // namespace purgant::os
