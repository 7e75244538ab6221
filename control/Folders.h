// Folder and file-system queries: the Windows, system and temporary folders, the shell's
// special folders (on systems that have the function), a file's size, and whether a path
// names a plain directory.
//
// Each folder query owns one buffer; its text stays valid until the same query runs again.
// No query returns a trailing backslash, so callers append names that begin with one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "control/Platform.h"

namespace purgant {

class Folders {
 public:
  explicit Folders(const Platform& platform) : platform_(platform), os_(platform.os()) {}
  Folders(const Folders&) = delete;
  Folders& operator=(const Folders&) = delete;

  // Each returns its own buffer's text, or null when there is no folder.  The shell's
  // folders are empty (not null) when the system has the function but names no folder.
  const std::u16string* windowsDirectory();
  const std::u16string* systemDirectory();
  const std::u16string* programFilesFolder();
  const std::u16string* profileFolder();
  const std::u16string* tempDirectory();
  const std::u16string* cookiesFolder();
  const std::u16string* internetCacheFolder();

  // The size of a file, 0 when it cannot be opened.
  std::int64_t fileSize(const std::u16string& path);
  // True when nothing is found at `path` or what is found is a directory with no other
  // attribute.
  bool isMissingOrPlainDirectory(const std::u16string& path);

  os::Os& os() const { return os_; }
  const Platform& platform() const { return platform_; }

 private:
  const Platform& platform_;
  os::Os& os_;
  std::array<std::u16string, 7> buffers_;
};

}  // namespace purgant
