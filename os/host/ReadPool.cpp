#include "os/host/ReadPool.h"

#include <sched.h>

#include <algorithm>

namespace purgant::host {

namespace {

// Spins until `ready()` or `budget` has passed, yielding the processor now and then (some
// tens of microseconds apart) so that a thread sharing it runs meanwhile; whether it became
// ready.
template <typename Ready>
bool spinFor(std::chrono::microseconds budget, Ready ready) {
  const auto until = std::chrono::steady_clock::now() + budget;
  for (unsigned round = 1;; ++round) {
    if (ready()) return true;
    if (round % 64 == 0 && std::chrono::steady_clock::now() >= until) return false;
    if (round % 1024 == 0) std::this_thread::yield();
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

// Takes `lock`'s mutex, trying a while before it blocks: the pool's mutex is held for a few
// instructions at a time, so a thread that finds it taken mostly gets it a moment later
// without going to sleep in the kernel (and without making its holder wake it).
void acquire(std::unique_lock<std::mutex>& lock) {
  for (int round = 0; round < 256; ++round) {
    if (lock.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  lock.lock();
}

}  // namespace

ReadPool::ReadPool(std::size_t threads, std::size_t blockBytes)
    : blockBytes_(blockBytes), callerBuffer_(new std::uint8_t[blockBytes]) {
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) threads_.emplace_back([this] { run(); });
}

ReadPool::~ReadPool() {
  finish();
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

std::size_t ReadPool::usefulThreads(std::size_t most) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t processors = std::max<unsigned>(std::thread::hardware_concurrency(), 1);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) processors = static_cast<std::size_t>(CPU_COUNT(&set));
  return std::min(most, processors > 1 ? processors - 1 : 0);
}

void ReadPool::start(os::FileApi& files, os::Handle file, std::vector<Block> blocks, Work work) {
  finish();
  bool wake = false;
  {
    std::unique_lock lock(mutex_, std::defer_lock);
    acquire(lock);
    files_ = &files;
    file_ = file;
    blocks_ = std::move(blocks);
    work_ = std::move(work);
    reads_.assign(blocks_.size(), Read{});
    if (finishedCapacity_ < blocks_.size()) {
      finishedCapacity_ = std::max(blocks_.size(), 2 * finishedCapacity_);
      finished_ = std::make_unique<std::atomic<bool>[]>(finishedCapacity_);
    }
    for (std::size_t i = 0; i < blocks_.size(); ++i) finished_[i].store(false, std::memory_order_relaxed);
    next_ = 0;
    limit_ = blocks_.size();
    wake = readersAsleep_ != 0;
  }
  if (wake) wake_.notify_all();
}

os::ReadAhead::Read ReadPool::wait(std::size_t index) {
  // The blocks and the flags are this thread's own between start and finish.
  if (index >= blocks_.size()) return Read{};
  const auto done = [&] { return finished_[index].load(std::memory_order_acquire); };
  const auto unclaimed = [&] { return next_.load(std::memory_order_acquire) < limit_.load(std::memory_order_acquire); };
  // Never to be read: past a failed or short read.
  const auto never = [&] {
    return index >= next_.load(std::memory_order_acquire) && index >= limit_.load(std::memory_order_acquire);
  };
  while (!done()) {
    if (unclaimed()) {
      // Rather than wait, this thread reads and works on a block nobody has claimed yet.
      std::unique_lock lock(mutex_, std::defer_lock);
      acquire(lock);
      if (next_ < limit_) readNext(lock, callerBuffer_.get());
      continue;
    }
    if (never()) return Read{};
    if (spinFor(kSpin, [&] { return done() || unclaimed() || never(); })) continue;
    std::unique_lock lock(mutex_, std::defer_lock);
    acquire(lock);
    callerAsleep_ = true;
    done_.wait(lock, [&] { return done() || next_ < limit_ || never(); });
    callerAsleep_ = false;
  }
  return reads_[index];
}

void ReadPool::finish() {
  std::unique_lock lock(mutex_, std::defer_lock);
  acquire(lock);
  limit_ = std::min(limit_.load(), next_.load());
  lock.unlock();
  const bool idle = spinFor(kSpin, [&] { return busy_.load(std::memory_order_acquire) == 0; });
  acquire(lock);
  if (!idle) {
    callerAsleep_ = true;
    done_.wait(lock, [&] { return busy_ == 0; });
    callerAsleep_ = false;
  }
  files_ = nullptr;
  file_ = 0;
  blocks_.clear();
  work_ = nullptr;
  reads_.clear();
  next_ = 0;
  limit_ = 0;
}

void ReadPool::run() {
  const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[blockBytes_]);
  const auto claimable = [&] {
    return quit_ || next_.load(std::memory_order_acquire) < limit_.load(std::memory_order_acquire);
  };
  std::unique_lock lock(mutex_, std::defer_lock);
  acquire(lock);
  while (true) {
    if (!claimable()) {
      lock.unlock();
      spinFor(kSpin, claimable);
      acquire(lock);
      ++readersAsleep_;
      wake_.wait(lock, claimable);
      --readersAsleep_;
    }
    if (quit_) return;
    readNext(lock, buffer.get());
  }
}

void ReadPool::readNext(std::unique_lock<std::mutex>& lock, std::uint8_t* buffer) {
  const std::size_t index = next_;
  next_ = index + 1;
  busy_ += 1;
  const Block block = blocks_[index];
  os::FileApi& files = *files_;
  const os::Handle file = file_;
  lock.unlock();
  Read read;
  read.got = files.readAt(file, block.offset, buffer, std::min(block.count, blockBytes_));
  if (read.got < 0) read.error = files.getLastError();
  // The work runs while other blocks are read; work_ stays set until finish(), which waits
  // for this block.
  if (read.got > 0) work_(index, buffer, static_cast<std::size_t>(read.got));
  acquire(lock);
  reads_[index] = read;
  finished_[index].store(true, std::memory_order_release);
  // After a failed or short read nothing further is read.
  if (read.got < 0 || static_cast<std::uint64_t>(read.got) < block.count) {
    limit_ = std::min(limit_.load(), index + 1);
  }
  busy_ -= 1;
  if (callerAsleep_) done_.notify_all();
}

}  // namespace purgant::host
