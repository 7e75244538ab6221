// Deterministic noise for the tokenizer and the parser, replayed through the fuzz target
// (fuzz/script_fuzz.cpp), which aborts when a parse breaks what it promises.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "script/ScriptTestSupport.h"
#include "support/FuzzEntry.h"

namespace purgant::testing {
namespace {

// Writes each UTF-16 unit low byte first, so U+FEFF becomes FF FE whatever the host's byte order.
// The flag has no argument of its own in the fuzz entry, so it takes over bit 0 of the first byte.
void replay(const std::u16string& text, bool withoutShellFolders) {
  std::vector<std::uint8_t> bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<std::uint8_t>(c));
    bytes.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  // Costs the first character its lowest bit: a leading x (0x78) stays 0x78 with the flag off and
  // becomes 0x79 with it on. Empty text has no byte to carry the flag, so both settings send the
  // same input.
  if (!bytes.empty()) bytes[0] = static_cast<std::uint8_t>((bytes[0] & ~1u) | (withoutShellFolders ? 1 : 0));
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
}

// Text built from the script's own vocabulary, so that the noise reaches deep into the
// grammar rather than failing on the first word.
std::u16string vocabularyNoise(std::mt19937& rng) {
  // An entry listed more than once is drawn more often: \r\n appears three times, so it comes up
  // three times as often as a single entry. The null character is built by count, since a plain
  // literal holding it would convert to an empty string. The last piece is an unpaired high
  // surrogate.
  static const std::vector<std::u16string> pieces = {u"[MALWARE",
                                                     u"[Malware",
                                                     u"[",
                                                     u"Malware",
                                                     u"a.b]",
                                                     u"x.y",
                                                     u"TR/Agent.imh]",
                                                     u"SIGNATURE_MEM",
                                                     u"SIGNATURE_FILE",
                                                     u"AB",
                                                     u"0123456789abcdef",
                                                     u"0G",
                                                     u"ABC",
                                                     u"KILL_PROCESS",
                                                     u"REMOVE_FILE",
                                                     u"RENAME_FILE",
                                                     u"CLEAN_SYSTEM_INI",
                                                     u"CLEAN_WIN_INI",
                                                     u"RESTORE_HOSTS",
                                                     u"REMOVE_FROM_HOSTS",
                                                     u"SHOW_POPUP_INFO",
                                                     u"REMOVE_RUN_REG",
                                                     u"REMOVE_REG_KEY",
                                                     u"REMOVE_REG_VALUE",
                                                     u"REPLACE_REG_VALUE",
                                                     u"ADD_REG_KEY",
                                                     u"ADD_REG_VALUE",
                                                     u"\"",
                                                     u"\"\"",
                                                     u"\"a b\"",
                                                     u"%SYSDIR%",
                                                     u"%windir%",
                                                     u"%PROGRAM_FILES%",
                                                     u"%TEMPDIR%",
                                                     u"%HOME%",
                                                     u"%COOKIES%",
                                                     u"%TEMPORARY_INTERNET_FILES%",
                                                     u"%infected_file%",
                                                     u"HKLM\\x",
                                                     u"hkcu",
                                                     u"v:DWORD",
                                                     u":x",
                                                     u" ",
                                                     u"\t",
                                                     u"\r",
                                                     u"\n",
                                                     u"\r\n",
                                                     u"\r\n",
                                                     u"\r\n",
                                                     std::u16string(1, 0),
                                                     u"\xFEFF",
                                                     u"\xD800"};
  std::u16string text;
  // Gives 0 to 199 pieces, so the text can be empty.
  const int count = static_cast<int>(rng() % 200);
  for (int i = 0; i < count; ++i) {
    text += pieces[rng() % pieces.size()];
    // About one time in three no space follows, so words also run together: AB followed by ABC
    // gives ABABC.
    if (rng() % 3) text += u' ';
  }
  return text;
}

// Reaching the end is the pass, as a broken promise ends the process inside replay. The seed is
// fixed and the draws use plain remainders, so the same 600 inputs come up with every standard
// library; adding or removing one draw shifts the inputs after it.
TEST(ScriptFuzz, NoiseNeverBreaksTheParser) {
  std::mt19937 rng(20091221);
  for (int round = 0; round < 600; ++round) {
    std::u16string text;
    if (round % 3 == 0) {  // binary noise
      // Up to 4095 units, each the low 16 bits of a draw, so nulls and unpaired surrogates can
      // turn up anywhere.
      for (std::size_t n = rng() % 4096; n > 0; --n) text.push_back(static_cast<char16_t>(rng()));
    } else {
      text = vocabularyNoise(rng);
    }
    // 7 shares no factor with 3, so the flag meets both kinds of noise: rounds 0 and 21 are
    // binary, 7 and 14 are vocabulary.
    replay(text, round % 7 == 0);
  }
  SUCCEED();
}

TEST(ScriptFuzz, OversizedInputsParseOrFailCleanly) {
  const std::u16string longLine(1 << 18, u'x');
  const std::u16string head = u"[MALWARE a.b]\r\nSIGNATURE_FILE AB\r\n";
  std::u16string macros;
  for (int i = 0; i < 20000; ++i) macros += u"%windir%";
  // Each entry stretches one thing: a word outside any block, two long bare arguments, a quote
  // that is never closed, an odd run of quotes that cannot pair up, 20000 macros in one argument,
  // and 262144 line breaks before the header.
  const std::vector<std::u16string> inputs = {
      longLine,
      head + u"KILL_PROCESS " + longLine + u" " + longLine,
      head + u"KILL_PROCESS \"" + longLine,
      head + u"KILL_PROCESS " + std::u16string(100001, u'"'),
      head + u"REMOVE_FILE " + macros,
      std::u16string(1 << 18, u'\n') + u"[MALWARE a.b]",
  };
  for (const auto& text : inputs) {
    replay(text, false);
    replay(text, true);
  }
  SUCCEED();
}

class ScriptHugeSignatureTest : public FakeSystemTest {};

// Calls the parser directly, because the check needs the parsed description, which replay does not
// return. The short SIGNATURE_MEM line makes the parser go on past the 1048576 digits.
TEST_F(ScriptHugeSignatureTest, HugeSignatureIsKeptWhole) {
  // The parser sets no length limit; the signature compiler rejects it later.
  const std::u16string huge(1 << 20, u'A');
  const ParseOutcome outcome = parseText(u"[MALWARE a.b]\r\nSIGNATURE_FILE " + huge + u"\r\nSIGNATURE_MEM AB\r\n");
  // Has to stop the test on failure, because the next line indexes the first description and
  // dereferences its signature.
  ASSERT_EQ(outcome.result, 1);
  EXPECT_EQ(outcome.descriptions[0].fileSignature->size(), huge.size());
}

}  // namespace
}  // namespace purgant::testing
