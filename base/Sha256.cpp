/*
 * Turns bytes of any length into a SHA-256 digest, one 64-byte block at a time. Input enters
 * through update(), which compresses whole blocks straight from the caller's memory and keeps a
 * remainder of under 64 bytes in buffer_ for the next call. blocks() hands the work to the
 * processor's SHA instructions or to the portable block(), as fixed when the object was built;
 * both carry the result forward in state_ alone. finish() feeds the padding through the same
 * update() and then reads the digest out of state_, so it comes last and once per object.
 */
#include "base/Sha256.h"

#include <algorithm>
#include <cstring>

#include "base/Bytes.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The target attribute and <cpuid.h> used below belong to GCC and Clang; with other compilers only
// the portable path is built.
#define PURGANT_SHA_INSTRUCTIONS 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace purgant {

namespace {

constexpr std::array<std::uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must be 1 to 31: with 0 the left shift would be by 32, which is undefined for a 32-bit value.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

#ifdef PURGANT_SHA_INSTRUCTIONS
// The SHA extensions (with SSSE3 and SSE4.1, which the sequence below also uses), asked of
// the processor once.  Every x86-64 system saves the vector registers these use.
bool processorHasSha() {
  // A function-local static is initialised once even when several threads arrive together, so
  // later calls only read the flag.
  static const bool has = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSSE3) || !(c & bit_SSE4_1)) return false;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_SHA) != 0;
  }();
  return has;
}

// `count` blocks with the SHA instructions.  They keep the eight working words as two
// vectors, ABEF and CDGH, and take the message four words at a time: each sha256rnds2 does
// two rounds, and sha256msg1/msg2 extend the message schedule four words at a time.
__attribute__((target("sha,ssse3,sse4.1"))) void shaInstructionBlocks(std::uint32_t* state,
                                                                       const std::uint8_t* data,
                                                                       std::size_t count) {
  // Each word of the message is big-endian.
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  // Lanes named from the highest down.
  const __m128i cdab = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
  // From cdab and efgh, the upper half of efgh (e, f) moves down and the lower half of cdab (a, b)
  // goes on top.
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
  for (; count > 0; --count, data += 64) {
    const __m128i abefBefore = abef, cdghBefore = cdgh;
    __m128i message[4];
    for (int group = 0; group < 16; ++group) {
      // message is a ring of the last 16 schedule words: from group 4 on, this slot still holds
      // W[t-16] to W[t-13] until it is overwritten.
      __m128i& words = message[group % 4];
      if (group < 4) {
        words = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * group)), swap);
      } else {
        // W[t-16] + s0(W[t-15]) + W[t-7], then + s1(W[t-2]).
        const __m128i& last = message[(group + 3) % 4];
        // For group 4, which makes W[16..19], this joins W[8..11] and W[12..15] into W[9..12], the
        // words seven back.
        const __m128i sevenBack = _mm_alignr_epi8(last, message[(group + 2) % 4], 4);
        words = _mm_sha256msg2_epu32(
            _mm_add_epi32(_mm_sha256msg1_epu32(words, message[(group + 1) % 4]), sevenBack), last);
      }
      __m128i input =
          _mm_add_epi32(words, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRound.data() + 4 * group)));
      // The instruction returns the new ABEF, while the old ABEF serves as the new CDGH. The two
      // variables therefore swap roles here, and the second call below swaps them back.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, input);
      // Each call reads only the two low lanes of input, so the upper two are moved down for the
      // next two rounds.
      input = _mm_shuffle_epi32(input, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, input);
    }
    abef = _mm_add_epi32(abef, abefBefore);
    cdgh = _mm_add_epi32(cdgh, cdghBefore);
  }
  // Undoes the lane order used above, so that state again holds a to h in memory order, as the
  // portable code and finish() expect.
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}
#endif

}  // namespace

Sha256::Sha256(Engine engine)
    : instructions_(engine == Engine::fastest && hasInstructions()),
      state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

