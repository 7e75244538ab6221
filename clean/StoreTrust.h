// What the program trusts on a system with file security (the NT family): its quarantine
// store only when ordinary users cannot have written it, and a path only when no folder on
// it is a link that could send a change elsewhere.
//
// The program runs as administrator, and the store lies where ordinary users may create
// folders: a store object is used only when it is not a reparse point, is owned by
// Administrators or SYSTEM, and grants no one else a right to change, replace or delete it
// (kChangingRights), nor, through its parent folder, to delete it as a child.
//
// A change of a file is made while every folder above it is held open as itself
// (HeldFolders): each was checked not to be a reparse point, and none can be renamed,
// deleted or replaced until the change is done, so a folder swapped for a junction after
// the check cannot redirect it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "os/FileApi.h"
#include "os/ScopedHandle.h"

namespace purgant {

// Rights that let an account change, replace or delete an object or what it holds.
inline constexpr std::uint32_t kChangingRights = os::FILE_WRITE_DATA | os::FILE_APPEND_DATA | os::DELETE |
                                                 os::FILE_DELETE_CHILD | os::WRITE_DAC | os::WRITE_OWNER |
                                                 os::GENERIC_WRITE | os::GENERIC_ALL;

// True when no entry that applies to the object grants anyone but SYSTEM and Administrators
// one of `rights` (a null DACL grants everything to everyone).
bool onlyAdministratorsGranted(const os::ObjectSecurity& security, std::uint32_t rights);

enum class Trust {
  trusted,
  missing,       // cannot be opened: not there
  link,          // a reparse point (junction, symbolic link, mount point)
  wrongKind,     // a file where a folder belongs, or the other way round
  foreignOwner,  // owned by someone other than Administrators or SYSTEM
  openToOthers,  // its DACL, or its parent's, lets someone else change or delete it
  unreadable,    // its attributes or security cannot be read
};

// Opens `path` as itself and checks it (on a volume without access lists, FAT, only that it
// is no link and of the right kind); `object` receives the open handle (which keeps it
// from being renamed or replaced) whatever the verdict, when it could be opened.
// `parent`: the security of the folder holding it, whose delete-child right counts too;
// none (it could not be read) leaves the object unreadable, never unchecked.
Trust checkStoreObject(os::FileApi& files, const std::u16string& path, bool folder,
                       const std::optional<os::ObjectSecurity>& parent, os::ScopedFile& object);

// The folders of a path, from the first below the drive root down to the one holding the
// last name, each opened as itself and held open until this object goes.
class HeldFolders {
 public:
  enum class Result {
    held,         // every folder is held, none is a link
    throughLink,  // a folder on the path is a reparse point
    notHeld,      // a folder is there but cannot be opened as itself: it could still be swapped
    cannotOpen,   // a folder is missing (the change would fail anyway)
  };
  // Whether no change may be made on the path: a folder on it is a link, or could become one.
  static bool refuses(Result result) { return result == Result::throughLink || result == Result::notHeld; }

  explicit HeldFolders(os::FileApi& files) : files_(files) {}
  // Holds the folders above the last name of `path` ("C:\dir\file", "\\?\C:\dir\file").
  Result hold(const std::u16string& path);

 private:
  os::FileApi& files_;
  std::vector<os::ScopedFile> held_;
};

}  // namespace purgant
