#include <gtest/gtest.h>

#include <algorithm>

#include "engine/PairRarityTable.h"

namespace purgant {
namespace {

TEST(PairRarityTable, PinnedWeights) {
  struct Row {
    std::uint32_t index;
    std::uint32_t weight;
  };
  const Row rows[] = {{0x0000, 236'989'590}, {0xFFFF, 26'451'255}, {0x0065, 18'193'732}, {0x9090, 1'055'994},
                      {0x4550, 170'254},     {0x5A4D, 47'273},     {0xC0AB, 30'701}};
  for (const Row& row : rows) EXPECT_EQ(kPairRarityTable[row.index], row.weight) << std::hex << "pair 0x" << row.index;
}

TEST(PairRarityTable, ExtremesAndMedian) {
  const auto* begin = kPairRarityTable;
  const auto* end = kPairRarityTable + 65536;
  // 00 00 is the one largest weight and AB C0 the one smallest.
  EXPECT_EQ(*std::max_element(begin, end), 236'989'590u);
  EXPECT_EQ(std::count(begin, end, 236'989'590u), 1);
  EXPECT_EQ(*std::min_element(begin, end), 30'701u);
  EXPECT_EQ(std::count(begin, end, 30'701u), 1);
  // Half of all weights lie below 35,586: exactly 32,768 are below it, 32,768 at or above.
  EXPECT_EQ(std::count_if(begin, end, [](std::uint32_t w) { return w < 35'586; }), 32'768);
}

}  // namespace
}  // namespace purgant
