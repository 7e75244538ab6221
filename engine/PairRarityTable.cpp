/*
 * Defines a constant table of 65,536 values, one per 16-bit index.
 */
#include "engine/PairRarityTable.h"

namespace purgant {

const std::uint32_t kPairRarityTable[65536] = {
#include "resources/pair_rarity.inc"
};

}  // namespace purgant
