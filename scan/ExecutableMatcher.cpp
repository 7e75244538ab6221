#include "scan/ExecutableMatcher.h"

#include <algorithm>
#include <cstring>

#include "base/Bytes.h"
#include "engine/ScanContext.h"
#include "os/ScopedHandle.h"

namespace purgant {

std::vector<ByteRange> readPlan(const pe::ExecutableHeaders& headers) {
  std::vector<ByteRange> ranges;
  ranges.reserve(headers.sectionsPresent() + 1);
  for (std::size_t i = 0; i < headers.sectionsPresent(); ++i) {
    const pe::ExecutableHeaders::Section section = headers.section(i);
    if (section.rawSize == 0) continue;
    ranges.push_back({section.rawPointer, std::uint64_t{section.rawPointer} + section.rawSize});
  }
  const std::uint64_t entry = headers.fileOffsetOfRva(headers.entryPointRva());
  ranges.push_back({entry, entry + kEntryRegionBytes});
  std::sort(ranges.begin(), ranges.end(), [](const ByteRange& a, const ByteRange& b) {
    return a.start < b.start || (a.start == b.start && a.end > b.end);
  });
  std::vector<ByteRange> plan;
  for (const ByteRange& range : ranges) {
    if (!plan.empty() && range.start < plan.back().end) {
      plan.back().end = std::max(plan.back().end, range.end);
    } else {
      plan.push_back(range);
    }
  }
  return plan;
}

void ExecutableMatcher::notReadable() {
  // Once per file, with the error the failing call left.
  if (!unreadable_) notReadable(files_.getLastError());
}

void ExecutableMatcher::notReadable(std::uint32_t error) {
  if (unreadable_) return;
  unreadable_ = true;
  scan_.statistics().record.addNotScanned(
      {.kind = NotScannedKind::file, .path = path_ ? *path_ : std::u16string(), .error = error});
}

ExecutableMatcher::ExecutableMatcher(ScanContext& scan, os::FileApi& files, std::vector<std::uint8_t>& buffer,
                                     HitHandler onHit, os::ReadAhead* ahead)
    : scan_(scan), files_(files), buffer_(buffer), onHit_(std::move(onHit)), ahead_(ahead) {
  if (buffer_.size() < kHeadBytes) buffer_.resize(kFileReadBuffer);
}

ExecutableMatcher::Result ExecutableMatcher::matchExecutable(const std::u16string& path, os::ScopedFile* keepOpen) {
  Result result;
  if (scan_.stopRequested()) return result;
  path_ = &path;
  unreadable_ = false;
  os::ScopedFile file(files_, files_.openFile(path, os::OpenMode::read));
  if (!file) {
    notReadable();
    return result;
  }
  bufferStart_ = 0;
  buffered_ = 0;
  filePosition_ = 0;
  fileEnd_ = kUnknownEnd;

  pe::ExecutableHeaders headers;
  const IndexEntry* entry = nullptr;
  if (readHeaders(file.get(), headers)) {
    result.sectionTableRead = true;
    const std::vector<ByteRange> plan = readPlan(headers);
    entry = ahead_ && fileEnd_ == kUnknownEnd && files_.readsAtOnThreads(file.get()) ? matchPlanAhead(file.get(), plan)
                                                                                     : matchPlan(file.get(), plan);
  }
  if (!entry) {
    if (keepOpen) *keepOpen = std::move(file);
    return result;
  }
  result.hit = true;
  file.reset();
  if (onHit_) onHit_(*entry, headers);
  return result;
}

bool ExecutableMatcher::readHeaders(os::Handle file, pe::ExecutableHeaders& headers) {
  // The head: a file shorter than kHeadBytes comes back whole, so a short head is the
  // file's size (readAt notes it), and one under 312 bytes is no executable.
  const std::int64_t got = readAt(file, 0, buffer_.data(), kHeadBytes);
  if (got < kMinExecutableBytes) return false;
  buffered_ = static_cast<std::size_t>(got);
  const std::uint8_t* head = buffer_.data();
  if (head[0] != 'M' || head[1] != 'Z') return false;
  std::memcpy(headers.dos.data(), head, headers.dos.size());

  // e_lfanew is a signed field; a negative one cannot be sought to.
  const auto lfanew = static_cast<std::int32_t>(headers.ntHeadersOffset());
  if (lfanew < 0) return false;
  const auto ntStart = static_cast<std::uint64_t>(lfanew);
  if (ntStart + headers.nt.size() <= buffered_) {
    std::memcpy(headers.nt.data(), head + ntStart, headers.nt.size());
  } else if (fileEnd_ != kUnknownEnd || readAt(file, ntStart, headers.nt.data(), headers.nt.size()) !=
                                            static_cast<std::int64_t>(headers.nt.size())) {
    return false;  // the file ends within the NT headers, or their read failed
  }
  if (bytes::le32(headers.nt.data()) != pe::kPeSignature) return false;
  const std::uint32_t sectionCount = headers.sectionCount();
  if (sectionCount == 0) return false;

  // A table cut short by the end of the file is used as far as it was read; the rest stays
  // zero and is skipped.
  const std::uint64_t tableStart = headers.sectionTableOffset();
  headers.sectionTable.assign(static_cast<std::size_t>(sectionCount) * pe::kSectionHeaderBytes, 0);
  const std::uint64_t tableEnd = tableStart + headers.sectionTable.size();
  if (tableStart < buffered_) {
    const std::uint64_t inHead = std::min<std::uint64_t>(tableEnd, buffered_) - tableStart;
    std::memcpy(headers.sectionTable.data(), head + tableStart, static_cast<std::size_t>(inHead));
  }
  const std::uint64_t rest = std::max<std::uint64_t>(tableStart, buffered_);
  if (rest < tableEnd && rest < fileEnd_ &&
      readAt(file, rest, headers.sectionTable.data() + (rest - tableStart), static_cast<std::size_t>(tableEnd - rest)) <
          0) {
    return false;
  }
  return true;
}

std::int64_t ExecutableMatcher::readAt(os::Handle file, std::uint64_t position, void* into, std::size_t count) {
  if (position != filePosition_) {
    const auto target = static_cast<std::int64_t>(position);
    if (files_.seek(file, target, os::SeekOrigin::begin) != target) {
      filePosition_ = kUnknownEnd;  // sought again next time
      return -1;
    }
    filePosition_ = position;
  }
  const std::int64_t got = files_.read(file, into, count);
  if (got < 0) {
    notReadable();
    filePosition_ = kUnknownEnd;
    return -1;
  }
  filePosition_ += static_cast<std::uint64_t>(got);
  if (static_cast<std::size_t>(got) < count) fileEnd_ = std::min(fileEnd_, filePosition_);
  return got;
}

const IndexEntry* ExecutableMatcher::matchPlan(os::Handle file, const std::vector<ByteRange>& plan,
                                               std::size_t first) {
  for (std::size_t i = first; i < plan.size(); ++i) {
    if (scan_.stopRequested() || plan[i].start >= fileEnd_) return nullptr;
    // Ranges that touch are read ahead as one run, without a seek between them.
    std::size_t last = i;
    while (last + 1 < plan.size() && plan[last + 1].start == plan[last].end) ++last;
    if (const IndexEntry* entry = matchRange(file, plan[i], plan[last].end)) return entry;
  }
  return nullptr;
}

const IndexEntry* ExecutableMatcher::matchRange(os::Handle file, ByteRange range, std::uint64_t readLimit) {
  const std::size_t chunk = std::min(kFileChunk, buffer_.size());
  // Consecutive chunks overlap by 1,024 bytes (a smaller buffer keeps the overlap if it can).
  const std::uint64_t step = chunk > 2048 ? std::min<std::uint64_t>(kFileChunkStep, chunk - 1024) : chunk;
  for (std::uint64_t start = range.start;; start += step) {
    if (scan_.stopRequested()) return nullptr;
    const std::uint64_t end = std::min<std::uint64_t>(start + chunk, range.end);
    if (!load(file, start, end, readLimit)) return nullptr;
    const std::uint64_t held = bufferStart_ + buffered_;
    const std::size_t got = held > start ? static_cast<std::size_t>(std::min(end, held) - start) : 0;
    scan_.statistics().fileKilobytes += static_cast<double>(got / 1024);
    std::size_t offset = 0;
    if (got > 0) {
      if (const IndexEntry* entry = scan_.matchFile(buffer_.data() + (start - bufferStart_), got, &offset)) {
        return entry;
      }
    }
    if (range.end - start <= step) return nullptr;
    // The file ended inside this chunk: whatever the next chunk could still hold was
    // already matched here (chunks overlap).
    if (got < end - start) return nullptr;
  }
}

namespace {

// One chunk of a plan as matchRange matches it: the range it belongs to and its bytes.
struct PlannedChunk {
  std::size_t range = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::size_t block = 0;  // the block of the reads ahead that holds it
};

// What the reading threads found in one block: the first chunk (an index into the chunks)
// with a hit, or none.
struct BlockOutcome {
  std::size_t hitChunk = static_cast<std::size_t>(-1);
  const IndexEntry* entry = nullptr;
};

}  // namespace

const IndexEntry* ExecutableMatcher::matchPlanAhead(os::Handle file, const std::vector<ByteRange>& plan) {
  const std::size_t chunk = std::min(kFileChunk, buffer_.size());
  const std::uint64_t step = chunk > 2048 ? std::min<std::uint64_t>(kFileChunkStep, chunk - 1024) : chunk;
  const std::size_t most = ahead_->maxBlock();
  if (most < chunk) return matchPlan(file, plan);
  // The chunks in the order matchRange takes them, and the blocks: each the span of whole
  // consecutive chunks, without a gap, of at most `most` bytes.
  std::vector<PlannedChunk> chunks;
  std::vector<os::ReadAhead::Block> blocks;
  std::uint64_t blockEnd = 0;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    for (std::uint64_t start = plan[i].start;; start += step) {
      const std::uint64_t end = std::min<std::uint64_t>(start + chunk, plan[i].end);
      const bool joins = !blocks.empty() && start <= blockEnd && std::max(blockEnd, end) - blocks.back().offset <= most;
      if (joins) {
        blockEnd = std::max(blockEnd, end);
      } else {
        blocks.push_back({start, 0});
        blockEnd = end;
      }
      blocks.back().count = static_cast<std::size_t>(blockEnd - blocks.back().offset);
      chunks.push_back({i, start, end, blocks.size() - 1});
      if (plan[i].end - start <= step) break;
    }
  }
  // One block is read here: no thread would read it sooner.
  if (blocks.size() < 2) return matchPlan(file, plan);

