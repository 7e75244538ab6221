// The Windows of a volume scanned from another system, as purgant-scan sees it.
//
// Files are the host's (HostFiles with every HostOptions rule on: confined to each drive's
// folder, names without regard to case, streams from extended attributes); the rest is the
// program's own OfflineSystem.  What only the running Windows could do is not done and
// answers that it is not available offline: every registry call answers
// RegResult::notAvailableOffline, a removal or rename at the next start of Windows fails with
// the last error ERROR_NOT_AVAILABLE_OFFLINE, and a shell operation returns that code; the
// cleaning turns these answers into the outcome "not applied offline" in the scan's record.
// No box is shown.
#pragma once

#include <string>
#include <vector>

#include "os/host/HostFilesOn.h"
#include "os/offline/OfflineSystem.h"

namespace purgant::offline {

class OfflineWindows : public host::HostFilesOn<OfflineSystem> {
 public:
  OfflineWindows();

  // The volume's folders as drive letters (HostFiles::mapDrive); false when the folder
  // cannot be opened.
  bool mapDrive(char16_t letter, const std::string& hostDirectory) { return files().mapDrive(letter, hostDirectory); }
  std::string hostPath(std::u16string_view path) const { return files().hostPath(path); }
  std::string locate(std::u16string_view path) const { return files().locate(path); }
  std::vector<host::NotScanned> notScanned() const { return files().notScanned(); }

  bool moveFileEx(std::u16string_view from, const std::u16string* to, std::uint32_t flags) override;
  int shFileOperation(std::uint32_t func, std::u16string_view from, std::u16string_view to,
                      std::uint32_t flags) override;
};

}  // namespace purgant::offline
