// The file pass on the real Win32 API under Wine, over the tree that file_pass_bench walks
// natively (./bench.sh maps it to a drive letter), with the same signatures that never match:
//
//   file_pass_wine_bench [drive [name]]        (default D:, "file pass under Wine")
//
// `name` starts every printed line (./bench.sh also times one hostile file with it).
// Every call the pass makes through the seam is counted (os::CountingOs), so the figures
// are what the program does, not estimates.  Prints:
//   file pass under Wine: N s                 wall time of one pass (warm cache, best of three)
//   file pass under Wine files: N             files listed by the walk
//   file pass under Wine calls per file: N    file-system calls through the seam / files listed
//   file pass under Wine calls per file, CALL: N   the same for each kind of call made
#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "control/Platform.h"
#include "control/ScanController.h"
#include "os/win32/Win32Os.h"
#include "scan/FileScanner.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/support/CountingOs.h"
#include "tests/support/SilentParts.h"

#include <windows.h>

using namespace purgant;

int main(int argc, char** argv) {
  const std::string drive = argc > 1 ? argv[1] : "D:";
  const char* name = argc > 2 ? argv[2] : "file pass under Wine";
  os::Win32Os windows;
  os::CountingOs counting(windows);
  Platform platform(counting);
  testing::SilentSink sink;
  ControllerParts parts;
  std::mt19937 rng(4711);
  for (int i = 0; i < 30; ++i) {
    parts.detectors.push_back(
        std::make_unique<testing::SilentDetector>(testing::fileOnly(testing::randomBytes(rng, 64))));
  }
  auto scanner = std::make_unique<FileScanner>(platform);
  FileScanner* fileScanner = scanner.get();
  parts.scanners.push_back(std::move(scanner));
  ScanController controller(sink, counting, std::move(parts));
  const DriveList drives{std::u16string(drive.begin(), drive.end())};

  fileScanner->scan(&drives);  // warms the cache
  double best = 0;
  for (int run = 0; run < 3; ++run) {
    counting.reset();
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    fileScanner->scan(&drives);
    QueryPerformanceCounter(&end);
    const double seconds = static_cast<double>(end.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart);
    if (run == 0 || seconds < best) best = seconds;
  }
  const double files = static_cast<double>(counting.filesListed());
  if (files == 0) {
    std::printf("%s: no files on %s\n", name, drive.c_str());
    return 1;
  }
  std::printf("%s: %.3f s\n", name, best);
  std::printf("%s files: %.0f\n", name, files);
  std::printf("%s calls per file: %.2f\n", name, static_cast<double>(counting.totalCalls()) / files);
  for (std::size_t i = 0; i < os::CountingOs::kCallNames.size(); ++i) {
    if (counting.calls()[i] == 0) continue;
    std::printf("%s calls per file, %s: %.2f\n", name, std::string(os::CountingOs::kCallNames[i]).c_str(),
                static_cast<double>(counting.calls()[i]) / files);
  }
  return 0;
}
