// PlatformServices: folder and file-system queries.
//
// Each folder query owns one buffer; its text stays valid until the same query runs again.
// No query returns a trailing backslash, so callers append names that begin with one.
#include "control/PlatformServices.h"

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

const std::u16string* PlatformServices::windowsDirectory() {
  return systemFolder(os_.getWindowsDirectory(), folders_[windowsSlot]);
}

const std::u16string* PlatformServices::systemDirectory() {
  return systemFolder(os_.getSystemDirectory(), folders_[systemSlot]);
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

const std::u16string* PlatformServices::programFilesFolder() {
  return specialFolder(os_, specialFolderFunction_, os::CSIDL_PROGRAM_FILES, folders_[programFilesSlot]);
}

const std::u16string* PlatformServices::profileFolder() {
  return specialFolder(os_, specialFolderFunction_, os::CSIDL_PROFILE, folders_[profileSlot]);
}

const std::u16string* PlatformServices::cookiesFolder() {
  return specialFolder(os_, specialFolderFunction_, os::CSIDL_COOKIES, folders_[cookiesSlot]);
}

const std::u16string* PlatformServices::internetCacheFolder() {
  return specialFolder(os_, specialFolderFunction_, os::CSIDL_INTERNET_CACHE, folders_[cacheSlot]);
}

const std::u16string* PlatformServices::tempDirectory() {
  std::u16string& buffer = folders_[tempSlot];
  buffer.clear();
  const std::optional<std::u16string> temp = os_.getTempPath();
  if (!temp || !fitsPathBuffer(*temp)) return nullptr;
  if (windowsNT4_) {
    // NT 4 has no long-path function; its temporary path is used as given.
    buffer = *temp;
  } else {
    std::u16string longForm;
    if (longPathFunction_ == 0 || !os_.getLongPathName(longPathFunction_, *temp, longForm) ||
        !fitsPathBuffer(longForm)) {
      return nullptr;
    }
    buffer = longForm;
  }
  // The system gives the temporary path with its trailing backslash; callers add their own.
  if (!buffer.empty() && buffer.back() == u'\\') buffer.pop_back();
  return &buffer;
}

std::int64_t PlatformServices::fileSize(const std::u16string& path) {
  const os::Handle file = os_.openFile(path, os::OpenMode::read);
  if (file == 0) return 0;
  const std::int64_t length = os_.fileLength(file);
  os_.closeFile(file);
  return length < 0 ? 0 : length;
}

int PlatformServices::platformId() {
  os::VersionInfo v;
  if (!os_.getVersionEx(v)) return 0;
  return static_cast<int>(v.platformId);
}

bool PlatformServices::isMissingOrPlainDirectory(const std::u16string& path) {
  os::FindData found;
  const os::Handle search = os_.findFirstFile(path, found);
  if (search == 0) return true;
  os_.findClose(search);
  return found.attributes == os::FILE_ATTRIBUTE_DIRECTORY;
}

}  // namespace purgant
