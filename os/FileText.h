// Whole-file reads and replacements, through any implementation of the file part of the
// seam, of the small 8-bit files the cleaning rewrites (WININIT.INI, hosts and its backup,
// and the INI files of a volume read without Windows), and the chunked reads and full
// writes of files of any size that the quarantine keeps and a restore puts back.
//
// A replacement never leaves a half-written file behind: the new bytes go into a temporary
// file in the same folder (createTemporaryBeside), which is flushed and then moved over the
// old one in one step (MoveFileExW with MOVEFILE_REPLACE_EXISTING).  On systems without MoveFileExW (Windows
// 9x/ME) the old file is first moved aside, so that at every moment one complete version
// exists under the name or next to it, and it is put back if the new one cannot take its
// place.  What is not promised: that a crash of the whole system in the middle leaves the
// file under its own name, or that other programs writing the file meanwhile are noticed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/Os.h"

namespace purgant {

// Larger files are not rewritten (a hosts file or WININIT.INI of this size is no longer
// one the program can sensibly edit in memory).
inline constexpr std::int64_t kMaxRewrittenFileBytes = 64ll * 1024 * 1024;

// The whole content, or nothing when the file cannot be opened or read completely or is
// larger than kMaxRewrittenFileBytes.
std::optional<std::string> readWholeFile(os::FileApi& files, std::u16string_view path);

// Replaces (or creates) the file with exactly `bytes`; false leaves the old file as it was.
// `prepare`, when given, is called on the open temporary before the bytes go in (the host's
// files give it the old file's permissions there).
bool replaceWholeFile(os::FileApi& files, const std::u16string& path, std::string_view bytes,
                      const std::function<void(os::Handle)>& prepare = {});

// Puts a finished temporary (flushed and closed) in the place of `destination`, which need
// not exist: in one rename that replaces what is there (MoveFileExW with
// MOVEFILE_REPLACE_EXISTING).  Where MoveFileExW is a stub (Windows 9x/ME) the old file first
// steps aside under a free short name (freeNameBeside), the temporary takes its name, and the
// old one is removed only then, or put back when the temporary cannot take its place.  False
// leaves the temporary (for the caller to remove) and what stood at `destination`.
bool putInPlace(os::FileApi& files, const std::u16string& temporary, const std::u16string& destination);

// A temporary file for what will replace `destination`, created new (never opened when the
// name is taken, also by a link) in the same folder with a short name ("~pg1.tmp", ...), so
// that a path near the length limit does not grow past it; for a named stream
// ("C:\dir\file:name") another stream of the same file, since a stream is put in place by
// a rename within its file.  Open for writing; its path in `path`.  No handle when none
// can be made.  The caller removes it on every way out but success.
os::Handle createTemporaryBeside(os::FileApi& files, std::u16string_view destination, std::u16string& path);

// A short name beside `destination` (as createTemporaryBeside places it) that nothing has
// ("~pg1.old", ...), for the old file while a new one takes its place; empty when none is
// free.  Nothing that is there is ever taken or removed for it.
std::u16string freeNameBeside(os::FileApi& files, std::u16string_view destination);

// Writes all `size` bytes to an open file; false on a short or failed write.
bool writeAll(os::FileApi& files, os::Handle file, const std::uint8_t* bytes, std::size_t size);

// Files of any size (the quarantine's kept copies) are read in chunks of this many bytes.
inline constexpr std::size_t kChunkBytes = 64 * 1024;

// Reads an open file to its end in chunks, handing each to `take(bytes, count, offset)`
// (`offset`: where the chunk began; `take` may change the chunk in place); false on a read
// error or when `take` returns false.
template <typename Take>
bool forEachChunk(os::FileApi& files, os::Handle file, Take take) {
  std::vector<std::uint8_t> chunk(kChunkBytes);
  std::uint64_t offset = 0;
  for (;;) {
    const std::int64_t n = files.read(file, chunk.data(), chunk.size());
    if (n < 0) return false;
    if (n == 0) return true;
    const auto count = static_cast<std::size_t>(n);
    if (!take(chunk.data(), count, offset)) return false;
    offset += count;
  }
}

}  // namespace purgant
