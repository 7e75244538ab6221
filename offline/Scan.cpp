#include "offline/Scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "base/Text.h"
#include "os/FileText.h"
#include "clean/Journal.h"
#include "clean/Restore.h"
#include "handlers/BuiltInDetectors.h"
#include "offline/JsonReport.h"
#include "offline/Output.h"
#include "offline/Progress.h"
#include "offline/ScanWindows.h"
#ifdef PURGANT_HAVE_HIVE
#include "offline/VolumeRegistry.h"
#include "os/hive/SeamVolume.h"
#endif
#include "os/host/ReadPool.h"
#include "os/host/VolumeIdentity.h"
#include "os/ntfs/PartitionTable.h"
#include "os/ScopedHandle.h"
#include "os/StoreSecurity.h"
#include "scan/ExecutableMatcher.h"
#include "scan/FileScanner.h"
#include "script/EmbeddedScript.h"

namespace purgant::offline {

namespace {

// Reading threads when --threads does not say, as the processors allow, and their blocks.
constexpr std::size_t kDefaultReadThreads = 3;
constexpr std::size_t kReadAheadBlock = 2 * kFileChunk;

// The arguments as one line, each quoted where a shell would need it.
std::string commandLineOf(const std::vector<std::string>& args) {
  std::string line = "purgant-scan";
  for (const std::string& arg : args) {
    line += ' ';
    const bool plain = !arg.empty() && arg.find_first_not_of(
                                           "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                           "0123456789-_=./:,+@%") == std::string::npos;
    if (plain) {
      line += arg;
      continue;
    }
    line += '\'';
    for (const char c : arg) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += '\'';
  }
  return line;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entry of `dir` named `name` without regard to case (a real directory, not a link), or
// nothing.
std::optional<std::string> childNoCase(const std::string& dir, std::u16string_view name) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::optional<std::string> found;
  while (const dirent* e = ::readdir(d)) {
    if (!equalsNoCase(host::fromHostName(e->d_name), name)) continue;
    struct stat st {};
    const std::string path = dir + "/" + e->d_name;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      found = e->d_name;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// The first folder of `path` (made absolute, each folder as the kernel walks it: also
// "x/.." goes through x first) that is a symbolic link at or below a folder `inside`
// accepts (a resolved path), or nothing.  Folders not there yet are made new, so none is one.
std::optional<std::string> linkInside(const std::string& path, const std::function<bool(const std::string&)>& inside) {
  std::error_code failed;
  const std::filesystem::path absolute = std::filesystem::absolute(path, failed);
  std::filesystem::path prefix;
  bool below = false;
  for (const std::filesystem::path& part : absolute) {
    if (part.empty() || part == ".") continue;
    prefix /= part;
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0) break;
    if (below && S_ISLNK(st.st_mode)) return prefix.string();
    char resolved[PATH_MAX];
    if (!below && ::realpath(prefix.c_str(), resolved) && inside(resolved)) below = true;
  }
  return std::nullopt;
}

std::u16string windowsForm(const std::string& relative) {
  std::u16string out = host::fromHostName(relative);
  std::replace(out.begin(), out.end(), u'/', u'\\');
  return out;
}

// What the scan is to cover: a folder (walked) or a single file, on a drive letter.
struct Target {
  char16_t letter = u'C';
  std::string relative;  // below the drive's root, "/a/b"; empty for the root
  bool file = false;
};

// Whether the file or device at `path` starts with an NTFS boot sector.
bool startsWithNtfs(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char head[11] = {};
  const bool ntfs = ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
                    std::memcmp(head + 3, "NTFS    ", 8) == 0;
  ::close(fd);
  return ntfs;
}

// One NTFS volume of a device or image file, and its root as paths on it are shown.
struct ImageVolume {
  ImageLocation where;
  std::string root;
};

// What a device or image file PATH holds: its NTFS volumes in partition order, and the
// partitions of other file systems, left out with their type.
struct DiskImage {
  std::vector<ImageVolume> volumes;
  std::vector<host::NotScanned> leftOut;
};

// The volumes of `path` (a block device when `device`), only partition `partition` when one
// is given.  Nothing when `path` is a regular file that holds neither an NTFS volume nor a
// partition table (a file to scan), or, with `error` set, when it cannot be used.
std::optional<DiskImage> imageOf(const std::string& path, bool device, std::optional<int> partition,
                                 std::string& error) {
  const disk::PartitionTable table = disk::readPartitionTable(path);
  if (table.scheme == disk::Scheme::none || !table.error.empty()) {
    if (table.error.empty() && startsWithNtfs(path)) {
      if (partition) {
        error = path + " is one volume, without a partition table: --partition does not apply";
        return std::nullopt;
      }
      DiskImage whole;
      whole.volumes.emplace_back().where.device = path;
      whole.volumes.back().root = path;
      return whole;
    }
    if (device) {
      error = path + " holds no NTFS volume" + (table.error.empty() ? " and no partition table" : ": " + table.error);
    }
    return std::nullopt;
  }
  DiskImage image;
  for (const disk::Partition& p : table.partitions) {
    if (partition && p.number != *partition) continue;
    const std::string root = path + "#" + std::to_string(p.number);
    const std::string what = std::string(disk::fileSystemName(p.fileSystem)) + ", type " + p.type + " (" + p.typeName + ")";
    if (p.fileSystem == disk::FileSystem::ntfs) {
      image.volumes.push_back({{path, p.offset, p.length}, root});
    } else if (partition) {
      error = "partition " + std::to_string(p.number) + " of " + path + " is not NTFS: " + what;
      return std::nullopt;
    } else {
      image.leftOut.push_back({root, std::string(kPartitionNotScanned) + ": " + what, 0});
    }
  }
  if (partition && image.volumes.empty()) {
    error = path + " has no partition " + std::to_string(*partition);
    return std::nullopt;
  }
  return image;
}

// The serial of the boot sector of the volume at `where`, as the journal records it.
std::optional<std::string> bootSectorSerialAt(const ImageLocation& where) {
  const int fd = ::open(where.device.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::uint8_t sector[512] = {};
  const bool read = ::pread(fd, sector, sizeof sector, static_cast<off_t>(where.offset)) ==
                    static_cast<ssize_t>(sizeof sector);
  ::close(fd);
  return read ? host::bootSectorSerial(sector) : std::nullopt;
}

// A journal inside an NTFS volume of a device or image: "IMAGE/dir/journal.jsonl", or
// "DISK#N/dir/journal.jsonl" for partition N of a whole disk.
struct JournalInImage {
  std::string image;  // the device or image file (resolved)
  std::string root;   // its volume's root as shown
  std::string below;  // the journal's path on the volume, "/dir/journal.jsonl"
};

std::optional<JournalInImage> journalInImage(const std::string& path, std::string& text) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::string base = path.substr(0, slash);
    std::optional<int> partition;
    if (const std::size_t hash = base.rfind('#'); hash != std::string::npos && hash + 1 < base.size() &&
                                                  base.size() - hash <= 4 &&
                                                  base.find_first_not_of("0123456789", hash + 1) == std::string::npos) {
      partition = std::stoi(base.substr(hash + 1));
      base.resize(hash);
    }
    char resolved[PATH_MAX];
    struct stat st {};
    if (!::realpath(base.c_str(), resolved) || ::stat(resolved, &st) != 0 ||
        !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
      continue;
    }
    std::string error;
    const auto image = imageOf(resolved, S_ISBLK(st.st_mode), partition, error);
    const auto files = makeImageFiles();
    if (!image || image->volumes.size() != 1 || !files) return std::nullopt;
    const ImageVolume& volume = image->volumes.front();
    if (!files->openVolume(u'C', volume.where, false, error)) return std::nullopt;
    std::u16string inside = u"C:" + host::fromHostName(path.substr(slash));
    std::replace(inside.begin(), inside.end(), u'/', u'\\');
    auto read = readWholeFile(files->files(), inside);
    if (!read) return std::nullopt;
    text += *read;
    return JournalInImage{resolved, volume.root, path.substr(slash)};
  }
  return std::nullopt;
}

// Every detector of the program behind one that reports each file finding before (with
// --clean) the real detector cleans it.
class FindingHandler {
 public:
  virtual ~FindingHandler() = default;
  virtual void onFinding(Detector& detector, ScanContext& scan, const FileFinding& finding) = 0;
};

class OfflineDetector : public Detector {
 public:
  OfflineDetector(std::unique_ptr<Detector> inner, FindingHandler& handler)
      : inner_(std::move(inner)), handler_(handler) {}
  const std::u16string& baseName() const override { return inner_->baseName(); }
  const std::u16string& variantName() const override { return inner_->variantName(); }
  const std::uint8_t* memoryHead(int* length) const override { return inner_->memoryHead(length); }
  const std::uint8_t* fileHead(int* length) const override { return inner_->fileHead(length); }
  std::int32_t fileAnchorOffset() const override { return inner_->fileAnchorOffset(); }
  std::int32_t memoryAnchorOffset() const override { return inner_->memoryAnchorOffset(); }
  std::int32_t fileLength() const override { return inner_->fileLength(); }
  std::int32_t memoryLength() const override { return inner_->memoryLength(); }
  std::uint16_t memoryAnchor() const override { return inner_->memoryAnchor(); }
  std::uint16_t fileAnchor() const override { return inner_->fileAnchor(); }
  std::uint32_t memoryCrc() const override { return inner_->memoryCrc(); }
  std::uint32_t fileCrc() const override { return inner_->fileCrc(); }
  bool takesProcessList() const override { return inner_->takesProcessList(); }
  void clean(ScanContext& scan, const purgant::Finding& finding) override {
    // Offline there is no memory pass: only file findings arrive.
    if (const auto* file = std::get_if<FileFinding>(&finding)) handler_.onFinding(*inner_, scan, *file);
  }

 private:
  std::unique_ptr<Detector> inner_;
  FindingHandler& handler_;
};

// The finding's own file: the action that decides its outcome, not listed as a change.
bool ownAction(const CleanedFinding& found, const ActionItem& action) {
  return (action.kind == ActionKind::remove || action.kind == ActionKind::repair) &&
         (action.outcome == ActionOutcome::done || action.outcome == ActionOutcome::failed) &&
         equalsNoCase(action.path, found.finding.path);
}

// A stop asked for (Ctrl-C, SIGTERM) and the scan that is to stop.  Lock-free atomics only,
// for the signal handler.
std::atomic<int> stopAsked{0};
std::atomic<ScanController*> stopping{nullptr};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<ScanController*>::is_always_lock_free);

// The scan a stop reaches while it runs.
class StopWatch {
 public:
  explicit StopWatch(ScanController& controller) {
    stopping = &controller;
    if (stopAsked != 0) controller.requestStop();
  }
  ~StopWatch() { stopping = nullptr; }
  StopWatch(const StopWatch&) = delete;
  StopWatch& operator=(const StopWatch&) = delete;
};

class Run : public FindingHandler {
 public:
  Run(const Options& options, std::FILE* out, std::FILE* err, bool errIsTerminal, RunReport& report)
      : options_(options), out_(out), err_(err), errIsTerminal_(errIsTerminal), report_(report) {
    report_.started = os_.getLocalTime();
  }

