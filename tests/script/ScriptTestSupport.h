// Running the script parser on the in-memory Windows.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/Text.h"
#include "control/Folders.h"
#include "script/ScriptParser.h"
#include "support/FakeSystemTest.h"

namespace purgant::testing {

struct ParseOutcome {
  int result = 0;
  std::vector<MalwareDescription> descriptions;
};

inline ParseOutcome parseText(std::u16string text) {
  Platform platform(os::current());
  Folders folders(platform);
  ScriptParser parser(folders, std::move(text));
  ParseOutcome outcome;
  outcome.result = static_cast<int>(parser.parse());
  outcome.descriptions = parser.takeDescriptions();
  return outcome;
}

// Parses an 8-bit test script (widened character by character).
inline ParseOutcome parseScript(const std::string& text) { return parseText(widen(text)); }

// UTF-16LE bytes as text (an odd last byte is dropped).
inline std::u16string fromUtf16Le(std::span<const std::uint8_t> bytes) {
  std::u16string text;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    text.push_back(static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8));
  }
  return text;
}

}  // namespace purgant::testing
