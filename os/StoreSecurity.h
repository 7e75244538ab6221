// The security descriptor the program gives its quarantine store (its folders and the
// files in them): owned by Administrators, full control for SYSTEM and Administrators only
// (passed on to what is created below), not inherited from the folder above.  Built here as
// the bytes NTFS keeps (a self-relative SECURITY_DESCRIPTOR), for stores written from
// another system: through ntfs-3g's `system.ntfs_acl` attribute on a mounted volume, or into
// a volume written directly.
#pragma once

#include <cstdint>
#include <vector>

#include "os/FileApi.h"  // FILE_ALL_ACCESS

namespace purgant::os {

inline constexpr std::uint16_t SE_DACL_PRESENT = 0x0004;
inline constexpr std::uint16_t SE_DACL_PROTECTED = 0x1000;
inline constexpr std::uint16_t SE_SELF_RELATIVE = 0x8000;
inline constexpr std::uint8_t ACCESS_ALLOWED_ACE_TYPE = 0;
inline constexpr std::uint8_t OBJECT_INHERIT_ACE = 0x1;
inline constexpr std::uint8_t CONTAINER_INHERIT_ACE = 0x2;

// The store's descriptor, self-relative (little-endian, as on disk): header, owner and
// group SIDs (both Administrators, S-1-5-32-544: ntfs-3g takes no descriptor without a
// group), then the DACL with one allowed entry for SYSTEM (S-1-5-18) and one for
// Administrators, passed on to what is created below when the descriptor is a folder's.
// No SACL.
std::vector<std::uint8_t> storeSecurityDescriptor(bool folder = true);

}  // namespace purgant::os
