// The file pass on the in-memory Windows: which drives, which files, which bytes, what is
// counted, and where a stop takes effect.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/Report.h"
#include "base/Text.h"
#include "files/FilePassRig.h"

namespace purgant::testing {
namespace {

using fake::FakeWindows;

std::string utf8(const std::u16string& s) { return toUtf8(s); }

// The in-memory Windows starts with C:\WINDOWS, C:\WINDOWS\system32 and C:\TEMP.
constexpr int kPresetDirectories = 3;

std::string joined(const std::vector<std::u16string>& items) {
  std::string out;
  for (const auto& i : items) out += utf8(i) + "|";
  return out;
}

// ------------------------------------------------------------------ bytes that are read

TEST(FileScanner, FindsSignaturesAcrossChunkBoundariesUpTo1024Bytes) {
  // Chunks cover [0, 131072), [130048, 261120), [260096, ...) of a section's raw data.
  struct Row {
    const char* name;
    std::size_t length;
    std::size_t at;  // offset in the section
    bool found;
  };
  const Row rows[] = {
      {"1,024 bytes across the first boundary", 1024, 131072 - 512, true},
      {"1,024 bytes across the second boundary", 1024, 261120 - 512, true},
      {"1,025 bytes ending at the first chunk's end", 1025, 130047, true},
      {"1,026 bytes across the whole overlap", 1026, 130047, false},
      {"2,048 bytes across the whole overlap", 2048, 130000, false},
      {"4,096 bytes inside the second chunk", 4096, 140000, true},
  };
  for (const Row& row : rows) {
    const Bytes sig = signatureBytes(static_cast<std::uint32_t>(row.length + row.at), row.length);
    Bytes data(300000, 0x90);
    std::copy(sig.begin(), sig.end(), data.begin() + static_cast<std::ptrdiff_t>(row.at));
    // The entry region lies inside the section, so the section is one range of the read plan
    // with its own chunk boundaries.
    const Bytes image = PeBuilder().section(".text", 0x1000, data).entryPoint(0x1000).build();
    FilePassRig rig({sig});
    rig.windows().addDrive(u'C', os::DRIVE_FIXED);
    rig.windows().addFile(u"C:\\big.exe", image);
    EXPECT_EQ(rig.scan(), row.found ? 1 : 0) << row.name;
    EXPECT_EQ(rig.stats().infectedFiles, row.found ? 1 : 0) << row.name;
  }
}

TEST(FileScanner, MatchesSectionsFirstThenTheEntryPointRegion) {
  const Bytes a = signatureBytes(1), b = signatureBytes(2), c = signatureBytes(3);
  struct Row {
    const char* name;
    Bytes image;
    std::vector<std::u16string> cleaned;
  };
  std::vector<Row> rows;
  {
    // A hit in the first section ends the file: the second section and the entry region
    // are not matched, and clean runs once.
    Bytes first(0x1000, 0x90), second(0x1000, 0x90);
    plant(first, 0x100, a);
    plant(second, 0x100, b);
    rows.push_back(
        {"first section wins",
         PeBuilder().section(".text", 0x1000, first).section(".data", 0x2000, second).entryPoint(0x2000).build(),
         {u"Sig0 C:\\x.exe"}});
  }
  {
    // The entry point lies in a section whose virtual size exceeds its raw data: the region
    // is read beyond the section's raw bytes, from the file's tail.
    PeBuilder builder;
    builder.section(".text", 0x1000, Bytes(0x200, 0x90), 0x4000).entryPoint(0x1000 + 0x800);
    Bytes image = builder.build();
    plant(image, builder.rawOffset(0) + 0x800, c);
    rows.push_back({"entry point inside a section", image, {u"Sig2 C:\\x.exe"}});
  }
  {
    // Entry point in no section: the region is the first 4,096 bytes of the file.
    PeBuilder builder;
    builder.section(".text", 0x1000, Bytes(0x1000, 0x90)).entryPoint(0x700000);
    Bytes image = builder.build();
    plant(image, 0x300, c);  // between the section table and the first section
    rows.push_back({"entry point outside all sections", image, {u"Sig2 C:\\x.exe"}});
    Bytes far = builder.build();
    plant(far, 0x1800, c);  // past the first 4,096 bytes, in no section's raw data
    rows.push_back({"outside all sections and past the region", far, {}});
  }
  for (const Row& row : rows) {
    FilePassRig rig({a, b, c});
    rig.windows().addDrive(u'C', os::DRIVE_FIXED);
    rig.windows().addFile(u"C:\\x.exe", row.image);
    rig.scan();
    EXPECT_EQ(joined(rig.cleanedPaths()), joined(row.cleaned)) << row.name;
  }
}

TEST(FileScanner, FindsSectionsOfPe32PlusAndOfLongerOptionalHeaders) {
  // The section table follows the optional header whatever its size; reading it at a fixed
  // 248 bytes after e_lfanew would misplace every section of these files.
  const Bytes sig = signatureBytes(4);
  for (const bool plus : {false, true}) {
    for (const std::uint32_t extra : {0u, 16u}) {
      Bytes code(0x3000, 0x90);
      plant(code, 0x2000, sig);
      const Bytes image =
          PeBuilder(plus).extraOptionalHeader(extra).section(".text", 0x1000, code).entryPoint(0x1000).build();
      FilePassRig rig({sig});
      rig.windows().addDrive(u'C', os::DRIVE_FIXED);
      rig.windows().addFile(u"C:\\x.exe", image);
      EXPECT_EQ(rig.scan(), 1) << (plus ? "PE32+" : "PE32") << " with " << extra << " extra header bytes";
    }
  }
}

TEST(FileScanner, MatchesFilesOfMoreThan312BytesAndEveryStream) {
  const Bytes sig = signatureBytes(5);
  FilePassRig rig({sig});
  auto& w = rig.windows();
  w.addDrive(u'C', os::DRIVE_FIXED);
  // 312 bytes: not opened, but its stream is.
  w.addFile(u"C:\\small.txt", Bytes(312, 'x'));
  w.addStream(u"C:\\small.txt", u"evil", infectedExecutable(sig));
  w.addFile(u"C:\\readme.txt", Bytes(313, 'x'));
  // Executables of 312 and 313 bytes whose entry region (the file's start: the section
  // table lies beyond the end) holds a signature: only the longer one is opened.
  Bytes tiny(312, 0);
  tiny[0] = 'M';
  tiny[1] = 'Z';
  PeBuilder::put32(tiny, 60, 0x40);
  PeBuilder::put32(tiny, 0x40, 0x00004550);
  PeBuilder::put16(tiny, 0x40 + 6, 1);  // one section, whose header is cut off
  PeBuilder::put16(tiny, 0x40 + 20, 224);
  PeBuilder::put32(tiny, 0x40 + 40, 0x700000);  // entry point
  plant(tiny, 0xC0, sig);                       // among the data directories
  w.addFile(u"C:\\tiny.exe", tiny);
  tiny.push_back(0);
  w.addFile(u"C:\\tiny313.exe", tiny);
  EXPECT_EQ(rig.scan(), 1);
  EXPECT_EQ(joined(rig.cleanedPaths()), "Sig0 C:\\small.txt:evil|Sig0 C:\\tiny313.exe|");
  EXPECT_EQ(rig.stats().files, 2);
  EXPECT_EQ(rig.stats().streams, 1);
}

// ---------------------------------------------------------------- findings and counters

TEST(FileScanner, CleansStreamFindingsWithTheStreamPathAndCountsThem) {
  const Bytes sig = signatureBytes(6);
  FilePassRig rig({sig});
  auto& w = rig.windows();
  w.addDrive(u'C', os::DRIVE_FIXED);
  w.addFile(u"C:\\dir\\host.exe", cleanExecutable());
  w.addStream(u"C:\\dir\\host.exe", u"one", cleanExecutable());
  w.addStream(u"C:\\dir\\host.exe", u"evil", infectedExecutable(sig));
  w.addFile(u"C:\\dir\\sub\\note.txt", Bytes(2000, 'n'));

  EXPECT_EQ(rig.scan(), 1);
  const auto cleans = rig.cleans();
  ASSERT_EQ(cleans.size(), 1u);
  EXPECT_EQ(utf8(cleans[0].path), "C:\\dir\\host.exe:evil");
  EXPECT_EQ(cleans[0].kind, kFindingInFile);
  EXPECT_EQ(cleans[0].more, 0);
  EXPECT_EQ(cleans[0].processId, 0u);
  // The headers of the infected stream are there for the detector while it cleans.
  EXPECT_TRUE(cleans[0].sectionTablePublished);
  EXPECT_EQ(cleans[0].sectionCount, 1u);
  EXPECT_TRUE(cleans[0].dosHeaderIsMz);

  const ScanStatistics& s = rig.stats();
  EXPECT_EQ(s.files, 2);                             // host.exe and note.txt
  EXPECT_EQ(s.streams, 2);                           // the two streams of host.exe
  EXPECT_EQ(s.directories, kPresetDirectories + 3);  // root, dir, sub
  EXPECT_EQ(s.infectedFiles, 1);
  EXPECT_GT(s.fileKilobytes, 0);
  EXPECT_EQ(rig.sink().text(), "\r\nScanning drive C: ...\r\n");
  EXPECT_EQ(w.openHandleCount(), 0u);
}

TEST(ModuleFileCheck, CollectsHitsWithoutCleaningAndCountsTheFileAsAStream) {
  const Bytes sig = signatureBytes(7);
  FilePassRig rig({sig});
  auto& w = rig.windows();
  w.addFile(u"C:\\app\\mod.dll", infectedExecutable(sig));
  w.addStream(u"C:\\app\\mod.dll", u"one", cleanExecutable());
  w.addStream(u"C:\\app\\mod.dll", u"two", infectedExecutable(sig));
  std::vector<const IndexEntry*> matches;
  rig.moduleFiles().check(rig.controller(), u"C:\\app\\mod.dll", matches);

  ASSERT_EQ(matches.size(), 2u);  // one for the file, one for the infected stream
  EXPECT_EQ(matches[0]->detector->baseName(), u"Sig0");
  EXPECT_TRUE(rig.cleans().empty());
  const ScanStatistics& s = rig.stats();
  EXPECT_EQ(s.files, 3);    // the file and both streams are executables
  EXPECT_EQ(s.streams, 3);  // two streams and one more for the file
  EXPECT_EQ(s.infectedFiles, 0);
  EXPECT_GT(s.fileKilobytes, 0);
  EXPECT_EQ(w.openHandleCount(), 0u);

  // A file that cannot be opened still counts its one stream and nothing else.
  matches.clear();
  w.addFile(u"C:\\app\\locked.dll", infectedExecutable(sig)).locked = true;
  rig.moduleFiles().check(rig.controller(), u"C:\\app\\locked.dll", matches);
  EXPECT_TRUE(matches.empty());
  EXPECT_EQ(s.files, 3);
  EXPECT_EQ(s.streams, 4);
}

TEST(Streams, AreListedLastFirstWithTheirColonAndWithoutTheirType) {
  FilePassRig rig({});
  auto& w = rig.windows();
  w.addFile(u"C:\\f.txt", "data");
  w.addStream(u"C:\\f.txt", u"first", Bytes(10, 1));
  w.addStream(u"C:\\f.txt", u"empty", Bytes{});
  w.addStream(u"C:\\f.txt", u"last", Bytes(5, 2));
  const auto streams = rig.streams().list(u"C:\\f.txt");
  ASSERT_EQ(streams.size(), 2u);  // a stream without data is skipped, and the walk stays in step
  EXPECT_EQ(utf8(streams[0].name), ":last");
  EXPECT_EQ(streams[0].size, 5u);
  EXPECT_EQ(streams[0].kind, os::BACKUP_ALTERNATE_DATA);
  EXPECT_EQ(utf8(streams[1].name), ":first");
  EXPECT_EQ(w.openHandleCount(), 0u);

  w.failBackupRead();
  EXPECT_TRUE(rig.streams().list(u"C:\\f.txt").empty());
  EXPECT_TRUE(rig.streams().list(u"C:\\missing.txt").empty());
  EXPECT_EQ(w.openHandleCount(), 0u);
}

// ------------------------------------------------------------------------------ drives

std::vector<std::u16string> scannedDrives(const std::string& transcript) {
  std::vector<std::u16string> drives;
  const std::string marker = "Scanning drive ";
  for (auto at = transcript.find(marker); at != std::string::npos; at = transcript.find(marker, at + 1)) {
    const auto end = transcript.find(" ...", at);
    drives.push_back(widen(transcript.substr(at + marker.size(), end - at - marker.size())));
  }
  return drives;
}

TEST(FileScanner, ChoosesDrivesAsNamedOrAllFixedOnes) {
  struct Drive {
    char16_t letter;
    std::uint32_t type;
    bool media;
  };
  const std::vector<Drive> mixed = {{u'C', os::DRIVE_FIXED, true},  {u'D', os::DRIVE_FIXED, true},
                                    {u'E', os::DRIVE_CDROM, false}, {u'F', os::DRIVE_REMOVABLE, true},
                                    {u'N', os::DRIVE_REMOTE, true}, {u'R', os::DRIVE_RAMDISK, true}};
  std::vector<Drive> allFixed;
  for (char16_t c = u'A'; c <= u'Z'; ++c) allFixed.push_back({c, os::DRIVE_FIXED, true});
  DriveList all;
  for (char c = 'a'; c <= 'z'; ++c) all.push_back(widen(std::string(1, c) + ":"));
  for (char c = 'A'; c <= 'Z'; ++c) all.push_back(widen(std::string(1, c) + ":"));
  // Upper-case letters repeat the lower-case ones: 26 drives at most, so the table's 50
  // slots never run out.
  const std::vector<std::u16string> eachOnce(all.begin(), all.begin() + 26);

  struct Row {
    const char* name;
    const std::vector<Drive>& system;
    std::optional<DriveList> named;
    std::vector<std::u16string> scanned;
    std::string extra;  // a further line expected in the transcript
  };
  const Row rows[] = {
      {"duplicates once whatever their case, network, RAM and unknown drives silently left out",
       mixed,
       DriveList{u"C:", u"C:", u"c:", u"N:", u"Q:", u"R:", u"f:", u"F:"},
       {u"C:", u"f:"},
       ""},
      {"a CD-ROM without a disc gives the no-media line and the scan goes on",
       mixed,
       DriveList{u"E:", u"C:"},
       {u"E:", u"C:"},
       "\r\nScanning drive E: ...\r\nno media found in drive E:\r\n\r\nScanning drive C: ...\r\n"},
      {"all fixed drives when none is named", mixed, std::nullopt, {u"C:", u"D:"}, ""},
      {"an empty list is no list", mixed, DriveList{}, {u"C:", u"D:"}, ""},
      {"every letter in both cases: each drive once", allFixed, all, eachOnce, ""},
  };
  for (const Row& row : rows) {
    FilePassRig rig({});
    for (const Drive& d : row.system) rig.windows().addDrive(d.letter, d.type, d.media);
    EXPECT_EQ(rig.scan(row.named ? &*row.named : nullptr), 0) << row.name;
    const std::string text = rig.sink().text();
    EXPECT_EQ(joined(scannedDrives(text)), joined(row.scanned)) << row.name;
    EXPECT_LE(rig.scanner().driveTable().size(), kDriveSlots) << row.name;
    if (!row.extra.empty()) {
      EXPECT_NE(text.find(row.extra), std::string::npos) << row.name << ": " << text;
    }
    EXPECT_NE(text.find("\r\nNo malware found on hard drives\r\n\r\n"), std::string::npos) << row.name;
  }
}

// ------------------------------------------------------------------- what is not scanned

TEST(FileScanner, RecordsWhatItCouldNotOpenListOrEnterWithTheSystemsErrorCode) {
  FilePassRig rig({signatureBytes(3)});
  auto& w = rig.windows();
  w.addDrive(u'C', os::DRIVE_FIXED);
  w.addFile(u"C:\\open\\fine.exe", cleanExecutable());
  w.addFile(u"C:\\open\\locked.exe", cleanExecutable()).locked = true;
  w.addFile(u"C:\\open\\small.txt", Bytes(100, 'x')).locked = true;  // too small to match, streams still listed
  w.addFile(u"C:\\denied\\inside.exe", cleanExecutable());
  w.file(u"C:\\denied")->unlistable = true;
  w.addDirectory(u"C:\\junction").attributes |= os::FILE_ATTRIBUTE_REPARSE_POINT;
  EXPECT_EQ(rig.scan(), 0);

  std::vector<std::string> items;
  for (const NotScannedItem& item : rig.stats().record.notScanned()) {
    items.push_back(std::to_string(static_cast<int>(item.kind)) + " " + utf8(item.path) + " " +
                    std::to_string(item.error));
  }
  std::sort(items.begin(), items.end());
  const std::vector<std::string> expected = {
      "0 C:\\open\\locked.exe 32",  // file: sharing violation
      "1 C:\\denied 5",             // folder: access denied
      "2 C:\\junction 0",           // a link not followed
      "3 C:\\open\\locked.exe 32",  // its streams could not be listed either
      "3 C:\\open\\small.txt 32",
  };
  EXPECT_EQ(items, expected);
  // Not scanned, but still counted as the summary always counted them.
  EXPECT_EQ(rig.stats().files, 2);
  EXPECT_EQ(utf8(app::notScannedLine(rig.stats().record)),
            "\r\nNot scanned: 3 files or folders, 0 processes or modules (/JSON lists them).\r\n");

  // Nothing unreadable: no line.
  FilePassRig clean({});
  clean.windows().addDrive(u'C', os::DRIVE_FIXED);
  clean.windows().addFile(u"C:\\fine.exe", cleanExecutable());
  EXPECT_EQ(clean.scan(), 0);
  EXPECT_TRUE(clean.stats().record.notScanned().empty());
  EXPECT_EQ(app::notScannedLine(clean.stats().record), u"");
}

TEST(FileScanner, NamedDrivesOfWhichNoneIsUsableEndWithMinus10AndWriteNothing) {
  FilePassRig rig({});
  rig.windows().addDrive(u'C', os::DRIVE_FIXED);
  rig.windows().addDrive(u'N', os::DRIVE_REMOTE);
  const DriveList named{u"1:", u"ZZ:", u"q:", u"N:"};
  EXPECT_EQ(rig.scan(&named), toInt(ScanResult::noDrive));
  EXPECT_EQ(rig.sink().text(), "");
  EXPECT_EQ(rig.stats().directories, 0);
}

TEST(FileScanner, WithoutTheSystemsDriveListEndsWithMinus10AndWritesNothing) {
  FilePassRig rig({});
  rig.windows().addDrive(u'C', os::DRIVE_FIXED);
  rig.windows().failLogicalDriveStrings();
  EXPECT_EQ(rig.scan(), toInt(ScanResult::noDrive));
  EXPECT_EQ(rig.sink().text(), "");
  // Without fixed drives the pass ends normally.
  FilePassRig none({});
  none.windows().addDrive(u'C', os::DRIVE_CDROM);
  EXPECT_EQ(none.scan(), 0);
  EXPECT_EQ(none.sink().text(), "\r\nNo malware found on hard drives\r\n\r\n");
}

TEST(FileScanner, TimesEveryDriveButTheFloppies) {
  struct Row {
    DriveList named;
    bool timed;
  };
  const Row rows[] = {
      {{u"A:"}, false}, {{u"b:"}, false}, {{u"A:", u"B:"}, false}, {{u"C:"}, true}, {{u"A:", u"C:"}, true}};
  for (const Row& row : rows) {
    FilePassRig rig({});
    auto& w = rig.windows();
    w.addDrive(u'A', os::DRIVE_REMOVABLE);
    w.addDrive(u'B', os::DRIVE_REMOVABLE);
    w.addDrive(u'C', os::DRIVE_FIXED);
    for (char16_t c : {u'A', u'B', u'C'}) w.addFile(std::u16string(1, c) + u":\\f.txt", Bytes(400, 'x'));
    w.setTickStep(7);
    rig.scan(&row.named);
    const double ms = rig.stats().fileScanMilliseconds;
    EXPECT_EQ(ms > 0, row.timed) << joined(row.named) << " took " << ms;
  }
}

TEST(FileScanner, ShowsTheCurrentFileAtMostEvery50Milliseconds) {
  for (const std::uint32_t step : {0u, 25u, 50u}) {
    FilePassRig rig({});
    auto& w = rig.windows();
    w.addDrive(u'C', os::DRIVE_FIXED);
    for (int i = 0; i < 10; ++i) w.addFile(u"C:\\f" + std::u16string(1, static_cast<char16_t>(u'0' + i)), "x");
    w.setTickStep(step);
    rig.scan();
    int shown = 0;
    for (const auto& s : rig.sink().statuses()) shown += s.empty() ? 0 : 1;
    // One tick is read when the drive starts and one per file.
    const int expected = step == 0 ? 1 : step == 25 ? 5 : 10;
    EXPECT_EQ(shown, expected) << "tick step " << step;
    EXPECT_TRUE(rig.sink().statuses().back().empty()) << "the status line is cleared after the drive";
  }
}

// --------------------------------------------------------------------- walking the tree

TEST(FileScanner, SkipsWhatCannotBeOpenedOrListedWithoutAWord) {
  const Bytes sig = signatureBytes(8);
  FilePassRig rig({sig});
  auto& w = rig.windows();
  w.addDrive(u'C', os::DRIVE_FIXED);
  w.addFile(u"C:\\locked.exe", infectedExecutable(sig)).locked = true;
  w.addFile(u"C:\\closed\\inner.exe", infectedExecutable(sig));
  w.file(u"C:\\closed")->unlistable = true;
  w.addFile(u"C:\\deep\\er\\found.exe", infectedExecutable(sig));
  EXPECT_EQ(rig.scan(), 1);
  EXPECT_EQ(joined(rig.cleanedPaths()), "Sig0 C:\\deep\\er\\found.exe|");
  EXPECT_EQ(rig.stats().files, 2);                             // the locked file is counted although it cannot be read
  EXPECT_EQ(rig.stats().directories, kPresetDirectories + 3);  // root, deep, er
  EXPECT_EQ(rig.sink().text(), "\r\nScanning drive C: ...\r\n");
}

TEST(FileScanner, DoesNotEnterReparsePointDirectories) {
  const Bytes sig = signatureBytes(9);
  FilePassRig rig({sig});
  auto& w = rig.windows();
  w.addDrive(u'C', os::DRIVE_FIXED);
  w.addFile(u"C:\\real\\x.exe", infectedExecutable(sig));
  // A junction that shows the same tree again (its target is walked under its real path).
  w.addFile(u"C:\\link\\x.exe", infectedExecutable(sig));
  w.file(u"C:\\link")->attributes |= os::FILE_ATTRIBUTE_REPARSE_POINT;
  // A file that is a reparse point is matched like any other.
  w.addFile(u"C:\\real\\linked.exe", infectedExecutable(sig), os::FILE_ATTRIBUTE_REPARSE_POINT);
  rig.scan();
  EXPECT_EQ(joined(rig.cleanedPaths()), "Sig0 C:\\real\\linked.exe|Sig0 C:\\real\\x.exe|");
  EXPECT_EQ(rig.stats().directories, kPresetDirectories + 2);
}

// Refuses paths of 260 characters or more unless they carry the "\\?\" prefix, as the
// system's ordinary calls do.
class MaxPathWindows : public FakeWindows {
 public:
  static bool tooLong(std::u16string_view path) { return path.size() >= 260 && !path.starts_with(u"\\\\?\\"); }
  os::Handle findFirstFile(std::u16string_view pattern, os::FindData& out) override {
    return tooLong(pattern) ? 0 : FakeWindows::findFirstFile(pattern, out);
  }
  os::Handle openFile(std::u16string_view path, os::OpenMode mode) override {
    return tooLong(path) ? 0 : FakeWindows::openFile(path, mode);
  }
};

TEST(FileScanner, ReachesPathsLongerThan260CharactersThroughTheLongPathPrefix) {
  const Bytes sig = signatureBytes(10);
  FilePassRig rig({sig}, std::make_unique<MaxPathWindows>());
  auto& w = rig.windows();
  w.addDrive(u'C', os::DRIVE_FIXED);
  std::u16string dir = u"C:";
  for (int i = 0; i < 6; ++i) dir += u"\\" + std::u16string(50, static_cast<char16_t>(u'a' + i));
  const std::u16string deep = dir + u"\\deep.exe";
  ASSERT_GT(deep.size(), 300u);
  w.addFile(deep, infectedExecutable(sig));
  w.addStream(deep, u"s", infectedExecutable(sig));
  w.addFile(u"C:\\near.exe", infectedExecutable(sig));
  EXPECT_EQ(rig.scan(), 1);
  EXPECT_EQ(joined(rig.cleanedPaths()),
            "Sig0 \\\\?\\" + utf8(deep) + "|Sig0 \\\\?\\" + utf8(deep) + ":s|Sig0 C:\\near.exe|");
  EXPECT_EQ(rig.stats().directories, kPresetDirectories + 7);
  EXPECT_EQ(reachablePath(u"C:\\short"), u"C:\\short");
}

// ------------------------------------------------------------------------------ stopping

// Requests a stop during the n-th call of the seam and records every call that starts new
// work after it.
class StoppingWindows : public FakeWindows {
 public:
  ScanController* controller = nullptr;
  int stopAt = 0;
  int calls = 0;
  std::vector<std::string> afterStop;  // new listings, entries or files after the stop
  int readsAfterStop = 0;

