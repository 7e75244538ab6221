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
// The headers are read through the one bounded PE reader (engine/PeImage.h) and handed to
// the hit handler with the hit, so that a detector's clean can repair the file by them.
//
// Every header value is untrusted: offsets and sizes are widened before arithmetic, a
// short or failed read ends the file, and a range is never read past the end of the file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/PeImage.h"
#include "engine/Signature.h"
#include "os/Os.h"

namespace purgant {

class ScanContext;

inline constexpr std::int64_t kMinExecutableBytes = 312;
inline constexpr std::uint32_t kEntryRegionBytes = 4096;

inline constexpr std::size_t kFileChunk = 131072;      // file reads
inline constexpr std::size_t kFileChunkStep = 130048;  // next file chunk (1,024 overlap)

class ExecutableMatcher {
 public:
  // Called once per file on its first hit, after the file was closed (so that the handler
  // may delete, rename or rewrite it), with the headers read from it.
  using HitHandler = std::function<void(const IndexEntry& entry, const pe::ExecutableHeaders& headers)>;

  // `buffer` is the caller's read buffer (131,072 bytes; a smaller one reads smaller
  // chunks, an empty one reads nothing).
  ExecutableMatcher(ScanContext& scan, os::FileApi& files, std::vector<std::uint8_t>& buffer, HitHandler onHit);

  struct Result {
    bool sectionTableRead = false;  // the file is an executable whose section table was read
    bool hit = false;
  };

  // Matches one file or stream ("C:\dir\file" or "C:\dir\file:stream").  Files that are not
  // executables end silently; one that cannot be opened or read goes into the scan's record
  // of what was not scanned (once, with the system's error code).
  Result matchExecutable(const std::u16string& path);

 private:
  // Matches `count` bytes of the open `file` from `start` on: the entry of the first hit,
  // or null.  Stops without a hit when a stop is requested before a chunk, when a read
  // fails and when the end of the file is reached.
  const IndexEntry* matchRange(os::Handle file, std::uint32_t start, std::uint32_t count);
  // A read of `count` bytes that delivered them all; a failed one is noted.
  bool readExactly(os::Handle file, void* into, std::size_t count);
  void notReadable();

  ScanContext& scan_;
  os::FileApi& files_;
  std::vector<std::uint8_t>& buffer_;
  HitHandler onHit_;
  const std::u16string* path_ = nullptr;  // the file being matched
  bool unreadable_ = false;               // already noted as not scanned
};

}  // namespace purgant
