/*
 * Walks the format once from left to right, copying plain text and filling each conversion from
 * the next argument. Flags, width and precision are gathered in a narrow `spec`; text is cut and
 * padded here by hand, while integers and doubles go through snprintf with a conversion rebuilt
 * from `spec`. The variant in FormatArg, not the format, decides what is read, so no conversion
 * can misread an argument.
 */
#include "base/Format.h"

#include <cstdio>
#include <string>
#include <vector>

namespace purgant {
namespace {

bool isFlag(char16_t c) { return c == u'-' || c == u'+' || c == u' ' || c == u'#' || c == u'0'; }
bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

void appendAscii(std::u16string& out, const char* text) {
  for (; *text; ++text) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*text)));
}

}  // namespace

std::u16string format(std::u16string_view fmt, std::initializer_list<FormatArg> args) {
  std::u16string out;
  out.reserve(fmt.size() + 32);
  auto next = args.begin();
  std::size_t i = 0;
  while (i < fmt.size()) {
    const char16_t c = fmt[i];
    if (c != u'%') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 < fmt.size() && fmt[i + 1] == u'%') {
      out.push_back(u'%');
      i += 2;
      continue;
    }
    // %[flags][width][.precision][length]conversion
    std::size_t j = i + 1;
    // Length letters (l, h, I) are skipped below and never enter `spec`: the argument's own type
    // is known, so the matching length is added just before snprintf is called.
    std::string spec = "%";
    while (j < fmt.size() && isFlag(fmt[j])) spec.push_back(static_cast<char>(fmt[j++]));
    while (j < fmt.size() && isDigit(fmt[j])) spec.push_back(static_cast<char>(fmt[j++]));
    if (j < fmt.size() && fmt[j] == u'.') {
      spec.push_back('.');
      ++j;
      while (j < fmt.size() && isDigit(fmt[j])) spec.push_back(static_cast<char>(fmt[j++]));
    }
    while (j < fmt.size() && (fmt[j] == u'l' || fmt[j] == u'h' || fmt[j] == u'I')) ++j;
    if (j >= fmt.size()) {  // a lone '%' at the end
      out.append(fmt.substr(i));
      break;
    }
    const char16_t conv = fmt[j];
    const std::u16string_view whole = fmt.substr(i, j + 1 - i);
    i = j + 1;
    if (next == args.end()) {
      out.append(whole);
      continue;
    }
    const auto& value = next->value();
    // The argument is used up even when its kind does not fit, so later conversions keep their own
    // arguments: "%d %s" given two texts prints "%d" and then the second text.
    ++next;
    char buffer[128];
    switch (conv) {
      case u's':
      case u'S': {
        const auto* text = std::get_if<std::u16string_view>(&value);
        if (!text) {
          out.append(whole);
          break;
        }
        // Width and '-' apply to text too; precision cuts it.
        int width = 0, precision = -1;
        bool left = false;
        std::size_t k = 1;
        // Only '-' matters for text; the other flags are stepped over so that the width digits are
        // found, and '0' still pads with spaces.
        while (k < spec.size() &&
               (spec[k] == '-' || spec[k] == '0' || spec[k] == '+' || spec[k] == ' ' || spec[k] == '#')) {
          left = left || spec[k] == '-';
          ++k;
        }
        while (k < spec.size() && spec[k] >= '0' && spec[k] <= '9') width = width * 10 + (spec[k++] - '0');
        if (k < spec.size() && spec[k] == '.') {
          precision = 0;
          ++k;
          while (k < spec.size() && spec[k] >= '0' && spec[k] <= '9') precision = precision * 10 + (spec[k++] - '0');
        }
        std::u16string_view shown = *text;
        if (precision >= 0 && static_cast<std::size_t>(precision) < shown.size()) shown = shown.substr(0, static_cast<std::size_t>(precision));
        // Measured after the cut: "%5.2s" with "abc" shows "ab" behind three spaces, and "%-5.2s"
        // puts the spaces after it. A text longer than the width is not shortened by it.
        const std::size_t pad = width > 0 && static_cast<std::size_t>(width) > shown.size()
                                    ? static_cast<std::size_t>(width) - shown.size()
                                    : 0;
        if (!left) out.append(pad, u' ');
        out.append(shown);
        if (left) out.append(pad, u' ');
        break;
      }
      case u'd':
      case u'i':
      case u'u':
      case u'x':
      case u'X':
      case u'c': {
        const auto* number = std::get_if<std::int64_t>(&value);
        if (!number) {
          out.append(whole);
          break;
        }
        if (conv == u'c') {
          out.push_back(static_cast<char16_t>(*number));
          break;
        }
        // `v` is a long long, so the conversion must carry "ll", or snprintf would read an
        // argument of another type.
        std::string s = spec + "ll" + static_cast<char>(conv);
        long long v = *number;
        if (conv == u'u' || conv == u'x' || conv == u'X') {
          // Unsigned conversions see the 32-bit value, as the C run-time's %u/%X do.
          v = static_cast<long long>(static_cast<std::uint32_t>(v));
        } else {
          // Brought to 32 bits with its sign: 4294967295 prints as -1 under %d, while -1 under %X
          // prints as FFFFFFFF.
          v = static_cast<long long>(static_cast<std::int32_t>(v));
        }
        std::snprintf(buffer, sizeof buffer, s.c_str(), v);
        appendAscii(out, buffer);
        break;
      }
      case u'f':
      case u'F':
      case u'e':
      case u'E':
      case u'g':
      case u'G': {
        double v = 0;
        if (const auto* d = std::get_if<double>(&value)) {
          v = *d;
        } else if (const auto* n = std::get_if<std::int64_t>(&value)) {
          v = static_cast<double>(*n);
        } else {
          out.append(whole);
          break;
        }
        std::string s = spec + static_cast<char>(conv);
        std::snprintf(buffer, sizeof buffer, s.c_str(), v);
        appendAscii(out, buffer);
        break;
      }
      default: out.append(whole); break;
    }
  }
  return out;
}

}  // namespace purgant
