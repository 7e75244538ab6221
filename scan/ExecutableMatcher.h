// Matching one Windows executable (a file or an alternate data stream) against the file
// signatures.
//
// Only executables are matched: a file must be at least 312 bytes long, begin with "MZ"
// and carry a "PE\0\0" header at e_lfanew.  Within it only the raw data of the sections
// is matched, and one 4,096-byte region at the entry point (the start of the file when the
// entry point lies in no section).
//
// Bounded work per file: those ranges are merged into a read plan (readPlan) where every
// byte appears at most once, in file order, so that a file never costs more than reading
// it once, whatever its section table claims (0xFFFF sections that each claim the whole
// file cost one read of the file, not 0xFFFF).  Each planned range is matched in chunks of
// 131,072 bytes, each starting 130,048 bytes after the previous one: a signature of up to
// 1,024 bytes that straddles a chunk boundary lies whole in the next chunk, so no state is
// carried from chunk to chunk.  Ranges that do not overlap keep their own chunk boundaries,
// so for an ordinary executable the chunks are the section-by-section ones; a signature
// that any section or the entry region holds lies whole in some chunk of the plan.  When a
// file holds more than one signature, the first in file order is the one reported.
//
// Few system calls per file: the MS-DOS header, the NT headers and the section table are
// taken from one read of the first 4,096 bytes when they lie there (which also tells
// whether the file has 312 bytes, without a size query); the planned ranges are read
// sequentially into the caller's buffer in blocks as large as it (the chunks' overlap is
// kept in memory instead of being read again), with a seek only where the plan skips bytes.
//
// The file scanner and the memory scanner's module-file check share this; they differ only
// in the read buffer they lend it and in what a hit does (clean at once, or collect).
//
// Reads ahead on other threads (where the caller lends an os::ReadAhead and the file can be
// read from several threads at once): after the headers, the chunks of the plan are grouped
// into blocks of up to ReadAhead::maxBlock() bytes, each the span of whole consecutive
// chunks without a gap (so chunks are never copied to be matched whole), and the blocks are
// read and matched on the reading threads, each chunk exactly as above.  This thread then
// takes the outcomes chunk by chunk in plan order, with the same stop checks, the same
// accounting and the same first hit as when it reads and matches them itself; what the
// threads read or matched past that point is dropped, and every read of the file is over
// before the file is closed (and so before a hit is cleaned).  A read that fails notes the
// file as not scanned and ends its range; the rest of the plan is then read on this thread.
// A plan that fits in one block, and a file whose head read ended it, are read here.
//
// The headers are read through the one bounded PE reader (engine/PeImage.h) and handed to
// the hit handler with the hit, so that a detector's clean can repair the file by them.
//
// Every header value is untrusted: offsets and sizes are 64-bit before arithmetic, a short
// or failed read ends the file, and nothing past the end of the file is asked for again
// once a read has found it.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine/PeImage.h"
#include "engine/Signature.h"
#include "os/Os.h"
#include "os/ReadAhead.h"
#include "os/ScopedHandle.h"

namespace purgant {

class ScanContext;

inline constexpr std::int64_t kMinExecutableBytes = 312;
inline constexpr std::uint32_t kEntryRegionBytes = 4096;
inline constexpr std::size_t kHeadBytes = 4096;  // the first read of a file

inline constexpr std::size_t kFileChunk = 131072;           // matched at once
inline constexpr std::size_t kFileChunkStep = 130048;       // next file chunk (1,024 overlap)
// What the scanners lend the matcher: eight chunks, so that a section is read in reads of
// up to 1 MiB (a few system calls per file) and matched chunk by chunk from memory.
inline constexpr std::size_t kFileReadBuffer = 8 * kFileChunk;

// A range of file offsets, [start, end).
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const ByteRange&) const = default;
};

