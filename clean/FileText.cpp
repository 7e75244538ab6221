#include "clean/FileText.h"

#include "os/ScopedHandle.h"

namespace purgant {

namespace {

// Creates (or empties) the file at `path` and writes `bytes` into it, flushed.
bool writeNewFile(os::FileApi& files, const std::u16string& path, std::string_view bytes) {
  os::ScopedFile file(files, files.openFile(path, os::OpenMode::createAlways));
  return file && writeAll(files, file.get(), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) &&
         files.flush(file.get());
}

}  // namespace

bool writeAll(os::FileApi& files, os::Handle file, const std::uint8_t* bytes, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const std::int64_t n = files.write(file, bytes + done, size - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> readWholeFile(os::FileApi& files, std::u16string_view path) {
  os::ScopedFile file(files, files.openFile(path, os::OpenMode::read));
  if (!file) return std::nullopt;
  const std::int64_t length = files.fileLength(file.get());
  if (length < 0 || length > kMaxRewrittenFileBytes) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(length), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::int64_t n = files.read(file.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) return std::nullopt;
    if (n == 0) break;  // shorter than announced: keep what is there
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

bool replaceWholeFile(os::FileApi& files, const std::u16string& path, std::string_view bytes) {
  const std::uint32_t oldAttributes = files.getFileAttributes(path);
  const bool exists = oldAttributes != os::INVALID_FILE_ATTRIBUTES;
  // A file that could not be opened for writing is not replaced behind its back either.
  if (exists && ((oldAttributes & (os::FILE_ATTRIBUTE_DIRECTORY | os::FILE_ATTRIBUTE_READONLY)) != 0)) return false;

  const std::u16string temporary = path + u".purgant-new";
  if (!writeNewFile(files, temporary, bytes)) {
    files.deleteFile(temporary);
    return false;
  }
  bool replaced = files.moveFileEx(temporary, &path, os::MOVEFILE_REPLACE_EXISTING);
  if (!replaced && !exists) replaced = files.moveFile(temporary, path);
  if (!replaced && exists) {
    // Without MoveFileExW: move the old file aside, put the new one in its place, and
    // bring the old one back if that fails.
    const std::u16string aside = path + u".purgant-old";
    files.deleteFile(aside);
    if (files.moveFile(path, aside)) {
      replaced = files.moveFile(temporary, path);
      if (replaced) {
        files.deleteFile(aside);
      } else {
        files.moveFile(aside, path);
      }
    }
  }
  if (!replaced) {
    files.deleteFile(temporary);
    return false;
  }
  if (exists && oldAttributes != os::FILE_ATTRIBUTE_NORMAL) files.setFileAttributes(path, oldAttributes);
  return true;
}

}  // namespace purgant
