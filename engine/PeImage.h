// The one bounded reader of Windows executables (PE32 and PE32+): the headers and section
// table of a file as the file pass reads them, the headers and base relocations of an
// image as it lies in memory.  The file matcher, the memory pass and the W32/Stanit repair
// all read executables through it.
//
// Everything here reads from a caller's buffer of known size: offsets are widened to 64
// bits before they are compared, "not there" is an ordinary answer, and nothing is ever
// read past the end of the buffer.  Both image formats are understood: PE32 (32-bit
// programs, HIGHLOW fixups of 32-bit values) and PE32+ (64-bit programs, DIR64 fixups of
// 64-bit values).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace purgant::pe {

// ---- layout ------------------------------------------------------------------------
inline constexpr std::size_t kLfanewOffset = 60;           // e_lfanew in the MS-DOS header
inline constexpr std::uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
inline constexpr std::size_t kNumberOfSectionsOffset = 6;  // in the NT headers
inline constexpr std::size_t kSizeOfOptionalHeaderOffset = 20;
inline constexpr std::size_t kOptionalHeaderStart = 24;  // signature (4) + file header (20)
// AddressOfEntryPoint, at the same place in both formats.
inline constexpr std::size_t kEntryPointOffset = 40;
inline constexpr std::size_t kSectionHeaderBytes = 40;
inline constexpr std::size_t kVirtualSizeOffset = 8;  // in a section header
inline constexpr std::size_t kVirtualAddressOffset = 12;
inline constexpr std::size_t kSizeOfRawDataOffset = 16;
inline constexpr std::size_t kPointerToRawDataOffset = 20;

inline constexpr std::size_t kDosHeaderSize = 64;
// The NT headers are read as one block of this size: the 32-bit layout's length, which
// also holds everything of the 64-bit layout that is needed here (up to the sixth data
// directory).
inline constexpr std::size_t kNtHeadersRead = 248;
// A relocation directory larger than this is not believed.
inline constexpr std::uint32_t kMaxRelocationDirectory = 2097152;

inline constexpr std::uint16_t IMAGE_FILE_DLL = 0x2000;
inline constexpr std::uint16_t IMAGE_NT_OPTIONAL_HDR32_MAGIC = 0x10B;
inline constexpr std::uint16_t IMAGE_NT_OPTIONAL_HDR64_MAGIC = 0x20B;
inline constexpr unsigned IMAGE_REL_BASED_HIGHLOW = 3;
inline constexpr unsigned IMAGE_REL_BASED_DIR64 = 10;

// ---- an executable file --------------------------------------------------------------
// The headers of an executable file as the file matcher reads them: the MS-DOS header, the
// NT headers (the 32-bit layout's 248 bytes; PE32+ is longer, but every field read here
// lies within them) and the section table (NumberOfSections entries of 40 bytes; entries
// past the end of the file stay zero).
struct ExecutableHeaders {
  std::array<std::uint8_t, kDosHeaderSize> dos{};
  std::array<std::uint8_t, kNtHeadersRead> nt{};
  std::vector<std::uint8_t> sectionTable;

  std::uint32_t ntHeadersOffset() const;  // e_lfanew, as the file has it
  std::uint16_t sectionCount() const;     // NumberOfSections, as the file has it
  std::uint32_t entryPointRva() const;
  // Where the section table begins: after the optional header, whose size the file header
  // gives (224 bytes for PE32, 240 for PE32+).
  std::uint64_t sectionTableOffset() const;

  struct Section {
    std::uint32_t virtualSize = 0;
    std::uint32_t virtualAddress = 0;
    std::uint32_t rawSize = 0;
    std::uint32_t rawPointer = 0;
  };
  std::size_t sectionsPresent() const { return sectionTable.size() / kSectionHeaderBytes; }
  Section section(std::size_t index) const;  // index < sectionsPresent()

  // File offset of a relative virtual address: the first section with rva >= VirtualAddress
  // and (rva < VirtualAddress + VirtualSize or rva < VirtualAddress + SizeOfRawData) gives
  // PointerToRawData + rva - VirtualAddress; 0 when no section qualifies.
  std::uint32_t fileOffsetOfRva(std::uint32_t rva) const;
};

// ---- an image in memory -----------------------------------------------------------------
// SizeOfImage read from the first bytes of an image: they must begin with "MZ", e_lfanew
// (offset 60) must be at least 4, and both the "PE\0\0" signature and SizeOfImage
// (e_lfanew + 80, the same place in both formats) must lie within `size`.  0 otherwise.
std::uint32_t sizeOfImage(const std::uint8_t* data, std::size_t size);

// e_lfanew of an MS-DOS header of `size` bytes that begins with "MZ"; nothing otherwise.
std::optional<std::uint32_t> ntHeadersOffset(const std::uint8_t* dos, std::size_t size);

// What the relocation of a library needs from its NT headers.
struct LibraryHeaders {
  bool pe32plus = false;
  std::uint64_t preferredBase = 0;  // ImageBase
  std::uint32_t relocationRva = 0;  // data directory 5
  std::uint32_t relocationSize = 0;
};

// Reads the NT headers of a library: "PE\0\0", IMAGE_FILE_DLL among the characteristics,
// a known optional-header magic and at least six data directories.  Nothing for anything
// else (main executables included).
std::optional<LibraryHeaders> libraryHeaders(const std::uint8_t* nt, std::size_t size);

// The image offsets (page address + offset) of the fixups of a base relocation directory
// that apply to the format: HIGHLOW for PE32, DIR64 for PE32+; other entry types are
// skipped.  Sorted ascending.  Nothing when the directory is malformed: a block header or
// entry outside the data, a block shorter than its own header, a fixup that does not lie
// wholly inside the image, or two fixups whose bytes overlap.
std::optional<std::vector<std::uint32_t>> relocationTargets(const std::uint8_t* directory, std::size_t size,
                                                            bool pe32plus, std::uint32_t imageSize);

// The fixups of one library loaded away from its preferred base.
struct FixupList {
  std::vector<std::uint64_t> addresses;  // sorted, non-overlapping, absolute in the process
  unsigned width = 4;                    // bytes per fixed-up value: 4 (PE32) or 8 (PE32+)
  std::uint64_t actualBase = 0;
  std::uint64_t preferredBase = 0;
};

// Undoes the loader's relocation in a chunk read at `chunkAddress`: every fixup lying
// wholly inside the `count` bytes gets preferred base - actual base added (modulo the
// value's width), so that the bytes look as they do in the file.  A fixup cut by either
// end of the chunk is left as it is; the 1,024-byte overlap between chunks puts it
// wholly inside the neighbouring chunk.
void revertFixups(std::uint8_t* chunk, std::size_t count, std::uint64_t chunkAddress, const FixupList& fixups);

}  // namespace purgant::pe
