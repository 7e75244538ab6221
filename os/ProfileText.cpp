/*
 * Works on the whole INI text in memory: each call splits it into lines anew and keeps nothing
 * between calls, so a caller that sets a value must store the returned text itself. The two
 * readers collect strings from the lines and share one routine that packs them into the caller's
 * buffer. The writer edits the list of lines and joins it again, leaving comments, blank lines and
 * other sections in place.
 */
#include "os/ProfileText.h"

#include <vector>

#include "base/Text.h"

namespace purgant::os {

namespace {

std::string trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

// A final line break adds no empty line, but blank lines in between are kept: "a\r\n\r\nb\r\n"
// gives "a", "" and "b".
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Text after the first ']' is ignored, so "[ a ] x" names "a"; a '[' without a ']' counts as an
// ordinary line.
bool isSectionLine(const std::string& trimmed, std::string& name) {
  if (trimmed.size() < 2 || trimmed[0] != '[') return false;
  const auto close = trimmed.find(']');
  if (close == std::string::npos) return false;
  name = trim(trimmed.substr(1, close - 1));
  return true;
}

bool equalsNoCaseAnsi(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Going through unsigned char keeps byte 0xE9 at U+00E9; a signed char would extend it to
    // U+FFE9.
    if (toUpper(static_cast<char16_t>(static_cast<unsigned char>(a[i]))) !=
        toUpper(static_cast<char16_t>(static_cast<unsigned char>(b[i]))))
      return false;
  }
  return true;
}

std::string narrow(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) out.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
  return out;
}

std::uint32_t fillDoubleNul(const std::vector<std::string>& items, std::size_t capacity, std::u16string& buffer) {
  buffer.clear();
  // Even an empty list takes two NULs, so a smaller buffer gets nothing.
  if (capacity < 2) return 0;
  for (const auto& item : items) {
    if (buffer.size() + item.size() + 2 > capacity) {
      // Cut as the system does: the last string is truncated, the buffer stays double-NUL terminated.
      std::size_t room = capacity - 2 - buffer.size();
      buffer.append(widen(item.substr(0, room)));
      buffer.push_back(u'\0');
      const auto count = static_cast<std::uint32_t>(capacity - 2);
      buffer.push_back(u'\0');
      return count;
    }
    buffer.append(widen(item));
    buffer.push_back(u'\0');
  }
  // Counted before the closing NUL: "a" and "bc" give 5, while the buffer ends up with 6
  // characters.
  const auto count = static_cast<std::uint32_t>(buffer.size());
  buffer.push_back(u'\0');
  if (items.empty()) buffer.push_back(u'\0');
  return count;
}

}  // namespace

std::uint32_t profileSectionNames(const std::string& text, std::size_t capacity, std::u16string& buffer) {
  std::vector<std::string> names;
  for (const auto& line : splitLines(text)) {
    std::string name;
    if (isSectionLine(trim(line), name)) names.push_back(name);
  }
  return fillDoubleNul(names, capacity, buffer);
}

std::uint32_t profileSection(const std::string& text, std::u16string_view section, std::size_t capacity,
                             std::u16string& buffer) {
  const std::string wanted = narrow(section);
  std::vector<std::string> lines;
  bool inside = false;
  for (const auto& line : splitLines(text)) {
    const std::string t = trim(line);
    std::string name;
    if (isSectionLine(t, name)) {
      // Set anew at each section line, so a name that appears twice contributes the lines of both
      // blocks.
      inside = equalsNoCaseAnsi(name, wanted);
      continue;
    }
    if (!inside || t.empty() || t[0] == ';') continue;
    const auto eq = t.find('=');
    // Only the first '=' splits: "a = b=c" becomes "a=b=c"; a line without one is passed on
    // trimmed.
    lines.push_back(eq == std::string::npos ? t : trim(t.substr(0, eq)) + "=" + trim(t.substr(eq + 1)));
  }
  return fillDoubleNul(lines, capacity, buffer);
}

std::string profileWithString(const std::string& text, std::u16string_view section, std::u16string_view key,
                              std::u16string_view value) {
  const std::string wantedSection = narrow(section);
  const std::string wantedKey = narrow(key);
  const std::string newLine = wantedKey + "=" + narrow(value);
  std::vector<std::string> lines = splitLines(text);
  bool inside = false, done = false;
  std::size_t sectionEnd = std::string::npos;
  for (std::size_t i = 0; i < lines.size() && !done; ++i) {
    const std::string t = trim(lines[i]);
    std::string name;
    if (isSectionLine(t, name)) {
      // Only the first section of that name is searched; a later one with the same name stays as
      // it is.
      if (inside) break;
      inside = equalsNoCaseAnsi(name, wantedSection);
      if (inside) sectionEnd = i + 1;
      continue;
    }
    if (!inside) continue;
    // Index just past the last line that is not blank, comments included, so a new key lands above
    // the blank lines before the next section: for "[a]", "x=1", "", "[b]" it is 2.
    if (!t.empty()) sectionEnd = i + 1;
    const auto eq = t.find('=');
    if (eq != std::string::npos && t[0] != ';' && equalsNoCaseAnsi(trim(t.substr(0, eq)), wantedKey)) {
      lines[i] = newLine;
      done = true;
    }
  }
  if (!done) {
    if (sectionEnd == std::string::npos) {
      lines.push_back("[" + wantedSection + "]");
      lines.push_back(newLine);
    } else {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(sectionEnd), newLine);
    }
  }
  std::string out;
  for (const auto& line : lines) out += line + "\r\n";
  return out;
}

}  // namespace purgant::os
