/*
 * Replaces a file by building its new content under a temporary name in the same place and
 * renaming that over the old one. replaceWholeFile drives the sequence: it creates the temporary,
 * fills it with writeAll, flushes and closes it, then hands it to putInPlace, deleting it if a
 * later step fails. No state is kept between calls; the file system itself shows which names are
 * taken, and the error code picks the path after a failed create or rename.
 */
#include "os/FileText.h"

#include "base/Format.h"
#include "os/ScopedHandle.h"

namespace purgant {

namespace {

// Where the temporaries of `destination` go: its folder ("C:\dir\"), or its file for a
// named stream ("C:\dir\file:").
std::u16string besideOf(std::u16string_view destination) {
  const std::size_t slash = destination.find_last_of(u'\\');
  // The search starts after the last backslash so that the drive's colon is not taken for a stream
  // separator: "C:\dir\file:name" finds the colon at 11 and gives "C:\dir\file:", while
  // "C:\dir\file" finds none and gives "C:\dir\".
  const std::size_t colon = slash == std::u16string_view::npos ? slash : destination.find(u':', slash + 1);
  if (colon != std::u16string_view::npos) return std::u16string(destination.substr(0, colon + 1));
  return slash == std::u16string_view::npos ? std::u16string() : std::u16string(destination.substr(0, slash + 1));
}

}  // namespace

os::Handle createTemporaryBeside(os::FileApi& files, std::u16string_view destination, std::u16string& path) {
  const std::u16string beside = besideOf(destination);
  // At most 99 names are tried, so a crowded folder ends in failure rather than an endless search.
  for (int n = 1; n < 100; ++n) {
    path = format(u"%s~pg%d.tmp", {beside, n});
    const os::Handle file = files.openFile(path, os::OpenMode::createNew);
    if (file != os::kNoHandle) return file;
    if (files.getLastError() != os::ERROR_FILE_EXISTS) break;  // only a taken name is worth another
  }
  path.clear();
  return os::kNoHandle;
}

std::u16string freeNameBeside(os::FileApi& files, std::u16string_view destination) {
  const std::u16string beside = besideOf(destination);
  for (int n = 1; n < 100; ++n) {
    std::u16string name = format(u"%s~pg%d.old", {beside, n});
    // This only looks and reserves nothing; the caller's later moveFile still fails if the name
    // has been taken meanwhile.
    if (files.getFileAttributes(name) == os::INVALID_FILE_ATTRIBUTES) return name;
  }
  return {};
}

bool writeAll(os::FileApi& files, os::Handle file, const std::uint8_t* bytes, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const std::int64_t n = files.write(file, bytes + done, size - done);
    // Zero counts as failure too, since a write that makes no progress would otherwise loop
    // forever.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> readWholeFile(os::FileApi& files, std::u16string_view path) {
  os::ScopedFile file(files, files.openFile(path, os::OpenMode::read));
  if (!file) return std::nullopt;
  const std::int64_t length = files.fileLength(file.get());
  // Checked before the buffer is allocated, as the length decides its size; exactly 64 MiB is
  // still accepted.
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

bool putInPlace(os::FileApi& files, const std::u16string& temporary, const std::u16string& destination) {
  if (files.moveFileEx(temporary, &destination, os::MOVEFILE_REPLACE_EXISTING)) return true;
  // Any other error is a real refusal, such as access denied, and must not start the multi-step
  // rename below.
  if (files.getLastError() != os::ERROR_CALL_NOT_IMPLEMENTED) return false;
  // Without MoveFileExW a rename never replaces: a free place takes the temporary at once.
  if (files.getFileAttributes(destination) == os::INVALID_FILE_ATTRIBUTES) return files.moveFile(temporary, destination);
  const std::u16string aside = freeNameBeside(files, destination);
  if (aside.empty() || !files.moveFile(destination, aside)) return false;
  if (!files.moveFile(temporary, destination)) {
    files.moveFile(aside, destination);
    return false;
  }
  files.setFileAttributes(aside, os::FILE_ATTRIBUTE_NORMAL);  // a read-only file is not removed
  files.deleteFile(aside);
  return true;
}

bool replaceWholeFile(os::FileApi& files, const std::u16string& path, std::string_view bytes,
                      const std::function<void(os::Handle)>& prepare) {
  const std::uint32_t oldAttributes = files.getFileAttributes(path);
  const bool exists = oldAttributes != os::INVALID_FILE_ATTRIBUTES;
  // A file that could not be opened for writing is not replaced behind its back either.
  if (exists && ((oldAttributes & (os::FILE_ATTRIBUTE_DIRECTORY | os::FILE_ATTRIBUTE_READONLY)) != 0)) return false;

  std::u16string temporary;
  {
    // The inner block closes the handle before putInPlace renames the file.
    os::ScopedFile file(files, createTemporaryBeside(files, path, temporary));
    if (!file) return false;
    if (prepare) prepare(file.get());
    if (!writeAll(files, file.get(), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) ||
        !files.flush(file.get())) {
      // Closed first because Windows refuses to delete a file held open without delete sharing.
      file.reset();
      files.deleteFile(temporary);
      return false;
    }
  }
  if (!putInPlace(files, temporary, path)) {
    files.deleteFile(temporary);
    return false;
  }
  // The new file carries the temporary's attributes, so the old ones, read before the replacement,
  // are set again; a failure here does not change the result.
  if (exists && oldAttributes != os::FILE_ATTRIBUTE_NORMAL) files.setFileAttributes(path, oldAttributes);
  return true;
}

}  // namespace purgant
