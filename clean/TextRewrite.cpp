/*
 * Rewrites hosts and WININIT.INI text in memory. Both hosts rewrites cut the text with
 * hostsPieces, judge each piece by its first words from hostsWords, and copy it out whole, with or
 * without "# " in front. Pieces and words are views into the caller's text, so that text must
 * outlive them. The WININIT.INI rewrite works on the whole text and shares only the ASCII case
 * folding.
 */
#include "clean/TextRewrite.h"

namespace purgant {

namespace {

// White space as the C library's "%s" skips it (the "C" locale).
bool isCSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsAsciiNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string_view> hostsPieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    // For "a\n\nb" the second feed is found at start itself, so nothing is pushed and the result
    // is "a", "b".
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

std::vector<std::string_view> hostsWords(std::string_view piece, std::size_t count) {
  std::string_view window = piece.substr(0, kHostsWordWindow);
  window = window.substr(0, window.find('\0'));  // "%s" sees a C string
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (words.size() < count) {
    while (at < window.size() && isCSpace(window[at])) ++at;
    if (at == window.size()) break;
    const std::size_t begin = at;
    while (at < window.size() && !isCSpace(window[at])) ++at;
    words.push_back(window.substr(begin, at - begin));
    // The next word is read after the character that ended this one.
    if (at == window.size()) break;
    ++at;
  }
  return words;
}

std::string restoredHostsText(std::string_view oldText) {
  std::string out;
  out.reserve(oldText.size() + oldText.size() / 8 + 32);
  for (const std::string_view piece : hostsPieces(oldText)) {
    const auto words = hostsWords(piece, 1);
    // Blank pieces yield no words, and a returned word has at least one character, so front() is
    // valid. A '#' after leading white space still counts as a comment.
    if (!words.empty() && words.front().front() != '#') out += "# ";
    out += piece;
    out += '\n';
  }
  out += "\r\n127.0.0.1\t\tlocalhost\r\n";
  return out;
}

std::optional<std::string> hostsTextWithout(std::string_view oldText, std::string_view name) {
  std::string out;
  out.reserve(oldText.size() + 64);
  bool changed = false;
  for (const std::string_view piece : hostsPieces(oldText)) {
    // A single-word line, a comment or a line without a second word is never an entry.
    const auto words = hostsWords(piece, 2);
    if (words.size() == 2 && words[0].front() != '#' &&
        (equalsAsciiNoCase(words[0], name) || equalsAsciiNoCase(words[1], name))) {
      out += "# ";
      changed = true;
    }
    out += piece;
    out += '\n';
  }
  // Dropped empty lines or an added final line feed do not count as a change.
  if (!changed) return std::nullopt;
  return out;
}

std::string wininitTextWithEntry(std::string_view oldText, std::string_view entry) {
  static constexpr std::string_view kHeader = "[rename]";
  std::string lower(oldText);
  for (char& c : lower) c = asciiLower(c);
  // Folding replaces bytes one for one, so an offset in the lowered copy is also valid in oldText.
  const std::size_t at = lower.find(kHeader);
  std::string out;
  out.reserve(oldText.size() + entry.size() + 16);
  if (at != std::string::npos) {
    // The entry becomes the section's first line; the old header's line end follows it.
    out.append(oldText.substr(0, at));
    // "[Rename]\r\nA=B\r\n" with entry "C=D" becomes "[rename]\r\nC=D\r\nA=B\r\n".
    out.append(kHeader).append("\r\n").append(entry);
    out.append(oldText.substr(at + kHeader.size()));
    return out;
  }
  out.append(oldText);
  // An empty text gets no leading line break, so the header is its first line.
  if (!out.empty() && out.back() != '\n' && out.back() != '\r') out.append("\r\n");
  out.append(kHeader).append("\r\n").append(entry).append("\r\n");
  return out;
}

}  // namespace purgant
