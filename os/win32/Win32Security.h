// The quarantine's security descriptor as the Win32 seam hands it to CreateDirectoryW and
// CreateFileW: owner Administrators, full control for SYSTEM and Administrators (inherited
// by what is created below), nothing for anyone else, not inherited from the parent.  Only
// the files of this folder and the Win32 tests include it.
#pragma once

#include "os/win32/Win32Support.h"

#include <vector>

namespace purgant::os::win32 {

class AdminOnlyDescriptor {
 public:
  AdminOnlyDescriptor();
  AdminOnlyDescriptor(const AdminOnlyDescriptor&) = delete;
  AdminOnlyDescriptor& operator=(const AdminOnlyDescriptor&) = delete;

  // The attributes to hand to the create call; null where the system has no file security
  // (Windows 9x/ME) or the descriptor could not be built, so that the object is created
  // with the default one.
  SECURITY_ATTRIBUTES* attributes() { return valid_ ? &attributes_ : nullptr; }

 private:
  std::vector<BYTE> acl_;
  std::vector<BYTE> descriptor_;
  SECURITY_ATTRIBUTES attributes_ = {};
  bool valid_ = false;
};

}  // namespace purgant::os::win32
