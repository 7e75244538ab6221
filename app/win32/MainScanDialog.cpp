/*
 * Runs the main window from start-up to the program's end: it builds the scan controller, carries
 * out the command line, starts scans and closes each with a summary, a log and a report. Scans run
 * on a worker thread, whose output is sent to the window's thread and written to the console
 * there; the console's text later becomes the log file. A scan's end reaches finishScan, which
 * either gives the buttons back or goes on to exitSteps. `scanPending_` marks a scan whose end has
 * not been handled. The controller may be released only after its worker has left and the report
 * has read its statistics.
 */
#include "app/Report.h"
#include "app/RestoreCommand.h"
#include "app/win32/Wiring.h"
#include "base/Format.h"
#include "base/Messages.h"

#include "app/win32/MainScanDialog.h"
#include "app/win32/SystemInfo.h"

#include <commctrl.h>
#include <richedit.h>

#include "resources/resource.h"

namespace purgant::app {
namespace {

// A sink call from the worker thread (wParam: kind, lParam: the two texts).
constexpr UINT kSinkMessage = WM_APP + 1;
// The worker ended normally (wParam: its code); sent to ourselves by scanFinished.
constexpr UINT kScanEndedMessage = WM_APP + 2;

constexpr UINT_PTR kClockTimer = 100;
constexpr int kStatusBarId = 0xE801;

// Tells handle() which sink method to repeat on the window's thread.
enum SinkKind { kWrite, kFinding, kStatus };

// Borrows both texts. That is enough because SendMessageW returns only after the window's thread
// has handled the call, so the sender's texts and this struct still exist.
struct SinkCall {
  const char16_t* first;
  const char16_t* second;
};

// Copies unit by unit, which loses nothing on Windows, where wchar_t has 16 bits as well.
std::wstring wide(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

}  // namespace

// The icons are loaded without LR_SHARED, so this object owns them and the destructor must destroy
// them.
MainScanDialog::MainScanDialog(HINSTANCE instance, os::Os& os, Services& services)
    : instance_(instance), os_(os), services_(services) {
  icon_ = static_cast<HICON>(LoadImageW(instance_, MAKEINTRESOURCEW(IDI_PURGANT), IMAGE_ICON,
                                        GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), 0));
  smallIcon_ = static_cast<HICON>(LoadImageW(instance_, MAKEINTRESOURCEW(IDI_PURGANT), IMAGE_ICON,
                                             GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
}

MainScanDialog::~MainScanDialog() {
  // The controller's worker must have left before the sink goes; the exit paths see to it,
  // this is the last line of defence.
  if (controller_) {
    controller_->requestStop();
    waitForWorker();
    controller_.reset();
  }
  if (smallIcon_) DestroyIcon(smallIcon_);
  if (icon_) DestroyIcon(icon_);
}

// The thread is noted before the dialog exists, since onInitDialog already writes and may start a
// scan before DialogBoxParamW returns. Afterwards the cleared `window_` makes fromWorker and
// scanFinished drop late calls.
INT_PTR MainScanDialog::run(HWND parent) {
  uiThread_ = GetCurrentThreadId();
  const INT_PTR result =
      DialogBoxParamW(instance_, MAKEINTRESOURCEW(IDD_MAIN_SCAN), parent, dialogProc, reinterpret_cast<LPARAM>(this));
  window_ = nullptr;
  return result;
}

// WM_INITDIALOG brings the object in lParam. Messages that arrive before it find no stored pointer
// and get the default handling. `window_` is set before handle() runs because onInitDialog needs
// it.
INT_PTR CALLBACK MainScanDialog::dialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    SetWindowLongPtrW(window, DWLP_USER, lParam);
    reinterpret_cast<MainScanDialog*>(lParam)->window_ = window;
  }
  auto* self = reinterpret_cast<MainScanDialog*>(GetWindowLongPtrW(window, DWLP_USER));
  return self ? self->handle(message, wParam, lParam) : FALSE;
}

// TRUE means the message has been dealt with, FALSE leaves it to the dialog manager. A result for
// the sender has to go through DWLP_MSGRESULT.
INT_PTR MainScanDialog::handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG: return onInitDialog();
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case IDC_START: onStart(); return TRUE;
        case IDC_STOP: onStop(); return TRUE;
        case IDC_EXIT: onExit(); return TRUE;
        case IDCANCEL: onCancel(); return TRUE;
        case IDOK: return TRUE;  // Enter in the dialog is not a way out
        default: return FALSE;
      }
    case kCompletionMessage:
      // The cast through INT_PTR brings back the sign, as result codes can be negative.
      scanFinished(static_cast<int>(static_cast<INT_PTR>(wParam)));
      SetWindowLongPtrW(window_, DWLP_MSGRESULT, 0);
      return TRUE;
    case kScanEndedMessage: finishScan(static_cast<int>(static_cast<INT_PTR>(wParam))); return TRUE;
    case kSinkMessage: {
      const auto* call = reinterpret_cast<const SinkCall*>(lParam);
      switch (static_cast<int>(wParam)) {
        case kWrite: write(call->first, 0); break;
        case kFinding: writeFinding(call->first, call->second, 0); break;
        case kStatus: setStatus(call->first, 0); break;
        default: break;
      }
      return TRUE;
    }
    case WM_TIMER: onTimer(wParam); return TRUE;
    case WM_PAINT:
      if (IsIconic(window_)) {
        onPaint();
        return TRUE;
      }
      return FALSE;
    case WM_QUERYDRAGICON: return reinterpret_cast<INT_PTR>(icon_);
    case WM_NOTIFY: {
      const auto* header = reinterpret_cast<const NMHDR*>(lParam);
      if (header->idFrom == IDC_CONSOLE && header->code == EN_MSGFILTER) {
        // A nonzero result makes the rich edit control ignore the input event, so the user cannot
        // interfere while the console is busy.
        SetWindowLongPtrW(window_, DWLP_MSGRESULT, console_.busy() ? 1 : 0);
        return TRUE;
      }
      return FALSE;
    }
    case WM_WINDOWPOSCHANGING:
      // In silent mode the window stays hidden, also when the dialog manager would show it.
      if (keepHidden_) reinterpret_cast<WINDOWPOS*>(lParam)->flags &= ~SWP_SHOWWINDOW;
      return FALSE;
    default: return FALSE;
  }
}

