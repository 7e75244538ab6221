// Deterministic noise for the tokenizer and the parser: whatever the text, the parse ends
// with 0 or 1, and a successful parse leaves only descriptions that keep the invariants.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "script/ScriptTestSupport.h"

namespace purgant::testing {
namespace {

// The parser is fed 600 rounds of random text and then a few very large inputs, and
// expectInvariants judges each outcome. The generator has a fixed seed and is shared by all
// rounds, so a failing round comes back on every run, but its text depends on the rounds before
// it. Each round installs a FakeWindows of its own, and the fixture's must be put back once the
// loop is over.
class ScriptFuzzTest : public FakeSystemTest {};

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

void expectInvariants(const ParseOutcome& outcome, const std::string& label) {
  // A failed ASSERT leaves only this helper, not the calling test, so the remaining rounds or rows
  // still run.
  ASSERT_TRUE(outcome.result == 0 || outcome.result == 1) << label;
  if (outcome.result == 0) {
    // Blocks that were read completely before the error must be gone as well.
    EXPECT_TRUE(outcome.descriptions.empty()) << label;
    return;
  }
  for (std::size_t i = 0; i < outcome.descriptions.size(); ++i) {
    const MalwareDescription& d = outcome.descriptions[i];
    EXPECT_TRUE(d.memorySignature || d.fileSignature) << label;
    for (const auto* s : {&d.memorySignature, &d.fileSignature}) {
      if (!*s) continue;
      // Two digits make one byte, so \"AB\" passes while an empty text or \"ABC\" does not.
      EXPECT_TRUE((*s)->size() >= 2 && (*s)->size() % 2 == 0) << label;
      for (char c : **s) ASSERT_TRUE(isHex(c)) << label;
    }
    // Looking only at earlier descriptions compares each pair once and never a description with
    // itself.
    for (std::size_t j = 0; j < i; ++j) {
      EXPECT_FALSE(equalsNoCase(d.displayName(), outcome.descriptions[j].displayName()) &&
                   equalsNoCase(d.baseName, outcome.descriptions[j].baseName))
          << label;
    }
    for (const auto& a : d.actions) {
      // The range check relies on killProcess being the lowest and addRegValue the highest action
      // code.
      EXPECT_TRUE(a.code >= ActionCode::killProcess && a.code <= ActionCode::addRegValue) << label;
    }
  }
}

// Text built from the script's own vocabulary, so that the noise reaches deep into the
// grammar rather than failing on the first word.
std::u16string vocabularyNoise(std::mt19937& rng) {
  static const std::vector<std::u16string> pieces = {
      u"[MALWARE", u"[Malware", u"[", u"Malware", u"a.b]", u"x.y", u"TR/Agent.imh]", u"SIGNATURE_MEM",
      u"SIGNATURE_FILE", u"AB", u"0123456789abcdef", u"0G", u"ABC", u"KILL_PROCESS", u"REMOVE_FILE",
      u"RENAME_FILE", u"CLEAN_SYSTEM_INI", u"CLEAN_WIN_INI", u"RESTORE_HOSTS", u"REMOVE_FROM_HOSTS",
      u"SHOW_POPUP_INFO", u"REMOVE_RUN_REG", u"REMOVE_REG_KEY", u"REMOVE_REG_VALUE", u"REPLACE_REG_VALUE",
      u"ADD_REG_KEY", u"ADD_REG_VALUE", u"\"", u"\"\"", u"\"a b\"", u"%SYSDIR%", u"%windir%", u"%PROGRAM_FILES%",
      u"%TEMPDIR%", u"%HOME%", u"%COOKIES%", u"%TEMPORARY_INTERNET_FILES%", u"%infected_file%", u"HKLM\\x",
      u"hkcu", u"v:DWORD", u":x", u" ", u"\t", u"\r", u"\n", u"\r\n", u"\r\n", u"\r\n", u"\0", u"\xFEFF", u"\xD800"};
  std::u16string text;
  const int count = static_cast<int>(rng() % 200);
  for (int i = 0; i < count; ++i) {
    text += pieces[rng() % pieces.size()];
    // About one piece in three gets no space after it and runs into the next, so \"[\" and
    // \"Malware\" can join into a valid header word.
    if (rng() % 3) text += u' ';
  }
  return text;
}

TEST_F(ScriptFuzzTest, NoiseNeverBreaksTheParser) {
  std::mt19937 rng(20091221);
  for (int round = 0; round < 600; ++round) {
    fake::FakeWindows local;
    // Taking the export away in every seventh round also sends the noise through macros that have
    // no folder to stand for.
    if (round % 7 == 0) local.removeExport(u"SHELL32.DLL", "SHGetSpecialFolderPathW");
    os::install(&local);
    std::u16string text;
    switch (round % 3) {
      case 0:  // binary noise
        // Up to 4095 units, each the low 16 bits of a random number, so NULs and unpaired
        // surrogates can turn up.
        for (std::size_t n = rng() % 4096; n > 0; --n) text.push_back(static_cast<char16_t>(rng()));
        break;
      default:
        text = vocabularyNoise(rng);
        break;
    }
    expectInvariants(parseText(text), "round " + std::to_string(round));
    // No PlatformServices instance made during this round may live on into the next, which runs on
    // another FakeWindows.
    PlatformServices::destroyInstance();
  }
  // The last local is already destroyed here, and the installed pointer must not go on pointing at
  // it.
  os::install(&fake);
}

TEST_F(ScriptFuzzTest, OversizedInputsParseOrFailCleanly) {
  // 1 << 20 is 1048576, an even number of digits, so this signature is valid and its row has to
  // parse.
  const std::u16string hugeSignature(1 << 20, u'A');
  const std::u16string longLine(1 << 18, u'x');
  const std::vector<std::pair<std::string, std::u16string>> rows = {
      {"no line ends", longLine},
      {"a very long action line", u"[MALWARE a.b]\r\nSIGNATURE_FILE AB\r\nKILL_PROCESS " + longLine + u" " + longLine},
      {"a huge signature", u"[MALWARE a.b]\r\nSIGNATURE_FILE " + hugeSignature + u"\r\n" + u"SIGNATURE_MEM AB\r\n"},
      {"an unterminated quote over a long line", u"[MALWARE a.b]\r\nSIGNATURE_FILE AB\r\nKILL_PROCESS \"" + longLine},
      {"many quotes", u"[MALWARE a.b]\r\nSIGNATURE_FILE AB\r\nKILL_PROCESS " + std::u16string(100001, u'"')},
      {"many macros", u"[MALWARE a.b]\r\nSIGNATURE_FILE AB\r\nREMOVE_FILE " + [] {
         std::u16string w;
         for (int i = 0; i < 20000; ++i) w += u"%windir%";
         return w;
       }()},
      {"many blank lines", std::u16string(1 << 18, u'\n') + u"[MALWARE a.b]"},
  };
  for (const auto& [name, text] : rows) {
    const ParseOutcome outcome = parseText(text);
    expectInvariants(outcome, name);
    if (name == "a huge signature") {
      ASSERT_EQ(outcome.result, 1) << name;
      EXPECT_EQ(outcome.descriptions[0].fileSignature->size(), hugeSignature.size());
    }
  }
}

}  // namespace
}  // namespace purgant::testing
