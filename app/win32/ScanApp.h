// The application: one copy at a time, the rich edit library, the main window run modally.
#pragma once

#include "os/Os.h"

#include <windows.h>

namespace purgant::app {

class ScanApp {
 public:
  ScanApp(HINSTANCE instance, os::Os& os);
  // Runs the program and returns its exit code: -1 when the single-instance mutex cannot be
  // created, -3 when another copy runs (with a message box unless /SILENT), else the main
  // window's error result or the outcome of the last scan (2: found, and a removal waits
  // for the next start of Windows).
  int run();

 private:
  HINSTANCE instance_;
  os::Os& os_;
};

}  // namespace purgant::app