  int execute();
  // --restore: puts back the changes of the journal's run.
  int restore();
  void onFinding(Detector& detector, ScanContext& scan, const FileFinding& finding) override;
  // Ends the run with `code`: the end time, and the report when one was asked for (an
  // unwritable report makes the run's code 2).
  int finish(int code);

 private:
  int fail(const std::string& why) {
    report_.error = why;
    std::fprintf(err_, "purgant-scan: %s\n", why.c_str());
    return 2;
  }
  bool mapVolume();
  // --restore of a journal that knows its volumes: each drive letter mapped to the VOLUME
  // (else the volume that holds the journal) whose boot sector has the recorded serial.
  // Any VOLUME that cannot be identified, is not a volume's root or is none of the journal's
  // is refused, and so is a drive no VOLUME matches: nothing is written then.
  // `journalImage`: the device or image file that holds the journal, when it is not a host
  // file (then `journalPath` is empty).
  bool mapVolumesOf(const Journal& journal, const std::string& journalPath, const std::string& journalImage);
  // The serials of the mapped drives that are whole volumes, by drive ("C:").
  std::map<std::u16string, std::string> volumeIdentities() const;
  // The drive whose root holds the host folder `folder` (an absolute, resolved path) and the
  // folder below that root ("/a/b"; empty, or "/" on the drive of "/", for the root itself),
  // or nothing.
  std::optional<std::pair<char16_t, std::string>> driveOf(const std::string& folder) const;
  // The Windows path of the host folder `folder` (an absolute, resolved path): on the drive
  // whose root holds it, else on a drive of its own after those of the PATHs (so that the
  // PATHs get the same letters in a --clean run and in its restore).  Nothing when the
  // letters ran out.
  std::optional<std::u16string> placeFolder(const std::string& folder);
  // The first folder of `path` (made absolute) that is a symbolic link inside a PATH's
  // folder, or nothing: such a link was put there by whoever wrote the volume.
  std::optional<std::string> linkOnVolume(const std::string& path) const;
  // The link on the volume that a folder above --json passes through: the report takes the
  // place of its own name (a link there is replaced, not followed), but such a folder would
  // lead it elsewhere.
  std::optional<std::string> reportLink() const;
  void setFolders();
  // The registry of the Windows on drive C: (its hives), once the folders are set.
  void openRegistry();
  std::optional<std::u16string> subfolder(const std::optional<std::u16string>& parent, std::u16string_view name);
  std::optional<std::u16string> firstProfile(const std::optional<std::u16string>& profiles);
  void scanTarget(FileScanner& scanner, const Platform& platform, ScanStatistics& statistics, const Target& target);
  std::string folderOf(const std::u16string& windowsPath) const;
  // A path of the record as the console shows it: the host path, printable.
  std::string shown(const std::u16string& windowsPath) const;
  // One action's console line.
  std::string actionLine(const ActionItem& action) const;
  void printSummary(const ScanStatistics& s);

