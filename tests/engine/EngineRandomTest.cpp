// Deterministic random inputs for the codecs and the matchers.  The matchers are compared
// with a plain reference that tries every position and compares whole signatures, which
// checks the fast scan loop and the head/CRC shortcut against the rule they implement.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "EngineTestSupport.h"
#include "engine/Signature.h"

namespace purgant::testing {
namespace {

struct Planted {
  std::unique_ptr<FakeDetector> detector;
  Bytes memory;  // empty: none
  Bytes file;
};

// The first (position, chain entry) whose signature lies wholly in the data, by the plain
// rule: positions in ascending order, each bucket's chain in order.
const IndexEntry* reference(const DetectionIndex& index, const std::vector<Planted>& planted, const Bytes& data,
                            bool file, std::size_t* offset) {
  *offset = 0;
  for (std::size_t p = 0; p + 1 < data.size(); ++p) {
    for (const IndexEntry* e = index.buckets[data[p] | (data[p + 1] << 8)]; e != nullptr; e = e->next) {
      if (!(e->kind & (file ? kIndexFile : kIndexMemory))) continue;
      const Planted* owner = nullptr;
      for (const auto& pl : planted) {
        if (pl.detector.get() == e->detector) owner = &pl;
      }
      const Bytes& sig = file ? owner->file : owner->memory;
      const std::size_t at = static_cast<std::size_t>(file ? e->fileAnchorOffset : e->memoryAnchorOffset);
      if (p < at || p - at + sig.size() > data.size()) continue;
      if (std::equal(sig.begin(), sig.end(), data.begin() + static_cast<std::ptrdiff_t>(p - at))) {
        *offset = p - at;
        return e;
      }
    }
  }
  return nullptr;
}

TEST(EngineRandom, MatchersAgreeWithThePlainRule) {
  std::mt19937 rng(20261214);
  // A small alphabet makes anchors, heads and near-misses frequent.
  auto skewed = [&](std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() : rng() % 6);
    return b;
  };
  std::vector<Planted> planted;
  for (int i = 0; i < 24; ++i) {
    Planted pl;
    const Bytes a = skewed(32 + rng() % 170);
    const Bytes b = skewed(32 + rng() % 170);
    SignatureValues v;
    switch (i % 4) {
      case 0: v = fileOnly(a), pl.file = a; break;
      case 1: v = memoryOnly(a), pl.memory = a; break;
      case 2: v = both(a, a), pl.memory = pl.file = a; break;
      default: v = both(a, b), pl.memory = a, pl.file = b; break;
    }
    pl.detector = std::make_unique<FakeDetector>(v);
    planted.push_back(std::move(pl));
  }
  std::vector<Detector*> raw;
  for (auto& pl : planted) raw.push_back(pl.detector.get());
  DetectionIndex index = buildIndex(raw.data(), raw.size());

  const std::vector<ScanLoop> loops = scanLoops();
  int fileHits = 0;
  int memoryHits = 0;
  for (int round = 0; round < 1500; ++round) {
    Bytes data = skewed(rng() % 1200);
    for (int k = static_cast<int>(rng() % 4); k > 0 && !data.empty(); --k) {
      const Planted& pl = planted[rng() % planted.size()];
      const Bytes& sig = rng() % 2 ? pl.file : pl.memory;
      const std::size_t at = rng() % data.size();  // may run past the end: cut short
      for (std::size_t i = 0; i < sig.size() && at + i < data.size(); ++i) data[at + i] = sig[i];
    }
    std::size_t expectedOffset = 0;
    const IndexEntry* expected = reference(index, planted, data, true, &expectedOffset);
    std::size_t memoryOffset = 0;
    const IndexEntry* expectedMemory =
        data.size() > 2 ? reference(index, planted, data, false, &memoryOffset) : nullptr;
    for (const ScanLoop loop : loops) {
      index.loop = loop;
      std::size_t offset = 777;
      ASSERT_EQ(matchFile(index, data.data(), data.size(), &offset), expected)
          << "round " << round << ", " << loopName(loop);
      ASSERT_EQ(offset, expectedOffset) << "round " << round << ", " << loopName(loop);
      ASSERT_EQ(matchMemory(index, data.data(), data.size()), expectedMemory)
          << "round " << round << ", " << loopName(loop);
    }
    fileHits += expected != nullptr;
    memoryHits += expectedMemory != nullptr;
  }
  releaseIndex(index);
  // The rounds must exercise hits as well as misses.
  EXPECT_GT(fileHits, 100);
  EXPECT_GT(memoryHits, 100);
}

TEST(EngineRandom, CodecsOnArbitraryText) {
  std::mt19937 rng(7);
  const std::string alphabet = "0123456789abcdefABCDEF \t\r\nGz\x7f\x80\xff";
  for (int round = 0; round < 3000; ++round) {
    std::string text(rng() % 200, ' ');
    const bool mostlyHex = round % 2 == 0;
    for (char& c : text) c = alphabet[rng() % (mostlyHex && rng() % 50 ? 22 : alphabet.size())];
    ::testing::internal::CaptureStderr();
    const Bytes lenient = decodeHex(text.data(), text.size());
    ::testing::internal::GetCapturedStderr();
    ASSERT_LE(lenient.size(), text.size() / 2) << "round " << round;
    const auto compiled = compileSignature(text.c_str());
    if (!compiled) continue;
    // Accepted text holds only digits and blanks between pairs, so the lenient decoder
    // reads the same bytes.
    ASSERT_EQ(text.find_first_not_of("0123456789abcdefABCDEF \t\r\n"), std::string::npos) << text;
    const Bytes descriptor = decodeHex(compiled->data(), compiled->size());
    SignatureDescriptor d;
    ASSERT_TRUE(SignatureDescriptor::fromBytes(descriptor.data(), descriptor.size(), d));
    ASSERT_EQ(d.length, lenient.size()) << text;
    ASSERT_TRUE(std::equal(d.head.begin(), d.head.end(), lenient.begin())) << text;
    ASSERT_EQ(d.crc, signatureCrc(kSignatureCrcSeed, lenient.data() + 5, lenient.size() - 5)) << text;
  }
}

}  // namespace
}  // namespace purgant::testing
