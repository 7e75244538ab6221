// An Os that passes every call to another one and counts the file calls it passes, for the
// benchmarks and tests that measure how many system calls the file pass makes per file
// (each FileApi operation of the Win32 seam is one system call).  It also counts the files
// that directory listings returned, so that a count can be given per file.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

#include "os/Os.h"

namespace purgant::os {

// Each override passes its arguments to inner_ and returns its result unchanged, so code under
// measurement behaves as it would on inner_ alone. The file calls first go through tally, which
// raises one slot of calls_; the slot number is also the position of the call's name in
// kCallNames. The two find calls then hand a found entry to listed, which keeps the file count.
// Handles, keys and function addresses stay those of inner_. To measure one run, call reset, do
// the work, and read the counts once the threads that make calls have finished.
class CountingOs : public Os {
 public:
  // The position of a name here is the number its override gives to tally, and nothing checks that
  // the two agree. A name inserted in the middle would shift the later ones onto the wrong counts,
  // so a new call goes at the end with the next number, as readAt does with 27 although read has
  // 9. The size 28 also sets the length of calls_. With fewer names than that the array would
  // still compile, its last names being empty.
  static constexpr std::array<std::string_view, 28> kCallNames = {"getLogicalDriveStrings",
                                                                  "getDriveType",
                                                                  "getVolumeFlags",
                                                                  "findFirstFile",
                                                                  "findNextFile",
                                                                  "findClose",
                                                                  "openFile",
                                                                  "fileLength",
                                                                  "seek",
                                                                  "read",
                                                                  "write",
                                                                  "truncate",
                                                                  "flush",
                                                                  "closeFile",
                                                                  "access",
                                                                  "getFileAttributes",
                                                                  "setFileAttributes",
                                                                  "deleteFile",
                                                                  "moveFile",
                                                                  "moveFileEx",
                                                                  "shFileOperation",
                                                                  "createDirectory",
                                                                  "backupRead",
                                                                  "backupSeek",
                                                                  "getPrivateProfileSectionNames",
                                                                  "getPrivateProfileSection",
                                                                  "writePrivateProfileString",
                                                                  "readAt"};

  // Keeps a reference and takes no ownership: the inner system must outlive this object. Counting
  // starts from zero, without a first reset.
  explicit CountingOs(Os& inner) : inner_(inner) {}

  // Calls of each FileApi operation, in the order of kCallNames.
  // Counted atomically: the reads of a file's blocks may come from several threads.
  const std::array<std::atomic<std::uint64_t>, kCallNames.size()>& calls() const { return calls_; }
  // Adds the slots one after another, so calls made meanwhile on other threads may be only partly
  // included. Divided by filesListed this gives calls per file: a listing that costs 6 calls and
  // finds 2 files, each then opened, measured, read once and closed, makes 6 + 2 * 4 = 14 calls,
  // or 7 per file. After listings that found no file the divisor is zero, which the caller has to
  // handle.
  std::uint64_t totalCalls() const {
    std::uint64_t total = 0;
    for (std::uint64_t n : calls_) total += n;
    return total;
  }
  // Entries that are not directories returned by findFirstFile and findNextFile.
  std::uint64_t filesListed() const { return filesListed_; }
  // Clears the slots one by one, not as a single step. A call running on another thread could land
  // in a slot already cleared and be carried into the next measurement, so reset belongs between
  // runs. filesListed_ is cleared with them because a ratio of the two makes sense only over the
  // same span.
  void reset() {
    for (auto& n : calls_) n = 0;
    filesListed_ = 0;
  }

