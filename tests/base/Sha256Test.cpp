// SHA-256 against the published test vectors, and fed in pieces of every size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/Sha256.h"

namespace purgant::testing {
namespace {

TEST(Sha256, MatchesThePublishedVectors) {
  const struct {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrst"
       "u",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // The padding just fits in the last block; a block of data needs one of its own.
      {std::string(55, 'x'), "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
      {std::string(64, 'x'), "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sha256::hex(c.input), c.digest) << c.input.size() << " bytes";
    Sha256 portable(Sha256::Engine::portable);
    portable.update(c.input.data(), c.input.size());
    EXPECT_EQ(portable.finishHex(), c.digest) << c.input.size() << " bytes, portable";
  }
}

// Where the processor has SHA instructions the hash uses them: every length up to a few
// blocks and a large buffer, in pieces that split blocks anywhere, give the portable digest.
TEST(Sha256, TheProcessorsInstructionsGiveThePortableDigests) {
  if (!Sha256::hasInstructions()) GTEST_SKIP() << "this processor or build has no SHA instructions";
  std::string input(1 << 20, '\0');
  std::uint32_t x = 12345;
  for (char& c : input) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
  const auto digest = [&](Sha256::Engine engine, std::size_t length, std::size_t piece) {
    Sha256 hash(engine);
    for (std::size_t at = 0; at < length; at += piece) hash.update(input.data() + at, std::min(piece, length - at));
    return hash.finishHex();
  };
  for (std::size_t length = 0; length <= 300; ++length) {
    EXPECT_EQ(digest(Sha256::Engine::fastest, length, 300), digest(Sha256::Engine::portable, length, 300))
        << length << " bytes";
  }
  for (const std::size_t piece : {1u, 63u, 64u, 1000u, 1u << 20}) {
    EXPECT_EQ(digest(Sha256::Engine::fastest, input.size(), piece), digest(Sha256::Engine::portable, input.size(), 64))
        << "1 MiB in pieces of " << piece;
  }
}

TEST(Sha256, GivesTheSameDigestForAnyPartition) {
  std::string input;
  for (int i = 0; i < 300; ++i) input.push_back(static_cast<char>(i * 7 + 3));
  // The lengths lie on both sides of the 64-byte block limit and of the point where the padding
  // needs another block. 55 + 1 + 8 fills 64 exactly, while 56 no longer fits; 119 and 120 do the
  // same for two blocks.
  for (const std::size_t length : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 300u}) {
    const std::string whole = Sha256::hex(input.substr(0, length));
    // Pieces of 63 and 65 bytes shift against the blocks, so partly filled blocks get carried from
    // one call to the next.
    for (const std::size_t piece : {1u, 3u, 63u, 64u, 65u}) {
      Sha256 hash;
      for (std::size_t at = 0; at < length; at += piece) {
        // The last piece is cut to what is left: 120 bytes in pieces of 63 go in as 63 and 57.
        hash.update(input.data() + at, std::min(piece, length - at));
      }
      EXPECT_EQ(hash.finishHex(), whole) << length << " bytes in pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace purgant::testing
