// The host's own (POSIX) file system behind the seam, for native runs of the file pass
// over real trees (benchmarks, tests with real symbolic links and special files).
//
// Each drive letter maps to a host directory: "C:\dir\file.exe" is <root>/dir/file.exe.
// Listings come from opendir/readdir (sorted by name, with "." and ".." below the root as
// Windows gives them), attributes and sizes from lstat/stat, contents from open/read.  A
// symbolic link is reported with FILE_ATTRIBUTE_REPARSE_POINT (plus the directory bit when it
// leads to a directory), as Windows reports its own links.  Special files (pipes, devices,
// sockets) are listed but never opened, so a walk cannot block on them.  Host files have no
// alternate data streams: BackupRead fails, as it does under Wine.
//
// Everything that is not about files (version, libraries, clock, threads, registry,
// processes) is the in-memory Windows it derives from.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "os/fake/FakeWindows.h"

namespace purgant::host {

class HostWindows : public fake::FakeWindows {
 public:
  HostWindows();
  ~HostWindows() override;

  // Maps a drive letter to a host directory, as a fixed drive (the drive list and types are
  // the in-memory part's, which starts with an unmapped C:).
  void mapDrive(char16_t letter, const std::string& hostDirectory, std::uint32_t type = os::DRIVE_FIXED);
  // The host path of a Windows path on a mapped drive, or empty.
  std::string hostPath(std::u16string_view path) const;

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
  bool deleteFile(std::u16string_view path) override;
  bool moveFile(std::u16string_view from, std::u16string_view to) override;
  bool createDirectory(std::u16string_view path) override;
  bool backupRead(os::ProcAddress fn, os::Handle file, void* buffer, std::uint32_t count, std::uint32_t& bytesRead,
                  bool abort, std::uintptr_t& context) override;
  bool backupSeek(os::ProcAddress fn, os::Handle file, std::uint64_t count, std::uint64_t& seeked,
                  std::uintptr_t& context) override;

  // Open host handles (files and listings), for tests that check nothing leaks.
  std::size_t openHostHandles() const;

 private:
  struct Search;
  std::uint32_t attributesOf(const std::string& hostPath, std::uint64_t* size) const;
  int descriptorOf(os::Handle file) const;

  mutable std::mutex mutex_;
  std::map<char16_t, std::string> roots_;  // upper-case letter -> host directory
  std::map<os::Handle, int> files_;        // handle -> descriptor
  std::map<os::Handle, std::unique_ptr<Search>> searches_;
  os::Handle nextHandle_ = 0x40000000;
};

}  // namespace purgant::host
