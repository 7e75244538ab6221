// The table of wide-character entry points the Windows program binds once at start-up,
// before anything else runs, the way the Microsoft Layer for Unicode's loader libraries do.
//
// GetVersion, which every Windows implements, decides the family.  On Windows 95, 98 and ME
// most wide functions are stubs, so the entries the Layer serves come from unicows.dll,
// loaded by full path (the program's folder, then the system folder; never through the
// search order).  On the NT family unicows.dll is never loaded and every entry comes from
// the system library that exports it, loaded from the system folder.  The list itself is
// WideEntryPoints.inc; the Win32 side (os/win32/WideCalls.h) turns the bound addresses into
// the program's import slots.
//
// The binding is portable: it reaches the system only through an EntryPointLoader, which
// the Win32 side implements with the ANSI calls every Windows has.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "os/Types.h"

namespace purgant::os {

enum class SystemLibrary : std::uint8_t { kernel32, advapi32, user32, gdi32, shell32 };
inline constexpr std::size_t kSystemLibraryCount = 5;

// Where an entry comes from on Windows 95, 98 and ME.
enum class Windows9xSource : std::uint8_t {
  layer,   // unicows.dll
  system,  // the system library, as on the NT family: calls the Layer does not serve
};

struct WideEntryPoint {
  const char* name;
  SystemLibrary library;
  Windows9xSource on9x;
};

// The entries of WideEntryPoints.inc, in its order.
std::span<const WideEntryPoint> wideEntryPoints();

// "KERNEL32.DLL", "ADVAPI32.DLL", ...
std::u16string_view systemLibraryName(SystemLibrary library);

inline constexpr std::u16string_view kLayerForUnicode = u"unicows.dll";

// True for the 9x family (Windows 95, 98, ME): GetVersion's high bit.
constexpr bool isWindows9xFamily(std::uint32_t getVersion) { return (getVersion & 0x80000000u) != 0; }

// What the binding needs of the system, before anything else runs.
class EntryPointLoader {
 public:
  virtual ~EntryPointLoader() = default;
  virtual std::uint32_t getVersion() = 0;
  // The folder of the program's file and the system folder, without a trailing backslash;
  // empty when unknown.
  virtual std::u16string programFolder() = 0;
  virtual std::u16string systemFolder() = 0;
  // Loads a library by its full path only; 0 when it cannot be loaded.
  virtual ModuleHandle loadLibrary(std::u16string_view fullPath) = 0;
  virtual ProcAddress getProcAddress(ModuleHandle module, const char* name) = 0;
};

enum class BindFailure : std::uint8_t {
  none,
  layerMissing,    // 9x family: unicows.dll is in neither folder
  libraryMissing,  // a system library could not be loaded
  entryMissing,    // a library lacks an entry
};

struct BindResult {
  bool windows9x = false;
  // unicows.dll on the 9x family, loaded for the whole run; 0 on the NT family.
  ModuleHandle layer = 0;
  BindFailure failure = BindFailure::none;
  const WideEntryPoint* missing = nullptr;  // the entry that could not be bound
  bool ok() const { return failure == BindFailure::none; }
};

// Resolves every entry into `table` (one slot per entry, same order).  On failure the
// table's contents are unspecified and must not be used.
BindResult bindWideEntryPoints(EntryPointLoader& loader, std::span<const WideEntryPoint> entries,
                               std::span<ProcAddress> table);

// What the program says when the binding failed (shown as an ANSI message box): the Layer's
// message on the 9x family when the Layer is missing or lacks an entry, otherwise the
// system's own words for a missing entry point.
std::u16string bindFailureText(const BindResult& result);

// The exit code of a start-up that could not bind its entry points: the program's code for
// an unsupported Windows version.
inline constexpr int kBindFailureExitCode = -4;

}  // namespace purgant::os
