// A whole seam of host files beside another system part: every file operation of `Base`
// (an os::Os) goes to one HostFiles, everything else stays Base's.  The offline scanner puts
// the files beside its own offline system (os/offline); native tests put them beside the
// in-memory Windows.  A derived class may override a file operation and call this one.
#pragma once

#include <utility>

#include "os/host/HostFiles.h"

namespace purgant::host {

// Overrides the file calls of Base with one-line forwards to a single HostFiles member, so that
// drives, handles, backup contexts and the error code come from that object. A handle got from an
// open or find call here has meaning only to that member, so the calls that use it must reach the
// same member. Set up options and drives through files() before the first path is used. Closing a
// general handle is the one call that both sides may serve: the member is asked first, then Base.
template <typename Base>
class HostFilesOn : public Base {
 public:
  // Every argument goes to Base, with none kept for the files. The member is built after Base, so
  // Base's constructor cannot use it.
  template <typename... Args>
  explicit HostFilesOn(Args&&... args) : Base(std::forward<Args>(args)...) {}

  // HostFiles' own calls, such as setOptions, mapDrive and forgetListings, have no forward here
  // and are made through this reference.
  HostFiles& files() { return files_; }
  const HostFiles& files() const { return files_; }

  // The list holds the drives of files_ alone; a drive that only Base knows does not appear.
  std::optional<std::vector<std::u16string>> getLogicalDriveStrings(std::size_t capacity) override {
    return files_.getLogicalDriveStrings(capacity);
  }
  std::uint32_t getDriveType(std::u16string_view root) override { return files_.getDriveType(root); }
  std::optional<std::uint32_t> getVolumeFlags(std::u16string_view root) override {
    return files_.getVolumeFlags(root);
  }
  // The search handle is a key into the listings of files_. A derived class that returns a handle
  // of its own here must also override findNextFile and findClose.
  os::Handle findFirstFile(std::u16string_view pattern, os::FindData& out) override {
    return files_.findFirstFile(pattern, out);
  }
  bool findNextFile(os::Handle search, os::FindData& out) override { return files_.findNextFile(search, out); }
  void findClose(os::Handle search) override { files_.findClose(search); }
  os::Handle openFile(std::u16string_view path, os::OpenMode mode) override { return files_.openFile(path, mode); }
  std::int64_t fileLength(os::Handle file) override { return files_.fileLength(file); }
  std::int64_t seek(os::Handle file, std::int64_t offset, os::SeekOrigin origin) override {
    return files_.seek(file, offset, origin);
  }
  std::int64_t read(os::Handle file, void* buffer, std::size_t count) override {
    return files_.read(file, buffer, count);
  }
  // This answer and readAt belong together: a derived class that serves some handles itself must
  // override both, or the answer describes another object's handle.
  bool readsAtOnThreads(os::Handle file) override { return files_.readsAtOnThreads(file); }
  std::int64_t readAt(os::Handle file, std::uint64_t offset, void* buffer, std::size_t count) override {
    return files_.readAt(file, offset, buffer, count);
  }
  std::int64_t write(os::Handle file, const void* buffer, std::size_t count) override {
    return files_.write(file, buffer, count);
  }
  bool truncate(os::Handle file) override { return files_.truncate(file); }
  bool flush(os::Handle file) override { return files_.flush(file); }
  void closeFile(os::Handle file) override { files_.closeFile(file); }
  bool access(std::u16string_view path, int mode) override { return files_.access(path, mode); }
  std::uint32_t getFileAttributes(std::u16string_view path) override { return files_.getFileAttributes(path); }
  bool setFileAttributes(std::u16string_view path, std::uint32_t attributes) override {
    return files_.setFileAttributes(path, attributes);
  }
  bool deleteFile(std::u16string_view path) override { return files_.deleteFile(path); }
  bool moveFile(std::u16string_view from, std::u16string_view to) override { return files_.moveFile(from, to); }
  bool moveFileEx(std::u16string_view from, const std::u16string* to, std::uint32_t flags) override {
    return files_.moveFileEx(from, to, flags);
  }
  int shFileOperation(std::uint32_t func, std::u16string_view from, std::u16string_view to,
                      std::uint32_t flags) override {
    return files_.shFileOperation(func, from, to, flags);
  }
  bool createDirectory(std::u16string_view path) override { return files_.createDirectory(path); }
  bool createAdminOnlyDirectory(std::u16string_view path) override { return files_.createAdminOnlyDirectory(path); }
  os::Handle openObject(std::u16string_view path) override { return files_.openObject(path); }
  std::uint32_t objectAttributes(os::Handle object) override { return files_.objectAttributes(object); }
  std::optional<os::ObjectSecurity> objectSecurity(os::Handle object) override {
    return files_.objectSecurity(object);
  }
  // The context goes by reference because it ties successive calls to state kept in files_. The
  // caller must pass the same variable, unchanged, to each backupRead and backupSeek of one pass.
  bool backupRead(os::ProcAddress fn, os::Handle file, void* buffer, std::uint32_t count, std::uint32_t& bytesRead,
                  bool abort, std::uintptr_t& context) override {
    return files_.backupRead(fn, file, buffer, count, bytesRead, abort, context);
  }
  bool backupSeek(os::ProcAddress fn, os::Handle file, std::uint64_t count, std::uint64_t& seeked,
                  std::uintptr_t& context) override {
    return files_.backupSeek(fn, file, count, seeked, context);
  }
  std::uint32_t getPrivateProfileSectionNames(std::u16string_view file, std::size_t capacity,
                                              std::u16string& buffer) override {
    return files_.getPrivateProfileSectionNames(file, capacity, buffer);
  }
  std::uint32_t getPrivateProfileSection(std::u16string_view section, std::u16string_view file, std::size_t capacity,
                                         std::u16string& buffer) override {
    return files_.getPrivateProfileSection(section, file, capacity, buffer);
  }
  bool writePrivateProfileString(std::u16string_view section, std::u16string_view key, std::u16string_view value,
                                 std::u16string_view file) override {
    return files_.writePrivateProfileString(section, key, value, file);
  }
  bool readOpensListStreams() override { return files_.readOpensListStreams(); }
  // This reads HostFiles' code for the calling thread, so a failure in a part left to Base shows
  // up here only if it was stored with HostFiles::setLastError.
  std::uint32_t getLastError() override { return files_.getLastError(); }
  // Files and listings are the host files'; other handles (threads, processes) Base's.
  void closeHandle(os::Handle handle) override {
    // HostFiles starts its handle numbers at 0x40000000, and Base's must not overlap them: if a
    // thread of Base had the number of an open host file, the file would be closed and the
    // thread's handle left open. The qualified Base:: call avoids virtual dispatch, which would
    // come back here without end.
    if (!files_.closeOwnHandle(handle)) Base::closeHandle(handle);
  }

 private:
  // Destroyed before Base, so Base's destructor must not rely on host files still being open.
  HostFiles files_;
};

}  // namespace purgant::host