  std::vector<BlockOutcome> outcomes(blocks.size());
  std::vector<std::size_t> firstChunk(blocks.size() + 1, chunks.size());
  for (std::size_t c = chunks.size(); c-- > 0;) firstChunk[chunks[c].block] = c;
  // On a reading thread: the block's chunks as matchRange matches them, up to the first
  // hit or the end of the file.  Only the matcher's tables are read, and only this block's
  // outcome is written.
  const ScanContext& scan = scan_;
  ahead_->start(files_, file, blocks, [&](std::size_t index, const std::uint8_t* data, std::size_t got) {
    const std::uint64_t offset = blocks[index].offset;
    const std::uint64_t held = offset + got;
    for (std::size_t c = firstChunk[index]; c < firstChunk[index + 1]; ++c) {
      const PlannedChunk& k = chunks[c];
      if (k.start >= held) return;
      const auto length = static_cast<std::size_t>(std::min(k.end, held) - k.start);
      std::size_t at = 0;
      if (const IndexEntry* entry = scan.matchFile(data + (k.start - offset), length, &at)) {
        outcomes[index] = {c, entry};
        return;
      }
      if (length < k.end - k.start) return;
    }
  });
  // Whatever happens below, no read is in flight once this returns.
  struct Finish {
    os::ReadAhead& ahead;
    ~Finish() { ahead.finish(); }
  } finish{*ahead_};