  const Options& options_;
  std::FILE* out_;
  std::FILE* err_;
  bool errIsTerminal_;
  RunReport& report_;
  ScanWindows os_;
#ifdef PURGANT_HAVE_HIVE
  std::unique_ptr<VolumeRegistry> registry_;
#endif
  // The scan's parts, kept to the end of the run for the report (the controller last: its
  // detectors use the services and it reports to the progress line).
  std::unique_ptr<Services> services_;
  std::optional<Progress> progress_;
  std::unique_ptr<ScanController> controller_;
  std::string volume_;   // host folder of drive C: when a Windows folder was found
  std::string windows_;  // the Windows folder's name on the volume
  std::vector<Target> targets_;
  std::map<std::string, char16_t> roots_;  // host folder -> drive letter
  std::map<char16_t, std::string> imageSerials_;  // drives that are image volumes -> serial
  std::vector<host::NotScanned> leftOut_;         // partitions of other file systems
  char16_t next_ = u'C';
};

std::map<std::u16string, std::string> Run::volumeIdentities() const {
  std::map<std::u16string, std::string> volumes;
  for (const auto& [root, letter] : roots_) {
    std::string why;
    const auto volume = host::mountedVolume(root, why);
    // Only a drive that is a whole volume: its letter can be found again by the volume.
    if (volume && volume->root == root) volumes[std::u16string{letter, u':'}] = volume->serial;
  }
  for (const auto& [letter, serial] : imageSerials_) volumes[std::u16string{letter, u':'}] = serial;
  // Two drives with one serial (volumes copied sector by sector) could not be told apart.
  std::map<std::string, int> seen;
  for (const auto& [drive, serial] : volumes) ++seen[serial];
  std::erase_if(volumes, [&](const auto& entry) { return seen[entry.second] > 1; });
  return volumes;
}

bool Run::mapVolumesOf(const Journal& journal, const std::string& journalPath, const std::string& journalImage) {
  std::vector<std::string> given;
  for (const std::string& path : options_.paths) {
    char resolved[PATH_MAX];
    struct stat st {};
    if (!::realpath(path.c_str(), resolved) || ::stat(resolved, &st) != 0 ||
        !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
      fail("cannot access the volume " + path + ": " + std::strerror(errno ? errno : ENOTDIR));
      return false;
    }
    given.push_back(resolved);
  }
  // Without VOLUMEs, the volume that holds the journal.
  std::string why;
  if (given.empty() && !journalImage.empty()) given.push_back(journalImage);
  if (given.empty()) {
    const auto volume = host::mountedVolume(journalPath, why);
    if (!volume) {
      fail("the journal's volume cannot be identified (" + why + "): give the VOLUMEs");
      return false;
    }
    given.push_back(volume->root);
  }
  struct Candidate {
    std::string root;                    // the folder, or the image volume's root as shown
    std::optional<ImageLocation> image;  // an NTFS volume of a device or image file
  };
  std::map<std::string, Candidate> bySerial;
  const auto add = [&](const std::string& serial, Candidate candidate) {
    if (bySerial.contains(serial)) {
      fail("refused " + candidate.root + ": its volume has the serial of " + bySerial[serial].root + " (" + serial +
           "), so the two cannot be told apart");
      return false;
    }
    bySerial.emplace(serial, std::move(candidate));
    return true;
  };
  for (const std::string& root : given) {
    if (!isDirectory(root)) {
      // A device or image: each NTFS volume it holds, by the serial of its boot sector.
      struct stat st {};
      std::string error;
      const auto image = ::stat(root.c_str(), &st) == 0 ? imageOf(root, S_ISBLK(st.st_mode), std::nullopt, error)
                                                          : std::nullopt;
      if (!image) {
        fail("refused " + root + ": " + (error.empty() ? "it holds no NTFS volume" : error));
        return false;
      }
      for (const ImageVolume& volume : image->volumes) {
        const auto serial = bootSectorSerialAt(volume.where);
        if (!serial) {
          fail("refused " + volume.root + ": the serial of its volume cannot be read");
          return false;
        }
        if (!add(*serial, {volume.root, volume.where})) return false;
      }
      continue;
    }
    const auto volume = host::mountedVolume(root, why);
    if (!volume) {
      fail("refused " + root + ": the identity of its volume cannot be read (" + why + ")");
      return false;
    }
    if (volume->root != root) {
      fail("refused " + root + ": not the root of its volume (" + volume->root + ")");
      return false;
    }
    if (!add(volume->serial, {root, std::nullopt})) return false;
  }
  for (const auto& [drive, serial] : journal.volumes) {
    const auto found = bySerial.find(serial);
    if (found == bySerial.end()) {
      fail("refused: drive " + toUtf8(drive) + " of the journal is the volume " + serial +
           ", and no VOLUME given is that volume");
      return false;
    }
    const char16_t letter = toUpper(drive.front());
    const Candidate& to = found->second;
    if (letter < u'C' || letter > u'Z' || drive.size() != 2) {
      fail("refused: drive " + toUtf8(drive) + " of the journal cannot be mapped to " + to.root);
      return false;
    }
    if (to.image) {
      std::string error;
      if (!os_.mapImage(letter, *to.image, to.root, true, error)) {
        fail(to.root + " " + error);
        return false;
      }
    } else if (!os_.mapDrive(letter, to.root)) {
      fail("refused: drive " + toUtf8(drive) + " of the journal cannot be mapped to " + to.root);
      return false;
    } else {
      roots_[to.root] = letter;
    }
    next_ = std::max<char16_t>(next_, letter + 1);
    report_.drives.push_back({static_cast<char>(letter), to.root});
    bySerial.erase(found);
  }
  if (!bySerial.empty()) {
    fail("refused " + bySerial.begin()->second.root + ": its volume (" + bySerial.begin()->first +
         ") is none of the journal's drives");
    return false;
  }
  std::sort(report_.drives.begin(), report_.drives.end(),
            [](const DriveMapping& a, const DriveMapping& b) { return a.letter < b.letter; });
  // The Windows folder, for the folders a restore names, on drive C:.
  if (os_.isImageDrive(u'C')) {
    for (const std::u16string_view name : {u"Windows", u"WINNT"}) {
      if (const auto found = subfolder(u"C:", name)) {
        windows_ = host::toHostName(found->substr(3));
        break;
      }
    }
  }
  for (const auto& [root, letter] : roots_) {
    if (letter != u'C') continue;
    for (const std::u16string_view name : {u"Windows", u"WINNT"}) {
      if (const auto found = childNoCase(root, name)) {
        volume_ = root;
        windows_ = *found;
        break;
      }
    }
  }
  return true;
}

bool Run::mapVolume() {
  std::vector<std::string> paths;
  std::map<std::string, DiskImage> images;  // PATH (resolved) -> its volumes
  for (const std::string& given : options_.paths) {
    char resolved[PATH_MAX];
    if (!::realpath(given.c_str(), resolved)) {
      fail("cannot access " + given + ": " + std::strerror(errno));
      return false;
    }
    struct stat st {};
    if (::stat(resolved, &st) != 0 || (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))) {
      fail(given + " is neither a folder, a regular file nor a block device");
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      DIR* d = ::opendir(resolved);
      if (!d) {
        fail("cannot read " + given + ": " + std::strerror(errno));
        return false;
      }
      ::closedir(d);
    } else if (::access(resolved, R_OK) != 0) {
      fail("cannot read " + given + ": " + std::strerror(errno));
      return false;
    } else {
      std::string error;
      if (auto image = imageOf(resolved, S_ISBLK(st.st_mode), options_.partition, error)) {
        images[resolved] = std::move(*image);
      } else if (!error.empty()) {
        fail(error);
        return false;
      }
    }
    paths.push_back(resolved);
  }