// The order matters: the console is attached before anything is written, the controller is built
// before the command line is parsed, and the options are handed on before a scan can start. Each
// failure calls endDialog and returns at once.
BOOL MainScanDialog::onInitDialog() {
  SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
  SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon_ ? smallIcon_ : icon_));

  statusBar_ = CreateWindowExW(0, STATUSCLASSNAMEW, nullptr, WS_CHILD | WS_VISIBLE | CCS_BOTTOM, 0, 0, 0, 0, window_,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(kStatusBarId)), instance_, nullptr);
  if (statusBar_) {
    RECT client{};
    GetClientRect(window_, &client);
    // The numbers are right edges: in a client area 500 wide the first pane ends at 400, and -1
    // stretches the clock's pane to the border.
    int panes[2] = {client.right - client.left - 100, -1};
    SendMessageW(statusBar_, SB_SETPARTS, 2, reinterpret_cast<LPARAM>(panes));
    // A status bar places itself at the bottom of its parent when it receives WM_SIZE.
    SendMessageW(statusBar_, WM_SIZE, 0, 0);
  }
  SetTimer(window_, kClockTimer, 1000, nullptr);

  scanStarted_ = false;
  result_ = 0;
  started_ = os_.getLocalTime();
  state_.helpShown = false;
  firstStart_ = true;
  console_.attach(GetDlgItem(window_, IDC_CONSOLE));
  state_.drives.reset();

  const std::u16string& title = message(MessageId::windowTitle);
  SetWindowTextW(window_, wide(title.empty() ? u"Removal Tool" : title).c_str());

  stop_ = GetDlgItem(window_, IDC_STOP);
  start_ = GetDlgItem(window_, IDC_START);
  exit_ = GetDlgItem(window_, IDC_EXIT);
  statusLine_ = GetDlgItem(window_, IDC_STATUS_LINE);
  if (!stop_ || !start_ || !exit_ || !statusLine_) {
    endDialog(toInt(ExitCode::startFailed));
    return TRUE;
  }
  EnableWindow(stop_, FALSE);
  SetWindowTextW(start_, wide(message(MessageId::startScanButton)).c_str());
  SetWindowTextW(stop_, wide(message(MessageId::stopScanButton)).c_str());
  SetWindowTextW(exit_, wide(message(MessageId::exitButton)).c_str());
  SetDlgItemTextW(window_, IDC_STATUS_FRAME, wide(message(MessageId::statusFrame)).c_str());

  // A silent run is told apart before the command line is parsed: no start-up box may wait.
  const int built = buildScanController(*this, services_, controller_, silentRequested(os_.getCommandLine()));
  if (built != 0) {
    // The controller has told the user why (in a box, unless silent); the program ends with
    // that code.
    endDialog(built);
    return TRUE;
  }

  // Only possible now: the name list comes from the controller, and parseCommandLine asks it,
  // through isAdministrator, about the user's rights.
  fileVersion_ = ownFileVersion(os_);
  texts_ = prepareStartupTexts(controller_->malwareNameList(), fileVersion_);
  parseCommandLine(*this, os_, os_.getCommandLine(), os_.getModuleFileName(), texts_, state_);
  controller_->setSilent(state_.options.silent);
  // Before any scan: the detectors' cleaning consults it from the worker thread.
  services_.cleaning.state.scanOnly = state_.options.scanOnly != 0;
  // The NT family has file security: the quarantine store and the changed paths are checked.
  services_.cleaning.quarantine.enforceSecurity(!services_.platform.isWindows9x());
  controller_->setAppendLog(state_.options.appendLog);
  controller_->setLogEnabled(state_.options.logEnabled);
  controller_->setLogFileName(state_.options.logFileName);

  const HostInfo host = lookUpHost(os_);
  // A name that cannot be converted is shown and reported as empty.
  hostName_ = os_.ansiToWide(host.name).value_or(u"");
  hostAddress_ = host.address;
  console_.append(hostLine(hostName_, host.address), kAsFound);

  // A restore replaces the scan: named drives and the silent start below are not reached.
  if (state_.restore) {
    runRestore();
    return TRUE;
  }

  if (state_.options.silent) {
    // Set before the first ShowWindow, so that the WM_WINDOWPOSCHANGING handler already suppresses
    // later attempts to show the window.
    keepHidden_ = true;
    ShowWindow(window_, SW_HIDE);
    onStart();
  } else {
    ShowWindow(window_, SW_SHOW);
  }

  if (result_ == toInt(ExitCode::noAdministratorRights)) {
    CNoAdminRightsDlg dialog(instance_, window_);
    // Lets endDialog close this box when a silent scan ends while its message loop is running. The
    // pointer is cleared right after run(), before the local object goes away.
    adminDialog_ = &dialog;
    dialog.run();
    adminDialog_ = nullptr;
  }
  // The program may have ended while the administrator dialog was showing (silent mode).
  if (ended_) return TRUE;

  // Named drives start the scan without a click; the second test keeps a silent run, started
  // above, from starting twice.
  if (state_.drives && !scanStarted_) onStart();
  // The focus was placed by the start or the administrator check; keep it.
  return scanStarted_ || result_ == toInt(ExitCode::noAdministratorRights) ? FALSE : TRUE;
}

