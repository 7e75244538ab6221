// The host's own (POSIX) files behind the file part of the seam (os::FileApi), for the
// offline scanner and for native runs over real trees (benchmarks, tests with real links and
// special files).  Nothing else of Windows is here: a whole os::Os puts these files beside a
// system part of its own (HostFilesOn.h).
//
// Each drive letter maps to a host folder, held open from mapDrive on: "C:\dir\file.exe" is
// <root>/dir/file.exe, and every path is looked up from that descriptor, never from its text.
// The folder that holds a file is reached first (one open, kept in a small cache of folder
// descriptors, so that a walk opens each file with one open relative to its folder), and the
// operation itself (open, status, removal, rename, creation, attributes) is made relative to
// that folder's descriptor.  Listings come from the folder's descriptor (sorted by name, with
// "." and ".." below the root as Windows gives them).  A symbolic link is listed with
// FILE_ATTRIBUTE_REPARSE_POINT, as Windows lists its own links.  Special files (pipes,
// devices, sockets) are listed but never opened, so a walk cannot block on them.  By default
// host files have no alternate data streams: BackupRead fails, as it does under Wine.
//
// HostOptions make it a mounted Windows volume as the offline scanner needs it: confined to
// the drive's folder (no symbolic link followed in any component of a path, no other mounted
// file system entered; openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS |
// RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV where the kernel has it, otherwise one component
// at a time with O_NOFOLLOW | O_DIRECTORY and the mount checked on each), names looked up
// without regard to case, named streams read from the `user.` extended attributes (how
// ntfs-3g shows NTFS alternate data streams), each directory listed once, and whatever could
// not be scanned or reached kept in a list.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/FileApi.h"
#include "os/SystemApi.h"

namespace purgant::host {

struct HostOptions {
  // A path not found as written is looked up again one component at a time, each compared
  // without regard to case (as Windows names files); what is not found either way keeps its
  // given case, so that new files get the name the caller asked for.
  bool resolveCase = false;
  // False: the drive's folder confines every path: no symbolic link is opened, read, listed
  // for streams or written through, in any component, and no other mounted file system is
  // entered.
  bool followLinks = true;
  // Named streams "C:\dir\file:name" are the extended attribute "user.name" of the file.
  bool xattrStreams = false;
  // Each directory (device and inode) is listed at most once, so that no loop of bind mounts
  // or hard-linked directories can make a walk endless.
  bool listEachDirectoryOnce = false;
  // Confined: a folder's whole path is looked up in one openat2 call where the kernel has it
  // (Linux 5.6 on); false looks it up one component at a time, as on older kernels.
  bool openat2 = true;
};

// Something a walk met but did not scan, or a path that could not be reached: the host path
// and why.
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
inline constexpr std::string_view kMountNotScanned = "another mounted file system, not entered";

// Host names are bytes, normally UTF-8.  Bytes that are not valid UTF-8 travel as the lone
// surrogates U+DC80..U+DCFF and turn back into the same bytes, so every host name survives
// the trip through UTF-16 unchanged.
std::u16string fromHostName(const std::string& bytes);
// A name a folder holds (or a stream's), as a path of the seam names it: fromHostName, with
// the characters a Windows path gives a meaning of its own, the separator '\' and the
// stream's ':', carried as U+DC5C and U+DC3A, so that the name is opened as itself.
std::u16string fromHostEntry(const std::string& name);
// Back to bytes: also U+DC5C and U+DC3A become '\' and ':' again.
std::string toHostName(std::u16string_view text);

class HostFiles : public os::FileApi {
 public:
  HostFiles();
  ~HostFiles() override;
  HostFiles(const HostFiles&) = delete;
  HostFiles& operator=(const HostFiles&) = delete;

  void setOptions(const HostOptions& options);
  const HostOptions& options() const { return options_; }
  // What was not scanned or reached so far, in the order met.
  std::vector<NotScanned> notScanned() const;
  // Forgets the folders listed and what was not scanned so far: listings made to find
  // folders are no part of a walk that follows.
  void forgetListings();

