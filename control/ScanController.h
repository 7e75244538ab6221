// The scan controller: owns the detectors, the scanners and the detection index, runs a
// scan on a worker thread, implements the stop protocol and reports the end of a scan.
// Scanners and detectors reach the report sink, the statistics, the stop flag and the
// matcher only through it, as their ScanContext.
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
#include "engine/ScanContext.h"
#include "engine/ScanResult.h"
#include "engine/ScanStatistics.h"
#include "engine/Scanner.h"
#include "engine/Signature.h"
#include "os/Os.h"

namespace purgant {

// The completion message posted to the notification window after a stop.
inline constexpr std::uint32_t kCompletionMessage = 0x0400 + 1;  // WM_USER + 1
inline constexpr std::intptr_t kCompletionMarker = static_cast<std::intptr_t>(0xCAFEBABEu);

// The console message of a result code (string table 66, 77..87), or null for codes
// without one (0, -20 and unknown codes).
const std::u16string* resultMessage(ScanResult result);
const std::u16string* resultMessage(int code);

// What the controller is built from: the detectors (built-in first, then the script's in
// script order) and the scanners (memory scanner, file scanner).
struct ControllerParts {
  std::vector<std::unique_ptr<Detector>> detectors;
  std::vector<std::unique_ptr<Scanner>> scanners;
  bool missingMemorySignatures = false;
  bool administrator = false;
};

class ScanController final : public ScanContext {
 public:
  // Takes the parts over, attaches every scanner, zeroes the statistics and builds the
  // index.  The sink outlives the controller.
  ScanController(ReportSink& sink, os::Os& os, ControllerParts parts);
  // Called only when no scan is running.
  ~ScanController() override;
  ScanController(const ScanController&) = delete;
  ScanController& operator=(const ScanController&) = delete;

  // Starts the worker thread; returns its handle (0 when it could not be created).
  // After a stop the end is posted to `notifyWindow` (kCompletionMessage); otherwise the
  // sink's scanFinished reports it.
  os::Handle startScan(const os::WindowHandle* notifyWindow, const DriveList* drives);
  void requestStop() { stop_ = 1; }
  bool stopRequested() const override { return stop_ != 0; }
  bool isRunning() const { return running_ != 0; }
  bool missingMemorySignatures() const override { return missingMemorySignatures_; }
  ScanStatistics& statistics() override { return statistics_; }
  ReportSink& sink() override { return sink_; }
  // Waits until the worker of the last scan has ended (used before destruction).
  void waitForWorker();

  const IndexEntry* matchMemory(const std::uint8_t* data, std::size_t length) const override {
    return purgant::matchMemory(index_, data, length);
  }
  const IndexEntry* matchFile(const std::uint8_t* data, std::size_t length, std::size_t* offset) const override {
    return purgant::matchFile(index_, data, length, offset);
  }

  // Run options, stored for the main dialog and never interpreted here.
  bool silent() const override { return silent_ != 0; }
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
  void finishWorker(ScanResult result, bool post);

  std::atomic<int> stop_{0};
  std::atomic<int> running_{0};
  bool missingMemorySignatures_ = false;
  os::WindowHandle notifyWindow_ = 0;
  os::Os& os_;
  std::vector<std::unique_ptr<Detector>> detectors_;
  std::vector<std::unique_ptr<Scanner>> scanners_;
  std::optional<std::u16string> malwareNameList_;
  os::Handle workerThread_ = 0;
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
