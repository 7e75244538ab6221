// The hosts and WININIT.INI text transforms: golden texts, and properties that must hold
// for any input (checked on deterministic random texts).
#include <gtest/gtest.h>

#include <random>

#include "clean/TextRewrite.h"

namespace purgant {
namespace {

using namespace std::string_literals;

// Plain std::string fields, so a row written with the s suffix keeps bytes behind an embedded
// zero; a bare literal would stop at the zero.
struct TextCase {
  const char* name;
  std::string before, after;
};

TEST(HostsText, RestoreGoldenTexts) {
  const TextCase cases[] = {
      {"CR LF entries", "127.0.0.1 localhost\r\n10.0.0.1 badhost\r\n",
       "# 127.0.0.1 localhost\r\n# 10.0.0.1 badhost\r\n\r\n127.0.0.1\t\tlocalhost\r\n"},
      {"no final line feed", "10.0.0.1 bad", "# 10.0.0.1 bad\n\r\n127.0.0.1\t\tlocalhost\r\n"},
      {"blank LF lines disappear", "a b\n\n\nc d\n", "# a b\n# c d\n\r\n127.0.0.1\t\tlocalhost\r\n"},
      {"blank CR LF lines stay", "a b\r\n\r\nc d\r\n", "# a b\r\n\r\n# c d\r\n\r\n127.0.0.1\t\tlocalhost\r\n"},
      {"comments and blanks are kept", "# note\n  \t\n  #x y\n",
       "# note\n  \t\n  #x y\n\r\n127.0.0.1\t\tlocalhost\r\n"},
      {"a word beyond 260 characters is no word", std::string(260, ' ') + "x\n",
       std::string(260, ' ') + "x\n\r\n127.0.0.1\t\tlocalhost\r\n"},
      {"empty file", "", "\r\n127.0.0.1\t\tlocalhost\r\n"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(restoredHostsText(c.before), c.after) << c.name;
}

TEST(HostsText, RemoveGoldenTexts) {
  struct Case {
    const char* name;
    std::string needle, before;
    std::optional<std::string> after;  // nothing: no line matches
  };
  const Case cases[] = {
      {"address", "10.0.0.1", "10.0.0.1 a\r\n  10.0.0.1\tb\r\n10.0.0.10 c\r\n",
       "# 10.0.0.1 a\r\n#   10.0.0.1\tb\r\n10.0.0.10 c\r\n"},
      {"first name in any letter case", "badhost", "1.2.3.4 BadHost alias\n", "# 1.2.3.4 BadHost alias\n"},
      {"an alias does not count", "badhost", "1.2.3.4 other badhost\n", std::nullopt},
      {"a single word", "badhost", "badhost\r\n", std::nullopt},
      {"a single word then a blank", "badhost", "badhost \r\n", std::nullopt},
      {"a comment", "badhost", "#1.2.3.4 badhost\n", std::nullopt},
      {"no final line feed, blank LF lines", "badhost", "1.2.3.4 badhost\n\nx y", "# 1.2.3.4 badhost\nx y\n"},
      {"blank CR LF lines stay", "badhost", "1.2.3.4 badhost\r\n\r\nx y\r\n", "# 1.2.3.4 badhost\r\n\r\nx y\r\n"},
      {"words after a zero byte are not read", "badhost", "1.2.3.4\0 badhost\nbadhost\0 x\n"s, std::nullopt},
      {"bytes after a zero byte are kept", "badhost", "1.2.3.4 badhost\0\xFF\n"s, "# 1.2.3.4 badhost\0\xFF\n"s},
      {"an empty name matches nothing", "", "1.2.3.4 badhost\n", std::nullopt},
  };
  // Both sides are optionals, so a row expecting nothing also fails when the function hands back
  // the text unchanged.
  for (const Case& c : cases) EXPECT_EQ(hostsTextWithout(c.before, c.needle), c.after) << c.name;
}

TEST(WininitText, GoldenTexts) {
  // An existing header is replaced by the lower-case header, CR LF and the entry, and whatever
  // followed the old header follows the entry; hence "[Rename]" alone ends without a line break.
  // With no header the section goes to the end, after an extra CR LF only if the text lacks a
  // final line feed: "y=1" gets one, "[x]\n" does not.
  const TextCase cases[] = {
      {"empty", "", "[rename]\r\nNUL=C:\\X\r\n"},
      {"header in capitals", "[RENAME]\r\nA=B\r\n", "[rename]\r\nNUL=C:\\X\r\nA=B\r\n"},
      {"header without line end", "[Rename]", "[rename]\r\nNUL=C:\\X"},
      {"other sections", "[x]\r\n", "[x]\r\n[rename]\r\nNUL=C:\\X\r\n"},
      {"no final line break", "[x]\r\ny=1", "[x]\r\ny=1\r\n[rename]\r\nNUL=C:\\X\r\n"},
      {"bare LF end", "[x]\n", "[x]\n[rename]\r\nNUL=C:\\X\r\n"},
      {"zero bytes are kept", "[x]\0junk\r\n"s, "[x]\0junk\r\n[rename]\r\nNUL=C:\\X\r\n"s},
  };
  for (const TextCase& c : cases) EXPECT_EQ(wininitTextWithEntry(c.before, "NUL=C:\\X"), c.after) << c.name;
}

// Random texts made of the characters the transforms care about.
std::string randomText(std::mt19937& random, std::size_t maxLength) {
  // The zero byte is part of the alphabet, so its size must come from sizeof, not strlen. The
  // array holds 26 characters and the terminator; both bounds of the distribution are inclusive,
  // so sizeof less 2 picks indexes 0 to 25 and leaves the terminator out.
  static const char kAlphabet[] = "ab1.# \t\r\n\0[]RENAMErename=\xFF";
  std::uniform_int_distribution<std::size_t> length(0, maxLength), pick(0, sizeof kAlphabet - 2);
  std::string text(length(random), ' ');
  for (char& c : text) c = kAlphabet[pick(random)];
  return text;
}

// Each line of `after` is the same line of `before`, or that line behind "# ".
void expectSameLinesOrCommented(const std::vector<std::string_view>& before,
                                const std::vector<std::string_view>& after) {
  // Guards the indexing below. A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(before.size(), after.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (after[i] != before[i]) {
      EXPECT_EQ(after[i], "# " + std::string(before[i])) << "line " << i;
    }
  }
}

TEST(TextRewrite, KeepsEveryNonBlankLineOnRandomTexts) {
  // The fixed seed repeats the same texts on every run with the same standard library, so a round
  // number from a failure can be run again.
  std::mt19937 random(20090821);
  for (int round = 0; round < 3000; ++round) {
    // Rounds 0 to 2899 use up to 80 characters, the last 100 up to 2000. Length 0 is possible, so
    // empty texts are covered too.
    const std::string text = randomText(random, round < 2900 ? 80 : 2000);
    SCOPED_TRACE("round " + std::to_string(round));

    // Restoring only puts "# " in front of lines and adds the localhost entry at the end.
    const std::string restored = restoredHostsText(text);
    const std::string tail = "\r\n127.0.0.1\t\tlocalhost\r\n";
    // Without this check a shorter result would make the unsigned subtraction below wrap around.
    ASSERT_GE(restored.size(), tail.size());
    ASSERT_EQ(restored.substr(restored.size() - tail.size()), tail);
    expectSameLinesOrCommented(hostsPieces(text),
                               hostsPieces(std::string_view(restored).substr(0, restored.size() - tail.size())));
    // A second run changes no line that the first commented out.
    EXPECT_EQ(restoredHostsText(restored).substr(0, restored.size() - tail.size()),
              restored.substr(0, restored.size() - tail.size()));

    const auto removed = hostsTextWithout(text, "ab");
    if (removed) {
      expectSameLinesOrCommented(hostsPieces(text), hostsPieces(*removed));
      EXPECT_FALSE(hostsTextWithout(*removed, "ab")) << "every matching line is already a comment";
    }

    // WININIT.INI keeps everything around the one header it rewrites.
    const std::string wininit = wininitTextWithEntry(text, "NUL=C:\\A");
    EXPECT_NE(wininit.find("[rename]\r\nNUL=C:\\A"), std::string::npos);
    std::string lower = text;
    // Folds only A to Z, one character for one, so a position found in the lower-case copy is
    // valid in the original text as well.
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    const std::size_t header = lower.find("[rename]");
    if (header == std::string::npos) {
      EXPECT_EQ(wininit.substr(0, text.size()), text);
    } else {
      EXPECT_EQ(wininit.substr(0, header), text.substr(0, header));
      // "[rename]" is 8 characters long. For "a[RENAME]=" the header is at 1, so "a" must still
      // start the result and "=" must still end it.
      const std::string after = text.substr(header + 8);
      EXPECT_EQ(wininit.substr(wininit.size() - after.size()), after);
    }
  }
}

}  // namespace
}  // namespace purgant
