/*
 * Checks two conversions of UTF-16 text for output: one must always give valid UTF-8, the other
 * must keep text from breaking out of its console line.
 */
#include "base/Text.h"

#include <gtest/gtest.h>

#include <string>

namespace purgant {
namespace {

// A high surrogate counts as paired only if a low one follows directly. In D83D D83D DE00 the
// first is replaced by EF BF BD and the other two form one character.
TEST(Text, ValidUtf8ReplacesEachUnpairedSurrogateOnce) {
  struct Row {
    std::u16string text;
    std::string utf8;
  };
  const Row rows[] = {
      {u"a\u00E9\u20AC", "a\xC3\xA9\xE2\x82\xAC"},
      {u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},                    // a pair is one code point
      {u"x\xD83D", "x\xEF\xBF\xBD"},                            // high at the end
      {u"\xDE00y", "\xEF\xBF\xBDy"},                            // low alone
      {u"\xD83D\xD83D\xDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},  // high before a pair
  };
  for (const Row& row : rows) EXPECT_EQ(toValidUtf8(row.text), row.utf8) << toUtf8(row.text);
}

TEST(Text, ConsoleTextCannotStartANewLine) {
  const struct {
    std::u16string text;
    std::u16string shown;
  } rows[] = {
      {u"C:\\WINDOWS\\evil.exe", u"C:\\WINDOWS\\evil.exe"},
      {u"a\r\nrestored file \"C:\\x\"", u"a\\x0D\\x0Arestored file \"C:\\x\""},
      {std::u16string(u"nul\0tab\t", 8), u"nul\\x00tab\\x09"},
      {u"del\x7F c1\x85 ls\u2028 ps\u2029", u"del\\x7F c1\\x85 ls\\u2028 ps\\u2029"},
      {u"caf\u00E9 \u4E2D", u"caf\u00E9 \u4E2D"},
  };
  for (const auto& row : rows) EXPECT_EQ(consoleText(row.text), row.shown) << toUtf8(row.shown);
}

}  // namespace
}  // namespace purgant
