// Contract tests of the operating-system seam.
//
// The same test sources run natively against the in-memory Windows and, cross-built,
// against the real Win32 API under Wine, so that the fake answers as the system does.  Each
// build supplies makeContractPlatform(): the Os under test and a fresh place to work in.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Text.h"
#include "os/Os.h"

namespace purgant::contract {

// A process the platform knows to be running, with the full path of its executable.
struct RunningProcess {
  std::uint32_t id = 0;
  std::u16string exePath;
};

class ContractPlatform {
 public:
  virtual ~ContractPlatform() = default;
  virtual os::Os& os() = 0;
  // An existing, empty folder for this test alone ("C:\...", no trailing backslash).
  virtual std::u16string scratchFolder() = 0;
  // A key below HKEY_CURRENT_USER that does not exist yet; the platform removes it afterwards.
  virtual std::u16string scratchKey() = 0;
  // A running process (the test itself on the real system).
  virtual RunningProcess runningProcess() = 0;
  // Whether opening a read-only file for writing fails.  Windows refuses it; Wine run by
  // root keeps read-only as Unix permissions, which root does not obey.
  virtual bool enforcesReadOnly() { return true; }
};

// One per test; destroying it removes what the test left behind.
std::unique_ptr<ContractPlatform> makeContractPlatform();

class OsContract : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_ = makeContractPlatform();
    folder_ = platform_->scratchFolder();
  }
  void TearDown() override { platform_.reset(); }

  os::Os& os() { return platform_->os(); }
  ContractPlatform& platform() { return *platform_; }
  // A path inside the scratch folder.
  std::u16string path(std::string_view name) const { return folder_ + u"\\" + widen(name); }

  // Writes `bytes` as a whole new file; fails the test when it cannot.
  void writeFile(const std::u16string& file, std::string_view bytes) {
    os::Handle h = os().openFile(file, os::OpenMode::createAlways);
    ASSERT_NE(h, os::kNoHandle) << toUtf8(file);
    EXPECT_EQ(os().write(h, bytes.data(), bytes.size()), static_cast<std::int64_t>(bytes.size()));
    os().closeFile(h);
  }
  // The whole content of a file, or nothing when it cannot be opened.
  std::optional<std::string> readFile(const std::u16string& file) {
    os::Handle h = os().openFile(file, os::OpenMode::read);
    if (h == os::kNoHandle) return std::nullopt;
    std::string content;
    char buffer[4096];
    for (std::int64_t n; (n = os().read(h, buffer, sizeof buffer)) > 0;)
      content.append(buffer, static_cast<std::size_t>(n));
    os().closeFile(h);
    return content;
  }
  bool exists(const std::u16string& file) { return os().getFileAttributes(file) != os::INVALID_FILE_ATTRIBUTES; }

  std::unique_ptr<ContractPlatform> platform_;
  std::u16string folder_;
};

}  // namespace purgant::contract
