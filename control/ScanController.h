// The scan controller: owns the detectors, the scanners and the detection index, runs a
// scan on a worker thread, implements the stop protocol and reports the end of a scan.
// Scanners and detectors reach the report sink, the statistics, the stop flag and the
// matcher only through it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/Detector.h"
#include "engine/DriveList.h"
#include "engine/ReportSink.h"
#include "engine/ScanStatistics.h"
#include "engine/Scanner.h"
#include "engine/Signature.h"
#include "os/Os.h"

namespace purgant {

// Result codes of scans, of the worker thread and of the completion message.
inline constexpr int kScanMalwareFound = 1;
inline constexpr int kScanNormalEnd = 0;
inline constexpr int kScanInvalidArgument = -1;
inline constexpr int kScanSynchronizationError = -2;
inline constexpr int kScanVersionQueryFailed = -3;
inline constexpr int kScanUnsupportedWindows = -4;
inline constexpr int kScanInsufficientRights = -5;
inline constexpr int kScanSnapshotFailed = -6;
inline constexpr int kScanNoProcesses = -7;
inline constexpr int kScanStopped = -8;
inline constexpr int kScanInvalidFileHandle = -9;
inline constexpr int kScanNoDrive = -10;
inline constexpr int kScanMemoryScannerInitFailed = -11;
inline constexpr int kScanScriptParseError = -20;

// The completion message posted to the notification window after a stop.
inline constexpr std::uint32_t kCompletionMessage = 0x0400 + 1;  // WM_USER + 1
inline constexpr std::intptr_t kCompletionMarker = static_cast<std::intptr_t>(0xCAFEBABEu);

// The console message of a result code (string table 66, 77..87), or null for codes
// without one (0, -20 and unknown codes).
const std::u16string* resultMessage(int code);

// What the controller is built from: the detectors (built-in first, then the script's in
// script order) and the scanners (memory scanner, file scanner).
struct ControllerParts {
  std::vector<std::unique_ptr<Detector>> detectors;
  std::vector<std::unique_ptr<Scanner>> scanners;
  // The parsed script (descriptions and parser), kept alive for the script detectors,
  // which refer to its names and actions.
  std::shared_ptr<void> script;
  bool missingMemorySignatures = false;
  bool administrator = false;
};

class ScanController {
 public:
  // Takes the parts over, attaches every scanner, zeroes the statistics and builds the
  // index.  The sink outlives the controller.
  ScanController(ReportSink& sink, os::Os& os, ControllerParts parts);
  // Called only when no scan is running.
  ~ScanController();
  ScanController(const ScanController&) = delete;
  ScanController& operator=(const ScanController&) = delete;

  // Starts the worker thread; returns its handle (0 when it could not be created).
  os::Handle startScan(void* context, const os::WindowHandle* notifyWindow, const DriveList* drives);
  void requestStop() { stop_ = 1; }
  bool stopRequested() const { return stop_ != 0; }
  bool isRunning() const { return running_ != 0; }
  bool missingMemorySignatures() const { return missingMemorySignatures_; }
  ScanStatistics& statistics() { return statistics_; }
  // Waits until the worker of the last scan has ended (used before destruction).
  void waitForWorker();

  const IndexEntry* matchMemory(const std::uint8_t* data, std::size_t length) const {
    return purgant::matchMemory(index_, data, length);
  }
  const IndexEntry* matchFile(const std::uint8_t* data, std::size_t length, std::size_t* offset) const {
    return purgant::matchFile(index_, data, length, offset);
  }

  // Forwarding to the report sink.
  void write(const char16_t* text) { sink_.write(text, 0); }
  void write(const std::u16string& text) { sink_.write(text.c_str(), 0); }
  void setStatus(const char16_t* text) { sink_.setStatus(text, 0); }
  void setStatus(const std::u16string& text) { sink_.setStatus(text.c_str(), 0); }
  void writeFinding(const char16_t* head, const char16_t* tail) { sink_.writeFinding(head, tail, 0); }

  // Run options, stored for the main dialog and never interpreted here.
  std::uint8_t silent() const { return silent_; }
  void setSilent(std::uint8_t v) { silent_ = v; }
  std::uint8_t appendLog() const { return appendLog_; }
  void setAppendLog(std::uint8_t v) { appendLog_ = v; }
  std::uint8_t logEnabled() const { return logEnabled_; }
  void setLogEnabled(std::uint8_t v) { logEnabled_ = v; }
  const std::u16string* logFileName() const { return logFileName_ ? &*logFileName_ : nullptr; }
  void setLogFileName(const std::u16string& name) { logFileName_ = name; }

  bool isAdministrator() const { return administrator_; }
  // "Sober.J/P/Y\r\nW32/Stanit.A": one line per base name, variants joined by "/".
  const std::u16string& malwareNameList();

  const std::vector<std::unique_ptr<Detector>>& detectors() const { return detectors_; }
  const std::vector<std::unique_ptr<Scanner>>& scanners() const { return scanners_; }
  os::Os& os() { return os_; }

 private:
  std::uint32_t runWorker();
  void finishWorker(int code, bool post);

  std::atomic<int> stop_{0};
  std::atomic<int> running_{0};
  bool missingMemorySignatures_ = false;
  os::WindowHandle notifyWindow_ = 0;
  os::Os& os_;
  std::vector<std::unique_ptr<Detector>> detectors_;
  std::vector<std::unique_ptr<Scanner>> scanners_;
  void* scanContext_ = nullptr;
  std::optional<std::u16string> malwareNameList_;
  os::Handle workerThread_ = 0;
  std::shared_ptr<void> script_;
  ReportSink& sink_;
  std::optional<std::u16string> logFileName_;
  const DriveList* requestedDrives_ = nullptr;
  bool administrator_ = false;
  std::uint8_t silent_ = 0;
  std::uint8_t appendLog_ = 0;
  std::uint8_t logEnabled_ = 0;
  DetectionIndex index_;
  ScanStatistics statistics_;
};

}  // namespace purgant
