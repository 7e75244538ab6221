// Throughput of the signature matchers over real executable code, against a floor: memchr
// for the data's rarest byte value, which is about as little work per byte as any scan can
// do.  The data set is the section data of the Windows executables installed on this
// machine (mingw-w64 and Wine), at least 256 MiB, the corpus repeated if it is smaller.
//
// Figures, one per line as "name: value unit"; MB is 10^6 bytes, and each figure is the best
// of several runs in processor time, counting every byte handed to the matcher (the chunks
// overlap by 1,024).  The matchers run with the scan loop buildIndex chooses for this
// processor; matchFile is measured with the portable loop as well.
//
//   engine_bench [folder...]      folders to gather executables from (default: see kRoots)
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/BuiltInSignatures.h"
#include "engine/Detector.h"
#include "engine/EngineTestSupport.h"
#include "engine/Signature.h"

namespace {

using namespace purgant;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kDataSetBytes = std::size_t{256} << 20;
constexpr std::size_t kFileCap = std::size_t{16} << 20;  // bytes read from one file
constexpr int kRuns = 7;

const char* const kRoots[] = {
    "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows",
    "/usr/lib/x86_64-linux-gnu/wine/i386-windows",
    "/usr/x86_64-w64-mingw32",
    "/usr/i686-w64-mingw32",
};

std::uint32_t readLe(const Bytes& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

// Appends the raw data of every section of a PE image; nothing for anything else.
void appendSections(const Bytes& file, Bytes& out) {
  if (file.size() < 64 || file[0] != 'M' || file[1] != 'Z') return;
  const std::size_t pe = readLe(file, 60, 4);
  if (pe > file.size() || file.size() - pe < 24 || readLe(file, pe, 4) != 0x00004550) return;
  const std::size_t sections = readLe(file, pe + 6, 2);
  const std::size_t optionalSize = readLe(file, pe + 20, 2);
  const std::size_t table = pe + 24 + optionalSize;
  for (std::size_t i = 0; i < sections; ++i) {
    const std::size_t header = table + 40 * i;
    if (header > file.size() || file.size() - header < 40) return;
    const std::size_t rawSize = readLe(file, header + 16, 4);
    const std::size_t rawOffset = readLe(file, header + 20, 4);
    if (rawOffset >= file.size()) continue;
    const std::size_t n = std::min(rawSize, file.size() - rawOffset);
    out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(rawOffset),
               file.begin() + static_cast<std::ptrdiff_t>(rawOffset + n));
  }
}

Bytes gatherDataSet(const std::vector<std::string>& roots) {
  std::vector<std::filesystem::path> paths;
  for (const auto& root : roots) {
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file(ec) && !it->is_symlink(ec)) paths.push_back(it->path());
    }
  }
  std::sort(paths.begin(), paths.end());
  Bytes data;
  data.reserve(kDataSetBytes);
  Bytes file;
  for (const auto& path : paths) {
    if (data.size() >= kDataSetBytes) break;
    std::ifstream in(path, std::ios::binary);
    file.assign(kFileCap, 0);
    in.read(reinterpret_cast<char*>(file.data()), static_cast<std::streamsize>(file.size()));
    file.resize(static_cast<std::size_t>(in.gcount()));
    appendSections(file, data);
  }
  if (data.empty()) return data;
  const std::size_t corpus = data.size();
  for (std::size_t i = 0; data.size() < kDataSetBytes; ++i) data.push_back(data[i % corpus]);
  data.resize(kDataSetBytes);
  return data;
}

// The four built-in detectors and 13 random 126-byte signatures, like the script's blocks,
// each serving memory and files.
std::vector<std::unique_ptr<Detector>> makeDetectors() {
  std::vector<std::unique_ptr<Detector>> detectors;
  for (const SignatureValues& v : {kSoberJSignatures, kSoberPSignatures, kSoberYSignatures, kStanitSignatures}) {
    detectors.push_back(std::make_unique<testing::FakeDetector>(v));
  }
  std::mt19937 rng(126);
  while (detectors.size() < 17) {
    Bytes sig(126);
    for (auto& b : sig) b = static_cast<std::uint8_t>(rng());
    detectors.push_back(std::make_unique<testing::FakeDetector>(testing::both(sig, sig)));
  }
  return detectors;
}