  std::size_t taken = static_cast<std::size_t>(-1);  // the block whose outcome is at hand
  std::uint64_t held = 0;                            // the end of its bytes
  std::size_t c = 0;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    if (scan_.stopRequested() || plan[i].start >= fileEnd_) return nullptr;
    for (; c < chunks.size() && chunks[c].range == i; ++c) {
      if (scan_.stopRequested()) return nullptr;
      const PlannedChunk& k = chunks[c];
      if (k.block != taken) {
        taken = k.block;
        const os::ReadAhead::Read read = ahead_->wait(taken);
        if (read.got < 0) {
          // As a failed read on this thread: the range ends here, the rest is read here.
          notReadable(read.error);
          ahead_->finish();
          return matchPlan(file, plan, i + 1);
        }
        held = blocks[taken].offset + static_cast<std::uint64_t>(read.got);
        if (static_cast<std::uint64_t>(read.got) < blocks[taken].count) fileEnd_ = std::min(fileEnd_, held);
      }
      const std::size_t got = held > k.start ? static_cast<std::size_t>(std::min(k.end, held) - k.start) : 0;
      scan_.statistics().fileKilobytes += static_cast<double>(got / 1024);
      if (outcomes[taken].hitChunk == c) return outcomes[taken].entry;
      // The file ended inside this chunk.
      if (got < k.end - k.start) break;
    }
    while (c < chunks.size() && chunks[c].range == i) ++c;
  }
  return nullptr;
}

bool ExecutableMatcher::load(os::Handle file, std::uint64_t start, std::uint64_t end, std::uint64_t readLimit) {
  const std::uint64_t held = bufferStart_ + buffered_;
  if (start >= bufferStart_ && std::min(end, fileEnd_) <= held) return true;
  // Keep what the buffer already holds from `start` on (the chunks' overlap, or the head).
  std::size_t keep = 0;
  if (start >= bufferStart_ && start < held) {
    keep = static_cast<std::size_t>(held - start);
    std::memmove(buffer_.data(), buffer_.data() + (start - bufferStart_), keep);
  }
  bufferStart_ = start;
  buffered_ = keep;
  const std::uint64_t from = start + keep;
  if (from >= fileEnd_) return true;
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size() - keep, readLimit - from));
  const std::int64_t got = readAt(file, from, buffer_.data() + keep, count);
  if (got < 0) return false;
  buffered_ += static_cast<std::size_t>(got);
  return true;
}

}  // namespace purgant
