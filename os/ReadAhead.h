// Blocks of one open file read, and each handed to a piece of work, on threads other than
// the caller's, ahead of their use: the caller names the blocks, waits for each in their
// order, and ends the file with finish(), after which nothing of it is read or worked on.
//
// Only a file for which FileApi::readsAtOnThreads answers true is read so (with readAt).
// Reads stop after the first that fails or comes back short (the end of the file): the
// blocks after it are never read.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "os/FileApi.h"

namespace purgant::os {

class ReadAhead {
 public:
  struct Block {
    std::uint64_t offset = 0;
    std::size_t count = 0;
  };
  // What became of a block: the bytes read (fewer than asked only at the end of the file,
  // 0 for a block not read because an earlier read failed or ended the file), or -1 when
  // its read failed, with the error code the reading thread's call left.
  struct Read {
    std::int64_t got = 0;
    std::uint32_t error = 0;
  };
  // Called on a reading thread once a block's read brought bytes: its index and its bytes,
  // valid during the call only.  Calls for different blocks may run at the same time.
  using Work = std::function<void(std::size_t index, const std::uint8_t* data, std::size_t got)>;

  virtual ~ReadAhead() = default;
  // The largest block it reads.
  virtual std::size_t maxBlock() const = 0;
  // Starts reading `blocks` (each at most maxBlock() bytes) of `file`.
  virtual void start(FileApi& files, Handle file, std::vector<Block> blocks, Work work) = 0;
  // Waits until block `index` is read and worked on; blocks are waited for in their order.
  virtual Read wait(std::size_t index) = 0;
  // Ends the file: the blocks not yet read are not read, and it returns once the reads and
  // the work in flight are done.
  virtual void finish() = 0;
};

}  // namespace purgant::os
