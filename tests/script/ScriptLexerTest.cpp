// Lines, words, quotes, registry root abbreviations and path macros.
#include <gtest/gtest.h>

#include "script/ScriptTestSupport.h"

namespace purgant::testing {
namespace {

// These tests call the reading methods of ScriptParser directly, without the grammar on top.
// nextLine has to select a line before nextWord can hand out its words, and an empty word normally
// marks the end. An empty word can also come from an empty pair of quotes, an unterminated quote
// or a macro without a value, so the tests that must tell these apart keep a parser of their own
// instead of using wordsOf. What the macros expand to is decided by the folders set on fake before
// the words are read.
class ScriptLexerTest : public FakeSystemTest {
 protected:
  // The words of the script's first line, as the grammar would read them.
  std::vector<std::u16string> wordsOf(const std::string& line) {
    ScriptParser parser(folders(), widen(line));
    std::vector<std::u16string> words;
    if (!parser.nextLine()) return words;
    // Stopping at the first empty word is also what ends this loop on an unterminated quote, where
    // the position never moves on.
    for (std::u16string w = parser.nextWord(); !w.empty(); w = parser.nextWord()) words.push_back(w);
    return words;
  }
  // A blank line and a first word that came out empty give the same result here.
  std::u16string firstWord(const std::string& line) {
    const auto words = wordsOf(line);
    return words.empty() ? std::u16string() : words[0];
  }
};

TEST_F(ScriptLexerTest, CutsLinesAndCountsThem) {
  ScriptParser blank(folders(), u"\r\n \r\n\t\r\n");
  // Lines holding only spaces or tabs are skipped like empty ones, yet they still count.
  EXPECT_FALSE(blank.nextLine());
  EXPECT_EQ(blank.lineNumber(), 4u) << "one above the three blank lines";

  ScriptParser parser(folders(), u"one\r\r\n\r\ntwo\nthree");
  ASSERT_TRUE(parser.nextLine());
  EXPECT_EQ(parser.nextWord(), u"one\r") << "only the last carriage return goes";
  ASSERT_TRUE(parser.nextLine());
  EXPECT_EQ(parser.lineNumber(), 3u);
  EXPECT_EQ(parser.nextWord(), u"two");
  ASSERT_TRUE(parser.nextLine());
  EXPECT_EQ(parser.nextWord(), u"three");
  EXPECT_EQ(parser.nextWord(), u"");
  // Rewinding goes back to the start of the current line only; the nextLine below still finds the
  // end of the text.
  parser.rewindLine();
  EXPECT_EQ(parser.nextWord(), u"three");
  EXPECT_FALSE(parser.nextLine());

  // The length is spelled out because a string built from the pointer alone would stop at the NUL
  // after \"b\". The 10 units are the nine written ones and the literal's closing NUL.
  ScriptParser nul(folders(), std::u16string(u"a\r\nb\0c\r\nd", 10));
  ASSERT_TRUE(nul.nextLine());
  ASSERT_TRUE(nul.nextLine());
  EXPECT_EQ(nul.nextWord(), u"b") << "the text ends at its first NUL";
  EXPECT_FALSE(nul.nextLine());
}

TEST_F(ScriptLexerTest, SplitsWordsAndQuotes) {
  using Words = std::vector<std::u16string>;
  EXPECT_EQ(wordsOf(" \ta\t b  "), (Words{u"a", u"b"}));
  EXPECT_EQ(wordsOf("\"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32\""),
            Words{u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32"});
  EXPECT_EQ(wordsOf("\"ab\"cd e"), (Words{u"ab", u"cd", u"e"})) << "letters after a closing quote start a word";

  ScriptParser empty(folders(), u"\"\"x");
  ASSERT_TRUE(empty.nextLine());
  EXPECT_EQ(empty.nextWord(), u"");
  EXPECT_EQ(empty.nextWord(), u"x") << "the position moved behind both quotes";
  EXPECT_TRUE(boxTexts().empty());
}

TEST_F(ScriptLexerTest, UnterminatedQuoteIsReportedEachTimeItIsRead) {
  ScriptParser parser(folders(), u"\r\n\r\nword \"abc");
  ASSERT_TRUE(parser.nextLine());
  EXPECT_EQ(parser.nextWord(), u"word");
  EXPECT_EQ(parser.nextWord(), u"");
  EXPECT_EQ(parser.nextWord(), u"") << "the position stays on the quote";
  const std::string text =
      "Line   3: An argument starts with \" character, but doesn't contain an \" end character. Word ignored.\n";
  EXPECT_EQ(boxTexts(), (std::vector<std::string>{text, text}));
}

TEST_F(ScriptLexerTest, SpellsOutRegistryRoots) {
  // The abbreviation is matched in any case and only at the start of a word, and nothing in
  // particular has to follow it: HKCUX becomes HKEY_CURRENT_USERX, while xHKLM stays as it is.
  const std::vector<std::pair<std::string, std::u16string>> rows = {
      {"HKLM\\SOFTWARE\\Microsoft", u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft"},
      {"hkcu.exe", u"HKEY_CURRENT_USER.exe"},
      {"HKCUX", u"HKEY_CURRENT_USERX"},
      {"HkCr\\CLSID", u"HKEY_CLASSES_ROOT\\CLSID"},
      {"HKUS\\.DEFAULT", u"HKEY_USERS\\.DEFAULT"},
      {"hkcc", u"HKEY_CURRENT_CONFIG"},
      {"HKEY_LOCAL_MACHINE\\X", u"HKEY_LOCAL_MACHINE\\X"},
      {"HKL", u"HKL"},
      {"xHKLM", u"xHKLM"},
  };
  for (const auto& [word, expected] : rows) EXPECT_EQ(firstWord(word), expected) << word;
}

TEST_F(ScriptLexerTest, ReplacesPathMacrosInAnyCase) {
  fake.setTempPath(u"C:\\DOCUME~1\\tester\\LOCALS~1\\Temp\\");
  // The temporary folder is reported in its short form, so the %TEMPDIR% row passes only if the
  // path is turned into the long one.
  fake.setLongPathName(u"C:\\DOCUME~1\\tester\\LOCALS~1\\Temp\\",
                       u"C:\\Documents and Settings\\tester\\Local Settings\\Temp\\");
  // A name without its closing percent sign stays as written, and so do %infected_file% and
  // %infected_processes%, which remain plain text for whoever carries out the actions.
  const std::vector<std::pair<std::string, std::u16string>> rows = {
      {"%SYSDIR%\\sqlsodbc.chm", u"C:\\WINDOWS\\system32\\sqlsodbc.chm"},
      {"%windir%\\zip1.tmp", u"C:\\WINDOWS\\zip1.tmp"},
      {"%WinDir%;%WINDIR%", u"C:\\WINDOWS;C:\\WINDOWS"},
      {"%PROGRAM_FILES%\\x", u"C:\\Program Files\\x"},
      {"%HOME%", u"C:\\Documents and Settings\\tester"},
      {"%TEMPDIR%\\t.exe", u"C:\\Documents and Settings\\tester\\Local Settings\\Temp\\t.exe"},
      {"%Temporary_Internet_Files%", u"C:\\Documents and Settings\\tester\\Local Settings\\Temporary Internet Files"},
      {"%COOKIES%\\c.txt", u"C:\\Documents and Settings\\tester\\Cookies\\c.txt"},
      {"%SYSDIR%%WINDIR%", u"C:\\WINDOWS\\system32C:\\WINDOWS"},
      {"%infected_file%", u"%infected_file%"},
      {"%INFECTED_FILE%", u"%INFECTED_FILE%"},
      {"%infected_processes%", u"%infected_processes%"},
      {"%SYSDIR", u"%SYSDIR"},
      {"\"%PROGRAM_FILES%\\a b\"", u"C:\\Program Files\\a b"},
  };
  for (const auto& [word, expected] : rows) EXPECT_EQ(firstWord(word), expected) << word;
}

TEST_F(ScriptLexerTest, MacroWithoutValueDropsOnlyTheWordsThatUseIt) {
  fake.removeExport(u"SHELL32.DLL", "SHGetSpecialFolderPathW");
  fake.setFolder(os::CSIDL_COOKIES, std::nullopt);
  // The second word is fine in itself but is not reached, because wordsOf stops at the empty first
  // one.
  EXPECT_EQ(wordsOf("%PROGRAM_FILES%\\x after"), std::vector<std::u16string>{}) << "an empty word ends the list";
  EXPECT_EQ(firstWord("%SYSDIR%\\x"), u"C:\\WINDOWS\\system32\\x");
  EXPECT_EQ(firstWord("plain"), u"plain");
  fake.setWindowsDirectory(std::nullopt);
  EXPECT_EQ(firstWord("%WINDIR%\\x"), u"");
  EXPECT_TRUE(boxTexts().empty()) << "no message for a missing folder";
}

TEST_F(ScriptLexerTest, InsertedFolderTextIsNotExpandedAgain) {
  // A folder whose name holds the macro itself must not make the expansion run forever.
  fake.setWindowsDirectory(u"C:\\%WINDIR%");
  // The search goes on behind the inserted text, so the macro inside the folder name survives and
  // the rest of the word follows it.
  EXPECT_EQ(firstWord("%WINDIR%\\a"), u"C:\\%WINDIR%\\a");
}

}  // namespace
}  // namespace purgant::testing
