// An in-memory Windows for native tests.
//
// FakeWindows implements the whole seam over plain data that a test sets up: drives, files
// with attributes and alternate data streams, INI files, a registry, processes with module
// images, a settable version, clock and message boxes.  It mimics what the portable code
// relies on from the real system (sharing and read-only rules, NTFS stream naming, the
// backup stream format, tool-help and process-status behaviour per Windows version), and the
// same contract tests run against it and against the real API under Wine.
//
// All state is guarded by one mutex: the termination threads and the scan worker call into
// it concurrently.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "os/Os.h"

namespace purgant::fake {

// ---------------------------------------------------------------------------- files
// The error of a read of a bad sector (ERROR_CRC).
inline constexpr std::uint32_t kErrorCrc = 23;

struct FakeFile {
  std::u16string path;  // as created (original case)
  std::uint32_t attributes = os::FILE_ATTRIBUTE_ARCHIVE;
  std::vector<std::uint8_t> data;
  // Zero bytes after `data` that the file has but the fake does not store (a large sparse
  // file): listed, measured and read like the rest; such a file cannot be opened for writing.
  std::uint64_t zeroTail = 0;
  std::uint64_t size() const { return data.size() + zeroTail; }
  // A byte that cannot be read (a bad sector): every read that would cover it fails with
  // kErrorCrc.
  std::optional<std::uint64_t> badByte;
  // Alternate data streams by name (without colons), in creation order.
  std::vector<std::pair<std::u16string, std::vector<std::uint8_t>>> streams;
  bool locked = false;      // opened exclusively by another process: opens and deletes fail
  bool unlistable = false;  // a directory whose listing cannot be opened
  // A junction (or symbolic link, mount point) to a folder: the path it leads to.  A path
  // through it is followed there; opening it as itself (openObject) is not.
  std::u16string reparseTarget;
  // Owner and DACL; nothing: those of an ordinary system folder (systemSecurity).
  std::optional<os::ObjectSecurity> security;
  bool isDirectory() const { return (attributes & os::FILE_ATTRIBUTE_DIRECTORY) != 0; }
};

struct PendingMove {
  std::u16string from;
  std::optional<std::u16string> to;  // empty: delete at the next start
  std::uint32_t flags = 0;
};

struct ShellOperation {
  std::uint32_t func = 0;
  std::u16string from, to;
  std::uint32_t flags = 0;
};

// --------------------------------------------------------------------------- processes
struct FakeModule {
  std::u16string path;              // full path of the module's file
  os::Address base = 0;             // where the image lies in the process
  std::uint32_t reportedSize = 0;   // image size the system reports (0: image.size())
  std::vector<std::uint8_t> image;  // readable bytes from `base` on
};

struct FakeProcess {
  std::uint32_t id = 0;
  std::vector<FakeModule> modules;  // the first is the main executable
  bool denyOpen = false;            // OpenProcess fails for every access
  bool denyPriority = false;        // SetPriorityClass fails
  bool refuseTerminate = false;     // TerminateProcess fails
  bool exitsLate = false;           // terminates, but not within any wait
  bool running = true;
  std::uint32_t priorityClass = 0x20;
  // The tool-help executable name: a bare file name on the NT family and a full path on
  // Windows 9x/ME (taken from the main module).
};

// --------------------------------------------------------------------------- registry
struct FakeKey {
  std::u16string name;
  std::map<std::u16string, std::unique_ptr<FakeKey>> children;  // by upper-case name
  std::vector<std::u16string> childOrder;                       // upper-case names, creation order
  std::vector<os::RegistryEntry> values;                        // creation order
  bool denyOpen = false;
  bool denyWrite = false;
};

// ------------------------------------------------------------------------ recorded calls
struct MessageBoxCall {
  os::WindowHandle owner = 0;
  std::u16string text;
  std::optional<std::u16string> caption;
  std::uint32_t type = 0;
};

struct PostedMessage {
  os::WindowHandle window = 0;
  std::uint32_t message = 0;
  std::uintptr_t wParam = 0;
  std::intptr_t lParam = 0;
};

class FakeWindows : public os::Os {
 public:
  FakeWindows();
  ~FakeWindows() override;

