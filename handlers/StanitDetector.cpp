#include "handlers/StanitDetector.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/Format.h"
#include "base/Messages.h"
#include "engine/BuiltInSignatures.h"
#include "engine/ScanContext.h"
#include "os/ScopedHandle.h"

namespace purgant {
namespace {

constexpr const char16_t* kFindingHead = u"W32/Stanit";

// push edx; pushad; mov ecx, <own entry point>; call ...
bool holdsEntryStub(const std::array<std::uint8_t, StanitDetector::kStubSize>& bytes) {
  return bytes[0] == 0x52 && bytes[1] == 0x60 && bytes[2] == 0xB9 && bytes[7] == 0xE8;
}

// A file opened for the repair, closed on every way out.
class OpenFile {
 public:
  OpenFile(os::FileApi& files, const std::u16string& path)
      : files_(files), handle_(files, files.openFile(path, os::OpenMode::readWrite)) {}

  bool isOpen() const { return static_cast<bool>(handle_); }
  std::int64_t length() { return files_.fileLength(handle_.get()); }
  // The number of bytes read at `offset`, -1 when the seek fails.
  std::int64_t readAt(std::int64_t offset, void* buffer, std::size_t count) {
    if (files_.seek(handle_.get(), offset, os::SeekOrigin::begin) != offset) return -1;
    return files_.read(handle_.get(), buffer, count);
  }
  bool writeAt(std::int64_t offset, const void* buffer, std::size_t count) {
    if (files_.seek(handle_.get(), offset, os::SeekOrigin::begin) != offset) return false;
    return files_.write(handle_.get(), buffer, count) == static_cast<std::int64_t>(count);
  }

 private:
  os::FileApi& files_;
  os::ScopedFile handle_;
};

// Puts the program's entry point back and clears the virus body (at most to the end of the
// file), then checks what follows it.
RepairResult rewriteEntry(OpenFile& file, const std::array<std::uint8_t, StanitDetector::kStubSize>& stub,
                          std::int64_t fieldOffset, std::uint32_t entryOffset, std::int64_t length) {
  // The stub's immediate is the program's own entry point: put it back in the header.
  if (!file.writeAt(fieldOffset, stub.data() + 3, 4)) return RepairResult::ioFailed;
  const std::int64_t bodyEnd =
      std::min<std::int64_t>(static_cast<std::int64_t>(entryOffset) + StanitDetector::kBodySize, length);
  const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(bodyEnd - entryOffset), 0);
  if (!file.writeAt(entryOffset, zeros.data(), zeros.size())) return RepairResult::ioFailed;

  // The virus settles in empty space; anything but zeros right after its body means it may
  // have overwritten the program's own code.
  std::array<std::uint8_t, 10> after{};
  const std::int64_t got =
      file.readAt(static_cast<std::int64_t>(entryOffset) + StanitDetector::kCheckOffset, after.data(), after.size());
  if (got == static_cast<std::int64_t>(after.size())) {
    for (const std::uint8_t b : after) {
      if (b != 0) return RepairResult::damaged;
    }
  }
  return RepairResult::done;
}

}  // namespace

StanitDetector::StanitDetector(Cleaning& cleaning)
    : BuiltInDetector(cleaning, kStanitSignatures, u"W32/Stanit", u"A") {}

RepairResult StanitDetector::repairFile(const std::u16string& path, const pe::ExecutableHeaders& headers,
                                        int* keptEntry) {
  if (keptEntry) *keptEntry = 0;
  const std::uint32_t ntHeadersOffset = headers.ntHeadersOffset();
  const std::uint32_t entryOffset = headers.fileOffsetOfRva(headers.entryPointRva());

  // The dropper is removed, never read or written.
  if (isDropper(headers)) return RepairResult::dropper;
  OpenFile file(cleaning_.os, path);
  if (!file.isOpen()) return RepairResult::cannotOpen;

  std::array<std::uint8_t, kStubSize> stub{};
  if (file.readAt(entryOffset, stub.data(), stub.size()) != static_cast<std::int64_t>(stub.size())) {
    return RepairResult::ioFailed;
  }
  if (!holdsEntryStub(stub)) return RepairResult::unchanged;

  // Nothing is written outside the file: a header field or a body that would lie past its
  // end means the headers do not describe this file, and the file must not grow.
  const std::int64_t length = file.length();
  const std::int64_t fieldOffset =
      static_cast<std::int64_t>(ntHeadersOffset) + static_cast<std::int64_t>(pe::kEntryPointOffset);
  if (length < 0 || fieldOffset + 4 > length) return RepairResult::ioFailed;

  // Nothing is written before the original is kept: a repair that goes wrong, or one that
  // finds the program's code overwritten, can be undone.
  Quarantine& quarantine = cleaning_.quarantine;
  const ChangeTicket ticket = quarantine.beginFile(ChangeKind::repairFile, path);
  if (!quarantine.mayChange(ticket) || !ticket.kept) {
    quarantine.complete(ticket, outcome::notMade);
    return RepairResult::notKept;
  }
  if (keptEntry) *keptEntry = ticket.id;
  const RepairResult result = rewriteEntry(file, stub, fieldOffset, entryOffset, length);
  quarantine.complete(ticket, result == RepairResult::ioFailed ? outcome::failed : outcome::done, &path);
  return result;
}

