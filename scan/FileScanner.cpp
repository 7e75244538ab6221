#include "scan/FileScanner.h"

#include "base/Format.h"
#include "base/Messages.h"
#include "base/Text.h"
#include "control/PlatformServices.h"
#include "control/ScanController.h"
#include "engine/Detector.h"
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
  os::Handle search = 0;
  std::u16string directory;  // "\" for the root, else "\dir\sub"
  os::FindData entry;
};

FileScanner::FileScanner() : FileScanner(PlatformServices::instance()) {}

FileScanner::FileScanner(PlatformServices& platform) : platform_(platform), readBuffer_(kFileChunk) {
  streamsAvailable_ = platform_.loadStreamFunctions();
}

FileScanner::~FileScanner() {
  if (streamsAvailable_ == 1) platform_.releaseStreamFunctions();
}

int FileScanner::scan(void*, os::WindowHandle*, const DriveList* drives) {
  const int built = buildDriveTable(drives);
  if (built != 0) return built;
  ScanController& controller = *controller_;
  if (controller.stopRequested()) return kScanStopped;
  controller.statistics().resetFilePass();
  found_ = 0;
  for (const DriveEntry& entry : drives_) {
    scanDrive(entry.drive);
    controller.setStatus(u"");
    if (controller.stopRequested()) break;
  }
  if (controller.stopRequested()) {
    controller.setStatus(u"");
    return kScanStopped;
  }
  if (found_) return kScanMalwareFound;
  controller.write(message(MessageId::noMalwareOnDrives));
  return kScanNormalEnd;
}

int FileScanner::buildDriveTable(const DriveList* drives) {
  drives_.clear();
  os::FileApi& files = platform_.os();
  if (drives && !drives->empty()) {
    for (const std::u16string& drive : *drives) {
      if (drive.empty()) continue;
      const std::uint32_t type = files.getDriveType(drive);
      if (type != os::DRIVE_FIXED && type != os::DRIVE_CDROM && type != os::DRIVE_REMOVABLE) continue;
      bool known = false;
      for (const DriveEntry& e : drives_) known = known || e.drive.front() == drive.front();
      if (known) continue;
      // Past the table's 50 slots every further drive replaces the one in the last slot.
      if (drives_.size() == kDriveSlots) drives_.pop_back();
      drives_.push_back({drive, type});
    }
    return 0;
  }
  const auto roots = files.getLogicalDriveStrings(kDriveStringsCapacity);
  if (!roots) return kScanNoDrive;
  for (const std::u16string& root : *roots) {
    if (files.getDriveType(root) != os::DRIVE_FIXED) continue;
    if (drives_.size() == kDriveSlots) drives_.pop_back();
    drives_.push_back({root.substr(0, root.find(u'\\')), os::DRIVE_FIXED});
  }
  return 0;
}

int FileScanner::scanDrive(const std::u16string& drive) {
  ScanController& controller = *controller_;
  if (controller.stopRequested()) return kScanStopped;
  controller.write(message(MessageId::scanningDrive));
  controller.write(drive);
  controller.write(message(MessageId::driveLineEnd));
  // Floppy drives are left out of the timing: their slow walks would spoil the throughput.
  const bool timed = !isFloppy(drive);
  const std::uint32_t started = timed ? platform_.os().getTickCount() : 0;
  const int walked = walkDirectory(drive, nullptr, nullptr);
  if (timed) {
    // Unsigned difference, so that the tick counter's wrap after 49.7 days costs nothing.
    const std::uint32_t elapsed = platform_.os().getTickCount() - started;
    controller.statistics().fileScanMilliseconds += static_cast<double>(elapsed);
  }
  if (controller.stopRequested()) return kScanStopped;
  if (walked == kScanInvalidFileHandle) controller.write(format(message(MessageId::noMediaInDrive), {drive}));
  return 0;
}

