// Fuzz target for the readers of image headers and base relocations that the memory pass
// applies to bytes read out of other processes: `tools/fuzz.sh memory_headers [seconds]`.
// The native tests link the same function and feed it deterministic random inputs.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/PeImage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace purgant::pe;
  // Exact-size copies, so that a read past the end is a read past an allocation.
  const std::vector<std::uint8_t> image(data, data + size);
  const std::uint32_t imageSize = sizeOfImage(image.data(), image.size());
  const auto lfanew = ntHeadersOffset(image.data(), image.size());
  if (!lfanew || *lfanew >= image.size()) return 0;
  const std::vector<std::uint8_t> nt(image.begin() + *lfanew, image.end());
  const auto headers = libraryHeaders(nt.data(), nt.size());
  if (!headers) return 0;
  // The directory as the pass reads it: bounded by the image, taken whole.
  const std::uint64_t end = static_cast<std::uint64_t>(headers->relocationRva) + headers->relocationSize;
  if (end > image.size() || headers->relocationSize > kMaxRelocationDirectory) return 0;
  const std::vector<std::uint8_t> directory(image.begin() + headers->relocationRva, image.begin() + end);
  const std::uint32_t bound = imageSize ? imageSize : static_cast<std::uint32_t>(image.size());
  const auto targets = relocationTargets(directory.data(), directory.size(), headers->pe32plus, bound);
  if (!targets) return 0;
  FixupList fixups;
  fixups.width = headers->pe32plus ? 8 : 4;
  fixups.actualBase = 0x7FF800000000ull;
  fixups.preferredBase = headers->preferredBase;
  for (std::uint32_t t : *targets) fixups.addresses.push_back(fixups.actualBase + t);
  // Chunks of every size the pass may hand over, at offsets around the fixups.
  for (std::size_t count : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, image.size()}) {
    for (std::size_t at = 0; at < image.size(); at += 4093) {
      const std::size_t n = std::min(count, image.size() - at);
      std::vector<std::uint8_t> chunk(image.begin() + at, image.begin() + at + n);
      revertFixups(chunk.data(), chunk.size(), fixups.actualBase + at, fixups);
    }
  }
  return 0;
}
