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
// them until it has a candidate: it tests a 65,536-bit occupancy map per kind (8 KiB each,
// small enough to stay in the first-level cache), eight positions per step, and only when
// one of the eight is occupied does it go through those positions one by one, in order.
#include <bit>
#include <cstring>

#include "engine/Detector.h"
#include "engine/Signature.h"

namespace purgant {
namespace {

constexpr std::size_t kBuckets = 65536;

struct OccupancyMaps {
  std::uint64_t file[kBuckets / 64];
  std::uint64_t memory[kBuckets / 64];
};

void mark(std::uint64_t* map, std::uint16_t word) { map[word >> 6] |= std::uint64_t{1} << (word & 63); }

inline bool occupied(const std::uint64_t* map, std::uint32_t word) {
  return (map[word >> 6] >> (word & 63)) & 1;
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

void append(DetectionIndex& index, std::uint16_t anchor, IndexEntry* entry) {
  IndexEntry** link = &index.buckets[anchor];
  while (*link != nullptr) link = &(*link)->next;
  *link = entry;
  auto* maps = static_cast<OccupancyMaps*>(index.fast);
  if (entry->kind & kIndexFile) mark(maps->file, anchor);
  if (entry->kind & kIndexMemory) mark(maps->memory, anchor);
}

// The file or the memory half of an entry, for the one matcher both kinds share.
struct FileView {
  static constexpr std::uint8_t kBit = kIndexFile;
  static const std::uint64_t* map(const OccupancyMaps& m) { return m.file; }
  static std::int32_t length(const IndexEntry& e) { return e.fileLength; }
  static std::int32_t anchorOffset(const IndexEntry& e) { return e.fileAnchorOffset; }
  static const std::uint8_t* head(const IndexEntry& e) { return e.fileHead.data(); }
  static std::uint32_t crc(const IndexEntry& e) { return e.fileCrc; }
};

struct MemoryView {
  static constexpr std::uint8_t kBit = kIndexMemory;
  static const std::uint64_t* map(const OccupancyMaps& m) { return m.memory; }
  static std::int32_t length(const IndexEntry& e) { return e.memoryLength; }
  static std::int32_t anchorOffset(const IndexEntry& e) { return e.memoryAnchorOffset; }
  static const std::uint8_t* head(const IndexEntry& e) { return e.memoryHead.data(); }
  static std::uint32_t crc(const IndexEntry& e) { return e.memoryCrc; }
};

// The entries of the bucket of the word at position p, in chain order.
template <typename View>
const IndexEntry* tryPosition(const DetectionIndex& index, const std::uint8_t* data, std::size_t length,
                              std::size_t p, std::size_t* start) {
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

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

template <typename View>
const IndexEntry* match(const DetectionIndex& index, const std::uint8_t* data, std::size_t length,
                        std::size_t* start) {
  if (index.buckets == nullptr || index.fast == nullptr || data == nullptr || length < 2) return nullptr;
  const std::uint64_t* map = View::map(*static_cast<const OccupancyMaps*>(index.fast));
  const std::size_t last = length - 2;  // the last position that has a word
  std::size_t p = 0;
  // Eight positions per step: the words at p .. p + 7 need the bytes p .. p + 8.
  while (p + 8 <= last) {
    const std::uint64_t x = load64(data + p);
    const std::uint32_t next = data[p + 8];
    const bool any = occupied(map, static_cast<std::uint32_t>(x & 0xFFFF)) |
                     occupied(map, static_cast<std::uint32_t>((x >> 8) & 0xFFFF)) |
                     occupied(map, static_cast<std::uint32_t>((x >> 16) & 0xFFFF)) |
                     occupied(map, static_cast<std::uint32_t>((x >> 24) & 0xFFFF)) |
                     occupied(map, static_cast<std::uint32_t>((x >> 32) & 0xFFFF)) |
                     occupied(map, static_cast<std::uint32_t>((x >> 40) & 0xFFFF)) |
                     occupied(map, static_cast<std::uint32_t>((x >> 48) & 0xFFFF)) |
                     occupied(map, static_cast<std::uint32_t>((x >> 56) | (next << 8)));
    if (any) {
      for (std::size_t q = p; q < p + 8; ++q) {
        if (!occupied(map, static_cast<std::uint32_t>(data[q] | (data[q + 1] << 8)))) continue;
        if (const IndexEntry* e = tryPosition<View>(index, data, length, q, start)) return e;
      }
    }
    p += 8;
  }
  for (; p <= last; ++p) {
    if (!occupied(map, static_cast<std::uint32_t>(data[p] | (data[p + 1] << 8)))) continue;
    if (const IndexEntry* e = tryPosition<View>(index, data, length, p, start)) return e;
  }
  return nullptr;
}

}  // namespace

DetectionIndex buildIndex(Detector* const* detectors, std::size_t count) {
  DetectionIndex index;
  index.buckets = new IndexEntry*[kBuckets]();
  index.bucketCount = kBuckets;
  index.fast = new OccupancyMaps();
  for (std::size_t i = 0; detectors != nullptr && i < count; ++i) {
    Detector* d = detectors[i];
    if (d == nullptr) continue;
    const Half memory = halfOf(*d, true);
    const Half file = halfOf(*d, false);
    // One signature serving both kinds is indexed once.  The anchors must agree as well:
    // the entry lives in the file anchor's bucket, where a memory signature with another
    // anchor would never be looked for.
    if (file.crc == memory.crc && file.length == memory.length && memory.length != 0 &&
        memory.anchorOffset == file.anchorOffset && memory.anchor == file.anchor) {
      auto* e = new IndexEntry();
      e->detector = d;
      e->kind = kIndexFile | kIndexMemory;
      setFile(*e, file);
      setMemory(*e, memory);
      append(index, file.anchor, e);
      continue;
    }
    if (file.length > 0) {
      auto* e = new IndexEntry();
      e->detector = d;
      e->kind = kIndexFile;
      setFile(*e, file);
      append(index, file.anchor, e);
    }
    if (memory.length > 0) {
      auto* e = new IndexEntry();
      e->detector = d;
      e->kind = kIndexMemory;
      setMemory(*e, memory);
      append(index, memory.anchor, e);
    }
  }
  return index;
}

void releaseIndex(DetectionIndex& index) {
  if (index.buckets != nullptr) {
    for (std::size_t b = 0; b < index.bucketCount; ++b) {
      IndexEntry* e = index.buckets[b];
      while (e != nullptr) {
        IndexEntry* next = e->next;
        delete e;
        e = next;
      }
    }
    delete[] index.buckets;
  }
  delete static_cast<OccupancyMaps*>(index.fast);
  index = DetectionIndex{};
}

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
