// The detection index and the matcher.
//
// Every signature is indexed under one anchor: the two-byte value at its anchor offset,
// chosen as its rarest byte pair.  Matching looks up the 16-bit value at every position of
// the data, in ascending order.  An empty bucket (nearly every lookup, since anchors are
// rare) costs nothing more.  For each entry of a non-empty bucket the signature's start is
// the position minus the entry's anchor offset; the signature must lie wholly inside the
// data, then its five head bytes must agree, and only then is the CRC of its remaining bytes
// computed and compared.  So the CRC, the one costly step, runs only on real candidates.
// The first hit ends the search: the earliest anchor position in the data wins, and at one
// position the entry earlier in the bucket's chain (detector order, file before memory).
//
// The buckets are chains of IndexEntry records.  For speed the scan loop does not touch
// them until it has a candidate.  It moves eight positions per step and looks up only the
// four words at even positions, in a filter (see KindMaps) that flags every step in which
// an anchor could lie.  A flagged step is first ruled out as a whole against an exact
// occupancy bitmap (most flags are false alarms), and only a step that survives is gone
// through position by position, in order, walking the chains of occupied buckets.  The
// result is exactly that of looking up every position; it just costs half the lookups.
#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/Detector.h"
#include "engine/PairRarityTable.h"
#include "engine/Signature.h"

namespace purgant {
namespace {

constexpr std::size_t kBuckets = 65536;

// The lookup layout of one kind (files or memory).  `occupied` is exact: one bit per
// bucket that holds an entry of this kind.  `filter` is read at even positions only and
// answers, for the word there, whether any of the positions around it might hold an anchor:
// the word itself is one, or its high byte could begin an anchor at the next (odd)
// position, or its low byte could end one at the previous position.  For each anchor only
// the rarer of its two bytes is entered, which keeps false alarms rare; an odd position is
// always seen through one of its two bytes.  Nothing it says is final: a flagged step is
// checked against `occupied`.
struct KindMaps {
  std::uint64_t occupied[kBuckets / 64];
  std::uint8_t filter[kBuckets];
};

}  // namespace

struct ScanTables {
  KindMaps file;
  KindMaps memory;
};

namespace {

void mark(std::uint64_t* map, std::uint16_t word) { map[word >> 6] |= std::uint64_t{1} << (word & 63); }

inline bool occupied(const std::uint64_t* map, std::uint32_t word) { return (map[word >> 6] >> (word & 63)) & 1; }

// How often each byte value occurs, estimated from the pair weights.
std::array<std::uint64_t, 256> byteFrequencies() {
  std::array<std::uint64_t, 256> f{};
  for (std::uint32_t w = 0; w < kBuckets; ++w) {
    f[w & 0xFF] += kPairRarityTable[w];
    f[w >> 8] += kPairRarityTable[w];
  }
  return f;
}

void buildFilter(KindMaps& maps, const std::array<std::uint64_t, 256>& frequency) {
  for (std::uint32_t anchor = 0; anchor < kBuckets; ++anchor) {
    if (!occupied(maps.occupied, anchor)) continue;
    maps.filter[anchor] = 1;
    const std::uint32_t low = anchor & 0xFF;
    const std::uint32_t high = anchor >> 8;
    for (std::uint32_t other = 0; other < 256; ++other) {
      if (frequency[low] <= frequency[high]) {
        maps.filter[other | (low << 8)] = 1;  // low byte as the high byte of an even word
      } else {
        maps.filter[high | (other << 8)] = 1;  // high byte as the low byte of an even word
      }
    }
  }
}

// One signature of a detector as the index keeps it.
struct Half {
  std::array<std::uint8_t, 5> head{};
  std::uint16_t anchor = 0;
  std::int32_t length = 0;
  std::int32_t anchorOffset = 0;
  std::uint32_t crc = 0;

