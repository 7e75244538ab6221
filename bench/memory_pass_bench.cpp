// Throughput of the memory pass on the in-memory Windows: processes whose modules are the
// images of real Windows libraries (Wine's, laid out as the loader maps them), each library
// loaded away from its preferred base so that its fixups are reverted in every chunk, and
// each library shared by two processes (read once).  At least 256 MiB of images are read
// per pass.
//
// Prints "memory pass: N MB/s" (MB = 10^6 bytes read out of process memory, best of
// several passes in processor time) and the figures behind it.
//
//   memory_pass_bench [folder]      folder of Windows DLLs (default: Wine's x86_64 libraries)
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "control/Platform.h"
#include "control/ScanController.h"
#include "engine/BuiltInSignatures.h"
#include "engine/Detector.h"
#include "engine/EngineTestSupport.h"
#include "os/fake/FakeWindows.h"
#include "scan/MemoryScanner.h"
#include "support/TestSink.h"

namespace {

using namespace purgant;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kImageBytes = std::size_t{256} << 20;
constexpr std::size_t kMaxImage = std::size_t{32} << 20;
constexpr int kRuns = 5;
constexpr std::size_t kLibrariesPerProcess = 12;

std::uint32_t le(const Bytes& b, std::size_t at, int bytes) {
  if (at + static_cast<std::size_t>(bytes) > b.size()) return 0;
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

// The file's image as the loader lays it out: headers, then each section's raw data at its
// relative virtual address.  Empty for anything that is not a plausible PE library.
Bytes mapImage(const Bytes& file, std::uint64_t& preferredBase) {
  if (file.size() < 0x200 || file[0] != 'M' || file[1] != 'Z') return {};
  const std::size_t nt = le(file, 60, 4);
  if (le(file, nt, 4) != 0x00004550) return {};
  const std::size_t sections = le(file, nt + 6, 2);
  const std::size_t optional = nt + 24;
  const bool plus = le(file, optional, 2) == 0x20B;
  preferredBase = plus ? (static_cast<std::uint64_t>(le(file, optional + 28, 4)) << 32) | le(file, optional + 24, 4)
                       : le(file, optional + 28, 4);
  const std::size_t sizeOfImage = le(file, optional + 56, 4);
  const std::size_t sizeOfHeaders = le(file, optional + 60, 4);
  if (sizeOfImage < 0x1000 || sizeOfImage > kMaxImage || sizeOfHeaders > file.size()) return {};
  Bytes image(sizeOfImage, 0);
  std::copy(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(std::min(sizeOfHeaders, sizeOfImage)),
            image.begin());
  const std::size_t table = optional + le(file, nt + 20, 2);
  for (std::size_t i = 0; i < sections; ++i) {
    const std::size_t h = table + 40 * i;
    const std::size_t va = le(file, h + 12, 4), raw = le(file, h + 16, 4), at = le(file, h + 20, 4);
    if (at >= file.size() || va >= sizeOfImage) continue;
    const std::size_t n = std::min({raw, file.size() - at, sizeOfImage - va});
    std::copy(file.begin() + static_cast<std::ptrdiff_t>(at), file.begin() + static_cast<std::ptrdiff_t>(at + n),
              image.begin() + static_cast<std::ptrdiff_t>(va));
  }
  return image;
}

struct Library {
  std::u16string path;
  Bytes image;
  std::uint64_t preferredBase = 0;
};

std::vector<Library> gatherLibraries(const std::string& folder) {
  std::vector<Library> libraries;
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    if (e.is_regular_file() && e.path().extension() == ".dll") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::size_t total = 0;
  for (const auto& p : files) {
    if (total >= kImageBytes) break;
    std::ifstream in(p, std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Library lib;
    lib.image = mapImage(file, lib.preferredBase);
    if (lib.image.empty()) continue;
    const std::string name = "C:\\windows\\system32\\" + p.filename().string();
    lib.path.assign(name.begin(), name.end());
    total += lib.image.size();
    libraries.push_back(std::move(lib));
  }
  return libraries;
}

// Random images with valid headers, when no Windows libraries are installed.
std::vector<Library> randomLibraries() {
  std::mt19937 rng(42);
  std::vector<Library> libraries;
  for (std::size_t total = 0, i = 0; total < kImageBytes; ++i) {
    Library lib;
    lib.image.resize(std::size_t{4} << 20);
    for (auto& b : lib.image) b = static_cast<std::uint8_t>(rng());
    std::fill(lib.image.begin(), lib.image.begin() + 0x200, 0);
    lib.image[0] = 'M';
    lib.image[1] = 'Z';
    lib.image[60] = 0x80;
    lib.image[0x80] = 'P';
    lib.image[0x81] = 'E';
    const std::uint32_t size = static_cast<std::uint32_t>(lib.image.size());
    for (int k = 0; k < 4; ++k) lib.image[0x80 + 80 + k] = static_cast<std::uint8_t>(size >> (8 * k));
    const std::string name = "C:\\random" + std::to_string(i) + ".dll";
    lib.path.assign(name.begin(), name.end());
    total += lib.image.size();
    libraries.push_back(std::move(lib));
  }
  return libraries;
}

std::vector<std::unique_ptr<Detector>> detectors() {
  std::vector<std::unique_ptr<Detector>> out;
  for (const SignatureValues& v : {kSoberJSignatures, kSoberPSignatures, kSoberYSignatures, kStanitSignatures}) {
    out.push_back(std::make_unique<testing::FakeDetector>(v));
  }
  std::mt19937 rng(2009);
  while (out.size() < 17)
    out.push_back(std::make_unique<testing::FakeDetector>(testing::memoryOnly(testing::randomBytes(rng, 126))));
  return out;
}

double processorSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows";
  std::vector<Library> libraries = gatherLibraries(folder);
  const bool real = !libraries.empty();
  if (!real) libraries = randomLibraries();

  fake::FakeWindows windows;
  windows.setVersion("winxp");
  // Each process runs one library as its main module and loads the next dozen; every
  // library is loaded by two processes, away from its preferred base.
  std::uint32_t id = 4;
  std::size_t bytes = 0;
  for (std::size_t first = 0; first < libraries.size(); first += kLibrariesPerProcess / 2, id += 4) {
    std::vector<fake::FakeModule> modules;
    std::uint64_t base = 0x10000000;
    for (std::size_t i = first; i < first + kLibrariesPerProcess && i < libraries.size(); ++i) {
      fake::FakeModule m;
      m.path = libraries[i].path;
      m.base = libraries[i].preferredBase == base ? base + 0x10000 : base;
      m.image = libraries[i].image;
      modules.push_back(std::move(m));
      base += (libraries[i].image.size() + 0xFFFF) & ~std::uint64_t{0xFFFF};
      base += 0x10000;
    }
    windows.addProcess(id, std::move(modules));
  }
  for (const Library& l : libraries) bytes += l.image.size();

  testing::TestSink sink;
  Platform platform(windows);
  ControllerParts parts;
  parts.detectors = detectors();
  parts.scanners.push_back(std::make_unique<MemoryScanner>(platform));
  ScanController controller(sink, windows, std::move(parts));
  Scanner& scanner = *controller.scanners().front();

  double best = 0;
  double megabytes = 0;
  for (int run = 0; run < kRuns; ++run) {
    const double start = processorSeconds();
    const int code = toInt(scanner.scan(nullptr));
    const double seconds = processorSeconds() - start;
    if (code != 0) {
      std::fprintf(stderr, "memory pass ended with %d\n", code);
      return 1;
    }
    megabytes = controller.statistics().memoryKilobytes * 1024 / 1e6;
    if (seconds > 0) best = std::max(best, megabytes / seconds);
  }
  std::printf("images: %zu libraries, %.0f MiB (%s), %d processes, %d modules per pass\n", libraries.size(),
              static_cast<double>(bytes) / (1 << 20), real ? folder.c_str() : "random bytes",
              controller.statistics().processes, controller.statistics().modules);
  std::printf("read per pass: %.0f MB\n", megabytes);
  std::printf("memory pass: %.0f MB/s\n", best);
  return 0;
}
