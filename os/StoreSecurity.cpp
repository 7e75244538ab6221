/*
 * Builds a self-relative security descriptor as one byte vector. ntSid makes the two SIDs, the
 * access list is assembled first in its own buffer, and the result is a 20-byte header followed by
 * owner, group and list, in the order the header's offsets promise. put16 and put32 append numbers
 * low byte first, whatever the host's byte order.
 */
#include "os/StoreSecurity.h"

#include <initializer_list>

namespace purgant::os {

namespace {

void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>((value >> shift) & 0xFF));
}

// A SID of the NT authority (S-1-5-...): revision, count, 48-bit big-endian authority, then
// the sub-authorities little-endian.
std::vector<std::uint8_t> ntSid(std::initializer_list<std::uint32_t> subAuthorities) {
  std::vector<std::uint8_t> sid{1, static_cast<std::uint8_t>(subAuthorities.size()), 0, 0, 0, 0, 0, 5};
  for (const std::uint32_t sub : subAuthorities) put32(sid, sub);
  return sid;
}

}  // namespace

std::vector<std::uint8_t> storeSecurityDescriptor(bool folder) {
  const std::vector<std::uint8_t> administrators = ntSid({32, 544});
  const std::vector<std::uint8_t> system = ntSid({18});

  std::vector<std::uint8_t> acl;
  acl.push_back(2);  // ACL_REVISION
  acl.push_back(0);
  put16(acl, 0);  // size, set below
  put16(acl, 2);  // entries
  put16(acl, 0);
  for (const std::vector<std::uint8_t>* sid : {&system, &administrators}) {
    acl.push_back(ACCESS_ALLOWED_ACE_TYPE);
    acl.push_back(folder ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0);
    put16(acl, static_cast<std::uint16_t>(8 + sid->size()));
    put32(acl, FILE_ALL_ACCESS);
    acl.insert(acl.end(), sid->begin(), sid->end());
  }
  // The size is known only once both entries are in: 8 for the header, 20 for SYSTEM (8 + 12) and
  // 24 for Administrators (8 + 16) make 52, stored as 0x34, 0x00.
  acl[2] = static_cast<std::uint8_t>(acl.size() & 0xFF);
  acl[3] = static_cast<std::uint8_t>(acl.size() >> 8);

  constexpr std::uint32_t kHeader = 20;
  const auto sidSize = static_cast<std::uint32_t>(administrators.size());
  std::vector<std::uint8_t> descriptor;
  descriptor.push_back(1);  // SECURITY_DESCRIPTOR_REVISION
  descriptor.push_back(0);
  put16(descriptor, SE_SELF_RELATIVE | SE_DACL_PRESENT | SE_DACL_PROTECTED);
  put32(descriptor, kHeader);                // owner
  put32(descriptor, kHeader + sidSize);      // group
  put32(descriptor, 0);                      // SACL: none
  // With 16-byte SIDs the owner lies at 20, the group at 36 and the list at 52; the inserts below
  // must keep this order.
  put32(descriptor, kHeader + 2 * sidSize);  // DACL
  descriptor.insert(descriptor.end(), administrators.begin(), administrators.end());
  descriptor.insert(descriptor.end(), administrators.begin(), administrators.end());
  descriptor.insert(descriptor.end(), acl.begin(), acl.end());
  return descriptor;
}

}  // namespace purgant::os
