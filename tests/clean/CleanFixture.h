// What the cleaning tests share: an in-memory Windows of a chosen version, the platform
// services built on it, and a controller whose statistics the operations count into.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/Text.h"
#include "control/PlatformServices.h"
#include "control/ScanController.h"
#include "os/fake/FakeWindows.h"
#include "support/TestSink.h"

namespace purgant::testing {

class CleanTest : public ::testing::Test {
 protected:
  CleanTest() { rebootNeeded = 0; }

  // Rebuilds the services for another reported version ("default", "winxp", "nt40", "win98").
  void useVersion(const std::string& version) {
    services.reset();
    windows.setVersion(version);
    services = std::make_unique<PlatformServices>(windows);
  }

  ScanStatistics& statistics() { return controller.statistics(); }

  fake::FakeWindows windows;
  std::unique_ptr<PlatformServices> services = std::make_unique<PlatformServices>(windows);
  TestSink sink;
  ScanController controller{sink, windows, ControllerParts{}};
};

// Temporary files a replacement left behind (there must never be any).
inline std::vector<std::u16string> temporaryFiles(fake::FakeWindows& windows) {
  std::vector<std::u16string> found;
  for (const auto& path : windows.allPaths()) {
    if (path.find(u".PURGANT-") != std::u16string::npos || path.find(u".purgant-") != std::u16string::npos) {
      found.push_back(path);
    }
  }
  return found;
}

// Bytes of a text, for comparing file contents with a message that shows them.
inline std::string bytesOf(const std::vector<std::uint8_t>& data) { return std::string(data.begin(), data.end()); }

}  // namespace purgant::testing