bool MainScanDialog::isAdministrator() { return controller_ && controller_->isAdministrator(); }

void MainScanDialog::administratorRightsMissing() {
  EnableWindow(start_, FALSE);
  result_ = toInt(ExitCode::noAdministratorRights);
  SetFocus(exit_);
}

// Serves the Start button as well as silent mode and named drives. From the second scan on, two
// line breaks separate its output from the previous one.
void MainScanDialog::onStart() {
  EnableWindow(start_, FALSE);
  EnableWindow(stop_, TRUE);
  if (state_.options.silent) ShowWindow(window_, SW_HIDE);
  if (!firstStart_) {
    write(u"\r\n", 0);
    write(u"\r\n", 0);
  }
  const os::WindowHandle notify = reinterpret_cast<os::WindowHandle>(window_);
  // Set before startScan, because finishScan ignores an end while this is false, including the one
  // reported below when no worker starts.
  scanPending_ = true;
  firstStart_ = false;
  scanStarted_ = true;
  ++scans_;
  if (controller_->startScan(&notify, drives()) == 0) {
    // No worker could be started: end this scan at once rather than wait for it forever.
    finishScan(toInt(ExitCode::synchronizationError));
    return;
  }
  SetFocus(stop_);
}

// Only asks the worker to stop. All three buttons stay disabled until finishScan handles the end
// of the scan and enables Start and Exit again.
void MainScanDialog::onStop() {
  EnableWindow(stop_, FALSE);
  EnableWindow(exit_, FALSE);
  EnableWindow(start_, FALSE);
  if (controller_) controller_->requestStop();
  SetFocus(exit_);
}

