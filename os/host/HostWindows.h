// The host's own (POSIX) file system behind the seam, for native runs of the file pass
// over real trees (benchmarks, tests with real symbolic links and special files).
//
// Each drive letter maps to a host directory: "C:\dir\file.exe" is <root>/dir/file.exe.
// Listings come from opendir/readdir (sorted by name, with "." and ".." below the root as
// Windows gives them), attributes and sizes from lstat/stat, contents from open/read.  A
// symbolic link is reported with FILE_ATTRIBUTE_REPARSE_POINT (plus the directory bit when it
// leads to a directory), as Windows reports its own links.  Special files (pipes, devices,
// sockets) are listed but never opened, so a walk cannot block on them.  By default host
// files have no alternate data streams: BackupRead fails, as it does under Wine.
//
// HostOptions make it a mounted Windows volume as the offline scanner needs it: names looked
// up without regard to case, links never opened, named streams read from the `user.`
// extended attributes (how ntfs-3g shows NTFS alternate data streams), each directory listed
// once, and whatever could not be scanned kept in a list.
//
// Everything that is not about files (version, libraries, clock, threads, registry,
// processes) is the in-memory Windows it derives from.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/fake/FakeWindows.h"

namespace purgant::host {

struct HostOptions {
  // A path not found as written is looked up again one component at a time, each compared
  // without regard to case (as Windows names files); what is not found either way keeps its
  // given case, so that new files get the name the caller asked for.
  bool resolveCase = false;
  // False: a symbolic link is never opened, read, listed for streams or written through.
  bool followLinks = true;
  // Named streams "C:\dir\file:name" are the extended attribute "user.name" of the file.
  bool xattrStreams = false;
  // Each directory (device and inode) is listed at most once, so that no loop of bind mounts
  // or hard-linked directories can make a walk endless.
  bool listEachDirectoryOnce = false;
};

// Something a walk met but did not scan: the host path and why.
struct NotScanned {
  std::string path;
  std::string reason;
  int error = 0;  // errno, 0 when the item was left out by rule (one of the reasons below)
};

// The reasons of the items left out by rule.
inline constexpr std::string_view kLoopNotScanned = "directory already walked (a file system loop)";
inline constexpr std::string_view kLinkNotScanned = "symbolic link not followed";
inline constexpr std::string_view kSpecialFileNotScanned = "special file (pipe, device or socket) not opened";
inline constexpr std::string_view kLargeStreamNotScanned =
    "named stream over 64 KiB, which extended attributes cannot carry whole (mount with streams_interface=windows)";

// Host names are bytes, normally UTF-8.  Bytes that are not valid UTF-8 travel as the lone
// surrogates U+DC80..U+DCFF and turn back into the same bytes, so every host name survives
// the trip through UTF-16 unchanged.
std::u16string fromHostName(const std::string& bytes);
std::string toHostName(std::u16string_view text);

class HostWindows : public fake::FakeWindows {
 public:
  HostWindows();
  ~HostWindows() override;

  void setOptions(const HostOptions& options);
  const HostOptions& options() const { return options_; }
  // What was not scanned so far, in the order met.
  std::vector<NotScanned> notScanned() const;

  // Maps a drive letter to a host directory, as a fixed drive (the drive list and types are
  // the in-memory part's, which starts with an unmapped C:).
  void mapDrive(char16_t letter, const std::string& hostDirectory, std::uint32_t type = os::DRIVE_FIXED);
  // The host path of a Windows path on a mapped drive, or empty.  A stream path keeps its
  // ":name" ("/dir/file:name").
  std::string hostPath(std::u16string_view path) const;
  // hostPath, then (with resolveCase) the path as found on disk ignoring case.
  std::string locate(std::u16string_view path) const;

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
  void closeHandle(os::Handle handle) override;
  bool access(std::u16string_view path, int mode) override;
  std::uint32_t getFileAttributes(std::u16string_view path) override;
  bool setFileAttributes(std::u16string_view path, std::uint32_t attributes) override;
  bool deleteFile(std::u16string_view path) override;
  bool moveFile(std::u16string_view from, std::u16string_view to) override;
  bool createDirectory(std::u16string_view path) override;
  bool backupRead(os::ProcAddress fn, os::Handle file, void* buffer, std::uint32_t count, std::uint32_t& bytesRead,
                  bool abort, std::uintptr_t& context) override;
  bool backupSeek(os::ProcAddress fn, os::Handle file, std::uint64_t count, std::uint64_t& seeked,
                  std::uintptr_t& context) override;

  // Open host handles (files and listings), for tests that check nothing leaks.
  std::size_t openHostHandles() const;

 protected:
  void noteNotScanned(std::string path, std::string reason, int error);
  // The same, with the lock held.
  void noteNotScannedLocked(std::string path, std::string reason, int error);

 private:
  struct Search;
  struct Stream;
  struct Backup;
  std::uint32_t attributesOf(const std::string& hostPath, std::uint64_t* size) const;
  int descriptorOf(os::Handle file) const;
  Stream* streamOf(os::Handle file) const;
  std::string resolveCase(const std::string& exact, std::size_t rootLength) const;
  // The host file and the stream name of a stream path ("C:\dir\file:name"), when streams
  // are on and the path names one.
  bool splitStream(std::u16string_view path, std::string& hostFile, std::string& attribute) const;
  os::Handle openStream(const std::string& hostFile, const std::string& attribute, os::OpenMode mode);
  // Whether the file's volume has its named streams as files "file:name" (ntfs-3g with
  // streams_interface=windows, which lists them in the attribute ntfs.streams.list).
  bool streamsAsFiles(const std::string& hostFile) const;
  os::Handle addHandle(int fd);

  HostOptions options_;
  mutable std::mutex mutex_;
  std::map<char16_t, std::string> roots_;  // upper-case letter -> host directory
  std::map<os::Handle, int> files_;        // handle -> descriptor
  std::map<os::Handle, std::string> backupPaths_;  // host path of each handle open for BackupRead
  std::map<os::Handle, std::unique_ptr<Stream>> streams_;
  std::map<os::Handle, std::unique_ptr<Search>> searches_;
  std::map<std::uintptr_t, std::unique_ptr<Backup>> backups_;
  std::set<std::pair<std::uint64_t, std::uint64_t>> listed_;  // directories listed (device, inode)
  std::vector<NotScanned> notScanned_;
  os::Handle nextHandle_ = 0x40000000;
  std::uintptr_t nextBackup_ = 1;
};

}  // namespace purgant::host
