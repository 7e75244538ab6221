// The built-in detectors as the engine sees them: table order, names, and forged byte
// strings of every built-in signature found by the real matcher under the right detector.
#include <gtest/gtest.h>

#include <random>

#include "app/Services.h"
#include "base/Text.h"
#include "engine/Signature.h"
#include "handlers/BuiltInDetectors.h"
#include "os/fake/FakeWindows.h"
#include "support/CrcForge.h"

namespace purgant::testing {
namespace {

TEST(BuiltInDetectors, TableOrderAndNames) {
  fake::FakeWindows windows;
  Services services(windows);
  const auto detectors = makeBuiltInDetectors(services.cleaning);
  ASSERT_EQ(detectors.size(), 4u);
  const char16_t* names[][2] = {{u"Sober", u"J"}, {u"Sober", u"P"}, {u"Sober", u"Y"}, {u"W32/Stanit", u"A"}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(detectors[i]->baseName(), names[i][0]) << i;
    EXPECT_EQ(detectors[i]->variantName(), names[i][1]) << i;
    EXPECT_FALSE(detectors[i]->takesProcessList()) << i;
  }
}

TEST(BuiltInDetectors, ForgedSignaturesAreFoundUnderTheirDetector) {
  fake::FakeWindows windows;
  Services services(windows);
  const auto detectors = makeBuiltInDetectors(services.cleaning);
  std::vector<Detector*> raw;
  for (const auto& d : detectors) raw.push_back(d.get());
  DetectionIndex index = buildIndex(raw.data(), raw.size());
  std::mt19937 rng(7);
  for (Detector* d : raw) {
    const auto& values = static_cast<const SignatureDetector*>(d)->signatureValues();
    for (const bool memory : {true, false}) {
      const auto signature = forgeSignature(memory ? memoryShape(values) : fileShape(values), rng());
      // Junk on both sides, at an odd offset.
      std::vector<std::uint8_t> data(3001);
      for (auto& b : data) b = static_cast<std::uint8_t>(rng() % 0x60);
      std::copy(signature.begin(), signature.end(), data.begin() + 1111);
      const auto name = d->baseName() + u"." + d->variantName() + (memory ? u" memory" : u" file");
      std::size_t offset = 0;
      const IndexEntry* hit =
          memory ? matchMemory(index, data.data(), data.size()) : matchFile(index, data.data(), data.size(), &offset);
      ASSERT_NE(hit, nullptr) << toUtf8(name);
      EXPECT_EQ(hit->detector, d) << toUtf8(name);
      if (!memory) {
        EXPECT_EQ(offset, 1111u) << toUtf8(name);
      }
      // One changed byte after the head breaks the CRC.
      data[1111 + signature.size() - 1] ^= 0x01;
      EXPECT_EQ(
          memory ? matchMemory(index, data.data(), data.size()) : matchFile(index, data.data(), data.size(), &offset),
          nullptr)
          << toUtf8(name);
    }
  }
  releaseIndex(index);
}

}  // namespace
}  // namespace purgant::testing
