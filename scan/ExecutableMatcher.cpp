#include "scan/ExecutableMatcher.h"

#include <algorithm>

#include "base/Bytes.h"
#include "engine/ScanContext.h"
#include "os/ScopedHandle.h"

namespace purgant {

void ExecutableMatcher::notReadable() {
  // Once per file, with the error the failing call left.
  if (unreadable_) return;
  unreadable_ = true;
  const std::uint32_t error = files_.getLastError();
  scan_.statistics().record.addNotScanned(
      {.kind = NotScannedKind::file, .path = path_ ? *path_ : std::u16string(), .error = error});
}

bool ExecutableMatcher::readExactly(os::Handle file, void* into, std::size_t count) {
  const std::int64_t got = files_.read(file, into, count);
  if (got < 0) notReadable();
  return got == static_cast<std::int64_t>(count);
}

ExecutableMatcher::ExecutableMatcher(ScanContext& scan, os::FileApi& files, std::vector<std::uint8_t>& buffer,
                                     HitHandler onHit)
    : scan_(scan), files_(files), buffer_(buffer), onHit_(std::move(onHit)) {}

ExecutableMatcher::Result ExecutableMatcher::matchExecutable(const std::u16string& path) {
  Result result;
  if (scan_.stopRequested()) return result;
  path_ = &path;
  unreadable_ = false;
  os::ScopedFile file(files_, files_.openFile(path, os::OpenMode::read));
  if (!file) {
    notReadable();
    return result;
  }
  const std::int64_t length = files_.fileLength(file.get());
  if (length < 0) notReadable();
  if (length < kMinExecutableBytes) return result;

  std::uint8_t mz[2] = {};
  if (!readExactly(file.get(), mz, 2) || mz[0] != 'M' || mz[1] != 'Z') return result;

  pe::ExecutableHeaders headers;
  if (files_.seek(file.get(), 0, os::SeekOrigin::begin) != 0 ||
      !readExactly(file.get(), headers.dos.data(), headers.dos.size())) {
    return result;
  }
  // e_lfanew is a signed field; a negative one cannot be sought to.
  const auto lfanew = static_cast<std::int32_t>(headers.ntHeadersOffset());
  if (lfanew < 0 || files_.seek(file.get(), lfanew, os::SeekOrigin::begin) != lfanew) return result;
  if (!readExactly(file.get(), headers.nt.data(), headers.nt.size()) ||
      bytes::le32(headers.nt.data()) != pe::kPeSignature) {
    return result;
  }
  const std::uint32_t sectionCount = headers.sectionCount();
  if (sectionCount == 0) return result;

  // A table cut short by the end of the file is used as far as it was read; the rest stays
  // zero and is skipped.
  const auto tableStart = static_cast<std::int64_t>(headers.sectionTableOffset());
  headers.sectionTable.assign(static_cast<std::size_t>(sectionCount) * pe::kSectionHeaderBytes, 0);
  if (files_.seek(file.get(), tableStart, os::SeekOrigin::begin) != tableStart ||
      files_.read(file.get(), headers.sectionTable.data(), headers.sectionTable.size()) < 0) {
    notReadable();
    return result;
  }
  result.sectionTableRead = true;

  const IndexEntry* entry = nullptr;
  for (std::uint32_t i = 0; i < sectionCount && !entry; ++i) {
    const pe::ExecutableHeaders::Section section = headers.section(i);
    if (section.rawSize == 0) continue;
    if (scan_.stopRequested()) break;
    entry = matchRange(file.get(), section.rawPointer, section.rawSize);
    if (scan_.stopRequested()) break;
  }
  if (!entry) entry = matchRange(file.get(), headers.fileOffsetOfRva(headers.entryPointRva()), kEntryRegionBytes);
  if (!entry) return result;
  result.hit = true;
  file.reset();
  if (onHit_) onHit_(*entry, headers);
  return result;
}

const IndexEntry* ExecutableMatcher::matchRange(os::Handle file, std::uint32_t start, std::uint32_t count) {
  // Widened so that a range near 4 GiB never wraps around to the start of the file.
  std::uint64_t position = start;
  std::uint64_t remaining = count;
  // Consecutive chunks overlap by 1,024 bytes (a smaller buffer keeps the overlap if it can).
  const std::uint64_t step =
      buffer_.size() > 2048 ? std::min<std::uint64_t>(kFileChunkStep, buffer_.size() - 1024) : buffer_.size();
  while (true) {
    if (scan_.stopRequested() || buffer_.empty()) return nullptr;
    if (files_.seek(file, static_cast<std::int64_t>(position), os::SeekOrigin::begin) !=
        static_cast<std::int64_t>(position)) {
      return nullptr;
    }
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer_.size()));
    const std::int64_t got = files_.read(file, buffer_.data(), wanted);
    if (got < 0) {
      notReadable();
      return nullptr;
    }
    scan_.statistics().fileKilobytes += static_cast<double>(got / 1024);
    std::size_t offset = 0;
    if (got > 0) {
      if (const IndexEntry* entry = scan_.matchFile(buffer_.data(), static_cast<std::size_t>(got), &offset)) {
        return entry;
      }
    }
    if (remaining <= step) return nullptr;
    // A short read means the file ended inside this chunk: whatever the next chunk could
    // still hold was already matched here (chunks overlap), so a range that claims to run
    // far beyond the end of the file costs one read, not one per step.
    if (static_cast<std::size_t>(got) < wanted) return nullptr;
    remaining -= step;
    position += step;
  }
}

}  // namespace purgant
