/*
 * Turns result codes into console messages and drives one scan at a time on a worker thread.
 * startScan joins any earlier worker, then creates a thread that executes runWorker, which calls
 * the scanners in turn and ends through finishWorker. The two threads share the atomic stop_ and
 * running_: the stop flag is polled here only between scanners, so a stop during a pass takes
 * effect once that scanner returns.
 */
#include "control/ScanController.h"

#include <map>

#include "base/Messages.h"

namespace purgant {

const std::u16string* resultMessage(ScanResult result) {
  switch (result) {
    case ScanResult::malwareFound: return &message(MessageId::malwareFoundAndRemoved);
    case ScanResult::invalidArgument: return &message(MessageId::abortedInvalidArgument);
    case ScanResult::synchronizationError: return &message(MessageId::abortedSynchronizationError);
    case ScanResult::versionQueryFailed: return &message(MessageId::abortedVersionQueryError);
    case ScanResult::unsupportedWindows: return &message(MessageId::abortedInvalidWindowsVersion);
    case ScanResult::insufficientRights: return &message(MessageId::abortedInsufficientRights);
    case ScanResult::snapshotFailed: return &message(MessageId::abortedSnapshotError);
    case ScanResult::noProcesses: return &message(MessageId::abortedNoProcesses);
    case ScanResult::stopped: return &message(MessageId::abortedByUser);
    case ScanResult::invalidFileHandle: return &message(MessageId::invalidFileHandle);
    case ScanResult::noDrive: return &message(MessageId::noAppropriateDrives);
    case ScanResult::memoryScannerInitFailed: return &message(MessageId::memoryScannerInitError);
    case ScanResult::normalEnd:
    case ScanResult::scriptParseError: return nullptr;
  }
  return nullptr;  // a number no result has
}

const std::u16string* resultMessage(int code) { return resultMessage(static_cast<ScanResult>(code)); }

ScanController::ScanController(ReportSink& sink, os::Os& os, ControllerParts parts)
    : missingMemorySignatures_(parts.missingMemorySignatures),
      os_(os),
      detectors_(std::move(parts.detectors)),
      scanners_(std::move(parts.scanners)),
      sink_(sink),
      administrator_(parts.administrator) {
  for (auto& scanner : scanners_) scanner->attach(this);
  statistics_.zero();
  std::vector<Detector*> raw;
  raw.reserve(detectors_.size());
  for (auto& d : detectors_) raw.push_back(d.get());
  // The entries keep raw pointers to the detectors, so detectors_ must stay unchanged while index_
  // is in use; the raw array is needed only for this call.
  index_ = buildIndex(raw.data(), raw.size());
  stop_ = 0;
  running_ = 0;
}

ScanController::~ScanController() {
  // The worker matches through index_, so it must have ended before the index is released.
  waitForWorker();
  releaseIndex(index_);
}

// Does not request a stop, so it blocks until the scan ends by itself unless requestStop was
// called. The worker must not call it, as it would wait for itself. Zeroing the handle makes a
// repeated call harmless.
void ScanController::waitForWorker() {
  if (workerThread_ != 0) {
    os_.waitForSingleObject(workerThread_, os::INFINITE_WAIT);
    os_.closeHandle(workerThread_);
    workerThread_ = 0;
  }
}

// The drive list is kept by pointer, so it must live until the worker ends. The returned handle
// stays owned by the controller, which closes it; the caller may only wait on it.
os::Handle ScanController::startScan(const os::WindowHandle* notifyWindow, const DriveList* drives) {
  notifyWindow_ = notifyWindow ? *notifyWindow : 0;
  requestedDrives_ = drives;
  stop_ = 0;
  statistics_.record.clear();
  // The handle of an earlier, finished worker is no longer needed.
  if (workerThread_ != 0) {
    os_.waitForSingleObject(workerThread_, os::INFINITE_WAIT);
    os_.closeHandle(workerThread_);
    workerThread_ = 0;
  }
  // Set before the thread exists; set afterwards, it could overwrite the 0 of a worker that had
  // already finished.
  running_ = 1;
  workerThread_ = os_.createThread([this] { return runWorker(); });
  if (workerThread_ == 0) running_ = 0;
  return workerThread_;
}

void ScanController::finishWorker(ScanResult result, bool post) {
  const int code = toInt(result);
  if (post) {
    os_.postMessage(notifyWindow_, kCompletionMessage, static_cast<std::uintptr_t>(static_cast<std::intptr_t>(code)),
                    kCompletionMarker);
  } else {
    sink_.scanFinished(code);
  }
  // Cleared after the report, so isRunning() is still true inside scanFinished, which is called on
  // the worker thread.
  running_ = 0;
}

std::uint32_t ScanController::runWorker() {
  // The memory pass first, then the file pass.  A file pass without a drive to walk ends
  // the scan with its code; other pass results only show in the console and the counters.
  ScanResult ending = ScanResult::normalEnd;
  for (const ScannerKind kind : {ScannerKind::memory, ScannerKind::files}) {
    for (auto& scanner : scanners_) {
      if (scanner->kind() != kind) continue;
      const ScanResult result = scanner->scan(kind == ScannerKind::files ? requestedDrives_ : nullptr);
      if (stop_) {
        finishWorker(result, true);
        return static_cast<std::uint32_t>(toInt(result));
      }
      // A later file scanner still runs, but its result does not replace noDrive.
      if (kind == ScannerKind::files && result == ScanResult::noDrive) ending = result;
    }
  }
  // Catches a stop that came after the last scanner's check, or when no scanner ran.
  if (stop_) {
    finishWorker(ScanResult::stopped, true);
    return static_cast<std::uint32_t>(toInt(ScanResult::stopped));
  }
  finishWorker(ending, false);
  return static_cast<std::uint32_t>(toInt(ending));
}

const std::u16string& ScanController::malwareNameList() {
  if (malwareNameList_) return *malwareNameList_;
  std::map<std::u16string, std::u16string> byBase;  // ordinal order of UTF-16 code units
  for (const auto& d : detectors_) {
    auto [it, inserted] = byBase.emplace(d->baseName(), d->variantName());
    // Variants join in detector order, while the map sorts the base names.
    if (!inserted) it->second += u"/" + d->variantName();
  }
  std::u16string list;
  for (const auto& [base, variants] : byBase) list += base + u"." + variants + u"\r\n";
  // Drops the final line break; an empty list has none.
  if (list.size() > 2) list.resize(list.size() - 2);
  // The list is shown in a fixed-size banner; past 4,095 characters it is cut.
  if (list.size() > 4095) list.resize(4095);
  malwareNameList_ = std::move(list);
  return *malwareNameList_;
}

}  // namespace purgant
