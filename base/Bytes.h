// Reading little-endian fields and UTF-16LE text out of byte buffers: the one reader for
// executable headers, backup stream records, registry data and resources; and bytes as
// hexadecimal text.
//
// The pointer forms read exactly the bytes they name: the caller has checked the bounds.
// The span forms check them and answer "not there" instead of reading past the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace purgant::bytes {

inline std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

inline std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline std::uint64_t le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

inline void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// True when [offset, offset + length) lies within `size` bytes; widened, so no sum wraps.
inline bool within(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return offset <= size && length <= size - offset;
}

// The field at `offset` of `data`, or nothing when it does not lie wholly inside.
inline std::optional<std::uint16_t> le16At(std::span<const std::uint8_t> data, std::uint64_t offset) {
  if (!within(offset, 2, data.size())) return std::nullopt;
  return le16(data.data() + offset);
}
inline std::optional<std::uint32_t> le32At(std::span<const std::uint8_t> data, std::uint64_t offset) {
  if (!within(offset, 4, data.size())) return std::nullopt;
  return le32(data.data() + offset);
}

// UTF-16LE text: every whole code unit of `data` up to the first NUL (or the end).  An odd
// last byte is not part of the text.
inline std::u16string utf16le(std::span<const std::uint8_t> data) {
  std::u16string text;
  text.reserve(data.size() / 2);
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    const auto c = static_cast<char16_t>(le16(data.data() + i));
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

// Every byte as two lower-case hexadecimal digits.
inline std::string lowerHex(std::span<const std::uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (const std::uint8_t b : data) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

}  // namespace purgant::bytes
