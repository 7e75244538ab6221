#include "os/offline/OfflineWindows.h"

#include <algorithm>

#include "base/Text.h"

namespace purgant::offline {

using Base = host::HostFilesOn<OfflineSystem>;

OfflineWindows::OfflineWindows() {
  host::HostOptions options;
  options.resolveCase = true;
  options.followLinks = false;
  options.xattrStreams = true;
  options.listEachDirectoryOnce = true;
  files().setOptions(options);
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

int OfflineWindows::messageBox(os::WindowHandle owner, std::u16string_view text, const std::u16string* caption,
                               std::uint32_t type) {
  record(OfflineChange::Kind::message, {}, toUtf8(text));
  return Base::messageBox(owner, text, caption, type);
}

// ---------------------------------------------------------------------------------- files

os::Handle OfflineWindows::openFile(std::u16string_view path, os::OpenMode mode) {
  const os::Handle h = Base::openFile(path, mode);
  if (h != 0 && mode != os::OpenMode::read && mode != os::OpenMode::backupRead) {
    std::lock_guard lock(changesMutex_);
    writing_[h] = {displayPath(path), mode == os::OpenMode::createAlways};
  }
  return h;
}

std::int64_t OfflineWindows::write(os::Handle file, const void* buffer, std::size_t count) {
  const std::int64_t n = Base::write(file, buffer, count);
  if (n > 0) {
    std::lock_guard lock(changesMutex_);
    if (const auto it = writing_.find(file); it != writing_.end()) it->second.written = true;
  }
  return n;
}

void OfflineWindows::closeFile(os::Handle file) {
  Base::closeFile(file);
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
  if (!Base::deleteFile(path)) return false;
  if (!host.ends_with(".purgant-new") && !host.ends_with(".purgant-old")) {
    record(OfflineChange::Kind::removed, host);
  }
  return true;
}

bool OfflineWindows::moveFile(std::u16string_view from, std::u16string_view to) {
  const std::string a = displayPath(from);
  if (!Base::moveFile(from, to)) return false;
  const std::string b = displayPath(to);
  if (a.ends_with(".purgant-new")) {
    record(OfflineChange::Kind::rewritten, b);
  } else if (!b.ends_with(".purgant-old") && !a.ends_with(".purgant-old")) {
    record(OfflineChange::Kind::renamed, a, b);
  }
  return true;
}

// A change at the next start of Windows is not available offline.
bool OfflineWindows::moveFileEx(std::u16string_view from, const std::u16string* to, std::uint32_t flags) {
  if (flags & os::MOVEFILE_DELAY_UNTIL_REBOOT) {
    record(OfflineChange::Kind::notApplied, displayPath(from),
           to ? "rename at the next start of Windows to " + displayPath(*to) : "removal at the next start of Windows");
    notAvailable();
    return false;
  }
  if (!to) return deleteFile(from);
  if (!(flags & os::MOVEFILE_REPLACE_EXISTING)) return moveFile(from, *to);
  const std::string a = displayPath(from), b = displayPath(*to);
  if (!Base::moveFileEx(from, to, flags)) return false;
  if (a.ends_with(".purgant-new")) {
    record(OfflineChange::Kind::rewritten, b);
  } else {
    record(OfflineChange::Kind::renamed, a, b);
  }
  return true;
}

// The Windows shell is not available offline.
int OfflineWindows::shFileOperation(std::uint32_t func, std::u16string_view from, std::u16string_view to,
                                    std::uint32_t) {
  const std::u16string_view plain = from.starts_with(u"\\\\?\\") ? from.substr(4) : from;
  record(OfflineChange::Kind::notApplied, displayPath(plain),
         func == os::FO_DELETE ? "removal by the Windows shell" : "rename by the Windows shell to " + toUtf8(to));
  notAvailable();
  return static_cast<int>(os::ERROR_NOT_AVAILABLE_OFFLINE);
}

bool OfflineWindows::writePrivateProfileString(std::u16string_view section, std::u16string_view key,
                                               std::u16string_view value, std::u16string_view file) {
  if (!Base::writePrivateProfileString(section, key, value, file)) return false;
  record(OfflineChange::Kind::rewritten, displayPath(file));
  return true;
}

// ------------------------------------------------------------------------------- registry
// Every change is recorded as not applied.

os::RegResult OfflineWindows::createKey(os::KeyHandle parent, std::u16string_view subkey, std::uint32_t access,
                                        os::KeyHandle& out, bool& created) {
  record(OfflineChange::Kind::notApplied, keyName(parent) + "\\" + toUtf8(subkey), "creation of the registry key");
  return Base::createKey(parent, subkey, access, out, created);
}

// A key is listed to find entries to change (start-up entries naming a file): that search
// is what cannot be done offline.
os::RegResult OfflineWindows::queryInfoKey(os::KeyHandle key, std::uint32_t& subkeys, std::uint32_t& values) {
  record(OfflineChange::Kind::notApplied, keyName(key), "search of the registry key");
  return Base::queryInfoKey(key, subkeys, values);
}

os::RegResult OfflineWindows::setValue(os::KeyHandle key, std::u16string_view name, std::uint32_t type,
                                       const std::uint8_t* data, std::size_t size) {
  record(OfflineChange::Kind::notApplied, keyName(key), "registry value \"" + toUtf8(name) + "\" set");
  return Base::setValue(key, name, type, data, size);
}

os::RegResult OfflineWindows::deleteValue(os::KeyHandle key, std::u16string_view name) {
  record(OfflineChange::Kind::notApplied, keyName(key), "registry value \"" + toUtf8(name) + "\" removed");
  return Base::deleteValue(key, name);
}

os::RegResult OfflineWindows::deleteKey(os::KeyHandle parent, std::u16string_view subkey) {
  record(OfflineChange::Kind::notApplied, keyName(parent) + "\\" + toUtf8(subkey), "removal of the registry key");
  return Base::deleteKey(parent, subkey);
}

}  // namespace purgant::offline
