// Byte strings that match a given signature descriptor, for tests.
//
// The built-in detectors carry only descriptors (head, anchor word and its offset, length,
// CRC), never the signature bytes.  A string they accept is made by choosing the head, the
// anchor word at its offset and arbitrary bytes for the rest, then solving four free bytes
// so that the CRC comes out right.  That is possible because this CRC is linear and every
// step of its table can be run backwards (the table's top bytes are all different).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/Detector.h"

namespace purgant::testing {

// Rewrites bytes[at .. at+4) so that signatureCrc(kSignatureCrcSeed, bytes from `from` to
// the end) equals `crc`.  Requires from <= at and at + 4 <= bytes.size().
void forgeCrc(std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t at, std::uint32_t crc);

struct SignatureShape {
  std::array<std::uint8_t, 5> head{};
  std::uint16_t anchor = 0;
  std::int32_t length = 0;
  std::int32_t anchorOffset = 0;
  std::uint32_t crc = 0;
};

SignatureShape memoryShape(const SignatureValues& values);
SignatureShape fileShape(const SignatureValues& values);

// A byte string of the shape's length that the shape's descriptor accepts.  The filler
// comes from `seed`, so different seeds give different strings.
std::vector<std::uint8_t> forgeSignature(const SignatureShape& shape, std::uint32_t seed = 1);

}  // namespace purgant::testing
