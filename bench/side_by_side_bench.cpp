// purgant-scan side by side with the scanners people know, on the same warm tree.
//
//   side_by_side_bench [directory]
//
// The directory (default: a new one in /tmp, removed afterwards) must be empty or missing;
// the tree, the rules and the outputs are written into it.
// Builds the file benchmarks' tree of at least 400 MB of Windows executables (BenchTree.h)
// and plants three file signatures of the embedded malware description script in section
// data of fresh copies: one across the first 131,072-byte chunk boundary of a section, one
// ending on a section's last byte, one in a PE32+ file.  The same three signatures become
// YARA rules and a ClamAV .ndb database.  After one pass that brings the tree into the
// cache, it runs purgant-scan, yara -p 1, yara (its default threads) and clamscan, each as
// a whole process, checks that each reports exactly the planted files, and prints each
// one's time and the ratios.  Then the floor: read_every_byte, which reads every byte of the
// tree once on one thread, against purgant-scan's time as it runs by default (with its
// reading threads) and with --threads 0 (one thread), and the system calls per file of the
// tree of each (strace -c, where strace is installed).
// Then one NTFS image of the same tree (made with mkntfs and filled through one ntfs-3g
// mount; run as root, with mkntfs, ntfs-3g and /dev/fuse): purgant-scan IMAGE against
// purgant-scan, yara -p 1 and clamscan over the image mounted read-only through ntfs-3g,
// each warm and with the page cache dropped before the run (echo 3 >
// /proc/sys/vm/drop_caches), with the ratios of the image mode to the mounted mode.
// Exits 1 when a scanner reports anything but the planted files.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "BenchTree.h"
#include "base/Bytes.h"
#include "support/ScriptSignatures.h"

namespace fs = std::filesystem;
using namespace purgant;
using namespace purgant::bench;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

struct Section {
  std::uint32_t raw = 0, size = 0;
};

// The sections of a PE file that lie whole in the file, and whether it is PE32+.
std::optional<std::pair<std::vector<Section>, bool>> sectionsOf(const Bytes& b) {
  if (b.size() < 0x40 || b[0] != 'M' || b[1] != 'Z') return std::nullopt;
  const std::uint32_t nt = bytes::le32(b.data() + 0x3C);
  if (nt + 24u > b.size() || bytes::le32(b.data() + nt) != 0x00004550) return std::nullopt;
  const std::uint16_t count = bytes::le16(b.data() + nt + 6);
  const std::uint16_t optional = bytes::le16(b.data() + nt + 20);
  const bool pe32plus = nt + 26u <= b.size() && bytes::le16(b.data() + nt + 24) == 0x20B;
  std::vector<Section> sections;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = nt + 24u + optional + i * 40;
    if (at + 40 > b.size()) return std::nullopt;
    const Section s{bytes::le32(b.data() + at + 20), bytes::le32(b.data() + at + 16)};
    if (s.size != 0 && std::uint64_t{s.raw} + s.size <= b.size()) sections.push_back(s);
  }
  return std::make_pair(sections, pe32plus);
}

struct Plant {
  fs::path source;
  std::size_t offset = 0;
};

// A file from `sources` with a section that suits `where` (the offset in the file at which
// the signature of `length` bytes goes, or nothing), PE32+ ones only when asked.
template <typename Where>
std::optional<Plant> choose(const std::vector<fs::path>& sources, bool pe32plus, Where where) {
  for (const fs::path& p : sources) {
    const Bytes b = readAll(p);
    const auto parsed = sectionsOf(b);
    if (!parsed || parsed->second != pe32plus) continue;
    for (const Section& s : parsed->first) {
      if (const auto offset = where(s)) return Plant{p, *offset};
    }
  }
  return std::nullopt;
}

struct Result {
  double seconds = 0;
  std::set<std::string> files;
  bool ran = false;
};

