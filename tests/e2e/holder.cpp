// Holds a file open for the end-to-end tests, the way another program would:
//   holder.exe none|read PATH READY [SECONDS]
// opens PATH for reading, sharing nothing ("none": nobody else may open it) or only reading
// ("read": others may read it but not delete or rename it), creates the file READY once the
// handle is held, and keeps it for SECONDS (default 60) before it ends by itself.
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc < 4) return 2;
  const DWORD share = std::wcscmp(argv[1], L"read") == 0 ? FILE_SHARE_READ : 0;
  HANDLE held = CreateFileW(argv[2], GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) return 1;
  HANDLE ready = CreateFileW(argv[3], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (ready != INVALID_HANDLE_VALUE) CloseHandle(ready);
  const DWORD seconds = argc > 4 ? static_cast<DWORD>(_wtoi(argv[4])) : 60;
  Sleep(seconds * 1000);
  CloseHandle(held);
  return 0;
}
