// The security descriptor the Windows program gives its quarantine store, as bytes: owner
// Administrators (S-1-5-32-544), group Administrators, and a protected DACL (nothing
// inherited from above) granting full control to SYSTEM (S-1-5-18) and Administrators only.
// A folder's entries are inherited by what is created in it.  purgant-scan puts it on the
// store it makes inside an NTFS volume it reads itself.
#pragma once

#include <cstdint>
#include <vector>

namespace purgant::offline {

// Self-relative SECURITY_DESCRIPTOR bytes for a store folder (`folder`) or a file in it.
std::vector<std::uint8_t> quarantineStoreDescriptor(bool folder);

}  // namespace purgant::offline
