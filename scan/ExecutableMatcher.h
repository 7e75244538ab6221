// Matching one Windows executable (a file or an alternate data stream) against the file
// signatures.
//
// Only executables are matched: a file must be at least 312 bytes long, begin with "MZ"
// and carry a "PE\0\0" header at e_lfanew.  Within it only the raw data of the sections
// is read, section by section, and when no section holds a signature, one 4,096-byte
// region at the entry point (the start of the file when the entry point lies in no
// section).  Ranges are read in chunks of 131,072 bytes, each starting 130,048 bytes after
// the previous one: a signature of up to 1,024 bytes that straddles a chunk boundary lies
// whole in the next chunk, so no state is carried from chunk to chunk.
//
// The file scanner and the memory scanner's module-file check share this; they differ only
// in the read buffer they lend it and in what a hit does (clean at once, or collect).
//
// While a file is matched its DOS header, NT headers and section table are held in the
// executable context of PlatformServices, so that a detector's clean (called from the hit
// handler) can read them.  The context is cleared before matchExecutable returns.
//
// Every header value is untrusted: offsets and sizes are widened before arithmetic, a
// short or failed read ends the file, and a range is never read past the end of the file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/Signature.h"
#include "os/Os.h"

namespace purgant {

class ScanController;
class PlatformServices;

inline constexpr std::int64_t kMinExecutableBytes = 312;
inline constexpr std::uint32_t kEntryRegionBytes = 4096;

// Layout of the parts of a PE file the matcher reads.
namespace pe {
inline constexpr std::size_t kDosHeaderBytes = 64;
inline constexpr std::size_t kLfanewOffset = 60;           // in the DOS header
inline constexpr std::size_t kNtHeadersBytes = 248;        // signature + file header + PE32 optional header
inline constexpr std::size_t kNumberOfSectionsOffset = 6;  // in the NT headers
inline constexpr std::size_t kSizeOfOptionalHeaderOffset = 20;
inline constexpr std::size_t kEntryPointOffset = 40;
inline constexpr std::size_t kOptionalHeaderStart = 24;  // signature (4) + file header (20)
inline constexpr std::size_t kSectionHeaderBytes = 40;
inline constexpr std::size_t kVirtualSizeOffset = 8;  // in a section header
inline constexpr std::size_t kVirtualAddressOffset = 12;
inline constexpr std::size_t kSizeOfRawDataOffset = 16;
inline constexpr std::size_t kPointerToRawDataOffset = 20;
inline constexpr std::uint32_t kPeSignature = 0x00004550;  // "PE\0\0"

inline std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
}  // namespace pe

class ExecutableMatcher {
 public:
  // Called once per file on its first hit, after the file was closed (so that the handler
  // may delete, rename or rewrite it) and while the executable context still describes it.
  using HitHandler = std::function<void(const IndexEntry& entry)>;

  // `buffer` is the caller's read buffer (131,072 bytes; a smaller one reads smaller
  // chunks, an empty one reads nothing).
  ExecutableMatcher(ScanController& controller, PlatformServices& platform, std::vector<std::uint8_t>& buffer,
                    HitHandler onHit);

  struct Result {
    bool sectionTableRead = false;  // the file is an executable whose section table was read
    bool hit = false;
  };

  // Matches one file or stream ("C:\dir\file" or "C:\dir\file:stream").  Files that cannot
  // be opened or are not executables end silently.
  Result matchExecutable(const std::u16string& path);

  // Matches `count` bytes of the open `file` from `start` on.  On a hit the file is closed
  // (and `file` set to 0) before the handler runs; returns whether there was a hit.  Stops
  // without a hit when a stop is requested before a chunk, when a read fails and when the
  // end of the file is reached.
  bool matchRange(os::Handle& file, std::uint32_t start, std::uint32_t count);

 private:
  ScanController& controller_;
  PlatformServices& platform_;
  os::FileApi& files_;
  std::vector<std::uint8_t>& buffer_;
  HitHandler onHit_;
};

}  // namespace purgant
