// Detectors and signatures built in code for the engine's tests, benchmark and fuzz target.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/Detector.h"
#include "engine/Signature.h"

namespace purgant::testing {

class FakeDetector : public SignatureDetector {
 public:
  FakeDetector(const SignatureValues& values, std::u16string name = u"Test")
      : SignatureDetector(values), name_(std::move(name)) {}
  const std::u16string& baseName() const override { return name_; }
  const std::u16string& variantName() const override { return name_; }
  void clean(ScanContext&, const Finding&) override {}

 private:
  std::u16string name_;
};

using Bytes = std::vector<std::uint8_t>;

// The descriptor that the compiler makes of these bytes (all zero when it refuses them).
inline SignatureDescriptor describe(const Bytes& signature) {
  return compileSignatureDescriptor(encodeHex(signature.data(), signature.size()).c_str())
      .value_or(SignatureDescriptor{});
}

inline SignatureValues fileOnly(const Bytes& signature) { return signatureValues({}, describe(signature)); }

inline SignatureValues memoryOnly(const Bytes& signature) { return signatureValues(describe(signature), {}); }

inline SignatureValues both(const Bytes& memory, const Bytes& file) {
  return signatureValues(describe(memory), describe(file));
}

// The scan loops this processor runs: the portable one, and the faster one buildIndex
// chooses when there is one.
inline std::vector<ScanLoop> scanLoops() {
  std::vector<ScanLoop> loops{ScanLoop::portable};
  const DetectionIndex probe = buildIndex(nullptr, 0);
  if (probe.loop != ScanLoop::portable) loops.push_back(probe.loop);
  return loops;
}

inline const char* loopName(ScanLoop loop) { return loop == ScanLoop::avx2 ? "AVX2 loop" : "portable loop"; }

inline Bytes randomBytes(std::mt19937& rng, std::size_t count) {
  Bytes b(count);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// A signature whose anchor is known: the pair AB C0 is the rarest of all, so a signature
// holding it once is anchored there.  The other bytes never form AB C0.
inline Bytes anchoredSignature(std::size_t length, std::size_t anchorAt, std::uint8_t seed) {
  Bytes b(length);
  for (std::size_t i = 0; i < length; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + seed) % 0xA0);
  b[anchorAt] = 0xAB;
  b[anchorAt + 1] = 0xC0;
  return b;
}

// Data of filler bytes (never AB C0) with the signatures placed at the given offsets.
inline Bytes bufferWith(std::size_t size, const std::vector<std::pair<std::size_t, Bytes>>& placed) {
  Bytes data(size, 0x11);
  for (const auto& [at, sig] : placed) {
    for (std::size_t i = 0; i < sig.size() && at + i < size; ++i) data[at + i] = sig[i];
  }
  return data;
}

}  // namespace purgant::testing
