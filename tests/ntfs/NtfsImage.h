// Building NTFS images for tests, in the test itself: mkntfs on a file, files and named
// streams written with ntfscp (no mount), and what those tools cannot make (links, flags,
// damage) made through libntfs-3g directly by `ImageEditor`.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/TempTree.h"

namespace purgant::testing {

// The full path of a tool (also in the sbin folders a test's PATH may lack), or empty.
inline std::string findTool(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t end = std::min(path.find(':', at), path.size());
    const std::filesystem::path candidate = std::filesystem::path(path.substr(at, end - at)) / name;
    if (end > at && std::filesystem::exists(candidate)) return candidate.string();
    at = end + 1;
  }
  return {};
}

// Runs a tool quietly (its output into `output` when one is given); true when it succeeds.
inline bool runTool(const std::string& name, const std::string& arguments, const std::filesystem::path& output = {}) {
  const std::string tool = findTool(name);
  if (tool.empty()) return false;
  const std::string to = output.empty() ? "/dev/null" : "'" + output.string() + "'";
  return std::system((tool + " " + arguments + " >" + to + " 2>/dev/null").c_str()) == 0;
}

inline std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// Skips the test, saying which tool is missing, unless all are there.
#define PURGANT_REQUIRE_TOOLS(...)                                                        \
  for (const char* tool_ : {__VA_ARGS__}) {                                               \
    if (::purgant::testing::findTool(tool_).empty()) GTEST_SKIP() << tool_ << " is not installed"; \
  }

// A fresh NTFS volume of `megabytes` in an image file.
inline void makeNtfs(const std::filesystem::path& image, int megabytes) {
  ASSERT_TRUE(runTool("truncate", "-s " + std::to_string(megabytes) + "M " + quoted(image)));
  ASSERT_TRUE(runTool("mkntfs", "-F -Q -q " + quoted(image)));
}

// Writes `bytes` as the file `inVolume` ("/dir/name", folders must exist), or as its named
// stream `stream`.
inline void putFile(const std::filesystem::path& image, const std::filesystem::path& scratch,
                    const std::string& inVolume, const std::vector<std::uint8_t>& bytes,
                    const std::string& stream = {}) {
  const std::filesystem::path source = scratch / "ntfscp-source";
  writeFile(source, bytes);
  const std::string named = stream.empty() ? "" : "-N '" + stream + "' ";
  ASSERT_TRUE(runTool("ntfscp", "-f " + named + quoted(image) + " " + quoted(source) + " '" + inVolume + "'"))
      << inVolume << stream;
}

// Bytes that differ at every position within a few hundred KiB, with `marker` at `at`.
inline std::vector<std::uint8_t> patterned(std::size_t size, std::uint32_t seed, std::size_t at = 0,
                                           const std::string& marker = {}) {
  std::vector<std::uint8_t> out(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  std::copy(marker.begin(), marker.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
  return out;
}

}  // namespace purgant::testing

namespace purgant::testing {

// A 40 MiB disk image with a partition table made by sfdisk ("dos" or "gpt"): partition 1
// of 16 MiB at sector 2048 holding an NTFS volume with /marker.txt, partition 2 of 8 MiB
// after it holding a FAT file system.
inline void makeTwoPartitionDisk(const std::filesystem::path& disk, const std::filesystem::path& scratch,
                                 const std::string& label) {
  const bool gpt = label == "gpt";
  const std::string basicData = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
  const std::string script = "label: " + label + "\nstart=2048, size=32768, type=" + (gpt ? basicData : "7") +
                             "\nstart=36864, size=16384, type=" + (gpt ? basicData : "c") + "\n";
  const std::filesystem::path scriptFile = scratch / "sfdisk-script";
  writeFile(scriptFile, std::vector<std::uint8_t>(script.begin(), script.end()));
  ASSERT_TRUE(runTool("truncate", "-s 40M " + quoted(disk)));
  ASSERT_TRUE(runTool("sfdisk", "--no-reread --no-tell-kernel " + quoted(disk) + " < " + quoted(scriptFile)));
  const std::filesystem::path ntfs = scratch / "part1.img", fat = scratch / "part2.img";
  std::filesystem::remove(fat);  // mkfs.fat -C makes the file
  makeNtfs(ntfs, 16);
  putFile(ntfs, scratch, "/marker.txt", {'m', 'a', 'r', 'k'});
  ASSERT_TRUE(runTool("mkfs.fat", "-C " + quoted(fat) + " 8192"));
  for (const auto& [part, sector] : {std::pair{ntfs, 2048}, std::pair{fat, 36864}}) {
    ASSERT_TRUE(runTool("dd", "if=" + quoted(part) + " of=" + quoted(disk) + " bs=1M oflag=seek_bytes seek=" +
                                  std::to_string(sector * 512) + " conv=notrunc"));
  }
}

}  // namespace purgant::testing
