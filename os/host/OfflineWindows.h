// A Windows volume mounted on Linux behind the seam, for the offline scanner (purgant-scan).
//
// Files are the host's (HostWindows with every HostOptions rule on).  What only the running
// Windows could do is not done and answers that it is not available offline: every registry
// call answers RegResult::notAvailableOffline, a removal or rename at the next start of
// Windows fails with the last error ERROR_NOT_AVAILABLE_OFFLINE, and a shell operation
// returns that code; the cleaning turns these answers into the outcome "not applied offline"
// in the scan's record.  No box is shown.  The clock is the host's.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "os/host/HostWindows.h"

namespace purgant::host {

class OfflineWindows : public HostWindows {
 public:
  OfflineWindows();

  std::uint32_t getTickCount() override;
  os::LocalTime getLocalTime() override;
  int messageBox(os::WindowHandle owner, std::u16string_view text, const std::u16string* caption,
                 std::uint32_t type) override;

  bool moveFileEx(std::u16string_view from, const std::u16string* to, std::uint32_t flags) override;
  int shFileOperation(std::uint32_t func, std::u16string_view from, std::u16string_view to,
                      std::uint32_t flags) override;
  std::uint32_t getPrivateProfileSectionNames(std::u16string_view file, std::size_t capacity,
                                              std::u16string& buffer) override;
  std::uint32_t getPrivateProfileSection(std::u16string_view section, std::u16string_view file, std::size_t capacity,
                                         std::u16string& buffer) override;
  bool writePrivateProfileString(std::u16string_view section, std::u16string_view key, std::u16string_view value,
                                 std::u16string_view file) override;

  os::KeyHandle rootKey(os::RootKey root) override;
  os::RegResult openKey(os::KeyHandle parent, std::u16string_view subkey, std::uint32_t access,
                        os::KeyHandle& out) override;
  os::RegResult createKey(os::KeyHandle parent, std::u16string_view subkey, std::uint32_t access, os::KeyHandle& out,
                          bool& created) override;
  os::RegResult closeKey(os::KeyHandle key) override;
  os::RegResult queryInfoKey(os::KeyHandle key, std::uint32_t& subkeys, std::uint32_t& values) override;
  os::RegResult enumValue(os::KeyHandle key, std::uint32_t index, std::size_t nameCapacity, std::size_t dataCapacity,
                          os::RegistryEntry& out) override;
  os::RegResult enumKey(os::KeyHandle key, std::uint32_t index, std::size_t nameCapacity, std::u16string& out) override;
  os::RegResult queryValue(os::KeyHandle key, std::u16string_view name, std::size_t capacity, std::uint32_t& type,
                           std::vector<std::uint8_t>& data) override;
  os::RegResult setValue(os::KeyHandle key, std::u16string_view name, std::uint32_t type, const std::uint8_t* data,
                         std::size_t size) override;
  os::RegResult deleteValue(os::KeyHandle key, std::u16string_view name) override;
  os::RegResult deleteKey(os::KeyHandle parent, std::u16string_view subkey) override;

 private:
  // A file's bytes, or nothing when it cannot be read.
  std::optional<std::string> wholeText(std::u16string_view file);

  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace purgant::host