  // Values that no compiled signature can have (too short to hold a head, or an anchor
  // outside the signature) would make the matcher read past the head it compares: such a
  // half is treated as absent.
  bool usable() const { return length >= 5 && anchorOffset >= 0 && anchorOffset <= length - 2; }
};

Half halfOf(const Detector& d, bool memory) {
  Half h;
  int headLength = 0;
  const std::uint8_t* head = memory ? d.memoryHead(&headLength) : d.fileHead(&headLength);
  if (head != nullptr && headLength >= 5) std::memcpy(h.head.data(), head, 5);
  h.anchor = memory ? d.memoryAnchor() : d.fileAnchor();
  h.length = memory ? d.memoryLength() : d.fileLength();
  h.anchorOffset = memory ? d.memoryAnchorOffset() : d.fileAnchorOffset();
  h.crc = memory ? d.memoryCrc() : d.fileCrc();
  if (!h.usable()) h.length = 0;
  return h;
}

void setFile(IndexEntry& e, const Half& h) {
  e.fileHead = h.head;
  e.fileLength = h.length;
  e.fileAnchorOffset = h.anchorOffset;
  e.fileCrc = h.crc;
}

void setMemory(IndexEntry& e, const Half& h) {
  e.memoryHead = h.head;
  e.memoryLength = h.length;
  e.memoryAnchorOffset = h.anchorOffset;
  e.memoryCrc = h.crc;
}

// An entry made from a detector's signatures and the bucket it belongs in.
struct NewEntry {
  IndexEntry entry;
  std::uint16_t anchor = 0;
};

// The entries of one detector, in chain order: the shared entry, or the file entry before
// the memory entry.
void addEntries(Detector& d, std::vector<NewEntry>& out) {
  const Half memory = halfOf(d, true);
  const Half file = halfOf(d, false);
  // One signature serving both kinds is indexed once.  The anchors must agree as well:
  // the entry lives in the file anchor's bucket, where a memory signature with another
  // anchor would never be looked for.
  if (file.crc == memory.crc && file.length == memory.length && memory.length != 0 &&
      memory.anchorOffset == file.anchorOffset && memory.anchor == file.anchor) {
    NewEntry e{{.detector = &d, .kind = kIndexFile | kIndexMemory}, file.anchor};
    setFile(e.entry, file);
    setMemory(e.entry, memory);
    out.push_back(e);
    return;
  }
  if (file.length > 0) {
    NewEntry e{{.detector = &d, .kind = kIndexFile}, file.anchor};
    setFile(e.entry, file);
    out.push_back(e);
  }
  if (memory.length > 0) {
    NewEntry e{{.detector = &d, .kind = kIndexMemory}, memory.anchor};
    setMemory(e.entry, memory);
    out.push_back(e);
  }
}

// The file or the memory half of an entry, for the one matcher both kinds share.
struct FileView {
  static constexpr std::uint8_t kBit = kIndexFile;
  static const KindMaps& maps(const ScanTables& t) { return t.file; }
  static std::int32_t length(const IndexEntry& e) { return e.fileLength; }
  static std::int32_t anchorOffset(const IndexEntry& e) { return e.fileAnchorOffset; }
  static const std::uint8_t* head(const IndexEntry& e) { return e.fileHead.data(); }
  static std::uint32_t crc(const IndexEntry& e) { return e.fileCrc; }
};

struct MemoryView {
  static constexpr std::uint8_t kBit = kIndexMemory;
  static const KindMaps& maps(const ScanTables& t) { return t.memory; }
  static std::int32_t length(const IndexEntry& e) { return e.memoryLength; }
  static std::int32_t anchorOffset(const IndexEntry& e) { return e.memoryAnchorOffset; }
  static const std::uint8_t* head(const IndexEntry& e) { return e.memoryHead.data(); }
  static std::uint32_t crc(const IndexEntry& e) { return e.memoryCrc; }
};

// The entries of the bucket of the word at position p, in chain order.
template <typename View>
const IndexEntry* tryPosition(const DetectionIndex& index, const std::uint8_t* data, std::size_t length, std::size_t p,
                              std::size_t* start) {
  const std::uint16_t word = static_cast<std::uint16_t>(data[p] | (data[p + 1] << 8));
  for (const IndexEntry* e = index.buckets[word]; e != nullptr; e = e->next) {
    if (!(e->kind & View::kBit)) continue;
    const std::int32_t l = View::length(*e);
    const std::int32_t off = View::anchorOffset(*e);
    if (l < 5 || off < 0) continue;
    const auto signatureLength = static_cast<std::size_t>(l);
    const auto anchorOffset = static_cast<std::size_t>(off);
    if (p < anchorOffset) continue;
    const std::size_t s = p - anchorOffset;
    if (signatureLength > length - s) continue;
    if (std::memcmp(data + s, View::head(*e), 5) != 0) continue;
    if (signatureCrc(kSignatureCrcSeed, data + s + 5, signatureLength - 5) != View::crc(*e)) continue;
    *start = s;
    return e;
  }
  return nullptr;
}

std::uint16_t load16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = static_cast<std::uint16_t>((v >> 8) | (v << 8));
  return v;
}

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// Whether any position from `from` (p or p - 1) to p + 7 holds an occupied word; needs the
// bytes up to p + 8.
inline bool anyOccupied(const std::uint64_t* map, const std::uint8_t* data, std::size_t from, std::size_t p) {
  const std::uint64_t x = load64(data + p);
  const std::uint32_t next = data[p + 8];
  const bool before = from < p && occupied(map, static_cast<std::uint32_t>(data[p - 1] | ((x & 0xFF) << 8)));
  return before | occupied(map, static_cast<std::uint32_t>(x & 0xFFFF)) |
         occupied(map, static_cast<std::uint32_t>((x >> 8) & 0xFFFF)) |
         occupied(map, static_cast<std::uint32_t>((x >> 16) & 0xFFFF)) |
         occupied(map, static_cast<std::uint32_t>((x >> 24) & 0xFFFF)) |
         occupied(map, static_cast<std::uint32_t>((x >> 32) & 0xFFFF)) |
         occupied(map, static_cast<std::uint32_t>((x >> 40) & 0xFFFF)) |
         occupied(map, static_cast<std::uint32_t>((x >> 48) & 0xFFFF)) |
         occupied(map, static_cast<std::uint32_t>((x >> 56) | (next << 8)));
}

// Every position from `from` up to (not including) `to`, in order, against the exact map.
template <typename View>
const IndexEntry* checkPositions(const DetectionIndex& index, const KindMaps& maps, const std::uint8_t* data,
                                 std::size_t length, std::size_t from, std::size_t to, std::size_t* start) {
  for (std::size_t q = from; q < to; ++q) {
    if (!occupied(maps.occupied, static_cast<std::uint32_t>(data[q] | (data[q + 1] << 8)))) continue;
    if (const IndexEntry* e = tryPosition<View>(index, data, length, q, start)) return e;
  }
  return nullptr;
}

template <typename View>
const IndexEntry* match(const DetectionIndex& index, const std::uint8_t* data, std::size_t length, std::size_t* start) {
  if (index.tables == nullptr || data == nullptr || length < 2) return nullptr;
  const KindMaps& maps = View::maps(*index.tables);
  const std::uint8_t* filter = maps.filter;
  const std::size_t last = length - 2;  // the last position that has a word
  std::size_t p = 0;
  // Eight positions per step, seen through the four words at even positions.  A flagged
  // step is checked exactly from the position before it (which only the low byte of this
  // step's first word may have flagged) to its last.
  std::size_t checkedFrom = 0;
  while (p + 8 <= last) {
    if (filter[load16(data + p)] | filter[load16(data + p + 2)] | filter[load16(data + p + 4)] |
        filter[load16(data + p + 6)]) {
      const std::size_t from = std::max(checkedFrom, p == 0 ? 0 : p - 1);
      if (anyOccupied(maps.occupied, data, from, p)) {
        if (const IndexEntry* e = checkPositions<View>(index, maps, data, length, from, p + 8, start)) return e;
      }
      checkedFrom = p + 8;
    }
    p += 8;
  }
  return checkPositions<View>(index, maps, data, length, std::max(checkedFrom, p == 0 ? 0 : p - 1), last + 1, start);
}

}  // namespace

