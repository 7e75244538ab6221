#include "control/ScanController.h"

#include <map>

#include "base/Messages.h"

namespace purgant {

const std::u16string* resultMessage(int code) {
  switch (code) {
    case kScanMalwareFound: return &message(MessageId::malwareFoundAndRemoved);
    case kScanInvalidArgument: return &message(MessageId::abortedInvalidArgument);
    case kScanSynchronizationError: return &message(MessageId::abortedSynchronizationError);
    case kScanVersionQueryFailed: return &message(MessageId::abortedVersionQueryError);
    case kScanUnsupportedWindows: return &message(MessageId::abortedInvalidWindowsVersion);
    case kScanInsufficientRights: return &message(MessageId::abortedInsufficientRights);
    case kScanSnapshotFailed: return &message(MessageId::abortedSnapshotError);
    case kScanNoProcesses: return &message(MessageId::abortedNoProcesses);
    case kScanStopped: return &message(MessageId::abortedByUser);
    case kScanInvalidFileHandle: return &message(MessageId::invalidFileHandle);
    case kScanNoDrive: return &message(MessageId::noAppropriateDrives);
    case kScanMemoryScannerInitFailed: return &message(MessageId::memoryScannerInitError);
    default: return nullptr;
  }
}

ScanController::ScanController(ReportSink& sink, os::Os& os, ControllerParts parts)
    : missingMemorySignatures_(parts.missingMemorySignatures),
      os_(os),
      detectors_(std::move(parts.detectors)),
      scanners_(std::move(parts.scanners)),
      script_(std::move(parts.script)),
      sink_(sink),
      administrator_(parts.administrator) {
  for (auto& scanner : scanners_) scanner->attach(this);
  statistics_.zero();
  std::vector<Detector*> raw;
  raw.reserve(detectors_.size());
  for (auto& d : detectors_) raw.push_back(d.get());
  index_ = buildIndex(raw.data(), raw.size());
  stop_ = 0;
  running_ = 0;
}

ScanController::~ScanController() {
  waitForWorker();
  releaseIndex(index_);
  // Scanners and detectors go before the script whose names and actions they share.
  scanners_.clear();
  detectors_.clear();
}

void ScanController::waitForWorker() {
  if (workerThread_ != 0) {
    os_.waitForSingleObject(workerThread_, os::INFINITE_WAIT);
    os_.closeHandle(workerThread_);
    workerThread_ = 0;
  }
}

os::Handle ScanController::startScan(void* context, const os::WindowHandle* notifyWindow, const DriveList* drives) {
  scanContext_ = context;
  notifyWindow_ = notifyWindow ? *notifyWindow : 0;
  requestedDrives_ = drives;
  stop_ = 0;
  // The handle of an earlier, finished worker is no longer needed.
  if (workerThread_ != 0) {
    os_.waitForSingleObject(workerThread_, os::INFINITE_WAIT);
    os_.closeHandle(workerThread_);
    workerThread_ = 0;
  }
  running_ = 1;
  workerThread_ = os_.createThread([this] { return runWorker(); });
  if (workerThread_ == 0) running_ = 0;
  return workerThread_;
}

void ScanController::finishWorker(int code, bool post) {
  if (post) {
    os_.postMessage(notifyWindow_, kCompletionMessage, static_cast<std::uintptr_t>(static_cast<std::intptr_t>(code)),
                    kCompletionMarker);
  } else {
    sink_.scanFinished(code);
  }
  running_ = 0;
}

std::uint32_t ScanController::runWorker() {
  // Kind 0 (reserved for a scanner that must run first), then memory (2), then files (1).
  for (int kind : {0, kMemoryScannerKind, kFileScannerKind}) {
    for (auto& scanner : scanners_) {
      if (scanner->kind() != kind) continue;
      const int code = kind == kFileScannerKind ? scanner->scan(scanContext_, nullptr, requestedDrives_)
                                                : scanner->scan(nullptr, &notifyWindow_, nullptr);
      if (stop_) {
        finishWorker(code, true);
        return static_cast<std::uint32_t>(code);
      }
    }
  }
  if (stop_) {
    finishWorker(kScanStopped, true);
    return static_cast<std::uint32_t>(kScanStopped);
  }
  finishWorker(kScanNormalEnd, false);
  return 0;
}

const std::u16string& ScanController::malwareNameList() {
  if (malwareNameList_) return *malwareNameList_;
  std::map<std::u16string, std::u16string> byBase;  // ordinal order of UTF-16 code units
  for (const auto& d : detectors_) {
    auto [it, inserted] = byBase.emplace(d->baseName(), d->variantName());
    if (!inserted) it->second += u"/" + d->variantName();
  }
  std::u16string list;
  for (const auto& [base, variants] : byBase) list += base + u"." + variants + u"\r\n";
  if (list.size() > 2) list.resize(list.size() - 2);
  // The list is shown in a fixed-size banner; past 4,095 characters it is cut.
  if (list.size() > 4095) list.resize(4095);
  malwareNameList_ = std::move(list);
  return *malwareNameList_;
}

}  // namespace purgant
