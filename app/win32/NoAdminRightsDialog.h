// The dialog that tells the user that scanning and cleaning need administrator rights:
// the system's error icon, the message in red 12-point type, and OK.
#pragma once

#include <windows.h>

namespace purgant::app {

class CNoAdminRightsDlg {
 public:
  CNoAdminRightsDlg(HINSTANCE instance, HWND parent) : instance_(instance), parent_(parent) {}
  ~CNoAdminRightsDlg();
  CNoAdminRightsDlg(const CNoAdminRightsDlg&) = delete;
  CNoAdminRightsDlg& operator=(const CNoAdminRightsDlg&) = delete;

  // Shows the dialog modally; returns when the user closes it (or close() is called).
  void run();
  // Ends the dialog if it is showing (the program is ending by itself).
  void close();

 private:
  static INT_PTR CALLBACK dialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  INT_PTR handle(UINT message, WPARAM wParam, LPARAM lParam);
  void onInitDialog();

  HINSTANCE instance_;
  HWND parent_;
  HWND window_ = nullptr;
  HWND iconControl_ = nullptr;
  HICON icon_ = nullptr;
  HFONT font_ = nullptr;
};

}  // namespace purgant::app
