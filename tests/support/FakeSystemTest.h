// A test fixture on a fresh in-memory Windows, installed as the seam for the test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/Text.h"
#include "control/Folders.h"
#include "os/fake/FakeWindows.h"

namespace purgant::testing {

class FakeSystemTest : public ::testing::Test {
 protected:
  void SetUp() override { os::install(&fake); }
  void TearDown() override { os::install(nullptr); }
  // The texts of the message boxes shown so far.
  std::vector<std::string> boxTexts() {
    std::vector<std::string> texts;
    for (const auto& box : fake.messageBoxes()) texts.push_back(toUtf8(box.text));
    return texts;
  }

  // Folder queries on the fake as it was when first asked for (as at a program start);
  // resetFolders() forgets them, so that the next call sees changed settings.
  Folders& folders() {
    if (!folders_) {
      platform_ = std::make_unique<Platform>(fake);
      folders_ = std::make_unique<Folders>(*platform_);
    }
    return *folders_;
  }
  void resetFolders() {
    folders_.reset();
    platform_.reset();
  }

  fake::FakeWindows fake;
  std::unique_ptr<Platform> platform_;
  std::unique_ptr<Folders> folders_;
};

}  // namespace purgant::testing