  // SystemApi
  bool getVersionEx(VersionInfo& out) override { return inner_.getVersionEx(out); }
  ModuleHandle loadSystemLibrary(std::u16string_view name) override { return inner_.loadSystemLibrary(name); }
  void freeLibrary(ModuleHandle module) override { inner_.freeLibrary(module); }
  // The address comes from the inner system and later returns to it as the fn argument of calls
  // such as backupRead or process32. Both directions pass through unchanged, so the inner system
  // gets back exactly the address it gave out.
  ProcAddress getProcAddress(ModuleHandle module, const char* name) override {
    return inner_.getProcAddress(module, name);
  }
  ModuleHandle layerForUnicode() override { return inner_.layerForUnicode(); }
  std::optional<std::u16string> getWindowsDirectory() override { return inner_.getWindowsDirectory(); }
  std::optional<std::u16string> getSystemDirectory() override { return inner_.getSystemDirectory(); }
  std::optional<std::u16string> getTempPath() override { return inner_.getTempPath(); }
  bool shGetSpecialFolderPath(ProcAddress fn, int csidl, std::u16string& out) override {
    return inner_.shGetSpecialFolderPath(fn, csidl, out);
  }
  bool getLongPathName(ProcAddress fn, std::u16string_view path, std::u16string& out) override {
    return inner_.getLongPathName(fn, path, out);
  }
  std::u16string getModuleFileName() override { return inner_.getModuleFileName(); }
  std::u16string getCommandLine() override { return inner_.getCommandLine(); }
  std::optional<std::u16string> getUserName() override { return inner_.getUserName(); }
  std::optional<std::uint32_t> netUserPrivilege(ProcAddress getInfo, ProcAddress bufferFree,
                                                std::u16string_view user) override {
    return inner_.netUserPrivilege(getInfo, bufferFree, user);
  }
  bool isProcessElevated() override { return inner_.isProcessElevated(); }
  PrivilegeResult enablePrivilege(std::u16string_view name, std::uint32_t tokenAccess) override {
    return inner_.enablePrivilege(name, tokenAccess);
  }
  bool exitWindowsEx(std::uint32_t flags, std::uint32_t reason) override { return inner_.exitWindowsEx(flags, reason); }
  std::uint32_t getTickCount() override { return inner_.getTickCount(); }
  LocalTime getLocalTime() override { return inner_.getLocalTime(); }
  // The body is moved on, not copied, so whatever it captured is handed over once. If it makes
  // file calls through this object, they are counted from the new thread, which is one reason the
  // slots are atomic.
  Handle createThread(std::function<std::uint32_t()> body) override { return inner_.createThread(std::move(body)); }
  WaitResult waitForSingleObject(Handle handle, std::uint32_t milliseconds) override {
    return inner_.waitForSingleObject(handle, milliseconds);
  }
  WaitResult waitForMultipleObjects(const Handle* handles, std::size_t count, bool waitAll,
                                    std::uint32_t milliseconds) override {
    return inner_.waitForMultipleObjects(handles, count, waitAll, milliseconds);
  }
  bool getExitCodeThread(Handle thread, std::uint32_t& code) override { return inner_.getExitCodeThread(thread, code); }
  // Not counted, unlike closeFile: a file handle released here would leave no trace in the
  // closeFile slot.
  void closeHandle(Handle handle) override { inner_.closeHandle(handle); }
  bool postMessage(WindowHandle window, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) override {
    return inner_.postMessage(window, message, wParam, lParam);
  }
  // The caption stays a pointer, so a null one reaches the inner system as null and is not turned
  // into an empty text.
  int messageBox(WindowHandle owner, std::u16string_view text, const std::u16string* caption,
                 std::uint32_t type) override {
    return inner_.messageBox(owner, text, caption, type);
  }
  std::optional<std::vector<std::uint8_t>> loadResource(std::u16string_view type, std::u16string_view name) override {
    return inner_.loadResource(type, name);
  }
  std::optional<std::u16string> ansiToWide(std::string_view text) override { return inner_.ansiToWide(text); }
  std::optional<std::string> wideToAnsi(std::u16string_view text, std::size_t capacity) override {
    return inner_.wideToAnsi(text, capacity);
  }

