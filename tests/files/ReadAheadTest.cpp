// Reading and matching a file's blocks on other threads (os::ReadAhead, host::ReadPool): the
// same findings in the same order, the same record and the same data read as when the
// scanning thread reads and matches every chunk itself; a stop ends the file; and no read of
// a file is in flight when it is closed (before a hit is cleaned).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "base/Text.h"
#include "files/FilePassRig.h"
#include "os/host/ReadPool.h"
#include "scan/ExecutableMatcher.h"

namespace purgant::testing {
namespace {

// The in-memory Windows with a hook in every positional read, and the reads in flight at
// each close of a file kept.
class WatchedWindows : public fake::FakeWindows {
 public:
  std::int64_t readAt(os::Handle file, std::uint64_t offset, void* buffer, std::size_t count) override {
    inFlight_ += 1;
    if (onReadAt) onReadAt(offset);
    const std::int64_t got = FakeWindows::readAt(file, offset, buffer, count);
    inFlight_ -= 1;
    return got;
  }
  void closeFile(os::Handle file) override {
    if (inFlight_ != 0) readsInFlightAtClose_ += 1;
    FakeWindows::closeFile(file);
  }
  int readsInFlightAtClose() const { return readsInFlightAtClose_; }

  std::function<void(std::uint64_t offset)> onReadAt;

