// The test signature that the carrier program holds in its image.  The bytes follow from a
// seed: the carrier computes them at compile time (they land in its read-only data), the
// tests at run time from a seed they read through a volatile, so the bytes never appear in
// the test program's own image and only carriers are found.
#pragma once

#include <array>
#include <cstdint>

namespace purgant::testing {

inline constexpr std::uint8_t kCarrierSeed = 0x5D;

constexpr std::array<std::uint8_t, 64> carrierSignature(std::uint8_t seed) {
  std::array<std::uint8_t, 64> bytes{};
  std::uint32_t x = 0x9E3779B9u ^ seed;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x >> 11);
  }
  return bytes;
}

}  // namespace purgant::testing
