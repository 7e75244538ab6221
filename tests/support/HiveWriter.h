// A minimal registry hive built in code: libhivex changes hives but cannot make one from
// nothing, so a test starts from this one (a base block, one hbin with the root key and its
// security cell) and adds keys and values through libhivex.  The layout is exposed so that
// a test can break a hive on purpose: `kRootCell`, `kSecurityCell` and `kFreeCell` are cell
// offsets from the first hbin, as the hive's own fields give them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "os/fake/FakeWindows.h"

namespace purgant::testing {

inline constexpr std::size_t kHiveBaseBlock = 4096;
inline constexpr std::size_t kHiveBinSize = 4096;
inline constexpr std::uint32_t kRootCell = 0x20;
inline constexpr std::uint32_t kSecurityCell = 0x80;
inline constexpr std::uint32_t kFreeCell = 0xA0;

using fake::putLe16;
using fake::putLe32;

inline std::uint32_t getLe32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16)) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// The base block's checksum: the XOR of its first 127 double words.
inline void sealHiveHeader(std::vector<std::uint8_t>& hive) {
  std::uint32_t sum = 0;
  for (std::size_t at = 0; at < 508; at += 4) sum ^= getLe32(hive, at);
  putLe32(hive, 508, sum);
}

// Sets the base block's two sequence numbers (equal: the hive was written completely).
inline void setHiveSequences(std::vector<std::uint8_t>& hive, std::uint32_t primary, std::uint32_t secondary) {
  putLe32(hive, 4, primary);
  putLe32(hive, 8, secondary);
  sealHiveHeader(hive);
}

// An empty hive whose root key is named `rootName` (ASCII).
inline std::vector<std::uint8_t> minimalHive(std::string_view rootName = "ROOT") {
  std::vector<std::uint8_t> hive(kHiveBaseBlock + kHiveBinSize, 0);
  // Base block.
  hive[0] = 'r', hive[1] = 'e', hive[2] = 'g', hive[3] = 'f';
  putLe32(hive, 4, 1);   // primary sequence number
  putLe32(hive, 8, 1);   // secondary sequence number
  putLe32(hive, 20, 1);  // major version
  putLe32(hive, 24, 3);  // minor version
  putLe32(hive, 28, 0);  // primary file
  putLe32(hive, 32, 1);  // direct memory load
  putLe32(hive, 36, kRootCell);
  putLe32(hive, 40, static_cast<std::uint32_t>(kHiveBinSize));
  putLe32(hive, 44, 1);  // clustering factor
  sealHiveHeader(hive);

  // The hbin and its header.
  const std::size_t bin = kHiveBaseBlock;
  hive[bin] = 'h', hive[bin + 1] = 'b', hive[bin + 2] = 'i', hive[bin + 3] = 'n';
  putLe32(hive, bin + 4, 0);  // offset of this hbin
  putLe32(hive, bin + 8, static_cast<std::uint32_t>(kHiveBinSize));

  // The root key (nk): 76 bytes of fields and its name, after the cell's size.
  const std::size_t nk = bin + kRootCell;
  if (rootName.size() > 16) rootName = rootName.substr(0, 16);  // the cell holds 16 characters
  putLe32(hive, nk, static_cast<std::uint32_t>(-static_cast<std::int32_t>(kSecurityCell - kRootCell)));
  hive[nk + 4] = 'n', hive[nk + 5] = 'k';
  putLe16(hive, nk + 6, 0x2C);  // hive entry, not to be deleted, ASCII name
  putLe32(hive, nk + 4 + 16, 0xFFFFFFFF);   // parent
  putLe32(hive, nk + 4 + 28, 0xFFFFFFFF);   // subkey list
  putLe32(hive, nk + 4 + 32, 0xFFFFFFFF);   // volatile subkey list
  putLe32(hive, nk + 4 + 40, 0xFFFFFFFF);   // value list
  putLe32(hive, nk + 4 + 44, kSecurityCell);
  putLe32(hive, nk + 4 + 48, 0xFFFFFFFF);   // class name
  putLe16(hive, nk + 4 + 72, static_cast<std::uint16_t>(rootName.size()));
  for (std::size_t i = 0; i < rootName.size(); ++i) hive[nk + 4 + 76 + i] = static_cast<std::uint8_t>(rootName[i]);

  // Its security cell (sk): a list of one that points at itself, used once, holding an
  // empty self-relative descriptor.
  const std::size_t sk = bin + kSecurityCell;
  putLe32(hive, sk, static_cast<std::uint32_t>(-32));
  hive[sk + 4] = 's', hive[sk + 5] = 'k';
  putLe32(hive, sk + 8, kSecurityCell);
  putLe32(hive, sk + 12, kSecurityCell);
  putLe32(hive, sk + 16, 1);   // references
  putLe32(hive, sk + 20, 20);  // descriptor size
  hive[sk + 24] = 1;           // revision
  putLe16(hive, sk + 26, 0x8000);  // self-relative

  // The rest of the hbin is one free cell.
  putLe32(hive, bin + kFreeCell, static_cast<std::uint32_t>(kHiveBinSize - kFreeCell));
  return hive;
}

}  // namespace purgant::testing
