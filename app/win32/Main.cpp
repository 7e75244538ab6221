// The program's entry points.
//
// purgantStartup is the executable's entry point (set at link time).  It binds the
// wide-character calls first (os/win32/WideCalls.h), before the C and C++ run-time
// libraries start, since they make wide calls of their own; when that fails it says why in
// an ANSI message box (none with /SILENT) and ends with the code for an unsupported Windows
// version.  Otherwise the run-time library's start-up runs as usual and calls WinMain, the
// ANSI entry point: the program reads its command line with GetCommandLineW.
#include "app/ExitCode.h"
#include "app/Startup.h"
#include "app/win32/ScanApp.h"
#include "os/win32/WideCalls.h"
#include "os/win32/Win32Os.h"

#include <windows.h>

#include <string>

extern "C" int WinMainCRTStartup();

namespace {

// Runs before the run-time libraries start: only system calls that need no binding and
// portable code without static objects.
[[noreturn]] void endStartup(const purgant::os::BindResult& result) {
  if (!purgant::app::silentRequested(reinterpret_cast<const char16_t*>(GetCommandLineW()))) {
    const std::u16string text = purgant::os::bindFailureText(result);
    const std::wstring wide(text.begin(), text.end());
    char ansi[512] = {};
    if (WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, ansi, sizeof ansi, nullptr, nullptr) > 0)
      MessageBoxA(nullptr, ansi, nullptr, MB_OK | MB_ICONSTOP);
  }
  ExitProcess(static_cast<UINT>(purgant::app::toInt(purgant::app::ExitCode::entryPointMissing)));
}

}  // namespace

extern "C" int purgantStartup() {
  const purgant::os::BindResult bound = purgant::os::win32::bindWideCalls();
  if (!bound.ok()) endStartup(bound);
  return WinMainCRTStartup();
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  static purgant::os::Win32Os os(purgant::os::win32::boundLayerForUnicode());
  purgant::os::install(&os);
  return purgant::app::ScanApp(instance, os).run();
}