  void count(const char* what) {
    if (controller && controller->stopRequested()) {
      // The headers of the file at hand may still be read; nothing else may start.
      if (std::string(what) == "read" || std::string(what) == "seek") {
        ++readsAfterStop;
      } else {
        afterStop.push_back(what);
      }
    }
    if (++calls == stopAt && controller) controller->requestStop();
  }
  os::Handle findFirstFile(std::u16string_view p, os::FindData& out) override {
    count("findFirstFile");
    return FakeWindows::findFirstFile(p, out);
  }
  bool findNextFile(os::Handle h, os::FindData& out) override {
    count("findNextFile");
    return FakeWindows::findNextFile(h, out);
  }
  os::Handle openFile(std::u16string_view p, os::OpenMode m) override {
    count("openFile");
    return FakeWindows::openFile(p, m);
  }
  std::int64_t read(os::Handle f, void* b, std::size_t n) override {
    count("read");
    return FakeWindows::read(f, b, n);
  }
  std::int64_t seek(os::Handle f, std::int64_t o, os::SeekOrigin s) override {
    count("seek");
    return FakeWindows::seek(f, o, s);
  }
};

TEST(FileScanner, StopsAtEveryPollingPointWithoutStartingNewWork) {
  const Bytes sig = signatureBytes(11);
  auto plantTree = [&](FakeWindows& w) {
    w.addDrive(u'C', os::DRIVE_FIXED);
    w.addDrive(u'D', os::DRIVE_FIXED);
    // Sections of more than one chunk, a second section, streams, nested directories.
    Bytes big(300000, 0x90);
    w.addFile(u"C:\\a\\big.exe", PeBuilder()
                                     .section(".text", 0x1000, big)
                                     .section(".data", 0x50000, Bytes(0x400, 1))
                                     .entryPoint(0x900000)
                                     .build());
    w.addStream(u"C:\\a\\big.exe", u"s1", cleanExecutable());
    w.addStream(u"C:\\a\\big.exe", u"s2", cleanExecutable());
    w.addFile(u"C:\\a\\b\\c.exe", cleanExecutable());
    w.addFile(u"C:\\z.txt", Bytes(500, 'z'));
    w.addFile(u"D:\\d.exe", infectedExecutable(sig));
  };
  // A full pass first, to know how many seam calls there are.
  int total = 0;
  {
    auto windows = std::make_unique<StoppingWindows>();
    auto* w = windows.get();
    plantTree(*w);
    FilePassRig rig({sig}, std::move(windows));
    EXPECT_EQ(rig.scan(), 1);
    total = w->calls;
  }
  ASSERT_GT(total, 40);
  for (int n = 1; n <= total; ++n) {
    auto windows = std::make_unique<StoppingWindows>();
    auto* w = windows.get();
    plantTree(*w);
    FilePassRig rig({sig}, std::move(windows));
    w->controller = &rig.controller();
    w->stopAt = n;
    EXPECT_EQ(rig.scan(), toInt(ScanResult::stopped)) << "stop at call " << n;
    std::string after;
    for (const auto& a : w->afterStop) after += a + " ";
    EXPECT_EQ(after, "") << "stop at call " << n;
    EXPECT_LE(w->readsAfterStop, 8) << "stop at call " << n;  // MZ, DOS and NT headers, section table
    // A read that was under way when the stop came may still deliver its hit.
    EXPECT_LE(rig.cleans().size(), 1u) << "stop at call " << n;
    EXPECT_EQ(rig.sink().text().find("No malware"), std::string::npos) << "stop at call " << n;
    EXPECT_TRUE(rig.sink().statuses().back().empty()) << "stop at call " << n;
    EXPECT_EQ(w->openHandleCount(), 0u) << "stop at call " << n;
  }
  // A stop before the pass starts: nothing at all is walked.
  {
    auto windows = std::make_unique<StoppingWindows>();
    plantTree(*windows);
    FilePassRig rig({sig}, std::move(windows));
    rig.controller().requestStop();
    EXPECT_EQ(rig.scan(), toInt(ScanResult::stopped));
    EXPECT_EQ(rig.sink().text(), "");
  }
}

// ---------------------------------------------------------------------------- end to end

TEST(FileScanner, RunsAsTheControllersFilePassAndReportsTheNormalEnd) {
  const Bytes sig = signatureBytes(12);
  FilePassRig rig({signatureBytes(13), sig});
  auto& w = rig.windows();
  w.addDrive(u'C', os::DRIVE_FIXED);
  w.addFile(u"C:\\Program Files\\App\\tool.exe", infectedExecutable(sig));
  w.addFile(u"C:\\Program Files\\App\\clean.exe", cleanExecutable());
  const DriveList drives{u"C:"};
  const os::Handle worker = rig.controller().startScan(nullptr, &drives);
  ASSERT_NE(worker, 0u);
  rig.controller().waitForWorker();
  EXPECT_EQ(rig.sink().finishedCodes(), std::vector<int>{0});
  EXPECT_EQ(joined(rig.cleanedPaths()), "Sig1 C:\\Program Files\\App\\tool.exe|");
  EXPECT_EQ(rig.stats().infectedFiles, 1);
  EXPECT_EQ(rig.stats().files, 2);
  // A second scan counts only itself.
  rig.controller().startScan(nullptr, &drives);
  rig.controller().waitForWorker();
  EXPECT_EQ(rig.stats().infectedFiles, 1);
  EXPECT_EQ(rig.stats().files, 2);
}

}  // namespace
}  // namespace purgant::testing