bool Sha256::hasInstructions() {
#ifdef PURGANT_SHA_INSTRUCTIONS
  return processorHasSha();
#else
  return false;
#endif
}

void Sha256::blocks(const std::uint8_t* data, std::size_t count) {
#ifdef PURGANT_SHA_INSTRUCTIONS
  if (instructions_) {
    shaInstructionBlocks(state_.data(), data, count);
    return;
  }
#endif
  // A count of 0 is normal: update() passes it when fewer than 64 bytes are left.
  for (; count > 0; --count, data += 64) block(data);
}

void Sha256::block(const std::uint8_t* data) {
  std::array<std::uint32_t, 64> w{};
  for (std::size_t i = 0; i < 16; ++i) {
    w[i] = (static_cast<std::uint32_t>(data[i * 4]) << 24) | (static_cast<std::uint32_t>(data[i * 4 + 1]) << 16) |
           (static_cast<std::uint32_t>(data[i * 4 + 2]) << 8) | static_cast<std::uint32_t>(data[i * 4 + 3]);
  }
  for (std::size_t i = 16; i < 64; ++i) {
    const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  std::uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
  for (std::size_t i = 0; i < 64; ++i) {
    const std::uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
    const std::uint32_t choice = (e & f) ^ (~e & g);
    const std::uint32_t t1 = h + s1 + choice + kRound[i] + w[i];
    const std::uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
    const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
    const std::uint32_t t2 = s0 + majority;
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // Adding to the old state, rather than replacing it, chains this block to those before it; the
  // sums wrap modulo 2^32 as the algorithm requires.
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  state_[4] += e;
  state_[5] += f;
  state_[6] += g;
  state_[7] += h;
}

// On return buffered_ is always below 64. For example, with 60 bytes held and 200 added, 4
// complete the buffer, 192 are compressed in place as three blocks and 4 are kept.
void Sha256::update(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  length_ += size;
  if (buffered_ > 0) {
    const std::size_t take = std::min(size, buffer_.size() - buffered_);
    std::memcpy(buffer_.data() + buffered_, bytes, take);
    buffered_ += take;
    bytes += take;
    size -= take;
    // The input ran out before the buffer was full, so it must not be compressed yet.
    if (buffered_ < buffer_.size()) return;
    blocks(buffer_.data(), 1);
    buffered_ = 0;
  }
  blocks(bytes, size / 64);
  bytes += size / 64 * 64;
  size %= 64;
  if (size > 0) {
    std::memcpy(buffer_.data(), bytes, size);
    buffered_ = size;
  }
}

std::array<std::uint8_t, 32> Sha256::finish() {
  // Taken before any padding, because update() adds the padding bytes to length_ too.
  const std::uint64_t bits = length_ * 8;
  const std::uint8_t pad = 0x80;
  update(&pad, 1);
  // Zeros run until 8 bytes of a block are left for the length. With 3 bytes buffered, the 0x80
  // makes 4 and 52 zeros follow; with 60 buffered, the zeros fill that block and go on to 56 in
  // the next.
  const std::uint8_t zero = 0;
  while (buffered_ != 56) update(&zero, 1);
  std::array<std::uint8_t, 8> tail{};
  for (std::size_t i = 0; i < 8; ++i) tail[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  // These 8 bytes, the bit count with its highest byte first, bring the buffer to exactly 64, so
  // this call compresses the last block.
  update(tail.data(), tail.size());
  std::array<std::uint8_t, 32> digest{};
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t j = 0; j < 4; ++j) digest[i * 4 + j] = static_cast<std::uint8_t>(state_[i] >> (24 - 8 * j));
  }
  return digest;
}

std::string Sha256::finishHex() { return bytes::lowerHex(finish()); }

std::string Sha256::hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes.data(), bytes.size());
  return hash.finishHex();
}

}  // namespace purgant