// The ranges a file's headers ask to be matched: the raw data of every section with a raw
// size, and kEntryRegionBytes at the entry point's file offset; sorted by start, with
// overlapping ranges merged into one (ranges that merely touch stay apart, each with its own
// chunk boundaries).
std::vector<ByteRange> readPlan(const pe::ExecutableHeaders& headers);

class ExecutableMatcher {
 public:
  // Called once per file on its first hit, after the file was closed (so that the handler
  // may delete, rename or rewrite it), with the headers read from it.
  using HitHandler = std::function<void(const IndexEntry& entry, const pe::ExecutableHeaders& headers)>;

  // `buffer` is the caller's read buffer, reused from file to file (kFileReadBuffer bytes;
  // one smaller than kHeadBytes is grown to kFileReadBuffer).  Chunks are kFileChunk bytes,
  // or the buffer's size when that is smaller.
  // `ahead`, when given, reads and matches the chunks of a file's plan on its threads
  // (see above).
  ExecutableMatcher(ScanContext& scan, os::FileApi& files, std::vector<std::uint8_t>& buffer, HitHandler onHit,
                    os::ReadAhead* ahead = nullptr);

  struct Result {
    bool sectionTableRead = false;  // the file is an executable whose section table was read
    bool hit = false;
  };

  // Matches one file or stream ("C:\dir\file" or "C:\dir\file:stream").  Files that are not
  // executables end silently; one that cannot be opened or read goes into the scan's record
  // of what was not scanned (once, with the system's error code).  One matcher matches one
  // file.  With `keepOpen`, a file without a hit is handed over open instead of closed (for
  // its stream listing); a file with a hit is closed before its cleaning.
  Result matchExecutable(const std::u16string& path, os::ScopedFile* keepOpen = nullptr);

 private:
  static constexpr std::uint64_t kUnknownEnd = std::numeric_limits<std::uint64_t>::max();

  // Reads the headers from the head read (or, past it, with reads of their own); false when
  // the file is not an executable or a read fails.
  bool readHeaders(os::Handle file, pe::ExecutableHeaders& headers);
  // `count` bytes at `position` into `into`: bytes read or -1; seeks only when the file is
  // not already there.
  std::int64_t readAt(os::Handle file, std::uint64_t position, void* into, std::size_t count);
  // Matches the planned ranges in order: the entry of the first hit, or null.  Stops
  // without a hit when a stop is requested before a chunk or range and at the end of the
  // file; a failed read ends the range it happened in.
  const IndexEntry* matchPlan(os::Handle file, const std::vector<ByteRange>& plan, std::size_t first = 0);
  // The same through `ahead_`: the entry of the first hit, or null.
  const IndexEntry* matchPlanAhead(os::Handle file, const std::vector<ByteRange>& plan);
  const IndexEntry* matchRange(os::Handle file, ByteRange range, std::uint64_t readLimit);
  // Makes the buffer hold the file's bytes [start, end), or as many of them as the file
  // has, keeping what it already holds from `start` on and reading ahead up to
  // `readLimit`.  False when a seek or read fails.
  bool load(os::Handle file, std::uint64_t start, std::uint64_t end, std::uint64_t readLimit);
  // Notes the file as not scanned, once, with the error the failing call left.
  void notReadable();
  void notReadable(std::uint32_t error);

  ScanContext& scan_;
  os::FileApi& files_;
  std::vector<std::uint8_t>& buffer_;
  HitHandler onHit_;
  os::ReadAhead* ahead_ = nullptr;
  // The buffer holds the file's bytes [bufferStart_, bufferStart_ + buffered_).
  std::uint64_t bufferStart_ = 0;
  std::size_t buffered_ = 0;
  std::uint64_t filePosition_ = 0;       // where the handle's file pointer is; kUnknownEnd: unknown
  std::uint64_t fileEnd_ = kUnknownEnd;  // known once a read came back short
  const std::u16string* path_ = nullptr;  // the file being matched
  bool unreadable_ = false;               // already noted as not scanned
};

}  // namespace purgant
