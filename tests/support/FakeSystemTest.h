// A test fixture on a fresh in-memory Windows: installed as the seam for the test, with the
// PlatformServices singleton dropped afterwards.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Text.h"
#include "control/PlatformServices.h"
#include "os/fake/FakeWindows.h"

namespace purgant::testing {

class FakeSystemTest : public ::testing::Test {
 protected:
  void SetUp() override { os::install(&fake); }
  void TearDown() override {
    PlatformServices::destroyInstance();
    os::install(nullptr);
  }
  // The texts of the message boxes shown so far.
  std::vector<std::string> boxTexts() {
    std::vector<std::string> texts;
    for (const auto& box : fake.messageBoxes()) texts.push_back(toUtf8(box.text));
    return texts;
  }

  fake::FakeWindows fake;
};

}  // namespace purgant::testing
