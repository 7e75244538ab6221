// FileApi on Win32: drives, listings, file contents, attributes, removal and renaming,
// backup streams and private-profile files.
#include "os/win32/Win32Os.h"
#include "os/win32/Win32Security.h"
#include "os/win32/Win32Support.h"

#include <shellapi.h>

#include <algorithm>
#include <atomic>

namespace purgant::os {
using namespace win32;

namespace {

// Copies just the four fields the seam carries, so a result looks the same whichever find call
// produced it. The size stays in two halves: high 1 and low 5 mean 4294967301 bytes.
void fill(const WIN32_FIND_DATAW& data, FindData& out) {
  out.attributes = data.dwFileAttributes;
  out.sizeLow = data.nFileSizeLow;
  out.sizeHigh = data.nFileSizeHigh;
  out.name = fromWideArray(data.cFileName);
}

// How each open mode reaches CreateFileW.  The run-time library's own opens ("rb", "r+b",
// "wb", _wopen) share reading and writing; the log file lets others only read it.
struct OpenParameters {
  // The four values go to CreateFileW unchanged; flags carries both the attributes for a new file
  // and the open flags.
  DWORD access;
  DWORD share;
  DWORD disposition;
  DWORD flags;
};

// The disposition decides what happens to a file that already exists: createAlways empties it,
// createReadWrite and openAlwaysShareRead keep its contents, and the two createNew modes fail.
// backupRead shares no writing, so it fails while another handle has the file open for writing;
// its flag also lets CreateFileW open directories.
OpenParameters openParameters(OpenMode mode) {
  constexpr DWORD shareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;
  switch (mode) {
    case OpenMode::read: return {GENERIC_READ, shareReadWrite, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL};
    case OpenMode::readWrite:
      return {GENERIC_READ | GENERIC_WRITE, shareReadWrite, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL};
    case OpenMode::createAlways: return {GENERIC_WRITE, shareReadWrite, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL};
    case OpenMode::createReadWrite:
      return {GENERIC_READ | GENERIC_WRITE, shareReadWrite, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL};
    case OpenMode::openAlwaysShareRead: return {GENERIC_WRITE, FILE_SHARE_READ, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL};
    case OpenMode::backupRead:
      return {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS};
    case OpenMode::createNew: return {GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW, FILE_ATTRIBUTE_NORMAL};
    case OpenMode::createNewAdminOnly:
      return {GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW, FILE_ATTRIBUTE_NORMAL};
  }
  // Reached only by a value that no case names; 0 is no valid disposition, so CreateFileW refuses
  // the open.
  return {0, 0, 0, 0};
}

// The list form of the shell's file operation: one path followed by two NULs.
std::wstring doubleTerminated(std::u16string_view path) {
  // The shell reads names until it meets an empty one, so with a single NUL it would go on into
  // whatever memory follows the path.
  std::wstring list = wide(path);
  list.push_back(L'\0');
  return list;  // c_str() adds the second terminator
}

// A private-profile list as the call left it: the strings up to and including the double
// NUL that ends the list (the buffer was zero-filled beforehand).
std::u16string profileList(const std::wstring& native, DWORD count) {
  // Testing i + 1 keeps the look-ahead inside the buffer. For "a", NUL, "b", NUL, NUL the pair is
  // found at i = 3 and five characters are returned; an empty list matches at i = 0 and gives two
  // NULs.
  for (std::size_t i = 0; i + 1 < native.size(); ++i) {
    if (native[i] == L'\0' && native[i + 1] == L'\0') return fromWide(native.data(), i + 2);
  }
  // Without a double NUL, as in a buffer of fewer than two characters, the call's count decides,
  // limited to the buffer's size so that the copy cannot run past its end.
  return fromWide(native.data(), std::min<std::size_t>(count, native.size()));
}

}  // namespace

// An empty optional means the call failed or the buffer was too small; the caller may try again
// with a larger capacity.
std::optional<std::vector<std::u16string>> Win32Os::getLogicalDriveStrings(std::size_t capacity) {
  if (capacity == 0) return std::nullopt;
  std::wstring buffer(capacity, L'\0');
  DWORD length = GetLogicalDriveStringsW(clampToDword(capacity), buffer.data());
  if (length == 0 || length > capacity) return std::nullopt;  // above capacity: the size it would need
  std::vector<std::u16string> roots;
  std::size_t start = 0;
  // With "A:\" and "C:\" the length is 8 and the NULs stand at 3 and 7: start goes from 0 to 4 to
  // 8, and each root has three characters without its NUL.
  for (std::size_t i = 0; i < length; ++i) {
    if (buffer[i] != L'\0') continue;
    // An empty string between two NULs adds no root.
    if (i > start) roots.push_back(fromWide(buffer.data() + start, i - start));
    start = i + 1;
  }
  return roots;
}

// The converted text lasts until the end of the full expression, so the pointer is valid for the
// whole call; the other one-line wrappers here rely on the same rule.
std::uint32_t Win32Os::getDriveType(std::u16string_view root) { return GetDriveTypeW(wide(root).c_str()); }

// Only the flags are asked for; the other outputs are null with size 0. The optional keeps a
// failed call apart from a volume whose flags are 0.
std::optional<std::uint32_t> Win32Os::getVolumeFlags(std::u16string_view root) {
  DWORD flags = 0;
  if (!GetVolumeInformationW(wide(root).c_str(), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)) return std::nullopt;
  return flags;
}

namespace {

// FindFirstFileExW is not on Windows 95, is a stub on Windows 98/ME, and takes
// FindExInfoBasic and FIND_FIRST_EX_LARGE_FETCH only from Windows 7 on (older systems
// refuse them).  It is looked up once; when it fails, FindFirstFileW decides, and if that
// succeeds the extended call is dropped for good.
using FindFirstFileExFunction = HANDLE(WINAPI*)(LPCWSTR, FINDEX_INFO_LEVELS, LPVOID, FINDEX_SEARCH_OPS, LPVOID, DWORD);
// This level leaves out the short 8.3 name, which fill() does not read, so the extended and the
// plain call give the same FindData.
constexpr int kFindExInfoBasic = 1;
// Asks the system to use a larger buffer for the directory query; it affects speed, not which
// names are found.
constexpr DWORD kFindFirstExLargeFetch = 2;

// Atomic because one thread may clear the pointer while another starts a search. GetModuleHandleW
// adds no reference to kernel32.dll, so there is nothing to free.
std::atomic<FindFirstFileExFunction> findFirstFileEx{[] {
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  return kernel ? entryPoint<FindFirstFileExFunction>(
                      reinterpret_cast<ProcAddress>(GetProcAddress(kernel, "FindFirstFileExW")))
                : nullptr;
}()};

}  // namespace

// On success the caller owns the search and ends it with findClose(); on failure out is left
// untouched.
Handle Win32Os::findFirstFile(std::u16string_view pattern, FindData& out) {
  WIN32_FIND_DATAW data = {};
  const std::wstring nativePattern = wide(pattern);
  HANDLE search = INVALID_HANDLE_VALUE;
  // One copy serves the whole search, so the test, the call and the later decision agree even if
  // another thread clears the pointer in between.
  const FindFirstFileExFunction ex = findFirstFileEx.load();
  if (ex) {
    // A failure here may mean refused parameters or simply no match, and the two are not told
    // apart; the plain call below settles it.
    search = ex(nativePattern.c_str(), static_cast<FINDEX_INFO_LEVELS>(kFindExInfoBasic), &data, FindExSearchNameMatch,
                nullptr, kFindFirstExLargeFetch);
    if (search != INVALID_HANDLE_VALUE) {
      fill(data, out);
      return toHandle(search);
    }
  }
  search = FindFirstFileW(nativePattern.c_str(), &data);
  // Both calls failed, for example because nothing matches. That says nothing against the extended
  // call, so it stays in use.
  if (search == INVALID_HANDLE_VALUE) return kNoHandle;
  // The only write after initialization, and it only ever stores null, so threads arriving here
  // together leave the same state. Later searches then make one call instead of two.
  if (ex) findFirstFileEx.store(nullptr);
  fill(data, out);
  return toHandle(search);
}

// False means the end of the listing as well as a real failure; getLastError() tells them apart
// (ERROR_NO_MORE_FILES at the end). out changes only on success.
bool Win32Os::findNextFile(Handle search, FindData& out) {
  WIN32_FIND_DATAW data = {};
  if (!FindNextFileW(toNative(search), &data)) return false;
  fill(data, out);
  return true;
}

// Accepts the 0 of a failed findFirstFile(). A search handle must end here, not in closeFile(),
// because CloseHandle does not take search handles.
void Win32Os::findClose(Handle search) {
  if (search) FindClose(toNative(search));
}

Handle Win32Os::openFile(std::u16string_view path, OpenMode mode) {
  OpenParameters p = openParameters(mode);
  // Declared outside the condition so that the descriptor is still alive when CreateFileW reads it
  // through the pointer below.
  std::optional<AdminOnlyDescriptor> descriptor;
  if (mode == OpenMode::createNewAdminOnly) descriptor.emplace();
  // The other modes pass null and get the default security. The system ignores a descriptor when
  // it opens an existing file, so createNewAdminOnly depends on CREATE_NEW to fail there instead.
  SECURITY_ATTRIBUTES* security = descriptor ? descriptor->attributes() : nullptr;
  return toHandle(CreateFileW(wide(path).c_str(), p.access, p.share, security, p.disposition, p.flags, nullptr));
}

// The value belongs to the calling thread and later system calls may overwrite it, so read it
// directly after the call that failed.
std::uint32_t Win32Os::getLastError() { return GetLastError(); }

// An empty file gives 0, so only -1 means failure.
std::int64_t Win32Os::fileLength(Handle file) {
  LARGE_INTEGER size = {};
  if (!GetFileSizeEx(toNative(file), &size)) return -1;
  return size.QuadPart;
}

// Returns the new position counted from the start of the file: in a file of 100 bytes, offset -10
// from the end gives 90, and offset 0 from the current position just reports it.
std::int64_t Win32Os::seek(Handle file, std::int64_t offset, SeekOrigin origin) {
  DWORD method = origin == SeekOrigin::begin ? FILE_BEGIN : origin == SeekOrigin::current ? FILE_CURRENT : FILE_END;
  LARGE_INTEGER distance = {};
  distance.QuadPart = offset;
  LARGE_INTEGER position = {};
  if (!SetFilePointerEx(toNative(file), distance, &position, method)) return -1;
  return position.QuadPart;
}

// The result may be smaller than count, so a caller that needs all the bytes must loop; 0 for a
// nonzero count on a file means its end.
std::int64_t Win32Os::read(Handle file, void* buffer, std::size_t count) {
  DWORD transferred = 0;
  if (!ReadFile(toNative(file), buffer, clampToDword(count), &transferred, nullptr)) return -1;
  return transferred;
}

// Compare the result with count: a count too large for a DWORD cannot be written in one call.
std::int64_t Win32Os::write(Handle file, const void* buffer, std::size_t count) {
  DWORD transferred = 0;
  if (!WriteFile(toNative(file), buffer, clampToDword(count), &transferred, nullptr)) return -1;
  return transferred;
}

// The file ends at the current position, so seek() first; a position beyond the old end makes the
// file longer.
bool Win32Os::truncate(Handle file) { return SetEndOfFile(toNative(file)) != 0; }

// The system requires a handle with write access, so this fails on one opened with OpenMode::read.
bool Win32Os::flush(Handle file) { return FlushFileBuffers(toNative(file)) != 0; }

void Win32Os::closeFile(Handle file) {
  if (file) CloseHandle(toNative(file));
}

bool Win32Os::access(std::u16string_view path, int mode) {
  // The run-time library's _waccess, made from GetFileAttributesW (which the start-up binds
  // on every Windows): any other mode is an invalid parameter; a missing path fails, and so
  // does the write mode on something marked read-only.
  if (mode != 0 && mode != 2 && mode != 4 && mode != 6) return false;
  const DWORD attributes = GetFileAttributesW(wide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  // Modes 2 and 6 contain the write bit: on a read-only file mode 6 fails and mode 4 succeeds.
  // Permissions and sharing are not consulted, so true does not promise that an open will succeed.
  return (mode & 2) == 0 || (attributes & FILE_ATTRIBUTE_READONLY) == 0;
}

// Failure comes back as INVALID_FILE_ATTRIBUTES, which has every bit set; compare with it before
// testing single bits.
std::uint32_t Win32Os::getFileAttributes(std::u16string_view path) { return GetFileAttributesW(wide(path).c_str()); }

// Replaces the whole set, so to clear one attribute read the current ones first and pass the rest
// back.
bool Win32Os::setFileAttributes(std::u16string_view path, std::uint32_t attributes) {
  return SetFileAttributesW(wide(path).c_str(), attributes) != 0;
}

bool Win32Os::deleteFile(std::u16string_view path) { return DeleteFileW(wide(path).c_str()) != 0; }

// Fails when the target already exists; replacing it takes moveFileEx() with
// MOVEFILE_REPLACE_EXISTING.
bool Win32Os::moveFile(std::u16string_view from, std::u16string_view to) {
  return MoveFileW(wide(from).c_str(), wide(to).c_str()) != 0;
}

bool Win32Os::moveFileEx(std::u16string_view from, const std::u16string* to, std::uint32_t flags) {
  // Kept in a named variable so that the pointer taken from it below stays valid during the call.
  std::wstring target = to ? wide(*to) : std::wstring();
  // A missing target must arrive as null, not as an empty string: null together with
  // MOVEFILE_DELAY_UNTIL_REBOOT asks for removal at the next start.
  return MoveFileExW(wide(from).c_str(), to ? target.c_str() : nullptr, flags) != 0;
}

int Win32Os::shFileOperation(std::uint32_t func, std::u16string_view from, std::u16string_view to,
                             std::uint32_t flags) {
  // The structure holds bare pointers into both lists, so they must live until the shell call
  // returns.
  std::wstring fromList = doubleTerminated(from);
  std::wstring toList = doubleTerminated(to);
  SHFILEOPSTRUCTW operation = {};
  operation.wFunc = func;
  operation.pFrom = fromList.c_str();
  // An empty destination becomes null, as for a deletion, which has no target.
  operation.pTo = to.empty() ? nullptr : toList.c_str();
  operation.fFlags = static_cast<FILEOP_FLAGS>(flags);
  // Returns the shell's own code, where 0 is success; getLastError() does not explain the others.
  return SHFileOperationW(&operation);
}

// Creates only the last folder of the path: the parent must exist, and a folder already there
// counts as failure.
bool Win32Os::createDirectory(std::u16string_view path) { return CreateDirectoryW(wide(path).c_str(), nullptr) != 0; }

bool Win32Os::backupRead(ProcAddress fn, Handle file, void* buffer, std::uint32_t count, std::uint32_t& bytesRead,
                         bool abort, std::uintptr_t& context) {
  using Function = BOOL(WINAPI*)(HANDLE, LPBYTE, DWORD, LPDWORD, BOOL, BOOL, LPVOID*);
  if (!fn) return false;
  LPVOID nativeContext = reinterpret_cast<LPVOID>(context);
  DWORD transferred = 0;
  // The fixed FALSE leaves the file's security data out of the streams.
  BOOL ok = entryPoint<Function>(fn)(toNative(file), static_cast<LPBYTE>(buffer), count, &transferred,
                                     abort ? TRUE : FALSE, FALSE, &nativeContext);
  // Stored even when the call failed, because the caller still needs the context for the closing
  // call with abort set.
  context = reinterpret_cast<std::uintptr_t>(nativeContext);
  bytesRead = transferred;
  return ok != 0;
}

bool Win32Os::backupSeek(ProcAddress fn, Handle file, std::uint64_t count, std::uint64_t& seeked,
                         std::uintptr_t& context) {
  using Function = BOOL(WINAPI*)(HANDLE, DWORD, DWORD, LPDWORD, LPDWORD, LPVOID*);
  if (!fn) return false;
  LPVOID nativeContext = reinterpret_cast<LPVOID>(context);
  DWORD low = 0;
  DWORD high = 0;
  // The system takes the distance in two halves: 0x100000005 is passed as low 5 and high 1.
  BOOL ok = entryPoint<Function>(fn)(toNative(file), static_cast<DWORD>(count), static_cast<DWORD>(count >> 32), &low,
                                     &high, &nativeContext);
  context = reinterpret_cast<std::uintptr_t>(nativeContext);
  // Widened before the shift, since shifting a 32-bit value by 32 is undefined. It is set on
  // failure too, where it tells how far the seek came.
  seeked = (static_cast<std::uint64_t>(high) << 32) | low;
  return ok != 0;
}

std::uint32_t Win32Os::getPrivateProfileSectionNames(std::u16string_view file, std::size_t capacity,
                                                     std::u16string& buffer) {
  // The zero fill matters: profileList() looks for the double NUL in the whole buffer, not just in
  // the part the call wrote.
  std::wstring native(capacity, L'\0');
  DWORD count = GetPrivateProfileSectionNamesW(native.data(), clampToDword(capacity), wide(file).c_str());
  buffer = profileList(native, count);
  // When the names do not fit, the system cuts the list and returns capacity - 2, which is the
  // caller's sign to retry with more room.
  return count;
}

std::uint32_t Win32Os::getPrivateProfileSection(std::u16string_view section, std::u16string_view file,
                                                std::size_t capacity, std::u16string& buffer) {
  std::wstring native(capacity, L'\0');
  DWORD count =
      GetPrivateProfileSectionW(wide(section).c_str(), native.data(), clampToDword(capacity), wide(file).c_str());
  // Here the strings are the section's "key=value" lines, cut and counted in the same way as the
  // section names.
  buffer = profileList(native, count);
  return count;
}

bool Win32Os::writePrivateProfileString(std::u16string_view section, std::u16string_view key, std::u16string_view value,
                                        std::u16string_view file) {
  // No argument can be null here. Windows takes a null key or value as an order to delete the
  // section or the key, so this method cannot ask for either; an empty value is written as empty.
  return WritePrivateProfileStringW(wide(section).c_str(), wide(key).c_str(), wide(value).c_str(),
                                    wide(file).c_str()) != 0;
}

}  // namespace purgant::os
