// Private-profile (INI) files through the seam, as win.ini and system.ini are cleaned.
#include "ContractTest.h"

namespace purgant::contract {
namespace {

// The raw form of a profile list: each string NUL-terminated, then one more NUL.
std::u16string list(std::initializer_list<const char16_t*> items) {
  std::u16string out;
  for (const char16_t* item : items) {
    out += item;
    out += u'\0';
  }
  out += u'\0';
  return out;
}

TEST_F(OsContract, ProfileSectionsReadFromAnAnsiIniFile) {
  std::u16string ini = path("system.ini");
  writeFile(ini, "[boot]\r\nshell=Explorer.exe\r\nscrnsave.exe=\r\n\r\n[386Enh]\r\nwoafont=dosapp.fon\r\n");

  std::u16string buffer;
  std::uint32_t count = os().getPrivateProfileSectionNames(ini, 32767, buffer);
  EXPECT_EQ(buffer, list({u"boot", u"386Enh"}));
  EXPECT_EQ(count, buffer.size() - 1) << "the count leaves out the final NUL";

  count = os().getPrivateProfileSection(u"boot", ini, 32767, buffer);
  EXPECT_EQ(buffer, list({u"shell=Explorer.exe", u"scrnsave.exe="}));
  EXPECT_EQ(count, buffer.size() - 1) << "the count leaves out the final NUL";
  EXPECT_EQ(os().getPrivateProfileSection(u"BOOT", ini, 32767, buffer), count) << "section names ignore case";

  EXPECT_EQ(os().getPrivateProfileSection(u"missing", ini, 32767, buffer), 0u);
  EXPECT_EQ(os().getPrivateProfileSectionNames(path("missing.ini"), 32767, buffer), 0u);

  // A buffer too small for the list: the last string is cut, the list stays terminated and
  // the count is the capacity less two.
  count = os().getPrivateProfileSectionNames(ini, 8, buffer);
  EXPECT_EQ(count, 6u);
  EXPECT_EQ(buffer, std::u16string(u"boot\0"
                                   u"3\0\0",
                                   8));
}

TEST_F(OsContract, ProfileStringsWrittenCreateTheFileAndReplaceValues) {
  // Not named win.ini: the system may map that name to the registry.
  std::u16string ini = path("app.ini");
  ASSERT_TRUE(os().writePrivateProfileString(u"windows", u"load", u"evil.exe", ini));
  ASSERT_TRUE(os().writePrivateProfileString(u"windows", u"run", u"", ini));
  ASSERT_TRUE(os().writePrivateProfileString(u"windows", u"load", u"", ini));
  ASSERT_TRUE(os().writePrivateProfileString(u"other", u"key", u"value", ini));

  std::u16string buffer;
  os().getPrivateProfileSectionNames(ini, 32767, buffer);
  EXPECT_EQ(buffer, list({u"windows", u"other"}));
  os().getPrivateProfileSection(u"windows", ini, 32767, buffer);
  EXPECT_EQ(buffer, list({u"load=", u"run="}));

  std::optional<std::string> text = readFile(ini);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("[windows]"), std::string::npos) << "written as 8-bit text: " << *text;
  EXPECT_NE(text->find("key=value"), std::string::npos) << *text;
}

}  // namespace
}  // namespace purgant::contract
