/*
 * Answers the seam's calls for a mounted volume by passing file work to HostWindows and refusing
 * what needs a running Windows. The constructor fixes the host options once. Profile calls read a
 * whole INI file into memory through wholeText and let the profile text functions work on that
 * text, and a write puts the whole file back. Registry calls share no state: they clear those of
 * their outputs that a caller might read and return one fixed result.
 */
#include "os/host/OfflineWindows.h"

#include <cstdio>
#include <ctime>

#include "base/Text.h"
#include "os/fake/ProfileText.h"

namespace purgant::host {

namespace {

// rootKey adds the root's enumerator value to this, so each root gets its own nonzero handle; an
// enumerator of 2 gives 0x102. No other registry call here looks at the handle it is given.
constexpr os::KeyHandle kRootKeyBase = 0x100;

}  // namespace

OfflineWindows::OfflineWindows() {
  HostOptions options;
  options.resolveCase = true;
  options.followLinks = false;
  options.xattrStreams = true;
  options.listEachDirectoryOnce = true;
  setOptions(options);
}

// Milliseconds since this object was made, not since the machine started. The cast keeps the low
// 32 bits, so the count returns to 0 after 4294967296 ms, about 49.7 days; take differences in
// unsigned arithmetic.
std::uint32_t OfflineWindows::getTickCount() {
  const auto elapsed = std::chrono::steady_clock::now() - started_;
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

os::LocalTime OfflineWindows::getLocalTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 become 2024 and 1.
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
}

int OfflineWindows::messageBox(os::WindowHandle, std::u16string_view, const std::u16string*, std::uint32_t type) {
  // The low four bits of the type choose the buttons and the rest choose icons and the like: 0x24
  // masks to 4, MB_YESNO, and gets "no". A question is thus declined, and other boxes are
  // acknowledged.
  return (type & 0xF) == os::MB_YESNO ? os::IDNO : os::IDOK;
}

// ---------------------------------------------------------------------------------- files

bool OfflineWindows::moveFileEx(std::u16string_view from, const std::u16string* to, std::uint32_t flags) {
  // This test comes first because a null target with the delay flag asks for a removal at the next
  // start; reaching the next check would delete the file at once.
  if (flags & os::MOVEFILE_DELAY_UNTIL_REBOOT) {
    setLastError(os::ERROR_NOT_AVAILABLE_OFFLINE);
    return false;
  }
  if (!to) return deleteFile(from);
  if (!(flags & os::MOVEFILE_REPLACE_EXISTING)) return moveFile(from, *to);
  // rename puts the source over an existing target in one step. An empty result from locate ends
  // in false before rename is called.
  const std::string a = locate(from), b = locate(*to);
  return !a.empty() && !b.empty() && ::rename(a.c_str(), b.c_str()) == 0;
}

int OfflineWindows::shFileOperation(std::uint32_t, std::u16string_view, std::u16string_view, std::uint32_t) {
  return static_cast<int>(os::ERROR_NOT_AVAILABLE_OFFLINE);
}

std::optional<std::string> OfflineWindows::wholeText(std::u16string_view file) {
  const os::Handle h = HostWindows::openFile(file, os::OpenMode::read);
  if (h == 0) return std::nullopt;
  std::string text;
  char chunk[4096];
  std::int64_t n = 0;
  while ((n = HostWindows::read(h, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
  HostWindows::closeFile(h);
  // A read error, even after some chunks arrived, discards the partial text, so callers never take
  // a truncated file for a whole one. An empty file gives an empty string, not nullopt.
  if (n < 0) return std::nullopt;
  return text;
}

std::uint32_t OfflineWindows::getPrivateProfileSectionNames(std::u16string_view file, std::size_t capacity,
                                                            std::u16string& buffer) {
  buffer.clear();
  const auto text = wholeText(file);
  return text ? fake::profileSectionNames(*text, capacity, buffer) : 0;
}

std::uint32_t OfflineWindows::getPrivateProfileSection(std::u16string_view section, std::u16string_view file,
                                                       std::size_t capacity, std::u16string& buffer) {
  buffer.clear();
  const auto text = wholeText(file);
  return text ? fake::profileSection(*text, section, capacity, buffer) : 0;
}

bool OfflineWindows::writePrivateProfileString(std::u16string_view section, std::u16string_view key,
                                               std::u16string_view value, std::u16string_view file) {
  // The new text is complete before the file is opened for writing, because createAlways starts it
  // empty.
  const std::string text = fake::profileWithString(wholeText(file).value_or(""), section, key, value);
  const os::Handle h = HostWindows::openFile(file, os::OpenMode::createAlways);
  if (h == 0) return false;
  // A short write counts as failure.
  const bool ok = HostWindows::write(h, text.data(), text.size()) == static_cast<std::int64_t>(text.size());
  HostWindows::closeFile(h);
  return ok;
}

// ------------------------------------------------------------------------------- registry
// The volume's registry hives are not read: the registry belongs to the running Windows.

os::KeyHandle OfflineWindows::rootKey(os::RootKey root) { return kRootKeyBase + static_cast<os::KeyHandle>(root); }

os::RegResult OfflineWindows::openKey(os::KeyHandle, std::u16string_view, std::uint32_t, os::KeyHandle& out) {
  // Cleared so that a caller that ignores the result does not go on with a stale handle.
  out = 0;
  return os::RegResult::notAvailableOffline;
}

os::RegResult OfflineWindows::createKey(os::KeyHandle, std::u16string_view, std::uint32_t, os::KeyHandle& out,
                                        bool& created) {
  out = 0;
  created = false;
  return os::RegResult::notAvailableOffline;
}

os::RegResult OfflineWindows::closeKey(os::KeyHandle) { return os::RegResult::notAvailableOffline; }

os::RegResult OfflineWindows::queryInfoKey(os::KeyHandle, std::uint32_t& subkeys, std::uint32_t& values) {
  subkeys = values = 0;
  return os::RegResult::notAvailableOffline;
}

os::RegResult OfflineWindows::enumValue(os::KeyHandle, std::uint32_t, std::size_t, std::size_t, os::RegistryEntry&) {
  return os::RegResult::notAvailableOffline;
}

os::RegResult OfflineWindows::enumKey(os::KeyHandle, std::uint32_t, std::size_t, std::u16string&) {
  return os::RegResult::notAvailableOffline;
}

os::RegResult OfflineWindows::queryValue(os::KeyHandle, std::u16string_view, std::size_t, std::uint32_t&,
                                         std::vector<std::uint8_t>&) {
  return os::RegResult::notAvailableOffline;
}

os::RegResult OfflineWindows::setValue(os::KeyHandle, std::u16string_view, std::uint32_t, const std::uint8_t*,
                                       std::size_t) {
  return os::RegResult::notAvailableOffline;
}

os::RegResult OfflineWindows::deleteValue(os::KeyHandle, std::u16string_view) {
  return os::RegResult::notAvailableOffline;
}

os::RegResult OfflineWindows::deleteKey(os::KeyHandle, std::u16string_view) {
  return os::RegResult::notAvailableOffline;
}

}  // namespace purgant::host