bool StanitDetector::isDropper(const pe::ExecutableHeaders& headers) {
  return headers.fileOffsetOfRva(headers.entryPointRva()) == kDropperEntryOffset;
}

void StanitDetector::clean(ScanContext& scan, const Finding& finding) {
  cleaning_.quarantine.setDetector(displayName());
  if (const auto* process = std::get_if<ProcessFinding>(&finding)) {
    cleanMemoryFinding(scan, process->processId);
  } else if (const auto* file = std::get_if<FileFinding>(&finding)) {
    cleanFileFinding(scan, *file);
  }
}

void StanitDetector::cleanMemoryFinding(ScanContext& scan, std::uint32_t processId) {
  scan.writeFinding(kFindingHead, message(MessageId::infectorFoundInMemory).c_str());
  for (const MessageId warning : {MessageId::doNotRun, MessageId::doNotInterrupt, MessageId::rescan}) {
    scan.writeFinding(message(MessageId::warning).c_str(), message(warning).c_str());
  }
  scan.write(message(MessageId::terminatingProcess));
  // The infected programs are repaired when the file pass reaches them; here only the
  // running copy is ended.  The outcome is not examined: a signature found in two chunks of
  // one image gives two findings, and the second finds its process already gone.
  scan.write(cleaning_.step([&] {
    cleaning_.processes.terminate(scan.statistics(), processId);
    return MessageId::done;
  }));
  scan.writeFinding(kFindingHead, cleaning_.removedText(MessageId::removedFromMemory).c_str());
}

void StanitDetector::cleanFileFinding(ScanContext& scan, const FileFinding& finding) {
  const std::u16string& path = finding.path;
  scan.writeFinding(kFindingHead, format(message(MessageId::foundInFile), {path}).c_str());
  scan.write(message(MessageId::attemptingRepair));
  if (cleaning_.scanOnly()) {
    // What the repair would do is told from the headers alone; the file is not opened.
    if (isDropper(finding.headers)) {
      scan.write(message(MessageId::dropperRemoving));
      scan.write(message(MessageId::skippedScanOnly));
    } else {
      scan.write(message(MessageId::skippedScanOnly));
      scan.writeFinding(kFindingHead, cleaning_.removedText(MessageId::removed).c_str());
    }
    scan.statistics().record.addAction({.kind = ActionKind::repair, .outcome = ActionOutcome::skipped, .path = path});
    return;
  }
  int keptEntry = 0;
  const RepairResult repaired = repairFile(path, finding.headers, &keptEntry);
  // The dropper is removed, and the removal records itself.
  if (repaired != RepairResult::dropper) {
    scan.statistics().record.addAction({.kind = ActionKind::repair,
                                        .outcome = repaired == RepairResult::done ? ActionOutcome::done
                                                   : repaired == RepairResult::unchanged ? ActionOutcome::skipped
                                                                                         : ActionOutcome::failed,
                                        .path = path,
                                        .quarantine = cleaning_.quarantine.reference({keptEntry, keptEntry != 0})});
  }
  switch (repaired) {
    case RepairResult::unchanged:
      // The signature matched, but the virus never took over the entry point: nothing was
      // written, so nothing is reported or counted as repaired.
      scan.write(message(MessageId::repairLeftUnchanged));
      break;
    case RepairResult::done:
      scan.write(message(MessageId::done));
      scan.writeFinding(kFindingHead, message(MessageId::removed).c_str());
      scan.statistics().repairedOrRemovedFiles += 1;
      break;
    case RepairResult::damaged:
      scan.write(message(MessageId::possiblyDestroyed));
      scan.write(message(MessageId::componentDisabled));
      // The program may be beyond repair; its infected original is not lost.
      scan.write(format(message(MessageId::originalKeptAt), {cleaning_.quarantine.keptCopy(keptEntry)}));
      break;
    case RepairResult::dropper:
      // removeFile counts the removal itself.  A failure still ends the console line.
      if (cleaning_.files.remove(scan.statistics(), path) != RemoveResult::failed) {
        scan.write(message(MessageId::dropperRemoving));
        scan.write(message(MessageId::done));
      } else {
        scan.write(message(MessageId::failed));
      }
      break;
    case RepairResult::cannotOpen:
      scan.write(message(MessageId::failedToOpen));
      scan.writeFinding(kFindingHead, message(MessageId::notRemoved).c_str());
      break;
    default:
      scan.write(message(MessageId::failed));
      scan.writeFinding(kFindingHead, message(MessageId::notRemoved).c_str());
      break;
  }
}

}  // namespace purgant
