// Libraries loaded away from their preferred base are matched as they lie in their file:
// the pass reverts the loader's fixups in each chunk before matching it.
#include <gtest/gtest.h>

#include "memory/MemoryTestKit.h"

namespace purgant::testing {
namespace {

using fake::FakeWindows;

struct Row {
  const char* name;
  bool pe32plus;
  bool library;  // false: the process's main executable
  std::uint64_t preferred;
  std::uint64_t actual;
  std::size_t signatureAt;  // image offset of the signature
  bool found;
};

// A signature of 64 bytes holding, at its offset 28, an absolute address into the image
// (at its preferred base) that the loader fixes up.
void runRow(const Row& row) {
  SCOPED_TRACE(row.name);
  const std::size_t textSize = 0x20000;
  const std::size_t width = row.pe32plus ? 8 : 4;
  const std::size_t fixupAt = row.signatureAt + 28;
  Bytes text(textSize, 0x11);
  Bytes signature = anchoredSignature(64, 8, 77);
  const std::uint64_t pointer = row.preferred + 0x1234;
  for (std::size_t i = 0; i < width; ++i) signature[28 + i] = static_cast<std::uint8_t>(pointer >> (8 * i));
  const std::size_t textRva = LoadedImageBuilder::sectionRva(0);
  std::copy(signature.begin(), signature.end(), text.begin() + (row.signatureAt - textRva));
  LoadedImageBuilder builder;
  builder.pe32plus(row.pe32plus).dll(row.library).imageBase(row.preferred).section(".text", text);
  builder.fixup(static_cast<std::uint32_t>(fixupAt));
  // Other fixups around it, in the same page and the next, as a real library has them.
  builder.fixup(static_cast<std::uint32_t>(fixupAt - 16)).fixup(static_cast<std::uint32_t>(fixupAt + 0x1000));
  const Bytes file = builder.build();
  const Bytes loaded = builder.relocate(file, row.actual);

  FakeWindows w;
  std::vector<fake::FakeModule> modules;
  if (row.library) modules.push_back(module(u"C:\\app.exe", 0x400000, imageOfSize(0x2000)));
  modules.push_back(module(row.library ? u"C:\\lib.dll" : u"C:\\main.exe", row.actual, loaded));
  w.addProcess(4, modules);
  MemoryPass pass(w, signature, false);
  MemoryFindingDetector* d = &pass.detector();
  EXPECT_EQ(pass.run(), 0);
  EXPECT_EQ(d->calls.size(), row.found ? 1u : 0u);
}

TEST(Fixups, RelocatedLibrariesMatchAsInTheirFile) {
  const std::uint64_t high = 0x7FF812340000ull;  // a 64-bit library above 4 GiB
  const Row rows[] = {
      {"PE32 library loaded away", false, true, 0x10000000, 0x00A30000, 0x1400, true},
      {"PE32 library loaded below its base", false, true, 0x60000000, 0x10000000, 0x1400, true},
      {"PE32+ library loaded away", true, true, 0x180000000ull, high, 0x1400, true},
      {"PE32 library at its preferred base", false, true, 0x10000000, 0x10000000, 0x1400, true},
      {"PE32+ library at its preferred base", true, true, 0x180000000ull, 0x180000000ull, 0x1400, true},
      // The fixup straddles the end of the first chunk; the second chunk holds it whole.
      {"PE32 fixup cut by the first chunk's end", false, true, 0x10000000, 0x00A30000, 65536 - 30, true},
      {"PE32+ fixup cut by the first chunk's end", true, true, 0x180000000ull, high, 65536 - 30, true},
      // Main executables are matched exactly as they lie in memory.
      {"relocated main executable", false, false, 0x400000, 0x00A30000, 0x1400, false},
      {"main executable at its base", false, false, 0x400000, 0x400000, 0x1400, true},
  };
  for (const Row& row : rows) runRow(row);
}

TEST(Fixups, BuiltOncePerLibraryAndNotCarriedToTheNext) {
  // Two relocated libraries with different deltas in one process: each chunk is reverted
  // with its own library's fixups.
  FakeWindows w;
  std::vector<fake::FakeModule> modules{module(u"C:\\app.exe", 0x400000, imageOfSize(0x2000))};
  std::vector<std::unique_ptr<Detector>> detectors;
  std::vector<MemoryFindingDetector*> found;
  const std::uint64_t actual[] = {0x00A30000, 0x01B40000};
  for (int i = 0; i < 2; ++i) {
    Bytes text(0x2000, 0x11);
    Bytes signature = anchoredSignature(48, 4, static_cast<std::uint8_t>(90 + i));
    const std::uint32_t pointer = 0x10001000u;
    for (int b = 0; b < 4; ++b) signature[20 + b] = static_cast<std::uint8_t>(pointer >> (8 * b));
    std::copy(signature.begin(), signature.end(), text.begin() + 0x100);
    LoadedImageBuilder builder;
    builder.dll().imageBase(0x10000000).section(".text", text).fixup(0x1000 + 0x100 + 20);
    modules.push_back(module(i ? u"C:\\b.dll" : u"C:\\a.dll", actual[i], builder.relocate(builder.build(), actual[i])));
    MemoryFindingDetector* d = nullptr;
    detectors.push_back(memoryDetector(signature, false, &d));
    found.push_back(d);
  }
  w.addProcess(4, modules);
  MemoryPass pass(w, std::move(detectors));
  EXPECT_EQ(pass.run(), 0);
  EXPECT_EQ(found[0]->calls.size(), 1u);
  EXPECT_EQ(found[1]->calls.size(), 1u);
}

}  // namespace
}  // namespace purgant::testing
