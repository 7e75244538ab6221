// The seam, part 2: drives, directory listings, file contents, attributes, removal and
// renaming, alternate data streams and private-profile (INI) files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/Types.h"

namespace purgant::os {

struct FindData {
  std::uint32_t attributes = 0;
  std::uint32_t sizeLow = 0;
  std::uint32_t sizeHigh = 0;  // the size is (sizeHigh << 32) | sizeLow
  std::u16string name;
};

// Who an owner or an access entry names, as far as the quarantine's checks tell accounts
// apart: the local Administrators group, the system itself, or anyone else.
enum class Trustee { administrators, system, other };

// One entry of an object's access list.
struct AccessEntry {
  Trustee trustee = Trustee::other;
  bool allow = true;         // an access-allowed entry (false: denied, or an entry type that grants nothing)
  bool inheritOnly = false;  // applies only to objects created below, not to this one
  std::uint32_t mask = 0;    // the rights, as the entry holds them (generic rights not mapped)
};

// An object's owner and discretionary access list (DACL).
struct ObjectSecurity {
  Trustee owner = Trustee::other;
  bool nullDacl = false;  // no DACL at all: everyone has every right
  std::vector<AccessEntry> entries;
};

enum class OpenMode {
  read,                 // existing file, read only ("rb"); others may read and write it meanwhile
  readWrite,            // existing file, read and write ("r+b")
  createAlways,         // create or replace, write ("wb")
  createReadWrite,      // create or open, read and write (_wopen O_CREAT|O_RDWR)
  openAlwaysShareRead,  // create or open for writing, others may only read (the log file)
  backupRead,           // existing file or directory, read, sharing read and delete, backup semantics
  createNew,            // a new file (fails when the name is taken, also by a link), write, others may only read
  createNewAdminOnly,   // a new file (fails when the name is taken), read and write, others may only read;
                        // created with the administrators-only descriptor (createAdminOnlyDirectory)
};

enum class SeekOrigin { begin, current, end };

class FileApi {
 public:
  virtual ~FileApi() = default;

  // GetLogicalDriveStringsW into `capacity` characters: the root strings ("C:\"), or empty
  // when the call fails.
  virtual std::optional<std::vector<std::u16string>> getLogicalDriveStrings(std::size_t capacity) = 0;
  // GetDriveTypeW.
  virtual std::uint32_t getDriveType(std::u16string_view root) = 0;
  // GetVolumeInformationW: the file-system flags of the volume whose root is `root` ("C:"),
  // or nothing when the call fails.
  virtual std::optional<std::uint32_t> getVolumeFlags(std::u16string_view root) = 0;

  // FindFirstFileW / FindNextFileW / FindClose.  Where the system has them (Windows 7 and
  // later), the first is FindFirstFileExW with FindExInfoBasic (no short names, which FindData
  // does not carry) and FIND_FIRST_EX_LARGE_FETCH (fewer, larger directory reads).
  virtual Handle findFirstFile(std::u16string_view pattern, FindData& out) = 0;
  virtual bool findNextFile(Handle search, FindData& out) = 0;
  virtual void findClose(Handle search) = 0;

  // Opening, reading and writing bytes.  0 when the file cannot be opened.
  virtual Handle openFile(std::u16string_view path, OpenMode mode) = 0;
  // Length in bytes, -1 on failure.
  virtual std::int64_t fileLength(Handle file) = 0;
  // New position, -1 on failure.
  virtual std::int64_t seek(Handle file, std::int64_t offset, SeekOrigin origin) = 0;
  // Bytes transferred, -1 on failure (0 at the end of the file).
  virtual std::int64_t read(Handle file, void* buffer, std::size_t count) = 0;
  // Whether `file` can be read with readAt from several threads at once (while no other
  // call is made on it).  False where the system's files cannot (the default): readAt is
  // then never called.
  virtual bool readsAtOnThreads(Handle /*file*/) { return false; }
  // `count` bytes at `offset`, without moving the file pointer: bytes transferred, -1 on
  // failure (with the calling thread's error code set), fewer than `count` only at the end
  // of the file.
  virtual std::int64_t readAt(Handle /*file*/, std::uint64_t /*offset*/, void* /*buffer*/, std::size_t /*count*/) {
    return -1;
  }
  virtual std::int64_t write(Handle file, const void* buffer, std::size_t count) = 0;
  // SetEndOfFile at the current position.
  virtual bool truncate(Handle file) = 0;
  // FlushFileBuffers.
  virtual bool flush(Handle file) = 0;
  virtual void closeFile(Handle file) = 0;

