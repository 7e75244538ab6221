// The pure text transforms behind the hosts and WININIT.INI cleaning: 8-bit text in, 8-bit
// text out, no files and no system calls, so that they can be tested and fuzzed directly.
//
// The texts are the files' bytes in the system's ANSI code page.  A zero byte is kept like
// any other byte (a rewritten file loses nothing), but the words of a line are read as the
// C library's "%s" would read them, so they end at a zero byte.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace purgant {

// Words are read from at most this many characters at the start of a line.
inline constexpr std::size_t kHostsWordWindow = 260;

// The pieces of a hosts text: cut at every line feed, empty pieces dropped.  A piece keeps
// the carriage return before its line feed, so a blank CR LF line survives as "\r" while
// a blank bare-LF line disappears.
std::vector<std::string_view> hostsPieces(std::string_view text);

// The first `count` (at most two) words of a piece, read as "%s" reads them from the first
// kHostsWordWindow characters.
std::vector<std::string_view> hostsWords(std::string_view piece, std::size_t count);

// The hosts text after a reset: every entry line becomes a comment ("# " + line; blank
// lines and comments stay as they are), each piece ends with "\n", and one entry mapping
// 127.0.0.1 to localhost is appended.
std::string restoredHostsText(std::string_view oldText);

// The hosts text with every line commented out whose address or first host name equals
// `name` (ASCII letters compared without regard to case); nothing when no line matches.
std::optional<std::string> hostsTextWithout(std::string_view oldText, std::string_view name);

// The WININIT.INI text with `entry` (one line, without its line end) as the first line of
// the [rename] section: inserted in place of an existing header (found without regard to
// case, written back as "[rename]"), or a new section appended at the end, after a line
// break if the old text does not end with one.
std::string wininitTextWithEntry(std::string_view oldText, std::string_view entry);

}  // namespace purgant