// With a scan pending, `exitRequested_` makes finishScan go on to exitSteps; otherwise the steps
// run at once.
void MainScanDialog::onExit() {
  exitRequested_ = true;
  EnableWindow(stop_, FALSE);
  EnableWindow(exit_, FALSE);
  EnableWindow(start_, FALSE);
  if (scanPending_) {
    // The end of the scan carries out the exit steps.
    if (controller_) controller_->requestStop();
    return;
  }
  exitSteps();
}

void MainScanDialog::onCancel() {
  // Closing by the system menu, the close box or Escape: no log and no reboot question,
  // but the worker must have left the controller before anything is destroyed.
  if (scanPending_ && controller_) {
    controller_->requestStop();
    waitForWorker();
    // Take the end of the scan that is still queued, for the exit code.
    MSG pending;
    // The messages are taken out rather than dispatched, because finishScan would write a summary
    // and could run the exit steps. Only what the report and the exit code need is kept.
    while (PeekMessageW(&pending, window_, kCompletionMessage, kCompletionMessage, PM_REMOVE) ||
           PeekMessageW(&pending, window_, kScanEndedMessage, kScanEndedMessage, PM_REMOVE)) {
      lastScanCode_ = static_cast<int>(static_cast<INT_PTR>(pending.wParam));
      unrecordedChanges_ = services_.cleaning.quarantine.takeRefusedChanges();
      lastScanOutcome_ = scanOutcome(*lastScanCode_, controller_->statistics(), unrecordedChanges_);
    }
    scanPending_ = false;
  }
  // Comes before the reset, since the report reads the controller's statistics.
  writeReport();
  controller_.reset();
  endDialog(result_);
}

