// The file pass over a real directory tree on the host (os/host), with a set of file
// signatures that never match, so every executable's sections are read in full.
//
//   file_pass_bench [directory]
//
// Without a directory it builds one of at least 400 MB in /tmp from the Windows executables
// installed on this machine (Wine's and mingw-w64's DLLs), hard-linked where possible, and
// removes it afterwards.  A directory that is missing or empty gets that tree built in it
// and kept (./bench.sh walks the same tree under Wine afterwards).  Prints:
//   file pass files: N             files handed to the matcher
//   file pass read: N MB of M MB    bytes the matcher read, of the tree's total
//   file pass: N MB/s              the tree's total size / wall time (warm cache)
//   file pass time: N s            the wall time
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "BenchTree.h"
#include "control/Platform.h"
#include "control/ScanController.h"
#include "engine/EngineTestSupport.h"
#include "os/offline/OfflineSystem.h"
#include "os/host/HostFilesOn.h"
#include "scan/FileScanner.h"
#include "support/SilentParts.h"

namespace fs = std::filesystem;
using namespace purgant;
using purgant::bench::buildTree;
using purgant::bench::treeBytes;
using purgant::testing::SilentDetector;

int main(int argc, char** argv) {
  fs::path root;
  bool temporary = false;
  std::error_code missing;
  if (argc > 1 && !fs::is_empty(argv[1], missing) && !missing) {
    root = argv[1];
  } else if (argc > 1) {
    root = argv[1];
    fs::create_directories(root, missing);
    if (buildTree(root) == 0) {
      std::fprintf(stderr, "no Windows executables found to build a tree from\n");
      return 1;
    }
  } else {
    char pattern[] = "/tmp/purgant-file-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    root = pattern;
    temporary = true;
    if (buildTree(root) == 0) {
      std::fprintf(stderr, "no Windows executables found to build a tree from; pass a directory\n");
      fs::remove_all(root);
      return 1;
    }
  }
  const std::uintmax_t total = treeBytes(root);

  host::HostFilesOn<offline::OfflineSystem> windows;
  windows.files().mapDrive(u'C', fs::absolute(root).string());
  Platform platform(windows);
  testing::SilentSink sink;
  ControllerParts parts;
  std::mt19937 rng(4711);
  for (int i = 0; i < 30; ++i) {
    parts.detectors.push_back(std::make_unique<SilentDetector>(testing::fileOnly(testing::randomBytes(rng, 64))));
  }
  auto scanner = std::make_unique<FileScanner>(platform);
  FileScanner* fileScanner = scanner.get();
  parts.scanners.push_back(std::move(scanner));
  ScanController controller(sink, windows, std::move(parts));
  const DriveList drives{u"C:"};

  fileScanner->scan(&drives);  // warms the cache
  const auto started = std::chrono::steady_clock::now();
  fileScanner->scan(&drives);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  const ScanStatistics& s = controller.statistics();
  const double totalMb = static_cast<double>(total) / (1024.0 * 1024.0);
  std::printf("file pass files: %d\n", s.files);
  std::printf("file pass read: %.0f MB of %.0f MB\n", s.fileKilobytes / 1024.0, totalMb);
  std::printf("file pass: %.0f MB/s\n", seconds > 0 ? totalMb / seconds : 0.0);
  std::printf("file pass time: %.3f s\n", seconds);
  if (temporary) fs::remove_all(root);
  return 0;
}
