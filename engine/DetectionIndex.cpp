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
// The scan loops never touch the chains until they have a candidate.  They rule out
// positions in bulk with a filter that may let an empty position through but never stops
// an occupied one; each position let through is then looked up in an exact occupancy bitmap
// and, only when its bucket holds an entry of the kind sought, in its chain.  Positions
// are let through in ascending order, so the result is exactly that of looking up every
// position.  Two filters serve (see KindTables):
//   - the portable loop reads a 16-bit window at every even position, covering that
//     position and the next, in a 64 KiB table: four table reads per eight positions;
//   - the AVX2 loop (x86-64 processors that have it) sorts the bytes of 32 positions at
//     once into eight classes by their nibbles and lets a position through when its two
//     bytes share a class.
#include <array>
#include <bit>
#include <cstring>

#include "engine/Detector.h"
#include "engine/Signature.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define PURGANT_AVX2_SCAN 1
#include <immintrin.h>
#endif

namespace purgant {
namespace {

constexpr std::size_t kBuckets = 65536;
constexpr std::size_t kClasses = 8;

// The nibble classes of the AVX2 filter.  Each anchor word is given one class, a bit of
// eight; a table per nibble of the anchor (low and high nibble of its first byte, then of
// its second) gives, for each nibble value, the classes of the anchors with that nibble
// there.  A position is let through when the four nibbles of its two bytes have a class in
// common, which an anchor always has with itself.
struct NibbleClasses {
  std::array<std::uint8_t, 16> firstLow{};
  std::array<std::uint8_t, 16> firstHigh{};
  std::array<std::uint8_t, 16> secondLow{};
  std::array<std::uint8_t, 16> secondHigh{};
};

// The lookup tables of one kind (files or memory).
//
// `occupied` is exact: one bit per bucket that holds an entry of this kind.
//
// `windows` is the portable filter.  At an even position q it is read with the window of
// bits 4 to 19 of the little-endian bytes from q: the high nibble of byte q, all of byte
// q + 1 and the low nibble of byte q + 2.  Both words of the window's two positions, q and
// q + 1, lie in those bytes, and a window is flagged when one of them could be an anchor:
// for each anchor, the 16 windows that hold it at q and the 16 that hold it at q + 1.
// False alarms need a byte of an anchor and a nibble of its other byte together, which is
// rare.
struct KindTables {
  std::array<std::uint64_t, kBuckets / 64> occupied{};
  std::array<std::uint8_t, kBuckets> windows{};
  NibbleClasses classes;
};

void mark(std::array<std::uint64_t, kBuckets / 64>& map, std::uint32_t word) {
  map[word >> 6] |= std::uint64_t{1} << (word & 63);
}

inline bool occupied(const KindTables& t, std::uint32_t word) { return (t.occupied[word >> 6] >> (word & 63)) & 1; }

// The filters of a kind from its exact occupancy.  Classes go round the anchors in word
// order, so that up to eight anchors have a class each.
void buildFilters(KindTables& t) {
  std::size_t n = 0;
  for (std::uint32_t anchor = 0; anchor < kBuckets; ++anchor) {
    if (!occupied(t, anchor)) continue;
    const std::uint32_t first = anchor & 0xFF;
    const std::uint32_t second = anchor >> 8;
    for (std::uint32_t nibble = 0; nibble < 16; ++nibble) {
      t.windows[(first >> 4) | (second << 4) | (nibble << 12)] = 1;   // the anchor at q
      t.windows[nibble | (first << 4) | ((second & 0xF) << 12)] = 1;  // the anchor at q + 1
    }
    const auto bit = static_cast<std::uint8_t>(1u << (n++ % kClasses));
    t.classes.firstLow[first & 0xF] |= bit;
    t.classes.firstHigh[first >> 4] |= bit;
    t.classes.secondLow[second & 0xF] |= bit;
    t.classes.secondHigh[second >> 4] |= bit;
  }
}

}  // namespace

struct ScanTables {
  KindTables file;
  KindTables memory;
};

namespace {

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
  static const KindTables& tables(const ScanTables& t) { return t.file; }
  static std::int32_t length(const IndexEntry& e) { return e.fileLength; }
  static std::int32_t anchorOffset(const IndexEntry& e) { return e.fileAnchorOffset; }
  static const std::uint8_t* head(const IndexEntry& e) { return e.fileHead.data(); }
  static std::uint32_t crc(const IndexEntry& e) { return e.fileCrc; }
};

struct MemoryView {
  static constexpr std::uint8_t kBit = kIndexMemory;
  static const KindTables& tables(const ScanTables& t) { return t.memory; }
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

// The value of the little-endian bytes at p, read without alignment.
template <typename T>
T loadLittleEndian(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) {
    T swapped = 0;
    for (std::size_t i = 0; i < sizeof v; ++i) swapped = static_cast<T>((swapped << 8) | ((v >> (8 * i)) & 0xFF));
    v = swapped;
  }
  return v;
}

// Position q against the exact bitmap, then its chain.
template <typename View>
inline const IndexEntry* tryCandidate(const DetectionIndex& index, const KindTables& t, const std::uint8_t* data,
                                      std::size_t length, std::size_t q, std::size_t* start) {
  if (!occupied(t, loadLittleEndian<std::uint16_t>(data + q))) return nullptr;
  return tryPosition<View>(index, data, length, q, start);
}

// Every position from `from` up to (not including) `to`, in order.
template <typename View>
const IndexEntry* tryPositions(const DetectionIndex& index, const KindTables& t, const std::uint8_t* data,
                               std::size_t length, std::size_t from, std::size_t to, std::size_t* start) {
  for (std::size_t q = from; q < to; ++q) {
    if (const IndexEntry* e = tryCandidate<View>(index, t, data, length, q, start)) return e;
  }
  return nullptr;
}

// The window of the portable filter at an even position q (see KindTables); reads the four
// bytes from q.
inline std::uint32_t window(const std::uint8_t* data, std::size_t q) {
  return (loadLittleEndian<std::uint32_t>(data + q) >> 4) & 0xFFFF;
}

// Eight positions per step, through the windows at p, p + 2, p + 4 and p + 6, which read
// the bytes up to p + 9.  The positions of the last bytes are tried one by one.
template <typename View>
const IndexEntry* scanPortable(const DetectionIndex& index, const KindTables& t, const std::uint8_t* data,
                               std::size_t length, std::size_t* start) {
  const std::uint8_t* windows = t.windows.data();
  std::size_t p = 0;
  for (; length - p >= 10; p += 8) {
    if ((windows[window(data, p)] | windows[window(data, p + 2)] | windows[window(data, p + 4)] |
         windows[window(data, p + 6)]) == 0) {
      continue;
    }
    if (const IndexEntry* e = tryPositions<View>(index, t, data, length, p, p + 8, start)) return e;
  }
  return tryPositions<View>(index, t, data, length, p, length - 1, start);
}

#ifdef PURGANT_AVX2_SCAN

constexpr std::size_t kBlock = 32;  // positions per AVX2 step; a step reads 33 bytes

__attribute__((target("avx2"))) inline __m256i broadcast(const std::array<std::uint8_t, 16>& table) {
  __m128i v;
  std::memcpy(&v, table.data(), sizeof v);
  return _mm256_broadcastsi128_si256(v);
}

// The first block of 32 positions from `from` on (while the data holds its 33 bytes) in
// which the classes let a position through; returns its start and sets `found` to one bit
// per position let through.  Returns the first block not scanned, with `found` 0, when
// none does.  A leaf without calls, so that no 32-byte value is ever kept on the stack
// (GCC does not align such values on the Windows x64 stack).
__attribute__((target("avx2"), noinline)) std::size_t nextCandidates(const NibbleClasses& classes,
                                                                     const std::uint8_t* data, std::size_t from,
                                                                     std::size_t length, std::uint32_t& found) {
  const __m256i firstLow = broadcast(classes.firstLow);
  const __m256i firstHigh = broadcast(classes.firstHigh);
  const __m256i secondLow = broadcast(classes.secondLow);
  const __m256i secondHigh = broadcast(classes.secondHigh);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  std::size_t p = from;
  for (; length - p > kBlock; p += kBlock) {
    __m256i first;
    __m256i second;
    std::memcpy(&first, data + p, sizeof first);        // byte q of each position q
    std::memcpy(&second, data + p + 1, sizeof second);  // byte q + 1
    __m256i shared =
        _mm256_and_si256(_mm256_shuffle_epi8(firstLow, _mm256_and_si256(first, nibble)),
                         _mm256_shuffle_epi8(firstHigh, _mm256_and_si256(_mm256_srli_epi16(first, 4), nibble)));
    shared = _mm256_and_si256(shared, _mm256_shuffle_epi8(secondLow, _mm256_and_si256(second, nibble)));
    shared = _mm256_and_si256(shared,
                              _mm256_shuffle_epi8(secondHigh, _mm256_and_si256(_mm256_srli_epi16(second, 4), nibble)));
    const auto none =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(shared, _mm256_setzero_si256())));
    if (none != 0xFFFFFFFFu) {
      found = ~none;
      return p;
    }
  }
  found = 0;
  return p;
}