 private:
  std::atomic<int> inFlight_{0};
  std::atomic<int> readsInFlightAtClose_{0};
};

// An executable whose sections (raw data of the given sizes, filled with 0x90) follow one
// another; `plant` puts signatures at offsets into section 0's raw data, or another's.
struct BlockLayout {
  std::vector<std::size_t> sections;
  struct Plant {
    std::size_t section;
    std::size_t offset;
    std::size_t signature;
  };
  std::vector<Plant> plants;
  std::optional<std::size_t> cutAt;    // the file ends here within section 0's raw data
  std::optional<std::size_t> badByte;  // an unreadable byte of section `badSection`
  std::size_t badSection = 0;
};

struct BuiltLayout {
  Bytes image;
  std::optional<std::uint64_t> badByte;
};

BuiltLayout buildLayout(const BlockLayout& layout, const std::vector<Bytes>& signatures) {
  PeBuilder builder;
  std::uint32_t rva = 0x1000;
  for (std::size_t i = 0; i < layout.sections.size(); ++i) {
    builder.section(".s" + std::to_string(i), rva, Bytes(layout.sections[i], 0x90));
    rva += static_cast<std::uint32_t>((layout.sections[i] + 0xFFF) & ~std::size_t{0xFFF});
  }
  builder.entryPoint(0x1000);
  BuiltLayout built{builder.build(), std::nullopt};
  for (const BlockLayout::Plant& p : layout.plants) plant(built.image, builder.rawOffset(p.section) + p.offset, signatures[p.signature]);
  if (layout.cutAt) built.image.resize(builder.rawOffset(0) + *layout.cutAt);
  if (layout.badByte) built.badByte = builder.rawOffset(layout.badSection) + *layout.badByte;
  return built;
}

struct AheadOutcome {
  int result = 0;
  std::vector<std::u16string> cleaned;
  std::vector<std::u16string> notScanned;  // path and error
  double kilobytes = 0;
  std::uint64_t readsAt = 0;
  int readsInFlightAtClose = 0;
};

constexpr std::size_t kAheadChunk = kFileChunk;
constexpr std::size_t kAheadStep = kFileChunkStep;

// The files of each drive, scanned in name order: C: reads everything, D: has bad sectors.
struct AheadRow {
  const char* name;
  BlockLayout layout;
};

AheadOutcome scanAheadTree(const std::vector<AheadRow>& rows, const std::vector<Bytes>& signatures, os::ReadAhead* ahead) {
  auto windows = std::make_unique<WatchedWindows>();
  WatchedWindows& watched = *windows;
  FilePassRig rig(signatures, std::move(windows));
  rig.windows().addDrive(u'C', os::DRIVE_FIXED);
  rig.windows().addDirectory(u"C:\\sub");
  for (const AheadRow& row : rows) {
    const BuiltLayout built = buildLayout(row.layout, signatures);
    std::u16string path = u"C:\\";
    for (const char* c = row.name; *c; ++c) path += static_cast<char16_t>(*c == '/' ? '\\' : *c);
    rig.windows().addFile(path, built.image).badByte = built.badByte;
  }
  rig.scanner().setReadAhead(ahead);
  AheadOutcome out;
  out.result = rig.scan();
  out.cleaned = rig.cleanedPaths();
  for (const NotScannedItem& item : rig.stats().record.notScanned()) {
    out.notScanned.push_back(item.path + u" " + widen(std::to_string(item.error)));
  }
  out.kilobytes = rig.stats().fileKilobytes;
  out.readsAt = rig.windows().readsAt();
  out.readsInFlightAtClose = watched.readsInFlightAtClose();
  return out;
}

TEST(ReadAhead, FindsReportsAndRecordsAsTheScanningThreadDoes) {
  const std::vector<Bytes> sigs{signatureBytes(41), signatureBytes(42)};
  const std::size_t mib = std::size_t{1} << 20;
  // Blocks of two chunks: chunks 0 and 1 in block 0, 2 and 3 in block 1, ...
  const std::vector<AheadRow> intact = {
      {"a_late.exe", {{mib}, {{0, 6 * kAheadStep + 100, 0}}}},
      // Across the end of chunk 1 (and of block 0): whole in chunk 2, the next block's.
      {"b_block_border.exe", {{mib}, {{0, kAheadStep + kAheadChunk - 32, 1}}}},
      // Two signatures: the one earlier in the file is reported, though a thread may match
      // the later block first.
      {"c_twice.exe", {{mib}, {{0, 7 * kAheadStep, 0}, {0, 2 * kAheadStep + 5000, 1}}}},
      // The section's raw data runs past the end of the file: the last, short block.
      {"d_cut.exe", {{mib}, {{0, 4 * kAheadStep + 2000, 0}}, 4 * kAheadStep + 9000}},
      // Sections that touch: each its own chunks, several in one block.
      {"e_touching.exe", {{0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x30000}, {{6, 0x2A000, 1}}}},
      {"f_clean.exe", {{3 * mib + 12345}, {}}},
      {"sub/g_small.exe", {{0x3000}, {{0, 0x100, 0}}}},
      {"sub/h_end.exe", {{mib + 777}, {{0, mib + 777 - 64, 1}}}},
  };
  const std::vector<AheadRow> damaged = {
      // A bad sector in the first section ends it; the second is still read.
      {"a_bad_first.exe", {{mib, mib}, {{1, 3 * kAheadStep, 1}}, std::nullopt, 3 * kAheadStep + 10, 0}},
      // A bad sector before the signature in the same section: not found, noted once.
      {"b_bad_before.exe", {{mib}, {{0, 6 * kAheadStep, 0}}, std::nullopt, 2 * kAheadStep + 10, 0}},
      {"c_after.exe", {{mib}, {{0, 5 * kAheadStep, 0}}}},
  };
  for (const std::vector<AheadRow>* rows : {&intact, &damaged}) {
    const AheadOutcome here = scanAheadTree(*rows, sigs, nullptr);
    EXPECT_EQ(here.readsAt, 0u);
    for (const std::size_t threads : {1u, 3u}) {
      host::ReadPool pool(threads, 2 * kFileChunk);
      const AheadOutcome ahead = scanAheadTree(*rows, sigs, &pool);
      EXPECT_EQ(ahead.result, here.result) << threads;
      EXPECT_EQ(ahead.cleaned, here.cleaned) << threads;
      EXPECT_EQ(ahead.notScanned, here.notScanned) << threads;
      EXPECT_GT(ahead.readsAt, 0u) << threads;
      EXPECT_EQ(ahead.readsInFlightAtClose, 0) << threads;
      // Where every read succeeds the same chunks are matched, so the same data is counted.
      if (rows == &intact) {
        EXPECT_EQ(ahead.kilobytes, here.kilobytes) << threads;
      }
    }
  }
  // What the scanning thread finds by itself, so that the comparison above is no empty one.
  const AheadOutcome intactHere = scanAheadTree(intact, sigs, nullptr);
  EXPECT_EQ(intactHere.cleaned, (std::vector<std::u16string>{
                                    u"Sig0 C:\\a_late.exe", u"Sig1 C:\\b_block_border.exe", u"Sig1 C:\\c_twice.exe",
                                    u"Sig0 C:\\d_cut.exe", u"Sig1 C:\\e_touching.exe", u"Sig0 C:\\sub\\g_small.exe",
                                    u"Sig1 C:\\sub\\h_end.exe"}));
  const AheadOutcome damagedHere = scanAheadTree(damaged, sigs, nullptr);
  EXPECT_EQ(damagedHere.cleaned,
            (std::vector<std::u16string>{u"Sig1 C:\\a_bad_first.exe", u"Sig0 C:\\c_after.exe"}));
  EXPECT_EQ(damagedHere.notScanned, (std::vector<std::u16string>{u"C:\\a_bad_first.exe 23", u"C:\\b_bad_before.exe 23"}));
}

TEST(ReadAhead, AStopEndsTheFileAndTheWalk) {
  // The stop comes while block 1 of a.exe is read; its signature lies in block 3, and b.exe
  // (also infected) comes after it.
  const std::vector<Bytes> sigs{signatureBytes(43)};
  const std::size_t mib = std::size_t{1} << 20;
  for (const std::size_t threads : {1u, 3u}) {
    auto windows = std::make_unique<WatchedWindows>();
    WatchedWindows& watched = *windows;
    FilePassRig rig(sigs, std::move(windows));
    rig.windows().addDrive(u'C', os::DRIVE_FIXED);
    rig.windows().addFile(u"C:\\a.exe", buildLayout({{mib}, {{0, 6 * kAheadStep, 0}}}, sigs).image);
    rig.windows().addFile(u"C:\\b.exe", buildLayout({{mib}, {{0, 100, 0}}}, sigs).image);
    watched.onReadAt = [&](std::uint64_t offset) {
      if (offset >= 2 * kAheadStep) rig.controller().requestStop();
    };
    host::ReadPool pool(threads, 2 * kFileChunk);
    rig.scanner().setReadAhead(&pool);
    EXPECT_EQ(rig.scan(), toInt(ScanResult::stopped)) << threads;
    EXPECT_TRUE(rig.cleanedPaths().empty()) << threads;
    EXPECT_EQ(rig.stats().files, 1) << threads;
    EXPECT_EQ(watched.readsInFlightAtClose(), 0) << threads;
    // Nothing past the block in whose read the stop came is counted as read.
    EXPECT_LE(rig.stats().fileKilobytes, 4.0 * kAheadStep / 1024) << threads;
  }
}

}  // namespace
}  // namespace purgant::testing
