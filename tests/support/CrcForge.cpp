#include "support/CrcForge.h"

#include <array>
#include <random>
#include <stdexcept>

#include "engine/Signature.h"

namespace purgant::testing {
namespace {

constexpr std::uint32_t kPolynomial = 0xEDB88320;

struct Tables {
  std::array<std::uint32_t, 256> forward{};
  std::array<std::uint8_t, 256> indexOfTopByte{};  // top byte of forward[i] -> i
};

const Tables& tables() {
  static const Tables t = [] {
    Tables r;
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
      r.forward[i] = c;
      r.indexOfTopByte[c >> 24] = static_cast<std::uint8_t>(i);
    }
    return r;
  }();
  return t;
}

// The register before a step that turned `after` into the register after it with `byte`.
std::uint32_t stepBack(std::uint32_t after, std::uint8_t byte) {
  const auto& t = tables();
  const std::uint8_t index = t.indexOfTopByte[after >> 24];
  return ((after ^ t.forward[index]) << 8) | static_cast<std::uint8_t>(index ^ byte);
}

}  // namespace

void forgeCrc(std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t at, std::uint32_t crc) {
  if (from > at || at + 4 > bytes.size()) throw std::invalid_argument("forgeCrc: no room for four free bytes");
  const auto& t = tables();
  // The register on entering the free bytes...
  const std::uint32_t entering = signatureCrc(kSignatureCrcSeed, bytes.data() + from, at - from);
  // ...and the one they must leave behind so that the rest ends at `crc`.
  std::uint32_t leaving = crc;
  for (std::size_t i = bytes.size(); i > at + 4; --i) leaving = stepBack(leaving, bytes[i - 1]);
  // Walking back four steps from `leaving` fixes the four table indices (each depends only
  // on the top byte, which is known at every step); walking forward from `entering` with
  // those indices gives the bytes.
  std::array<std::uint8_t, 4> index{};
  std::uint32_t reg = leaving;
  for (int k = 3; k >= 0; --k) {
    index[k] = t.indexOfTopByte[reg >> 24];
    reg = (reg ^ t.forward[index[k]]) << 8;
  }
  reg = entering;
  for (int k = 0; k < 4; ++k) {
    bytes[at + k] = static_cast<std::uint8_t>(index[k] ^ (reg & 0xFF));
    reg = t.forward[index[k]] ^ (reg >> 8);
  }
}

SignatureShape memoryShape(const SignatureValues& v) {
  return {v.memoryHead, v.memoryAnchor, v.memoryLength, v.memoryAnchorOffset, v.memoryCrc};
}

SignatureShape fileShape(const SignatureValues& v) {
  return {v.fileHead, v.fileAnchor, v.fileLength, v.fileAnchorOffset, v.fileCrc};
}

std::vector<std::uint8_t> forgeSignature(const SignatureShape& shape, std::uint32_t seed) {
  const auto length = static_cast<std::size_t>(shape.length);
  const auto anchorAt = static_cast<std::size_t>(shape.anchorOffset);
  if (length < 9 || anchorAt + 2 > length) throw std::invalid_argument("forgeSignature: impossible shape");
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> bytes(length);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  std::copy(shape.head.begin(), shape.head.end(), bytes.begin());
  // The anchor word may overlap the head; where it does, the two agree in any real signature.
  bytes[anchorAt] = static_cast<std::uint8_t>(shape.anchor & 0xFF);
  bytes[anchorAt + 1] = static_cast<std::uint8_t>(shape.anchor >> 8);
  // Four free bytes clear of the head and the anchor: the last four, or the first four
  // after the head when the anchor sits at the end.
  std::size_t freeAt = length - 4;
  if (anchorAt + 2 > freeAt) freeAt = 5;
  if (freeAt < anchorAt + 2 && anchorAt < freeAt + 4) throw std::invalid_argument("forgeSignature: no free bytes");
  forgeCrc(bytes, 5, freeAt, shape.crc);
  return bytes;
}

}  // namespace purgant::testing