DetectionIndex::DetectionIndex() = default;
DetectionIndex::~DetectionIndex() = default;
DetectionIndex::DetectionIndex(DetectionIndex&&) noexcept = default;
DetectionIndex& DetectionIndex::operator=(DetectionIndex&&) noexcept = default;

DetectionIndex buildIndex(Detector* const* detectors, std::size_t count) {
  std::vector<NewEntry> made;
  for (std::size_t i = 0; detectors != nullptr && i < count; ++i) {
    if (detectors[i] != nullptr) addEntries(*detectors[i], made);
  }
  DetectionIndex index;
  index.entries.reserve(made.size());
  for (const NewEntry& e : made) index.entries.push_back(e.entry);
  // Chained from the last entry to the first, each put at the head of its chain, so every
  // chain lists its entries in the order they were made.
  index.buckets.assign(kBuckets, nullptr);
  auto tables = std::make_unique<ScanTables>();
  for (std::size_t i = made.size(); i-- > 0;) {
    IndexEntry& e = index.entries[i];
    const std::uint16_t anchor = made[i].anchor;
    e.next = index.buckets[anchor];
    index.buckets[anchor] = &e;
    if (e.kind & kIndexFile) mark(tables->file.occupied, anchor);
    if (e.kind & kIndexMemory) mark(tables->memory.occupied, anchor);
  }
  const auto frequency = byteFrequencies();
  buildFilter(tables->file, frequency);
  buildFilter(tables->memory, frequency);
  index.tables = std::move(tables);
  return index;
}

void releaseIndex(DetectionIndex& index) { index = DetectionIndex{}; }

const IndexEntry* matchMemory(const DetectionIndex& index, const std::uint8_t* data, std::size_t length) {
  if (length <= 2) return nullptr;
  std::size_t start = 0;
  return match<MemoryView>(index, data, length, &start);
}

const IndexEntry* matchFile(const DetectionIndex& index, const std::uint8_t* data, std::size_t length,
                            std::size_t* offset) {
  if (offset != nullptr) *offset = 0;
  std::size_t start = 0;
  const IndexEntry* e = match<FileView>(index, data, length, &start);
  if (e != nullptr && offset != nullptr) *offset = start;
  return e;
}

}  // namespace purgant