// A plain wait could hang: the worker may sit in SendMessageW until this thread handles its text,
// while this thread waits for the worker. The loop therefore keeps delivering sent messages until
// the worker has stopped running.
void MainScanDialog::waitForWorker() {
  if (!controller_) return;
  while (controller_->isRunning()) {
    // No handle is waited for, so the worker's end is noticed by the next isRunning() check, after
    // about 50 ms at most unless a sent message wakes the loop sooner.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_SENDMESSAGE);
    MSG ignored;
    // Peeking delivers the messages other threads sent us; posted ones stay queued.
    PeekMessageW(&ignored, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
  }
  controller_->waitForWorker();
}

// The worker posts instead of sending: finishScan waits for the worker, which would itself be
// stuck in a sent message until finishScan returned.
void MainScanDialog::scanFinished(int code) {
  if (!onUiThread()) {
    // A normal end, reported by the worker itself: finish on the user interface thread.
    if (window_) PostMessageW(window_, kScanEndedMessage, static_cast<WPARAM>(static_cast<INT_PTR>(code)), 0);
    return;
  }
  finishScan(code);
}

void MainScanDialog::finishScan(int code) {
  // Makes a second notice of the same end harmless, as the first one clears `scanPending_`.
  if (!controller_ || !scanPending_) return;
  // From here on the worker writes nothing more, so its last lines stand above the summary and the
  // statistics no longer change.
  waitForWorker();
  scanPending_ = false;
  const std::u16string* text = resultMessage(code);
  if (code == toInt(ScanResult::malwareFound) && services_.cleaning.scanOnly()) {
    text = &message(MessageId::malwareFoundScanOnly);  // nothing was removed
  }
  if (text) write(text->c_str(), 0);
  // An untrusted quarantine store moved aside during the cleaning: said before the summary.
  for (const std::u16string& notice : services_.cleaning.quarantine.takeNotices()) {
    write(notice.c_str(), 0);
    // Kept for writeReport, which runs later and needs the same notices.
    storeNotices_.push_back(notice);
  }
  // Marks where the summary begins, so that alignColumns leaves the findings above it alone.
  const long summaryStart = console_.length();
  writeSummary(*this, controller_->statistics());
  console_.alignColumns(summaryStart);
  const std::u16string notScanned = notScannedLine(controller_->statistics().record);
  if (!notScanned.empty()) write(notScanned.c_str(), 0);
  unrecordedChanges_ = services_.cleaning.quarantine.takeRefusedChanges();
  const std::u16string unrecorded = unrecordedChangesLine(unrecordedChanges_);
  if (!unrecorded.empty()) write(unrecorded.c_str(), 0);
  lastScanCode_ = code;
  // Stored before exitSteps can run, because the report derives the program's exit code from it.
  lastScanOutcome_ = scanOutcome(code, controller_->statistics(), unrecordedChanges_);
  // An interactive window stays open for another scan; a silent run or a requested exit goes
  // straight on to the exit steps.
  if (!exitRequested_ && !state_.options.silent) {
    EnableWindow(start_, TRUE);
    EnableWindow(exit_, TRUE);
    EnableWindow(stop_, FALSE);
    SetFocus(exit_);
    return;
  }
  exitSteps();
}

// The restart note is written first because the log is a copy of the console text. Log and report
// are finished before the question, since a Yes starts a forced restart.
void MainScanDialog::exitSteps() {
  const bool askReboot = services_.cleaning.state.rebootNeeded && !state_.options.noReboot;
  if (services_.cleaning.state.rebootNeeded && state_.options.noReboot) {
    write(message(MessageId::restartRequired).c_str(), 0);
  }
  writeLogFile();
  writeReport();
  if (askReboot) {
    const std::u16string title = caption();
    if (os_.messageBox(reinterpret_cast<os::WindowHandle>(window_), message(MessageId::rebootQuestion), &title,
                       MB_YESNO | MB_ICONQUESTION) == IDYES) {
      reboot();
    }
  }
  // Not earlier, as writeReport copies the named drives.
  state_.drives.reset();
  waitForWorker();
  controller_.reset();
  endDialog(result_);
}

void MainScanDialog::runRestore() {
  EnableWindow(start_, FALSE);
  if (state_.options.silent) {
    keepHidden_ = true;
    ShowWindow(window_, SW_HIDE);
  } else {
    ShowWindow(window_, SW_SHOW);
  }
  // The command's code goes into `lastScanOutcome_`, as a scan's outcome does, and `result_` keeps
  // its value.
  lastScanOutcome_ = runRestoreCommand(services_.cleaning, *state_.restore,
                                       [this](const std::u16string& line) { console_.append(line, kAsFound); });
  // The log is written here because writeLogFile does nothing unless a scan was started. For the
  // same reason a later click on Exit does not write it twice.
  if (controller_ && controller_->logEnabled() && controller_->logFileName()) {
    writeLog(os_, *controller_->logFileName(), controller_->appendLog() != 0, os_.getLocalTime(), console_.text());
  }
  if (state_.options.silent) {
    controller_.reset();
    endDialog(result_);
    return;
  }
  SetFocus(exit_);
}

void MainScanDialog::writeLogFile() {
  if (!controller_ || !controller_->logEnabled() || !controller_->logFileName()) return;
  const std::u16string path = *controller_->logFileName();
  // Recorded before the check for a scan, so the report can name the log even when none was
  // written.
  log_.path = path;
  if (!scanStarted_) return;
  const bool append = controller_->appendLog() != 0;
  log_.written = writeLog(os_, path, append, os_.getLocalTime(), console_.text());
  if (log_.written || !state_.options.silent) return;
  // Nobody watches a silent run: its log must land somewhere a script can find it.
  const std::optional<std::u16string> temporary = os_.getTempPath();
  if (!temporary) return;
  // Avoids a doubled separator: "C:\Temp" gets a backslash, "C:\Temp\" does not.
  const bool separated = !temporary->empty() && (temporary->back() == u'\\' || temporary->back() == u'/');
  const std::u16string fallback = *temporary + (separated ? u"" : u"\\") + defaultLogFileName(os_.getModuleFileName());
  // Written before the second attempt, so the fallback log itself contains this line.
  write(format(message(MessageId::logFallback), {path, fallback}).c_str(), 0);
  // The report names the fallback only if it was really written.
  if (writeLog(os_, fallback, append, os_.getLocalTime(), console_.text())) log_.fallback = fallback;
}

void MainScanDialog::writeReport() {
  if (!state_.options.jsonFileName) return;
  RunReport run;
  run.version = displayVersion(fileVersion_);
  run.build = std::u16string(kBuildDate) + u" " + std::u16string(kBuildTime);
  run.started = started_;
  run.ended = os_.getLocalTime();
  run.commandLine = os_.getCommandLine();
  run.options = state_.options;
  run.namedDrives = state_.drives;
  run.hostName = hostName_;
  run.address = hostAddress_;
  // After a failed query the version is left unset rather than reported with doubtful numbers.
  if (!services_.platform.versionQueryFailed()) run.windows = services_.platform.version();
  run.scans = scans_;
  run.scanCode = lastScanCode_;
  run.rebootNeeded = services_.cleaning.state.rebootNeeded;
  // The same rule as the program's own exit code (ScanApp::run).
  run.exitCode = processExitCode(static_cast<int>(result_), lastScanOutcome_, run.rebootNeeded);
  run.unrecordedChanges = unrecordedChanges_;
  // Works on copies: the line breaks the console needed are cut off for the report, while
  // `storeNotices_` stays as it was.
  for (std::u16string notice : storeNotices_) {
    while (!notice.empty() && (notice.back() == u'\n' || notice.back() == u'\r')) notice.pop_back();
    run.storeNotices.push_back(std::move(notice));
  }
  run.log = log_;
  // Without a scan there are no statistics to report, and a null pointer says so.
  const ScanStatistics* scan = controller_ && scans_ > 0 ? &controller_->statistics() : nullptr;
  writeJsonReport(os_, *state_.options.jsonFileName, jsonReport(run, scan));
}

// Windows demands the shutdown privilege for a restart. If it cannot be enabled or the call fails,
// a box tells the user and exitSteps goes on to close the window.
void MainScanDialog::reboot() {
  const std::u16string title = caption();
  const auto fail = [&] {
    os_.messageBox(reinterpret_cast<os::WindowHandle>(window_), message(MessageId::rebootFailed), &title, MB_OK);
  };
  const auto privilege = os_.enablePrivilege(u"SeShutdownPrivilege", TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY);
  if (privilege != os::SystemApi::PrivilegeResult::enabled) {
    fail();
    return;
  }
  if (!os_.exitWindowsEx(EWX_REBOOT | EWX_FORCE, 0)) fail();
}

// EndDialog only marks the dialog for closing, so the calling code still runs on; onInitDialog
// checks `ended_` for that reason.
void MainScanDialog::endDialog(INT_PTR result) {
  ended_ = true;
  KillTimer(window_, kClockTimer);
  // Silent mode may end while the administrator dialog is still up; it goes too, so that the
  // program ends by itself.
  if (adminDialog_) adminDialog_->close();
  EndDialog(window_, result);
}

std::u16string MainScanDialog::caption() const { return programBaseName(os_.getModuleFileName()); }

// Pane 1 is the right-hand one set up in onInitDialog. Two digits each keep the width steady:
// 9:05:07 is shown as 09:05:07.
void MainScanDialog::onTimer(UINT_PTR id) {
  if (id != kClockTimer || !statusBar_) return;
  const os::LocalTime now = os_.getLocalTime();
  const std::u16string clock = format(u"%02d:%02d:%02d", {now.hour, now.minute, now.second});
  SendMessageW(statusBar_, SB_SETTEXTW, 1, reinterpret_cast<LPARAM>(wide(clock).c_str()));
}

// Draws the icon of the minimised window. Adding 1 before halving rounds an odd margin up: 37 wide
// with a 32 wide icon gives x = 3. BeginPaint and EndPaint must both run, or Windows keeps sending
// WM_PAINT.
void MainScanDialog::onPaint() {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(window_, &paint);
  SendMessageW(window_, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  RECT client{};
  GetClientRect(window_, &client);
  const int x = (client.right - client.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
  const int y = (client.bottom - client.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
  DrawIcon(dc, x, y, icon_);
  EndPaint(window_, &paint);
}

// ---- the report sink --------------------------------------------------------------------

void MainScanDialog::fromWorker(int kind, const char16_t* first, const char16_t* second) {
  if (!window_) return;
  SinkCall call{first, second};
  SendMessageW(window_, kSinkMessage, static_cast<WPARAM>(kind), reinterpret_cast<LPARAM>(&call));
}

void MainScanDialog::showInfo(const char16_t* text, int) { setStatus(text, 0); }

// Called from the worker, it passes the texts to the window's thread, where handle() calls it
// again and the console is written. Either part may be null and is then left out.
void MainScanDialog::writeFinding(const char16_t* head, const char16_t* tail, int) {
  if (!onUiThread()) return fromWorker(kFinding, head, tail);
  if (head) console_.append(head, kEmphasised);
  if (tail) console_.append(tail, kEmphasised);
}

void MainScanDialog::write(const char16_t* text, int) {
  if (!onUiThread()) return fromWorker(kWrite, text, nullptr);
  if (text) console_.append(text, kNormal);
}

// A null text clears the status line, whereas write() ignores one.
void MainScanDialog::setStatus(const char16_t* text, int) {
  if (!onUiThread()) return fromWorker(kStatus, text, nullptr);
  if (statusLine_) SetWindowTextW(statusLine_, wide(text ? text : u"").c_str());
}

}  // namespace purgant::app
