// The tree the file benchmarks scan: the Windows executables installed on this machine
// (Wine's and mingw-w64's DLLs), hard-linked where possible, again and again until the tree
// holds at least 400 MB.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace purgant::bench {

namespace fs = std::filesystem;

inline constexpr std::uintmax_t kMinTreeBytes = 400ull * 1024 * 1024;

inline bool isExecutable(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  char mz[2] = {};
  return in.read(mz, 2) && mz[0] == 'M' && mz[1] == 'Z';
}

// The installed Windows executables the tree is made of.
inline std::vector<fs::path> windowsExecutables() {
  std::vector<fs::path> sources;
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu/wine", "/usr/lib/wine", "/usr/x86_64-w64-mingw32",
                          "/usr/i686-w64-mingw32", "/usr/lib/gcc/x86_64-w64-mingw32"}) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (!it->is_regular_file(ec) || it->is_symlink(ec) || it->file_size(ec) <= 312) continue;
      if (!isExecutable(it->path())) continue;
      sources.push_back(it->path());
    }
  }
  return sources;
}

// Copies (hard-links where the file system allows) the installed Windows executables into
// `root` until the tree holds at least kMinTreeBytes; the bytes written, 0 when there are
// none to copy.
inline std::uintmax_t buildTree(const fs::path& root) {
  const std::vector<fs::path> sources = windowsExecutables();
  if (sources.empty()) return 0;
  std::uintmax_t total = 0;
  for (int copy = 0; total < kMinTreeBytes; ++copy) {
    for (std::size_t i = 0; i < sources.size() && total < kMinTreeBytes; ++i) {
      std::string copyName = "copy", dirName = "d";
      copyName += std::to_string(copy);
      dirName += std::to_string(i % 64);
      const fs::path dir = root / copyName / dirName;
      std::error_code ec;
      fs::create_directories(dir, ec);
      const fs::path target = dir / (std::to_string(i) + "_" + sources[i].filename().string());
      fs::create_hard_link(sources[i], target, ec);
      if (ec) fs::copy_file(sources[i], target, ec);
      if (!ec) total += fs::file_size(target, ec);
    }
  }
  return total;
}

inline std::uintmax_t treeBytes(const fs::path& root) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_symlink(ec) && it->is_regular_file(ec)) total += it->file_size(ec);
  }
  return total;
}

}  // namespace purgant::bench
