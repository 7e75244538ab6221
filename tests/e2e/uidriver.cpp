// A small driver for the end-to-end tests: finds the program's windows and works their
// controls the way a person would, from another process.
//
//   uidriver wait TITLE SECONDS       wait until a top-level window TITLE exists (exit 1 if not)
//   uidriver gone TITLE SECONDS       wait until no window TITLE exists
//   uidriver visible TITLE            print 1 when the window is visible, else 0
//   uidriver click TITLE ID           click the button ID (BM_CLICK: a disabled one ignores it)
//   uidriver key TITLE VK             send a key press (e.g. 27 for Escape) to the window
//   uidriver close TITLE              send WM_CLOSE (the close box)
//   uidriver enabled TITLE ID         print 1 when control ID is enabled, else 0
//   uidriver text TITLE ID            print the control's text as UTF-8 (0 = the window title)
//
// TITLE is a window title as shown, compared exactly.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct Search {
  const wchar_t* title;
  HWND found;
};

BOOL CALLBACK match(HWND window, LPARAM lParam) {
  auto* search = reinterpret_cast<Search*>(lParam);
  wchar_t text[512] = {};
  GetWindowTextW(window, text, 511);
  if (wcscmp(text, search->title) == 0) {
    search->found = window;
    return FALSE;
  }
  return TRUE;
}

HWND find(const wchar_t* title) {
  Search search{title, nullptr};
  EnumWindows(match, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

HWND control(const wchar_t* title, const wchar_t* id) {
  HWND window = find(title);
  if (!window) return nullptr;
  const int number = _wtoi(id);
  return number == 0 ? window : GetDlgItem(window, number);
}

int fail(const char* what) {
  std::fprintf(stderr, "uidriver: %s\n", what);
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return fail("usage: uidriver wait|gone|visible|click|key|close|enabled|text TITLE [ARG]");
  const std::wstring command = argv[1];
  const wchar_t* title = argv[2];
  if (command == L"wait" || command == L"gone") {
    const DWORD limit = GetTickCount() + static_cast<DWORD>(argc > 3 ? _wtoi(argv[3]) : 10) * 1000;
    const bool wantPresent = command == L"wait";
    while ((find(title) != nullptr) != wantPresent) {
      if (static_cast<LONG>(GetTickCount() - limit) > 0) return fail("timed out");
      Sleep(100);
    }
    return 0;
  }
  if (command == L"visible") {
    HWND window = find(title);
    if (!window) return fail("no such window");
    std::printf("%d\n", IsWindowVisible(window) ? 1 : 0);
    return 0;
  }
  if (command == L"close") {
    HWND window = find(title);
    if (!window) return fail("no such window");
    PostMessageW(window, WM_CLOSE, 0, 0);
    return 0;
  }
  if (argc < 4) return fail("missing argument");
  if (command == L"key") {
    HWND window = find(title);
    if (!window) return fail("no such window");
    // The dialog manager turns Escape into the cancel command.
    const WPARAM key = static_cast<WPARAM>(_wtoi(argv[3]));
    if (key == VK_ESCAPE) {
      PostMessageW(window, WM_COMMAND, IDCANCEL, 0);
    } else {
      PostMessageW(window, WM_KEYDOWN, key, 0);
      PostMessageW(window, WM_KEYUP, key, 0);
    }
    return 0;
  }
  HWND item = control(title, argv[3]);
  if (!item) return fail("no such window or control");
  if (command == L"click") {
    PostMessageW(item, BM_CLICK, 0, 0);
    return 0;
  }
  if (command == L"enabled") {
    std::printf("%d\n", IsWindowEnabled(item) ? 1 : 0);
    return 0;
  }
  if (command == L"text") {
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutW(item, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &length)) return fail("no answer");
    std::wstring text(length + 1, L'\0');
    DWORD_PTR copied = 0;
    SendMessageTimeoutW(item, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG, 5000,
                        &copied);
    text.resize(copied);
    const int bytes =
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), utf8.data(), bytes, nullptr, nullptr);
    std::fwrite(utf8.data(), 1, utf8.size(), stdout);
    return 0;
  }
  return fail("unknown command");
}
