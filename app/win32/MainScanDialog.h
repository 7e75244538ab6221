// The main window: console, status line, clock, and the Start, Stop and Exit buttons.  It
// owns the scan controller and is the report sink the scanners and detectors write to.
//
// Threads.  The scan runs on the controller's worker thread; everything that touches a
// window runs on the user interface thread.  The sink's operations called on the worker
// hand their text to the user interface thread with SendMessage (so the order of lines and
// the text's lifetime are kept) and the insertion is made there in one piece.  The worker
// therefore blocks until the user interface thread takes the text, and the user interface
// thread must never block on the worker without taking sent messages: every wait for the
// worker (end of a scan, closing during a scan) pumps sent messages while it waits.  The
// end of a scan is always finished on the user interface thread: after a stop the worker
// posts the completion message; after a normal end its scanFinished posts a message of our
// own and returns, so that the worker ends at once and the exit steps never run on it.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The seam's headers come before <windows.h>, whose macros carry the seam's constant names.
#include "app/JsonReport.h"
#include "app/Services.h"
#include "app/Startup.h"
#include "control/ScanController.h"
#include "engine/ReportSink.h"

#include "app/win32/NoAdminRightsDialog.h"
#include "app/win32/RichConsole.h"

namespace purgant::app {

class MainScanDialog : public ReportSink, private StartupHost {
 public:
  MainScanDialog(HINSTANCE instance, os::Os& os, Services& services);
  ~MainScanDialog() override;

  // Runs the dialog modally; returns its result (0, -2 without administrator rights, or the
  // start-up error with which the program must end).
  INT_PTR run(HWND parent);
  // What the last scan of this run contributes to the exit code; empty when none ended.
  std::optional<int> lastScanOutcome() const { return lastScanOutcome_; }

  // ReportSink
  void showInfo(const char16_t* text, int reserved) override;
  void writeFinding(const char16_t* head, const char16_t* tail, int reserved) override;
  void write(const char16_t* text, int reserved) override;
  void setStatus(const char16_t* text, int reserved) override;
  void scanFinished(int code) override;

 private:
  // StartupHost
  Console& console() override { return console_; }
  bool isAdministrator() override;
  void administratorRightsMissing() override;

  static INT_PTR CALLBACK dialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  INT_PTR handle(UINT message, WPARAM wParam, LPARAM lParam);
  BOOL onInitDialog();
  void onStart();
  void onStop();
  void onExit();
  void onCancel();
  void onTimer(UINT_PTR id);
  void onPaint();
  // The end of a scan, on the user interface thread.
  void finishScan(int code);
  void exitSteps();
  // /RESTORE instead of a scan: the lines in the console and the log, the exit code kept;
  // in silent mode the program ends at once.
  void runRestore();
  // The log file at exit; in silent mode one that cannot be written goes to the temporary
  // folder instead (the console, and so that log, says so).
  void writeLogFile();
  // The /JSON report, when asked for: at exit, after the log, while the last scan's
  // statistics are still there.
  void writeReport();
  void reboot();
  void endDialog(INT_PTR result);
  // Waits until the worker has left the controller, taking sent messages meanwhile.
  void waitForWorker();
  // A sink call made on the worker thread, carried out on the user interface thread.
  void fromWorker(int kind, const char16_t* first, const char16_t* second);
  bool onUiThread() const { return GetCurrentThreadId() == uiThread_; }
  const DriveList* drives() const { return state_.drives ? &*state_.drives : nullptr; }
  std::u16string caption() const;

  HINSTANCE instance_;
  os::Os& os_;
  Services& services_;
  HICON icon_ = nullptr;
  HICON smallIcon_ = nullptr;
  HWND window_ = nullptr;
  RichConsole console_;
  HWND statusBar_ = nullptr;
  HWND stop_ = nullptr, start_ = nullptr, statusLine_ = nullptr, exit_ = nullptr;
  DWORD uiThread_ = 0;
  StartupState state_;
  StartupTexts texts_;
  std::u16string fileVersion_;  // the program file's version resource, read once at start-up
  bool scanStarted_ = false;
  bool firstStart_ = true;
  bool scanPending_ = false;  // a scan was started and its end is not finished yet
  bool keepHidden_ = false;   // silent mode: the window is never shown
  bool exitRequested_ = false;
  bool ended_ = false;
  INT_PTR result_ = 0;
  std::optional<int> lastScanOutcome_;
  int unrecordedChanges_ = 0;                // of the last scan
  std::vector<std::u16string> storeNotices_;  // an untrusted quarantine store moved aside
  // For the report: when the run started, the host line's facts, the scans started, the
  // last scan's code and what became of the log.
  os::LocalTime started_{};
  std::u16string hostName_;
  std::array<std::uint8_t, 4> hostAddress_{};
  int scans_ = 0;
  std::optional<int> lastScanCode_;
  LogOutcome log_;
  std::unique_ptr<ScanController> controller_;
  CNoAdminRightsDlg* adminDialog_ = nullptr;
};

}  // namespace purgant::app
