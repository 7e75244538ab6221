#include "clean/StoreTrust.h"

namespace purgant {

namespace {

bool applies(const os::AccessEntry& entry) { return entry.allow && !entry.inheritOnly; }

bool isAdministration(os::Trustee trustee) {
  return trustee == os::Trustee::administrators || trustee == os::Trustee::system;
}

// The attributes of an object held open as itself (`object`, opened from `path`).  A link is
// also looked for by its name: Wine leaves the reparse point out of what the handle reports
// for a Unix symbolic link, though its name shows it; and the name, held without delete
// sharing, can no longer be given to another object.
std::uint32_t heldAttributes(os::FileApi& files, os::Handle object, std::u16string_view path) {
  std::uint32_t attributes = files.objectAttributes(object);
  if (attributes == os::INVALID_FILE_ATTRIBUTES) return attributes;
  const std::uint32_t byName = files.getFileAttributes(path);
  if (byName != os::INVALID_FILE_ATTRIBUTES) attributes |= byName & os::FILE_ATTRIBUTE_REPARSE_POINT;
  return attributes;
}

}  // namespace

bool onlyAdministratorsGranted(const os::ObjectSecurity& security, std::uint32_t rights) {
  if (security.nullDacl) return false;
  for (const os::AccessEntry& entry : security.entries) {
    if (applies(entry) && !isAdministration(entry.trustee) && (entry.mask & rights) != 0) return false;
  }
  return true;
}

Trust checkStoreObject(os::FileApi& files, const std::u16string& path, bool folder,
                       const std::optional<os::ObjectSecurity>& parent, os::ScopedFile& object) {
  object = os::ScopedFile(files, files.openObject(path));
  if (!object) {
    return files.getFileAttributes(path) == os::INVALID_FILE_ATTRIBUTES ? Trust::missing : Trust::unreadable;
  }
  const std::uint32_t attributes = heldAttributes(files, object.get(), path);
  if (attributes == os::INVALID_FILE_ATTRIBUTES) return Trust::unreadable;
  if (attributes & os::FILE_ATTRIBUTE_REPARSE_POINT) return Trust::link;
  if (((attributes & os::FILE_ATTRIBUTE_DIRECTORY) != 0) != folder) return Trust::wrongKind;
  // A volume that keeps no access lists (FAT) has no owners to check: only links count.
  const std::size_t drive = path.rfind(u"\\\\?\\", 0) == 0 ? 4 : 0;
  const auto volume = files.getVolumeFlags(std::u16string_view(path).substr(drive, 3));
  if (volume && (*volume & os::FILE_PERSISTENT_ACLS) == 0) return Trust::trusted;
  const auto security = files.objectSecurity(object.get());
  if (!security) return Trust::unreadable;
  if (!isAdministration(security->owner)) return Trust::foreignOwner;
  if (!onlyAdministratorsGranted(*security, kChangingRights)) return Trust::openToOthers;
  if (!parent) return Trust::unreadable;
  if (!onlyAdministratorsGranted(*parent, os::FILE_DELETE_CHILD | os::GENERIC_ALL)) return Trust::openToOthers;
  return Trust::trusted;
}

HeldFolders::Result HeldFolders::hold(const std::u16string& path) {
  held_.clear();
  // "\\?\C:\..." is held as the same folders; the prefix stays for the opens.
  const std::size_t start = path.rfind(u"\\\\?\\", 0) == 0 ? 4 : 0;
  // The first folder below the root ("C:\" is never a link).
  std::size_t slash = path.find(u'\\', start + 3);
  const std::size_t last = path.find_last_of(u'\\');
  for (; slash != std::u16string::npos && slash <= last; slash = path.find(u'\\', slash + 1)) {
    if (slash == last && slash + 1 == path.size()) break;
    const std::u16string_view name = std::u16string_view(path).substr(0, slash);
    os::ScopedFile folder(files_, files_.openObject(name));
    if (!folder) return files_.getFileAttributes(name) == os::INVALID_FILE_ATTRIBUTES ? Result::cannotOpen : Result::notHeld;
    const std::uint32_t attributes = heldAttributes(files_, folder.get(), name);
    if (attributes == os::INVALID_FILE_ATTRIBUTES) return Result::notHeld;
    if (attributes & os::FILE_ATTRIBUTE_REPARSE_POINT) return Result::throughLink;
    held_.push_back(std::move(folder));
  }
  return Result::held;
}

}  // namespace purgant