  // FileApi
  std::optional<std::vector<std::u16string>> getLogicalDriveStrings(std::size_t capacity) override {
    tally(0);
    return inner_.getLogicalDriveStrings(capacity);
  }
  std::uint32_t getDriveType(std::u16string_view root) override {
    tally(1);
    return inner_.getDriveType(root);
  }
  std::optional<std::uint32_t> getVolumeFlags(std::u16string_view root) override {
    tally(2);
    return inner_.getVolumeFlags(root);
  }
  // The call is counted even when nothing matches, but out is looked at only if a search handle
  // came back, since a failed search need not have filled it. For a folder holding ".", "..",
  // a.exe and b.exe, a full listing is one findFirstFile, four findNextFile (the last one finds
  // nothing) and one findClose: 6 calls and 2 files.
  Handle findFirstFile(std::u16string_view pattern, FindData& out) override {
    tally(3);
    const Handle search = inner_.findFirstFile(pattern, out);
    if (search) listed(out);
    return search;
  }
  // The call that ends a listing by returning false counts as a call but adds no file. Without the
  // test on found, the entry left in out from the call before could be counted a second time.
  bool findNextFile(Handle search, FindData& out) override {
    tally(4);
    const bool found = inner_.findNextFile(search, out);
    if (found) listed(out);
    return found;
  }
  void findClose(Handle search) override {
    tally(5);
    inner_.findClose(search);
  }
  // Failed attempts count too, so this slot can exceed that of closeFile without a handle being
  // left open: five opens of which one fails, with the others closed, give 5 and 4.
  Handle openFile(std::u16string_view path, OpenMode mode) override {
    tally(6);
    return inner_.openFile(path, mode);
  }
  std::int64_t fileLength(Handle file) override {
    tally(7);
    return inner_.fileLength(file);
  }
  std::int64_t seek(Handle file, std::int64_t offset, SeekOrigin origin) override {
    tally(8);
    return inner_.seek(file, offset, origin);
  }
  // One call adds one, whatever count is and however many bytes arrive. Reading 64 KB in blocks of
  // 4 KB adds 16, in a single block 1, so the figure shows the effect of the block size and not
  // the amount of data. A read that returns nothing at the end of the file is counted as well.
  std::int64_t read(Handle file, void* buffer, std::size_t count) override {
    tally(9);
    return inner_.read(file, buffer, count);
  }
  // A question about the handle, not a file operation, so it has no slot. The answer must be that
  // of the inner system, because readAt ends up there and a different answer could send the caller
  // down another reading path than the one to be measured.
  bool readsAtOnThreads(Handle file) override { return inner_.readsAtOnThreads(file); }
  // Carries its own offset, so one block costs one call where seek and read cost two: three blocks
  // add 3 here and 6 that way. Calls may arrive from several threads at once; tally allows for
  // that, and nothing else in this object is touched.
  std::int64_t readAt(Handle file, std::uint64_t offset, void* buffer, std::size_t count) override {
    tally(27);
    return inner_.readAt(file, offset, buffer, count);
  }
  // The tally comes before the inner call, here as in the other counted operations, so that
  // nothing stands between a failure and the caller's getLastError.
  std::int64_t write(Handle file, const void* buffer, std::size_t count) override {
    tally(10);
    return inner_.write(file, buffer, count);
  }
  bool truncate(Handle file) override {
    tally(11);
    return inner_.truncate(file);
  }
  // Not counted: GetLastError reads the thread's own block and makes no system call.
  std::uint32_t getLastError() override { return inner_.getLastError(); }
  bool flush(Handle file) override {
    tally(12);
    return inner_.flush(file);
  }
  void closeFile(Handle file) override {
    tally(13);
    inner_.closeFile(file);
  }
  bool access(std::u16string_view path, int mode) override {
    tally(14);
    return inner_.access(path, mode);
  }
  std::uint32_t getFileAttributes(std::u16string_view path) override {
    tally(15);
    return inner_.getFileAttributes(path);
  }
  bool setFileAttributes(std::u16string_view path, std::uint32_t attributes) override {
    tally(16);
    return inner_.setFileAttributes(path, attributes);
  }
  bool deleteFile(std::u16string_view path) override {
    tally(17);
    return inner_.deleteFile(path);
  }
  bool moveFile(std::u16string_view from, std::u16string_view to) override {
    tally(18);
    return inner_.moveFile(from, to);
  }
  // A null target is passed on as null. Windows gives it a meaning of its own, deletion at the
  // next restart when the delay flag is set, so it must not become an empty path.
  bool moveFileEx(std::u16string_view from, const std::u16string* to, std::uint32_t flags) override {
    tally(19);
    return inner_.moveFileEx(from, to, flags);
  }
  // Adds one for the whole operation, even if from names several files or a folder with contents.
  int shFileOperation(std::uint32_t func, std::u16string_view from, std::u16string_view to,
                      std::uint32_t flags) override {
    tally(20);
    return inner_.shFileOperation(func, from, to, flags);
  }
  bool createDirectory(std::u16string_view path) override {
    tally(21);
    return inner_.createDirectory(path);
  }
  // Not counted: the quarantine's checks, which the file pass never makes.
  bool createAdminOnlyDirectory(std::u16string_view path) override { return inner_.createAdminOnlyDirectory(path); }
  Handle openObject(std::u16string_view path) override { return inner_.openObject(path); }
  std::uint32_t objectAttributes(Handle object) override { return inner_.objectAttributes(object); }
  std::optional<ObjectSecurity> objectSecurity(Handle object) override { return inner_.objectSecurity(object); }
  // A call made with abort set, which lets Windows release the context, counts like one that reads
  // data. The context is passed by reference because the inner system keeps its state there from
  // one call to the next.
  bool backupRead(ProcAddress fn, Handle file, void* buffer, std::uint32_t count, std::uint32_t& bytesRead, bool abort,
                  std::uintptr_t& context) override {
    tally(22);
    return inner_.backupRead(fn, file, buffer, count, bytesRead, abort, context);
  }
  bool backupSeek(ProcAddress fn, Handle file, std::uint64_t count, std::uint64_t& seeked,
                  std::uintptr_t& context) override {
    tally(23);
    return inner_.backupSeek(fn, file, count, seeked, context);
  }
  // A property of the seam, no system call: not counted.
  bool readOpensListStreams() override { return inner_.readOpensListStreams(); }
  // A caller that finds its buffer too small and asks again with a larger capacity is counted once
  // for each attempt.
  std::uint32_t getPrivateProfileSectionNames(std::u16string_view file, std::size_t capacity,
                                              std::u16string& buffer) override {
    tally(24);
    return inner_.getPrivateProfileSectionNames(file, capacity, buffer);
  }
  std::uint32_t getPrivateProfileSection(std::u16string_view section, std::u16string_view file, std::size_t capacity,
                                         std::u16string& buffer) override {
    tally(25);
    return inner_.getPrivateProfileSection(section, file, capacity, buffer);
  }
  bool writePrivateProfileString(std::u16string_view section, std::u16string_view key, std::u16string_view value,
                                 std::u16string_view file) override {
    tally(26);
    return inner_.writePrivateProfileString(section, key, value, file);
  }

