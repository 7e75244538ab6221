/*
 * Turns raw header bytes into the few values a scan needs, and rolls relocated library code back
 * to its preferred base. For a file, ExecutableHeaders answers from buffers its caller has filled.
 * For a loaded library the results chain: ntHeadersOffset finds the NT headers, libraryHeaders
 * gives the base and the relocation directory, relocationTargets turns that directory into sorted
 * image offsets, and revertFixups applies the absolute addresses made from them. No state is kept
 * between calls.
 */
#include "engine/PeImage.h"

#include <algorithm>

#include "base/Bytes.h"

namespace purgant::pe {

namespace {

using bytes::le16;
using bytes::le32;
using bytes::le64;
using bytes::put32;
using bytes::put64;
using bytes::within;

constexpr std::size_t kFileHeader = 4;       // after "PE\0\0"
constexpr std::size_t kOptionalHeader = 24;  // signature + 20-byte file header
constexpr std::size_t kCharacteristics = kFileHeader + 18;

}  // namespace

std::uint32_t ExecutableHeaders::ntHeadersOffset() const { return le32(dos.data() + kLfanewOffset); }

std::uint16_t ExecutableHeaders::sectionCount() const { return le16(nt.data() + kNumberOfSectionsOffset); }

std::uint32_t ExecutableHeaders::entryPointRva() const { return le32(nt.data() + kEntryPointOffset); }

// With e_lfanew 128 and a 224-byte optional header the table starts at 128 + 24 + 224 = 376.
std::uint64_t ExecutableHeaders::sectionTableOffset() const {
  return static_cast<std::uint64_t>(ntHeadersOffset()) + kOptionalHeaderStart +
         le16(nt.data() + kSizeOfOptionalHeaderOffset);
}

ExecutableHeaders::Section ExecutableHeaders::section(std::size_t index) const {
  const std::uint8_t* h = sectionTable.data() + index * kSectionHeaderBytes;
  return {le32(h + kVirtualSizeOffset), le32(h + kVirtualAddressOffset), le32(h + kSizeOfRawDataOffset),
          le32(h + kPointerToRawDataOffset)};
}

std::uint32_t ExecutableHeaders::fileOffsetOfRva(std::uint32_t rva) const {
  // The count comes from the file; only the headers actually present are read.
  const std::size_t count = std::min<std::size_t>(sectionCount(), sectionsPresent());
  for (std::size_t i = 0; i < count; ++i) {
    const Section s = section(i);
    const std::uint64_t start = s.virtualAddress;
    // The 64-bit start keeps both sums from wrapping. With VirtualAddress 0x1000 and
    // PointerToRawData 0x400, rva 0x1234 gives 0x634.
    if (rva >= start && (rva < start + s.virtualSize || rva < start + s.rawSize)) {
      return s.rawPointer + (rva - s.virtualAddress);
    }
  }
  return 0;
}

std::optional<std::uint32_t> ntHeadersOffset(const std::uint8_t* dos, std::size_t size) {
  if (!dos || size < kDosHeaderSize || dos[0] != 'M' || dos[1] != 'Z') return std::nullopt;
  return le32(dos + kLfanewOffset);
}

std::uint32_t sizeOfImage(const std::uint8_t* data, std::size_t size) {
  const auto lfanew = ntHeadersOffset(data, size);
  if (!lfanew || *lfanew < 4) return 0;
  if (!within(*lfanew, 84, size)) return 0;  // signature ... SizeOfImage at + 80
  const std::uint8_t* nt = data + *lfanew;
  if (le32(nt) != kPeSignature) return 0;
  return le32(nt + 80);
}

std::optional<LibraryHeaders> libraryHeaders(const std::uint8_t* nt, std::size_t size) {
  // The farthest read below, directory 5 of PE32+, ends at 24 + 112 + 48 = 184, so this one size
  // check covers them all.
  if (!nt || size < kNtHeadersRead) return std::nullopt;
  if (le32(nt) != kPeSignature) return std::nullopt;
  if (!(le16(nt + kCharacteristics) & IMAGE_FILE_DLL)) return std::nullopt;
  const std::uint8_t* optional = nt + kOptionalHeader;
  LibraryHeaders h;
  std::size_t directories = 0;  // offset of the data directories within the optional header
  switch (le16(optional)) {
    case IMAGE_NT_OPTIONAL_HDR32_MAGIC:
      h.preferredBase = le32(optional + 28);
      // Directory 5 exists only if the count is at least six.
      if (le32(optional + 92) < 6) return std::nullopt;
      directories = 96;
      break;
    case IMAGE_NT_OPTIONAL_HDR64_MAGIC:
      h.pe32plus = true;
      h.preferredBase = le64(optional + 24);
      if (le32(optional + 108) < 6) return std::nullopt;
      directories = 112;
      break;
    default: return std::nullopt;
  }
  const std::uint8_t* relocation = optional + directories + 5 * 8;
  h.relocationRva = le32(relocation);
  h.relocationSize = le32(relocation + 4);
  return h;
}

std::optional<std::vector<std::uint32_t>> relocationTargets(const std::uint8_t* directory, std::size_t size,
                                                            bool pe32plus, std::uint32_t imageSize) {
  if (!directory && size != 0) return std::nullopt;
  const unsigned wanted = pe32plus ? IMAGE_REL_BASED_DIR64 : IMAGE_REL_BASED_HIGHLOW;
  const std::uint64_t width = pe32plus ? 8 : 4;
  std::vector<std::uint32_t> targets;
  std::size_t block = 0;
  while (block < size) {
    if (!within(block, 8, size)) return std::nullopt;
    const std::uint32_t page = le32(directory + block);
    const std::uint32_t blockSize = le32(directory + block + 4);
    // A block shorter than its header would never advance the walk.
    if (blockSize < 8 || !within(block, blockSize, size)) return std::nullopt;
    // Integer division drops an odd trailing byte; a block of 12 bytes holds two entries.
    const std::size_t entries = (blockSize - 8) / 2;
    for (std::size_t i = 0; i < entries; ++i) {
      // The top four bits are the type, the low twelve the offset in the page: 0x3A10 on page
      // 0x2000 is a HIGHLOW fixup at 0x2A10.
      const std::uint16_t entry = le16(directory + block + 8 + 2 * i);
      if ((entry >> 12) != wanted) continue;
      const std::uint64_t target = static_cast<std::uint64_t>(page) + (entry & 0x0FFF);
      if (target + width > imageSize) return std::nullopt;
      targets.push_back(static_cast<std::uint32_t>(target));
    }
    block += blockSize;
  }
  // Blocks may come in any order; sorting makes the neighbour check sufficient and keeps its
  // unsigned difference from wrapping. A duplicate gives difference 0 and is rejected too.
  std::sort(targets.begin(), targets.end());
  for (std::size_t i = 1; i < targets.size(); ++i) {
    // Overlapping fixups would be reverted twice over the same bytes.
    if (targets[i] - targets[i - 1] < width) return std::nullopt;
  }
  return targets;
}

void revertFixups(std::uint8_t* chunk, std::size_t count, std::uint64_t chunkAddress, const FixupList& fixups) {
  // Also keeps the subtraction for lastStart from going below zero.
  if (!chunk || count < fixups.width) return;
  // Preferred 0x10000000 and actual 0x6F000000 give a delta whose low half is 0xA1000000; adding
  // it to 0x6F001234 wraps to 0x10001234.
  const std::uint64_t delta = fixups.preferredBase - fixups.actualBase;  // modulo 2^64
  const std::uint64_t lastStart = count - fixups.width;                  // last offset that fits
  // Skips fixups that start before the chunk, so the offsets below cannot be negative.
  auto it = std::lower_bound(fixups.addresses.begin(), fixups.addresses.end(), chunkAddress);
  for (; it != fixups.addresses.end(); ++it) {
    const std::uint64_t offset = *it - chunkAddress;
    // Addresses ascend, so no later fixup can fit either.
    if (offset > lastStart) break;
    std::uint8_t* p = chunk + offset;
    if (fixups.width == 8) {
      put64(p, le64(p) + delta);
    } else {
      put32(p, le32(p) + static_cast<std::uint32_t>(delta));
    }
  }
}

}  // namespace purgant::pe
