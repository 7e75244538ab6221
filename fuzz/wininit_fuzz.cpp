// Fuzz target for the WININIT.INI [rename] rewrite: tools/fuzz.sh wininit [seconds].
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "clean/TextRewrite.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte gives the length of the entry; the rest is the old file.
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t entryLength = size ? std::min<std::size_t>(data[0] % 64, size - 1) : 0;
  const std::string entry = size ? input.substr(1, entryLength) : std::string();
  const std::string text = size ? input.substr(1 + entryLength) : std::string();

  const std::string result = purgant::wininitTextWithEntry(text, entry);
  const std::string inserted = "[rename]\r\n" + entry;
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  const std::size_t header = lower.find("[rename]");
  if (header == std::string::npos) {
    // Appended: the old text whole, at most one line break, the new section.
    if (result.compare(0, text.size(), text) != 0) std::abort();
    if (result.size() > text.size() + 2 + inserted.size() + 2) std::abort();
    if (result.find(inserted, text.size()) == std::string::npos) std::abort();
  } else {
    // Inserted: everything before and after the old header is kept.
    const std::string expected = text.substr(0, header) + inserted + text.substr(header + 8);
    if (result != expected) std::abort();
  }
  return 0;
}
