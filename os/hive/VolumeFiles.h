// What the hives of an offline Windows need from the volume that holds them, and nothing
// more: list a folder, hand a file to libhivex, and put a new file in place of an old one.
//
// libhivex opens hives only by file name, and a name on the volume can be a link planted
// to send the open elsewhere.  So a hive is never named to libhivex by its path on the
// volume: `HiveFile::hivexPath` is the descriptor the volume's confined walk holds
// (/proc/self/fd/N, the inode already opened) or a private copy of the bytes.  A changed
// hive is written whole to a new file beside the old one (`Replacement`), which takes its
// place only once complete, so an interrupted run leaves the old hive or the new one,
// never a torn one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace purgant::hive {

// A file or folder named from the volume's root, one name per level, as the volume spells
// them (found without regard to case by `HiveSet`).
using VolumePath = std::vector<std::string>;

struct VolumeEntry {
  std::string name;
  bool folder = false;  // a folder; otherwise a regular file (links and devices are not listed)
};

// What tells one version of a file from another: a change made by someone else between two
// of ours shows as a different stamp.
struct FileStamp {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t modifiedNs = 0, changedNs = 0;
  bool operator==(const FileStamp&) const = default;
};

// A hive file opened for libhivex.  The object keeps what the path stands for alive.
class HiveFile {
 public:
  virtual ~HiveFile() = default;
  // The name libhivex opens (never a path on the volume).
  virtual std::string hivexPath() const = 0;
  virtual FileStamp stamp() const = 0;
};

// A new file beside a hive, for hivex_commit; removed unless it was put in place.
class Replacement {
 public:
  virtual ~Replacement() = default;
  // The name hivex_commit writes to: the new file's own descriptor or a private file.
  virtual std::string hivexPath() const = 0;
};

class VolumeFiles {
 public:
  virtual ~VolumeFiles() = default;
  // The folders and regular files in `folder`; nothing when it cannot be listed.
  virtual std::optional<std::vector<VolumeEntry>> list(const VolumePath& folder) = 0;
  // Opens a regular file for libhivex; null when it cannot be opened (or is no regular file).
  virtual std::unique_ptr<HiveFile> open(const VolumePath& file) = 0;
  // The stamp of the file as it is now on the volume; nothing when it cannot be found.
  virtual std::optional<FileStamp> stamp(const VolumePath& file) = 0;
  // A new, empty file beside `file` for its next content; null when none can be made.
  virtual std::unique_ptr<Replacement> replacement(const VolumePath& file) = 0;
  // Puts the complete `replacement` in place of `file` (flushed first).  False: `file` is
  // unchanged.
  virtual bool replace(const VolumePath& file, Replacement& replacement) = 0;
};

// A host folder as the volume (a mounted NTFS volume, or a tree in tests).  Every level is
// opened below the one before with links refused, so nothing outside the folder is reached;
// hives are handed to libhivex as /proc/self/fd/N of the descriptor opened that way.
class FolderVolume : public VolumeFiles {
 public:
  // Nothing when the folder cannot be opened.
  static std::unique_ptr<FolderVolume> open(const std::string& folder);
  ~FolderVolume() override;

  std::optional<std::vector<VolumeEntry>> list(const VolumePath& folder) override;
  std::unique_ptr<HiveFile> open(const VolumePath& file) override;
  std::optional<FileStamp> stamp(const VolumePath& file) override;
  std::unique_ptr<Replacement> replacement(const VolumePath& file) override;
  bool replace(const VolumePath& file, Replacement& replacement) override;

 private:
  explicit FolderVolume(int root) : root_(root) {}
  // A descriptor of `folder` (the first `levels` names of a path), or -1.
  int openFolder(const VolumePath& path, std::size_t levels) const;
  int root_;
};

// Files held in memory, every one opened as a private copy: for a volume read through a
// library (an image, where a private copy is the only way to hand libhivex a hive), and for
// tests and the fuzz target.  Folders are implied by the files' paths.
class MemoryVolume : public VolumeFiles {
 public:
  void put(const VolumePath& file, std::vector<std::uint8_t> bytes);
  // A file's bytes, or nothing.
  std::optional<std::vector<std::uint8_t>> bytes(const VolumePath& file) const;

  std::optional<std::vector<VolumeEntry>> list(const VolumePath& folder) override;
  std::unique_ptr<HiveFile> open(const VolumePath& file) override;
  std::optional<FileStamp> stamp(const VolumePath& file) override;
  std::unique_ptr<Replacement> replacement(const VolumePath& file) override;
  bool replace(const VolumePath& file, Replacement& replacement) override;

 private:
  struct File {
    std::vector<std::uint8_t> bytes;
    std::uint64_t version = 0;
  };
  std::vector<std::pair<VolumePath, File>> files_;
  std::uint64_t versions_ = 0;
};

// A private copy of a hive's bytes (an anonymous in-memory file), for a volume that cannot
// hand out a descriptor (an image read through a library) and for tests.
std::unique_ptr<HiveFile> privateCopy(const std::vector<std::uint8_t>& bytes);

}  // namespace purgant::hive
