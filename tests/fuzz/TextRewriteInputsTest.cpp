// Edge inputs and deterministic random ones for the text rewrite targets (hosts_fuzz and
// wininit_fuzz, whichever is linked in beside this file); the target aborts on any broken
// property.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/FuzzEntry.h"

namespace {

// Copies by range, so null bytes inside the text are kept.
std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

class TextRewriteInputs : public ::testing::TestWithParam<std::string> {};

TEST_P(TextRewriteInputs, EdgeAndRandom) {
  using namespace std::string_literals;
  // The s suffix keeps the length, so "\x00"s is one null byte rather than an empty string.
  // Literals are split after \x03 and the like because a hex escape would otherwise take in the a
  // or b that follows.
  const std::string edges[] = {
      ""s,
      "\x00"s,
      "\x03"s
      "abc"s,
      "\x07"s
      "badhost1.2.3.4 badhost\r\n\r\n[Rename]\r\nNUL=x"s,
      "\x01"s + std::string(5000, '\n'),
      "\x02"s
      "ab" +
          std::string(70000, 'x'),
      "\x05[ren[rename]ame]\0\r"s,
  };
  for (const std::string& edge : edges) {
    const auto input = bytes(edge);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  static const char kAlphabet[] = "ab1.#  \t\r\n\n\0[]RENAMErename=\xFF";
  std::mt19937 random(1410);
  for (int round = 0; round < 20000; ++round) {
    std::uniform_int_distribution<std::size_t> length(0, round % 100 == 0 ? 4000 : 120);
    // The upper bound is inclusive: minus 2 leaves out the literal's closing null but keeps the
    // one inside the alphabet.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
    std::vector<std::uint8_t> input(length(random));
    for (auto& b : input) b = static_cast<std::uint8_t>(kAlphabet[pick(random)]);
    // Redrawn so that the first byte can take all 256 values, not just those in the alphabet.
    if (!input.empty()) input[0] = static_cast<std::uint8_t>(random());
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  SUCCEED();
}

INSTANTIATE_TEST_SUITE_P(Fuzz, TextRewriteInputs, ::testing::Values(std::string(kFuzzTarget)),
                         [](const auto& instance) { return instance.param; });

}  // namespace
