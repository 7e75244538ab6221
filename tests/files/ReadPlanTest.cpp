// Bounded work per file: the read plan (every byte of the sections and the entry region at
// most once, in file order), what it still finds, the calls it makes per file, and files
// whose size does not fit in 32 bits.
#include <gtest/gtest.h>

#include "base/Text.h"
#include "files/FilePassRig.h"
#include "scan/ExecutableMatcher.h"
#include "support/CountingOs.h"
#include "support/SilentParts.h"

namespace purgant::testing {
namespace {

struct RawSection {
  std::uint32_t virtualAddress, virtualSize, rawPointer, rawSize;
};

pe::ExecutableHeaders headersOf(const std::vector<RawSection>& sections, std::uint32_t entryRva) {
  pe::ExecutableHeaders h;
  Bytes nt(h.nt.size(), 0), table;
  PeBuilder::put16(nt, pe::kNumberOfSectionsOffset, static_cast<std::uint16_t>(sections.size()));
  PeBuilder::put32(nt, pe::kEntryPointOffset, entryRva);
  std::copy(nt.begin(), nt.end(), h.nt.begin());
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const std::size_t at = i * pe::kSectionHeaderBytes;
    PeBuilder::put32(table, at + pe::kVirtualSizeOffset, sections[i].virtualSize);
    PeBuilder::put32(table, at + pe::kVirtualAddressOffset, sections[i].virtualAddress);
    PeBuilder::put32(table, at + pe::kSizeOfRawDataOffset, sections[i].rawSize);
    PeBuilder::put32(table, at + pe::kPointerToRawDataOffset, sections[i].rawPointer);
  }
  table.resize(sections.size() * pe::kSectionHeaderBytes, 0);
  h.sectionTable = table;
  return h;
}

TEST(ReadPlan, MergesWhatOverlapsAndKeepsFileOrder) {
  struct Row {
    const char* name;
    std::vector<RawSection> sections;
    std::uint32_t entryRva;
    std::vector<ByteRange> plan;
  };
  const std::vector<RawSection> wholeFile(0xFFFF, RawSection{0x1000, 0x1000, 0, 2'621'440});
  const Row rows[] = {
      {"touching sections stay apart, the entry region lies inside the first",
       {{0x1000, 0x3000, 0x400, 0x3000}, {0x4000, 0x1000, 0x3400, 0x1000}},
       0x1000,
       {{0x400, 0x3400}, {0x3400, 0x4400}}},
      {"file order, not table order; empty sections left out",
       {{0x2000, 0x1000, 0x9000, 0x1000}, {0x3000, 0x1000, 0x5000, 0}, {0x1000, 0x1000, 0x400, 0x1000}},
       0x1000,
       {{0x400, 0x1400}, {0x9000, 0xA000}}},
      {"overlapping sections are one range",
       {{0x1000, 0x3000, 0x400, 0x3000}, {0x2000, 0x3000, 0x1400, 0x3000}},
       0x1000,
       {{0x400, 0x4400}}},
      {"0xFFFF sections that each claim the whole file are one range", wholeFile, 0x1000, {{0, 2'621'440}}},
      {"an entry region past a section's raw data extends it",
       {{0x1000, 0x4000, 0x400, 0x200}},
       0x1100,
       {{0x400, 0x500 + kEntryRegionBytes}}},
      {"an entry point in no section reads the first 4,096 bytes, merged with a section there",
       {{0x1000, 0x1000, 0x400, 0x1000}, {0x2000, 0x1000, 0x8000, 0x1000}},
       0x700000,
       {{0, 0x1400}, {0x8000, 0x9000}}},
      {"offsets near 4 GiB do not wrap", {{0x1000, 0x1000, 0xFFFFF000, 0x2000}}, 0x1000, {{0xFFFFF000, 0x100001000}}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(readPlan(headersOf(row.sections, row.entryRva)), row.plan) << row.name;
  }
}

// A scanner over the in-memory Windows with every file call counted.
struct CountedPass {
  explicit CountedPass(const std::vector<Bytes>& signatures) : counting(windows), platform(counting) {
    windows.addDrive(u'C', os::DRIVE_FIXED);
    ControllerParts parts;
    for (const Bytes& s : signatures) parts.detectors.push_back(std::make_unique<SilentDetector>(fileOnly(s)));
    auto owned = std::make_unique<FileScanner>(platform);
    scanner = owned.get();
    parts.scanners.push_back(std::move(owned));
    controller = std::make_unique<ScanController>(sink, counting, std::move(parts));
  }
  std::uint64_t calls(std::string_view name) const {
    for (std::size_t i = 0; i < os::CountingOs::kCallNames.size(); ++i) {
      if (os::CountingOs::kCallNames[i] == name) return counting.calls()[i];
    }
    return 0;
  }
  int scan() { return toInt(scanner->scan(nullptr)); }
  const ScanStatistics& stats() { return controller->statistics(); }

  fake::FakeWindows windows;
  os::CountingOs counting;
  Platform platform;
  SilentSink sink;
  FileScanner* scanner = nullptr;
  std::unique_ptr<ScanController> controller;
};

TEST(ReadPlan, ReadsAHostileSectionTableOnceAndStillFindsTheSignature) {
  // 0xFFFF sections that each claim the whole file (or 3 GB, far past its end), a
  // signature near the end: the file costs one read of its headers and one of its data.
  const Bytes sig = signatureBytes(31);
  for (const std::uint32_t claimed : {0u, 3'000'000'000u}) {
    Bytes image = PeBuilder().section(".text", 0x1000, Bytes(0x1000, 0x90)).entryPoint(0x1000).build();
    PeBuilder::put16(image, PeBuilder::kLfanew + 6, 0xFFFF);
    const std::uint32_t table = PeBuilder().section(".text", 0x1000, {}).sectionTableOffset();
    const std::uint32_t fileSize = table + 0xFFFF * 40 + 0x10000;
    image.resize(fileSize, 0x90);
    for (std::uint32_t i = 0; i < 0xFFFF; ++i) {
      const std::uint32_t h = table + 40 * i;
      PeBuilder::put32(image, h + 8, 0x1000);
      PeBuilder::put32(image, h + 12, 0x1000);
      PeBuilder::put32(image, h + 16, claimed ? claimed : fileSize);
      PeBuilder::put32(image, h + 20, 0);
    }
    plant(image, fileSize - 0x100, sig);
    CountedPass pass({sig});
    pass.windows.addFile(u"C:\\hostile.exe", image);
    EXPECT_EQ(pass.scan(), 1) << claimed;
    EXPECT_LE(pass.windows.bytesRead(), 2ull * fileSize) << claimed;
    EXPECT_LE(pass.calls("read"), 2 + fileSize / kFileChunkStep + 2) << claimed;
  }
}

TEST(ReadPlan, FindsWhatSpansAChunkBoundaryOfMergedSectionsButNotAcrossTouchingOnes) {
  // Chunk boundaries run from the start of each range of the plan: a 1,024-byte signature
  // across the first boundary of two overlapping sections is found; one across the border
  // of two sections that merely touch lies whole in neither and is not.
  const Bytes sig = signatureBytes(32, 1024);
  struct Row {
    const char* name;
    std::uint32_t secondAt;  // the second section's raw offset, relative to the first's
    std::uint32_t sigAt;     // relative to the first section's raw offset
    int found;
  };
  const Row rows[] = {
      {"across the first chunk boundary of overlapping sections", 0x10000, 131072 - 512, 1},
      {"across the border of touching sections", 0x30000, 0x30000 - 512, 0},
  };
  for (const Row& row : rows) {
    PeBuilder builder;
    builder.section(".text", 0x1000, Bytes(0x30000, 0x90)).section(".data", 0x40000, Bytes(0x30000, 0x90));
    builder.entryPoint(0x1000);
    Bytes image = builder.build();
    const std::uint32_t first = builder.rawOffset(0);
    PeBuilder::put32(image, builder.sectionHeaderOffset(1) + 20, first + row.secondAt);
    plant(image, first + row.sigAt, sig);
    CountedPass pass({sig});
    pass.windows.addFile(u"C:\\x.exe", image);
    EXPECT_EQ(pass.scan(), row.found) << row.name;
  }
}

TEST(ReadPlan, AnOrdinaryExecutableCostsOneOpenAndSequentialReads) {
  // Headers from one read, no size query, no seek: the sections follow one another, read in
  // blocks as large as the read buffer.
  PeBuilder small;
  small.section(".text", 0x1000, Bytes(0x30000, 0x90)).section(".data", 0x40000, Bytes(0x8000, 0x90));
  const Bytes app = small.entryPoint(0x1000).build();
  PeBuilder large;
  large.section(".text", 0x1000, Bytes(3 << 20, 0x90)).section(".data", 0x400000, Bytes(0x8000, 0x90));
  const Bytes library = large.entryPoint(0x1000).build();
  ASSERT_LT(app.size(), kFileReadBuffer);
  CountedPass pass({signatureBytes(33)});
  pass.windows.addFile(u"C:\\app.exe", app);
  pass.windows.addFile(u"C:\\library.dll", library);
  pass.windows.addFile(u"C:\\notes.txt", Bytes(5000, 'n'));
  EXPECT_EQ(pass.scan(), 0);
  EXPECT_EQ(pass.stats().files, 3);
  EXPECT_EQ(pass.calls("openFile"), 3u + 3u);  // each file, and each file's stream listing
  EXPECT_EQ(pass.calls("fileLength"), 0u);
  EXPECT_EQ(pass.calls("seek"), 0u);
  // The executables: every byte once; notes.txt: its head.
  EXPECT_EQ(pass.windows.bytesRead(), app.size() + library.size() + kHeadBytes);
  // app.exe: the head, then the rest in one read; library.dll: the head, then reads of the
  // buffer's size less at most a chunk kept in memory; notes.txt: the head.
  static_assert(kFileReadBuffer > kFileChunk);
  const std::size_t perRead = kFileReadBuffer - kFileChunk;
  EXPECT_LE(pass.calls("read"), 2u + 1u + (library.size() + perRead - 1) / perRead + 1u);
  EXPECT_GE(pass.calls("read"), 2u + 1u + (library.size() - kHeadBytes) / kFileReadBuffer + 1u);
}

TEST(ReadPlan, CountsAndExaminesAFileOfFourGibibytesAnd200Bytes) {
  // Its low 32 bits of size (200) are below 312; the whole size is what counts.
  const Bytes sig = signatureBytes(34);
  FilePassRig rig({sig});
  rig.windows().addDrive(u'C', os::DRIVE_FIXED);
  const Bytes image = infectedExecutable(sig);
  rig.windows().addFile(u"C:\\huge.exe", image).zeroTail = (1ull << 32) + 200 - image.size();
  rig.windows().addFile(u"C:\\huge.txt", Bytes(1000, 't')).zeroTail = (1ull << 32) + 200 - 1000;
  EXPECT_EQ(rig.scan(), 1);
  EXPECT_EQ(rig.cleanedPaths(), std::vector<std::u16string>{u"Sig0 C:\\huge.exe"});
  EXPECT_EQ(rig.stats().files, 2);
  // Only the headers and the section are read, not the 4 GiB of zeros behind them.
  EXPECT_LT(rig.windows().bytesRead(), 2u * image.size() + kHeadBytes);
}

TEST(FileScanner, ListsStreamsOnlyOnVolumesThatHaveThem) {
  // A FAT volume or Windows 9x cannot hold streams: no second open per file there.  A
  // volume that cannot be asked is treated as one that can.
  const Bytes sig = signatureBytes(35);
  struct Row {
    const char* name;
    const char* version;
    std::optional<std::uint32_t> flags;
    int found;
  };
  const Row rows[] = {
      {"NTFS", "default", fake::FakeWindows::kNtfsVolumeFlags, 1},
      {"FAT", "default", std::uint32_t{0x6}, 0},
      {"volume not answering", "default", std::nullopt, 1},
      {"Windows 98", "win98", fake::FakeWindows::kNtfsVolumeFlags, 0},
  };
  for (const Row& row : rows) {
    auto windows = std::make_unique<fake::FakeWindows>();
    windows->setVersion(row.version);
    FilePassRig rig({sig}, std::move(windows));
    rig.windows().addDrive(u'C', os::DRIVE_FIXED);
    rig.windows().setVolumeFlags(u'C', row.flags);
    rig.windows().addFile(u"C:\\host.txt", Bytes(400, 'h'));
    rig.windows().addStream(u"C:\\host.txt", u"evil", infectedExecutable(sig));
    EXPECT_EQ(rig.scan(), row.found) << row.name;
    EXPECT_EQ(rig.stats().streams, row.found) << row.name;
    EXPECT_EQ(rig.stats().files, 1) << row.name;
  }
}

}  // namespace
}  // namespace purgant::testing
