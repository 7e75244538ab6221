// Private-profile (INI) files as GetPrivateProfileSectionNamesW, GetPrivateProfileSectionW
// and WritePrivateProfileStringW see them, over the file's 8-bit text: section names and
// keys compared without regard to case, comment lines (';') skipped, spaces around '='
// dropped, buffers cut and double-NUL terminated as the system cuts them.  Shared by the
// in-memory Windows and the host files of a mounted volume.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace purgant::os {

// The section names, NUL-separated, into `capacity` characters; the count the call returns.
std::uint32_t profileSectionNames(const std::string& text, std::size_t capacity, std::u16string& buffer);
// The "key=value" lines of one section, likewise.
std::uint32_t profileSection(const std::string& text, std::u16string_view section, std::size_t capacity,
                             std::u16string& buffer);
// The text with `key` of `section` set to `value` (the section added at the end when it is
// missing), lines ended by CR LF.
std::string profileWithString(const std::string& text, std::u16string_view section, std::u16string_view key,
                              std::u16string_view value);

}  // namespace purgant::os
