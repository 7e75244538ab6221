// The bounded header and relocation readers, and the pass over module images whose
// headers lie: a clear answer every time, never a read outside what was read.
#include <gtest/gtest.h>

#include <random>

#include "memory/MemoryTestKit.h"
#include "support/FuzzEntry.h"

namespace purgant::testing {
namespace {

using fake::FakeWindows;

// The size field is written exactly as given, whatever number of entries follows, so a row can
// claim a block longer or shorter than its bytes. A truthful size is 8 plus 2 per entry: two
// entries make 12.
Bytes block(std::uint32_t page, std::uint32_t size, std::vector<std::uint16_t> entries) {
  Bytes b(8 + 2 * entries.size());
  LoadedImageBuilder::put32(b, 0, page);
  LoadedImageBuilder::put32(b, 4, size);
  for (std::size_t i = 0; i < entries.size(); ++i) LoadedImageBuilder::put16(b, 8 + 2 * i, entries[i]);
  return b;
}

// Blocks are laid end to end without padding, so the next block is reached only through the size
// field of the one before it.
Bytes join(std::vector<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ImageHeaders, SizeOfImageFollowsTheHeaderRule) {
  const Bytes good = imageOfSize(0x1000);
  // Each call patches a fresh copy of the good image, so a row differs from it in one 32-bit field
  // and damage never adds up across rows.
  auto with = [&](std::size_t at, std::uint32_t value) {
    Bytes b = good;
    LoadedImageBuilder::put32(b, at, value);
    return b;
  };
  struct Row {
    const char* name;
    Bytes data;
    std::size_t size;
    std::uint32_t expected;
  };
  // The size is separate from the data so that a row can offer fewer bytes than it holds.
  // SizeOfImage lies 80 bytes into the NT headers at 0x80 and takes bytes 0x80 + 80 to 0x80 + 83:
  // a length of 0x80 + 83 cuts its last byte and gives 0, while 0x80 + 84 is just enough.
  const Row rows[] = {
      {"good", good, good.size(), 0x1000},
      {"no MZ", with(0, 0x00905A4E), good.size(), 0},
      {"e_lfanew below 4", with(60, 3), good.size(), 0},
      {"e_lfanew beyond the data", with(60, 0x2000), good.size(), 0},
      {"e_lfanew near 4 GiB", with(60, 0xFFFFFFF0u), good.size(), 0},
      {"SizeOfImage just past the bytes read", good, 0x80 + 83, 0},
      {"SizeOfImage the last bytes read", good, 0x80 + 84, 0x1000},
      {"no PE signature", with(0x80, 0x0000454E), good.size(), 0},
      {"shorter than an MS-DOS header", good, 63, 0},
      {"SizeOfImage 0", with(0x80 + 80, 0), good.size(), 0},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(pe::sizeOfImage(row.data.data(), row.size), row.expected) << row.name;
  }
  EXPECT_EQ(pe::sizeOfImage(nullptr, 0), 0u);
}

TEST(ImageHeaders, LibraryHeadersOfBothFormats) {
  const Bytes dll32 =
      LoadedImageBuilder().dll().imageBase(0x10000000).section(".text", Bytes(16)).fixup(0x1004).build();
  const Bytes dll64 =
      LoadedImageBuilder().pe32plus().dll().imageBase(0x180000000ull).section(".text", Bytes(16)).fixup(0x1008).build();
  const Bytes exe = LoadedImageBuilder().section(".text", Bytes(16)).build();
  // The reader is handed the NT headers, which the builder puts at 0x80, not the start of the
  // image.
  const auto h32 = pe::libraryHeaders(dll32.data() + 0x80, pe::kNtHeadersRead);
  ASSERT_TRUE(h32);
  EXPECT_FALSE(h32->pe32plus);
  EXPECT_EQ(h32->preferredBase, 0x10000000u);
  // One page of .text at 0x1000 puts .reloc at 0x2000. Its 12 bytes are the 8-byte block header,
  // one entry and one padding entry that rounds the block to a multiple of 4.
  EXPECT_EQ(h32->relocationRva, 0x2000u);
  EXPECT_EQ(h32->relocationSize, 12u);
  const auto h64 = pe::libraryHeaders(dll64.data() + 0x80, pe::kNtHeadersRead);
  ASSERT_TRUE(h64);
  EXPECT_TRUE(h64->pe32plus);
  EXPECT_EQ(h64->preferredBase, 0x180000000ull);
  EXPECT_EQ(h64->relocationRva, 0x2000u);
  EXPECT_FALSE(pe::libraryHeaders(exe.data() + 0x80, pe::kNtHeadersRead)) << "a program is no library";
  EXPECT_FALSE(pe::libraryHeaders(dll32.data() + 0x80, pe::kNtHeadersRead - 1)) << "short read";
  Bytes badMagic = dll32;
  LoadedImageBuilder::put16(badMagic, 0x80 + 24, 0x107);
  EXPECT_FALSE(pe::libraryHeaders(badMagic.data() + 0x80, pe::kNtHeadersRead));
  Bytes fewDirectories = dll32;
  // This field, 92 bytes into the PE32 optional header, counts the data directories. With 5 of
  // them the indexes end at 4, so the relocation directory at index 5 does not exist, even though
  // its bytes are still there.
  LoadedImageBuilder::put32(fewDirectories, 0x80 + 24 + 92, 5);
  EXPECT_FALSE(pe::libraryHeaders(fewDirectories.data() + 0x80, pe::kNtHeadersRead));
}

// An empty list and nullopt are different answers: the first is a valid directory with nothing to
// fix, the second a malformed one, where the targets already read are given up as well.
TEST(ImageHeaders, RelocationDirectoriesAreWalkedWithinTheirBounds) {
  using Targets = std::optional<std::vector<std::uint32_t>>;
  // An entry keeps its type in the top 4 bits and its offset within the page in the low 12, so hl
  // | 0x010 in page 0x2000 means address 0x2010.
  const std::uint16_t hl = 0x3000, d64 = 0xA000, abs = 0x0000;
  struct Row {
    const char* name;
    Bytes directory;
    bool pe32plus;
    Targets expected;
  };
  // All rows use an image of 0x4000 bytes, and a fixup must end within it: HIGHLOW at 0x3FFE would
  // end at 0x4002, DIR64 at 0x3FFC at 0x4004. Near 4 GiB, 0xFFFFFFFE + 4 wraps to 2 in 32 bits, so
  // a bounds check on a wrapped sum would accept it. The odd block has 8 header bytes, one entry
  // and one spare byte, and the walk ends exactly at 11.
  const Row rows[] = {
      {"two blocks, sorted, padding skipped",
       join({block(0x2000, 12, {hl | 0x010, abs}), block(0x1000, 12, {hl | 0xFF0, hl | 0x004})}), false,
       std::vector<std::uint32_t>{0x1004, 0x1FF0, 0x2010}},
      {"PE32+ takes DIR64 and skips HIGHLOW", block(0x1000, 12, {d64 | 0x008, hl | 0x100}), true,
       std::vector<std::uint32_t>{0x1008}},
      {"PE32 takes HIGHLOW and skips DIR64", block(0x1000, 12, {d64 | 0x008, hl | 0x100}), false,
       std::vector<std::uint32_t>{0x1100}},
      {"empty directory", Bytes{}, false, std::vector<std::uint32_t>{}},
      {"truncated block header", Bytes(6, 0), false, std::nullopt},
      {"block longer than the directory", block(0x1000, 16, {hl | 0x004}), false, std::nullopt},
      {"block shorter than its header", block(0x1000, 4, {}), false, std::nullopt},
      {"block size zero", block(0x1000, 0, {hl | 4}), false, std::nullopt},
      {"fixup past the image", block(0x3000, 10, {hl | 0xFFE}), false, std::nullopt},
      {"DIR64 fixup cut by the image end", block(0x3000, 10, {d64 | 0xFFC}), true, std::nullopt},
      {"page address near 4 GiB", block(0xFFFFF000u, 10, {hl | 0xFFE}), false, std::nullopt},
      {"overlapping fixups", block(0x1000, 12, {hl | 0x004, hl | 0x006}), false, std::nullopt},
      {"the same fixup twice", join({block(0x1000, 10, {hl | 4}), block(0x1000, 10, {hl | 4})}), false, std::nullopt},
      {"odd block size keeps walking from its end",
       join({
           block(0x1000, 11, {hl | 4}),
           Bytes{0},
       }),
       false, std::vector<std::uint32_t>{0x1004}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(pe::relocationTargets(row.directory.data(), row.directory.size(), row.pe32plus, 0x4000), row.expected)
        << row.name;
  }
}

TEST(ImageHeaders, RevertingTouchesOnlyFixupsWhollyInsideTheChunk) {
  pe::FixupList f;
  f.width = 4;
  f.actualBase = 0x20000000;
  f.preferredBase = 0x10000000;
  // With a width of 4, the last value covers 0x2000001E to 0x20000021, two bytes beyond the
  // chunk's end at 0x20000020.
  f.addresses = {0x20000000, 0x20000010, 0x2000001E};
  Bytes chunk(0x20, 0);
  LoadedImageBuilder::put32(chunk, 0x10, 0x20001234);
  LoadedImageBuilder::put32(chunk, 0x0, 0x20000000);
  // Pointer, length and address all move by one byte together; the addresses in the list are
  // absolute, so the chunk's address must match its first byte. Only the value at 0x20000010 is
  // whole, and it loses the delta of 0x10000000: 0x20001234 becomes 0x10001234.
  pe::revertFixups(chunk.data() + 1, chunk.size() - 1, 0x20000001, f);  // the first is cut off
  EXPECT_EQ(LoadedImageBuilder::get64(chunk, 0) & 0xFFFFFFFF, 0x20000000u);
  EXPECT_EQ(LoadedImageBuilder::get64(chunk, 0x10) & 0xFFFFFFFF, 0x10001234u);
  EXPECT_EQ(chunk[0x1E], 0);  // the last runs past the end
  EXPECT_EQ(chunk[0x1F], 0);
  pe::revertFixups(chunk.data(), 3, 0x20000000, f);  // shorter than a value: nothing
  EXPECT_EQ(LoadedImageBuilder::get64(chunk, 0) & 0xFFFFFFFF, 0x20000000u);
}

// A relocated library with a real relocation directory, for mutation.
Bytes relocatedLibrary(bool pe32plus, std::uint64_t actual) {
  LoadedImageBuilder b;
  b.pe32plus(pe32plus).dll().imageBase(pe32plus ? 0x180000000ull : 0x10000000).section(".text", Bytes(0x3000, 0x11));
  // The 0x3000 bytes of .text end at 0x4000, where .reloc begins. The 86 fixups fall in three
  // pages and make a directory of 200 bytes.
  for (std::uint32_t at = 0x1000; at < 0x4000; at += 0x90) b.fixup(at);
  return b.relocate(b.build(), actual);
}

TEST(ImageHeaders, PassOverLyingHeadersNeverCrashes) {
  // Bogus headers in memory, each row a library and a main module with the same bytes.
  const Bytes lib = relocatedLibrary(false, 0x00A30000);
  auto with = [&](std::size_t at, std::uint32_t value) {
    Bytes b = lib;
    LoadedImageBuilder::put32(b, at, value);
    return b;
  };
  // Position of the relocation directory's entry in the PE32 headers: signature and file header
  // (24), optional header up to its directories (96), then five entries of 8 bytes. The size
  // follows the address, at dir + 4.
  const std::size_t dir = 0x80 + 24 + 96 + 5 * 8;
  struct Row {
    const char* name;
    Bytes image;
  };
  const Row rows[] = {
      {"no MZ", with(0, 0)},
      {"e_lfanew beyond the image", with(60, 0x7FFFFFF0)},
      {"SizeOfImage 0", with(0x80 + 80, 0)},
      {"SizeOfImage huge", with(0x80 + 80, 0xFFFFFFFF)},
      {"relocation directory truncated", with(dir + 4, 3)},
      {"relocation directory past the image", with(dir, 0x7FFF0000)},
      {"relocation directory oversized", with(dir + 4, pe::kMaxRelocationDirectory + 8)},
      {"relocation block overlapping the next", with(0x4000 + 4, 0x1000)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeWindows w;
    w.addProcess(4, {module(u"C:\\x.exe", 0x400000, row.image), module(u"C:\\x.dll", 0x00A30000, row.image)});
    MemoryPass pass(w);
    EXPECT_EQ(pass.run(), 0);
    // Both modules are counted even when their headers give nothing usable.
    EXPECT_EQ(pass.statistics().modules, 2);
  }
}

TEST(ImageHeaders, RandomDamageToHeadersAndRelocations) {
  // A fixed seed repeats the same damage in every run, so the round number in the trace is enough
  // to reproduce a failure.
  std::mt19937 rng(20091214);
  for (int round = 0; round < 300; ++round) {
    const bool pe32plus = round % 2;
    Bytes image = relocatedLibrary(pe32plus, 0x00A30000);
    // Damage a few bytes of the headers or the relocation directory (.reloc follows .text).
    const int hits = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < hits; ++i) {
      const bool inHeaders = rng() % 2;
      // The directory takes the first 200 of these 0x200 bytes and zeros fill the rest, so some
      // hits land behind it.
      const std::size_t at = inHeaders ? rng() % 0x200 : 0x4000 + rng() % 0x200;
      image[at] = static_cast<std::uint8_t>(rng());
    }
    SCOPED_TRACE(round);
    LLVMFuzzerTestOneInput(image.data(), image.size());
    // The cut is below the image size, so at least the last byte goes, and it may be 0, which
    // tests empty input. The module below is cut at the same place, so its headers can promise
    // more than its memory holds.
    const std::size_t cut = rng() % image.size();
    LLVMFuzzerTestOneInput(image.data(), cut);
    FakeWindows w;
    // An intact program comes first as the main module, so that the damaged image is handled as a
    // library, the kind whose fixups are reverted.
    w.addProcess(4, {module(u"C:\\x.exe", 0x400000, imageOfSize(0x1000)),
                     module(u"C:\\x.dll", 0x00A30000, Bytes(image.begin(), image.begin() + cut))});
    MemoryPass pass(w);
    EXPECT_EQ(pass.run(), 0);
  }
}

}  // namespace
}  // namespace purgant::testing
