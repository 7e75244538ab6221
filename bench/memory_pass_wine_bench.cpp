// One full memory pass over the processes of the running (Wine) system, on the real Win32
// API, with the built-in signatures: prints "memory pass under Wine: N s" (wall time of the
// pass, the best of three) and what the pass read.  ./bench.sh runs it in a fresh prefix.
#include <cstdio>
#include <memory>
#include <string>

#include "control/Platform.h"
#include "control/ScanController.h"
#include "engine/BuiltInSignatures.h"
#include "os/win32/Win32Os.h"
#include "scan/MemoryScanner.h"
#include "tests/engine/EngineTestSupport.h"

#include <windows.h>

namespace {

using namespace purgant;

class QuietSink : public ReportSink {
 public:
  void showInfo(const char16_t*, int) override {}
  void writeFinding(const char16_t*, const char16_t*, int) override {}
  void write(const char16_t*, int) override {}
  void setStatus(const char16_t*, int) override {}
  void scanFinished(int) override {}
};

}  // namespace

int main() {
  os::Win32Os os;
  Platform platform(os);
  QuietSink sink;
  ControllerParts parts;
  for (const SignatureValues& v : {kSoberJSignatures, kSoberPSignatures, kSoberYSignatures, kStanitSignatures}) {
    parts.detectors.push_back(std::make_unique<testing::FakeDetector>(v));
  }
  parts.scanners.push_back(std::make_unique<MemoryScanner>(platform));
  ScanController controller(sink, os, std::move(parts));
  double best = 0;
  for (int run = 0; run < 3; ++run) {
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    const int code = toInt(controller.scanners().front()->scan(nullptr));
    QueryPerformanceCounter(&end);
    if (code != 0) {
      std::printf("memory pass ended with %d\n", code);
      return 1;
    }
    const double seconds = static_cast<double>(end.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart);
    if (run == 0 || seconds < best) best = seconds;
  }
  const ScanStatistics& s = controller.statistics();
  std::printf("processes: %d, modules: %d, read: %.1f MB\n", s.processes, s.modules, s.memoryKilobytes * 1024 / 1e6);
  std::printf("memory pass under Wine: %.2f s\n", best);
  return 0;
}
