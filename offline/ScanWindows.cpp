/*
 * Routes each file operation to one of two back ends: the host-folder side inherited as Base, or
 * the image side behind images_. Calls that take a path choose by its drive letter, looked up in
 * roots_, which mapImage fills; calls that take a handle choose by whether it is in handles_,
 * which keep and drop maintain. The choice is stored per thread in lastOnImage, so that
 * getLastError asks the back end that did the work. Listings on image drives also collect reparse
 * points, which notScanned later merges with what both sides report. Drives have to be mapped
 * before their paths are used.
 */
#include "offline/ScanWindows.h"

#include <algorithm>
#include <utility>

#include "base/Text.h"
#include "os/host/HostFiles.h"

namespace purgant::offline {

namespace {

constexpr std::uint32_t ERROR_NOT_SAME_DEVICE = 17;

// Whether the calling thread's last file operation went to an image drive.
thread_local bool lastOnImage = false;

// The drive letter a path names ("C:\...", "\\?\C:\..."), upper case, or 0.
char16_t driveOf(std::u16string_view path) {
  // The long-path prefix is four characters, so "\\?\c:\x" is judged as "c:\x" and gives 'C'. The
  // result is upper case because roots_ is searched with it.
  if (path.starts_with(u"\\\\?\\")) path.remove_prefix(4);
  // Relative names and network paths end here with 0, which onImage takes as "not an image drive",
  // so they go to the host side.
  if (path.size() < 2 || path[1] != u':') return 0;
  return toUpper(path[0]);
}

// The path below its drive with '/' for '\' ("C:\a\b" -> "/a/b"; "C:\" -> "").
std::u16string belowDrive(std::u16string_view path) {
  if (path.starts_with(u"\\\\?\\")) path.remove_prefix(4);
  // The min keeps substr in range: a start beyond the end of a string throws, and a path may be
  // shorter than its two drive characters.
  std::u16string rest(path.substr(std::min<std::size_t>(2, path.size())));
  std::replace(rest.begin(), rest.end(), u'\\', u'/');
  while (!rest.empty() && rest.back() == u'/') rest.pop_back();
  return rest;
}

}  // namespace

using Base = OfflineWindows;

// images_ may be null in a build without a reader. Then mapImage refuses, roots_ and handles_ stay
// empty, and no path or handle is taken for an image one; that is why the forwarding methods use
// images_ without testing it.
ScanWindows::ScanWindows() : images_(makeImageFiles()) {}
ScanWindows::~ScanWindows() = default;

std::optional<std::string> ScanWindows::mapImage(char16_t letter, const ImageLocation& where,
                                                 const std::string& root, bool write, std::string& error) {
  if (!images_) {
    error = "cannot be read by this build of purgant-scan (it has no NTFS reader)";
    return std::nullopt;
  }
  auto serial = images_->openVolume(letter, where, write, error);
  // The letter is entered only after the volume opened, so a failed mapping leaves it with the
  // host side. It must come in upper case, since every lookup by letter uses the upper-case form.
  if (serial) roots_[letter] = root;
  return serial;
}

bool ScanWindows::isImageDrive(char16_t letter) const { return roots_.contains(toUpper(letter)); }

// Compares the shown root exactly as mapImage got it, including a "#N" partition suffix; another
// spelling of the same path is not found.
std::optional<char16_t> ScanWindows::imageDriveOf(const std::string& root) const {
  for (const auto& [letter, shown] : roots_) {
    if (shown == root) return letter;
  }
  return std::nullopt;
}

// Reads roots_ without taking mutex_, so mapImage must not run while other threads are using
// files.
bool ScanWindows::onImage(std::u16string_view path) const {
  const char16_t letter = driveOf(path);
  return letter != 0 && roots_.contains(letter);
}

// Membership in handles_ is the only thing that tells the sides apart, so an open host handle and
// an open image handle must never have the same value.
bool ScanWindows::imageHandle(os::Handle handle) const {
  std::lock_guard lock(mutex_);
  return handles_.contains(handle);
}

// A null handle from a failed open is passed through unrecorded; recorded, it would make later
// null handles count as image ones.
os::Handle ScanWindows::keep(os::Handle handle) {
  if (handle) {
    std::lock_guard lock(mutex_);
    handles_.insert(handle);
  }
  return handle;
}

// Has to follow every close on the image side: an entry left behind would send a later host handle
// of equal value to the wrong side.
void ScanWindows::drop(os::Handle handle) {
  std::lock_guard lock(mutex_);
  handles_.erase(handle);
}

void ScanWindows::use(bool image) const { lastOnImage = image; }

std::string ScanWindows::hostPath(std::u16string_view path) const {
  if (!onImage(path)) return Base::hostPath(path);
  // The at() cannot throw, because onImage has just found the same letter. With D: shown as
  // "disk.img#2", "D:\a\b" becomes "disk.img#2/a/b", and "D:\" the bare root.
  return roots_.at(driveOf(path)) + host::toHostName(belowDrive(path));
}

std::string ScanWindows::locate(std::u16string_view path) const {
  return onImage(path) ? hostPath(path) : Base::locate(path);
}

std::vector<host::NotScanned> ScanWindows::notScanned() const {
  std::vector<host::NotScanned> all = Base::notScanned();
  if (!images_) return all;
  std::vector<ntfs::NotReadable> unread = images_->notReadable();
  // The image side's list is not cleared by forgetListings, only its length then is remembered, so
  // that many entries are cut from the front. With 2 forgotten and 5 present, the last 3 are
  // reported. The min keeps the erase within the list.
  unread.erase(unread.begin(), unread.begin() + static_cast<std::ptrdiff_t>(std::min(forgotten_, unread.size())));
  {
    std::lock_guard lock(mutex_);
    unread.insert(unread.end(), listed_.begin(), listed_.end());
  }
  // The same link is noted again each time its folder is listed, and the image side may report it
  // too; path and reason together decide what counts as a repeat.
  std::set<std::pair<std::string, std::string>> seen;
  for (const ntfs::NotReadable& item : unread) {
    const std::string path = hostPath(item.path);
    if (seen.emplace(path, item.reason).second) all.push_back({path, item.reason, 0});
  }
  return all;
}

// To be called between the listings that find folders and the scan itself; called after the scan,
// it would drop the scan's own entries from notScanned.
void ScanWindows::forgetListings() {
  files().forgetListings();
  if (images_) forgotten_ = images_->notReadable().size();
  std::lock_guard lock(mutex_);
  listed_.clear();
}

std::optional<std::vector<std::u16string>> ScanWindows::getLogicalDriveStrings(std::size_t capacity) {
  auto roots = Base::getLogicalDriveStrings(capacity);
  if (!roots || !images_) return roots;
  for (const auto& [letter, root] : roots_) roots->push_back(std::u16string{letter, u':', u'\\'});
  std::sort(roots->begin(), roots->end());
  // Each root takes four characters with its terminator ("C:\" and a null) and the list ends with
  // one more null: three drives need 13, so a capacity of 12 gives nothing. Base could check only
  // its own drives, hence the test on the total.
  if (roots->size() * 4 + 1 > capacity) return std::nullopt;
  return roots;
}

std::uint32_t ScanWindows::getDriveType(std::u16string_view root) {
  return onImage(root) ? images_->files().getDriveType(root) : Base::getDriveType(root);
}

std::optional<std::uint32_t> ScanWindows::getVolumeFlags(std::u16string_view root) {
  return onImage(root) ? images_->files().getVolumeFlags(root) : Base::getVolumeFlags(root);
}

os::Handle ScanWindows::findFirstFile(std::u16string_view pattern, os::FindData& out) {
  use(onImage(pattern));
  if (!lastOnImage) return Base::findFirstFile(pattern, out);
  const os::Handle search = keep(images_->files().findFirstFile(pattern, out));
  if (search) {
    {
      // The folder must be stored before noteListed looks it up, and this inner scope must end
      // first, because noteListed locks the same non-recursive mutex. For "D:\a\*" the folder is
      // "D:\a".
      std::lock_guard lock(mutex_);
      searchFolders_[search] = std::u16string(pattern.substr(0, pattern.rfind(u'\\')));
    }
    // The first entry arrives with the opening call rather than through findNextFile, so a link
    // listed first would otherwise be missed.
    noteListed(search, out);
  }
  return search;
}

void ScanWindows::noteListed(os::Handle search, const os::FindData& data) {
  if (!(data.attributes & os::FILE_ATTRIBUTE_REPARSE_POINT)) return;
  std::lock_guard lock(mutex_);
  const auto folder = searchFolders_.find(search);
  if (folder != searchFolders_.end()) {
    listed_.push_back({folder->second + u"\\" + data.name, std::string(ntfs::kReparseNotFollowed), 0});
  }
}

bool ScanWindows::findNextFile(os::Handle search, os::FindData& out) {
  use(imageHandle(search));
  if (!lastOnImage) return Base::findNextFile(search, out);
  const bool next = images_->files().findNextFile(search, out);
  // Only a successful call has an entry to note; at the end of the listing `out` is not looked at.
  if (next) noteListed(search, out);
  return next;
}

void ScanWindows::findClose(os::Handle search) {
  if (!imageHandle(search)) return Base::findClose(search);
  images_->files().findClose(search);
  // drop takes and releases mutex_ itself, so the lock for searchFolders_ can only be taken after
  // it; the other order would deadlock.
  drop(search);
  std::lock_guard lock(mutex_);
  searchFolders_.erase(search);
}

os::Handle ScanWindows::openFile(std::u16string_view path, os::OpenMode mode) {
  use(onImage(path));
  // Reads the flag that use has just set, the pattern of the forwarding methods below: choose the
  // side, forward, and leave the flag for getLastError.
  return lastOnImage ? keep(images_->files().openFile(path, mode)) : Base::openFile(path, mode);
}

std::int64_t ScanWindows::fileLength(os::Handle file) {
  use(imageHandle(file));
  return lastOnImage ? images_->files().fileLength(file) : Base::fileLength(file);
}

std::int64_t ScanWindows::seek(os::Handle file, std::int64_t offset, os::SeekOrigin origin) {
  use(imageHandle(file));
  return lastOnImage ? images_->files().seek(file, offset, origin) : Base::seek(file, offset, origin);
}

std::int64_t ScanWindows::read(os::Handle file, void* buffer, std::size_t count) {
  use(imageHandle(file));
  return lastOnImage ? images_->files().read(file, buffer, count) : Base::read(file, buffer, count);
}

bool ScanWindows::readsAtOnThreads(os::Handle file) { return !imageHandle(file) && Base::readsAtOnThreads(file); }

std::int64_t ScanWindows::readAt(os::Handle file, std::uint64_t offset, void* buffer, std::size_t count) {
  use(imageHandle(file));
  // Image handles get -1 without any read, in line with readsAtOnThreads, which answers false for
  // them; their data comes through seek and read.
  return lastOnImage ? -1 : Base::readAt(file, offset, buffer, count);
}

std::int64_t ScanWindows::write(os::Handle file, const void* buffer, std::size_t count) {
  use(imageHandle(file));
  return lastOnImage ? images_->files().write(file, buffer, count) : Base::write(file, buffer, count);
}

bool ScanWindows::truncate(os::Handle file) {
  use(imageHandle(file));
  return lastOnImage ? images_->files().truncate(file) : Base::truncate(file);
}

bool ScanWindows::flush(os::Handle file) {
  use(imageHandle(file));
  return lastOnImage ? images_->files().flush(file) : Base::flush(file);
}

void ScanWindows::closeFile(os::Handle file) {
  // Closing does not call use, so getLastError still refers to the side of the operation before
  // the close.
  if (!imageHandle(file)) return Base::closeFile(file);
  images_->files().closeFile(file);
  drop(file);
}

void ScanWindows::closeHandle(os::Handle handle) {
  // Goes through closeFile so that the handle is also taken out of handles_.
  if (imageHandle(handle)) return closeFile(handle);
  Base::closeHandle(handle);
}

bool ScanWindows::access(std::u16string_view path, int mode) {
  use(onImage(path));
  return lastOnImage ? images_->files().access(path, mode) : Base::access(path, mode);
}

std::uint32_t ScanWindows::getFileAttributes(std::u16string_view path) {
  use(onImage(path));
  return lastOnImage ? images_->files().getFileAttributes(path) : Base::getFileAttributes(path);
}

bool ScanWindows::setFileAttributes(std::u16string_view path, std::uint32_t attributes) {
  use(onImage(path));
  return lastOnImage ? images_->files().setFileAttributes(path, attributes) : Base::setFileAttributes(path, attributes);
}

bool ScanWindows::deleteFile(std::u16string_view path) {
  use(onImage(path));
  return lastOnImage ? images_->files().deleteFile(path) : Base::deleteFile(path);
}

bool ScanWindows::moveFile(std::u16string_view from, std::u16string_view to) {
  use(onImage(from));
  // Only a host and image pair is refused here. A move between two image drives passes this test
  // and is left to the image side.
  if (onImage(from) != onImage(to)) {
    host::HostFiles::setLastError(ERROR_NOT_SAME_DEVICE);
    // The error code was set on the host side, so getLastError has to be pointed there even when
    // `from` lies on an image.
    use(false);
    return false;
  }
  return lastOnImage ? images_->files().moveFile(from, to) : Base::moveFile(from, to);
}

bool ScanWindows::moveFileEx(std::u16string_view from, const std::u16string* to, std::uint32_t flags) {
  // A change at the next start is not available offline, wherever the file lies.
  if (flags & os::MOVEFILE_DELAY_UNTIL_REBOOT) {
    use(false);
    return Base::moveFileEx(from, to, flags);
  }
  // A null target without the delay flag means delete, and this must come before the lines that
  // dereference `to`.
  if (!to) return deleteFile(from);
  // moveFile is called for its refusal: no flag turns a move between the two sides into a copy.
  if (onImage(from) != onImage(*to)) return moveFile(from, *to);
  if (!onImage(from)) {
    use(false);
    return Base::moveFileEx(from, to, flags);
  }
  if (!(flags & os::MOVEFILE_REPLACE_EXISTING)) return moveFile(from, *to);
  use(true);
  return images_->files().moveFileEx(from, to, flags);
}

int ScanWindows::shFileOperation(std::uint32_t func, std::u16string_view from, std::u16string_view to,
                                 std::uint32_t flags) {
  // The paths are not examined: Base answers for image drives too, so the error is read from its
  // side.
  use(false);
  return Base::shFileOperation(func, from, to, flags);
}

bool ScanWindows::createDirectory(std::u16string_view path) {
  use(onImage(path));
  return lastOnImage ? images_->files().createDirectory(path) : Base::createDirectory(path);
}

bool ScanWindows::backupRead(os::ProcAddress fn, os::Handle file, void* buffer, std::uint32_t count,
                             std::uint32_t& bytesRead, bool abort, std::uintptr_t& context) {
  // The side follows from the handle, not from `context`, so the final call with `abort` must come
  // while the file is still open; after closeFile it would go to the host side.
  use(imageHandle(file));
  return lastOnImage ? images_->files().backupRead(fn, file, buffer, count, bytesRead, abort, context)
                     : Base::backupRead(fn, file, buffer, count, bytesRead, abort, context);
}

bool ScanWindows::backupSeek(os::ProcAddress fn, os::Handle file, std::uint64_t count, std::uint64_t& seeked,
                             std::uintptr_t& context) {
  use(imageHandle(file));
  return lastOnImage ? images_->files().backupSeek(fn, file, count, seeked, context)
                     : Base::backupSeek(fn, file, count, seeked, context);
}

std::uint32_t ScanWindows::getPrivateProfileSectionNames(std::u16string_view file, std::size_t capacity,
                                                         std::u16string& buffer) {
  // A bare name such as "win.ini" has no drive letter and therefore goes to Base.
  use(onImage(file));
  return lastOnImage ? images_->files().getPrivateProfileSectionNames(file, capacity, buffer)
                     : Base::getPrivateProfileSectionNames(file, capacity, buffer);
}

std::uint32_t ScanWindows::getPrivateProfileSection(std::u16string_view section, std::u16string_view file,
                                                    std::size_t capacity, std::u16string& buffer) {
  use(onImage(file));
  return lastOnImage ? images_->files().getPrivateProfileSection(section, file, capacity, buffer)
                     : Base::getPrivateProfileSection(section, file, capacity, buffer);
}

bool ScanWindows::writePrivateProfileString(std::u16string_view section, std::u16string_view key,
                                            std::u16string_view value, std::u16string_view file) {
  use(onImage(file));
  return lastOnImage ? images_->files().writePrivateProfileString(section, key, value, file)
                     : Base::writePrivateProfileString(section, key, value, file);
}

std::uint32_t ScanWindows::getLastError() {
  // Valid for the calling thread only, and to be asked before its next file operation. A thread
  // that has done none yet gets the host side's answer.
  return lastOnImage ? images_->files().getLastError() : Base::getLastError();
}

}  // namespace purgant::offline
