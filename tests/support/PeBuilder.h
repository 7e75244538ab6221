// Minimal Windows executables built in code for tests: PE32 or PE32+, any sections, an
// entry point and, optionally, a base-relocation directory.  Nothing here runs; the files
// only have to look right to code that reads headers.
//
//   auto image = PeBuilder().section(".text", 0x1000, code).entryPoint(0x1000).build();
//
// Layout: DOS header (e_lfanew = 0x80), NT headers, the section table, then the sections'
// raw data in order, each at a multiple of the file alignment (0x200), starting at
// SizeOfHeaders (0x400 unless more is needed).  The offsets below let tests damage a file on
// purpose.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace purgant::testing {

class PeBuilder {
 public:
  static constexpr std::uint32_t kLfanew = 0x80;
  static constexpr std::uint32_t kFileAlignment = 0x200;
  static constexpr std::uint32_t kSectionAlignment = 0x1000;
  static constexpr std::uint32_t kNumberOfSections = kLfanew + 6;
  static constexpr std::uint32_t kSizeOfOptionalHeader = kLfanew + 20;
  static constexpr std::uint32_t kAddressOfEntryPoint = kLfanew + 24 + 16;

  explicit PeBuilder(bool pe32plus = false) : pe32plus_(pe32plus) {}

  // A section at `virtualAddress` whose raw data is `data`; `virtualSize` 0 means data.size().
  PeBuilder& section(std::string name, std::uint32_t virtualAddress, std::vector<std::uint8_t> data,
                     std::uint32_t virtualSize = 0, std::uint32_t characteristics = 0x60000020) {
    sections_.push_back({std::move(name), virtualAddress,
                         virtualSize ? virtualSize : static_cast<std::uint32_t>(data.size()), std::move(data),
                         characteristics});
    return *this;
  }
  PeBuilder& entryPoint(std::uint32_t rva) {
    entryPoint_ = rva;
    return *this;
  }
  // Adds a ".reloc" section with these base-relocation blocks and points data directory 5
  // at it.
  PeBuilder& relocations(std::uint32_t virtualAddress, std::vector<std::uint8_t> blocks) {
    relocIndex_ = static_cast<int>(sections_.size());
    return section(".reloc", virtualAddress, std::move(blocks), 0, 0x42000040);
  }
  // Optional-header bytes beyond the standard size (SizeOfOptionalHeader grows by this).
  PeBuilder& extraOptionalHeader(std::uint32_t bytes) {
    extraOptional_ = bytes;
    return *this;
  }

  std::uint32_t optionalHeaderSize() const { return (pe32plus_ ? 240u : 224u) + extraOptional_; }
  std::uint32_t sectionTableOffset() const { return kLfanew + 24 + optionalHeaderSize(); }
  std::uint32_t sizeOfHeaders() const {
    return std::max<std::uint32_t>(
        0x400, alignUp(sectionTableOffset() + 40 * static_cast<std::uint32_t>(sections_.size()), kFileAlignment));
  }
  // File offset of section i's raw data in the built image.
  std::uint32_t rawOffset(std::size_t index) const {
    std::uint32_t at = sizeOfHeaders();
    for (std::size_t i = 0; i < index; ++i)
      at += alignUp(static_cast<std::uint32_t>(sections_[i].data.size()), kFileAlignment);
    return at;
  }
  // File offset of section i's header.
  std::uint32_t sectionHeaderOffset(std::size_t index) const {
    return sectionTableOffset() + 40 * static_cast<std::uint32_t>(index);
  }

  std::vector<std::uint8_t> build() const {
    std::vector<std::uint8_t> out(rawOffset(sections_.size()), 0);
    out[0] = 'M';
    out[1] = 'Z';
    put32(out, 60, kLfanew);
    put32(out, kLfanew, 0x00004550);
    put16(out, kLfanew + 4, pe32plus_ ? 0x8664 : 0x14C);
    put16(out, kLfanew + 6, static_cast<std::uint16_t>(sections_.size()));
    put16(out, kLfanew + 20, static_cast<std::uint16_t>(optionalHeaderSize()));
    put16(out, kLfanew + 22, pe32plus_ ? 0x0022 : 0x0102);
    const std::uint32_t opt = kLfanew + 24;
    put16(out, opt, pe32plus_ ? 0x20B : 0x10B);
    put32(out, opt + 16, entryPoint_);
    std::uint32_t imageSize = kSectionAlignment;
    for (const auto& s : sections_)
      imageSize = std::max(imageSize, alignUp(s.virtualAddress + s.virtualSize, kSectionAlignment));
    if (pe32plus_) {
      put32(out, opt + 24, 0x00400000);  // ImageBase (low half)
    } else {
      put32(out, opt + 28, 0x00400000);
    }
    put32(out, opt + 32, kSectionAlignment);
    put32(out, opt + 36, kFileAlignment);
    put16(out, opt + 40, 4);  // MajorOperatingSystemVersion
    put16(out, opt + 48, 4);  // MajorSubsystemVersion
    put32(out, opt + 56, imageSize);
    put32(out, opt + 60, sizeOfHeaders());
    put16(out, opt + 68, 2);  // Subsystem: GUI
    const std::uint32_t directories = opt + (pe32plus_ ? 112 : 96);
    put32(out, directories - 4, 16);  // NumberOfRvaAndSizes
    if (relocIndex_ >= 0) {
      const auto& r = sections_[static_cast<std::size_t>(relocIndex_)];
      put32(out, directories + 5 * 8, r.virtualAddress);
      put32(out, directories + 5 * 8 + 4, static_cast<std::uint32_t>(r.data.size()));
    }
    for (std::size_t i = 0; i < sections_.size(); ++i) {
      const auto& s = sections_[i];
      const std::uint32_t h = sectionHeaderOffset(i);
      for (std::size_t c = 0; c < 8 && c < s.name.size(); ++c) out[h + c] = static_cast<std::uint8_t>(s.name[c]);
      put32(out, h + 8, s.virtualSize);
      put32(out, h + 12, s.virtualAddress);
      put32(out, h + 16, alignUp(static_cast<std::uint32_t>(s.data.size()), kFileAlignment));
      put32(out, h + 20, s.data.empty() ? 0 : rawOffset(i));
      put32(out, h + 36, s.characteristics);
      std::copy(s.data.begin(), s.data.end(), out.begin() + rawOffset(i));
    }
    return out;
  }

  static void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
    if (b.size() < at + 2) b.resize(at + 2, 0);
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  static void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4, 0);
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  static std::uint32_t alignUp(std::uint32_t v, std::uint32_t a) { return (v + a - 1) / a * a; }

 private:
  struct Section {
    std::string name;
    std::uint32_t virtualAddress;
    std::uint32_t virtualSize;
    std::vector<std::uint8_t> data;
    std::uint32_t characteristics;
  };
  bool pe32plus_;
  std::uint32_t entryPoint_ = 0;
  std::uint32_t extraOptional_ = 0;
  int relocIndex_ = -1;
  std::vector<Section> sections_;
};

// Copies `bytes` into `image` at `at`, growing it when needed.
inline void plant(std::vector<std::uint8_t>& image, std::size_t at, const std::vector<std::uint8_t>& bytes) {
  if (image.size() < at + bytes.size()) image.resize(at + bytes.size(), 0);
  std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace purgant::testing
