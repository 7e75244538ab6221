// SHA-256 (FIPS 180-4), for the quarantine's checks that a kept copy holds exactly the
// original's bytes.  The program also runs on Windows versions without a system hash
// provider, so it carries its own: portable code, and in x86-64 builds the processor's SHA
// instructions where it has them (about five times faster: a kept file is hashed twice,
// when it is read and when its copy is checked, so this sets the pace of keeping a large
// file).  Both give the same digests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace purgant {

class Sha256 {
 public:
  // What computes the blocks: the portable code, or the fastest this processor has.
  enum class Engine { portable, fastest };
  explicit Sha256(Engine engine = Engine::fastest);
  // Whether Engine::fastest is the processor's SHA instructions.
  static bool hasInstructions();
  // Adds bytes; may be called any number of times before finish().
  void update(const void* data, std::size_t size);
  // The digest of everything added.  The object must not be updated afterwards.
  std::array<std::uint8_t, 32> finish();
  // finish() as 64 lower-case hexadecimal digits.
  std::string finishHex();

  // The lower-case hexadecimal digest of `bytes`.
  static std::string hex(std::string_view bytes);

 private:
  // `count` whole 64-byte blocks.
  void blocks(const std::uint8_t* data, std::size_t count);
  void block(const std::uint8_t* data);

  bool instructions_;
  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t length_ = 0;  // bytes added
};

}  // namespace purgant