  // Maps a drive letter to a host folder (opened now and held open), as a drive of `type`.
  // False when the folder cannot be opened.
  bool mapDrive(char16_t letter, const std::string& hostDirectory, std::uint32_t type = os::DRIVE_FIXED);
  // The host path of a Windows path on a mapped drive, as written, or empty (also for "."
  // and ".." components).  A stream path keeps its ":name" ("/dir/file:name").
  std::string hostPath(std::u16string_view path) const;
  // The host path as found on disk (with resolveCase, the case of the names there), or
  // empty; no link is followed to find it.
  std::string locate(std::u16string_view path) const;

  // Folders and files created at or below `folder` (a path on a mapped drive: the store's)
  // get `descriptor` (a self-relative NTFS security descriptor) through ntfs-3g's
  // `system.ntfs_acl` attribute, set on the new object's own descriptor; where the file
  // system refuses the attribute (no NTFS, or not ntfs-3g) they are made without it.
  void protectCreatedBelow(std::u16string folder, std::vector<std::uint8_t> descriptor);

  // The calling thread's error code for getLastError (one per thread, as on Windows).
  static void setLastError(std::uint32_t error);
  // Closes `handle` when it is one of these files' (a file, stream or listing).
  bool closeOwnHandle(os::Handle handle);
  // Open host handles (files and listings), for tests that check nothing leaks.
  std::size_t openHostHandles() const;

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
  // Files (not named streams) are read with pread, from any thread.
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
  // Only the plain forms: a change at the next start of Windows is no file operation
  // (ERROR_NOT_SUPPORTED).
  bool moveFileEx(std::u16string_view from, const std::u16string* to, std::uint32_t flags) override;
  // The Windows shell is no part of the host's files: fails.
  int shFileOperation(std::uint32_t func, std::u16string_view from, std::u16string_view to,
                      std::uint32_t flags) override;
  bool createDirectory(std::u16string_view path) override;
  // Host files keep no Windows security: a folder only its owner (the user running the
  // program) may enter or change (mode 0700).
  bool createAdminOnlyDirectory(std::u16string_view path) override;
  // The object itself, a symbolic link included (O_PATH | O_NOFOLLOW); POSIX has no sharing
  // modes, so the handle does not keep the object from being renamed.
  os::Handle openObject(std::u16string_view path) override;
  std::uint32_t objectAttributes(os::Handle object) override;
  // Host files have no owner or access list of Windows' kind: nothing.
  std::optional<os::ObjectSecurity> objectSecurity(os::Handle object) override;
  bool backupRead(os::ProcAddress fn, os::Handle file, void* buffer, std::uint32_t count, std::uint32_t& bytesRead,
                  bool abort, std::uintptr_t& context) override;
  bool backupSeek(os::ProcAddress fn, os::Handle file, std::uint64_t count, std::uint64_t& seeked,
                  std::uintptr_t& context) override;
  // Any open file lists its streams (they are attributes of the file, or files beside it).
  bool readOpensListStreams() override { return true; }
  // INI files over the file's bytes; a change is written to a new file beside it, flushed,
  // and renamed into place, so that the file is never left half written.
  std::uint32_t getPrivateProfileSectionNames(std::u16string_view file, std::size_t capacity,
                                              std::u16string& buffer) override;
  std::uint32_t getPrivateProfileSection(std::u16string_view section, std::u16string_view file, std::size_t capacity,
                                         std::u16string& buffer) override;
  bool writePrivateProfileString(std::u16string_view section, std::u16string_view key, std::u16string_view value,
                                 std::u16string_view file) override;
  std::uint32_t getLastError() override;

 protected:
  void noteNotScanned(std::string path, std::string reason, int error);

 private:
  struct Drive;
  struct Folder;
  struct Place;
  struct OpenFile;
  struct Search;
  struct Stream;
  struct Backup;