  // ProcessApi
  Handle openProcess(std::uint32_t access, std::uint32_t processId) override {
    return inner_.openProcess(access, processId);
  }
  // Process calls have no slots, so they show up neither in calls nor in totalCalls.
  bool readProcessMemory(Handle process, Address address, void* buffer, std::size_t count, std::size_t& read) override {
    return inner_.readProcessMemory(process, address, buffer, count, read);
  }
  bool setPriorityClass(Handle process, std::uint32_t priorityClass) override {
    return inner_.setPriorityClass(process, priorityClass);
  }
  bool terminateProcess(Handle process, std::uint32_t exitCode) override {
    return inner_.terminateProcess(process, exitCode);
  }
  Handle createToolhelp32Snapshot(ProcAddress fn, std::uint32_t flags, std::uint32_t processId) override {
    return inner_.createToolhelp32Snapshot(fn, flags, processId);
  }
  bool process32(ProcAddress fn, CharWidth width, Handle snapshot, ProcessEntry& entry) override {
    return inner_.process32(fn, width, snapshot, entry);
  }
  bool module32(ProcAddress fn, CharWidth width, Handle snapshot, ModuleEntry& entry) override {
    return inner_.module32(fn, width, snapshot, entry);
  }
  bool enumProcesses(ProcAddress fn, std::uint32_t* ids, std::size_t capacity, std::size_t& returned) override {
    return inner_.enumProcesses(fn, ids, capacity, returned);
  }
  bool enumProcessModules(ProcAddress fn, Handle process, Address* modules, std::size_t capacity,
                          std::size_t& needed) override {
    return inner_.enumProcessModules(fn, process, modules, capacity, needed);
  }
  bool getModuleBaseName(ProcAddress fn, Handle process, Address module, std::size_t capacity,
                         std::u16string& out) override {
    return inner_.getModuleBaseName(fn, process, module, capacity, out);
  }
  bool getModuleFileNameEx(ProcAddress fn, Handle process, Address module, std::size_t capacity,
                           std::u16string& out) override {
    return inner_.getModuleFileNameEx(fn, process, module, capacity, out);
  }
  bool getModuleInformation(ProcAddress fn, Handle process, Address module, ModuleInfo& out) override {
    return inner_.getModuleInformation(fn, process, module, out);
  }