  std::string windowsFolder;
  if (options_.windows) {
    char resolved[PATH_MAX];
    struct stat st {};
    // A link is not taken for the Windows folder, even when named: it leads elsewhere.
    if (::lstat(options_.windows->c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      fail("--windows " + *options_.windows + " is a symbolic link");
      return false;
    }
    // Nor is one reached through a link inside a PATH's folder.
    const auto insidePath = [&](const std::string& folder) {
      return std::any_of(paths.begin(), paths.end(), [&](const std::string& p) {
        return isDirectory(p) && (folder == p || p == "/" || folder.starts_with(p + "/"));
      });
    };
    if (const auto link = linkInside(*options_.windows, insidePath)) {
      fail("--windows " + *options_.windows + " passes through the symbolic link " + *link + " on the volume");
      return false;
    }
    if (!::realpath(options_.windows->c_str(), resolved) || !isDirectory(resolved)) {
      fail("--windows " + *options_.windows + " is not a folder");
      return false;
    }
    windowsFolder = resolved;
  } else if (isDirectory(paths.front())) {
    for (const std::u16string_view name : {u"Windows", u"WINNT"}) {
      if (const auto found = childNoCase(paths.front(), name)) {
        windowsFolder = paths.front() + (paths.front() == "/" ? "" : "/") + *found;
        break;
      }
    }
  }
  // Without a Windows folder on a host folder, C: is the first volume of a device or image
  // that holds one.
  const ImageVolume* windowsVolume = nullptr;
  if (windowsFolder.empty() && !options_.windows) {
    for (const std::string& path : paths) {
      const auto image = images.find(path);
      if (image == images.end() || !os_.readsImages()) continue;
      for (const ImageVolume& volume : image->second.volumes) {
        std::string ignored;  // a volume that cannot be opened says why when it is mapped
        const auto name = os_.images()->windowsFolderOf(volume.where, ignored);
        if (!name || name->empty()) continue;
        windowsVolume = &volume;
        windows_ = host::toHostName(*name);
        report_.windowsFolder = volume.root + "/" + windows_;
        break;
      }
      if (windowsVolume) break;
    }
  }

  // Drive C: is the volume that holds the Windows folder; each PATH outside it gets a drive
  // of its own, D: onwards, and each NTFS volume of a device or image one in partition order.
  if (!windowsFolder.empty()) {
    const std::size_t slash = windowsFolder.rfind('/');
    volume_ = slash == 0 ? "/" : windowsFolder.substr(0, slash);
    windows_ = windowsFolder.substr(slash + 1);
    report_.windowsFolder = windowsFolder;
    roots_[volume_] = next_++;
  }
  std::vector<std::pair<char16_t, const ImageVolume*>> imageDrives;
  if (windowsVolume) imageDrives.emplace_back(next_++, windowsVolume);
  for (const std::string& path : paths) {
    if (const auto image = images.find(path); image != images.end()) {
      for (const ImageVolume& volume : image->second.volumes) {
        if (&volume == windowsVolume) {
          targets_.push_back({imageDrives.front().first, {}, false});
          continue;
        }
        if (next_ > u'Z') {
          fail("too many volumes (at most 24)");
          return false;
        }
        targets_.push_back({next_, {}, false});
        imageDrives.emplace_back(next_++, &volume);
      }
      leftOut_.insert(leftOut_.end(), image->second.leftOut.begin(), image->second.leftOut.end());
      continue;
    }
    Target target;
    target.file = !isDirectory(path);
    const std::string folder = target.file ? path.substr(0, std::max<std::size_t>(path.rfind('/'), 1)) : path;
    if (const auto drive = driveOf(folder)) {
      target.letter = drive->first;
      target.relative = drive->second;
    } else {
      if (next_ > u'Z') {
        fail("too many PATHs outside the Windows volume (at most 24)");
        return false;
      }
      target.letter = next_;
      roots_[folder] = next_++;
    }
    if (target.relative == "/") target.relative.clear();
    if (target.file) target.relative += path.substr(path.rfind('/'));
    targets_.push_back(target);
  }
  for (const auto& [root, letter] : roots_) {
    if (!os_.mapDrive(letter, root)) {
      fail("cannot open " + root + ": " + std::strerror(errno));
      return false;
    }
    report_.drives.push_back({static_cast<char>(letter), root});
  }
  // Read-only unless cleaning; a volume that cannot be cleaned safely is refused before
  // anything is written to any of them.
  for (const auto& [drive, volume] : imageDrives) {
    const char16_t letter = drive;  // a plain variable, for the lambda below to capture
    std::string error;
    // A restore (of a journal without volumes, by the run's PATHs) writes too.
    const bool write = options_.clean || options_.restore.has_value();
    const auto serial = os_.mapImage(letter, volume->where, volume->root, write, error);
    // A volume that cannot be cleaned, or restored, ends the run before anything is written.
    // Report-only, a damaged volume is named as not scanned and the others are scanned; the
    // run ends with 2 only when nothing at all is left to scan.
    if (!serial && write) {
      fail(volume->root + " " + error);
      return false;
    }
    if (!serial) {
      leftOut_.push_back({volume->root, "volume not opened: " + error, 0});
      std::erase_if(targets_, [&](const Target& t) { return t.letter == letter; });
      if (targets_.empty()) {
        fail(volume->root + " " + error);
        return false;
      }
      continue;
    }
    imageSerials_[letter] = *serial;
    report_.drives.push_back({static_cast<char>(letter), volume->root});
  }
  std::sort(report_.drives.begin(), report_.drives.end(),
            [](const DriveMapping& a, const DriveMapping& b) { return a.letter < b.letter; });
  return true;
}

std::optional<std::string> Run::reportLink() const {
  if (!options_.json) return std::nullopt;
  const std::filesystem::path folder = std::filesystem::path(*options_.json).parent_path();
  return linkOnVolume(folder.empty() ? std::string(".") : folder.string());
}

std::optional<std::string> Run::linkOnVolume(const std::string& path) const {
  return linkInside(path, [this](const std::string& resolved) { return driveOf(resolved).has_value(); });
}

std::optional<std::pair<char16_t, std::string>> Run::driveOf(const std::string& folder) const {
  for (const auto& [root, letter] : roots_) {
    if (folder != root && root != "/" && !folder.starts_with(root + "/")) continue;
    return std::pair{letter, root == "/" ? folder : folder.substr(root.size())};
  }
  return std::nullopt;
}

std::optional<std::u16string> Run::placeFolder(const std::string& folder) {
  if (const auto drive = driveOf(folder)) {
    return std::u16string{drive->first, u':'} + (drive->second.empty() ? u"\\" : windowsForm(drive->second));
  }
  if (next_ > u'Z') return std::nullopt;
  const char16_t letter = next_++;
  if (!os_.mapDrive(letter, folder)) return std::nullopt;
  roots_[folder] = letter;
  report_.drives.push_back({static_cast<char>(letter), folder});
  return std::u16string{letter, u':', u'\\'};
}

// The entry of the folder `parent` (a Windows path) named `name` without regard to case, when
// it is a folder and no link: the volume's folders are found by listing them, never by a
// name that could be a link.
std::optional<std::u16string> Run::subfolder(const std::optional<std::u16string>& parent, std::u16string_view name) {
  if (!parent) return std::nullopt;
  os_.forgetListings();  // a folder is listed once per walk, and this is none
  os::FindData data;
  const os::ScopedSearch search(os_, os_.findFirstFile(*parent + u"\\*", data));
  if (!search) return std::nullopt;
  do {
    const bool folder = (data.attributes & os::FILE_ATTRIBUTE_DIRECTORY) &&
                        !(data.attributes & os::FILE_ATTRIBUTE_REPARSE_POINT);
    if (folder && equalsNoCase(data.name, name)) return *parent + u"\\" + data.name;
  } while (os_.findNextFile(search.get(), data));
  return std::nullopt;
}

// A user's profile folder in `profiles`, skipping the shared and service profiles; the first
// by name.
std::optional<std::u16string> Run::firstProfile(const std::optional<std::u16string>& profiles) {
  if (!profiles) return std::nullopt;
  os_.forgetListings();
  os::FindData data;
  const os::ScopedSearch search(os_, os_.findFirstFile(*profiles + u"\\*", data));
  if (!search) return std::nullopt;
  do {
    bool shared = data.name.starts_with(u".");
    for (const std::u16string_view s : {u"All Users", u"Default", u"Default User", u"Public", u"LocalService",
                                        u"NetworkService", u"desktop.ini"}) {
      shared = shared || equalsNoCase(data.name, s);
    }
    const bool folder = (data.attributes & os::FILE_ATTRIBUTE_DIRECTORY) &&
                        !(data.attributes & os::FILE_ATTRIBUTE_REPARSE_POINT);
    if (folder && !shared) return *profiles + u"\\" + data.name;
  } while (os_.findNextFile(search.get(), data));
  return std::nullopt;
}

// The folders the script and the handlers name, as they lie on the volume: %windir%,
// %system%, the temporary folder, Program Files, one user's profile and the common
// application data (where the store goes).  The layout decides: a Windows Vista and later
// volume has Users and ProgramData, an older one Documents and Settings with All Users'
// Application Data.  A folder that is missing or a link is left unset.
void Run::setFolders() {
  os_.setWindowsDirectory(std::nullopt);
  os_.setSystemDirectory(std::nullopt);
  os_.setTempPath(std::nullopt);
  for (const int csidl : {os::CSIDL_PROGRAM_FILES, os::CSIDL_PROFILE, os::CSIDL_COOKIES, os::CSIDL_INTERNET_CACHE,
                          os::CSIDL_COMMON_APPDATA}) {
    os_.setFolder(csidl, std::nullopt);
  }
  // Drive C: is the volume when a Windows folder was found, else the first PATH.
  const std::optional<std::u16string> volume = u"C:";
  if (!windows_.empty()) {
    const std::optional<std::u16string> windows = subfolder(volume, windowsForm(windows_));
    os_.setWindowsDirectory(windows);
    os_.setSystemDirectory(subfolder(windows, u"System32"));
    if (const auto temp = subfolder(windows, u"Temp")) os_.setTempPath(*temp + u"\\");
  }
  os_.setFolder(os::CSIDL_PROGRAM_FILES, subfolder(volume, u"Program Files"));
  const auto users = subfolder(volume, u"Users");
  const auto documents = users ? std::nullopt : subfolder(volume, u"Documents and Settings");
  const bool modern = users.has_value();
  if (users) {
    os_.setVersion({6, 1, 7601, os::kPlatformNt});
    os_.setFolder(os::CSIDL_COMMON_APPDATA, subfolder(volume, u"ProgramData").value_or(u"C:\\ProgramData"));
  } else if (documents) {
    os_.setVersion({5, 1, 2600, os::kPlatformNt});
    const auto all = subfolder(documents, u"All Users");
    os_.setFolder(os::CSIDL_COMMON_APPDATA,
                  subfolder(all, u"Application Data")
                      .value_or(all.value_or(*documents + u"\\All Users") + u"\\Application Data"));
  }
  if (const auto home = firstProfile(modern ? users : documents)) {
    os_.setFolder(os::CSIDL_PROFILE, *home);
    os_.setFolder(os::CSIDL_COOKIES,
                  *home + (modern ? u"\\AppData\\Roaming\\Microsoft\\Windows\\Cookies" : u"\\Cookies"));
    os_.setFolder(os::CSIDL_INTERNET_CACHE,
                  *home + (modern ? u"\\AppData\\Local\\Microsoft\\Windows\\Temporary Internet Files"
                                  : u"\\Local Settings\\Temporary Internet Files"));
  }
  // The listings that found the folders are no part of the scan.
  os_.forgetListings();
}

// The registry of an NT-family Windows is its hive files (os/hive), reached through the
// volume's folder as confined as its files.  Windows 95/98/ME keep theirs in SYSTEM.DAT and
// USER.DAT, another format: their registry steps stay not applied offline, and say why.
void Run::openRegistry() {
  const auto windows = os_.getWindowsDirectory();
  const auto system = os_.getSystemDirectory();
  if (!windows) return;
  const std::uint32_t attributes = system ? os_.getFileAttributes(*system + u"\\config") : os::INVALID_FILE_ATTRIBUTES;
  const bool config = attributes != os::INVALID_FILE_ATTRIBUTES && (attributes & os::FILE_ATTRIBUTE_DIRECTORY);
  if (!config && os_.getFileAttributes(*windows + u"\\SYSTEM.DAT") != os::INVALID_FILE_ATTRIBUTES) {
    os_.setRegistryUnavailable("Windows 9x registry");
  }
  os_.forgetListings();
#ifdef PURGANT_HAVE_HIVE
  if (!config) return;
  // An NTFS volume read here is reached only through the seam; a folder through its own
  // confined walk.
  std::unique_ptr<hive::VolumeFiles> volume;
  if (os_.isImageDrive(u'C')) {
    volume = std::make_unique<hive::SeamVolume>(os_, u'C');
  } else {
    volume = hive::FolderVolume::open(volume_);
  }
  if (!volume) return;
  registry_ = std::make_unique<VolumeRegistry>(std::move(volume), hive::HiveLayout{{windows_, "System32"}}, u"C:");
  os_.setRegistry(&registry_->registry());
#endif
}

std::string Run::folderOf(const std::u16string& windowsPath) const {
  const std::string host = os_.hostPath(windowsPath);
  const std::size_t slash = host.rfind('/');
  return slash == std::string::npos || slash == 0 ? host : host.substr(0, slash);
}

std::string Run::shown(const std::u16string& windowsPath) const {
  // As the volume names it where the file (or its folder) is there.
  const std::string host = os_.locate(windowsPath);
  return printableName(host.empty() ? toUtf8(windowsPath) : host);
}

std::string Run::actionLine(const ActionItem& action) const {
  const PathShown path = [this](const std::u16string& p) { return shown(p); };
  // A registry key is no path on a drive; its name may still come from the volume's hives,
  // and the hive files it is in are named after it.
  std::string subject = isRegistryAction(action.kind) ? toUtf8(consoleText(action.path)) : shown(action.path);
  for (std::size_t i = 0; i < action.hives.size(); ++i) {
    subject += (i == 0 ? (action.hives.size() == 1 ? " (hive " : " (hives ") : ", ") + shown(action.hives[i]);
    if (i + 1 == action.hives.size()) subject += ")";
  }
  switch (action.outcome) {
    case ActionOutcome::done: return subject + ": " + doneText(action, path);
    case ActionOutcome::failed: return subject + ": " + stepText(action, path) + " failed";
    case ActionOutcome::scheduled: return subject + ": " + stepText(action, path) + " at the next start of Windows";
    case ActionOutcome::skipped:
      return subject + ": " + stepText(action, path) + " skipped" + (action.reason.empty() ? "" : " (" + action.reason + ")");
    case ActionOutcome::notAppliedOffline:
      return subject + ": not applied offline (" + (action.reason.empty() ? stepText(action, path) : action.reason) +
             ")";
    case ActionOutcome::notApplied: return subject + ": not applied (" + action.reason + ")";
  }
  return subject;
}

// The scanner recorded the finding right before it called the detector's clean, and every
// action the cleaning takes goes into the same record; the lines are written from there.
void Run::onFinding(Detector& detector, ScanContext& scan, const FileFinding& finding) {
  const ScanRecord& record = scan.statistics().record;
  if (progress_) progress_->clear();
  const std::vector<FindingItem> findings = record.findings();
  const FindingItem item = findings.empty() ? FindingItem{detectorName(detector), finding.path} : findings.back();
  std::fprintf(out_, "%s: %s FOUND\n", shown(item.path).c_str(), toUtf8(item.detector).c_str());
  // Without --clean the cleaning runs as a run that only scans: nothing changes, and each
  // registry step it would take is listed as skipped.
  detector.clean(scan, finding);
  const std::vector<CleanedFinding> all = cleanedFindings(record, options_.clean);
  if (!all.empty()) {
    const CleanedFinding& found = all.back();
    if (options_.clean) std::fprintf(out_, "%s: %s\n", shown(found.finding.path).c_str(), found.outcome.c_str());
    for (const ActionItem& action : found.changes) std::fprintf(out_, "%s\n", actionLine(action).c_str());
  }
  std::fflush(out_);
}

// A single file is matched as the walk matches each file: itself when it is longer than the
// smallest executable, then each of its named streams.
void Run::scanTarget(FileScanner& scanner, const Platform& platform, ScanStatistics& statistics, const Target& target) {
  const std::u16string drive{target.letter, u':'};
  const std::u16string relative = windowsForm(target.relative);
  if (target.file) {
    const std::u16string path = drive + relative;
    os::FindData data;
    const os::ScopedSearch search(os_, os_.findFirstFile(path, data));
    if (search && data.sizeLow + (std::uint64_t{data.sizeHigh} << 32) > kMinScannedFileBytes) {
      statistics.files += 1;
      scanner.scanExecutable(reachablePath(path));
    }
    for (const StreamRecord& stream : StreamLister(platform).list(reachablePath(path))) {
      scanner.scanExecutable(reachablePath(path + stream.name));
      statistics.streams += 1;
    }
    return;
  }
  if (relative.empty()) {
    scanner.walkDirectory(drive, nullptr, nullptr);
    return;
  }
  const std::size_t slash = relative.rfind(u'\\');
  const std::u16string parent = slash == 0 ? u"\\" : relative.substr(0, slash);
  const std::u16string name = relative.substr(slash + 1);
  scanner.walkDirectory(drive, &name, &parent);
}

void Run::printSummary(const ScanStatistics& s) {
  std::fprintf(out_, "\n----------- SCAN SUMMARY -----------\n");
  std::fprintf(out_, "Scanned folders: %d\n", s.directories);
  std::fprintf(out_, "Scanned files: %d\n", s.files);
  std::fprintf(out_, "Scanned streams: %d\n", s.streams);
  std::fprintf(out_, "Data read: %.2f MB\n", megabytesRead(s));
  const std::vector<CleanedFinding> findings = cleanedFindings(s.record, options_.clean);
  std::fprintf(out_, "Infected files: %zu\n", findings.size());
  if (options_.clean) {
    const CleaningCounts counts = cleaningCounts(findings);
    std::fprintf(out_, "Removed or repaired: %zu\n", counts.removedOrRepaired);
    std::fprintf(out_, "Not applied offline: %zu\n", counts.notApplied);
  }
  std::fprintf(out_, "Not scanned: %zu\n", report_.notScanned.size());
  std::fprintf(out_, "Time: %.3f sec\n", s.fileScanMilliseconds / 1000);
}

int Run::execute() {
  if (!mapVolume()) return 2;
  // Refused before anything is changed (and not written at the end either).
  if (reportLink()) return 2;
  setFolders();
  openRegistry();
  const auto script = embeddedScript();
  os_.setResource(u"SCRIPTFILE", u"#161", std::vector<std::uint8_t>(script.begin(), script.end()));
  os_.setModuleFileName(u"C:\\purgant-scan.exe");

  services_ = std::make_unique<Services>(os_);
  Services& services = *services_;
  services.cleaning.state.scanOnly = !options_.clean;
  if (options_.quarantine) {
    // A link on the volume is no folder of the volume, as for --windows: the store would be
    // made wherever it leads.
    if (const auto link = linkOnVolume(*options_.quarantine)) {
      return fail("--quarantine " + *options_.quarantine + " passes through the symbolic link " + *link +
                  " on the volume");
    }
    std::error_code ignored;
    std::filesystem::create_directories(*options_.quarantine, ignored);
    char resolved[PATH_MAX];
    if (!::realpath(options_.quarantine->c_str(), resolved) || !isDirectory(resolved)) {
      return fail("--quarantine " + *options_.quarantine + " is not a folder that can be made");
    }
    const auto store = placeFolder(resolved);
    if (!store) return fail("no drive letter left for --quarantine " + *options_.quarantine);
    services.cleaning.quarantine.setStoreFolder(*store);
  }
  services.cleaning.quarantine.setVolumes(volumeIdentities());
  if (const auto store = services.cleaning.quarantine.storeFolder()) {
    // The store's folders and files get the descriptor the Windows program gives its own
    // store, so that it trusts the runs made here: from "Purgant" on, or below --quarantine;
    // inside an NTFS volume read here through libntfs-3g, on a mounted one through ntfs-3g.
    if (os_.readsImages() && os_.isImageDrive(store->front())) {
      if (options_.clean) os_.images()->protectStore(*store);
    } else {
      const std::u16string top = options_.quarantine ? *store : store->substr(0, store->find_last_of(u'\\'));
      os_.files().protectCreatedBelow(top, os::storeSecurityDescriptor());
    }
  }
#ifdef PURGANT_HAVE_HIVE
  if (registry_) registry_->keepIn(services.cleaning.quarantine);
#endif
  ControllerParts parts;
  if (assembleControllerParts(services, filePassFactories(), parts) != 0)
    return fail("the built-in malware description is broken");
  for (auto& detector : parts.detectors) detector = std::make_unique<OfflineDetector>(std::move(detector), *this);
  auto& scanner = static_cast<FileScanner&>(*parts.scanners.front());
  // The files' bytes read and matched on threads of their own (host files only; an image
  // volume is read on the walk's thread).  Blocks of two chunks: a file of a few of them is
  // spread over the threads.
  const std::size_t threads = options_.threads ? static_cast<std::size_t>(*options_.threads)
                                               : host::ReadPool::usefulThreads(kDefaultReadThreads);
  std::optional<host::ReadPool> pool;
  if (threads > 0) {
    pool.emplace(threads, kReadAheadBlock);
    scanner.setReadAhead(&*pool);
  }

  progress_.emplace(err_, errIsTerminal_ && !options_.quiet, [this](const std::u16string& p) { return folderOf(p); });
  controller_ = std::make_unique<ScanController>(*progress_, os_, std::move(parts));
  ScanStatistics& s = controller_->statistics();
  progress_->watch(&s);
  std::vector<std::u16string> letters;
  for (const Target& target : targets_) {
    const std::u16string drive{target.letter, u':'};
    if (std::find(letters.begin(), letters.end(), drive) == letters.end()) letters.push_back(drive);
  }
  s.record.setDrives(std::move(letters));

  const auto started = std::chrono::steady_clock::now();
  {
    const StopWatch watch(*controller_);
    for (const Target& target : targets_) {
      if (controller_->stopRequested()) break;
      scanTarget(scanner, services.platform, s, target);
    }
  }
  scanner.setReadAhead(nullptr);
  pool.reset();
#ifdef PURGANT_HAVE_HIVE
  if (registry_) registry_->finish();
#endif
  s.fileScanMilliseconds =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  progress_->clear();

  report_.notScanned = leftOut_;
  for (host::NotScanned& item : os_.notScanned()) report_.notScanned.push_back(std::move(item));
  if (!options_.quiet) {
    for (const host::NotScanned& item : report_.notScanned) {
      std::fprintf(err_, "%s: not scanned (%s%s%s)\n", printableName(item.path).c_str(), item.reason.c_str(),
                   item.error ? ": " : "",
                   item.error ? std::strerror(item.error) : "");
    }
  }
  printSummary(s);
  if (stopAsked != 0) return fail("interrupted; the changes made so far are in the journal");
  return s.record.findings().empty() ? 0 : 1;
}

int Run::finish(int code) {
  report_.exitCode = code;
  report_.ended = os_.getLocalTime();
  if (!options_.json) return code;
  if (const auto link = reportLink()) {
    std::fprintf(err_, "purgant-scan: cannot write the report %s: it passes through the symbolic link %s on the volume\n",
                 options_.json->c_str(), link->c_str());
    report_.exitCode = 2;
    return 2;
  }
  const auto hostPath = [this](const std::u16string& path) {
    const std::string host = os_.hostPath(path);
    return host.empty() ? toUtf8(path) : host;
  };
  const std::string text = jsonReport(report_, controller_ ? &controller_->statistics() : nullptr, hostPath);
  std::string why;
  if (writeJsonReport(text, *options_.json, why)) return code;
  std::fprintf(err_, "purgant-scan: cannot write the report %s: %s\n", options_.json->c_str(), why.c_str());
  report_.exitCode = 2;
  return 2;
}

int Run::restore() {
  std::string text;
  std::string hostJournal;                   // the journal as a host file
  std::optional<JournalInImage> inImage;     // or inside a device or image
  char resolved[PATH_MAX];
  if (::realpath(options_.restore->c_str(), resolved) && !isDirectory(resolved)) {
    hostJournal = resolved;
    std::ifstream in(resolved, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else if (!(inImage = journalInImage(*options_.restore, text))) {
    return fail("no such journal: " + *options_.restore);
  }
  const std::optional<Journal> recorded = journalFromText(text);
  if (!recorded) return fail("no such journal, or it cannot be read: " + *options_.restore);
  // A journal that knows its volumes is bound to them; an older one, or one of folders that
  // are no volume of their own, takes its PATHs in the order the run was given them.
  if (!recorded->volumes.empty()) {
    if (!mapVolumesOf(*recorded, hostJournal, inImage ? inImage->image : std::string{})) return 2;
  } else if (options_.paths.empty()) {
    return fail("the journal names no volume: give the PATHs of its run, in their order");
  } else if (!mapVolume()) {
    return 2;
  }
  setFolders();
  openRegistry();
  std::u16string journalPath;
  if (inImage) {
    const auto letter = os_.imageDriveOf(inImage->root);
    if (!letter) return fail("the volume that holds the journal " + *options_.restore + " is none of the run's drives");
    journalPath = std::u16string{*letter, u':'} + windowsForm(inImage->below);
  } else {
    const std::size_t slash = hostJournal.rfind('/');
    const auto folder = placeFolder(slash == 0 ? "/" : hostJournal.substr(0, slash));
    if (!folder) return fail("no drive letter left for the journal " + *options_.restore);
    journalPath = *folder + (folder->back() == u'\\' ? u"" : u"\\") + host::fromHostName(hostJournal.substr(slash + 1));
  }

  Services services(os_);
  Restore restore(services.cleaning);
  int restored = 0, skipped = 0;
  const auto items = restore.restoreJournal(journalPath, [&](const RestoredItem& item) {
    const bool file = item.kind != ChangeKind::registryValue && item.kind != ChangeKind::registryKey;
    const std::string where = file ? shown(item.location) : toUtf8(consoleText(item.location));
    if (item.restored) {
      ++restored;
      std::fprintf(out_, "%s: restored\n", where.c_str());
    } else {
      ++skipped;
      std::fprintf(out_, "%s: skipped (%s)\n", where.c_str(), toUtf8(message(item.reason)).c_str());
    }
    if (item.pending) std::fprintf(out_, "  (the change had been interrupted)\n");
    if (item.keptAs > 0) std::fprintf(out_, "  (what stood there before is kept as entry %d)\n", item.keptAs);
  });
  if (!items) return fail("no such journal, or it cannot be read: " + *options_.restore);
  std::fprintf(out_, "\n----------- RESTORE SUMMARY -----------\n");
  std::fprintf(out_, "Restored: %d\n", restored);
  std::fprintf(out_, "Skipped: %d\n", skipped);
  return skipped == 0 ? 0 : 1;
}

}  // namespace

std::vector<CleanedFinding> cleanedFindings(const ScanRecord& record, bool clean) {
  std::vector<CleanedFinding> found;
  for (FindingItem& finding : record.findings()) {
    found.push_back({std::move(finding), clean ? "not removed" : "", {}});
  }
  for (ActionItem& action : record.actions()) {
    if (!action.finding || *action.finding >= found.size()) continue;
    CleanedFinding& f = found[*action.finding];
    if (ownAction(f, action)) {
      if (action.outcome == ActionOutcome::done) f.outcome = action.kind == ActionKind::repair ? "repaired" : "removed";
      continue;
    }
    f.changes.push_back(std::move(action));
  }
  return found;
}

CleaningCounts cleaningCounts(const std::vector<CleanedFinding>& findings) {
  CleaningCounts counts;
  for (const CleanedFinding& f : findings) {
    if (f.outcome == "removed" || f.outcome == "repaired") ++counts.removedOrRepaired;
    for (const ActionItem& a : f.changes) counts.notApplied += a.outcome == ActionOutcome::notAppliedOffline || a.outcome == ActionOutcome::notApplied ? 1 : 0;
  }
  return counts;
}

void requestStop() {
  stopAsked = 1;
  if (ScanController* controller = stopping.load()) controller->requestStop();
}

DetectorFactories filePassFactories() {
  DetectorFactories factories;
  factories.builtIns = makeBuiltInDetectors;
  factories.scanners = [](const Platform& platform) {
    std::vector<std::unique_ptr<Scanner>> scanners;
    scanners.push_back(std::make_unique<FileScanner>(platform));
    return scanners;
  };
  return factories;
}

int runScan(const std::vector<std::string>& args, std::FILE* out, std::FILE* err, bool errIsTerminal,
            RunReport* report) {
  RunReport local;
  RunReport& r = report ? *report : local;
  r = RunReport{};
  stopAsked = 0;
  r.commandLine = commandLineOf(args);
  const ParsedOptions parsed = parseOptions(args);
  if (!parsed.options) {
    std::fprintf(err, "purgant-scan: %s\n", parsed.error.c_str());
    r.error = parsed.error;
    r.exitCode = 2;
    return 2;
  }
  r.options = *parsed.options;
  if (r.options.help) {
    std::fputs(helpText().c_str(), out);
    return 0;
  }
  if (r.options.version) {
    std::fputs(versionText().c_str(), out);
    return 0;
  }
  Run run(r.options, out, err, errIsTerminal, r);
  const int code = run.finish(r.options.restore ? run.restore() : run.execute());
  std::fflush(out);
  return code;
}

}  // namespace purgant::offline
