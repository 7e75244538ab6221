// A Windows volume mounted on Linux behind the seam, for the offline scanner (purgant-scan).
//
// Files are the host's (HostFiles with every HostOptions rule on: confined to each drive's
// folder, names without regard to case, streams from extended attributes); the rest is the
// program's own OfflineSystem.  What only the running Windows could do is not done and
// answers "not available offline" by name: the registry is not read or changed, a removal or
// rename at the next start of Windows is not scheduled (ERROR_NOT_AVAILABLE_OFFLINE), no
// shell operation runs and no box is shown.  Each such request is recorded as a change "not
// applied offline", so that the user learns what is left to do; every change that was made
// on the volume (a file removed, renamed or rewritten, an INI entry written) is recorded as
// well.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os/host/HostFilesOn.h"
#include "os/offline/OfflineSystem.h"

namespace purgant::offline {

struct OfflineChange {
  enum class Kind { removed, renamed, rewritten, notApplied, message };
  Kind kind = Kind::removed;
  std::string path;    // host path; the registry key for registry requests
  std::string detail;  // renamed: the new host path; notApplied: what was asked; message: its text
};

class OfflineWindows : public host::HostFilesOn<OfflineSystem> {
 public:
  OfflineWindows();

  // The volume's folders as drive letters (HostFiles::mapDrive); false when the folder
  // cannot be opened.
  bool mapDrive(char16_t letter, const std::string& hostDirectory) { return files().mapDrive(letter, hostDirectory); }
  std::string hostPath(std::u16string_view path) const { return files().hostPath(path); }
  std::string locate(std::u16string_view path) const { return files().locate(path); }
  std::vector<host::NotScanned> notScanned() const { return files().notScanned(); }

  // What was recorded so far, in order, from the `from`th change on (all by default).
  std::vector<OfflineChange> changes(std::size_t from = 0) const;
  std::size_t changeCount() const;

  int messageBox(os::WindowHandle owner, std::u16string_view text, const std::u16string* caption,
                 std::uint32_t type) override;

  os::Handle openFile(std::u16string_view path, os::OpenMode mode) override;
  std::int64_t write(os::Handle file, const void* buffer, std::size_t count) override;
  void closeFile(os::Handle file) override;
  bool deleteFile(std::u16string_view path) override;
  bool moveFile(std::u16string_view from, std::u16string_view to) override;
  bool moveFileEx(std::u16string_view from, const std::u16string* to, std::uint32_t flags) override;
  int shFileOperation(std::uint32_t func, std::u16string_view from, std::u16string_view to,
                      std::uint32_t flags) override;
  bool writePrivateProfileString(std::u16string_view section, std::u16string_view key, std::u16string_view value,
                                 std::u16string_view file) override;

  os::RegResult createKey(os::KeyHandle parent, std::u16string_view subkey, std::uint32_t access, os::KeyHandle& out,
                          bool& created) override;
  os::RegResult queryInfoKey(os::KeyHandle key, std::uint32_t& subkeys, std::uint32_t& values) override;
  os::RegResult setValue(os::KeyHandle key, std::u16string_view name, std::uint32_t type, const std::uint8_t* data,
                         std::size_t size) override;
  os::RegResult deleteValue(os::KeyHandle key, std::u16string_view name) override;
  os::RegResult deleteKey(os::KeyHandle parent, std::u16string_view subkey) override;

 private:
  void record(OfflineChange::Kind kind, std::string path, std::string detail = {});
  std::string displayPath(std::u16string_view path) const;

  mutable std::mutex changesMutex_;
  std::vector<OfflineChange> changes_;
  // A handle open for writing: its host path, and whether it has changed the file (created
  // anew, or written to).
  struct Writing {
    std::string path;
    bool written = false;
  };
  std::map<os::Handle, Writing> writing_;
};

}  // namespace purgant::offline
