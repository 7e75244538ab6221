// The contract tests' platform on the real system: Win32Os, a scratch folder below the
// temporary directory and a scratch key below HKEY_CURRENT_USER\Software, both removed
// after each test.
#include <atomic>

#include "ContractTest.h"
#include "os/win32/Win32Os.h"

// After the seam: the system's macros carry the same names as the seam's constants.
#include <windows.h>

namespace purgant::contract {
namespace {

// Ties a test's folder and registry key to one generated name, so the destructor can find both
// again from what the constructor stored. The constructor creates only the folder; the key is just
// named, and whatever a test puts there is deleted at the end. Paths stay wide strings for the
// system calls and become UTF-16 strings when handed to the tests.
std::u16string fromWide(const std::wstring& text) { return std::u16string(text.begin(), text.end()); }

// The process id keeps parallel runs apart and the counter keeps platforms within one run apart:
// process 4120 gets PurgantContract-4120-0, then PurgantContract-4120-1.
std::wstring uniqueName() {
  static std::atomic<unsigned> counter{0};
  return L"PurgantContract-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(counter++);
}

// Removes a folder with everything in it, read-only files included.
void removeTree(const std::wstring& folder) {
  WIN32_FIND_DATAW data;
  HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &data);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = data.cFileName;
      // Without this skip the recursion would re-enter the same folder or climb to its parent;
      // continue still evaluates the loop condition, so the search advances.
      if (name == L"." || name == L"..") continue;
      std::wstring child = folder + L"\\" + name;
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        removeTree(child);
      } else {
        // DeleteFileW refuses a file that is marked read-only.
        SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(child.c_str());
      }
    } while (FindNextFileW(search, &data));
    FindClose(search);
  }
  // Succeeds only on an empty folder, hence the children go first and the search handle is closed
  // before.
  RemoveDirectoryW(folder.c_str());
}

bool probeReadOnly(const std::wstring& file) {
  CloseHandle(CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_READONLY, nullptr));
  // The creating handle could write despite the attribute, so only this second open shows whether
  // it is enforced.
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  bool enforced = h == INVALID_HANDLE_VALUE;
  if (!enforced) CloseHandle(h);
  SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileW(file.c_str());
  return enforced;
}

class Win32Platform : public ContractPlatform {
 public:
  Win32Platform() {
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    name_ = uniqueName();
    // GetTempPathW returns a path ending in a backslash, so none is added.
    folder_ = std::wstring(temp) + name_;
    CreateDirectoryW(folder_.c_str(), nullptr);
  }
  ~Win32Platform() override {
    removeTree(folder_);
    RegDeleteTreeW(HKEY_CURRENT_USER, (L"Software\\" + name_).c_str());
    RegDeleteKeyW(HKEY_CURRENT_USER, (L"Software\\" + name_).c_str());
  }
  os::Os& os() override { return os_; }
  std::u16string scratchFolder() override { return fromWide(folder_); }
  std::u16string scratchKey() override { return fromWide(L"Software\\" + name_); }
  bool enforcesReadOnly() override {
    // Probed on the first call only; later platforms in the process reuse the answer.
    static const bool enforced = probeReadOnly(folder_ + L"\\readonly.probe");
    return enforced;
  }
  RunningProcess runningProcess() override {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return RunningProcess{GetCurrentProcessId(), fromWide(path)};
  }

 private:
  os::Win32Os os_;
  std::wstring name_;
  std::wstring folder_;
};

}  // namespace

std::unique_ptr<ContractPlatform> makeContractPlatform() { return std::make_unique<Win32Platform>(); }

}  // namespace purgant::contract
