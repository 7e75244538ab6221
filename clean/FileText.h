// Whole-file reads and replacements of the small 8-bit files the cleaning rewrites
// (WININIT.INI, hosts and its backup).
//
// A replacement never leaves a half-written file behind: the new bytes go into a temporary
// file in the same folder, which is flushed and then moved over the old one in one step
// (MoveFileExW with MOVEFILE_REPLACE_EXISTING).  On systems without MoveFileExW (Windows
// 9x/ME) the old file is first moved aside, so that at every moment one complete version
// exists under the name or next to it, and it is put back if the new one cannot take its
// place.  What is not promised: that a crash of the whole system in the middle leaves the
// file under its own name, or that other programs writing the file meanwhile are noticed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "os/Os.h"

namespace purgant {

// Larger files are not rewritten (a hosts file or WININIT.INI of this size is no longer
// one the program can sensibly edit in memory).
inline constexpr std::int64_t kMaxRewrittenFileBytes = 64ll * 1024 * 1024;

// The whole content, or nothing when the file cannot be opened or read completely or is
// larger than kMaxRewrittenFileBytes.
std::optional<std::string> readWholeFile(os::FileApi& files, std::u16string_view path);

// Replaces (or creates) the file with exactly `bytes`; false leaves the old file as it was.
bool replaceWholeFile(os::FileApi& files, const std::u16string& path, std::string_view bytes);

}  // namespace purgant
