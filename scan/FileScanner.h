// The file pass: chooses the drives, walks every directory of each drive depth first and
// hands each file of more than 312 bytes, and each alternate data stream of every file, to
// the executable matcher.  A hit is counted and cleaned at once by its detector.
//
// Drives: the ones named on the command line (fixed, removable or CD-ROM; a drive whose
// letter is already in the table, in either case, is taken once), or else every fixed
// drive the system lists.  Named drives of which none is usable end the pass with noDrive.  The table has 50 slots;
// drives named beyond them replace one another in the last slot.
//
// Two rules keep every walk finite and every path usable:
//  - Directories that are reparse points (junctions, symbolic links, mounted folders) are
//    not entered.  A junction can lead back into its own ancestor, and a walk that follows
//    it never ends; what such a link points to on the same drive is walked under its real
//    path anyway.  Files that are reparse points are matched like any other file.
//  - Paths of 260 characters or more, which the system's ordinary calls refuse, are
//    reached with the "\\?\" prefix (see reachablePath), so deep files are scanned and
//    cleaned too.  The prefixed form is what the matcher and the detectors receive.
//
// A file's alternate data streams are listed only where they can exist: not on Windows
// 9x/ME, and only on volumes that report named-stream support (NTFS; FAT has none).  When
// the volume cannot be asked, they are listed.  A volume without streams thus costs no
// second open per file.
//
// The stop flag is polled before each drive, after each drive, before each listing is
// opened, before and after each entry, before a file's streams are listed, and by the
// matcher before each chunk and each range of its read plan.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "control/Folders.h"
#include "engine/PeImage.h"
#include "engine/Scanner.h"
#include "engine/Signature.h"
#include "os/Os.h"
#include "os/ReadAhead.h"
#include "os/ScopedHandle.h"
#include "scan/Streams.h"

namespace purgant {

inline constexpr std::size_t kDriveSlots = 50;
inline constexpr std::uint32_t kStatusIntervalMs = 50;
inline constexpr std::uint32_t kMinScannedFileBytes = 312;  // files of more than this are matched

// The system form of a path: unchanged below 260 characters, else with the "\\?\" prefix
// that lifts the length limit on the NT family (on Windows 9x/ME no longer path can exist).
std::u16string reachablePath(const std::u16string& path);

class FileScanner : public Scanner {
 public:
  struct DriveEntry {
    std::u16string drive;  // "C:"
    std::uint32_t type = 0;
  };

  explicit FileScanner(const Platform& platform);
  ~FileScanner() override;
  FileScanner(const FileScanner&) = delete;
  FileScanner& operator=(const FileScanner&) = delete;

  ScannerKind kind() const override { return ScannerKind::files; }
  // One file pass: malwareFound when a file or stream matched, normalEnd when nothing did,
  // stopped after a stop, noDrive when the system's list of drives cannot be obtained or
  // no named drive is usable.
  // `drives` null or empty: all fixed drives.
  ScanResult scan(const DriveList* drives) override;

  // Fills the drive table; normalEnd, or noDrive when the system's drive list is unavailable
  // or drives were named and none is usable.
  ScanResult buildDriveTable(const DriveList* drives);
  // Walks one drive; normalEnd or stopped.
  ScanResult scanDrive(const std::u16string& drive);
  // Walks the directory `parent`\`name` (both null: the root) and everything below it;
  // normalEnd, stopped after a stop, invalidFileHandle when its listing cannot be opened.
  ScanResult walkDirectory(const std::u16string& drive, const std::u16string* name, const std::u16string* parent);
  // Matches one file or stream and cleans a hit.
  // With `keepOpen`, a file without a hit stays open there (see ExecutableMatcher).
  void scanExecutable(const std::u16string& path, os::ScopedFile* keepOpen = nullptr);

  // Reads and matches the files' chunks on the threads of `ahead` (null: on the scanning
  // thread); it must outlive the scans.
  void setReadAhead(os::ReadAhead* ahead) { ahead_ = ahead; }

  const std::vector<DriveEntry>& driveTable() const { return drives_; }
  bool found() const { return found_ != 0; }

 private:
  struct Listing;
  ScanResult openListing(const std::u16string& drive, const std::u16string& directory, std::vector<Listing>& open);
  void scanFile(const std::u16string& drive, const std::u16string& directory, const os::FindData& entry);
  void onHit(const IndexEntry& entry, const std::u16string& path, const pe::ExecutableHeaders& headers);

  // Whether the volume of `drive` can hold alternate data streams (see above).
  bool volumeHasStreams(const std::u16string& drive) const;

  std::vector<DriveEntry> drives_;
  const Platform& platform_;
  os::Os& os_;
  StreamLister streams_;
  std::vector<std::uint8_t> readBuffer_;
  os::ReadAhead* ahead_ = nullptr;
  bool listStreams_ = true;  // for the volume being walked
  bool shareOpens_ = false;  // the open that reads a file also lists its streams
  int found_ = 0;
  std::uint32_t lastStatusTime_ = 0;
};

}  // namespace purgant
