// NTFS volumes read and written directly (libntfs-3g), behind the file part of the seam: a
// block device, an image file, or one partition of either, without a mount.
//
// A `Volume` is opened read-only or for writing.  Read-only, nothing reaches the device
// but reads: the descriptor is opened O_RDONLY and the device layer under libntfs-3g
// refuses every write, so not even the journal or an access time changes, also on a volume
// Windows left hibernated or unclean.  For writing, a volume that is mounted, hibernated
// (also Windows' fast start-up), marked for checking or has an unclean journal is refused
// before anything is opened for writing, and the library opens it exclusively.
//
// `NtfsFiles` maps drive letters onto open volumes and answers the FileApi over them as
// Windows would: names compared without regard to case through the volume's own upper-case
// table, named streams of any size as "C:\dir\file:name" (listed by the backup interface),
// sparse and compressed files read as their logical contents.  Some things are not read:
// reparse points (junctions, symbolic links, ...) are never followed or opened, files
// encrypted with EFS and files compressed by the Windows overlay filter (WOF) are refused,
// and the system files ($MFT, $LogFile, ..., all of $Extend) are not listed.  Each of those,
// and every damaged record met, is kept in `notReadable()` with its reason.
//
// Listing a folder that already lies on its own path (a cycle in the folder index) fails
// instead of walking forever.  What needs the running Windows (moves at the next start,
// shell operations, INI files) is not done here; those calls fail with
// ERROR_CALL_NOT_IMPLEMENTED.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "os/FileApi.h"

namespace purgant::ntfs {

enum class Access { readOnly, write };

// Where a volume lies: a device or image file, and the byte range of it that holds the
// volume (length 0: to the end).
struct Location {
  std::string device;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// What the device layer was asked to read: the scan's reads are few and large.
struct DeviceReads {
  std::uint64_t calls = 0;
  std::uint64_t bytes = 0;
  std::uint64_t largest = 0;
};

class Volume {
 public:
  // The open volume, or null with `error` saying why ("is hibernated (Windows' fast
  // start-up or hibernation)...", "is not an NTFS volume", ...).
  static std::unique_ptr<Volume> open(const Location& location, Access access, std::string& error);
  ~Volume();
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;

  Access access() const;
  const Location& location() const;
  std::uint64_t serialNumber() const;
  DeviceReads reads() const;

  struct State;
  State& state() { return *state_; }

 private:
  explicit Volume(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Something that was not read, and why.
struct NotReadable {
  std::u16string path;  // "C:\dir\file" (or a folder)
  std::string reason;
  std::uint32_t error = 0;  // the system error the refused call left
};

inline constexpr std::string_view kReparseNotFollowed = "reparse point (junction or link) not followed";
inline constexpr std::string_view kEncrypted = "encrypted (EFS): not readable here";
inline constexpr std::string_view kWofCompressed = "compressed by the Windows overlay filter (WOF): not readable here";
inline constexpr std::string_view kFolderCycle = "folder already on its own path (a cycle in the folder index)";
inline constexpr std::string_view kDamaged = "damaged on the volume";
// A name that holds a backslash or a colon (NTFS keeps any character but '/' and NUL): no
// Windows path names it, so it can be neither read nor cleaned through one.
inline constexpr std::string_view kNameNoPathNames = "its name holds a backslash or a colon, which no Windows path can name";

// Error codes this seam leaves besides the FileApi's.
inline constexpr std::uint32_t ERROR_WRITE_PROTECT = 19;
inline constexpr std::uint32_t ERROR_FILE_CORRUPT = 1392;
inline constexpr std::uint32_t ERROR_ALREADY_EXISTS = 183;

class NtfsFiles : public os::FileApi {
 public:
  NtfsFiles();
  ~NtfsFiles() override;

  // Makes `volume` the drive `letter`; the drive keeps the volume until it goes.
  void mapVolume(char16_t letter, std::unique_ptr<Volume> volume);
  Volume* volume(char16_t letter);
  std::vector<NotReadable> notReadable() const;
  // Every file and folder created from now on at or below `folder` ("C:\dir") gets the
  // security descriptor (self-relative bytes) for its kind; a creation whose descriptor
  // cannot be set fails.
  void setNewItemSecurity(std::u16string folder, std::vector<std::uint8_t> forFolders,
                          std::vector<std::uint8_t> forFiles);
  // Open files, listings and backup contexts, for tests that check nothing leaks.
  std::size_t openHandles() const;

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
  // The volume's own security descriptors are not written: a plain folder.
  bool createAdminOnlyDirectory(std::u16string_view path) override { return createDirectory(path); }
  // Objects are not opened as themselves here (ERROR_NOT_SUPPORTED): nothing is shared with
  // the running Windows of the volume, which is not running.
  os::Handle openObject(std::u16string_view path) override;
  std::uint32_t objectAttributes(os::Handle object) override;
  std::optional<os::ObjectSecurity> objectSecurity(os::Handle object) override;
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

  struct Impl;

 private:
  // A named stream renamed within its file (moveFile), by copy: the new stream complete first.
  bool moveStream(std::u16string_view from, std::u16string_view to);
  std::unique_ptr<Impl> impl_;
};

}  // namespace purgant::ntfs
