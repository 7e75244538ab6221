// The console as the start-up texts, the summary and the log see it.
//
// The main window's console is a rich-text control; these parts only need to append text at
// its end in a style.  A run of text starts from the character format in force at the end
// of the console (with automatic colour switched off) and then sets what its style names;
// what the style leaves unset stays as found.  Native tests record the runs instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace purgant::app {

// A colour in the system's 0x00BBGGRR layout.
constexpr std::uint32_t rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return static_cast<std::uint32_t>(r) | (static_cast<std::uint32_t>(g) << 8) | (static_cast<std::uint32_t>(b) << 16);
}

struct TextStyle {
  std::optional<bool> bold;             // unset: the weight as found at the end
  std::optional<std::uint32_t> colour;  // unset: the colour as found at the end
};

// The format in force at the end of the console, unchanged.
inline constexpr TextStyle kAsFound{};
// Findings: the malware name and what follows it.
inline constexpr TextStyle kEmphasised{true, rgb(255, 0, 0)};
// Ordinary progress text.  The colour is set back to black so that the lines after a
// finding do not inherit its red; the weight stays as found.
inline constexpr TextStyle kNormal{std::nullopt, rgb(0, 0, 0)};

class Console {
 public:
  virtual ~Console() = default;
  // Inserts `text` at the end of the console in `style`.
  virtual void append(std::u16string_view text, const TextStyle& style) = 0;
};

}  // namespace purgant::app
