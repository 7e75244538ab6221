#include "scan/FileScanner.h"

#include "base/Format.h"
#include "base/Messages.h"
#include "base/Text.h"
#include "engine/Detector.h"
#include "engine/ScanContext.h"
#include "os/ScopedHandle.h"
#include "scan/ExecutableMatcher.h"

namespace purgant {

namespace {

constexpr std::size_t kDriveStringsCapacity = 1023;
constexpr char16_t kLongPathPrefix[] = u"\\\\?\\";

bool endsWithSeparator(const std::u16string& path) {
  return !path.empty() && (path.back() == u'\\' || path.back() == u'/');
}

bool isFloppy(const std::u16string& drive) { return equalsNoCase(drive, u"A:") || equalsNoCase(drive, u"B:"); }

}  // namespace

std::u16string reachablePath(const std::u16string& path) {
  if (path.size() < kPathCapacity || path.starts_with(kLongPathPrefix)) return path;
  return kLongPathPrefix + path;
}

// One open directory listing of the walk, with the entry fetched last.
struct FileScanner::Listing {
  os::ScopedSearch search;
  std::u16string directory;  // "\" for the root, else "\dir\sub"
  os::FindData entry;
};

FileScanner::FileScanner(const Platform& platform)
    : platform_(platform), os_(platform.os()), streams_(platform), readBuffer_(kFileReadBuffer) {}

FileScanner::~FileScanner() = default;

ScanResult FileScanner::scan(const DriveList* drives) {
  const ScanResult built = buildDriveTable(drives);
  if (built != ScanResult::normalEnd) return built;
  ScanContext& scan = *scan_;
  if (scan.stopRequested()) return ScanResult::stopped;
  scan.statistics().resetFilePass();
  std::vector<std::u16string> walked;
  for (const DriveEntry& entry : drives_) walked.push_back(entry.drive);
  scan.statistics().record.setDrives(std::move(walked));
  found_ = 0;
  for (const DriveEntry& entry : drives_) {
    scanDrive(entry.drive);
    scan.setStatus(u"");
    if (scan.stopRequested()) break;
  }
  if (scan.stopRequested()) {
    scan.setStatus(u"");
    return ScanResult::stopped;
  }
  if (found_) return ScanResult::malwareFound;
  scan.write(message(MessageId::noMalwareOnDrives));
  return ScanResult::normalEnd;
}

ScanResult FileScanner::buildDriveTable(const DriveList* drives) {
  drives_.clear();
  os::FileApi& files = os_;
  if (drives && !drives->empty()) {
    for (const std::u16string& drive : *drives) {
      if (drive.empty()) continue;
      const std::uint32_t type = files.getDriveType(drive);
      if (type != os::DRIVE_FIXED && type != os::DRIVE_CDROM && type != os::DRIVE_REMOVABLE) continue;
      // "d:" and "D:" are one drive.
      bool known = false;
      for (const DriveEntry& e : drives_) known = known || toUpper(e.drive.front()) == toUpper(drive.front());
      if (known) continue;
      // Past the table's 50 slots every further drive replaces the one in the last slot.
      if (drives_.size() == kDriveSlots) drives_.pop_back();
      drives_.push_back({drive, type});
    }
    // Drives were named and none of them can be scanned: nothing to do is an error here.
    return drives_.empty() ? ScanResult::noDrive : ScanResult::normalEnd;
  }
  const auto roots = files.getLogicalDriveStrings(kDriveStringsCapacity);
  if (!roots) return ScanResult::noDrive;
  for (const std::u16string& root : *roots) {
    if (files.getDriveType(root) != os::DRIVE_FIXED) continue;
    if (drives_.size() == kDriveSlots) drives_.pop_back();
    drives_.push_back({root.substr(0, root.find(u'\\')), os::DRIVE_FIXED});
  }
  return ScanResult::normalEnd;
}

ScanResult FileScanner::scanDrive(const std::u16string& drive) {
  ScanContext& scan = *scan_;
  if (scan.stopRequested()) return ScanResult::stopped;
  scan.write(message(MessageId::scanningDrive));
  scan.write(drive);
  scan.write(message(MessageId::driveLineEnd));
  // Floppy drives are left out of the timing: their slow walks would spoil the throughput.
  const bool timed = !isFloppy(drive);
  const std::uint32_t started = timed ? os_.getTickCount() : 0;
  const ScanResult walked = walkDirectory(drive, nullptr, nullptr);
  if (timed) {
    // Unsigned difference, so that the tick counter's wrap after 49.7 days costs nothing.
    const std::uint32_t elapsed = os_.getTickCount() - started;
    scan.statistics().fileScanMilliseconds += static_cast<double>(elapsed);
  }
  if (scan.stopRequested()) return ScanResult::stopped;
  if (walked == ScanResult::invalidFileHandle) scan.write(format(message(MessageId::noMediaInDrive), {drive}));
  return ScanResult::normalEnd;
}

ScanResult FileScanner::openListing(const std::u16string& drive, const std::u16string& directory,
                                    std::vector<Listing>& open) {
  std::u16string pattern(1, drive.front());
  pattern += u':';
  pattern += directory;
  if (!endsWithSeparator(directory)) pattern += u'\\';
  pattern += u"*.*";
  if (scan_->stopRequested()) return ScanResult::stopped;
  Listing listing;
  listing.directory = directory;
  listing.search = os::ScopedSearch(os_, os_.findFirstFile(reachablePath(pattern), listing.entry));
  if (!listing.search) {
    // An empty listing (a drive's empty root) is no failure.
    const std::uint32_t error = os_.getLastError();
    if (error != os::ERROR_FILE_NOT_FOUND) {
      scan_->statistics().record.addNotScanned(
          {.kind = NotScannedKind::folder, .path = pattern.substr(0, 2) + directory, .error = error});
    }
    return ScanResult::invalidFileHandle;
  }
  scan_->statistics().directories += 1;
  open.push_back(std::move(listing));
  return ScanResult::normalEnd;
}

ScanResult FileScanner::walkDirectory(const std::u16string& drive, const std::u16string* name,
                                      const std::u16string* parent) {
  if (drive.empty()) return ScanResult::invalidFileHandle;
  std::u16string directory = u"\\";
  if (name && parent) directory = *parent + (endsWithSeparator(*parent) ? u"" : u"\\") + *name;

  // Depth first with an explicit stack of open listings rather than recursion: a tree as
  // deep as long paths allow would overflow the worker thread's stack.
  listStreams_ = volumeHasStreams(drive);
  shareOpens_ = os_.readOpensListStreams();
  std::vector<Listing> open;
  const ScanResult opened = openListing(drive, directory, open);
  if (opened != ScanResult::normalEnd) return opened;
  os::FileApi& files = os_;
  ScanContext& scan = *scan_;
  bool fresh = true;  // the innermost listing's entry has not been handled yet
  while (!open.empty()) {
    Listing& current = open.back();
    if (!fresh && !files.findNextFile(current.search.get(), current.entry)) {
      open.pop_back();
      // The parent's entry, this subdirectory, is done.
      if (scan.stopRequested()) break;
      continue;
    }
    fresh = false;
    const os::FindData entry = current.entry;
    if (scan.stopRequested()) break;
    if (entry.name == u"." || entry.name == u"..") continue;
    if (entry.attributes & os::FILE_ATTRIBUTE_DIRECTORY) {
      const std::u16string sub = current.directory + (endsWithSeparator(current.directory) ? u"" : u"\\") + entry.name;
      if (!(entry.attributes & os::FILE_ATTRIBUTE_REPARSE_POINT)) {
        // An unreadable subdirectory is skipped without a console line (the record has it).
        fresh = openListing(drive, sub, open) == ScanResult::normalEnd;
      } else {
        scan.statistics().record.addNotScanned(
            {.kind = NotScannedKind::reparsePoint, .path = std::u16string(1, drive.front()) + u":" + sub});
      }
    } else {
      scanFile(drive, current.directory, entry);
    }
    if (scan.stopRequested()) break;
  }
  // The innermost listing first.
  while (!open.empty()) open.pop_back();
  return scan.stopRequested() ? ScanResult::stopped : ScanResult::normalEnd;
}

void FileScanner::scanFile(const std::u16string& drive, const std::u16string& directory, const os::FindData& entry) {
  ScanContext& scan = *scan_;
  std::u16string path(1, drive.front());
  path += u':';
  path += directory;
  if (!endsWithSeparator(directory)) path += u'\\';
  path += entry.name;

  const std::uint32_t now = os_.getTickCount();
  if (now - lastStatusTime_ >= kStatusIntervalMs) {
    scan.setStatus(path);
    lastStatusTime_ = now;
  }
  // Built once per file; a stream's path extends it (a prefixed path stays prefixed).
  const std::u16string reachable = reachablePath(path);
  // The whole 64-bit size: a file of 4 GiB + 200 bytes is long enough.
  const std::uint64_t size = (static_cast<std::uint64_t>(entry.sizeHigh) << 32) | entry.sizeLow;
  // Where the system lists streams of a file open for reading, the open that read the file
  // lists them too: one open per file.
  os::ScopedFile kept(os_, 0);
  if (size > kMinScannedFileBytes) {
    scan.statistics().files += 1;
    scanExecutable(reachable, listStreams_ && shareOpens_ ? &kept : nullptr);
  }
  if (scan.stopRequested() || !listStreams_) return;
  const std::vector<StreamRecord> streams = streams_.list(reachable, &scan.statistics().record, kept.get());
  kept.reset();  // closed before a stream is matched, and cleaned
  for (const StreamRecord& stream : streams) {
    scanExecutable(reachablePath(reachable + stream.name));
    scan.statistics().streams += 1;
  }
}

bool FileScanner::volumeHasStreams(const std::u16string& drive) const {
  if (platform_.isWindows9x() || !platform_.streamFunctionsAvailable()) return false;
  std::u16string root(1, drive.front());
  root += u":\\";
  const std::optional<std::uint32_t> flags = os_.getVolumeFlags(root);
  return !flags || (*flags & os::FILE_NAMED_STREAMS) != 0;
}

void FileScanner::onHit(const IndexEntry& entry, const std::u16string& path, const pe::ExecutableHeaders& headers) {
  found_ = 1;
  scan_->statistics().infectedFiles += 1;
  if (!entry.detector) return;
  scan_->statistics().record.addFinding({.detector = detectorName(*entry.detector), .path = path});
  entry.detector->clean(*scan_, FileFinding{path, headers});
}

void FileScanner::scanExecutable(const std::u16string& path, os::ScopedFile* keepOpen) {
  ExecutableMatcher matcher(
      *scan_, os_, readBuffer_,
      [this, &path](const IndexEntry& entry, const pe::ExecutableHeaders& headers) { onHit(entry, path, headers); },
      ahead_);
  matcher.matchExecutable(path, keepOpen);
}

}  // namespace purgant
