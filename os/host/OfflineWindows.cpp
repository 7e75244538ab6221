#include "os/host/OfflineWindows.h"

#include <algorithm>
#include <ctime>

#include "base/Text.h"
#include "os/fake/ProfileText.h"

namespace purgant::host {

namespace {

constexpr os::KeyHandle kRootKeyBase = 0x100;

const char* rootName(os::RootKey root) {
  switch (root) {
    case os::RootKey::classesRoot: return "HKEY_CLASSES_ROOT";
    case os::RootKey::currentUser: return "HKEY_CURRENT_USER";
    case os::RootKey::localMachine: return "HKEY_LOCAL_MACHINE";
    case os::RootKey::users: return "HKEY_USERS";
    case os::RootKey::performanceData: return "HKEY_PERFORMANCE_DATA";
    case os::RootKey::currentConfig: return "HKEY_CURRENT_CONFIG";
    case os::RootKey::dynData: return "HKEY_DYN_DATA";
  }
  return "HKEY";
}

}  // namespace

OfflineWindows::OfflineWindows() {
  HostOptions options;
  options.resolveCase = true;
  options.followLinks = false;
  options.xattrStreams = true;
  options.listEachDirectoryOnce = true;
  setOptions(options);
}

std::vector<OfflineChange> OfflineWindows::changes(std::size_t from) const {
  std::lock_guard lock(changesMutex_);
  return {changes_.begin() + static_cast<std::ptrdiff_t>(std::min(from, changes_.size())), changes_.end()};
}

std::size_t OfflineWindows::changeCount() const {
  std::lock_guard lock(changesMutex_);
  return changes_.size();
}

void OfflineWindows::record(OfflineChange::Kind kind, std::string path, std::string detail) {
  std::lock_guard lock(changesMutex_);
  changes_.push_back({kind, std::move(path), std::move(detail)});
}

std::string OfflineWindows::displayPath(std::u16string_view path) const {
  const std::string host = locate(path);
  return host.empty() ? toUtf8(path) : host;
}

std::uint32_t OfflineWindows::getTickCount() {
  const auto elapsed = std::chrono::steady_clock::now() - started_;
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

os::LocalTime OfflineWindows::getLocalTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
}

int OfflineWindows::messageBox(os::WindowHandle, std::u16string_view text, const std::u16string*, std::uint32_t type) {
  record(OfflineChange::Kind::message, {}, toUtf8(text));
  return (type & 0xF) == os::MB_YESNO ? os::IDNO : os::IDOK;
}

// ---------------------------------------------------------------------------------- files

os::Handle OfflineWindows::openFile(std::u16string_view path, os::OpenMode mode) {
  const os::Handle h = HostWindows::openFile(path, mode);
  if (h != 0 && mode != os::OpenMode::read && mode != os::OpenMode::backupRead) {
    std::lock_guard lock(changesMutex_);
    writing_[h] = {displayPath(path), mode == os::OpenMode::createAlways};
  }
  return h;
}

std::int64_t OfflineWindows::write(os::Handle file, const void* buffer, std::size_t count) {
  const std::int64_t n = HostWindows::write(file, buffer, count);
  if (n > 0) {
    std::lock_guard lock(changesMutex_);
    if (const auto it = writing_.find(file); it != writing_.end()) it->second.written = true;
  }
  return n;
}

void OfflineWindows::closeFile(os::Handle file) {
  HostWindows::closeFile(file);
  Writing closed;
  {
    std::lock_guard lock(changesMutex_);
    const auto it = writing_.find(file);
    if (it == writing_.end()) return;
    closed = std::move(it->second);
    writing_.erase(it);
  }
  // A replacement written beside its file shows when it takes the file's place.
  if (closed.written && !closed.path.ends_with(".purgant-new")) record(OfflineChange::Kind::rewritten, closed.path);
}

bool OfflineWindows::deleteFile(std::u16string_view path) {
  const std::string host = displayPath(path);
  if (!HostWindows::deleteFile(path)) return false;
  if (!host.ends_with(".purgant-new") && !host.ends_with(".purgant-old")) {
    record(OfflineChange::Kind::removed, host);
  }
  return true;
}

bool OfflineWindows::moveFile(std::u16string_view from, std::u16string_view to) {
  const std::string a = displayPath(from);
  if (!HostWindows::moveFile(from, to)) return false;
  const std::string b = displayPath(to);
  if (a.ends_with(".purgant-new")) {
    record(OfflineChange::Kind::rewritten, b);
  } else if (!b.ends_with(".purgant-old") && !a.ends_with(".purgant-old")) {
    record(OfflineChange::Kind::renamed, a, b);
  }
  return true;
}

bool OfflineWindows::moveFileEx(std::u16string_view from, const std::u16string* to, std::uint32_t flags) {
  if (flags & os::MOVEFILE_DELAY_UNTIL_REBOOT) {
    record(OfflineChange::Kind::notApplied, displayPath(from),
           to ? "rename at the next start of Windows to " + displayPath(*to) : "removal at the next start of Windows");
    return false;
  }
  if (!to) return deleteFile(from);
  if (!(flags & os::MOVEFILE_REPLACE_EXISTING)) return moveFile(from, *to);
  const std::string a = locate(from), b = locate(*to);
  if (a.empty() || b.empty() || ::rename(a.c_str(), b.c_str()) != 0) return false;
  if (a.ends_with(".purgant-new")) {
    record(OfflineChange::Kind::rewritten, b);
  } else {
    record(OfflineChange::Kind::renamed, a, b);
  }
  return true;
}

int OfflineWindows::shFileOperation(std::uint32_t func, std::u16string_view from, std::u16string_view to,
                                    std::uint32_t) {
  const std::u16string_view plain = from.starts_with(u"\\\\?\\") ? from.substr(4) : from;
  record(OfflineChange::Kind::notApplied, displayPath(plain),
         func == os::FO_DELETE ? "removal by the Windows shell" : "rename by the Windows shell to " + toUtf8(to));
  return 1;
}

std::optional<std::string> OfflineWindows::wholeText(std::u16string_view file) {
  const os::Handle h = HostWindows::openFile(file, os::OpenMode::read);
  if (h == 0) return std::nullopt;
  std::string text;
  char chunk[4096];
  std::int64_t n = 0;
  while ((n = HostWindows::read(h, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
  HostWindows::closeFile(h);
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
  const std::string text = fake::profileWithString(wholeText(file).value_or(""), section, key, value);
  const os::Handle h = HostWindows::openFile(file, os::OpenMode::createAlways);
  if (h == 0) return false;
  const bool ok = HostWindows::write(h, text.data(), text.size()) == static_cast<std::int64_t>(text.size());
  HostWindows::closeFile(h);
  if (ok) record(OfflineChange::Kind::rewritten, displayPath(file));
  return ok;
}

// ------------------------------------------------------------------------------- registry
// The volume's registry hives are not read: every key opens empty, and every change is
// recorded as not applied.

std::string OfflineWindows::keyPath(os::KeyHandle key) const {
  if (key >= kRootKeyBase && key <= kRootKeyBase + static_cast<os::KeyHandle>(os::RootKey::dynData)) {
    return rootName(static_cast<os::RootKey>(key - kRootKeyBase));
  }
  std::lock_guard lock(changesMutex_);
  const auto it = keys_.find(key);
  return it == keys_.end() ? std::string("HKEY") : it->second;
}

os::KeyHandle OfflineWindows::rootKey(os::RootKey root) { return kRootKeyBase + static_cast<os::KeyHandle>(root); }

os::RegResult OfflineWindows::openKey(os::KeyHandle parent, std::u16string_view subkey, std::uint32_t,
                                      os::KeyHandle& out) {
  const std::string path = subkey.empty() ? keyPath(parent) : keyPath(parent) + "\\" + toUtf8(subkey);
  std::lock_guard lock(changesMutex_);
  out = nextKey_++;
  keys_[out] = path;
  return os::RegResult::ok;
}

os::RegResult OfflineWindows::createKey(os::KeyHandle parent, std::u16string_view subkey, std::uint32_t,
                                        os::KeyHandle& out, bool& created) {
  record(OfflineChange::Kind::notApplied, keyPath(parent) + "\\" + toUtf8(subkey), "creation of the registry key");
  out = 0;
  created = false;
  return os::RegResult::accessDenied;
}

os::RegResult OfflineWindows::closeKey(os::KeyHandle key) {
  std::lock_guard lock(changesMutex_);
  keys_.erase(key);
  return os::RegResult::ok;
}

// A key is listed to find entries to change (start-up entries naming a file): that search
// is what cannot be done offline.
os::RegResult OfflineWindows::queryInfoKey(os::KeyHandle key, std::uint32_t& subkeys, std::uint32_t& values) {
  record(OfflineChange::Kind::notApplied, keyPath(key), "search of the registry key");
  subkeys = values = 0;
  return os::RegResult::ok;
}

os::RegResult OfflineWindows::enumValue(os::KeyHandle, std::uint32_t, std::size_t, std::size_t, os::RegistryEntry&) {
  return os::RegResult::noMoreItems;
}

os::RegResult OfflineWindows::enumKey(os::KeyHandle, std::uint32_t, std::size_t, std::u16string&) {
  return os::RegResult::noMoreItems;
}

os::RegResult OfflineWindows::queryValue(os::KeyHandle, std::u16string_view, std::size_t, std::uint32_t&,
                                         std::vector<std::uint8_t>&) {
  return os::RegResult::notFound;
}

os::RegResult OfflineWindows::setValue(os::KeyHandle key, std::u16string_view name, std::uint32_t, const std::uint8_t*,
                                       std::size_t) {
  record(OfflineChange::Kind::notApplied, keyPath(key), "registry value \"" + toUtf8(name) + "\" set");
  return os::RegResult::accessDenied;
}

os::RegResult OfflineWindows::deleteValue(os::KeyHandle key, std::u16string_view name) {
  record(OfflineChange::Kind::notApplied, keyPath(key), "registry value \"" + toUtf8(name) + "\" removed");
  return os::RegResult::accessDenied;
}

os::RegResult OfflineWindows::deleteKey(os::KeyHandle parent, std::u16string_view subkey) {
  record(OfflineChange::Kind::notApplied, keyPath(parent) + "\\" + toUtf8(subkey), "removal of the registry key");
  return os::RegResult::accessDenied;
}

}  // namespace purgant::host
