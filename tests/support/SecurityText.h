// A self-relative NTFS security descriptor read back as short text, in the manner of SDDL:
// "O:owner G:group D:flags(type;flags;mask;sid)...", or "bad: why" when it does not hold
// together.  Tests check descriptors by what they say, not by their bytes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace purgant::testing {

// The 20-byte header gives the offsets of owner (4), group (8), SACL (12) and DACL (16); each part
// is checked against the buffer before it is read.
inline std::string securityText(const std::vector<std::uint8_t>& d) {
  const auto u16 = [&](std::size_t at) { return static_cast<unsigned>(d[at] | (d[at + 1] << 8)); };
  const auto u32 = [&](std::size_t at) { return static_cast<std::uint32_t>(u16(at) | (u16(at + 2) << 16)); };
  const auto sid = [&](std::size_t at, std::string& out) {
    // A SID takes 8 bytes plus 4 for each subauthority: at offset 20 with two of them, the buffer
    // must reach 36.
    if (at == 0 || at + 8 > d.size() || d[at] != 1 || at + 8 + 4u * d[at + 1] > d.size()) return false;
    std::uint64_t authority = 0;
    // The authority is big-endian, unlike the other fields: 0,0,0,0,0,5 gives 5.
    for (int i = 0; i < 6; ++i) authority = (authority << 8) | d[at + 2 + i];
    out = "S-1-" + std::to_string(authority);
    for (unsigned i = 0; i < d[at + 1]; ++i) out += "-" + std::to_string(u32(at + 8 + 4 * i));
    return true;
  };
  if (d.size() < 20 || d[0] != 1) return "bad: header";
  const unsigned control = u16(2);
  if (!(control & 0x8000)) return "bad: not self-relative";
  std::string owner, group, text;
  if (!sid(u32(4), owner)) return "bad: owner";
  text = "O:" + owner;
  if (u32(8) != 0) {
    if (!sid(u32(8), group)) return "bad: group";
    text += " G:" + group;
  }
  if (u32(12) != 0) text += " S:(present)";
  // A DACL that is present but has no entries gives a bare "D:" instead.
  if (!(control & 0x0004) || u32(16) == 0) return text + " D:(none)";
  const std::size_t acl = u32(16);
  if (acl + 8 > d.size() || d[acl] != 2 || acl + u16(acl + 2) > d.size()) return "bad: DACL";
  text += " D:";
  if (control & 0x1000) text += "P";
  std::size_t at = acl + 8;
  for (unsigned i = 0; i < u16(acl + 4); ++i) {
    // The minimum size of 8 also makes sure that the loop moves forward.
    if (at + 8 > acl + u16(acl + 2) || u16(at + 2) < 8 || at + u16(at + 2) > acl + u16(acl + 2)) return "bad: entry";
    std::string who;
    if (!sid(at + 8, who)) return "bad: entry SID";
    char mask[16];
    std::snprintf(mask, sizeof mask, "0x%x", static_cast<unsigned>(u32(at + 4)));
    // Flags are decimal and the mask is hexadecimal, as in (A;3;0x1f01ff;S-1-5-18).
    text += "(" + std::string(d[at] == 0 ? "A" : d[at] == 1 ? "D" : "?") + ";" + std::to_string(d[at + 1]) + ";" +
            mask + ";" + who + ")";
    at += u16(at + 2);
  }
  return text;
}

}  // namespace purgant::testing
