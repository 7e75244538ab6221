// Fuzz target for the partition-table reader: any bytes as the start of a disk (MBR, the
// logical partitions' chain, GPT header and entries), read through the bounded reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "os/ntfs/PartitionTable.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const purgant::disk::DiskReader read = [&](std::uint64_t offset, void* buffer, std::size_t count) {
    if (offset > size || count > size - offset) std::abort();  // the reader checks its bounds first
    for (std::size_t i = 0; i < count; ++i) static_cast<std::uint8_t*>(buffer)[i] = data[offset + i];
    return true;
  };
  const purgant::disk::PartitionTable table = purgant::disk::readPartitionTable(read, size);
  for (const purgant::disk::Partition& p : table.partitions) {
    if (p.offset > size || p.length > size - p.offset) std::abort();  // every partition lies on the disk
  }
  return 0;
}