  // ---- set-up: system ---------------------------------------------------------------
  // "default" (NT 6.1), "winxp" (NT 5.1), "nt40" (NT 4.0), "win98" (9x 4.10).
  void setVersion(const std::string& name);
  void setVersion(const os::VersionInfo& version) {
    std::lock_guard l(m_);
    version_ = version;
  }
  void failVersionQuery(bool fail = true) {
    std::lock_guard l(m_);
    versionFails_ = fail;
  }
  // Libraries: which exports each one has follows the version (tool-help wide forms only on
  // the NT 5 family, ANSI forms on 9x/ME and NT 5+, PSAPI.DLL on the NT family); these
  // override that.  On 9x/ME the system libraries' SHGetSpecialFolderPathW and
  // GetLongPathNameW are stubs that fail; the Layer for Unicode ("UNICOWS.DLL", bound at
  // start-up on 9x/ME only) serves both.
  void removeExport(const std::u16string& library, const std::string& function);
  void removeLibrary(const std::u16string& library);
  void setFolder(int csidl, std::optional<std::u16string> path);
  void setWindowsDirectory(std::optional<std::u16string> path) {
    std::lock_guard l(m_);
    windowsDir_ = std::move(path);
  }
  void setSystemDirectory(std::optional<std::u16string> path) {
    std::lock_guard l(m_);
    systemDir_ = std::move(path);
  }
  void setTempPath(std::optional<std::u16string> path) {
    std::lock_guard l(m_);
    tempPath_ = std::move(path);
  }
  // Short-to-long path names for GetLongPathNameW (anything else maps to itself).
  void setLongPathName(const std::u16string& shortPath, const std::u16string& longPath);
  void setUser(std::optional<std::u16string> name, std::optional<std::uint32_t> privilege, bool elevated);
  void setPrivilegeResult(const std::u16string& name, SystemApi::PrivilegeResult result);
  void setExitWindowsResult(bool ok) {
    std::lock_guard l(m_);
    exitWindowsOk_ = ok;
  }
  void setTickCount(std::uint32_t ticks) {
    std::lock_guard l(m_);
    ticks_ = ticks;
  }
  void advanceTicks(std::uint32_t ms) {
    std::lock_guard l(m_);
    ticks_ += ms;
  }
  // Every getTickCount call advances the clock by this much afterwards.
  void setTickStep(std::uint32_t ms) {
    std::lock_guard l(m_);
    tickStep_ = ms;
  }
  void setLocalTime(const os::LocalTime& t) {
    std::lock_guard l(m_);
    localTime_ = t;
  }
  void setModuleFileName(const std::u16string& path) {
    std::lock_guard l(m_);
    moduleFileName_ = path;
  }
  void setCommandLine(const std::u16string& line) {
    std::lock_guard l(m_);
    commandLine_ = line;
  }
  void setResource(const std::u16string& type, const std::u16string& name, std::vector<std::uint8_t> bytes);
  // Answer of the next message boxes (default: IDOK, or IDNO for MB_YESNO).
  void setMessageBoxAnswer(int answer) {
    std::lock_guard l(m_);
    messageBoxAnswer_ = answer;
  }
  // A code page where every character above 0x7F takes two bytes.
  void setDoubleByteCodePage(bool on) {
    std::lock_guard l(m_);
    doubleByte_ = on;
  }
  void failThreadCreation(bool fail = true) {
    std::lock_guard l(m_);
    threadsFail_ = fail;
  }

