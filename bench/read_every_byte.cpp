// The floor purgant-scan is measured against: a program that reads every byte of every
// regular file below a folder once (no links followed), in 131,072-byte reads, and does
// nothing else with them.
//
//   read_every_byte DIRECTORY
//
// Prints "read every byte: N MB in S s".
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::uint64_t readTree(int folder, std::vector<char>& buffer) {
  std::uint64_t total = 0;
  DIR* d = ::fdopendir(folder);
  if (!d) {
    ::close(folder);
    return 0;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (e->d_type == DT_DIR) {
      const int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) total += readTree(sub, buffer);
    } else if (e->d_type == DT_REG) {
      const int fd = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      ssize_t n = 0;
      while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) total += static_cast<std::uint64_t>(n);
      ::close(fd);
    }
  }
  ::closedir(d);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: read_every_byte DIRECTORY\n");
    return 2;
  }
  const int root = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    std::perror(argv[1]);
    return 2;
  }
  std::vector<char> buffer(131072);
  const auto started = std::chrono::steady_clock::now();
  const std::uint64_t total = readTree(root, buffer);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("read every byte: %.0f MB in %.3f s\n", static_cast<double>(total) / (1024.0 * 1024.0), seconds);
  return 0;
}
