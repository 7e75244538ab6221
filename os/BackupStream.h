// Writing the records that BackupRead delivers, for the seams that build them themselves (the
// in-memory Windows and the host file system) rather than receive them from the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/Bytes.h"

namespace purgant::os {

// Appends the head of one stream record to `out`: the 20-byte WIN32_STREAM_ID (stream id,
// attributes 0, 64-bit size, the name's size in bytes) and the name in UTF-16LE (empty for
// the unnamed data stream).  The stream's `size` bytes of data follow it.
inline void appendStreamRecordHead(std::vector<std::uint8_t>& out, std::uint32_t id, std::uint64_t size,
                                   std::u16string_view name) {
  const std::size_t at = out.size();
  out.resize(at + 20 + name.size() * 2);
  std::uint8_t* head = out.data() + at;
  bytes::put32(head, id);
  bytes::put32(head + 4, 0);
  bytes::put64(head + 8, size);
  bytes::put32(head + 16, static_cast<std::uint32_t>(name.size() * 2));
  for (std::size_t i = 0; i < name.size(); ++i) {
    head[20 + 2 * i] = static_cast<std::uint8_t>(name[i]);
    head[21 + 2 * i] = static_cast<std::uint8_t>(name[i] >> 8);
  }
}

}  // namespace purgant::os