  // ---- set-up: files ------------------------------------------------------------------
  void addDrive(char16_t letter, std::uint32_t type, bool hasMedia = true);
  // The volume flags a drive reports (nothing: the query fails).  A drive with media reports
  // kNtfsVolumeFlags (named streams among them) until this is called.
  static constexpr std::uint32_t kNtfsVolumeFlags = 0x000700FF;
  void setVolumeFlags(char16_t letter, std::optional<std::uint32_t> flags);
  void failLogicalDriveStrings(bool fail = true) {
    std::lock_guard l(m_);
    drivesFail_ = fail;
  }
  // Creates the folders along the way.  Paths are "X:\dir\name".
  FakeFile& addFile(const std::u16string& path, std::vector<std::uint8_t> data = {},
                    std::uint32_t attributes = os::FILE_ATTRIBUTE_ARCHIVE);
  FakeFile& addFile(const std::u16string& path, const std::string& text);
  FakeFile& addDirectory(const std::u16string& path);
  // A junction at `path` (its parent folders created) that leads to the folder `target`.
  FakeFile& addJunction(const std::u16string& path, const std::u16string& target);
  // Called with the path at the start of every change of a file or folder (deletion,
  // renaming, creation, an open for writing), after the program's own checks: lets a test
  // swap a folder for a junction at the last moment.  The hook may call into the fake.
  void beforeChange(std::function<void(const std::u16string&)> hook) {
    std::lock_guard l(m_);
    changeHook_ = std::move(hook);
  }
  // The owner and DACL of an ordinary system folder: owner Administrators, full control for
  // SYSTEM and Administrators, read for everyone else.
  static os::ObjectSecurity systemSecurity();
  // What createAdminOnlyDirectory and OpenMode::createNewAdminOnly give (no entry for others).
  static os::ObjectSecurity adminOnlySecurity();
  void addStream(const std::u16string& filePath, const std::u16string& streamName, std::vector<std::uint8_t> data);
  // The file or directory, or null.
  FakeFile* file(const std::u16string& path);
  bool exists(const std::u16string& path);
  std::vector<std::uint8_t> contents(const std::u16string& path);
  std::string text(const std::u16string& path);
  // Every path, in sorted order (for assertions).
  std::vector<std::u16string> allPaths();
  std::vector<PendingMove> pendingMoves() {
    std::lock_guard l(m_);
    return pendingMoves_;
  }
  std::vector<ShellOperation> shellOperations() {
    std::lock_guard l(m_);
    return shellOperations_;
  }
  void setShellResult(int result) {
    std::lock_guard l(m_);
    shellResult_ = result;
  }
  // MoveFileExW as Windows 95/98/ME have it: a stub that fails with
  // ERROR_CALL_NOT_IMPLEMENTED.
  void stubMoveFileEx(bool stub = true) {
    std::lock_guard l(m_);
    moveFileExStub_ = stub;
  }
  // A full disk: no file grows and no folder is made (ERROR_DISK_FULL).
  void setDiskFull(bool full = true) {
    std::lock_guard l(m_);
    diskFull_ = full;
  }
  // MoveFileExW with MOVEFILE_DELAY_UNTIL_REBOOT fails, as it does for a user who may not
  // write the list of pending operations (no administrator rights).
  void refuseDelayedMoves(bool refuse = true) {
    std::lock_guard l(m_);
    delayedMovesRefused_ = refuse;
  }
  // Makes BackupRead fail as Wine's does (the stream functions exist but do not work).
  void failBackupRead(bool fail = true) {
    std::lock_guard l(m_);
    backupFails_ = fail;
  }
  // Counts of reads and bytes read from file contents (for "read only what is needed").
  std::uint64_t bytesRead() {
    std::lock_guard l(m_);
    return bytesRead_;
  }
  // Positional reads (readAt) made.
  std::uint64_t readsAt() {
    std::lock_guard l(m_);
    return readsAt_;
  }

  // ---- set-up: processes --------------------------------------------------------------
  FakeProcess& addProcess(std::uint32_t id, std::vector<FakeModule> modules);
  FakeProcess* process(std::uint32_t id);
  void removeProcess(std::uint32_t id);
  // Called once per openProcess (id, access); lets a test make a process vanish mid-pass.
  void onOpenProcess(std::function<void(std::uint32_t, std::uint32_t)> hook) {
    std::lock_guard l(m_);
    openHook_ = std::move(hook);
  }
  void failProcessSnapshot(bool fail = true) {
    std::lock_guard l(m_);
    snapshotFails_ = fail;
  }

