// Tests over host files: a fresh folder under /tmp (`root_`) for each test, removed after
// it, and the whole-file helpers such tests share.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

namespace purgant::testing {

class TempTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/purgant-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path root_;
};

// Writes `bytes` to `path`, creating its folders.
inline void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Every byte of `path` (nothing when it cannot be read), in large blocks: the tests read
// whole disk images, and a byte at a time that took seconds per image.
inline std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes;
  std::vector<char> block(1 << 20);
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    const auto* begin = reinterpret_cast<const std::uint8_t*>(block.data());
    bytes.insert(bytes.end(), begin, begin + in.gcount());
  }
  return bytes;
}

}  // namespace purgant::testing
