#include "os/offline/OfflineWindows.h"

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

// A change at the next start of Windows is not available offline.
bool OfflineWindows::moveFileEx(std::u16string_view from, const std::u16string* to, std::uint32_t flags) {
  if (flags & os::MOVEFILE_DELAY_UNTIL_REBOOT) {
    notAvailable();
    return false;
  }
  if (!to) return deleteFile(from);
  if (!(flags & os::MOVEFILE_REPLACE_EXISTING)) return moveFile(from, *to);
  return Base::moveFileEx(from, to, flags);
}

// The Windows shell is not available offline.
int OfflineWindows::shFileOperation(std::uint32_t, std::u16string_view, std::u16string_view, std::uint32_t) {
  notAvailable();
  return static_cast<int>(os::ERROR_NOT_AVAILABLE_OFFLINE);
}

}  // namespace purgant::offline
