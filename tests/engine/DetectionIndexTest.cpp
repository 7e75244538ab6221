/*
 * Checks how signature values become a lookup index and how the two matchers use it. Detectors are
 * built from the values, and buildIndex files an entry for each usable signature in a bucket
 * chosen by its two-byte anchor, with entries of the same anchor linked in a chain. The build
 * tests inspect those chains directly. The match tests plant signatures in buffers and expect the
 * right entry and start offset, or null and offset 0, several of them repeating this for each
 * available scan loop. The detectors must stay alive as long as the index, since its entries point
 * to them.
 */
#include <gtest/gtest.h>

#include <memory>

#include "EngineTestSupport.h"
#include "engine/BuiltInSignatures.h"
#include "engine/Signature.h"

namespace purgant::testing {
namespace {

// An index over detectors made from signature values; released on destruction.
class Index {
 public:
  // A detector's position in the list is the number that detector() takes. The raw pointer array
  // is needed only for the build and is gone when the constructor returns.
  explicit Index(const std::vector<SignatureValues>& values) {
    for (const auto& v : values) detectors_.push_back(std::make_unique<FakeDetector>(v));
    std::vector<Detector*> raw;
    for (auto& d : detectors_) raw.push_back(d.get());
    index_ = buildIndex(raw.data(), raw.size());
  }
  // This body runs before the members are destroyed, so the detectors still exist while the index
  // is released.
  ~Index() { releaseIndex(index_); }
  // A copy is ruled out because the chains point into the index's own entries and each detector
  // has a single owner.
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  const DetectionIndex& get() const { return index_; }
  // Switches the scan loop on the finished index, so the same chains can be run through each loop
  // without a rebuild.
  void setLoop(ScanLoop loop) { index_.loop = loop; }
  const Detector* detector(std::size_t i) const { return detectors_[i].get(); }
  std::vector<const IndexEntry*> chain(std::uint16_t anchor) const {
    std::vector<const IndexEntry*> out;
    for (const IndexEntry* e = index_.buckets[anchor]; e != nullptr; e = e->next) out.push_back(e);
    return out;
  }
  // Walks all buckets, so an entry filed under an unexpected anchor is counted too, which a look
  // at one chain would miss.
  std::size_t entryCount() const {
    std::size_t n = 0;
    for (std::size_t b = 0; b < index_.buckets.size(); ++b) n += chain(static_cast<std::uint16_t>(b)).size();
    return n;
  }

