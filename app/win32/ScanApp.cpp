#include "app/Report.h"
#include "app/Services.h"
#include "base/Messages.h"

#include "app/win32/MainScanDialog.h"
#include "app/win32/ScanApp.h"

#include <commctrl.h>

#include <string>

namespace purgant::app {
namespace {

// Held, never closed, for the life of the process: a second copy finds it existing.
HANDLE singleInstanceMutex = nullptr;
// The rich edit library, loaded at most once per process.
os::ModuleHandle richEditLibrary = 0;

}  // namespace

ScanApp::ScanApp(HINSTANCE instance, os::Os& os) : instance_(instance), os_(os) {}

int ScanApp::run() {
  singleInstanceMutex = CreateMutexW(nullptr, TRUE, L"QLMTX_REMOVALGUI");
  if (!singleInstanceMutex) return toInt(ExitCode::startFailed);
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    // A silent run never waits for a click: the exit code says it all.
    if (!silentRequested(os_.getCommandLine())) {
      const std::u16string caption = message(MessageId::errorCaption);
      os_.messageBox(0, message(MessageId::alreadyRunning), &caption, MB_OK);
    }
    return toInt(ExitCode::alreadyRunning);
  }

  INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_BAR_CLASSES};
  InitCommonControlsEx(&controls);
  // The console's control class "RichEdit20W" lives in RICHED20.DLL, taken from the system
  // directory only.
  if (richEditLibrary == 0) richEditLibrary = os_.loadSystemLibrary(u"RICHED20.DLL");

  int exitCode = 0;
  {
    // Built once for the whole run: the files already removed are remembered across scans.
    Services services(os_);
    MainScanDialog dialog(instance_, os_, services);
    const INT_PTR result = dialog.run(nullptr);
    exitCode =
        processExitCode(static_cast<int>(result), dialog.lastScanOutcome(), services.cleaning.state.rebootNeeded);
  }

  if (richEditLibrary != 0) {
    os_.freeLibrary(richEditLibrary);
    richEditLibrary = 0;
  }
  return exitCode;
}

}  // namespace purgant::app
