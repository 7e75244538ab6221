#include "os/win32/WideCalls.h"

#include <array>
#include <cstddef>
#include <string>

#include "os/win32/Win32Support.h"

#include <shellapi.h>

namespace purgant::os::win32 {
namespace {

// The slots' value before binding: ends the process instead of calling through nothing.
void unbound() { ExitProcess(static_cast<UINT>(kBindFailureExitCode)); }

#ifndef _WIN64
// The "@N" of a stdcall import name: the argument bytes, each argument rounded to 4.
template <typename Result, typename... Arguments>
constexpr std::size_t argumentBytes(Result(WINAPI*)(Arguments...)) {
  return (std::size_t{0} + ... + ((sizeof(Arguments) + 3) / 4 * 4));
}
#endif

}  // namespace
}  // namespace purgant::os::win32

// The slots, under the names the import libraries give the system's own import slots, so
// that the linker takes these instead.  decltype(&::name) names the function's type only;
// it makes no reference to the system's slot.
#ifdef _WIN64
#define PURGANT_SLOT_NAME(name, bytes) "__imp_" #name
#define PURGANT_SLOT_CHECK(name, bytes)
#else
#define PURGANT_SLOT_NAME(name, bytes) "__imp__" #name "@" #bytes
#define PURGANT_SLOT_CHECK(name, bytes)                                          \
  static_assert(purgant::os::win32::argumentBytes(decltype(&::name){}) == bytes, \
                #name ": the argument bytes in WideEntryPoints.inc do not match its declaration");
#endif
#define PURGANT_WIDE_ENTRY(library, name, bytes, source)                                                    \
  extern "C" decltype(&::name) purgantSlot_##name __asm__(PURGANT_SLOT_NAME(name, bytes));                  \
  decltype(&::name) purgantSlot_##name = reinterpret_cast<decltype(&::name)>(&purgant::os::win32::unbound); \
  PURGANT_SLOT_CHECK(name, bytes)
#include "os/WideEntryPoints.inc"
#undef PURGANT_WIDE_ENTRY

namespace purgant::os::win32 {
namespace {

constexpr std::size_t kSlotCount = 0
#define PURGANT_WIDE_ENTRY(library, name, bytes, source) +1
#include "os/WideEntryPoints.inc"
#undef PURGANT_WIDE_ENTRY
    ;

// The Layer the slots were bound from (0 on the NT family).
ModuleHandle boundLayer = 0;

// The ANSI calls every Windows implements (and MultiByteToWideChar, WideCharToMultiByte,
// which Windows 95/98/ME implement in wide form too).
class AnsiLoader final : public EntryPointLoader {
 public:
  std::uint32_t getVersion() override { return GetVersion(); }

  std::u16string programFolder() override {
    char path[MAX_PATH + 1] = {};
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return {};
    std::string folder(path, length);
    const std::size_t slash = folder.find_last_of('\\');
    if (slash == std::string::npos) return {};
    folder.resize(slash);
    return widenPath(folder);
  }

  std::u16string systemFolder() override {
    char path[MAX_PATH + 1] = {};
    const UINT length = GetSystemDirectoryA(path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return {};
    std::string folder(path, length);
    while (!folder.empty() && folder.back() == '\\') folder.pop_back();
    return widenPath(folder);
  }

  ModuleHandle loadLibrary(std::u16string_view fullPath) override {
    const std::wstring path = wide(fullPath);
    BOOL lossy = FALSE;
    const int size = WideCharToMultiByte(CP_ACP, 0, path.c_str(), -1, nullptr, 0, nullptr, &lossy);
    if (size <= 0 || lossy) return 0;
    std::string ansi(static_cast<std::size_t>(size), '\0');
    if (WideCharToMultiByte(CP_ACP, 0, path.c_str(), -1, ansi.data(), size, nullptr, &lossy) != size || lossy) return 0;
    return reinterpret_cast<ModuleHandle>(LoadLibraryA(ansi.c_str()));
  }

  ProcAddress getProcAddress(ModuleHandle module, const char* name) override {
    return reinterpret_cast<ProcAddress>(GetProcAddress(reinterpret_cast<HMODULE>(module), name));
  }

 private:
  static std::u16string widenPath(const std::string& ansi) {
    const int size = MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), nullptr, 0);
    if (size <= 0) return {};
    std::wstring text(static_cast<std::size_t>(size), L'\0');
    if (MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), text.data(), size) != size)
      return {};
    return fromWide(text.data(), text.size());
  }
};

}  // namespace

BindResult bindWideCalls() {
  const std::span<const WideEntryPoint> entries = wideEntryPoints();
  std::array<ProcAddress, kSlotCount> table{};
  AnsiLoader loader;
  const BindResult result = bindWideEntryPoints(loader, entries, table);
  if (!result.ok()) return result;
  boundLayer = result.layer;
  std::size_t index = 0;
#define PURGANT_WIDE_ENTRY(library, name, bytes, source) \
  purgantSlot_##name = entryPoint<decltype(&::name)>(table[index++]);
#include "os/WideEntryPoints.inc"
#undef PURGANT_WIDE_ENTRY
  return result;
}

ModuleHandle boundLayerForUnicode() { return boundLayer; }

}  // namespace purgant::os::win32