  // ---- set-up: registry ---------------------------------------------------------------
  // Creates the key (and its parents) and returns it.  `path` is below the root.
  FakeKey& addKey(os::RootKey root, const std::u16string& path);
  void setValue(os::RootKey root, const std::u16string& path, const std::u16string& name, std::uint32_t type,
                std::vector<std::uint8_t> data);
  void setString(os::RootKey root, const std::u16string& path, const std::u16string& name, const std::u16string& text,
                 std::uint32_t type = os::REG_SZ);
  FakeKey* key(os::RootKey root, const std::u16string& path);
  std::optional<os::RegistryEntry> value(os::RootKey root, const std::u16string& path, const std::u16string& name);

  // ---- recorded calls -----------------------------------------------------------------
  std::vector<MessageBoxCall> messageBoxes() {
    std::lock_guard l(m_);
    return messageBoxes_;
  }
  std::vector<PostedMessage> postedMessages() {
    std::lock_guard l(m_);
    return posted_;
  }
  // Waits up to `ms` real milliseconds for a posted message; true when one is there.
  bool waitForPostedMessage(std::uint32_t ms);
  std::vector<std::u16string> loadedLibraries() {
    std::lock_guard l(m_);
    return loadedLibraries_;
  }
  // The library (upper case) an entry point was found in; empty for an unknown one.
  std::u16string procLibrary(os::ProcAddress fn) {
    std::lock_guard l(m_);
    return fn == 0 || fn > procs_.size() ? std::u16string() : procs_[fn - 1].first;
  }
  std::vector<std::pair<std::u16string, std::uint32_t>> privilegeRequests() {
    std::lock_guard l(m_);
    return privilegeRequests_;
  }
  std::vector<std::uint32_t> exitWindowsCalls() {
    std::lock_guard l(m_);
    return exitWindowsCalls_;
  }
  std::size_t openHandleCount() {
    std::lock_guard l(m_);
    return handles_.size();
  }

  // ---- SystemApi ------------------------------------------------------------------------
  bool getVersionEx(os::VersionInfo& out) override;
  os::ModuleHandle loadSystemLibrary(std::u16string_view name) override;
  void freeLibrary(os::ModuleHandle module) override;
  os::ProcAddress getProcAddress(os::ModuleHandle module, const char* name) override;
  os::ModuleHandle layerForUnicode() override;
  std::optional<std::u16string> getWindowsDirectory() override;
  std::optional<std::u16string> getSystemDirectory() override;
  std::optional<std::u16string> getTempPath() override;
  bool shGetSpecialFolderPath(os::ProcAddress fn, int csidl, std::u16string& out) override;
  bool getLongPathName(os::ProcAddress fn, std::u16string_view path, std::u16string& out) override;
  std::u16string getModuleFileName() override;
  std::u16string getCommandLine() override;
  std::optional<std::u16string> getUserName() override;
  std::optional<std::uint32_t> netUserPrivilege(os::ProcAddress getInfo, os::ProcAddress bufferFree,
                                                std::u16string_view user) override;
  bool isProcessElevated() override;
  PrivilegeResult enablePrivilege(std::u16string_view name, std::uint32_t tokenAccess) override;
  bool exitWindowsEx(std::uint32_t flags, std::uint32_t reason) override;
  std::uint32_t getTickCount() override;
  os::LocalTime getLocalTime() override;
  os::Handle createThread(std::function<std::uint32_t()> body) override;
  os::WaitResult waitForSingleObject(os::Handle handle, std::uint32_t milliseconds) override;
  os::WaitResult waitForMultipleObjects(const os::Handle* handles, std::size_t count, bool waitAll,
                                        std::uint32_t milliseconds) override;
  bool getExitCodeThread(os::Handle thread, std::uint32_t& code) override;
  void closeHandle(os::Handle handle) override;
  bool postMessage(os::WindowHandle window, std::uint32_t message, std::uintptr_t wParam,
                   std::intptr_t lParam) override;
  int messageBox(os::WindowHandle owner, std::u16string_view text, const std::u16string* caption,
                 std::uint32_t type) override;
  std::optional<std::vector<std::uint8_t>> loadResource(std::u16string_view type, std::u16string_view name) override;
  std::optional<std::u16string> ansiToWide(std::string_view text) override;
  std::optional<std::string> wideToAnsi(std::u16string_view text, std::size_t capacity) override;

