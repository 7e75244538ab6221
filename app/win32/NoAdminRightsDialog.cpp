/*
 * Shows a modal message box built from a dialog template and fills it in at run time. run() passes
 * the object through DialogBoxParamW, dialogProc stores that pointer in the window on
 * WM_INITDIALOG, and later messages reach handle() through it. window_ is set only while the
 * dialog is up, which is what lets close() do nothing at other times.
 */
#include "app/win32/NoAdminRightsDialog.h"

#include <string>

#include "base/Messages.h"
#include "resources/resource.h"

namespace purgant::app {
namespace {

std::wstring wide(const std::u16string& text) { return std::wstring(text.begin(), text.end()); }

constexpr int kIconControlId = 0xFFFF;

}  // namespace

CNoAdminRightsDlg::~CNoAdminRightsDlg() {
  // The text control uses this font without owning it, so the font has to outlive the modal loop
  // in run().
  if (font_) DeleteObject(font_);
}

void CNoAdminRightsDlg::run() {
  DialogBoxParamW(instance_, MAKEINTRESOURCEW(IDD_NO_ADMIN_RIGHTS), parent_, dialogProc,
                  reinterpret_cast<LPARAM>(this));
  window_ = nullptr;
}

void CNoAdminRightsDlg::close() {
  if (window_) EndDialog(window_, IDCANCEL);
}

INT_PTR CALLBACK CNoAdminRightsDlg::dialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    SetWindowLongPtrW(window, DWLP_USER, lParam);
    auto* self = reinterpret_cast<CNoAdminRightsDlg*>(lParam);
    self->window_ = window;
  }
  // Messages can arrive before WM_INITDIALOG has stored the pointer; it is still null then, and
  // FALSE leaves them to the default handling.
  auto* self = reinterpret_cast<CNoAdminRightsDlg*>(GetWindowLongPtrW(window, DWLP_USER));
  return self ? self->handle(message, wParam, lParam) : FALSE;
}

void CNoAdminRightsDlg::onInitDialog() {
  RECT client{};
  GetClientRect(window_, &client);
  // The icon is placed from the middle of the client area: with a height of 120, half is 60 and
  // the 40-pixel control starts at 25.
  const int half = (client.bottom - client.top) / 2;
  iconControl_ =
      CreateWindowExW(0, L"STATIC", nullptr, WS_CHILD | WS_VISIBLE | SS_ICON | SS_CENTERIMAGE, 10, half - 35, 40, 40,
                      window_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kIconControlId)), instance_, nullptr);
  icon_ = LoadIconW(nullptr, IDI_HAND);
  if (iconControl_) SendMessageW(iconControl_, STM_SETICON, reinterpret_cast<WPARAM>(icon_), 0);

  SetWindowTextW(window_, wide(message(MessageId::noAdminRightsTitle)).c_str());
  if (HWND text = GetDlgItem(window_, IDC_NO_ADMIN_TEXT)) {
    SetWindowTextW(text, wide(message(MessageId::adminRightsRequired)).c_str());
    HDC screen = GetDC(window_);
    // A negative height asks for character height rather than cell height: 12 points at 96 dpi
    // give -16.
    const int height = -MulDiv(12, GetDeviceCaps(screen, LOGPIXELSY), 72);
    ReleaseDC(window_, screen);
    font_ = CreateFontW(height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                        CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"Microsoft Sans Serif");
    if (font_) SendMessageW(text, WM_SETFONT, reinterpret_cast<WPARAM>(font_), TRUE);
  }
}

INT_PTR CNoAdminRightsDlg::handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG: onInitDialog(); return TRUE;
    case WM_CTLCOLORSTATIC:
      if (GetDlgCtrlID(reinterpret_cast<HWND>(lParam)) == IDC_NO_ADMIN_TEXT) {
        HDC dc = reinterpret_cast<HDC>(wParam);
        SetTextColor(dc, RGB(255, 0, 0));
        SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
        // The system owns this brush, so nobody has to delete it.
        return reinterpret_cast<INT_PTR>(GetSysColorBrush(COLOR_BTNFACE));
      }
      return FALSE;
    case WM_PAINT: {
      PAINTSTRUCT paint;
      BeginPaint(window_, &paint);
      EndPaint(window_, &paint);
      return TRUE;
    }
    case WM_COMMAND:
      if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
        EndDialog(window_, LOWORD(wParam));
        return TRUE;
      }
      return FALSE;  // a command from the message text does nothing
    default: return FALSE;
  }
}

}  // namespace purgant::app