// Runs `command` (its standard output to `out`) and gives its wall time.
double timed(const std::string& command, const fs::path& out) {
  const auto started = std::chrono::steady_clock::now();
  const int ignored = std::system((command + " > '" + out.string() + "' 2>/dev/null").c_str());
  (void)ignored;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// The system calls per regular file of the tree (strace -c) of one purgant-scan run, each
// line under `label`.
void callsPerFile(const fs::path& tree, const fs::path& root, const std::string& options, const std::string& label) {
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(tree)) files += entry.is_regular_file() ? 1 : 0;
  const fs::path calls = root / "calls.txt", out = root / "calls-out.txt";
  timed("strace -f -c -o '" + calls.string() + "' '" + PURGANT_SCAN + "' --quiet " + options + " '" + tree.string() +
            "'",
        out);
  // The summary's lines: "% time seconds usecs/call calls [errors] syscall", then "total".
  std::ifstream in(calls);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> words;
    for (std::size_t at = 0; at < line.size();) {
      const std::size_t start = line.find_first_not_of(' ', at);
      if (start == std::string::npos) break;
      const std::size_t end = std::min(line.find(' ', start), line.size());
      words.push_back(line.substr(start, end - start));
      at = end;
    }
    if (words.size() < 5 || words[0].find_first_not_of("0123456789.") != std::string::npos) continue;
    const double count = std::atof(words[3].c_str());
    const std::string& name = words.back();
    static const std::set<std::string> shown{"openat", "newfstatat", "fstat", "statx", "fcntl", "close", "read",
                                             "pread64", "flistxattr", "fgetxattr", "futex", "total"};
    if (!shown.count(name) || files == 0) continue;
    std::printf("%s system calls per file%s%s: %.2f\n", label.c_str(), name == "total" ? "" : ", ",
                name == "total" ? "" : name.c_str(), count / static_cast<double>(files));
  }
}

// purgant-scan against the floor, a program that reads every byte of the same tree once
// (read_every_byte) on one thread: as it runs by default (its reading threads as the
// processors allow) and with --threads 0 (everything on the walk's thread), and the system
// calls per regular file of the tree of each (strace -c, where strace is installed).
void floorAndCalls(const fs::path& tree, const fs::path& root, double scanSeconds) {
  const fs::path out = root / "floor.txt";
  double floor = 1e30, single = 1e30;
  const std::string floorCommand = std::string("'") + READ_EVERY_BYTE + "' '" + tree.string() + "'";
  const std::string singleCommand = std::string("'") + PURGANT_SCAN + "' --quiet --threads 0 '" + tree.string() + "'";
  for (int run = 0; run < 3; ++run) {
    floor = std::min(floor, timed(floorCommand, out));
    single = std::min(single, timed(singleCommand, out));
  }
  std::printf("read every byte: %.3f s\n", floor);
  std::printf("purgant-scan / read every byte: %.2f x\n", scanSeconds / floor);
  std::printf("purgant-scan --threads 0: %.3f s\n", single);
  std::printf("purgant-scan --threads 0 / read every byte: %.2f x\n", single / floor);
  if (std::system("command -v strace >/dev/null 2>&1") != 0) {
    std::printf("purgant-scan system calls per file: strace not installed\n");
    return;
  }
  callsPerFile(tree, root, "", "purgant-scan");
  callsPerFile(tree, root, "--threads 0", "purgant-scan --threads 0");
}

// The files a scanner's output names: "PATH: NAME FOUND" (purgant-scan, clamscan) or
// "RULE PATH" (yara), each below the scanned `target` ("planted/x.dll"; a path outside it
// stays whole).
std::set<std::string> reported(const fs::path& out, bool yaraStyle, const std::string& target) {
  std::set<std::string> files;
  std::ifstream in(out);
  std::string line;
  auto add = [&](std::string path) {
    if (path.starts_with(target + "/")) path.erase(0, target.size() + 1);
    files.insert(path);
  };
  while (std::getline(in, line)) {
    if (yaraStyle) {
      const std::size_t space = line.find(' ');
      if (line.starts_with("Purgant_") && space != std::string::npos) add(line.substr(space + 1));
    } else if (line.ends_with(" FOUND")) {
      add(line.substr(0, line.rfind(": ")));
    }
  }
  return files;
}

