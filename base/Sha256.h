// SHA-256 (FIPS 180-4), portable, for the quarantine's checks that a kept copy holds exactly
// the original's bytes.  The program also runs on Windows versions without a system hash
// provider, so it carries its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace purgant {

class Sha256 {
 public:
  Sha256();
  // Adds bytes; may be called any number of times before finish().
  void update(const void* data, std::size_t size);
  // The digest of everything added.  The object must not be updated afterwards.
  std::array<std::uint8_t, 32> finish();
  // finish() as 64 lower-case hexadecimal digits.
  std::string finishHex();

  // The lower-case hexadecimal digest of `bytes`.
  static std::string hex(std::string_view bytes);

 private:
  void block(const std::uint8_t* data);

  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t length_ = 0;  // bytes added
};

}  // namespace purgant