template <typename View>
const IndexEntry* scanAvx2(const DetectionIndex& index, const KindTables& t, const std::uint8_t* data,
                           std::size_t length, std::size_t* start) {
  std::size_t p = 0;
  for (;;) {
    std::uint32_t found = 0;
    p = nextCandidates(t.classes, data, p, length, found);
    if (found == 0) break;
    for (; found != 0; found &= found - 1) {
      const std::size_t q = p + static_cast<std::size_t>(std::countr_zero(found));
      if (const IndexEntry* e = tryCandidate<View>(index, t, data, length, q, start)) return e;
    }
    p += kBlock;
  }
  return tryPositions<View>(index, t, data, length, p, length - 1, start);
}

bool avx2Available() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

#else

bool avx2Available() { return false; }

#endif

template <typename View>
const IndexEntry* match(const DetectionIndex& index, const std::uint8_t* data, std::size_t length, std::size_t* start) {
  if (index.tables == nullptr || data == nullptr || length < 2) return nullptr;
  const KindTables& t = View::tables(*index.tables);
#ifdef PURGANT_AVX2_SCAN
  if (index.loop == ScanLoop::avx2) return scanAvx2<View>(index, t, data, length, start);
#endif
  return scanPortable<View>(index, t, data, length, start);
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
  buildFilters(tables->file);
  buildFilters(tables->memory);
  index.tables = std::move(tables);
  index.loop = avx2Available() ? ScanLoop::avx2 : ScanLoop::portable;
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