  // ---- FileApi --------------------------------------------------------------------------
  std::optional<std::vector<std::u16string>> getLogicalDriveStrings(std::size_t capacity) override;
  std::uint32_t getDriveType(std::u16string_view root) override;
  std::optional<std::uint32_t> getVolumeFlags(std::u16string_view root) override;
  os::Handle findFirstFile(std::u16string_view pattern, os::FindData& out) override;
  bool findNextFile(os::Handle search, os::FindData& out) override;
  void findClose(os::Handle search) override;
  os::Handle openFile(std::u16string_view path, os::OpenMode mode) override;
  // Per thread, as the system keeps it; the failing calls of the in-memory Windows set it
  // (openFile, findFirstFile, openProcess, the module snapshot, readProcessMemory).
  std::uint32_t getLastError() override;
  static void setLastError(std::uint32_t error);
  std::int64_t fileLength(os::Handle file) override;
  std::int64_t seek(os::Handle file, std::int64_t offset, os::SeekOrigin origin) override;
  std::int64_t read(os::Handle file, void* buffer, std::size_t count) override;
  // Files (not streams) open for reading, as the host's files.
  bool readsAtOnThreads(os::Handle file) override;
  std::int64_t readAt(os::Handle file, std::uint64_t offset, void* buffer, std::size_t count) override;
  std::int64_t write(os::Handle file, const void* buffer, std::size_t count) override;
  bool truncate(os::Handle file) override;
  bool flush(os::Handle file) override;
  void closeFile(os::Handle file) override;
  bool access(std::u16string_view path, int mode) override;
  std::uint32_t getFileAttributes(std::u16string_view path) override;
  bool setFileAttributes(std::u16string_view path, std::uint32_t attributes) override;
  bool deleteFile(std::u16string_view path) override;
  bool moveFile(std::u16string_view from, std::u16string_view to) override;
  bool moveFileEx(std::u16string_view from, const std::u16string* to, std::uint32_t flags) override;
  int shFileOperation(std::uint32_t func, std::u16string_view from, std::u16string_view to,
                      std::uint32_t flags) override;
  bool createDirectory(std::u16string_view path) override;
  bool createAdminOnlyDirectory(std::u16string_view path) override;
  os::Handle openObject(std::u16string_view path) override;
  std::uint32_t objectAttributes(os::Handle object) override;
  std::optional<os::ObjectSecurity> objectSecurity(os::Handle object) override;
  bool backupRead(os::ProcAddress fn, os::Handle file, void* buffer, std::uint32_t count, std::uint32_t& bytesRead,
                  bool abort, std::uintptr_t& context) override;
  bool backupSeek(os::ProcAddress fn, os::Handle file, std::uint64_t count, std::uint64_t& seeked,
                  std::uintptr_t& context) override;
  std::uint32_t getPrivateProfileSectionNames(std::u16string_view file, std::size_t capacity,
                                              std::u16string& buffer) override;
  std::uint32_t getPrivateProfileSection(std::u16string_view section, std::u16string_view file, std::size_t capacity,
                                         std::u16string& buffer) override;
  bool writePrivateProfileString(std::u16string_view section, std::u16string_view key, std::u16string_view value,
                                 std::u16string_view file) override;

