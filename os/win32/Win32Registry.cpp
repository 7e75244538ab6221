// RegistryApi on Win32: the wide registry functions, their codes turned into RegResult.
#include "os/win32/Win32Os.h"
#include "os/win32/Win32Support.h"

#include <algorithm>

namespace purgant::os {
using namespace win32;

namespace {

// Opens, creates, lists, reads, writes and deletes registry keys and values for callers that hold
// keys as integers. The status codes a caller can act on stay distinct, and the others become
// failed. Keys from openKey and createKey go back through closeKey, while rootKey supplies the
// predefined parents. Reads and enumerations fill a local buffer of the caller's capacity and copy
// out no more than the call reported.
RegResult toResult(LONG code) {
  switch (code) {
    case ERROR_SUCCESS: return RegResult::ok;
    case ERROR_MORE_DATA: return RegResult::moreData;
    case ERROR_NO_MORE_ITEMS: return RegResult::noMoreItems;
    case ERROR_FILE_NOT_FOUND: return RegResult::notFound;
    case ERROR_ACCESS_DENIED: return RegResult::accessDenied;
    default: return RegResult::failed;
  }
}

HKEY toKey(KeyHandle key) { return reinterpret_cast<HKEY>(key); }
KeyHandle fromKey(HKEY key) { return reinterpret_cast<KeyHandle>(key); }

// A data buffer of `capacity` bytes that is never a null pointer: with a null buffer the
// calls answer the size instead of reporting that the data does not fit.
std::vector<BYTE> dataBuffer(std::size_t capacity) { return std::vector<BYTE>(std::max<std::size_t>(capacity, 1)); }

}  // namespace

KeyHandle Win32Os::rootKey(RootKey root) {
  switch (root) {
    case RootKey::classesRoot: return fromKey(HKEY_CLASSES_ROOT);
    case RootKey::currentUser: return fromKey(HKEY_CURRENT_USER);
    case RootKey::localMachine: return fromKey(HKEY_LOCAL_MACHINE);
    case RootKey::users: return fromKey(HKEY_USERS);
    case RootKey::performanceData: return fromKey(HKEY_PERFORMANCE_DATA);
    case RootKey::currentConfig: return fromKey(HKEY_CURRENT_CONFIG);
    case RootKey::dynData: return fromKey(HKEY_DYN_DATA);
  }
  // Reached only by a value outside the enumerators; 0 is also what openKey and createKey give for
  // no key.
  return 0;
}

RegResult Win32Os::openKey(KeyHandle parent, std::u16string_view subkey, std::uint32_t access, KeyHandle& out) {
  HKEY key = nullptr;
  RegResult result = toResult(RegOpenKeyExW(toKey(parent), wide(subkey).c_str(), 0, access, &key));
  // The handle is set on failure too, so a caller never keeps an old key in `out`.
  out = result == RegResult::ok ? fromKey(key) : 0;
  return result;
}

RegResult Win32Os::createKey(KeyHandle parent, std::u16string_view subkey, std::uint32_t access, KeyHandle& out,
                             bool& created) {
  HKEY key = nullptr;
  DWORD disposition = 0;
  // An existing key is opened by the same call; the disposition tells the two cases apart. A new
  // key is non-volatile, so it survives a restart.
  RegResult result = toResult(RegCreateKeyExW(toKey(parent), wide(subkey).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                              access, nullptr, &key, &disposition));
  out = result == RegResult::ok ? fromKey(key) : 0;
  created = result == RegResult::ok && disposition == REG_CREATED_NEW_KEY;
  return result;
}

RegResult Win32Os::closeKey(KeyHandle key) { return toResult(RegCloseKey(toKey(key))); }

RegResult Win32Os::queryInfoKey(KeyHandle key, std::uint32_t& subkeys, std::uint32_t& values) {
  DWORD subkeyCount = 0;
  DWORD valueCount = 0;
  RegResult result = toResult(RegQueryInfoKeyW(toKey(key), nullptr, nullptr, nullptr, &subkeyCount, nullptr, nullptr,
                                               &valueCount, nullptr, nullptr, nullptr, nullptr));
  // On failure both counts keep the values the caller had.
  if (result == RegResult::ok) {
    subkeys = subkeyCount;
    values = valueCount;
  }
  return result;
}

RegResult Win32Os::enumValue(KeyHandle key, std::uint32_t index, std::size_t nameCapacity, std::size_t dataCapacity,
                             RegistryEntry& out) {
  std::wstring name(std::max<std::size_t>(nameCapacity, 1), L'\0');
  std::vector<BYTE> data = dataBuffer(dataCapacity);
  // Names are counted in characters and data in bytes. The name length goes in with room for the
  // terminator and comes back without it: "Version" needs a capacity of 8 and returns 7.
  DWORD nameLength = clampToDword(nameCapacity);
  DWORD dataLength = clampToDword(dataCapacity);
  DWORD type = 0;
  RegResult result =
      toResult(RegEnumValueW(toKey(key), index, name.data(), &nameLength, nullptr, &type, data.data(), &dataLength));
  // Cleared for every outcome, so the noMoreItems that ends a listing leaves an empty entry.
  out = RegistryEntry{};
  if (result == RegResult::ok) {
    out.name = fromWide(name.data(), std::min<std::size_t>(nameLength, nameCapacity));
    out.type = type;
    // The vector is cut to the bytes reported; a string value keeps its terminator if one was
    // stored.
    out.data.assign(data.begin(), data.begin() + std::min<std::size_t>(dataLength, dataCapacity));
  } else if (result == RegResult::moreData) {
    // The data did not fit, or the name did not: keep only a name that fitted (its length
    // then leaves room for the terminator); the data is left empty either way.
    if (nameLength < nameCapacity) out.name = fromWide(name.data(), nameLength);
    // The type is kept although the data is missing, so the caller can decide whether a larger
    // buffer is worth a second call.
    out.type = type;
  }
  return result;
}

// Indexes shift when a subkey is removed, so a loop that deletes while it lists must not simply
// count upwards. A name that does not fit gives moreData and an empty `out`.
RegResult Win32Os::enumKey(KeyHandle key, std::uint32_t index, std::size_t nameCapacity, std::u16string& out) {
  std::wstring name(std::max<std::size_t>(nameCapacity, 1), L'\0');
  DWORD nameLength = clampToDword(nameCapacity);
  RegResult result =
      toResult(RegEnumKeyExW(toKey(key), index, name.data(), &nameLength, nullptr, nullptr, nullptr, nullptr));
  out = result == RegResult::ok ? fromWide(name.data(), std::min<std::size_t>(nameLength, nameCapacity))
                                : std::u16string();
  return result;
}

RegResult Win32Os::queryValue(KeyHandle key, std::u16string_view name, std::size_t capacity, std::uint32_t& type,
                              std::vector<std::uint8_t>& data) {
  std::vector<BYTE> buffer = dataBuffer(capacity);
  // Goes in as the capacity and comes back as the size in bytes. On moreData the size needed is
  // not passed on, so the caller has to choose a larger capacity itself.
  DWORD length = clampToDword(capacity);
  DWORD valueType = 0;
  RegResult result =
      toResult(RegQueryValueExW(toKey(key), wide(name).c_str(), nullptr, &valueType, buffer.data(), &length));
  // Set whatever the result; it is 0 if the call did not fill it in.
  type = valueType;
  if (result == RegResult::ok) {
    data.assign(buffer.begin(), buffer.begin() + std::min<std::size_t>(length, capacity));
  } else {
    data.clear();
  }
  return result;
}

RegResult Win32Os::setValue(KeyHandle key, std::u16string_view name, std::uint32_t type, const std::uint8_t* data,
                            std::size_t size) {
  // The cast below would cut a larger size: 0x100000001 would store one byte and report success.
  // For string types `size` must already include the terminator, as nothing is appended here.
  if (size > MAXDWORD) return RegResult::failed;
  return toResult(RegSetValueExW(toKey(key), wide(name).c_str(), 0, type, data, static_cast<DWORD>(size)));
}

RegResult Win32Os::deleteValue(KeyHandle key, std::u16string_view name) {
  return toResult(RegDeleteValueW(toKey(key), wide(name).c_str()));
}

// On Windows NT systems a key that still has subkeys is not deleted, so a caller removes the
// children first.
RegResult Win32Os::deleteKey(KeyHandle parent, std::u16string_view subkey) {
  return toResult(RegDeleteKeyW(toKey(parent), wide(subkey).c_str()));
}

}  // namespace purgant::os
