// Damaged executables end quietly: no crash, no endless loop, no read past what the file
// holds, and a signature is still found where the readable part of the file allows.
#include <gtest/gtest.h>

#include <random>

#include "files/FilePassRig.h"

namespace purgant::testing {
namespace {

constexpr std::uint32_t kSigAt = 0x2000;  // in the section, past the first 4,096 bytes of the file

struct Outcome {
  bool hit;
  bool tableRead;
};

Outcome check(FilePassRig& rig, const Bytes& image) {
  rig.windows().addFile(u"C:\\m.exe", image);
  std::vector<const IndexEntry*> matches;
  const int filesBefore = rig.stats().files;
  const int hit = rig.moduleFiles().checkExecutable(rig.controller(), u"C:\\m.exe", matches) ? 1 : 0;
  EXPECT_EQ(static_cast<std::size_t>(hit), matches.size());
  EXPECT_EQ(rig.windows().openHandleCount(), 0u);
  return {hit == 1, rig.stats().files > filesBefore};
}

TEST(MalformedExecutable, EndsQuietlyAndMatchesWhatCanBeRead) {
  const Bytes sig = signatureBytes(21);
  const Bytes base = infectedExecutable(sig, kSigAt);
  const std::uint32_t section = PeBuilder::kLfanew + 24 + 224;  // the one section header
  auto with32 = [&](std::uint32_t at, std::uint32_t v) {
    Bytes b = base;
    PeBuilder::put32(b, at, v);
    return b;
  };
  auto with16 = [&](std::uint32_t at, std::uint16_t v) {
    Bytes b = base;
    PeBuilder::put16(b, at, v);
    return b;
  };
  auto cut = [&](std::size_t size) { return Bytes(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(size)); };
  Bytes shortTable = cut(section + 20);  // the file ends inside the section table...
  plant(shortTable, 0x40, sig);          // ...and its start holds a signature

  struct Row {
    const char* name;
    Bytes image;
    Outcome expected;
  };
  const Row rows[] = {
      {"intact", base, {true, true}},
      {"zero-length file", {}, {false, false}},
      {"311 bytes", cut(311), {false, false}},
      {"no MZ", with16(0, 0x4D5A), {false, false}},
      {"e_lfanew beyond the file", with32(60, 0x100000), {false, false}},
      {"e_lfanew negative", with32(60, 0x80000000), {false, false}},
      {"e_lfanew leaves no room for the NT headers",
       with32(60, static_cast<std::uint32_t>(base.size()) - 100),
       {false, false}},
      {"no PE signature", with32(PeBuilder::kLfanew, 0x00004551), {false, false}},
      {"NumberOfSections 0", with16(PeBuilder::kNumberOfSections, 0), {false, false}},
      {"NumberOfSections 65,535", with16(PeBuilder::kNumberOfSections, 0xFFFF), {true, true}},
      {"SizeOfOptionalHeader 65,535", with16(PeBuilder::kSizeOfOptionalHeader, 0xFFFF), {false, true}},
      {"SizeOfRawData 0xFFFFFFFF", with32(section + 16, 0xFFFFFFFF), {true, true}},
      {"PointerToRawData beyond the end", with32(section + 20, 0x7FFFFFF0), {false, true}},
      {"PointerToRawData near 4 GiB", with32(section + 20, 0xFFFFFF00), {false, true}},
      {"section table cut short", shortTable, {true, true}},
  };
  for (const Row& row : rows) {
    FilePassRig rig({sig});
    const Outcome got = check(rig, row.image);
    EXPECT_EQ(got.hit, row.expected.hit) << row.name;
    EXPECT_EQ(got.tableRead, row.expected.tableRead) << row.name;
    // Never more than a few passes over the file's bytes.
    EXPECT_LE(rig.windows().bytesRead(), 3 * row.image.size() + 8192) << row.name;
  }
}

// Random damage to the headers and section table of a valid executable, and random cuts.
// Deterministic (fixed seed); the sanitizers turn any bad read into a failure.
TEST(MalformedExecutable, SurvivesRandomDamage) {
  const Bytes sig = signatureBytes(22);
  PeBuilder builder;
  Bytes code(0x3000, 0x90);
  plant(code, kSigAt, sig);
  builder.section(".text", 0x1000, code).section(".data", 0x4000, Bytes(0x600, 7)).entryPoint(0x1000);
  const Bytes base = builder.build();
  FilePassRig rig({sig});
  rig.windows().addDrive(u'C', os::DRIVE_FIXED);
  std::mt19937 rng(20261214);
  for (int round = 0; round < 1500; ++round) {
    Bytes image = base;
    const int damage = 1 + static_cast<int>(rng() % 6);
    for (int d = 0; d < damage; ++d) {
      if (image.size() < 4) break;
      const std::uint32_t at =
          static_cast<std::uint32_t>(rng() % std::min<std::size_t>(builder.sizeOfHeaders(), image.size() - 3));
      switch (rng() % 4) {
        case 0: image[at] = static_cast<std::uint8_t>(rng()); break;
        case 1: PeBuilder::put32(image, at & ~3u, rng()); break;
        case 2: PeBuilder::put32(image, at & ~3u, 0xFFFFFFFF - (rng() % 0x10000)); break;
        default: image.resize(image.empty() ? 0 : rng() % image.size()); break;
      }
    }
    if (image.size() > base.size()) image.resize(base.size());
    const std::uint64_t before = rig.windows().bytesRead();
    check(rig, image);
    // The file pass takes the same path, with its own buffer and clean.
    rig.scanner().scanExecutable(u"C:\\m.exe");
    // NumberOfSections bounds the work: at worst every header present reads the file once.
    const std::uint64_t headers = std::max<std::size_t>(image.size(), 1) / 40 + 2;
    EXPECT_LE(rig.windows().bytesRead() - before, 2 * headers * (image.size() + 4096)) << "round " << round;
  }
}

}  // namespace
}  // namespace purgant::testing
