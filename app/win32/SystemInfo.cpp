/*
 * Asks Windows for the host's name and address and for the program's own version text, through
 * libraries that are loaded for the call and freed on return. Each function resolves its entry
 * points first and gives up with an empty result when one is missing. Results are copied into the
 * caller's own objects, because the libraries and buffers they come from are gone once the
 * function returns.
 */
#include "app/win32/SystemInfo.h"
#include "app/Startup.h"

#include <windows.h>
#include <winsock2.h>

#include <cstring>
#include <vector>

namespace purgant::app {
namespace {

// A library loaded through the seam, freed on every path.
class Library {
 public:
  Library(os::Os& os, std::u16string_view name) : os_(os), module_(os.loadSystemLibrary(name)) {}
  ~Library() {
    if (module_) os_.freeLibrary(module_);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  explicit operator bool() const { return module_ != 0; }
  template <typename Fn>
  Fn function(const char* name) const {
    // Fn must match the export's real signature and calling convention, since the cast checks
    // nothing. The pointer is valid only while this object lives.
    return module_ ? reinterpret_cast<Fn>(os_.getProcAddress(module_, name)) : nullptr;
  }

 private:
  os::Os& os_;
  os::ModuleHandle module_;
};

}  // namespace

HostInfo lookUpHost(os::Os& os) {
  using GetHostByName = hostent*(WSAAPI*)(const char*);
  using GetHostName = int(WSAAPI*)(char*, int);
  using Startup = int(WSAAPI*)(WORD, WSADATA*);
  using Cleanup = int(WSAAPI*)();

  HostInfo info;
  const Library sockets(os, u"WS2_32.DLL");
  const auto getHostByName = sockets.function<GetHostByName>("gethostbyname");
  const auto getHostName = sockets.function<GetHostName>("gethostname");
  const auto startup = sockets.function<Startup>("WSAStartup");
  const auto cleanup = sockets.function<Cleanup>("WSACleanup");
  if (!getHostByName || !getHostName || !startup || !cleanup) return info;

  WSADATA data{};
  // The first start-up serves to learn the highest version the library offers; the second asks for
  // that one. Each successful start-up is paired with its own cleanup, so a failed first call is
  // not cleaned up.
  const bool first = startup(0x0100, &data) == 0;
  const WORD highest = data.wHighVersion;
  if (first) cleanup();
  if (startup(highest, &data) == 0) {
    char name[300] = {};
    // The buffer is zeroed and one byte longer than the size passed, so the name stays terminated.
    if (getHostName(name, 299) == 0) {
      info.name = name;
      const hostent* entry = getHostByName(name);
      // Only a four-byte address fits the result; otherwise the name is kept and the address stays
      // 0.0.0.0.
      if (entry && entry->h_length == 4 && entry->h_addr_list && entry->h_addr_list[0]) {
        std::memcpy(info.address.data(), entry->h_addr_list[0], 4);
      }
    }
    cleanup();
  }
  return info;
}

std::u16string ownFileVersion(os::Os& os) {
  using GetSize = DWORD(WINAPI*)(LPCWSTR, LPDWORD);
  using GetInfo = BOOL(WINAPI*)(LPCWSTR, DWORD, DWORD, LPVOID);
  using Query = BOOL(WINAPI*)(LPCVOID, LPCWSTR, LPVOID*, PUINT);

  const Library versionLibrary(os, u"VERSION.DLL");
  const auto getSize = versionLibrary.function<GetSize>("GetFileVersionInfoSizeW");
  const auto getInfo = versionLibrary.function<GetInfo>("GetFileVersionInfoW");
  const auto query = versionLibrary.function<Query>("VerQueryValueW");
  if (!getSize || !getInfo || !query) return {};

  const std::u16string self = os.getModuleFileName();
  const std::wstring path(self.begin(), self.end());
  DWORD ignored = 0;
  const DWORD size = getSize(path.c_str(), &ignored);
  if (size == 0) return {};
  std::vector<std::uint8_t> block(size);
  if (!getInfo(path.c_str(), 0, size, block.data())) return {};

  std::optional<std::array<std::uint16_t, 2>> translation;
  void* value = nullptr;
  UINT length = 0;
  // Four bytes are exactly one pair of 16-bit words. A resource listing two pairs gives 8, and
  // translation then stays empty.
  if (query(block.data(), L"\\VarFileInfo\\Translation", &value, &length) && value && length == 4) {
    const auto* words = static_cast<const WORD*>(value);
    translation = std::array<std::uint16_t, 2>{words[0], words[1]};
  }
  const std::u16string name = fileVersionQuery(translation, GetUserDefaultLangID());
  const std::wstring wideName(name.begin(), name.end());
  if (!query(block.data(), wideName.c_str(), &value, &length) || !value || length == 0) return {};
  const auto* text = static_cast<const char16_t*>(value);
  std::u16string version(text, length);
  // The length may or may not count the terminator.
  const auto nul = version.find(u'\0');
  if (nul != std::u16string::npos) version.resize(nul);
  return version;
}

}  // namespace purgant::app
