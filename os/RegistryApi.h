// The seam, part 4: the registry.  Results are the portable RegResult, not Win32 codes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "os/Types.h"

namespace purgant::os {

enum class RootKey {
  classesRoot,
  currentUser,
  localMachine,
  users,
  performanceData,
  currentConfig,
  dynData,
};

// notAvailableOffline: the registry is that of a Windows that is not running (a volume
// scanned from another system) and cannot be reached; nothing was read or changed.
// unreadable: the hive file that holds the key (a Windows scanned from another system)
// cannot be read (damaged, or not written to its end); nothing was read or changed.
enum class RegResult { ok, moreData, noMoreItems, notFound, accessDenied, failed, notAvailableOffline, unreadable };

struct RegistryEntry {
  std::u16string name;
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
};

class RegistryApi {
 public:
  virtual ~RegistryApi() = default;

  // The predefined key of a root (HKEY_LOCAL_MACHINE, ...).
  virtual KeyHandle rootKey(RootKey root) = 0;
  // RegOpenKeyExW(parent, subkey, 0, access).
  virtual RegResult openKey(KeyHandle parent, std::u16string_view subkey, std::uint32_t access, KeyHandle& out) = 0;
  // RegCreateKeyExW; `created` tells REG_CREATED_NEW_KEY from REG_OPENED_EXISTING_KEY.
  virtual RegResult createKey(KeyHandle parent, std::u16string_view subkey, std::uint32_t access, KeyHandle& out,
                              bool& created) = 0;
  virtual RegResult closeKey(KeyHandle key) = 0;
  // RegQueryInfoKeyW: number of subkeys and of values.
  virtual RegResult queryInfoKey(KeyHandle key, std::uint32_t& subkeys, std::uint32_t& values) = 0;
  // RegEnumValueW with a name buffer of `nameCapacity` characters and a data buffer of
  // `dataCapacity` bytes.  moreData: something did not fit; what did not fit is left empty.
  virtual RegResult enumValue(KeyHandle key, std::uint32_t index, std::size_t nameCapacity, std::size_t dataCapacity,
                              RegistryEntry& out) = 0;
  // RegEnumKeyExW with a name buffer of `nameCapacity` characters.
  virtual RegResult enumKey(KeyHandle key, std::uint32_t index, std::size_t nameCapacity, std::u16string& out) = 0;
  // RegQueryValueExW into a buffer of `capacity` bytes.
  virtual RegResult queryValue(KeyHandle key, std::u16string_view name, std::size_t capacity, std::uint32_t& type,
                               std::vector<std::uint8_t>& data) = 0;
  virtual RegResult setValue(KeyHandle key, std::u16string_view name, std::uint32_t type, const std::uint8_t* data,
                             std::size_t size) = 0;
  virtual RegResult deleteValue(KeyHandle key, std::u16string_view name) = 0;
  // RegDeleteKeyW: one key, directly below `parent`.
  virtual RegResult deleteKey(KeyHandle parent, std::u16string_view subkey) = 0;
  // Why `subkey` of `parent` answers notAvailableOffline or unreadable, for the scan's record
  // ("Windows 9x registry", "hive unreadable: ..."); empty where there is nothing more to say.
  virtual std::string whyUnavailable(KeyHandle /*parent*/, std::u16string_view /*subkey*/) { return {}; }
  // Where the registry is the hive files of a Windows that is not running: the files (as the
  // file part names them) that hold `subkey` of `parent`, and its value `value` where one is
  // named, so that a step on them can say which it reaches; where none holds it, the files a
  // change would go to.  Empty for a running Windows' registry.
  virtual std::vector<std::u16string> hivesOf(KeyHandle /*parent*/, std::u16string_view /*subkey*/,
                                              const std::u16string* /*value*/) {
    return {};
  }
};

inline constexpr std::uint32_t KEY_ALL_ACCESS = 0xF003F;
inline constexpr std::uint32_t KEY_READ = 0x20019;
inline constexpr std::uint32_t REG_NONE = 0;
inline constexpr std::uint32_t REG_SZ = 1;
inline constexpr std::uint32_t REG_EXPAND_SZ = 2;
inline constexpr std::uint32_t REG_BINARY = 3;
inline constexpr std::uint32_t REG_DWORD = 4;
inline constexpr std::uint32_t REG_MULTI_SZ = 7;

}  // namespace purgant::os
