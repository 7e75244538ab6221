// UTF-16 text helpers for the portable core.
//
// The program's texts are UTF-16 (char16_t); paths, names and messages travel as
// std::u16string.  Comparisons "without regard to case" fold ASCII and Latin-1 letters,
// which is what the system's case-insensitive comparison does for the texts we meet
// (file names, registry names, keywords).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace purgant {

// Widens 7-bit ASCII (and passes Latin-1 bytes through) -- for literals and test data.
std::u16string widen(std::string_view text);
// UTF-8 form of a UTF-16 text, for diagnostics and test failure messages only.
std::string toUtf8(std::u16string_view text);
// Valid UTF-8, for what other programs read (reports, journals): Windows names may hold an
// unpaired surrogate, which UTF-8 cannot carry; each becomes one U+FFFD.
std::string toValidUtf8(std::u16string_view text);
// Appends a code point (up to U+10FFFF) as one UTF-16 unit or a surrogate pair.
void appendUtf16(std::u16string& out, std::uint32_t codePoint);

char16_t toUpper(char16_t c);
char16_t toLower(char16_t c);
std::u16string toUpper(std::u16string_view text);
std::u16string toLower(std::u16string_view text);

bool equalsNoCase(std::u16string_view a, std::u16string_view b);
// Ordinal comparison that ignores case: <0, 0, >0.
int compareNoCase(std::u16string_view a, std::u16string_view b);
// Position of `needle` in `haystack` ignoring case, or npos.
std::size_t findNoCase(std::u16string_view haystack, std::u16string_view needle);
bool startsWithNoCase(std::u16string_view text, std::u16string_view prefix);

// The text up to its first NUL (the whole text when it has none).
std::u16string_view untilNul(std::u16string_view text);

bool isSpaceOrTab(char16_t c);
bool isHexDigit(char16_t c);

// A text read from a record (a path, a registry name, a detector name) as a console or log
// line shows it: characters that could end the line or start another (the C0 and C1
// controls, DEL, U+2028 and U+2029) are written "\xHH" or "\uHHHH", so that the text
// cannot forge or hide a line; everything else stays.
std::u16string consoleText(std::u16string_view text);

}  // namespace purgant