  // ---- ProcessApi -----------------------------------------------------------------------
  os::Handle openProcess(std::uint32_t access, std::uint32_t processId) override;
  bool readProcessMemory(os::Handle process, os::Address address, void* buffer, std::size_t count,
                         std::size_t& read) override;
  bool setPriorityClass(os::Handle process, std::uint32_t priorityClass) override;
  bool terminateProcess(os::Handle process, std::uint32_t exitCode) override;
  os::Handle createToolhelp32Snapshot(os::ProcAddress fn, std::uint32_t flags, std::uint32_t processId) override;
  bool process32(os::ProcAddress fn, os::CharWidth width, os::Handle snapshot, os::ProcessEntry& entry) override;
  bool module32(os::ProcAddress fn, os::CharWidth width, os::Handle snapshot, os::ModuleEntry& entry) override;
  bool enumProcesses(os::ProcAddress fn, std::uint32_t* ids, std::size_t capacity, std::size_t& returned) override;
  bool enumProcessModules(os::ProcAddress fn, os::Handle process, os::Address* modules, std::size_t capacity,
                          std::size_t& needed) override;
  bool getModuleBaseName(os::ProcAddress fn, os::Handle process, os::Address module, std::size_t capacity,
                         std::u16string& out) override;
  bool getModuleFileNameEx(os::ProcAddress fn, os::Handle process, os::Address module, std::size_t capacity,
                           std::u16string& out) override;
  bool getModuleInformation(os::ProcAddress fn, os::Handle process, os::Address module, os::ModuleInfo& out) override;

  // ---- RegistryApi ----------------------------------------------------------------------
  os::KeyHandle rootKey(os::RootKey root) override;
  os::RegResult openKey(os::KeyHandle parent, std::u16string_view subkey, std::uint32_t access,
                        os::KeyHandle& out) override;
  os::RegResult createKey(os::KeyHandle parent, std::u16string_view subkey, std::uint32_t access, os::KeyHandle& out,
                          bool& created) override;
  os::RegResult closeKey(os::KeyHandle key) override;
  os::RegResult queryInfoKey(os::KeyHandle key, std::uint32_t& subkeys, std::uint32_t& values) override;
  os::RegResult enumValue(os::KeyHandle key, std::uint32_t index, std::size_t nameCapacity, std::size_t dataCapacity,
                          os::RegistryEntry& out) override;
  os::RegResult enumKey(os::KeyHandle key, std::uint32_t index, std::size_t nameCapacity, std::u16string& out) override;
  os::RegResult queryValue(os::KeyHandle key, std::u16string_view name, std::size_t capacity, std::uint32_t& type,
                           std::vector<std::uint8_t>& data) override;
  os::RegResult setValue(os::KeyHandle key, std::u16string_view name, std::uint32_t type, const std::uint8_t* data,
                         std::size_t size) override;
  os::RegResult deleteValue(os::KeyHandle key, std::u16string_view name) override;
  os::RegResult deleteKey(os::KeyHandle parent, std::u16string_view subkey) override;

 private:
  struct ThreadState;
  struct HandleObject;
  // The bytes of an open file or stream from `position`, as read and readAt give them.
  std::int64_t readFrom(HandleObject& o, std::uint64_t position, void* buffer, std::size_t count);

  // All helpers below expect m_ to be held.
  os::Handle newHandle(std::shared_ptr<HandleObject> object);
  HandleObject* handle(os::Handle h);
  std::u16string key(std::u16string_view path) const;
  // `path` with every junction above its last name followed (without the "\\?\" prefix).
  std::u16string resolvedPath(std::u16string_view path) const;
  // A file or folder open by handle (openFile, openObject): it cannot be deleted or renamed.
  bool heldOpen(const std::u16string& fileKey) const;
  // Runs the beforeChange hook (once at a time).
  void changing(std::u16string_view path);
  FakeFile* findFile(std::u16string_view path);
  FakeFile& createFileEntry(const std::u16string& path, std::uint32_t attributes);
  void ensureParents(const std::u16string& path);
  bool hasExport(const std::u16string& library, const std::string& function) const;
  std::string procName(os::ProcAddress fn) const;
  // A system library's wide function that 9x/ME implement only as a stub.
  bool isWindows9xStub(os::ProcAddress fn) const;
  std::vector<std::uint8_t>* streamData(std::u16string_view path, FakeFile** owner);
  std::string profileText(std::u16string_view file);
  void setProfileText(std::u16string_view file, const std::string& text);
  FakeKey* resolveKey(os::KeyHandle handle);
  FakeKey* walkKey(FakeKey* from, std::u16string_view path, bool create, bool* created);
  FakeKey& root(os::RootKey root);

