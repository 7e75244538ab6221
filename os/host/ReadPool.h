// Threads that read the blocks of one file at a time and work on them (os::ReadAhead), for
// the offline scanner: each thread claims the next block not yet claimed, reads it into a
// buffer of its own with readAt and hands it to the work; the caller waits for the blocks in
// their order, and while it waits it reads and works on blocks nobody has claimed yet.  The
// threads live as long as the pool.
//
// A file's blocks take tens of microseconds each, about what putting a thread to sleep and
// waking it again costs: so a waiting thread (a reader between two files, the caller between
// two blocks) first spins for a while (kSpin), yielding the processor now and then, and only
// then sleeps; the one that makes work or a block ready wakes sleepers only when there are.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "os/ReadAhead.h"

namespace purgant::host {

class ReadPool final : public os::ReadAhead {
 public:
  // `threads` reading threads (at least one), each with a buffer of `blockBytes`.
  ReadPool(std::size_t threads, std::size_t blockBytes);
  ~ReadPool() override;
  ReadPool(const ReadPool&) = delete;
  ReadPool& operator=(const ReadPool&) = delete;

  std::size_t maxBlock() const override { return blockBytes_; }
  void start(os::FileApi& files, os::Handle file, std::vector<Block> blocks, Work work) override;
  Read wait(std::size_t index) override;
  void finish() override;

  // The threads a scan can use besides its own on this machine: one fewer than the
  // processors this process may run on, at most `most`.
  static std::size_t usefulThreads(std::size_t most);

 private:
  static constexpr std::chrono::microseconds kSpin{200};

  void run();
  // Claims the next block (the lock held; released while it is read and worked on, held
  // again on return) and reads it into `buffer`.
  void readNext(std::unique_lock<std::mutex>& lock, std::uint8_t* buffer);

  const std::size_t blockBytes_;
  // The caller's, for the blocks it reads itself rather than wait.
  const std::unique_ptr<std::uint8_t[]> callerBuffer_;
  std::mutex mutex_;
  std::condition_variable wake_;  // the readers: a block to claim, or the end
  std::condition_variable done_;  // the caller: a block done, or no read in flight
  std::size_t readersAsleep_ = 0;
  bool callerAsleep_ = false;
  // The file being read (set by start, cleared by finish).
  os::FileApi* files_ = nullptr;
  os::Handle file_ = 0;
  std::vector<Block> blocks_;
  Work work_;
  std::vector<Read> reads_;
  // Per block: read and worked on (set after its read and work, with release).
  std::unique_ptr<std::atomic<bool>[]> finished_;
  std::size_t finishedCapacity_ = 0;
  // Changed under the mutex only; read without it by the spinning threads.
  std::atomic<std::size_t> next_{0};   // the next block to claim
  std::atomic<std::size_t> limit_{0};  // no block from here on is claimed
  std::atomic<std::size_t> busy_{0};   // blocks claimed and not finished
  std::atomic<bool> quit_{false};
  std::vector<std::thread> threads_;
};

}  // namespace purgant::host
