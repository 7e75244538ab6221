#include "scan/ExecutableMatcher.h"

#include <algorithm>
#include <cstring>

#include "control/PlatformServices.h"
#include "control/ScanController.h"

namespace purgant {

namespace {

// Closes the file on every way out unless a hit already closed it.
class OpenFile {
 public:
  OpenFile(os::FileApi& files, os::Handle handle) : files_(files), handle_(handle) {}
  ~OpenFile() {
    if (handle_ != 0) files_.closeFile(handle_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  os::Handle& handle() { return handle_; }

 private:
  os::FileApi& files_;
  os::Handle handle_;
};

// Publishes a section table in the executable context for as long as the file is matched.
class PublishedSectionTable {
 public:
  PublishedSectionTable(ExecutableContext& context, const std::vector<std::uint8_t>& table, std::uint32_t count)
      : context_(context) {
    context_.sectionTable = &table;
    context_.sectionCount = count;
  }
  ~PublishedSectionTable() {
    context_.sectionTable = nullptr;
    context_.sectionCount = 0;
  }
  PublishedSectionTable(const PublishedSectionTable&) = delete;
  PublishedSectionTable& operator=(const PublishedSectionTable&) = delete;

 private:
  ExecutableContext& context_;
};

bool readExactly(os::FileApi& files, os::Handle file, void* into, std::size_t count) {
  return files.read(file, into, count) == static_cast<std::int64_t>(count);
}

}  // namespace

ExecutableMatcher::ExecutableMatcher(ScanController& controller, PlatformServices& platform,
                                     std::vector<std::uint8_t>& buffer, HitHandler onHit)
    : controller_(controller), platform_(platform), files_(platform.os()), buffer_(buffer), onHit_(std::move(onHit)) {}

ExecutableMatcher::Result ExecutableMatcher::matchExecutable(const std::u16string& path) {
  Result result;
  if (controller_.stopRequested()) return result;
  OpenFile file(files_, files_.openFile(path, os::OpenMode::read));
  if (file.handle() == 0) return result;
  if (files_.fileLength(file.handle()) < kMinExecutableBytes) return result;

  std::uint8_t mz[2] = {};
  if (!readExactly(files_, file.handle(), mz, 2) || mz[0] != 'M' || mz[1] != 'Z') return result;

  ExecutableContext& context = platform_.executable();
  if (files_.seek(file.handle(), 0, os::SeekOrigin::begin) != 0 ||
      !readExactly(files_, file.handle(), context.dosHeader.data(), context.dosHeader.size())) {
    return result;
  }
  // e_lfanew is a signed field; a negative one cannot be sought to.
  const auto lfanew = static_cast<std::int32_t>(pe::le32(context.dosHeader.data() + pe::kLfanewOffset));
  if (lfanew < 0 || files_.seek(file.handle(), lfanew, os::SeekOrigin::begin) != lfanew) return result;
  const std::uint8_t* nt = context.ntHeaders.data();
  if (!readExactly(files_, file.handle(), context.ntHeaders.data(), context.ntHeaders.size()) ||
      pe::le32(nt) != pe::kPeSignature) {
    return result;
  }
  const std::uint32_t sectionCount = pe::le16(nt + pe::kNumberOfSectionsOffset);
  if (sectionCount == 0) return result;

  // The section table follows the optional header, whose size the file header gives: 224
  // bytes for PE32 (so 248 bytes after e_lfanew), 240 for PE32+.  A table cut short by the
  // end of the file is used as far as it was read; the rest stays zero and is skipped.
  const std::int64_t tableStart =
      static_cast<std::int64_t>(lfanew) + pe::kOptionalHeaderStart + pe::le16(nt + pe::kSizeOfOptionalHeaderOffset);
  std::vector<std::uint8_t> table(static_cast<std::size_t>(sectionCount) * pe::kSectionHeaderBytes, 0);
  if (files_.seek(file.handle(), tableStart, os::SeekOrigin::begin) != tableStart ||
      files_.read(file.handle(), table.data(), table.size()) < 0) {
    return result;
  }
  result.sectionTableRead = true;
  PublishedSectionTable published(context, table, sectionCount);

  for (std::uint32_t i = 0; i < sectionCount; ++i) {
    const std::uint8_t* header = table.data() + static_cast<std::size_t>(i) * pe::kSectionHeaderBytes;
    const std::uint32_t rawSize = pe::le32(header + pe::kSizeOfRawDataOffset);
    if (rawSize == 0) continue;
    if (controller_.stopRequested()) break;
    result.hit = matchRange(file.handle(), pe::le32(header + pe::kPointerToRawDataOffset), rawSize);
    if (result.hit || controller_.stopRequested()) break;
  }
  if (!result.hit) {
    const std::uint32_t entryOffset = PlatformServices::fileOffsetOfRva(sectionCount, table.data(), table.size(),
                                                                        pe::le32(nt + pe::kEntryPointOffset));
    result.hit = matchRange(file.handle(), entryOffset, kEntryRegionBytes);
  }
  return result;
}

bool ExecutableMatcher::matchRange(os::Handle& file, std::uint32_t start, std::uint32_t count) {
  // Widened so that a range near 4 GiB never wraps around to the start of the file.
  std::uint64_t position = start;
  std::uint64_t remaining = count;
  // Consecutive chunks overlap by 1,024 bytes (a smaller buffer keeps the overlap if it can).
  const std::uint64_t step =
      buffer_.size() > 2048 ? std::min<std::uint64_t>(kFileChunkStep, buffer_.size() - 1024) : buffer_.size();
  while (true) {
    if (controller_.stopRequested() || file == 0 || buffer_.empty()) return false;
    if (files_.seek(file, static_cast<std::int64_t>(position), os::SeekOrigin::begin) !=
        static_cast<std::int64_t>(position)) {
      return false;
    }
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer_.size()));
    const std::int64_t got = files_.read(file, buffer_.data(), wanted);
    if (got < 0) return false;
    controller_.statistics().fileKilobytes += static_cast<double>(got / 1024);
    std::size_t offset = 0;
    const IndexEntry* entry =
        got > 0 ? controller_.matchFile(buffer_.data(), static_cast<std::size_t>(got), &offset) : nullptr;
    if (entry) {
      files_.closeFile(file);
      file = 0;
      if (onHit_) onHit_(*entry);
      return true;
    }
    if (remaining <= step) return false;
    // A short read means the file ended inside this chunk: whatever the next chunk could
    // still hold was already matched here (chunks overlap), so a range that claims to run
    // far beyond the end of the file costs one read, not one per step.
    if (static_cast<std::size_t>(got) < wanted) return false;
    remaining -= step;
    position += step;
  }
}

}  // namespace purgant
