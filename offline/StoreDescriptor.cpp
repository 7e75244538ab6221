/*
 * Builds the descriptor bytes by hand, low byte first, without calling Windows. The SIDs are made
 * first, because the sizes and offsets that follow are computed from their lengths. The access
 * entries are gathered next and wrapped in an ACL header, and last comes the descriptor's own
 * header with the offsets of the parts appended after it.
 */
#include "offline/StoreDescriptor.h"

#include "base/Bytes.h"

namespace purgant::offline {

namespace {

constexpr std::uint16_t SE_DACL_PRESENT = 0x0004;
constexpr std::uint16_t SE_DACL_PROTECTED = 0x1000;
constexpr std::uint16_t SE_SELF_RELATIVE = 0x8000;
constexpr std::uint8_t ACCESS_ALLOWED_ACE_TYPE = 0;
constexpr std::uint8_t OBJECT_INHERIT_ACE = 0x01;
constexpr std::uint8_t CONTAINER_INHERIT_ACE = 0x02;
constexpr std::uint32_t FILE_ALL_ACCESS = 0x001F01FF;

// A SID of the NT authority (S-1-5-...) with its sub-authorities.
std::vector<std::uint8_t> ntSid(std::initializer_list<std::uint32_t> subAuthorities) {
  // The six authority bytes are big-endian, unlike the sub-authorities after them. With 8 bytes
  // ahead of the sub-authorities, {18} gives 12 bytes and {32, 544} gives 16.
  std::vector<std::uint8_t> sid{1, static_cast<std::uint8_t>(subAuthorities.size()), 0, 0, 0, 0, 0, 5};
  for (const std::uint32_t sub : subAuthorities) {
    std::uint8_t le[4];
    bytes::put32(le, sub);
    sid.insert(sid.end(), le, le + 4);
  }
  return sid;
}

void append16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void append32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  append16(out, static_cast<std::uint16_t>(value));
  append16(out, static_cast<std::uint16_t>(value >> 16));
}

}  // namespace

std::vector<std::uint8_t> quarantineStoreDescriptor(bool folder) {
  const std::vector<std::uint8_t> system = ntSid({18});
  const std::vector<std::uint8_t> administrators = ntSid({32, 544});
  const std::uint8_t inherit = folder ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0;

  std::vector<std::uint8_t> dacl;
  for (const std::vector<std::uint8_t>* sid : {&system, &administrators}) {
    dacl.push_back(ACCESS_ALLOWED_ACE_TYPE);
    dacl.push_back(inherit);
    // An entry's size counts its own 8 bytes of type, flags, size and mask too: 20 for SYSTEM, 24
    // for Administrators.
    append16(dacl, static_cast<std::uint16_t>(8 + sid->size()));
    append32(dacl, FILE_ALL_ACCESS);
    dacl.insert(dacl.end(), sid->begin(), sid->end());
  }
  std::vector<std::uint8_t> acl{2, 0};  // ACL_REVISION
  // 44 bytes of entries and this 8-byte header make 52.
  append16(acl, static_cast<std::uint16_t>(8 + dacl.size()));
  append16(acl, 2);  // entries
  append16(acl, 0);
  acl.insert(acl.end(), dacl.begin(), dacl.end());

  // Header, owner, group, DACL.
  const std::uint32_t owner = 20;
  // Offsets count from the start of the descriptor and must match the order of the inserts below:
  // owner 20, group 36, DACL 52, 104 bytes in all.
  const auto group = static_cast<std::uint32_t>(owner + administrators.size());
  const auto daclAt = static_cast<std::uint32_t>(group + administrators.size());
  std::vector<std::uint8_t> out{1, 0};  // SECURITY_DESCRIPTOR_REVISION
  append16(out, SE_SELF_RELATIVE | SE_DACL_PRESENT | SE_DACL_PROTECTED);
  append32(out, owner);
  append32(out, group);
  append32(out, 0);  // no SACL
  append32(out, daclAt);
  out.insert(out.end(), administrators.begin(), administrators.end());
  out.insert(out.end(), administrators.begin(), administrators.end());
  out.insert(out.end(), acl.begin(), acl.end());
  return out;
}

}  // namespace purgant::offline
