// What the cleaning tests share: an in-memory Windows of a chosen version, the program's
// services built on it, and a controller whose statistics the operations count into.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "base/Text.h"
#include "control/ScanController.h"
#include "os/fake/FakeWindows.h"
#include "support/CleanOps.h"
#include "support/TestSink.h"

namespace purgant::testing {

// Places the cleaning tests work on.
inline constexpr char16_t kHosts[] = u"C:\\WINDOWS\\system32\\drivers\\etc\\hosts";
inline constexpr char16_t kWinIni[] = u"C:\\WINDOWS\\win.ini";
inline constexpr char16_t kRun[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr char16_t kStore[] = u"C:\\Documents and Settings\\All Users\\Application Data\\Purgant\\Quarantine";

class CleanTest : public ::testing::Test {
 protected:
  // Rebuilds the services for another reported version ("default", "winxp", "nt40", "win98").
  void useVersion(const std::string& version) {
    services.reset();
    windows.setVersion(version);
    services = std::make_unique<CleanOps>(windows);
  }

  ScanStatistics& statistics() { return controller.statistics(); }

  fake::FakeWindows windows;
  std::unique_ptr<CleanOps> services = std::make_unique<CleanOps>(windows);
  TestSink sink;
  ScanController controller{sink, windows, ControllerParts{}};
};

// Temporary files a replacement left behind (there must never be any).
inline std::vector<std::u16string> temporaryFiles(fake::FakeWindows& windows) {
  std::vector<std::u16string> found;
  for (const auto& path : windows.allPaths()) {
    const std::size_t slash = path.find_last_of(u"\\:");
    const std::u16string_view name = std::u16string_view(path).substr(slash == std::u16string::npos ? 0 : slash + 1);
    if (name.substr(0, 3) == u"~pg" || path.find(u".PURGANT-") != std::u16string::npos ||
        path.find(u".purgant-") != std::u16string::npos) {
      found.push_back(path);
    }
  }
  return found;
}

// Bytes of a text, for comparing file contents with a message that shows them.
inline std::string bytesOf(const std::vector<std::uint8_t>& data) { return std::string(data.begin(), data.end()); }

}  // namespace purgant::testing
