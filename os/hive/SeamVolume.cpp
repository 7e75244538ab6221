/*
 * Serves hives from a volume reached through os::FileApi by moving whole files through memory. The
 * private read loads a file; open turns those bytes into a private copy and stamp digests them.
 * For a change, replacement hands out an in-memory file from written_, and replace takes its
 * finished content back through written_ and then writes it to the drive, so replace has to be
 * given an object that replacement made.
 */
#include "os/hive/SeamVolume.h"

#include <cstring>

#include "base/Sha256.h"
#include "base/Text.h"
#include "os/FileText.h"
#include "os/ScopedHandle.h"
#include "os/hive/Hive.h"

namespace purgant::hive {

std::u16string SeamVolume::pathOf(const VolumePath& path) const {
  std::u16string out{letter_, u':'};
  for (const std::string& name : path) out += u"\\" + fromUtf8(name);
  return out;
}

// The search already holds its first entry when it opens, hence the do loop; a continue in it
// still runs findNextFile, so a skipped entry does not stall the listing.
std::optional<std::vector<VolumeEntry>> SeamVolume::list(const VolumePath& folder) {
  os::FindData data;
  const os::ScopedSearch search(files_, files_.findFirstFile(pathOf(folder) + u"\\*", data));
  if (!search) return std::nullopt;
  std::vector<VolumeEntry> out;
  do {
    // Links and other reparse points are not listed (never followed).
    if (data.name == u"." || data.name == u".." || (data.attributes & os::FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    out.push_back({toUtf8(data.name), (data.attributes & os::FILE_ATTRIBUTE_DIRECTORY) != 0});
  } while (files_.findNextFile(search.get(), data));
  return out;
}

std::optional<std::vector<std::uint8_t>> SeamVolume::read(const VolumePath& file) {
  const std::u16string path = pathOf(file);
  const std::uint32_t attributes = files_.getFileAttributes(path);
  if (attributes == os::INVALID_FILE_ATTRIBUTES ||
      (attributes & (os::FILE_ATTRIBUTE_DIRECTORY | os::FILE_ATTRIBUTE_REPARSE_POINT))) {
    return std::nullopt;
  }
  const os::ScopedFile in(files_, files_.openFile(path, os::OpenMode::read));
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buffer(1 << 20);
  std::int64_t n = 0;
  while ((n = files_.read(in.get(), buffer.data(), buffer.size())) > 0) {
    out.insert(out.end(), buffer.begin(), buffer.begin() + n);
  }
  // A failed read gives nothing rather than the part read so far, which would pass for a shorter
  // hive.
  if (n < 0) return std::nullopt;
  return out;
}

std::unique_ptr<HiveFile> SeamVolume::open(const VolumePath& file) {
  const auto bytes = read(file);
  return bytes ? privateCopy(*bytes) : nullptr;
}

std::optional<FileStamp> SeamVolume::stamp(const VolumePath& file) {
  const auto bytes = read(file);
  if (!bytes) return std::nullopt;
  Sha256 hash;
  hash.update(bytes->data(), bytes->size());
  const auto digest = hash.finish();
  FileStamp stamp;
  stamp.size = bytes->size();
  // Sixteen bytes of the digest fill inode and device, eight each, and the times stay 0, so the
  // stamp depends on the content alone and equal content gives an equal stamp.
  std::memcpy(&stamp.inode, digest.data(), sizeof stamp.inode);
  std::memcpy(&stamp.device, digest.data() + 8, sizeof stamp.device);
  return stamp;
}

std::unique_ptr<Replacement> SeamVolume::replacement(const VolumePath& file) { return written_.replacement(file); }

bool SeamVolume::replace(const VolumePath& file, Replacement& replacement) {
  if (file.empty() || !written_.replace(file, replacement)) return false;
  const auto bytes = written_.bytes(file);
  if (!bytes) return false;
  const std::u16string target = pathOf(file);
  // Written whole to a temporary made new beside the hive (never a file that is there), and
  // put in place only then; the volume's own replacement keeps the old hive until then.
  std::u16string fresh;
  bool written = false;
  {
    // The inner scope closes the temporary before it is moved.
    const os::ScopedFile out(files_, createTemporaryBeside(files_, target, fresh));
    written = out && writeAll(files_, out.get(), bytes->data(), bytes->size()) && files_.flush(out.get());
  }
  if (written && files_.moveFileEx(fresh, &target, os::MOVEFILE_REPLACE_EXISTING)) return true;
  if (!fresh.empty()) files_.deleteFile(fresh);
  return false;
}

}  // namespace purgant::hive
