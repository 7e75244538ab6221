// The script grammar: every rejection with its exact message, the accepted forms of each
// action, and the embedded script itself.
#include <gtest/gtest.h>

#include "resources/script_signatures.h"
#include "script/EmbeddedScript.h"
#include "script/ScriptTestSupport.h"

namespace purgant::testing {
namespace {

// Whole scripts go through the parser here, and the tests compare the result, the message boxes
// and the descriptions that come out. Rejected scripts must return 0, leave no descriptions and
// show exactly the listed boxes; accepted ones must return 1 and show none. The embedded script is
// then checked block by block, with its signatures held against the byte table that the fixtures
// use. Many checks are by index, so the order of blocks and of actions within a block is part of
// what is tested.
class ScriptParserTest : public FakeSystemTest {};

const std::string kHead = "[MALWARE a.b]\r\nSIGNATURE_FILE AB\r\n";

// The script is given with its own line ends, since CR LF and bare line feeds are counted
// differently.
struct Rejection {
  const char* name;
  std::string script;
  std::vector<std::string> messages;  // every box, in order
};

TEST_F(ScriptParserTest, RejectsBrokenScriptsWithTheirMessage) {
  const std::vector<Rejection> rows = {
      {"signature line first", "SIGNATURE_FILE AB\r\n", {"Line   1: New malware description block must begin.\n"}},
      {"one-character word that is not a bracket",
       "X Malware a.b\r\nSIGNATURE_FILE AB\r\n",
       {"Line   1: New malware description block must begin.\n"}},
      {"no name", "[MALWARE\r\n", {"Line   1: Malware name was not provided.\n"}},
      {"name without dot",
       "[Malware NoDot]\r\nSIGNATURE_FILE AB\r\n",
       {"Line   1: Malware name must be base_name.variant_name, provided \"NoDot]\".\n"}},
      {"name starting with dot",
       "[MALWARE .x]\r\n",
       {"Line   1: Malware name must be base_name.variant_name, provided \".x]\".\n"}},
      {"header then end",
       "[MALWARE a.b]\r\n",
       {"Line   2: End of file reached before the signatures and actions have been provided.\n"}},
      {"one signature then end",
       kHead,
       {"Line   3: End of file reached before the signatures and actions have been provided.\n"}},
      {"action right after header",
       "[MALWARE a.b]\r\nKILL_PROCESS x.exe\r\n",
       {"Line   2: The line should start with \"SIGNATURE_MEM\" or \"SIGNATURE_FILE\" keywords.\n"}},
      {"same signature kind twice",
       kHead + "SIGNATURE_FILE CD\r\n",
       {"Line   3: This type of signature has already been provided.\n"}},
      {"bad character",
       "[MALWARE a.b]\r\nSIGNATURE_MEM 0G\r\n",
       {"Line   2: The line contains a bad character encountered at position 2.\n"}},
      {"odd length",
       "[MALWARE a.b]\r\nSIGNATURE_MEM ABC\r\n",
       {"Line   2: The line contains a signature with odd length (must be even): 3.\n"}},
      {"empty signature", "[MALWARE a.b]\r\nSIGNATURE_FILE\r\n", {"Line   2: Signature empty.\n"}},
      {"third signature line",
       kHead + "SIGNATURE_MEM CD\r\nSIGNATURE_FILE EF\r\n",
       {"Line   4: Invalid action name \"SIGNATURE_FILE\".\n"}},
      {"unknown action",
       kHead + "SIGNATURE_MEM CD\r\nDELETE_ALL x\r\n",
       {"Line   4: Invalid action name \"DELETE_ALL\".\n"}},
      {"rename without arguments",
       kHead + "RENAME_FILE\r\n",
       {"Line   3: The RENAME_FILE action must have two or three arguments (none provided).\n"}},
      {"rename with one argument",
       kHead + "RENAME_FILE a.exe\r\n",
       {"Line   3: The RENAME_FILE action must have two or three arguments (one provided).\n"}},
      {"ini action without argument",
       kHead + "CLEAN_WIN_INI\r\n",
       {"Line   3: The argument for the CLEAN_WIN_INI action was not provided.\n"}},
      {"popup without argument",
       kHead + "show_popup_info \"\"\r\n",
       {"Line   3: The argument for the SHOW_POPUP_INFO action was not provided.\n"}},
      {"value removal without key",
       kHead + "REMOVE_REG_VALUE\r\n",
       {"Line   3: The key argument for the REMOVE_REG_VALUE action was not provided.\n"}},
      {"replace with none",
       kHead + "REPLACE_REG_VALUE\r\n",
       {"Line   3: The REPLACE_REG_VALUE action must have four arguments (none provided).\n"}},
      {"replace with one",
       kHead + "REPLACE_REG_VALUE k\r\n",
       {"Line   3: The REPLACE_REG_VALUE action must have four arguments (one provided).\n"}},
      {"replace with two",
       kHead + "REPLACE_REG_VALUE k n\r\n",
       {"Line   3: The REPLACE_REG_VALUE action must have four arguments (two provided).\n"}},
      {"replace with three",
       kHead + "REPLACE_REG_VALUE k n old\r\n",
       {"Line   3: The REPLACE_REG_VALUE action must have four arguments (three provided).\n"}},
      {"add value with none",
       kHead + "ADD_REG_VALUE\r\n",
       {"Line   3: The ADD_REG_VALUE action must have at least two arguments (none provided).\n"}},
      {"add value with one",
       kHead + "ADD_REG_VALUE HKLM\\X\r\n",
       {"Line   3: The ADD_REG_VALUE action must have at least two arguments (one provided).\n"}},
      {"duplicate name in other case",
       "[MALWARE TR/Agent.imh]\r\nSIGNATURE_FILE AB\r\n\r\n"
       "[MALWARE tr/agent.IMH]\r\nSIGNATURE_FILE CD\r\n",
       {"Line   4: A malware with tr/agent.IMH name has already been specified.\n"}},
      {"duplicate file signature",
       kHead + "[MALWARE c.d]\r\nSIGNATURE_MEM 12\r\nSIGNATURE_FILE ab\r\n",
       {"Line   4: A malware description with the same file signature has already been provided.\n"}},
      {"duplicate memory signature",
       "[MALWARE a.b]\r\nSIGNATURE_MEM 12\r\nSIGNATURE_FILE AB\r\n"
       "[MALWARE c.d]\r\nSIGNATURE_MEM 12\r\nSIGNATURE_FILE CD\r\n",
       {"Line   5: A malware description with the same memory signature has already been provided.\n"}},
      {"duplicate signature of a one-signature block",
       kHead + "[MALWARE c.d]\r\nSIGNATURE_FILE AB\r\nRESTORE_HOSTS\r\n",
       {"Line   4: A malware description with the same file signature has already been provided.\n"}},
      {"unterminated quote, then a grammar error",
       kHead + "RENAME_FILE \"C:\\x y\r\n",
       {"Line   3: An argument starts with \" character, but doesn't contain an \" end character. Word ignored.\n",
        "Line   3: The RENAME_FILE action must have two or three arguments (none provided).\n"}},
      {"blank lines are counted with CR LF",
       "\r\n \r\n[MALWARE a.b]\r\n\t\r\nSIGNATURE_FILE AB\r\n\r\nNOPE\r\n",
       {"Line   7: Invalid action name \"NOPE\".\n"}},
      {"bare line feeds: empty lines are not counted",
       "\n\n[MALWARE a.b]\n\nSIGNATURE_FILE AB\nNOPE\n",
       {"Line   3: Invalid action name \"NOPE\".\n"}},
  };
  for (const auto& row : rows) {
    // A fresh FakeWindows for each row starts with no boxes, so messages cannot leak from one row
    // into the next.
    fake::FakeWindows local;
    os::install(&local);
    const ParseOutcome outcome = parseScript(row.script);
    EXPECT_EQ(outcome.result, 0) << row.name;
    // This covers the rows with a complete first block as well: an error in the second block
    // discards the first.
    EXPECT_TRUE(outcome.descriptions.empty()) << row.name;
    std::vector<std::string> texts;
    // The texts are gathered first and compared as one list below, so a box too many fails the row
    // just like a missing one.
    for (const auto& box : local.messageBoxes()) {
      texts.push_back(toUtf8(box.text));
      EXPECT_EQ(box.owner, 0u) << row.name;
      EXPECT_EQ(box.caption, std::u16string(u"Parse Error")) << row.name;
      EXPECT_EQ(box.type, os::MB_OK) << row.name;
    }
    EXPECT_EQ(texts, row.messages) << row.name;
    // The next row runs on another FakeWindows, so the folders obtained under this one must not be
    // carried over.
    resetFolders();
  }
  // The last row's local no longer exists, so the fixture's own object has to be installed again
  // before anything else asks for the system.
  os::install(&fake);
}

TEST_F(ScriptParserTest, LineNumbersPadToThreeAndGrowBeyond) {
  std::string script;
  for (int i = 0; i < 1233; ++i) script += "\r\n";
  script += "NOPE\r\n";
  EXPECT_EQ(parseScript(script).result, 0);
  EXPECT_EQ(boxTexts(), std::vector<std::string>{"Line 1234: New malware description block must begin.\n"});
}

TEST_F(ScriptParserTest, AcceptsEveryActionForm) {
  // The header shows that the bracket may stand apart from its keyword, and the keywords are
  // written in mixed case on purpose. The first block gives its memory signature before the file
  // signature and the second the other way round; both orders must be accepted.
  const ParseOutcome outcome = parseScript(
      "[ malware Sample.one]\r\n"
      "signature_mem ab12\r\n"
      "Signature_File CDEF\r\n"
      "KILL_PROCESS\r\n"
      "kill_process a.exe \"b c.exe\" \"\" ignored.exe\r\n"
      "RENAME_FILE old.exe new.exe\r\n"
      "RENAME_FILE C:\\d a.exe b.exe further\r\n"
      "CLEAN_SYSTEM_INI one two\r\n"
      "RESTORE_HOSTS words are ignored\r\n"
      "REMOVE_REG_VALUE \"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32\" \"aux2\" aux3\r\n"
      "REPLACE_REG_VALUE HKCU\\K name old new extra\r\n"
      "ADD_REG_VALUE HKLM\\Software\\X Val:DWORD 1\r\n"
      "ADD_REG_VALUE HKLM\\Software\\X :x\r\n"
      "ADD_REG_VALUE HKLM\\Software\\X v:\r\n"
      "ADD_REG_VALUE HKLM\\Software\\X a:b:c\r\n"
      "\r\n"
      "[MALWARE Other.two]\r\n"
      "SIGNATURE_FILE 00\r\n"
      "SIGNATURE_MEM 01\r\n");
  // On failure the boxes are printed, as they hold the parser's own reason. The test has to stop
  // here because the checks below index into the descriptions.
  ASSERT_EQ(outcome.result, 1) << ::testing::PrintToString(boxTexts());
  EXPECT_TRUE(boxTexts().empty());
  ASSERT_EQ(outcome.descriptions.size(), 2u);
  const MalwareDescription& d = outcome.descriptions[0];
  EXPECT_EQ(d.baseName, u"Sample");
  EXPECT_EQ(d.variantName, u"one");
  EXPECT_EQ(d.memorySignature, std::optional<std::string>("ab12")) << "stored as written";
  EXPECT_EQ(d.fileSignature, std::optional<std::string>("CDEF"));
  // One action for each line after the two signatures; the indices below follow the order of those
  // lines.
  ASSERT_EQ(d.actions.size(), 12u);
  using Named = std::map<std::u16string, std::u16string>;
  using List = std::vector<std::u16string>;
  EXPECT_EQ(d.actions[0].code, ActionCode::killProcess);
  // KILL_PROCESS may stand without arguments, unlike RENAME_FILE or CLEAN_WIN_INI, which are
  // rejected without them.
  EXPECT_TRUE(d.actions[0].arguments.empty());
  EXPECT_EQ(d.actions[1].arguments, (List{u"a.exe", u"b c.exe"})) << "an empty quoted word ends the list";
  // With two words, both are file names and no directory is stored at all, rather than an empty
  // one.
  EXPECT_EQ(d.actions[2].named, (Named{{u"old_value", u"old.exe"}, {u"new_value", u"new.exe"}}));
  // A third word changes the meaning of the first, which now becomes the directory. A fourth, here
  // \"further\", is dropped without a message.
  EXPECT_EQ(d.actions[3].named, (Named{{u"directory", u"C:\\d"}, {u"old_value", u"a.exe"}, {u"new_value", u"b.exe"}}));
  EXPECT_EQ(d.actions[4].code, ActionCode::cleanSystemIni);
  // Only the first word counts for this action; \"two\" is dropped.
  EXPECT_EQ(d.actions[4].arguments, List{u"one"});
  EXPECT_EQ(d.actions[5].code, ActionCode::restoreHosts);
  // RESTORE_HOSTS takes nothing, so the words behind it must show up neither in the list nor under
  // a name.
  EXPECT_TRUE(d.actions[5].arguments.empty() && d.actions[5].named.empty());
  EXPECT_EQ(d.actions[6].named,
            (Named{{u"key", u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32"}}));
  // The key goes under its name, and the words after it stay in the list as value names, so both
  // containers are in use for this action.
  EXPECT_EQ(d.actions[6].arguments, (List{u"aux2", u"aux3"}));
  // Exactly four words are used, with the root abbreviation spelled out in the key; the fifth,
  // \"extra\", is dropped.
  EXPECT_EQ(d.actions[7].named, (Named{{u"key", u"HKEY_CURRENT_USER\\K"},
                                       {u"value_name", u"name"},
                                       {u"old_value", u"old"},
                                       {u"new_value", u"new"}}));
  // The second word is split at its colon into value and type: \"Val:DWORD\" gives \"Val\" and
  // \"DWORD\". The third word becomes the data.
  EXPECT_EQ(d.actions[8].named, (Named{{u"key", u"HKEY_LOCAL_MACHINE\\Software\\X"},
                                       {u"value", u"Val"},
                                       {u"data_type", u"DWORD"},
                                       {u"data", u"1"}}));
  // A colon in first place does not split, as no value name would be left, so \":x\" is kept whole
  // and no type is stored. With no third word there is no data entry either.
  EXPECT_EQ(d.actions[9].named, (Named{{u"key", u"HKEY_LOCAL_MACHINE\\Software\\X"}, {u"value", u":x"}}));
  // A colon at the end does split, which leaves a type that is present but empty, unlike the row
  // above where it is absent.
  EXPECT_EQ(d.actions[10].named,
            (Named{{u"key", u"HKEY_LOCAL_MACHINE\\Software\\X"}, {u"value", u"v"}, {u"data_type", u""}}));
  // With several colons the last one splits, so a value name may itself contain colons.
  EXPECT_EQ(d.actions[11].named,
            (Named{{u"key", u"HKEY_LOCAL_MACHINE\\Software\\X"}, {u"value", u"a:b"}, {u"data_type", u"c"}}));
  EXPECT_TRUE(outcome.descriptions[1].actions.empty()) << "two signatures and the end of the text";
}

TEST_F(ScriptParserTest, BlankScriptsGiveNoDescriptions) {
  // A text without a header is a success with nothing in it, whereas a header with nothing behind
  // it is an error.
  for (const char* text : {"", "\r\n\r\n", " \t\r\n\n\n", "\n"}) {
    const ParseOutcome outcome = parseScript(text);
    EXPECT_EQ(outcome.result, 1) << ::testing::PrintToString(text);
    EXPECT_TRUE(outcome.descriptions.empty());
  }
  EXPECT_TRUE(boxTexts().empty());
}

TEST_F(ScriptParserTest, VariantKeepsDotsAndLosesOneBracket) {
  const ParseOutcome outcome = parseScript(
      "[MALWARE TR/Drop.Agent.qna.2]]\r\nSIGNATURE_FILE AB\r\n"
      "[MALWARE x.]\r\nSIGNATURE_FILE CD\r\nSIGNATURE_MEM EF\r\n");
  ASSERT_EQ(outcome.result, 1) << ::testing::PrintToString(boxTexts());
  // The base name ends at the first dot, and all later dots belong to the variant. Of the two
  // closing brackets only the last is taken off, so one stays in the variant.
  EXPECT_EQ(outcome.descriptions[0].baseName, u"TR/Drop");
  EXPECT_EQ(outcome.descriptions[0].variantName, u"Agent.qna.2]");
  // An empty variant is accepted, while an empty base name, as in \".x]\", is rejected.
  EXPECT_EQ(outcome.descriptions[1].variantName, u"") << "a dot at the end gives an empty variant";
}

// ------------------------------------------------------------------ the embedded script

std::u16string embeddedText() { return fromUtf16Le(embeddedScript()); }

// The high half of each byte comes first, so 0xAB gives \"AB\". The digits are capitals, and the
// parser keeps signatures as written, so the embedded script must use capitals too for the
// comparison to hold.
std::string encodeHexForTest(const std::array<std::uint8_t, script_data::kSignatureBytes>& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (std::uint8_t b : bytes) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 15]);
  }
  return text;
}

TEST_F(ScriptParserTest, EmbeddedScriptIsUtf16WithBomAndCrLfLines) {
  const std::u16string text = embeddedText();
  ASSERT_FALSE(text.empty());
  // The byte order mark is still part of the text at this point; the next test cuts it off before
  // parsing.
  EXPECT_EQ(text[0], 0xFEFF);
  std::size_t lines = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'\n') {
      ++lines;
      // The test for i > 0 keeps a line feed in first place from reading in front of the text.
      ASSERT_TRUE(i > 0 && text[i - 1] == u'\r') << "bare line feed at " << i;
    }
  }
  EXPECT_EQ(lines, 161u);
  // The last line is ended as well, so the number of line feeds above equals the number of lines.
  EXPECT_EQ(text.substr(text.size() - 2), u"\r\n");
}

TEST_F(ScriptParserTest, EmbeddedScriptParsesIntoItsThirteenBlocks) {
  // substr(1) drops the byte order mark, which would otherwise be read as part of the first
  // header. The parser is built here directly because its line number is checked after the parse.
  ScriptParser parser(folders(), embeddedText().substr(1));
  ASSERT_EQ(parser.parse(), ParseResult::parsed) << ::testing::PrintToString(boxTexts());
  EXPECT_TRUE(boxTexts().empty());
  EXPECT_EQ(parser.lineNumber(), 162u) << "one above the last of 161 lines";
  const auto& ds = parser.descriptions();
  // Everything below indexes by block, so a different number of blocks must end the test here.
  ASSERT_EQ(ds.size(), 13u);

  // The names stand in script order, and the block indices used further down refer to this list.
  const std::vector<std::u16string> names = {u"TR/Drop.Agent.qna.2",  u"TR/Drop.Agent.qna.1",  u"TR/Agent.imh",
                                             u"TR/Agent.its",         u"TR/PSW.Delf.AH",       u"TR/PSW.Kates.C.25",
                                             u"TR/Spy.Delf.tge",      u"Worm/NetSky.P",        u"TR/Spy.Banker.AATZ",
                                             u"TR/Spy.Banker.AATZ.1", u"TR/Spy.Banker.AATZ.2", u"TR/Spy.Banker.AATZ.3",
                                             u"W32/Induc.A"};
  // Runs through the signature table across all blocks without being reset, so the table must be
  // in script order, with the memory signature ahead of the file signature within a block.
  std::size_t signature = 0;
  for (std::size_t i = 0; i < ds.size(); ++i) {
    const std::string row = toUtf8(names[i]);
    EXPECT_EQ(ds[i].displayName(), names[i]);
    // Blocks 9 and 13, counted from 1, have a signature of each kind; the others have only one for
    // files.
    const bool both = i == 8 || i == 12;
    EXPECT_EQ(ds[i].memorySignature.has_value(), both) << row;
    ASSERT_TRUE(ds[i].fileSignature.has_value()) << row;
    // The texts are those whose bytes the fixtures plant.
    for (const std::optional<std::string>* text : {&ds[i].memorySignature, &ds[i].fileSignature}) {
      if (!*text) continue;
      const auto& planted = script_data::kScriptSignatures[signature++];
      EXPECT_EQ(std::u16string(planted.name), names[i]);
      // Comparing the pointers tells which of the two fields is being looked at, whatever their
      // texts are.
      EXPECT_EQ(planted.memory, text == &ds[i].memorySignature) << row;
      EXPECT_EQ(**text, encodeHexForTest(planted.bytes)) << row;
    }
  }
  // 13 file signatures and 2 memory signatures make 15; an entry left over in the table would show
  // here.
  EXPECT_EQ(signature, script_data::kScriptSignatures.size());
  EXPECT_EQ(ds[2].baseName, u"TR/Agent");
  EXPECT_EQ(ds[2].variantName, u"imh");

  using List = std::vector<std::u16string>;
  // These two words are no folder macros and must come through the parser unchanged.
  const List kill = {u"%infected_processes%"};
  const List infected = {u"%infected_file%"};
  // Blocks 1 and 2.
  for (std::size_t i : {0u, 1u}) {
    const auto& a = ds[i].actions;
    // The index checks that follow need all four actions, so a different count stops the test.
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(a[0].code, ActionCode::removeFile);
    EXPECT_EQ(a[0].arguments, List{u"C:\\WINDOWS\\system32\\sqlsodbc.chm"});
    EXPECT_EQ(a[1].code, ActionCode::removeRegValue);
    EXPECT_EQ(*a[1].namedArgument(u"key"),
              u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32");
    EXPECT_EQ(a[1].arguments, List{u"aux2"});
    EXPECT_EQ(a[2].code, ActionCode::killProcess);
    EXPECT_EQ(a[2].arguments, kill);
    EXPECT_EQ(a[3].arguments, infected);
  }
  // Blocks 3 to 7.
  for (std::size_t i = 2; i < 7; ++i) {
    ASSERT_EQ(ds[i].actions.size(), 2u);
    EXPECT_EQ(ds[i].actions[0].arguments, kill);
    EXPECT_EQ(ds[i].actions[1].code, ActionCode::removeFile);
    EXPECT_EQ(ds[i].actions[1].arguments, infected);
  }
  // Block 8.
  const auto& netsky = ds[7].actions;
  ASSERT_EQ(netsky.size(), 5u);
  // Several paths in one action must stay together in one list, in the order they were written.
  EXPECT_EQ(netsky[2].arguments, (List{u"C:\\WINDOWS\\fvprotect.exe", u"C:\\WINDOWS\\zipped.tmp"}));
  EXPECT_EQ(netsky[3].arguments, (List{u"C:\\WINDOWS\\zip1.tmp", u"C:\\WINDOWS\\zip2.tmp", u"C:\\WINDOWS\\zip3.tmp",
                                       u"C:\\WINDOWS\\base64.tmp", u"C:\\WINDOWS\\userconfig9x.dll"}));
  EXPECT_EQ(netsky[4].code, ActionCode::removeRunReg);
  EXPECT_EQ(netsky[4].arguments, List{u"fvprotect.exe"});
  // Blocks 9 to 12.
  const std::u16string clsid = u"HKEY_CLASSES_ROOT\\CLSID\\{3A4E6FF3-BF59-446E-9DC8-731BCE2F349A}";
  const std::u16string progId = u"HKEY_CLASSES_ROOT\\msupdate.Microsoft Update Service";
  for (std::size_t i = 8; i < 12; ++i) {
    const auto& a = ds[i].actions;
    // The four blocks must carry the same 23 actions: 16 removals of fixed files, the infected
    // file at index 16, then six registry keys at 17 to 22.
    ASSERT_EQ(a.size(), 23u) << toUtf8(names[i]);
    for (std::size_t j = 0; j < 16; ++j) EXPECT_EQ(a[j].code, ActionCode::removeFile);
    // Of the 16 fixed files, only the first and the last two are compared by path; the loop above
    // checks the action code of them all.
    EXPECT_EQ(a[0].arguments, List{u"C:\\WINDOWS\\system32\\amp.ini"});
    EXPECT_EQ(a[14].arguments, List{u"C:\\WINDOWS\\system32\\c__3948.nls"});
    EXPECT_EQ(a[15].arguments, List{u"C:\\WINDOWS\\setup.cmd"});
    EXPECT_EQ(a[16].arguments, infected);
    // Subkeys come before the key that holds them, as with InprocServer32 and ProgID ahead of the
    // class key itself. The comparison by index below keeps that order.
    const std::vector<std::u16string> keys = {
        clsid + u"\\InprocServer32",
        clsid + u"\\ProgID",
        clsid,
        u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects\\"
        u"{3A4E6FF3-BF59-446E-9DC8-731BCE2F349A}",
        progId + u"\\Clsid",
        progId};
    for (std::size_t j = 0; j < keys.size(); ++j) {
      EXPECT_EQ(a[17 + j].code, ActionCode::removeRegKey);
      EXPECT_EQ(a[17 + j].arguments, List{keys[j]});
    }
  }
  // Block 13.
  const auto& induc = ds[12].actions;
  // Two actions for the infected processes and file, then one for each of four Delphi folders.
  ASSERT_EQ(induc.size(), 6u);
  EXPECT_EQ(induc[0].arguments, kill);
  EXPECT_EQ(induc[1].arguments, infected);
  for (int v = 4; v <= 7; ++v) {
    // Folder number v belongs to the action at v - 2: delphi4 is at index 2 and delphi7 at index
    // 5, the last one.
    EXPECT_EQ(induc[v - 2].arguments,
              List{u"C:\\Program Files\\borland\\delphi" + widen(std::to_string(v)) + u"\\lib\\SysConst.dcu"});
  }
}

}  // namespace
}  // namespace purgant::testing