  // RegistryApi
  KeyHandle rootKey(RootKey root) override { return inner_.rootKey(root); }
  // Registry work is passed on uncounted. If the measured run also changes the registry, the total
  // leaves that part out. The key returned belongs to the inner system, and closeKey takes it back
  // there.
  RegResult openKey(KeyHandle parent, std::u16string_view subkey, std::uint32_t access, KeyHandle& out) override {
    return inner_.openKey(parent, subkey, access, out);
  }
  RegResult createKey(KeyHandle parent, std::u16string_view subkey, std::uint32_t access, KeyHandle& out,
                      bool& created) override {
    return inner_.createKey(parent, subkey, access, out, created);
  }
  RegResult closeKey(KeyHandle key) override { return inner_.closeKey(key); }
  RegResult queryInfoKey(KeyHandle key, std::uint32_t& subkeys, std::uint32_t& values) override {
    return inner_.queryInfoKey(key, subkeys, values);
  }
  RegResult enumValue(KeyHandle key, std::uint32_t index, std::size_t nameCapacity, std::size_t dataCapacity,
                      RegistryEntry& out) override {
    return inner_.enumValue(key, index, nameCapacity, dataCapacity, out);
  }
  RegResult enumKey(KeyHandle key, std::uint32_t index, std::size_t nameCapacity, std::u16string& out) override {
    return inner_.enumKey(key, index, nameCapacity, out);
  }
  RegResult queryValue(KeyHandle key, std::u16string_view name, std::size_t capacity, std::uint32_t& type,
                       std::vector<std::uint8_t>& data) override {
    return inner_.queryValue(key, name, capacity, type, data);
  }
  RegResult setValue(KeyHandle key, std::u16string_view name, std::uint32_t type, const std::uint8_t* data,
                     std::size_t size) override {
    return inner_.setValue(key, name, type, data, size);
  }
  RegResult deleteValue(KeyHandle key, std::u16string_view name) override { return inner_.deleteValue(key, name); }
  RegResult deleteKey(KeyHandle parent, std::u16string_view subkey) override {
    return inner_.deleteKey(parent, subkey);
  }

 private:
  // Relaxed order is enough because the counts guard no other data: each increment must only not
  // be lost when two threads read at the same time. The index is not checked, so it must be below
  // 28.
  void tally(std::size_t call) { calls_[call].fetch_add(1, std::memory_order_relaxed); }
  // Tests only the directory bit, 0x10. An entry with 0x20 (archive) is counted, one with 0x12 (a
  // hidden directory) is not, and "." and ".." drop out as directories. Hidden and system files
  // count like others.
  void listed(const FindData& entry) {
    if (!(entry.attributes & FILE_ATTRIBUTE_DIRECTORY)) ++filesListed_;
  }

  Os& inner_;
  // The empty braces set the slots to zero.
  std::array<std::atomic<std::uint64_t>, kCallNames.size()> calls_{};
  // A plain integer, unlike the slots: listings through one object must not run on several threads
  // at once, nor while another thread reads or resets this count.
  std::uint64_t filesListed_ = 0;
};

}  // namespace purgant::os
