// Listing a file's alternate data streams through the backup interface.
//
// BackupRead delivers a file as a sequence of stream records, each a 20-byte header
// (kind, attributes, 64-bit size, name size in bytes), the stream's name (UTF-16, for an
// alternate data stream ":name:$DATA") and its data.  The names are read and the data is
// skipped with BackupSeek.  The backup context is always released with an aborting call.
#include "scan/Streams.h"

#include "base/Bytes.h"
#include "os/ScopedHandle.h"

namespace purgant {

namespace {

constexpr std::uint32_t kStreamHeaderBytes = 20;
constexpr std::size_t kDataTypeSuffix = 6;            // ":$DATA"
constexpr std::size_t kMaxStreamNameChars = 262 - 1;  // a record's name, terminator excluded
// NTFS names are at most 255 characters; a longer claimed name is a damaged record and ends
// the listing instead of being read into memory.
constexpr std::uint32_t kMaxStreamNameBytes = 4096;

// The answers of backup functions that exist but do nothing (Wine's): no file has
// listable streams there, so none is reported as unlisted.
bool backupUnsupported(std::uint32_t error) {
  return error == os::ERROR_NOT_SUPPORTED || error == os::ERROR_CALL_NOT_IMPLEMENTED || error == 1;  // invalid function
}

}  // namespace

std::vector<StreamRecord> StreamLister::list(const std::u16string& path, ScanRecord* unlistedInto,
                                             os::Handle open) const {
  std::vector<StreamRecord> streams;
  if (!platform_.streamFunctionsAvailable()) return streams;
  // Called right after the failing call, before any other.
  const auto unlisted = [&](bool withError) {
    const std::uint32_t error = withError ? os_.getLastError() : 0;
    if (unlistedInto && !backupUnsupported(error)) {
      unlistedInto->addNotScanned({.kind = NotScannedKind::streams, .path = path, .error = error});
    }
  };
  const os::ProcAddress backupRead = platform_.backupReadFunction();
  const os::ProcAddress backupSeek = platform_.backupSeekFunction();
  const os::ScopedFile opened(os_, open != 0 ? 0 : os_.openFile(path, os::OpenMode::backupRead));
  if (open == 0 && !opened) {
    // A file that is gone (removed by the cleaning of its own finding) has nothing to list.
    const std::uint32_t error = os_.getLastError();
    if (error != os::ERROR_FILE_NOT_FOUND && error != os::ERROR_PATH_NOT_FOUND) unlisted(true);
    return streams;
  }
  const os::Handle file = open != 0 ? open : opened.get();
  std::uintptr_t context = 0;
  while (true) {
    std::uint8_t header[kStreamHeaderBytes] = {};
    std::uint32_t got = 0;
    if (!os_.backupRead(backupRead, file, header, kStreamHeaderBytes, got, false, context)) {
      unlisted(true);
      break;
    }
    // Fewer bytes than a header: the end of the file's backup data.
    if (got != kStreamHeaderBytes) break;
    StreamRecord record;
    record.kind = bytes::le32(header);
    record.attributes = bytes::le32(header + 4);
    record.size = bytes::le64(header + 8);
    const std::uint32_t nameBytes = bytes::le32(header + 16);
    if (nameBytes != 0) {
      if (nameBytes > kMaxStreamNameBytes) {
        unlisted(false);
        break;
      }
      std::vector<std::uint8_t> raw(nameBytes);
      if (!os_.backupRead(backupRead, file, raw.data(), nameBytes, got, false, context)) {
        unlisted(true);
        break;
      }
      if (got != nameBytes) break;
      // ":name:$DATA" is kept as ":name", so that path + name is the stream's path.
      const std::size_t chars = nameBytes / 2;
      if (record.size != 0 && chars > kDataTypeSuffix && chars - kDataTypeSuffix <= kMaxStreamNameChars) {
        for (std::size_t i = 0; i + kDataTypeSuffix < chars; ++i) {
          record.name.push_back(static_cast<char16_t>(bytes::le16(raw.data() + 2 * i)));
        }
        streams.insert(streams.begin(), std::move(record));
      }
    }
    // The record may have been moved into the list; the header still holds the size.
    const std::uint64_t size = bytes::le64(header + 8);
    if (size != 0) {
      std::uint64_t skipped = 0;
      if (!os_.backupSeek(backupSeek, file, size, skipped, context)) {
        unlisted(true);
        break;
      }
      if (skipped != size) break;
    }
  }
  std::uint32_t ignored = 0;
  os_.backupRead(backupRead, file, nullptr, 0, ignored, true, context);
  return streams;
}

}  // namespace purgant
