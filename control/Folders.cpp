#include "control/Folders.h"

#include "os/ScopedHandle.h"

namespace purgant {

namespace {

enum FolderSlot { windowsSlot, systemSlot, programFilesSlot, profileSlot, tempSlot, cookiesSlot, cacheSlot };

// The system calls fill buffers of 260 characters; a longer answer does not fit and the
// call fails.
bool fitsPathBuffer(const std::u16string& text) { return text.size() < kPathCapacity; }

}  // namespace

namespace {

// A folder from a plain system call: null when the call fails or the answer does not fit.
const std::u16string* systemFolder(const std::optional<std::u16string>& dir, std::u16string& buffer) {
  buffer.clear();
  if (!dir || !fitsPathBuffer(*dir)) return nullptr;
  buffer = *dir;
  return &buffer;
}

}  // namespace

const std::u16string* Folders::windowsDirectory() {
  return systemFolder(os_.getWindowsDirectory(), buffers_[windowsSlot]);
}

const std::u16string* Folders::systemDirectory() {
  return systemFolder(os_.getSystemDirectory(), buffers_[systemSlot]);
}

namespace {

// SHGetSpecialFolderPathW into a slot: null without the function, empty when the call fails.
const std::u16string* specialFolder(os::Os& os, os::ProcAddress fn, int csidl, std::u16string& buffer) {
  buffer.clear();
  if (fn == 0) return nullptr;
  std::u16string found;
  if (os.shGetSpecialFolderPath(fn, csidl, found) && fitsPathBuffer(found)) buffer = found;
  return &buffer;
}

}  // namespace

const std::u16string* Folders::programFilesFolder() {
  return specialFolder(os_, platform_.specialFolderFunction(), os::CSIDL_PROGRAM_FILES, buffers_[programFilesSlot]);
}

const std::u16string* Folders::profileFolder() {
  return specialFolder(os_, platform_.specialFolderFunction(), os::CSIDL_PROFILE, buffers_[profileSlot]);
}

const std::u16string* Folders::cookiesFolder() {
  return specialFolder(os_, platform_.specialFolderFunction(), os::CSIDL_COOKIES, buffers_[cookiesSlot]);
}

const std::u16string* Folders::internetCacheFolder() {
  return specialFolder(os_, platform_.specialFolderFunction(), os::CSIDL_INTERNET_CACHE, buffers_[cacheSlot]);
}

const std::u16string* Folders::tempDirectory() {
  std::u16string& buffer = buffers_[tempSlot];
  buffer.clear();
  const std::optional<std::u16string> temp = os_.getTempPath();
  if (!temp || !fitsPathBuffer(*temp)) return nullptr;
  if (platform_.isWindowsNT4()) {
    // NT 4 has no long-path function; its temporary path is used as given.
    buffer = *temp;
  } else {
    std::u16string longForm;
    if (platform_.longPathFunction() == 0 || !os_.getLongPathName(platform_.longPathFunction(), *temp, longForm) ||
        !fitsPathBuffer(longForm)) {
      return nullptr;
    }
    buffer = longForm;
  }
  // The system gives the temporary path with its trailing backslash; callers add their own.
  if (!buffer.empty() && buffer.back() == u'\\') buffer.pop_back();
  return &buffer;
}

std::int64_t Folders::fileSize(const std::u16string& path) {
  const os::ScopedFile file(os_, os_.openFile(path, os::OpenMode::read));
  if (!file) return 0;
  const std::int64_t length = os_.fileLength(file.get());
  return length < 0 ? 0 : length;
}

bool Folders::isMissingOrPlainDirectory(const std::u16string& path) {
  os::FindData found;
  const os::ScopedSearch search(os_, os_.findFirstFile(path, found));
  if (!search) return true;
  return found.attributes == os::FILE_ATTRIBUTE_DIRECTORY;
}

}  // namespace purgant