 private:
  std::vector<std::unique_ptr<FakeDetector>> detectors_;
  DetectionIndex index_;
};

// Anchors are read low byte first: 0xAB | 0xC0 << 8 = 0xC0AB.
constexpr std::uint16_t kRarest = 0xC0AB;  // AB C0

TEST(BuildIndex, KindsAndChainOrder) {
  // The first two arguments are the length and the anchor's offset; the last one varies the
  // content. In both() the memory signature comes first and the file signature second.
  const Bytes a = anchoredSignature(40, 12, 1);
  const Bytes b = anchoredSignature(48, 20, 2);
  const Bytes c = anchoredSignature(64, 3, 3);
  const Index index({fileOnly(a), both(b, a), both(c, c), SignatureValues{}, memoryOnly(b)});
  // All anchored at AB C0: one chain in detector order, a detector's file entry before its
  // memory entry, the shared signature once, the detector without signatures not at all.
  const auto chain = index.chain(kRarest);
  struct Expected {
    std::size_t detector;
    std::uint8_t kind;
  };
  const Expected expected[] = {
      {0, kIndexFile}, {1, kIndexFile}, {1, kIndexMemory}, {2, kIndexFile | kIndexMemory}, {4, kIndexMemory}};
  ASSERT_EQ(chain.size(), std::size(expected));
  for (std::size_t i = 0; i < chain.size(); ++i) {
    EXPECT_EQ(chain[i]->detector, index.detector(expected[i].detector)) << "entry " << i;
    EXPECT_EQ(chain[i]->kind, expected[i].kind) << "entry " << i;
  }
  // An entry that serves one kind leaves the length of the other half at 0, while the shared entry
  // has both halves filled in.
  EXPECT_EQ(chain[1]->fileLength, 40);
  EXPECT_EQ(chain[1]->memoryLength, 0);
  EXPECT_EQ(chain[2]->memoryLength, 48);
  EXPECT_EQ(chain[2]->fileLength, 0);
  EXPECT_EQ(chain[3]->fileLength, 64);
  EXPECT_EQ(chain[3]->memoryAnchorOffset, 3);
  // The chain above already holds five entries, so a total of five means that no other bucket has
  // one.
  EXPECT_EQ(index.entryCount(), 5u);
}

TEST(BuildIndex, BuiltInSignatures) {
  const Index index({kSoberJSignatures, kSoberPSignatures, kSoberYSignatures, kStanitSignatures});
  struct Row {
    std::uint16_t anchor;
    std::size_t detector;
    std::uint8_t kind;
  };
  // Detector numbers follow the list above. The Sober sets have separate file and memory anchors
  // and give two entries each; the Stanit set gives one entry for both kinds, so the total is 3 *
  // 2 + 1 = 7. A new built-in signature needs its own row here.
  const Row rows[] = {{0x9AE1, 0, kIndexFile},
                      {0x009A, 0, kIndexMemory},
                      {0x9C19, 1, kIndexFile},
                      {0x5981, 1, kIndexMemory},
                      {0xEC1A, 2, kIndexFile},
                      {0xD85E, 2, kIndexMemory},
                      {0xAD78, 3, kIndexFile | kIndexMemory}};
  for (const Row& row : rows) {
    const auto chain = index.chain(row.anchor);
    ASSERT_EQ(chain.size(), 1u) << std::hex << row.anchor;
    EXPECT_EQ(chain[0]->detector, index.detector(row.detector)) << std::hex << row.anchor;
    EXPECT_EQ(chain[0]->kind, row.kind) << std::hex << row.anchor;
  }
  EXPECT_EQ(index.entryCount(), std::size(rows));
}

TEST(BuildIndex, SharedValuesWithDifferentAnchorsStaySeparate) {
  // Equal length, anchor offset and CRC, but the anchor lies in the head and the heads
  // differ: merged under the file anchor the memory signature could never be found.
  Bytes file = anchoredSignature(40, 0, 5);
  // Only the first two bytes are changed. They lie in the five-byte head, which the CRC leaves
  // out, so both CRCs stay equal.
  Bytes memory = file;
  memory[0] = 0x77;
  memory[1] = 0x66;
  SignatureValues v = both(memory, file);
  // Set by hand to fit the new bytes: 77 66 read low byte first is 0x6677.
  v.memoryAnchor = 0x6677;
  v.memoryAnchorOffset = 0;
  // These checks guard the setup: if the CRCs or offsets differed, the two halves would stay
  // separate for another reason and the test would prove nothing.
  ASSERT_EQ(v.memoryCrc, v.fileCrc);
  ASSERT_EQ(v.fileAnchorOffset, 0);
  const Index index({v});
  EXPECT_EQ(index.entryCount(), 2u);
  EXPECT_NE(matchMemory(index.get(), memory.data(), memory.size()), nullptr);
  std::size_t offset = 1;
  EXPECT_NE(matchFile(index.get(), file.data(), file.size(), &offset), nullptr);
}

TEST(BuildIndex, ImpossibleValuesAreNotIndexed) {
  SignatureValues tooShort;
  // Four bytes cannot even fill the five-byte head.
  tooShort.fileLength = 4;
  tooShort.fileAnchor = 0x1111;
  SignatureValues anchorOutside = fileOnly(anchoredSignature(40, 10, 1));
  // The anchor takes two bytes, so at offset 39 it would need bytes 39 and 40 of a signature whose
  // last byte is 39. The highest possible offset is 38.
  anchorOutside.fileAnchorOffset = 39;
  SignatureValues negative = fileOnly(anchoredSignature(40, 10, 1));
  negative.fileAnchorOffset = -1;
  const Index index({tooShort, anchorOutside, negative});
  EXPECT_EQ(index.entryCount(), 0u);
  // Each neighbouring pair of bytes here reads as 0x1111, the anchor of the too short signature,
  // so a wrongly indexed entry would be reached.
  const Bytes data(64, 0x11);
  std::size_t offset = 0;
  EXPECT_EQ(matchFile(index.get(), data.data(), data.size(), &offset), nullptr);
}

// Both matchers over one buffer; the memory matcher has no offset, so a file hit's offset
// is compared only for matchFile.
struct Found {
  const IndexEntry* file;
  std::size_t offset;
  const IndexEntry* memory;
};

Found matchBoth(const Index& index, const Bytes& data) {
  Found f{};
  // A value no test expects, so a matcher that fails to write the offset on a miss is noticed.
  f.offset = 12345;
  f.file = matchFile(index.get(), data.data(), data.size(), &f.offset);
  f.memory = matchMemory(index.get(), data.data(), data.size());
  return f;
}

TEST(Match, Boundaries) {
  const Bytes sig = anchoredSignature(64, 30, 9);
  const Bytes headAnchored = anchoredSignature(64, 2, 4);  // anchor inside the head
  // Each signature is used for both kinds, which gives one entry per signature; that is why the
  // file and memory results can be compared as pointers.
  Index index({both(sig, sig), both(headAnchored, headAnchored)});
  struct Row {
    const char* name;
    Bytes data;
    bool found;
    std::size_t offset;
  };
  Bytes crcBroken = bufferWith(200, {{50, sig}});
  // Byte 63 is the last of the signature. Anchor and head still match, so only the CRC can reject
  // it.
  crcBroken[50 + 63] ^= 1;
  Bytes headBroken = bufferWith(200, {{50, sig}});
  // Byte 54 is the signature's byte 4, the last of the head. The anchor at 80 and the bytes under
  // the CRC are intact, so the head comparison must reject it.
  headBroken[54] ^= 1;
  // The anchor now sits at 29 although the signature needs 30 bytes before it. The start would be
  // -1, so the matcher must refuse it before reading there.
  const Bytes cutAtStart(sig.begin() + 1, sig.end());
  // The end is exact: 136 + 64 = 200 just fits, while 137 + 64 = 201 is one byte too many. Rows
  // without a hit expect offset 0.
  const Row rows[] = {
      {"at offset 0", bufferWith(200, {{0, sig}}), true, 0},
      {"ending on the last byte", bufferWith(200, {{136, sig}}), true, 136},
      {"exactly the signature", sig, true, 0},
      {"crossing the end by one byte", bufferWith(200, {{137, sig}}), false, 0},
      {"missing its first byte", cutAtStart, false, 0},
      {"anchor inside the head", bufferWith(200, {{77, headAnchored}}), true, 77},
      {"anchor inside the head at offset 0", bufferWith(200, {{0, headAnchored}}), true, 0},
      {"last byte of the signature differs", crcBroken, false, 0},
      {"head differs", headBroken, false, 0},
      {"nothing there", bufferWith(200, {}), false, 0},
  };
  for (const ScanLoop loop : scanLoops()) {
    index.setLoop(loop);
    for (const Row& row : rows) {
      const Found f = matchBoth(index, row.data);
      EXPECT_EQ(f.file != nullptr, row.found) << row.name << ", " << loopName(loop);
      EXPECT_EQ(f.memory != nullptr, row.found) << row.name << ", " << loopName(loop);
      EXPECT_EQ(f.file, f.memory) << row.name << ", " << loopName(loop);  // one shared entry serves both
      EXPECT_EQ(f.offset, row.offset) << row.name << ", " << loopName(loop);
    }
  }
}

TEST(Match, EveryAlignment) {
  // The scan loops step over several positions at once (8 or 32); a signature must be
  // found wherever its anchor falls within a step, across steps, and in the positions
  // left over at the data's very end.
  const Bytes sig = anchoredSignature(40, 17, 6);
  Index index({both(sig, sig)});
  for (const ScanLoop loop : scanLoops()) {
    index.setLoop(loop);
    // The anchor moves from 0 + 17 to 72 + 17 = 89, which is 73 positions in a row and more than
    // two of the wide steps.
    for (std::size_t at = 0; at <= 72; ++at) {
      // The first size ends the data on the signature's last byte; the second leaves 9 bytes after
      // it, one more than the narrow step.
      for (std::size_t size : {at + sig.size(), at + sig.size() + 9}) {
        const Found f = matchBoth(index, bufferWith(size, {{at, sig}}));
        EXPECT_NE(f.file, nullptr) << "at " << at << " size " << size << ", " << loopName(loop);
        EXPECT_NE(f.memory, nullptr) << "at " << at << " size " << size << ", " << loopName(loop);
        EXPECT_EQ(f.offset, at) << "at " << at << " size " << size << ", " << loopName(loop);
      }
    }
  }
}

TEST(Match, FirstAnchorInTheDataWins) {
  const Bytes early = anchoredSignature(120, 100, 1);  // starts first, anchor late
  const Bytes late = anchoredSignature(40, 5, 2);      // starts later, anchor earlier in the data
  const Index index({fileOnly(early), fileOnly(late)});
  const Bytes data = bufferWith(300, {{0, early}, {150, late}});
  // early's anchor sits at 100, late's at 155; then the other way round.
  std::size_t offset = 0;
  EXPECT_EQ(matchFile(index.get(), data.data(), data.size(), &offset)->detector, index.detector(0));
  EXPECT_EQ(offset, 0u);
  // The anchors are now at 10 + 5 = 15 and 60 + 100 = 160. The second detector wins although it
  // was added later, so position in the data counts before detector order. The offset is the
  // signature's start, 10, not its anchor.
  const Bytes swapped = bufferWith(300, {{10, late}, {60, early}});
  EXPECT_EQ(matchFile(index.get(), swapped.data(), swapped.size(), &offset)->detector, index.detector(1));
  EXPECT_EQ(offset, 10u);
}

TEST(Match, SameAnchorPositionGoesByChainOrder) {
  const Bytes sig = anchoredSignature(50, 20, 3);
  // Two detectors with the same signature stay two entries in one chain; the one added first is
  // reported.
  const Index index({memoryOnly(sig), memoryOnly(sig)});
  const Bytes data = bufferWith(100, {{7, sig}});
  const IndexEntry* e = matchMemory(index.get(), data.data(), data.size());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->detector, index.detector(0));
}

TEST(Match, EachMatcherUsesItsOwnHalf) {
  const Bytes m = anchoredSignature(40, 10, 1);
  const Bytes f = anchoredSignature(40, 12, 2);
  // Both signatures have the same anchor and so share a chain; each matcher has to pass over the
  // entry of the other kind.
  const Index index({both(m, f)});
  const Found inMemoryData = matchBoth(index, bufferWith(100, {{5, m}}));
  EXPECT_EQ(inMemoryData.file, nullptr);
  EXPECT_EQ(inMemoryData.offset, 0u);  // reset even though nothing is found
  ASSERT_NE(inMemoryData.memory, nullptr);
  EXPECT_EQ(inMemoryData.memory->kind, kIndexMemory);
  const Found inFileData = matchBoth(index, bufferWith(100, {{5, f}}));
  EXPECT_EQ(inFileData.memory, nullptr);
  ASSERT_NE(inFileData.file, nullptr);
  EXPECT_EQ(inFileData.file->kind, kIndexFile);
  EXPECT_EQ(inFileData.offset, 5u);
}

TEST(Match, AMovedIndexKeepsItsChains) {
  // The chains point into the index's own entries: a move must carry them over intact, and
  // nothing may point into the moved-from index once it is gone.
  const Bytes sig = anchoredSignature(40, 10, 1);
  FakeDetector detector(both(sig, sig));
  Detector* one[] = {&detector};
  // Declared outside the block so that it outlives both other indexes. The block covers move
  // construction first and then move assignment.
  DetectionIndex assigned;
  {
    DetectionIndex built = buildIndex(one, 1);
    DetectionIndex moved(std::move(built));
    assigned = std::move(moved);
  }
  const Bytes data = bufferWith(100, {{20, sig}});
  std::size_t offset = 0;
  const IndexEntry* e = matchFile(assigned, data.data(), data.size(), &offset);
  ASSERT_EQ(assigned.entries.size(), 1u);
  EXPECT_EQ(e, &assigned.entries[0]);
  // The bucket must lead to the entry this index now owns; a pointer to anywhere else would dangle
  // after the block.
  EXPECT_EQ(assigned.buckets[kRarest], &assigned.entries[0]);
  EXPECT_EQ(e->detector, &detector);
  EXPECT_EQ(offset, 20u);
}

TEST(Match, DegenerateInputs) {
  const Bytes sig = anchoredSignature(40, 10, 1);
  Index index({both(sig, sig)});
  // The anchor itself is present, but a 40-byte signature cannot fit into two bytes, so both
  // matchers must return null.
  const std::uint8_t two[] = {0xAB, 0xC0};
  std::size_t offset = 99;
  EXPECT_EQ(matchMemory(index.get(), two, 2), nullptr);
  EXPECT_EQ(matchFile(index.get(), two, 2, &offset), nullptr);
  EXPECT_EQ(offset, 0u);
  // The offset pointer is optional, and null data is accepted with size 0.
  EXPECT_EQ(matchFile(index.get(), nullptr, 0, nullptr), nullptr);
  // An index that never went through buildIndex must act as an empty one, and so must one built
  // from no detectors and then released.
  DetectionIndex empty;
  EXPECT_EQ(matchMemory(empty, sig.data(), sig.size()), nullptr);
  DetectionIndex released = buildIndex(nullptr, 0);
  releaseIndex(released);
  releaseIndex(released);  // a second release is harmless
  EXPECT_EQ(matchFile(released, sig.data(), sig.size(), &offset), nullptr);
}

}  // namespace
}  // namespace purgant::testing
