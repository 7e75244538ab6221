// The signature engine: compiling hexadecimal signatures into 15-byte descriptors,
// indexing the descriptors of all detectors by a rare two-byte anchor, and finding
// signatures in buffers of scanned data.
//
// A signature (32 to 4,096 bytes) is never compared byte by byte in full.  It is
// recognised by its anchor word at its anchor offset (one bucket lookup per byte of data),
// then its first five bytes (the head), then a CRC of all its remaining bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/Detector.h"

namespace purgant {

// The CRC register's start value.  The CRC is the reflected CRC-32 of zip and Ethernet
// (polynomial 0xEDB88320), started from this value and never complemented.
inline constexpr std::uint32_t kSignatureCrcSeed = 0x04C11DB7;

inline constexpr std::size_t kMinSignatureBytes = 32;
inline constexpr std::size_t kMaxSignatureText = 8192;

// The 15-byte compiled form of a signature.  All zero: no signature.
struct SignatureDescriptor {
  std::array<std::uint8_t, 5> head{};
  std::uint16_t anchor = 0;  // the two bytes at anchorOffset, first byte low
  std::uint16_t length = 0;
  std::uint16_t anchorOffset = 0;
  std::uint32_t crc = 0;  // of bytes 5 .. length-1

  static constexpr std::size_t kSize = 15;
  // Reads the little-endian 15-byte layout; false when fewer than 15 bytes are given.
  static bool fromBytes(const std::uint8_t* bytes, std::size_t count, SignatureDescriptor& out);
  std::array<std::uint8_t, kSize> toBytes() const;
};

// The signature values of a detector from the descriptors of its memory and file
// signatures (an all-zero descriptor: no such signature).
SignatureValues signatureValues(const SignatureDescriptor& memory, const SignatureDescriptor& file);

std::uint32_t signatureCrc(std::uint32_t initial, const std::uint8_t* bytes, std::size_t count);

// Position of the first rarest byte pair by the PairRarityTable; 0 for fewer than 2 bytes.
std::size_t chooseAnchor(const std::uint8_t* bytes, std::size_t length);

// Upper-case hexadecimal text of the bytes.
std::string encodeHex(const std::uint8_t* bytes, std::size_t count);

// Lenient decoder: blanks between pairs are skipped; bad characters are reported on the
// standard error stream and skipped.
std::vector<std::uint8_t> decodeHex(const char* text, std::size_t length);

// Strict compiler: the descriptor of a signature text, or nothing when the text is null,
// longer than 8,192 characters, holds a character that is neither a hexadecimal digit nor
// a blank (or a blank between the two digits of a pair), or decodes to fewer than 32 bytes.
std::optional<SignatureDescriptor> compileSignatureDescriptor(const char* text);

// The same compiler with the descriptor as text: its 15 bytes (toBytes) as 30 upper-case
// hexadecimal digits.  Refuses exactly what compileSignatureDescriptor refuses.
std::optional<std::string> compileSignature(const char* text);

// One entry of the detection index.  Kind bit 0: usable for files; bit 1: for memory.
struct IndexEntry {
  Detector* detector = nullptr;
  std::uint8_t kind = 0;
  std::array<std::uint8_t, 5> memoryHead{};
  std::array<std::uint8_t, 5> fileHead{};
  std::int32_t memoryLength = 0;
  std::int32_t fileLength = 0;
  std::int32_t memoryAnchorOffset = 0;
  std::int32_t fileAnchorOffset = 0;
  std::uint32_t memoryCrc = 0;
  std::uint32_t fileCrc = 0;
  const IndexEntry* next = nullptr;
};

inline constexpr std::uint8_t kIndexFile = 1;
inline constexpr std::uint8_t kIndexMemory = 2;

// The lookup tables of the scan loops (DetectionIndex.cpp).
struct ScanTables;

// How the matchers go through the data.  Both loops find exactly the same entries: the
// AVX2 one is faster, on x86-64 processors that have it.
enum class ScanLoop : std::uint8_t { portable, avx2 };

// 65,536 buckets addressed by an anchor word, each a chain of entries in detector order.
// The index owns its entries and tables, not the detectors.  It can be moved but not
// copied, since its chains point into its own entries.  A default-constructed (or
// released) index is empty and finds nothing.
struct DetectionIndex {
  DetectionIndex();
  ~DetectionIndex();
  DetectionIndex(DetectionIndex&&) noexcept;
  DetectionIndex& operator=(DetectionIndex&&) noexcept;
  DetectionIndex(const DetectionIndex&) = delete;
  DetectionIndex& operator=(const DetectionIndex&) = delete;

  std::vector<const IndexEntry*> buckets;  // the chain heads: 65,536 once built
  std::vector<IndexEntry> entries;         // every entry, in detector order; never resized once built
  std::unique_ptr<const ScanTables> tables;
  // Chosen by buildIndex: the fastest loop this processor runs.  It may be set to the
  // portable loop (the tests run both), never to one the processor lacks.
  ScanLoop loop = ScanLoop::portable;
};

// The index over the first `count` detectors (null ones are skipped).  It allocates all the
// memory the matchers use; they allocate nothing.
DetectionIndex buildIndex(Detector* const* detectors, std::size_t count);
// Empties the index and frees its memory, as its destructor does.  Harmless on an empty index.
void releaseIndex(DetectionIndex& index);

// The first entry whose memory signature occurs in the data, or null.  Allocates nothing.
const IndexEntry* matchMemory(const DetectionIndex& index, const std::uint8_t* data, std::size_t length);
// The same for file signatures; `offset` receives the signature's first byte (0 when none).
const IndexEntry* matchFile(const DetectionIndex& index, const std::uint8_t* data, std::size_t length,
                            std::size_t* offset);

}  // namespace purgant
