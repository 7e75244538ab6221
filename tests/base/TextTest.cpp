#include "base/Text.h"

#include <gtest/gtest.h>

#include <string>

namespace purgant {
namespace {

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

}  // namespace
}  // namespace purgant
