/*
 * Pins the engine's hex and descriptor code to exact values. Hex text is decoded, then compiled
 * either to 30 hex digits by compileSignature or to a struct of the same fields by
 * compileSignatureDescriptor. Both run over the table from compileCases, so they must accept and
 * refuse the same texts. Other tests fix what a descriptor rests on: the checksum, the byte layout
 * and the choice of the anchor pair.
 */
#include <gtest/gtest.h>

#include <string>

#include "EngineTestSupport.h"
#include "engine/Signature.h"

namespace purgant::testing {
namespace {

const std::uint8_t* bytesOf(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

TEST(SignatureCrc, KnownValues) {
  EXPECT_EQ(signatureCrc(kSignatureCrcSeed, bytesOf("abc"), 3), 0x197BEE7Bu);
  // With no bytes the running value comes back unchanged, so the expected number is
  // kSignatureCrcSeed itself.
  EXPECT_EQ(signatureCrc(kSignatureCrcSeed, nullptr, 0), 0x04C11DB7u);
  // Started from all ones and complemented it is the common CRC-32, whose check value over
  // "123456789" is CBF43926: the table is the usual reflected one.
  EXPECT_EQ(signatureCrc(0xFFFFFFFFu, bytesOf("123456789"), 9) ^ 0xFFFFFFFFu, 0xCBF43926u);
}

TEST(EncodeHex, UpperCaseTwoDigitsPerByte) {
  const Bytes b{0x00, 0xAB, 0x7F, 0x0C};
  EXPECT_EQ(encodeHex(b.data(), b.size()), "00AB7F0C");
  EXPECT_EQ(encodeHex(nullptr, 0), "");
}

TEST(DecodeHex, ReportsAndSkipsBadCharacters) {
  struct Row {
    const char* name;
    std::string text;
    Bytes bytes;
    std::string diagnostics;
  };
  const std::string bad = "bad character 0x";
  // Positions in the diagnostics count from 1: the G of "0G12" has index 1 and is reported at 2. A
  // bad character or a blank also discards a first digit still waiting for its partner, the blank
  // without a message. Two literals are split because \xFF would otherwise take in the 12, and \0
  // the 5.
  const Row rows[] = {
      {"plain", "4d5A", {0x4D, 0x5A}, ""},
      {"blanks between pairs", " 4D\t5A\r\n", {0x4D, 0x5A}, ""},
      {"bad second digit", "0G12", {0x12}, bad + "47 encountered at position 2, skipping\n"},
      {"bad first character", "Z4D", {0x4D}, bad + "5A encountered at position 1, skipping\n"},
      {"two bad in a row",
       "4DZZ5A",
       {0x4D, 0x5A},
       bad + "5A encountered at position 3, skipping\n" + bad + "5A encountered at position 4, skipping\n"},
      {"digit then blank drops both", "4 5A", {0x5A}, ""},
      {"last digit alone", "4D5", {0x4D}, ""},
      {"high character",
       "\xFF"
       "12",
       {0x12},
       bad + "FF encountered at position 1, skipping\n"},
      {"zero inside the text",
       std::string("4\0"
                   "5A",
                   4),
       {0x5A},
       bad + "00 encountered at position 2, skipping\n"},
      {"empty", "", {}, ""},
  };
  for (const Row& row : rows) {
    ::testing::internal::CaptureStderr();
    const Bytes got = decodeHex(row.text.data(), row.text.size());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, row.bytes) << row.name;
    EXPECT_EQ(err, row.diagnostics) << row.name;
  }
}

// Repeatable lower-case digits. Since 5 and 16 share no factor, a run of 16 holds each digit once,
// and i / 16 shifts the next run by one: 05af49e3..., then 16b05af4...
std::string digits(std::size_t count) {
  std::string s;
  for (std::size_t i = 0; i < count; ++i) s += "0123456789abcdef"[(i * 5 + i / 16) % 16];
  return s;
}

// Texts the compiler accepts or refuses, shared by its two forms.
struct CompileCase {
  const char* name;
  std::string text;
  bool accepted;
};

// Two limits show here: at least 32 whole bytes, and at most 8,192 characters with blanks counted.
// The rows with a G or a split pair hold 80 and 82 digits, enough for 32 bytes, so the stray
// character alone gets them refused, where decodeHex would skip it.
std::vector<CompileCase> compileCases() {
  return {
      {"64 digits (32 bytes)", digits(64), true},
      {"62 digits (31 bytes)", digits(62), false},
      {"63 digits: the odd one is ignored", digits(63), false},
      {"65 digits: 32 bytes and an ignored digit", digits(65), true},
      {"8,192 digits", digits(8192), true},
      {"8,193 digits", digits(8193), false},
      {"8,192 characters with blanks", digits(64) + std::string(8192 - 64, ' '), true},
      {"8,193 characters with blanks", digits(64) + std::string(8193 - 64, ' '), false},
      {"blanks between pairs", "\t" + digits(32) + " \r\n" + digits(32) + " ", true},
      {"letter G", digits(40) + "G" + digits(40), false},
      {"blank inside a pair", digits(41) + " " + digits(41), false},
      {"empty", "", false},
  };
}

TEST(CompileSignature, AcceptsAndRefuses) {
  for (const CompileCase& row : compileCases()) {
    const auto text = compileSignature(row.text.c_str());
    EXPECT_EQ(text.has_value(), row.accepted) << row.name;
    if (text) {
      // 15 descriptor bytes at two digits each.
      EXPECT_EQ(text->size(), 30u) << row.name;
      EXPECT_EQ(text->find_first_not_of("0123456789ABCDEF"), std::string::npos) << row.name;
    }
  }
  EXPECT_FALSE(compileSignature(nullptr));
}

TEST(CompileSignatureDescriptor, AcceptsAndRefusesLikeTheTextForm) {
  for (const CompileCase& row : compileCases()) {
    const auto descriptor = compileSignatureDescriptor(row.text.c_str());
    EXPECT_EQ(descriptor.has_value(), row.accepted) << row.name;
    if (descriptor) {
      EXPECT_EQ(descriptor->length, decodeHex(row.text.data(), row.text.size()).size()) << row.name;
    }
  }
  EXPECT_FALSE(compileSignatureDescriptor(nullptr));
}

TEST(CompileSignature, DescriptorFields) {
  // 40 bytes stepping by 7 from 03, with AB C0 in place of 49 50 at offsets 10 and 11. AB and C0
  // both recur later but not side by side, so the rarest pair occurs once.
  const std::string sig = "030A11181F262D343B42ABC0575E656C737A81888F969DA4ABB2B9C0C7CED5DCE3EAF1F8FF060D14";
  // Head, anchor AB C0 at offset 10, length 40, CRC 73AAA13E, all little-endian.
  EXPECT_EQ(compileSignature(sig.c_str()), std::optional<std::string>("030A11181FABC028000A003EA1AA73"));
  std::string lower = sig;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string spaced;
  // The line break follows the first pair, then every fourth one: 03, break, 0A 11 18 1F, break.
  for (std::size_t i = 0; i < sig.size(); i += 2) spaced += sig.substr(i, 2) + (i % 8 ? " " : "\r\n");
  EXPECT_EQ(compileSignature(lower.c_str()), compileSignature(sig.c_str()));
  EXPECT_EQ(compileSignature(spaced.c_str()), compileSignature(sig.c_str()));
  // The same values without the text in between.
  for (const std::string& text : {sig, lower, spaced}) {
    const auto d = compileSignatureDescriptor(text.c_str());
    ASSERT_TRUE(d) << text;
    EXPECT_EQ(d->head, (std::array<std::uint8_t, 5>{0x03, 0x0A, 0x11, 0x18, 0x1F})) << text;
    EXPECT_EQ(d->anchor, 0xC0AB) << text;
    EXPECT_EQ(d->length, 40) << text;
    EXPECT_EQ(d->anchorOffset, 10) << text;
    EXPECT_EQ(d->crc, 0x73AAA13Eu) << text;
  }
}

// The bytes within each field differ, so a swapped order shows. The fields start at 0, 5, 7, 9 and
// 11, which makes 15 bytes; 14 are refused.
TEST(SignatureDescriptor, LittleEndianLayout) {
  SignatureDescriptor d;
  d.head = {1, 2, 3, 4, 5};
  d.anchor = 0x1234;
  d.length = 0x0102;
  d.anchorOffset = 0x0A0B;
  d.crc = 0xDEADBEEF;
  const auto bytes = d.toBytes();
  const std::array<std::uint8_t, 15> expected{1,    2,    3,    4,    5,    0x34, 0x12, 0x02,
                                              0x01, 0x0B, 0x0A, 0xEF, 0xBE, 0xAD, 0xDE};
  EXPECT_EQ(bytes, expected);
  SignatureDescriptor back;
  ASSERT_TRUE(SignatureDescriptor::fromBytes(bytes.data(), bytes.size(), back));
  EXPECT_EQ(back.toBytes(), expected);
  EXPECT_FALSE(SignatureDescriptor::fromBytes(bytes.data(), 14, back));
}

// The pair with the lowest weight wins, and a later equal one does not replace it. Fewer than two
// bytes hold no pair and still give 0, so a result of 0 does not prove that there is a pair.
TEST(ChooseAnchor, FirstOfTheRarestPairs) {
  struct Row {
    const char* name;
    Bytes bytes;
    std::size_t anchor;
  };
  const Row rows[] = {
      {"rarest pair twice: the first", {0x00, 0xAB, 0xC0, 0x00, 0xAB, 0xC0}, 1},
      {"rarest pair last", {0x00, 0x00, 0x00, 0xAB, 0xC0}, 3},
      {"rarest pair first", {0xAB, 0xC0, 0x00, 0x00}, 0},
      {"equal weights keep the first", {0x00, 0x00, 0x00, 0x00}, 0},
      {"one byte", {0xAB}, 0},
      {"no bytes", {}, 0},
  };
  for (const Row& row : rows) EXPECT_EQ(chooseAnchor(row.bytes.data(), row.bytes.size()), row.anchor) << row.name;
}

}  // namespace
}  // namespace purgant::testing