bool installed(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

struct Scanner {
  std::string name;
  const char* tool;  // the command it needs, or null
  std::string command;
  bool yaraStyle;
  int runs;  // timed runs, the best counted
};

// The scanners over `target`: purgant-scan, yara -p 1, yara with its default threads (when
// `allYaraThreads`) and clamscan, with the rules and the database of the planted signatures.
std::vector<Scanner> scannersOver(const std::string& target, const fs::path& rules, const fs::path& database,
                                  bool allYaraThreads) {
  const std::string quoted = "'" + target + "'";
  std::vector<Scanner> scanners{
      {"purgant-scan", nullptr, std::string("'") + PURGANT_SCAN + "' --quiet " + quoted, false, 3},
      {"yara -p 1", "yara", "yara -r -p 1 '" + rules.string() + "' " + quoted, true, 3},
      {"yara", "yara", "yara -r '" + rules.string() + "' " + quoted, true, 3},
      {"clamscan", "clamscan", "clamscan -r --infected --no-summary -d '" + database.string() + "' " + quoted, false,
       1},
  };
  if (!allYaraThreads) scanners.erase(scanners.begin() + 2);
  return scanners;
}

// Drops the page cache (and the file systems' cached entries) after writing back what is
// dirty; false when it cannot.
bool dropCaches() {
  return std::system("sync && echo 3 > /proc/sys/vm/drop_caches 2>/dev/null") == 0;
}

// Runs one scanner over `target` (its best time of its runs, or one run after each drop of
// the page cache when `cold`), prints its lines under `label` and checks that it reports
// exactly the `planted` files (relative to the target).  False when it reports anything else.
bool measure(const Scanner& s, const std::string& label, const std::string& target,
             const std::set<std::string>& planted, const fs::path& out, bool cold, double megabytes,
             Result& r) {
  r.seconds = 1e30;
  // Warm: the best of a few runs, the rest is noise from the shared machine.
  for (int run = 0; run < s.runs; ++run) {
    if (cold && !dropCaches()) {
      std::printf("%s: not measured (the page cache could not be dropped)\n", label.c_str());
      return true;
    }
    r.seconds = std::min(r.seconds, timed(s.command, out));
  }
  r.files = reported(out, s.yaraStyle, target);
  r.ran = true;
  std::size_t found = 0, other = 0;
  for (const std::string& f : r.files) (planted.count(f) ? found : other) += 1;
  std::printf("%s: %.3f s\n", label.c_str(), r.seconds);
  std::printf("%s: %.0f MB/s\n", label.c_str(), megabytes / r.seconds);
  std::printf("%s planted found: %zu of %zu\n", label.c_str(), found, planted.size());
  std::printf("%s other findings: %zu files\n", label.c_str(), other);
  if (found == planted.size() && other == 0) return true;
  for (const std::string& f : r.files) std::fprintf(stderr, "%s reported %s\n", label.c_str(), f.c_str());
  return false;
}

// The image lines: the tree copied into a fresh NTFS image through one ntfs-3g mount, then
// purgant-scan IMAGE (not mounted) and the scanners over the image mounted read-only, warm
// and cold.  False when a scanner reports anything but the planted files.
bool imageLines(const fs::path& root, const fs::path& tree, const std::set<std::string>& planted,
                const fs::path& rules, const fs::path& database, double megabytes) {
  const char* missing = ::geteuid() != 0                 ? "not root"
                        : !installed("mkntfs")           ? "mkntfs not installed"
                        : !installed("ntfs-3g")          ? "ntfs-3g not installed"
                        : !fs::exists("/dev/fuse")       ? "no /dev/fuse"
                        : !fs::exists("/proc/sys/vm/drop_caches") ? "no /proc/sys/vm/drop_caches"
                                                                    : nullptr;
  if (missing) {
    std::printf("ntfs image: not measured (%s)\n", missing);
    return true;
  }
  const fs::path image = root / "volume.img", mount = root / "mnt";
  const std::string quotedImage = "'" + image.string() + "'", quotedMount = "'" + mount.string() + "'";
  fs::create_directories(mount);
  {
    std::ofstream(image).close();
  }
  // Room for the tree and the volume's own files.
  fs::resize_file(image, treeBytes(tree) / 4 * 5 + (std::uintmax_t{128} << 20));
  // Plain copies (cp -r keeps no hard links), so that the image holds every byte.
  if (std::system(("mkntfs -F -Q -q " + quotedImage + " >/dev/null 2>&1 && ntfs-3g " + quotedImage + " " +
                   quotedMount + " && { cp -r '" + tree.string() + "/.' " + quotedMount + "; copied=$?; umount " +
                   quotedMount + "; exit $copied; }")
                      .c_str()) != 0) {
    std::printf("ntfs image: not measured (the image could not be made and filled)\n");
    return true;
  }
  std::printf("ntfs image: %.0f MB of files\n", megabytes);
  bool exact = true;
  double imageSeconds[2] = {0, 0}, mountSeconds[2] = {0, 0};
  const char* temperature[2] = {"warm", "cold"};
  const Scanner onImage = scannersOver(image.string(), rules, database, false).front();
  for (int cold = 0; cold < 2; ++cold) {
    if (!cold) timed(onImage.command, root / "image-warmup.txt");
    Result r;
    exact = measure(onImage, std::string("purgant-scan IMAGE, ") + temperature[cold], image.string(), planted,
                    root / "image.txt", cold != 0, megabytes, r) && exact;
    imageSeconds[cold] = r.ran ? r.seconds : 0;
  }
  if (std::system(("ntfs-3g -o ro " + quotedImage + " " + quotedMount).c_str()) != 0) {
    std::printf("ntfs image: not mounted, so no mounted-mode lines\n");
    return exact;
  }
  const std::vector<Scanner> onMount = scannersOver(mount.string(), rules, database, false);
  for (int cold = 0; cold < 2; ++cold) {
    for (const Scanner& s : onMount) {
      const std::string label = s.name + " over the ntfs-3g mount, " + temperature[cold];
      if (s.tool && !installed(s.tool)) {
        std::printf("%s: not installed\n", label.c_str());
        continue;
      }
      // One run over the fresh mount brings the image and the mount's caches in.
      if (!cold && &s == &onMount.front()) timed(s.command, root / "mount-warmup.txt");
      Result r;
      exact = measure(s, label, mount.string(), planted, root / "mount.txt", cold != 0, megabytes, r) && exact;
      if (s.tool == nullptr) mountSeconds[cold] = r.ran ? r.seconds : 0;
    }
  }
  if (std::system(("umount " + quotedMount).c_str()) != 0) {
    std::fprintf(stderr, "%s is still mounted (read-only): unmount it by hand\n", mount.c_str());
  }
  for (int cold = 0; cold < 2; ++cold) {
    if (imageSeconds[cold] > 0 && mountSeconds[cold] > 0) {
      std::printf("purgant-scan IMAGE / over the mount, %s: %.2f x\n", temperature[cold],
                  imageSeconds[cold] / mountSeconds[cold]);
    }
  }
  return exact;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path root;
  bool temporary = false;
  if (argc > 1) {
    root = fs::absolute(argv[1]);
    std::error_code ec;
    if (fs::exists(root, ec) && !fs::is_empty(root, ec)) {
      std::fprintf(stderr, "%s is not empty\n", argv[1]);
      return 1;
    }
  } else {
    char pattern[] = "/tmp/purgant-side-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    root = pattern;
    temporary = true;
  }
  const fs::path tree = root / "tree";
  fs::create_directories(tree);
  if (buildTree(tree) == 0) {
    std::fprintf(stderr, "no Windows executables found to build a tree from\n");
    if (temporary) fs::remove_all(root);
    return 1;
  }

  const std::vector<testing::ScriptSignature> all = testing::scriptFileSignatures();
  if (all.size() < 5) return 1;
  const std::vector<testing::ScriptSignature> signatures{all[0], all[2], all[4]};
  const std::vector<fs::path> sources = windowsExecutables();
  const std::size_t chunk = 131072;
  const std::size_t l0 = signatures[0].bytes.size(), l1 = signatures[1].bytes.size(), l2 = signatures[2].bytes.size();
  // Across the first chunk boundary of a section, in a PE32 file if there is one.
  auto acrossChunk = [&](const Section& s) -> std::optional<std::size_t> {
    if (s.size < chunk + l0) return std::nullopt;
    return s.raw + chunk - l0 / 2;
  };
  auto atSectionEnd = [&](const Section& s) -> std::optional<std::size_t> {
    if (s.size < 2 * l1) return std::nullopt;
    return s.raw + s.size - l1;
  };
  auto inside = [&](const Section& s) -> std::optional<std::size_t> {
    if (s.size < 4096 + l2) return std::nullopt;
    return s.raw + s.size / 2;
  };
  std::optional<Plant> plants[3] = {choose(sources, false, acrossChunk), choose(sources, false, atSectionEnd),
                                    choose(sources, true, inside)};
  if (!plants[0]) plants[0] = choose(sources, true, acrossChunk);
  if (!plants[1]) plants[1] = choose(sources, true, atSectionEnd);
  const char* kinds[3] = {"across-chunk", "section-end", "pe32plus"};
  std::set<std::string> planted;
  fs::create_directories(tree / "planted");
  for (int i = 0; i < 3; ++i) {
    if (!plants[i]) {
      std::fprintf(stderr, "no executable suits the %s plant\n", kinds[i]);
      if (temporary) fs::remove_all(root);
      return 1;
    }
    Bytes b = readAll(plants[i]->source);
    std::copy(signatures[static_cast<std::size_t>(i)].bytes.begin(),
              signatures[static_cast<std::size_t>(i)].bytes.end(),
              b.begin() + static_cast<std::ptrdiff_t>(plants[i]->offset));
    const fs::path target = tree / "planted" / (std::string(kinds[i]) + "_" + plants[i]->source.filename().string());
    writeAll(target, b);
    planted.insert("planted/" + target.filename().string());
  }

  // The same signatures for YARA and ClamAV.
  const fs::path rules = root / "purgant.yar", database = root / "purgant.ndb";
  {
    std::ofstream yar(rules), ndb(database);
    for (std::size_t i = 0; i < signatures.size(); ++i) {
      std::string hex;
      char two[4];
      for (const std::uint8_t byte : signatures[i].bytes) {
        std::snprintf(two, sizeof two, "%02X", byte);
        hex += two;
      }
      yar << "rule Purgant_" << i << " {\n  strings:\n    $s = { " << hex << " }\n  condition:\n    $s\n}\n";
      ndb << "Purgant.Sig" << i << ":1:*:" << hex << "\n";
    }
  }

  const double megabytes = static_cast<double>(treeBytes(tree)) / (1024.0 * 1024.0);
  // Into the cache: every byte once.
  std::vector<char> sink(1 << 20);
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    while (in.read(sink.data(), static_cast<std::streamsize>(sink.size()))) {
    }
  }

  const std::vector<Scanner> scanners = scannersOver(tree.string(), rules, database, true);
  std::vector<Result> results(scanners.size());
  bool exact = true;
  std::printf("side by side tree: %.0f MB\n", megabytes);
  std::printf("side by side planted: %zu files\n", planted.size());
  for (std::size_t i = 0; i < scanners.size(); ++i) {
    const Scanner& s = scanners[i];
    if (s.tool && !installed(s.tool)) {
      std::printf("%s: not installed\n", s.name.c_str());
      continue;
    }
    exact = measure(s, s.name, tree.string(), planted, root / ("out" + std::to_string(i) + ".txt"), false, megabytes,
                    results[i]) &&
            exact;
  }
  for (std::size_t i = 1; i < scanners.size(); ++i) {
    if (results[0].ran && results[i].ran) {
      std::printf("%s / purgant-scan: %.1f x\n", scanners[i].name.c_str(), results[i].seconds / results[0].seconds);
    }
  }
  floorAndCalls(tree, root, results[0].seconds);
  exact = imageLines(root, tree, planted, rules, database, megabytes) && exact;
  // Without throwing: a mount left behind (read-only) keeps what it holds.
  std::error_code ec;
  if (temporary) fs::remove_all(root, ec);
  return exact ? 0 : 1;
}