int FileScanner::openListing(const std::u16string& drive, const std::u16string& directory, std::vector<Listing>& open) {
  std::u16string pattern(1, drive.front());
  pattern += u':';
  pattern += directory;
  if (!endsWithSeparator(directory)) pattern += u'\\';
  pattern += u"*.*";
  if (controller_->stopRequested()) return kScanStopped;
  Listing listing;
  listing.directory = directory;
  listing.search = platform_.os().findFirstFile(reachablePath(pattern), listing.entry);
  if (listing.search == 0) return kScanInvalidFileHandle;
  controller_->statistics().directories += 1;
  open.push_back(std::move(listing));
  return 0;
}

int FileScanner::walkDirectory(const std::u16string& drive, const std::u16string* name, const std::u16string* parent) {
  if (drive.empty()) return kScanInvalidFileHandle;
  std::u16string directory = u"\\";
  if (name && parent) directory = *parent + (endsWithSeparator(*parent) ? u"" : u"\\") + *name;

  // Depth first with an explicit stack of open listings rather than recursion: a tree as
  // deep as long paths allow would overflow the worker thread's stack.
  std::vector<Listing> open;
  const int opened = openListing(drive, directory, open);
  if (opened != 0) return opened;
  os::FileApi& files = platform_.os();
  ScanController& controller = *controller_;
  bool fresh = true;  // the innermost listing's entry has not been handled yet
  while (!open.empty()) {
    Listing& current = open.back();
    if (!fresh && !files.findNextFile(current.search, current.entry)) {
      files.findClose(current.search);
      open.pop_back();
      // The parent's entry, this subdirectory, is done.
      if (controller.stopRequested()) break;
      continue;
    }
    fresh = false;
    const os::FindData entry = current.entry;
    if (controller.stopRequested()) break;
    if (entry.name == u"." || entry.name == u"..") continue;
    if (entry.attributes & os::FILE_ATTRIBUTE_DIRECTORY) {
      if (!(entry.attributes & os::FILE_ATTRIBUTE_REPARSE_POINT)) {
        const std::u16string sub =
            current.directory + (endsWithSeparator(current.directory) ? u"" : u"\\") + entry.name;
        // An unreadable subdirectory is skipped without a word.
        fresh = openListing(drive, sub, open) == 0;
      }
    } else {
      scanFile(drive, current.directory, entry);
    }
    if (controller.stopRequested()) break;
  }
  for (auto it = open.rbegin(); it != open.rend(); ++it) files.findClose(it->search);
  return controller.stopRequested() ? kScanStopped : 0;
}

void FileScanner::scanFile(const std::u16string& drive, const std::u16string& directory, const os::FindData& entry) {
  ScanController& controller = *controller_;
  std::u16string path(1, drive.front());
  path += u':';
  path += directory;
  if (!endsWithSeparator(directory)) path += u'\\';
  path += entry.name;

  const std::uint32_t now = platform_.os().getTickCount();
  if (now - lastStatusTime_ >= kStatusIntervalMs) {
    controller.setStatus(path);
    lastStatusTime_ = now;
  }
  if (entry.sizeLow > kMinScannedFileBytes) {
    controller.statistics().files += 1;
    scanExecutable(reachablePath(path));
  }
  if (controller.stopRequested()) return;
  for (const StreamRecord& stream : platform_.listStreams(reachablePath(path))) {
    scanExecutable(reachablePath(path + stream.name));
    controller.statistics().streams += 1;
  }
}

void FileScanner::onHit(const IndexEntry& entry, const std::u16string& path) {
  found_ = 1;
  controller_->statistics().infectedFiles += 1;
  if (!entry.detector) return;
  std::uint32_t processId = 0;
  entry.detector->clean(*controller_, &path, &processId, kFindingInFile, 0);
}

void FileScanner::scanExecutable(const std::u16string& path) {
  ExecutableMatcher matcher(*controller_, platform_, readBuffer_,
                            [this, &path](const IndexEntry& entry) { onHit(entry, path); });
  matcher.matchExecutable(path);
}

bool FileScanner::scanRange(os::Handle& file, const std::u16string& path, std::uint32_t start, std::uint32_t count) {
  ExecutableMatcher matcher(*controller_, platform_, readBuffer_,
                            [this, &path](const IndexEntry& entry) { onHit(entry, path); });
  return matcher.matchRange(file, start, count);
}

}  // namespace purgant
