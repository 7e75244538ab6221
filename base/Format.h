// printf-style formatting of UTF-16 texts.
//
// The program's messages are printf formats ("Line %3d: ...", "%01.2f KB/s", "%s.%s").
// `format` fills one with typed arguments: %s takes text, %d/%u/%X take integers, %f takes
// a double; flags, width and precision work as in printf.  A conversion without a matching
// argument, or of the wrong kind, is written as it stands rather than read from nowhere.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace purgant {

class FormatArg {
 public:
  FormatArg(std::u16string_view text) : value_(text) {}
  FormatArg(const std::u16string& text) : value_(std::u16string_view(text)) {}
  FormatArg(const char16_t* text) : value_(std::u16string_view(text ? text : u"")) {}
  FormatArg(int v) : value_(static_cast<std::int64_t>(v)) {}
  FormatArg(long v) : value_(static_cast<std::int64_t>(v)) {}
  FormatArg(long long v) : value_(static_cast<std::int64_t>(v)) {}
  FormatArg(unsigned v) : value_(static_cast<std::int64_t>(v)) {}
  FormatArg(unsigned long v) : value_(static_cast<std::int64_t>(v)) {}
  FormatArg(unsigned long long v) : value_(static_cast<std::int64_t>(v)) {}
  FormatArg(double v) : value_(v) {}

  const std::variant<std::u16string_view, std::int64_t, double>& value() const { return value_; }

 private:
  std::variant<std::u16string_view, std::int64_t, double> value_;
};

std::u16string format(std::u16string_view fmt, std::initializer_list<FormatArg> args);

}  // namespace purgant