  // Where `path` leads: its drive, the open folder that holds it and its name there; with
  // `whole`, the folder `path` names itself (and no name).
  Place place(std::u16string_view path, bool whole = false) const;
  // The folder of `parts` below the drive's root, open, or null with errno-like `error`.
  std::shared_ptr<Folder> openFolder(const Drive& drive, const std::vector<std::string>& parts, std::string& display,
                                     int& error) const;
  std::shared_ptr<Folder> walkFolder(const Drive& drive, const std::vector<std::string>& parts, std::string& display,
                                     int& error) const;
  // With resolveCase: the entry of `folder` named `name` without regard to case, or `name`.
  std::string nameNoCase(int folder, const std::string& name) const;
  // The place's name as found on disk (resolveCase), once a lookup as written failed.
  bool resolveLeaf(Place& where) const;
  // mkdirat of `path` with the permission bits `mode`.
  bool makeDirectory(std::u16string_view path, mode_t mode);
  // Notes a path that could not be reached (a link or a mount on the way) and sets the error.
  void refuse(const Place& where);
  std::uint32_t attributesAt(int folder, const std::string& name, std::uint64_t* size) const;
  // Opens the file of `where` for its extended attributes (a regular file or a folder).
  int openForAttributes(Place& where) const;
  // Whether the open file `fd` at `where` may have a name outside the drive's folder (a hard
  // link): it has several, and the drive's folder is no file system mounted whole.  Such a
  // file is never changed in place.
  bool namedElsewhere(const Place& where, int fd) const;
  bool splitStream(std::u16string_view path, std::u16string& file, std::string& attribute) const;
  // The size of the stream `attribute` of `file`, -1 when there is none.
  std::int64_t streamSize(std::u16string_view file, const std::string& attribute) const;
  os::Handle openStream(std::u16string_view file, const std::string& attribute, os::OpenMode mode);
  // Writes a changed stream's value to its attribute; false (with the error set) when the
  // attribute cannot take it.
  bool writeStream(Stream& stream);
  // Renames a named stream of a file to another name of the same file, as Windows renames a
  // stream: the value is copied to the new name and the old one removed.  ntfs-3g takes no
  // rename of a stream (with streams_interface=windows it answers success and leaves the
  // stream as it was), so no rename is asked of it.
  bool moveStream(std::u16string_view from, std::u16string_view to, bool replace);
  // Whether the file's volume has its named streams as files "file:name" (ntfs-3g with
  // streams_interface=windows, which lists them in the attribute ntfs.streams.list); such a
  // stream is then opened and removed as the file of that name in the same folder.
  bool streamsAsFiles(std::u16string_view file) const;
  os::Handle addFile(int fd, std::int64_t size, bool writable);
  int descriptorOf(os::Handle file) const;
  Stream* streamOf(os::Handle file) const;
  std::optional<std::string> wholeText(std::u16string_view file);
  // Gives a new object at `path`, open as `fd`, the descriptor of protectCreatedBelow.
  void protectCreated(std::u16string_view path, int fd) const;
  void forgetFolders();

  HostOptions options_;
  mutable std::mutex mutex_;
  std::map<char16_t, std::shared_ptr<Drive>> drives_;  // upper-case letter -> drive
  // Folders reached lately, by drive letter and relative path as asked for.
  mutable std::map<std::string, std::shared_ptr<Folder>> folders_;
  std::map<os::Handle, OpenFile> files_;
  std::map<os::Handle, std::unique_ptr<Stream>> streams_;
  std::map<os::Handle, std::unique_ptr<Search>> searches_;
  std::map<std::uintptr_t, std::unique_ptr<Backup>> backups_;
  std::set<std::pair<std::uint64_t, std::uint64_t>> listed_;  // directories listed (device, inode)
  std::vector<NotScanned> notScanned_;
  std::set<std::pair<std::string, std::string>> noted_;  // (path, reason) of notScanned_
  // Adds to notScanned_ what is not there yet (a folder the cleaning lists again, e.g. for
  // each profile lookup, is one item); the mutex is held.
  void noteLocked(std::string path, std::string reason, int error);
  std::u16string protectedFolder_;
  std::vector<std::uint8_t> protectedDescriptor_;
  os::Handle nextHandle_ = 0x40000000;
  std::uintptr_t nextBackup_ = 1;
};

}  // namespace purgant::host