  // _waccess(path, mode): mode 0 exists, 2 writable, 4 readable, 6 both.
  virtual bool access(std::u16string_view path, int mode) = 0;
  // GetFileAttributesW; INVALID_FILE_ATTRIBUTES when the path cannot be found.
  virtual std::uint32_t getFileAttributes(std::u16string_view path) = 0;
  virtual bool setFileAttributes(std::u16string_view path, std::uint32_t attributes) = 0;
  virtual bool deleteFile(std::u16string_view path) = 0;
  // MoveFileW.
  virtual bool moveFile(std::u16string_view from, std::u16string_view to) = 0;
  // MoveFileExW; a null `to` deletes (with MOVEFILE_DELAY_UNTIL_REBOOT: at the next start).
  virtual bool moveFileEx(std::u16string_view from, const std::u16string* to, std::uint32_t flags) = 0;
  // SHFileOperationW without owner window; `from` and `to` are single paths (the seam adds
  // the double terminator).  Returns the shell's result (0 = success).
  virtual int shFileOperation(std::uint32_t func, std::u16string_view from, std::u16string_view to,
                              std::uint32_t flags) = 0;
  // CreateDirectoryW (used by tests and tools to build trees).
  virtual bool createDirectory(std::u16string_view path) = 0;
  // CreateDirectoryW with an explicit security descriptor: owner Administrators, full control
  // for SYSTEM and Administrators, nothing for anyone else, not inherited from the parent.
  // On Windows 9x/ME (no file security) a plain CreateDirectoryW.
  virtual bool createAdminOnlyDirectory(std::u16string_view path) = 0;

  // Opens a folder or file as itself: a reparse point (junction, symbolic link, mount point)
  // at the last name of `path` is opened, not followed (FILE_FLAG_OPEN_REPARSE_POINT |
  // FILE_FLAG_BACKUP_SEMANTICS).  Read access, sharing read and write but not delete: while
  // the handle is open the object cannot be renamed, deleted or replaced.  Closed with
  // closeFile; 0 when it cannot be opened.
  virtual Handle openObject(std::u16string_view path) = 0;
  // The attributes of an object opened with openObject (GetFileInformationByHandle);
  // INVALID_FILE_ATTRIBUTES when they cannot be read.
  virtual std::uint32_t objectAttributes(Handle object) = 0;
  // Its owner and DACL (GetSecurityInfo); nothing when they cannot be read.
  virtual std::optional<ObjectSecurity> objectSecurity(Handle object) = 0;

  // BackupRead / BackupSeek through the entry points found in KERNEL32.DLL.  `context` is the
  // backup context the system keeps between calls; it starts at 0.
  virtual bool backupRead(ProcAddress fn, Handle file, void* buffer, std::uint32_t count, std::uint32_t& bytesRead,
                          bool abort, std::uintptr_t& context) = 0;
  virtual bool backupSeek(ProcAddress fn, Handle file, std::uint64_t count, std::uint64_t& seeked,
                          std::uintptr_t& context) = 0;
  // Whether a file open for reading (OpenMode::read) also lists its streams through
  // backupRead, so that a walk lists a file's streams with the open it read the file with.
  // False: the stream listing opens the file itself with backup semantics, as Windows needs.
  virtual bool readOpensListStreams() { return false; }

