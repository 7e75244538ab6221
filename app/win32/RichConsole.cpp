#include "app/win32/RichConsole.h"

#include <richedit.h>

#include <algorithm>
#include <vector>

namespace purgant::app {

void RichConsole::attach(HWND control) {
  control_ = control;
  if (!control_) return;
  SendMessageW(control_, EM_SETEVENTMASK, 0, SendMessageW(control_, EM_GETEVENTMASK, 0, 0) | ENM_MOUSEEVENTS);
  // The control's default limit (32,767 characters) would silently drop the end of a long
  // run, and with it the summary and the log's last lines.
  SendMessageW(control_, EM_EXLIMITTEXT, 0, 0x7FFFFFFE);
}

void RichConsole::append(std::u16string_view text, const TextStyle& style) {
  if (!control_) return;
  busy_ = 1;
  const LRESULT length = SendMessageW(control_, WM_GETTEXTLENGTH, 0, 0);
  // WM_GETTEXTLENGTH counts paragraph ends as two characters, so this lies at or past the
  // end; the control clamps it to the end.
  SendMessageW(control_, EM_SETSEL, static_cast<WPARAM>(length), length);
  SendMessageW(control_, EM_SETSEL, static_cast<WPARAM>(-1), -1);

  CHARFORMAT2W format{};
  format.cbSize = sizeof(format);
  SendMessageW(control_, EM_GETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&format));
  format.dwMask |= CFM_COLOR | CFM_BOLD;
  format.dwEffects &= ~CFE_AUTOCOLOR;
  if (style.bold) format.dwEffects = *style.bold ? (format.dwEffects | CFE_BOLD) : (format.dwEffects & ~CFE_BOLD);
  if (style.colour) format.crTextColor = *style.colour;
  SendMessageW(control_, EM_SETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&format));

  // EM_SETTEXTEX names the code page of the text; EM_REPLACESEL would leave it to the
  // control, which takes it for 8-bit text when the system plays Windows 9x.
  const std::wstring copy(text.begin(), text.end());
  SETTEXTEX replace{ST_SELECTION, 1200};
  SendMessageW(control_, EM_SETTEXTEX, reinterpret_cast<WPARAM>(&replace), reinterpret_cast<LPARAM>(copy.c_str()));
  SendMessageW(control_, EM_SCROLLCARET, 0, 0);
  busy_ = 0;
}

long RichConsole::length() const {
  if (!control_) return 0;
  GETTEXTLENGTHEX query{GTL_NUMCHARS | GTL_PRECISE, 1200};
  return static_cast<long>(SendMessageW(control_, EM_GETTEXTLENGTHEX, reinterpret_cast<WPARAM>(&query), 0));
}

void RichConsole::alignColumns(long from) {
  if (!control_) return;
  // 2.5 inches: past "average memory scanner throughput:" in the console's font.  The stops
  // are one pixel (15 twips) apart: closer ones could fall on the same pixel, and a tab
  // then jumps on to the default stops.
  constexpr LONG kColumnTwips = 3600;
  constexpr LONG kPixelTwips = 15;
  PARAFORMAT2 format{};
  format.cbSize = sizeof(format);
  format.dwMask = PFM_TABSTOPS;
  format.cTabCount = 4;
  for (int i = 0; i < format.cTabCount; ++i) format.rgxTabs[i] = kColumnTwips + i * kPixelTwips;
  busy_ = 1;
  SendMessageW(control_, EM_SETSEL, static_cast<WPARAM>(from), -1);
  SendMessageW(control_, EM_SETPARAFORMAT, 0, reinterpret_cast<LPARAM>(&format));
  SendMessageW(control_, EM_SETSEL, static_cast<WPARAM>(-1), -1);
  busy_ = 0;
}

std::u16string RichConsole::text() const {
  if (!control_) return {};
  // WM_GETTEXT is always wide through SendMessageW (EM_GETTEXTEX's code page is not honoured
  // when the system plays Windows 9x); paragraph ends come back as CR LF.
  const LRESULT length = SendMessageW(control_, WM_GETTEXTLENGTH, 0, 0);
  if (length <= 0) return {};
  std::vector<wchar_t> buffer(static_cast<std::size_t>(length) + 1);
  const LRESULT copied =
      SendMessageW(control_, WM_GETTEXT, static_cast<WPARAM>(buffer.size()), reinterpret_cast<LPARAM>(buffer.data()));
  const std::size_t n = copied > 0 ? std::min(static_cast<std::size_t>(copied), buffer.size() - 1) : 0;
  return std::u16string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace purgant::app
