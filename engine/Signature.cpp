// Signature compilation: the hexadecimal codecs, the CRC and the anchor choice.
#include "engine/Signature.h"

#include <cstdio>
#include <new>

#include "engine/PairRarityTable.h"

namespace purgant {
namespace {

struct CrcTable {
  std::uint32_t entries[256];
  constexpr CrcTable() : entries() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t r = i;
      for (int bit = 0; bit < 8; ++bit) r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
      entries[i] = r;
    }
  }
};
constexpr CrcTable kCrcTable;

bool isBlank(unsigned char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// The value of a hexadecimal digit, or -1.
int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void reportBadCharacter(unsigned char c, std::size_t position) {
  std::fprintf(stderr, "bad character 0x%02X encountered at position %lu, skipping\n", c,
               static_cast<unsigned long>(position));
}

void putLittleEndian(std::uint8_t* out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t getLittleEndian(const std::uint8_t* in, int bytes) {
  std::uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | in[i];
  return value;
}

// The walk both hexadecimal decoders share.  Lenient: a bad character is reported and
// skipped, a digit followed by a blank is dropped with it.  Strict (signature texts): the
// first bad character refuses the whole text, and so does a blank between the two digits
// of a pair, since dropping the lone digit would shift every later byte of the signature.
// Either way a digit left over at the end is ignored.
bool decodePairs(const char* text, std::size_t length, bool strict, std::vector<std::uint8_t>& bytes) {
  bytes.reserve(length / 2);
  std::size_t i = 0;  // positions in messages are 1-based: i + 1
  while (i < length) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (isBlank(c)) {
      ++i;
      continue;
    }
    const int high = hexValue(c);
    if (high < 0) {
      if (strict) return false;
      reportBadCharacter(c, i + 1);
      ++i;
      continue;
    }
    if (i + 1 == length) break;
    const auto next = static_cast<unsigned char>(text[i + 1]);
    const int low = hexValue(next);
    if (low >= 0) {
      bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    } else if (strict) {
      return false;
    } else if (!isBlank(next)) {
      reportBadCharacter(next, i + 2);
    }
    i += 2;
  }
  return true;
}

}  // namespace

bool SignatureDescriptor::fromBytes(const std::uint8_t* bytes, std::size_t count, SignatureDescriptor& out) {
  if (bytes == nullptr || count < kSize) return false;
  for (std::size_t i = 0; i < 5; ++i) out.head[i] = bytes[i];
  out.anchor = static_cast<std::uint16_t>(getLittleEndian(bytes + 5, 2));
  out.length = static_cast<std::uint16_t>(getLittleEndian(bytes + 7, 2));
  out.anchorOffset = static_cast<std::uint16_t>(getLittleEndian(bytes + 9, 2));
  out.crc = getLittleEndian(bytes + 11, 4);
  return true;
}

std::array<std::uint8_t, SignatureDescriptor::kSize> SignatureDescriptor::toBytes() const {
  std::array<std::uint8_t, kSize> bytes{};
  for (std::size_t i = 0; i < 5; ++i) bytes[i] = head[i];
  putLittleEndian(bytes.data() + 5, anchor, 2);
  putLittleEndian(bytes.data() + 7, length, 2);
  putLittleEndian(bytes.data() + 9, anchorOffset, 2);
  putLittleEndian(bytes.data() + 11, crc, 4);
  return bytes;
}

SignatureValues signatureValues(const SignatureDescriptor& memory, const SignatureDescriptor& file) {
  SignatureValues v;
  v.memoryHead = memory.head;
  v.fileHead = file.head;
  v.memoryAnchor = memory.anchor;
  v.fileAnchor = file.anchor;
  v.memoryLength = memory.length;
  v.fileLength = file.length;
  v.memoryAnchorOffset = memory.anchorOffset;
  v.fileAnchorOffset = file.anchorOffset;
  v.memoryCrc = memory.crc;
  v.fileCrc = file.crc;
  return v;
}

std::uint32_t signatureCrc(std::uint32_t initial, const std::uint8_t* bytes, std::size_t count) {
  std::uint32_t r = initial;
  for (std::size_t i = 0; i < count; ++i) r = kCrcTable.entries[(r ^ bytes[i]) & 0xFF] ^ (r >> 8);
  return r;
}

std::size_t chooseAnchor(const std::uint8_t* bytes, std::size_t length) {
  if (bytes == nullptr || length < 2) return 0;
  std::size_t best = 0;
  std::uint32_t bestWeight = kPairRarityTable[bytes[0] | (bytes[1] << 8)];
  for (std::size_t p = 1; p + 1 < length; ++p) {
    const std::uint32_t w = kPairRarityTable[bytes[p] | (bytes[p + 1] << 8)];
    if (w < bestWeight) {  // strictly: the first of equally rare pairs stays
      bestWeight = w;
      best = p;
    }
  }
  return best;
}

std::string encodeHex(const std::uint8_t* bytes, std::size_t count) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text(2 * count, '0');
  for (std::size_t i = 0; i < count; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return text;
}

std::vector<std::uint8_t> decodeHex(const char* text, std::size_t length) {
  std::vector<std::uint8_t> bytes;
  if (text != nullptr) decodePairs(text, length, false, bytes);
  return bytes;
}

std::optional<SignatureDescriptor> compileSignatureDescriptor(const char* text) {
  if (text == nullptr) return std::nullopt;
  const std::size_t length = std::char_traits<char>::length(text);
  if (length > kMaxSignatureText) return std::nullopt;
  // Running out of memory is one more reason to refuse the signature, not an error that
  // escapes to the caller.
  try {
    std::vector<std::uint8_t> bytes;
    if (!decodePairs(text, length, true, bytes) || bytes.size() < kMinSignatureBytes) return std::nullopt;
    const std::uint8_t* data = bytes.data();
    SignatureDescriptor d;
    for (std::size_t i = 0; i < 5; ++i) d.head[i] = data[i];
    d.anchorOffset = static_cast<std::uint16_t>(chooseAnchor(data, bytes.size()));
    d.anchor = static_cast<std::uint16_t>(data[d.anchorOffset] | (data[d.anchorOffset + 1] << 8));
    d.length = static_cast<std::uint16_t>(bytes.size());
    d.crc = signatureCrc(kSignatureCrcSeed, data + 5, bytes.size() - 5);
    return d;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::optional<std::string> compileSignature(const char* text) {
  const std::optional<SignatureDescriptor> descriptor = compileSignatureDescriptor(text);
  if (!descriptor) return std::nullopt;
  try {
    const auto bytes = descriptor->toBytes();
    return encodeHex(bytes.data(), bytes.size());
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace purgant
