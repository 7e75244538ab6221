// cleanIni, restoreHosts and removeFromHosts on files: where the files are, what is
// written, and that a failure leaves every file as it was.
#include "CleanFixture.h"

namespace purgant::testing {
namespace {

using namespace std::string_literals;

// This is the path of the hosts file with .bak added. On Windows 9x the hosts file lies elsewhere
// and the backup moves with it, so this constant holds only for the NT layout.
constexpr char16_t kBackup[] = u"C:\\WINDOWS\\system32\\drivers\\etc\\hosts.bak";
constexpr char16_t kSystemIni[] = u"C:\\WINDOWS\\system.ini";

using HostsFile = CleanTest;
using IniFile = CleanTest;

// The first line is one that removing badhost must leave alone, and the second is the one it must
// comment out, so a test can tell a selective change from a change to the whole file. The CRLF
// line ends must survive as well.
const std::string kTwoEntries = "127.0.0.1 localhost\r\n10.0.0.1 badhost\r\n";

TEST_F(HostsFile, RestoreKeepsABackupAndCommentsOutEveryEntry) {
  windows.addFile(kHosts, kTwoEntries);
  // The result is a code and not a count: 1 here although two lines change. A failure gives 2, and
  // a hosts file without a matching line gives 7.
  EXPECT_EQ(services->restoreHosts(controller), 1);
  // Each entry gets "# " in front, then an empty line and a fresh localhost entry (with two tabs)
  // are added at the end, so the name localhost still resolves through the file.
  const std::string first = "# 127.0.0.1 localhost\r\n# 10.0.0.1 badhost\r\n\r\n127.0.0.1\t\tlocalhost\r\n";
  EXPECT_EQ(windows.text(kHosts), first);
  EXPECT_EQ(windows.text(kBackup), kTwoEntries);

  // A second run is not a no-op. Lines that are already comments get no second "# " and the empty
  // line stays empty, but the localhost entry added by the first run is commented out in its turn
  // and a new one is added below it.
  EXPECT_EQ(services->restoreHosts(controller), 1);
  EXPECT_EQ(windows.text(kHosts),
            "# 127.0.0.1 localhost\r\n# 10.0.0.1 badhost\r\n\r\n# 127.0.0.1\t\tlocalhost\r\n"
            "\r\n127.0.0.1\t\tlocalhost\r\n");
  EXPECT_EQ(windows.text(kBackup), first) << "the backup holds the first run's result";
  EXPECT_EQ(temporaryFiles(windows), std::vector<std::u16string>{});
}

TEST_F(HostsFile, LivesInTheWindowsDirectoryOnWindows9x) {
  // The version decides the folder: the win98 case uses the Windows directory itself and must not
  // create a file at the NT path. BADHOST matching badhost shows that case is ignored.
  useVersion("win98");
  windows.addFile(u"C:\\WINDOWS\\hosts", kTwoEntries);
  EXPECT_EQ(services->removeFromHosts(controller, u"BADHOST"), 1);
  EXPECT_EQ(windows.text(u"C:\\WINDOWS\\hosts"), "127.0.0.1 localhost\r\n# 10.0.0.1 badhost\r\n");
  EXPECT_EQ(services->restoreHosts(controller), 1);
  EXPECT_TRUE(windows.exists(u"C:\\WINDOWS\\hosts.bak"));
  EXPECT_FALSE(windows.exists(kHosts));
}

TEST_F(HostsFile, RemoveCommentsOutOnlyLinesWhoseAddressOrFirstNameMatches) {
  // A line's first word (the address) and second word (the first name) are compared with the
  // pattern. The indented line shows that leading spaces don't hide the address and stay in place
  // behind the "# ".
  const std::string text = "10.0.0.1 a.example\r\n  10.0.0.1 b.example\r\n10.0.0.2 c.example bad.example\r\n";
  windows.addFile(kHosts, text);
  EXPECT_EQ(services->removeFromHosts(controller, u"bad.example"), 7) << "a third word never counts";
  EXPECT_EQ(windows.text(kHosts), text);
  // One call comments out both lines with this address and still returns 1.
  EXPECT_EQ(services->removeFromHosts(controller, u"10.0.0.1"), 1);
  EXPECT_EQ(windows.text(kHosts),
            "# 10.0.0.1 a.example\r\n#   10.0.0.1 b.example\r\n10.0.0.2 c.example bad.example\r\n");
  EXPECT_FALSE(windows.exists(kBackup)) << "removing lines makes no backup";
}

TEST_F(HostsFile, FailuresLeaveEveryFileAsItWas) {
  EXPECT_EQ(services->restoreHosts(controller), 2) << "no hosts file";
  EXPECT_EQ(services->removeFromHosts(controller, u"x"), 2) << "no hosts file";
  EXPECT_FALSE(windows.exists(kHosts));
  EXPECT_FALSE(windows.exists(kBackup));

  // The file exists now but refuses to be read. This must end before the backup is made, as there
  // is nothing to put into it.
  windows.addFile(kHosts, kTwoEntries).locked = true;
  EXPECT_EQ(services->restoreHosts(controller), 2) << "unreadable hosts file";
  EXPECT_EQ(services->removeFromHosts(controller, u"badhost"), 2) << "unreadable hosts file";
  EXPECT_FALSE(windows.exists(kBackup));
  windows.file(kHosts)->locked = false;

  // The backup is written before the hosts file is touched, so a backup that refuses stops the run
  // with both files unchanged.
  windows.addFile(kBackup, "old backup").locked = true;
  EXPECT_EQ(services->restoreHosts(controller), 2) << "the backup cannot be written";
  windows.file(kBackup)->locked = false;
  EXPECT_EQ(windows.text(kHosts), kTwoEntries);
  EXPECT_EQ(windows.text(kBackup), "old backup");

  // Here the backup succeeds and the step after it fails. The backup has therefore gone from "old
  // backup" to the hosts text, while the hosts file itself is unchanged.
  windows.file(kHosts)->attributes |= os::FILE_ATTRIBUTE_READONLY;
  EXPECT_EQ(services->restoreHosts(controller), 2) << "read-only hosts file";
  EXPECT_EQ(services->removeFromHosts(controller, u"badhost"), 2) << "read-only hosts file";
  EXPECT_EQ(windows.text(kHosts), kTwoEntries);
  EXPECT_EQ(windows.text(kBackup), kTwoEntries) << "the backup was made before the hosts file refused";

  // Assigning the attributes, not adding to them, clears the read-only flag, so the next failure
  // can only come from the name.
  windows.file(kHosts)->attributes = os::FILE_ATTRIBUTE_ARCHIVE;
  windows.setDoubleByteCodePage(true);
  // The result is 2 and not 7: a name that cannot be converted is a failure, not a search that
  // found nothing.
  EXPECT_EQ(services->removeFromHosts(controller, u"b\u00E4d"), 2) << "a name the code page cannot hold";
  EXPECT_EQ(windows.text(kHosts), kTwoEntries);
  EXPECT_EQ(temporaryFiles(windows), std::vector<std::u16string>{});
}

// The new content goes through a temporary made new in the file's own folder under a short
// name: what someone placed under such a name (a file, a link) is neither opened, written
// nor removed, and nothing is left behind, with or without MoveFileExW.
TEST_F(HostsFile, TheReplacementGoesThroughAShortNewTemporaryBesideIt) {
  const std::u16string etc = u"C:\\WINDOWS\\system32\\drivers\\etc\\";
  // Both ways of replacing a file must give the same result, so the whole scenario runs once with
  // MoveFileExW and once without it.
  for (const bool withoutMoveFileEx : {false, true}) {
    SCOPED_TRACE(withoutMoveFileEx ? "Windows 9x: no MoveFileExW" : "MoveFileExW");
    windows.stubMoveFileEx(withoutMoveFileEx);
    // The first pass left badhost commented out, so the file has to be written anew or the second
    // pass would find nothing to change.
    windows.addFile(kHosts, kTwoEntries);
    // These names are taken before the call. A temporary that reused one of them would show up
    // below as changed or missing text.
    const std::u16string planted[] = {etc + u"~pg1.tmp", etc + u"~pg1.old", etc + u"hosts.purgant-new",
                                      etc + u"hosts.purgant-old"};
    for (const std::u16string& path : planted) windows.addFile(path, "someone's file");
    EXPECT_EQ(services->removeFromHosts(controller, u"badhost"), 1);
    EXPECT_EQ(windows.text(kHosts), "127.0.0.1 localhost\r\n# 10.0.0.1 badhost\r\n");
    for (const std::u16string& path : planted) {
      EXPECT_EQ(windows.text(path), "someone's file") << toUtf8(path);
      // The planted files have to go before the folder is searched for temporaries, so that the
      // list can hold only what the call itself left behind.
      windows.deleteFile(path);
    }
    EXPECT_EQ(temporaryFiles(windows), std::vector<std::u16string>{});
  }
}

TEST_F(HostsFile, BinaryAndHugeFilesLoseNothing) {
  // A zero byte ends what the words are read from, but every byte is written back.
  const std::string binary = "10.0.0.1 bad\0tail\n\xFF\xFE\0\x01 bad\n"s;
  windows.addFile(kHosts, binary);
  EXPECT_EQ(services->removeFromHosts(controller, u"bad"), 1);
  // Only one mark is added: the second "bad" stands behind the zero byte, where no words are read
  // any more, yet its bytes come back unchanged.
  EXPECT_EQ(windows.text(kHosts), "# " + binary);
  EXPECT_EQ(services->restoreHosts(controller), 1);
  EXPECT_EQ(windows.text(kBackup), "# " + binary);

  std::string huge;
  // The text grows to just over 3 MiB. The remainder by 250 keeps the last part of the address
  // below 256, while the host names run on and stay unique, so host7 belongs to a single line.
  for (int i = 0; huge.size() < 3 * 1024 * 1024; ++i)
    huge += "10.0.0." + std::to_string(i % 250) + " host" + std::to_string(i) + "\r\n";
  windows.addFile(kHosts, huge);
  EXPECT_EQ(services->removeFromHosts(controller, u"host7"), 1);
  const std::string after = windows.text(kHosts);
  // Two more bytes mean exactly one "# ". Had host7 also matched host70 or host712, the file would
  // have grown by more.
  EXPECT_EQ(after.size(), huge.size() + 2);
  EXPECT_NE(after.find("\r\n# 10.0.0.7 host7\r\n"), std::string::npos);
}

TEST_F(IniFile, EmptiesEntriesThatNameTheFileAndRestoresTheShell) {
  // A match normally empties the entry, as with x= below. The shell entry in [boot] is the
  // exception: it is set to explorer.exe, because Windows would start without a shell if it were
  // empty. The drivers entry does not name the file and stays.
  windows.addFile(kSystemIni,
                  "[boot]\r\nshell=Explorer.exe bad.exe\r\ndrivers=mmsystem.dll\r\n[386Enh]\r\nx=C:\\BAD.EXE\r\n");
  windows.addFile(kWinIni, "[windows]\r\nload=C:\\x\\bad.exe\r\nrun=\r\n");
  // The qualified name is needed because the alias IniFile above hides the enumeration of the same
  // name in the outer namespace.
  EXPECT_EQ(services->cleanIni(controller, u"bad.exe", purgant::IniFile::system), 1);
  EXPECT_EQ(windows.text(kSystemIni), "[boot]\r\nshell=explorer.exe\r\ndrivers=mmsystem.dll\r\n[386Enh]\r\nx=\r\n");
  EXPECT_EQ(services->cleanIni(controller, u"BAD.EXE", purgant::IniFile::win), 1);
  EXPECT_EQ(windows.text(kWinIni), "[windows]\r\nload=\r\nrun=\r\n");
  EXPECT_EQ(services->cleanIni(controller, u"bad.exe", purgant::IniFile::win), 2) << "nothing left to change";
}

TEST_F(IniFile, GivesTwoWhenNothingCanBeDone) {
  const std::string text = "[windows]\r\nload=C:\\bad.exe\r\n";
  windows.addFile(kWinIni, text);
  EXPECT_EQ(services->cleanIni(controller, u"bad.exe", purgant::IniFile::system), 2) << "system.ini is missing";
  EXPECT_EQ(services->cleanIni(controller, u"", purgant::IniFile::win), 2)
      << "an empty pattern would match every entry";
  // The word load occurs in the file only as a key, so a match here would mean that keys are
  // compared too.
  EXPECT_EQ(services->cleanIni(controller, u"load", purgant::IniFile::win), 2) << "keys are not searched";
  windows.file(kWinIni)->attributes |= os::FILE_ATTRIBUTE_READONLY;
  EXPECT_EQ(services->cleanIni(controller, u"bad.exe", purgant::IniFile::win), 2) << "the write fails";
  EXPECT_EQ(windows.text(kWinIni), text);
}

TEST_F(IniFile, SurvivesSectionsLargerThanItsBuffers) {
  std::string text = "[windows]\r\nload=C:\\bad.exe\r\n";
  // The 4000 entries add up to roughly 115,000 bytes within one section, with matching entries
  // before them, after them and in the section that follows.
  for (int i = 0; i < 4000; ++i) text += "key" + std::to_string(i) + "=some value of a key\r\n";
  text += "late=C:\\bad.exe\r\n[next]\r\nrun=C:\\bad.exe\r\n";
  windows.addFile(kWinIni, text);
  EXPECT_EQ(services->cleanIni(controller, u"bad.exe", purgant::IniFile::win), 1);
  const std::string after = windows.text(kWinIni);
  EXPECT_NE(after.find("load=\r\n"), std::string::npos);
  EXPECT_NE(after.find("run=\r\n"), std::string::npos) << "the next section is still examined";
  EXPECT_NE(after.find("key3999=some value of a key\r\n"), std::string::npos) << "no entry is lost";
}

}  // namespace
}  // namespace purgant::testing