// Processor time of this thread: on a machine shared with other work it counts only the
// time the passes actually ran.
double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Megabytes per second of each pass, the best of kRuns runs.  The passes take turns, so
// that a busy moment of the machine does not fall on one of them only.
template <std::size_t N>
std::array<double, N> bestMegabytesPerSecond(const std::array<std::function<std::size_t()>, N>& passes) {
  std::array<double, N> best{};
  for (int run = 0; run < kRuns; ++run) {
    for (std::size_t i = 0; i < N; ++i) {
      const double start = cpuSeconds();
      const std::size_t bytes = passes[i]();
      best[i] = std::max(best[i], static_cast<double>(bytes) / 1e6 / (cpuSeconds() - start));
    }
  }
  return best;
}

// The data in chunks of `chunk` bytes, each starting `step` bytes after the previous one.
template <typename Match>
std::size_t chunked(const Bytes& data, std::size_t chunk, std::size_t step, Match match) {
  std::size_t bytes = 0;
  for (std::size_t at = 0; at < data.size(); at += step) {
    const std::size_t n = std::min(chunk, data.size() - at);
    match(data.data() + at, n);
    bytes += n;
    if (at + n == data.size()) break;
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> roots(argv + 1, argv + argc);
  if (roots.empty()) roots.assign(std::begin(kRoots), std::end(kRoots));
  const Bytes data = gatherDataSet(roots);
  if (data.empty()) {
    std::fprintf(stderr, "engine_bench: no executables found (run tools/setup.sh)\n");
    return 1;
  }
  auto detectors = makeDetectors();
  std::vector<Detector*> raw;
  for (auto& d : detectors) raw.push_back(d.get());
  DetectionIndex index = buildIndex(raw.data(), raw.size());

  std::array<std::size_t, 256> histogram{};
  for (std::uint8_t b : data) ++histogram[b];
  const int rarest = static_cast<int>(std::min_element(histogram.begin(), histogram.end()) - histogram.begin());

  // The same index scanned with the portable loop, which processors without a faster one run.
  DetectionIndex portable = buildIndex(raw.data(), raw.size());
  portable.loop = ScanLoop::portable;

  volatile std::size_t sink = 0;
  const auto filePass = [&](const DetectionIndex& scanned) {
    return chunked(data, 131072, 130048, [&](const std::uint8_t* p, std::size_t n) {
      std::size_t offset = 0;
      sink = sink + (matchFile(scanned, p, n, &offset) != nullptr) + offset;
    });
  };
  const std::array<std::function<std::size_t()>, 4> passes{
      [&] { return filePass(index); },
      [&] {
        return chunked(data, 65536, 64512, [&](const std::uint8_t* p, std::size_t n) {
          sink = sink + (matchMemory(index, p, n) != nullptr);
        });
      },
      [&] {
        const std::uint8_t* p = data.data();
        const std::uint8_t* end = p + data.size();
        while (p < end) {
          const void* hit = std::memchr(p, rarest, static_cast<std::size_t>(end - p));
          if (hit == nullptr) break;
          sink = sink + 1;
          p = static_cast<const std::uint8_t*>(hit) + 1;
        }
        return data.size();
      },
      [&] { return filePass(portable); },
  };
  const auto [file, memory, floor, portableFile] = bestMegabytesPerSecond(passes);
  const ScanLoop loop = index.loop;
  releaseIndex(index);
  releaseIndex(portable);

  std::printf("data set: %zu MiB\n", data.size() >> 20);
  std::printf("signatures indexed: %zu\n", detectors.size());
  std::printf("rarest byte: 0x%02X (%zu occurrences)\n", rarest, histogram[static_cast<std::size_t>(rarest)]);
  std::printf("matchFile: %.0f MB/s\n", file);
  std::printf("matchMemory: %.0f MB/s\n", memory);
  std::printf("memchr floor: %.0f MB/s\n", floor);
  std::printf("matchFile / floor: %.3f\n", file / floor);
  std::printf("scan loop: %s\n", loop == ScanLoop::avx2 ? "avx2" : "portable");
  std::printf("matchFile portable loop: %.0f MB/s\n", portableFile);
  std::printf("matchFile portable loop / floor: %.3f\n", portableFile / floor);
  return 0;
}
