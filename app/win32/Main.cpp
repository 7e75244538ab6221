// The program's entry point: installs the Win32 seam and runs the application.
#include "app/win32/ScanApp.h"
#include "os/win32/Win32Os.h"

#include <windows.h>

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  static purgant::os::Win32Os os;
  purgant::os::install(&os);
  return purgant::app::ScanApp(instance, os).run();
}