  // GetPrivateProfileSectionNamesW / GetPrivateProfileSectionW into `capacity` characters:
  // the raw buffer (strings separated by NUL) and the count the call returned.
  virtual std::uint32_t getPrivateProfileSectionNames(std::u16string_view file, std::size_t capacity,
                                                      std::u16string& buffer) = 0;
  virtual std::uint32_t getPrivateProfileSection(std::u16string_view section, std::u16string_view file,
                                                 std::size_t capacity, std::u16string& buffer) = 0;
  // WritePrivateProfileStringW.
  virtual bool writePrivateProfileString(std::u16string_view section, std::u16string_view key,
                                         std::u16string_view value, std::u16string_view file) = 0;
  // GetLastError: the calling thread's error code as the last failing call left it (file,
  // listing, process and memory calls alike); read at once, before any other call.
  virtual std::uint32_t getLastError() = 0;
};

inline constexpr std::uint32_t FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr std::uint32_t FILE_ATTRIBUTE_HIDDEN = 0x2;
inline constexpr std::uint32_t FILE_ATTRIBUTE_SYSTEM = 0x4;
inline constexpr std::uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr std::uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr std::uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr std::uint32_t FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
inline constexpr std::uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
// Access rights of files and folders (a folder's "add file" is FILE_WRITE_DATA, its "add
// subfolder" FILE_APPEND_DATA).
inline constexpr std::uint32_t FILE_READ_DATA = 0x1;
inline constexpr std::uint32_t FILE_WRITE_DATA = 0x2;
inline constexpr std::uint32_t FILE_APPEND_DATA = 0x4;
inline constexpr std::uint32_t FILE_DELETE_CHILD = 0x40;
inline constexpr std::uint32_t DELETE = 0x10000;
inline constexpr std::uint32_t WRITE_DAC = 0x40000;
inline constexpr std::uint32_t WRITE_OWNER = 0x80000;
inline constexpr std::uint32_t FILE_ALL_ACCESS = 0x1F01FF;
inline constexpr std::uint32_t GENERIC_ALL = 0x10000000;
inline constexpr std::uint32_t GENERIC_WRITE = 0x40000000;
inline constexpr std::uint32_t GENERIC_READ = 0x80000000;
// A volume flag: the file system has alternate data streams (NTFS; FAT has none).
inline constexpr std::uint32_t FILE_NAMED_STREAMS = 0x40000;
// A volume flag: the file system keeps access lists (NTFS; FAT keeps none).
inline constexpr std::uint32_t FILE_PERSISTENT_ACLS = 0x8;

// System error codes (getLastError) the portable code and the in-memory Windows name.
inline constexpr std::uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr std::uint32_t ERROR_PATH_NOT_FOUND = 3;
inline constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr std::uint32_t ERROR_SHARING_VIOLATION = 32;
inline constexpr std::uint32_t ERROR_FILE_EXISTS = 80;
inline constexpr std::uint32_t ERROR_DISK_FULL = 112;
inline constexpr std::uint32_t ERROR_NOT_SUPPORTED = 50;
inline constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr std::uint32_t ERROR_CALL_NOT_IMPLEMENTED = 120;
// More than the file system (or its interface) can hold in one file or stream.
inline constexpr std::uint32_t ERROR_FILE_TOO_LARGE = 223;
inline constexpr std::uint32_t ERROR_PARTIAL_COPY = 299;
// What only the running Windows can do (a change at its next start, the shell, processes),
// asked of a Windows volume scanned from another system.  Bit 29 marks the code as the
// program's own, never one of the system's.
inline constexpr std::uint32_t ERROR_NOT_AVAILABLE_OFFLINE = 0x20000001;

inline constexpr std::uint32_t DRIVE_UNKNOWN = 0;
inline constexpr std::uint32_t DRIVE_NO_ROOT_DIR = 1;
inline constexpr std::uint32_t DRIVE_REMOVABLE = 2;
inline constexpr std::uint32_t DRIVE_FIXED = 3;
inline constexpr std::uint32_t DRIVE_REMOTE = 4;
inline constexpr std::uint32_t DRIVE_CDROM = 5;
inline constexpr std::uint32_t DRIVE_RAMDISK = 6;
inline constexpr std::uint32_t MOVEFILE_REPLACE_EXISTING = 0x1;
inline constexpr std::uint32_t MOVEFILE_DELAY_UNTIL_REBOOT = 0x4;
inline constexpr std::uint32_t MOVEFILE_WRITE_THROUGH = 0x8;
inline constexpr std::uint32_t FO_MOVE = 1;
inline constexpr std::uint32_t FO_DELETE = 3;
inline constexpr std::uint32_t FO_RENAME = 4;
inline constexpr std::uint32_t FOF_NOCONFIRMATION = 0x10;
inline constexpr std::uint32_t FOF_NOERRORUI = 0x400;
// Stream kinds of the backup interface.
inline constexpr std::uint32_t BACKUP_DATA = 1;
inline constexpr std::uint32_t BACKUP_ALTERNATE_DATA = 4;

}  // namespace purgant::os
