// Executable images as the loader lays them out in a process, built in code: PE32 or
// PE32+, a library or a program, a preferred base, sections and base relocations.
//
// File alignment equals section alignment (4 KiB), so the same bytes serve as the image in
// memory and as its file on disk.  `relocate` does what the loader does to a library placed
// away from its preferred base.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace purgant::testing {

class LoadedImageBuilder {
 public:
  static constexpr std::uint32_t kAlignment = 0x1000;
  static constexpr std::uint32_t kNtOffset = 0x80;

  struct Section {
    std::string name;
    std::vector<std::uint8_t> data;
    std::uint32_t characteristics = 0x60000020;  // code, execute, read
    std::uint32_t rva = 0;                       // set by build()
  };

  LoadedImageBuilder& pe32plus(bool on = true) {
    pe32plus_ = on;
    return *this;
  }
  LoadedImageBuilder& dll(bool on = true) {
    dll_ = on;
    return *this;
  }
  LoadedImageBuilder& imageBase(std::uint64_t base) {
    imageBase_ = base;
    return *this;
  }
  // Relative to the first section's start (the first section begins at 0x1000).
  LoadedImageBuilder& entryPoint(std::uint32_t rva) {
    entryPoint_ = rva;
    return *this;
  }
  LoadedImageBuilder& section(std::string name, std::vector<std::uint8_t> data,
                              std::uint32_t characteristics = 0x60000020) {
    sections_.push_back({std::move(name), std::move(data), characteristics, 0});
    return *this;
  }
  // A fixup (HIGHLOW in PE32, DIR64 in PE32+) at an image offset; the builder emits a
  // .reloc section with one block per page.  The value there must hold an address inside
  // the image at its preferred base for `relocate` to be meaningful.
  LoadedImageBuilder& fixup(std::uint32_t rva) {
    fixups_.push_back(rva);
    return *this;
  }

  // RVA of section `index` in the built image.
  static std::uint32_t sectionRva(std::size_t index) { return kAlignment * static_cast<std::uint32_t>(index + 1); }

  std::vector<std::uint8_t> build() const {
    std::vector<Section> sections = sections_;
    if (!fixups_.empty()) sections.push_back({".reloc", relocationBlocks(), 0x42000040, 0});
    std::uint32_t rva = kAlignment;
    for (auto& s : sections) {
      s.rva = rva;
      rva += align(static_cast<std::uint32_t>(std::max<std::size_t>(s.data.size(), 1)));
    }
    const std::uint32_t sizeOfImage = rva;
    std::vector<std::uint8_t> image(sizeOfImage, 0);
    image[0] = 'M';
    image[1] = 'Z';
    put32(image, 60, kNtOffset);
    const std::size_t nt = kNtOffset;
    image[nt] = 'P';
    image[nt + 1] = 'E';
    put16(image, nt + 4, pe32plus_ ? 0x8664 : 0x014C);
    put16(image, nt + 6, static_cast<std::uint16_t>(sections.size()));
    const std::uint16_t optionalSize = pe32plus_ ? 240 : 224;
    put16(image, nt + 20, optionalSize);
    put16(image, nt + 22, static_cast<std::uint16_t>(0x0102 | (dll_ ? 0x2000 : 0)));
    const std::size_t opt = nt + 24;
    put16(image, opt, pe32plus_ ? 0x20B : 0x10B);
    put32(image, opt + 16, entryPoint_);
    if (pe32plus_) {
      put64(image, opt + 24, imageBase_);
    } else {
      put32(image, opt + 28, static_cast<std::uint32_t>(imageBase_));
    }
    put32(image, opt + 32, kAlignment);  // SectionAlignment
    put32(image, opt + 36, kAlignment);  // FileAlignment
    put16(image, opt + 40, 4);           // operating system version 4.0
    put16(image, opt + 48, 4);           // subsystem version 4.0
    put32(image, opt + 56, sizeOfImage);
    put32(image, opt + 60, kAlignment);  // SizeOfHeaders
    put16(image, opt + 68, 2);           // Windows GUI
    const std::size_t directories = opt + (pe32plus_ ? 112 : 96);
    put32(image, directories - 4, 16);  // NumberOfRvaAndSizes
    if (!fixups_.empty()) {
      const Section& reloc = sections.back();
      put32(image, directories + 5 * 8, reloc.rva);
      put32(image, directories + 5 * 8 + 4, static_cast<std::uint32_t>(reloc.data.size()));
    }
    std::size_t header = opt + optionalSize;
    for (const auto& s : sections) {
      for (std::size_t i = 0; i < 8 && i < s.name.size(); ++i) image[header + i] = static_cast<std::uint8_t>(s.name[i]);
      put32(image, header + 8, static_cast<std::uint32_t>(s.data.size()));          // VirtualSize
      put32(image, header + 12, s.rva);                                             // VirtualAddress
      put32(image, header + 16, align(static_cast<std::uint32_t>(s.data.size())));  // SizeOfRawData
      put32(image, header + 20, s.rva);                                             // PointerToRawData
      put32(image, header + 36, s.characteristics);
      std::copy(s.data.begin(), s.data.end(), image.begin() + s.rva);
      header += 40;
    }
    return image;
  }

  // The loader's work for a library placed at `actualBase` instead of its preferred base:
  // every fixup gets actual - preferred added.
  std::vector<std::uint8_t> relocate(std::vector<std::uint8_t> image, std::uint64_t actualBase) const {
    const std::uint64_t delta = actualBase - imageBase_;
    for (std::uint32_t at : fixups_) {
      if (pe32plus_) {
        put64(image, at, get64(image, at) + delta);
      } else {
        put32(image, at, static_cast<std::uint32_t>(get64(image, at) & 0xFFFFFFFF) + static_cast<std::uint32_t>(delta));
      }
    }
    return image;
  }

  // Checked writes: a write past the end is the test's own mistake and throws (unchecked,
  // GCC 12 at -O2 on i686 also reports a false overflow in the callers).
  static void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
    for (int i = 0; i < 2; ++i) b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
  }
  static void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
  }
  static void put64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
  }
  static std::uint64_t get64(const std::vector<std::uint8_t>& b, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | (at + i < b.size() ? b[at + i] : 0);
    return v;
  }

 private:
  static std::uint32_t align(std::uint32_t n) { return (n + kAlignment - 1) / kAlignment * kAlignment; }

  std::vector<std::uint8_t> relocationBlocks() const {
    std::map<std::uint32_t, std::vector<std::uint16_t>> pages;
    const std::uint16_t type = pe32plus_ ? 10 : 3;
    for (std::uint32_t at : fixups_) {
      pages[at & ~0xFFFu].push_back(static_cast<std::uint16_t>((type << 12) | (at & 0xFFF)));
    }
    std::vector<std::uint8_t> out;
    for (auto& [page, entries] : pages) {
      if (entries.size() % 2) entries.push_back(0);  // type 0 pads the block to 4 bytes
      const std::size_t at = out.size();
      out.resize(at + 8 + 2 * entries.size());
      put32(out, at, page);
      put32(out, at + 4, static_cast<std::uint32_t>(8 + 2 * entries.size()));
      for (std::size_t i = 0; i < entries.size(); ++i) put16(out, at + 8 + 2 * i, entries[i]);
    }
    return out;
  }

  bool pe32plus_ = false;
  bool dll_ = false;
  std::uint64_t imageBase_ = 0x400000;
  std::uint32_t entryPoint_ = kAlignment;
  std::vector<Section> sections_;
  std::vector<std::uint32_t> fixups_;
};

}  // namespace purgant::testing
