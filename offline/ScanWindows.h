// The Windows purgant-scan runs on: the offline Windows of os/offline (host folders as
// drives, the offline system) with drives that are NTFS volumes of devices or image files
// beside them (Images.h), so that folders and images mix in one run.  Every file operation
// goes to the drive its path names, or to the side that handed out its handle; a move
// between a host drive and an image drive fails (ERROR_NOT_SAME_DEVICE), as between two
// volumes.  What needs the running Windows (changes at the next start, the shell) answers
// that it is not available offline on both sides.
//
// An image drive's paths are shown as host-like paths below the image: ROOT/dir/file and
// ROOT/dir/file:stream, where ROOT is the device or image file, followed by "#N" for
// partition N of a whole disk.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "offline/Images.h"
#include "os/offline/OfflineWindows.h"

namespace purgant::offline {

class ScanWindows : public OfflineWindows {
 public:
  ScanWindows();
  ~ScanWindows() override;

  // Whether this build reads NTFS volumes itself.
  bool readsImages() const { return images_ != nullptr; }
  ImageFiles* images() { return images_.get(); }
  // Opens the volume at `where` as drive `letter`, its paths shown below `root`; its serial,
  // or nothing with `error`.
  std::optional<std::string> mapImage(char16_t letter, const ImageLocation& where, const std::string& root,
                                      bool write, std::string& error);
  bool isImageDrive(char16_t letter) const;
  // The drive of the image volume shown as `root`.
  std::optional<char16_t> imageDriveOf(const std::string& root) const;

  // As OfflineWindows', with the image drives' paths below their roots.
  std::string hostPath(std::u16string_view path) const;
  std::string locate(std::u16string_view path) const;
  // What was not scanned: the host files' and the image volumes' (each path and reason once).
  std::vector<host::NotScanned> notScanned() const;
  // Forgets what was listed and not read so far (listings made to find folders).
  void forgetListings();

  std::optional<std::vector<std::u16string>> getLogicalDriveStrings(std::size_t capacity) override;
  std::uint32_t getDriveType(std::u16string_view root) override;
  std::optional<std::uint32_t> getVolumeFlags(std::u16string_view root) override;
  os::Handle findFirstFile(std::u16string_view pattern, os::FindData& out) override;
  bool findNextFile(os::Handle search, os::FindData& out) override;
  void findClose(os::Handle search) override;
  os::Handle openFile(std::u16string_view path, os::OpenMode mode) override;
  std::int64_t fileLength(os::Handle file) override;
  std::int64_t seek(os::Handle file, std::int64_t offset, os::SeekOrigin origin) override;
  std::int64_t read(os::Handle file, void* buffer, std::size_t count) override;
  // Host files only: an image volume's reader is one thread's.
  bool readsAtOnThreads(os::Handle file) override;
  std::int64_t readAt(os::Handle file, std::uint64_t offset, void* buffer, std::size_t count) override;
  std::int64_t write(os::Handle file, const void* buffer, std::size_t count) override;
  bool truncate(os::Handle file) override;
  bool flush(os::Handle file) override;
  void closeFile(os::Handle file) override;
  bool access(std::u16string_view path, int mode) override;
  std::uint32_t getFileAttributes(std::u16string_view path) override;
  bool setFileAttributes(std::u16string_view path, std::uint32_t attributes) override;
  bool deleteFile(std::u16string_view path) override;
  bool moveFile(std::u16string_view from, std::u16string_view to) override;
  bool moveFileEx(std::u16string_view from, const std::u16string* to, std::uint32_t flags) override;
  int shFileOperation(std::uint32_t func, std::u16string_view from, std::u16string_view to,
                      std::uint32_t flags) override;
  bool createDirectory(std::u16string_view path) override;
  bool backupRead(os::ProcAddress fn, os::Handle file, void* buffer, std::uint32_t count, std::uint32_t& bytesRead,
                  bool abort, std::uintptr_t& context) override;
  bool backupSeek(os::ProcAddress fn, os::Handle file, std::uint64_t count, std::uint64_t& seeked,
                  std::uintptr_t& context) override;
  std::uint32_t getPrivateProfileSectionNames(std::u16string_view file, std::size_t capacity,
                                              std::u16string& buffer) override;
  std::uint32_t getPrivateProfileSection(std::u16string_view section, std::u16string_view file, std::size_t capacity,
                                         std::u16string& buffer) override;
  bool writePrivateProfileString(std::u16string_view section, std::u16string_view key, std::u16string_view value,
                                 std::u16string_view file) override;
  std::uint32_t getLastError() override;
  void closeHandle(os::Handle handle) override;

 private:
  bool onImage(std::u16string_view path) const;
  bool imageHandle(os::Handle handle) const;
  os::Handle keep(os::Handle handle);
  void drop(os::Handle handle);
  // The side the calling thread's last file operation went to, for getLastError.
  void use(bool image) const;
  // Keeps a reparse point a listing of an image drive met: a walk never enters it.
  void noteListed(os::Handle search, const os::FindData& data);

  std::unique_ptr<ImageFiles> images_;
  std::map<char16_t, std::string> roots_;  // image drive letter -> its root as shown
  mutable std::mutex mutex_;
  std::set<os::Handle> handles_;  // handed out by the image side
  std::map<os::Handle, std::u16string> searchFolders_;  // the folder each image listing lists
  std::vector<ntfs::NotReadable> listed_;                // reparse points the listings met
  std::size_t forgotten_ = 0;     // the image side's notReadable() entries made before the walk
};

}  // namespace purgant::offline