  mutable std::recursive_mutex m_;

  // system
  os::VersionInfo version_;
  bool versionFails_ = false;
  std::set<std::u16string> removedLibraries_;
  std::set<std::pair<std::u16string, std::string>> removedExports_;
  std::map<os::ModuleHandle, std::u16string> libraries_;  // handle -> upper-case name
  os::ModuleHandle nextModule_ = 0x10000000;
  os::ModuleHandle layer_ = 0;  // the Layer for Unicode, once asked for
  std::vector<std::pair<std::u16string, std::string>> procs_;  // ProcAddress - 1 -> (library, name)
  std::vector<std::u16string> loadedLibraries_;
  std::optional<std::u16string> windowsDir_, systemDir_, tempPath_;
  std::map<int, std::optional<std::u16string>> specialFolders_;
  std::map<std::u16string, std::u16string> longNames_;
  std::optional<std::u16string> userName_;
  std::optional<std::uint32_t> userPrivilege_;
  bool elevated_ = true;
  std::map<std::u16string, PrivilegeResult> privilegeResults_;
  std::vector<std::pair<std::u16string, std::uint32_t>> privilegeRequests_;
  bool exitWindowsOk_ = true;
  std::vector<std::uint32_t> exitWindowsCalls_;
  std::uint32_t ticks_ = 1000000;
  std::uint32_t tickStep_ = 0;
  os::LocalTime localTime_{2009, 8, 21, 19, 13, 59};
  std::u16string moduleFileName_ = u"C:\\Program Files\\Purgant\\purgant.exe";
  std::u16string commandLine_ = u"\"C:\\Program Files\\Purgant\\purgant.exe\"";
  std::map<std::pair<std::u16string, std::u16string>, std::vector<std::uint8_t>> resources_;
  std::optional<int> messageBoxAnswer_;
  std::vector<MessageBoxCall> messageBoxes_;
  std::vector<PostedMessage> posted_;
  std::condition_variable_any postedChanged_;
  bool doubleByte_ = false;
  bool threadsFail_ = false;

  // handles
  std::map<os::Handle, std::shared_ptr<HandleObject>> handles_;
  os::Handle nextHandle_ = 0x100;

  // files
  std::map<char16_t, std::pair<std::uint32_t, bool>> drives_;     // letter -> (type, has media)
  std::map<char16_t, std::optional<std::uint32_t>> volumeFlags_;  // set by setVolumeFlags
  bool drivesFail_ = false;
  std::map<std::u16string, FakeFile> files_;  // by upper-case path
  int junctions_ = 0;                         // entries with a reparseTarget (0: no path is resolved)
  std::function<void(const std::u16string&)> changeHook_;
  bool inChangeHook_ = false;
  std::vector<PendingMove> pendingMoves_;
  bool delayedMovesRefused_ = false;
  bool diskFull_ = false;
  bool moveFileExStub_ = false;
  std::vector<ShellOperation> shellOperations_;
  int shellResult_ = 0;
  bool backupFails_ = false;
  std::uint64_t bytesRead_ = 0;
  std::uint64_t readsAt_ = 0;

  // processes
  std::map<std::uint32_t, FakeProcess> processes_;
  std::function<void(std::uint32_t, std::uint32_t)> openHook_;
  bool snapshotFails_ = false;

  // registry
  std::map<os::RootKey, std::unique_ptr<FakeKey>> roots_;
};

// A little-endian builder for test fixtures.
void putLe16(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint16_t value);
void putLe32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value);
void putLe64(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint64_t value);

}  // namespace purgant::fake
