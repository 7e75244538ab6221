#include "os/host/ReadPool.h"

#include <sched.h>

#include <algorithm>

namespace purgant::host {

namespace {

// Spins until `ready()` or `budget` has passed, yielding now and then so that a thread
// sharing the processor runs meanwhile; whether it became ready.
template <typename Ready>
bool spinFor(std::chrono::microseconds budget, Ready ready) {
  const auto until = std::chrono::steady_clock::now() + budget;
  for (unsigned round = 1;; ++round) {
    if (ready()) return true;
    if (round % 64 == 0) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::yield();
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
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
    work_pending_.store(true);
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
    std::lock_guard lock(mutex_);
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
    busy_ = 0;
    work_pending_.store(next_ < limit_);
    wake = readersAsleep_ != 0;
  }
  if (wake) wake_.notify_all();
}

os::ReadAhead::Read ReadPool::wait(std::size_t index) {
  // The blocks and the flags are this thread's own between start and finish.
  if (index >= blocks_.size()) return Read{};
  const auto done = [&] { return finished_[index].load(std::memory_order_acquire); };
  std::unique_lock lock(mutex_, std::defer_lock);
  while (!done()) {
    // Rather than wait, this thread reads and works on a block nobody has claimed yet.
    lock.lock();
    if (next_ < limit_) {
      readNext(lock, callerBuffer_.get());
      lock.unlock();
      continue;
    }
    if (index >= next_) return Read{};  // never to be read
    lock.unlock();
    if (spinFor(kSpin, done)) break;
    lock.lock();
    callerAsleep_ = true;
    done_.wait(lock, done);
    callerAsleep_ = false;
    lock.unlock();
  }
  return reads_[index];
}

void ReadPool::finish() {
  std::unique_lock lock(mutex_);
  limit_ = std::min(limit_, next_);
  work_pending_.store(false);
  if (busy_ != 0) {
    lock.unlock();
    spinFor(kSpin, [&] {
      std::lock_guard check(mutex_);
      return busy_ == 0;
    });
    lock.lock();
    callerAsleep_ = true;
    done_.wait(lock, [&] { return busy_ == 0; });
    callerAsleep_ = false;
  }
  files_ = nullptr;
  file_ = 0;
  blocks_.clear();
  work_ = nullptr;
  reads_.clear();
  next_ = limit_ = 0;
}

void ReadPool::run() {
  const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[blockBytes_]);
  std::unique_lock lock(mutex_);
  while (true) {
    if (!claimable()) {
      lock.unlock();
      spinFor(kSpin, [&] { return work_pending_.load(std::memory_order_acquire); });
      lock.lock();
      ++readersAsleep_;
      wake_.wait(lock, [&] { return claimable(); });
      --readersAsleep_;
    }
    if (quit_) return;
    readNext(lock, buffer.get());
  }
}

void ReadPool::readNext(std::unique_lock<std::mutex>& lock, std::uint8_t* buffer) {
  const std::size_t index = next_++;
  if (next_ >= limit_) work_pending_.store(false, std::memory_order_relaxed);
  ++busy_;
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
  lock.lock();
  reads_[index] = read;
  finished_[index].store(true, std::memory_order_release);
  // After a failed or short read nothing further is read.
  if (read.got < 0 || static_cast<std::uint64_t>(read.got) < block.count) {
    limit_ = std::min(limit_, index + 1);
    if (next_ >= limit_) work_pending_.store(false, std::memory_order_relaxed);
  }
  --busy_;
  if (callerAsleep_) done_.notify_all();
}

}  // namespace purgant::host
