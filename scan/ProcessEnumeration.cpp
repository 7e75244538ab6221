// Process and module enumeration for the memory pass, over either the tool-help snapshots
// or the process-status functions (Windows NT 4 has no tool-help).
//
// Process-status steps hold no handle between calls: every step opens the process, lists
// its modules afresh and takes the entry at the current index, so a process or module that
// went away in between makes that one step fail instead of leaving stale handles.
#include <algorithm>

#include "base/Text.h"
#include "scan/MemoryScanner.h"

namespace purgant {

namespace {

// Names and paths live in 260-character buffers on the system side.
std::u16string clipPath(std::u16string text) {
  text = std::u16string(untilNul(text));
  if (text.size() >= kPathCapacity) text.resize(kPathCapacity - 1);
  return text;
}

}  // namespace

std::optional<std::u16string> MemoryScanner::entryText(const std::u16string& wide, const std::string& ansi) {
  if (toolHelp_.width == os::CharWidth::wide) return clipPath(wide);
  auto widened = platform_.widenAnsi(ansi);
  if (!widened) return std::nullopt;
  return clipPath(std::move(*widened));
}

// ------------------------------------------------------------------------ process list
std::unique_ptr<ProcessList> MemoryScanner::openProcessList() {
  auto list = std::make_unique<ProcessList>();
  if (windowsNT4_) {
    std::size_t returned = 0;
    if (!os_.enumProcesses(processStatus_.enumProcesses, list->processIds.data(), list->processIds.size(), returned)) {
      return nullptr;
    }
    list->count = std::min(returned, list->processIds.size());
    return list;
  }
  list->snapshot =
      os::ScopedHandle(os_, os_.createToolhelp32Snapshot(toolHelp_.createSnapshot, os::TH32CS_SNAPPROCESS, 0));
  if (!list->snapshot) return nullptr;
  return list;
}

bool MemoryScanner::processStatusListModules(os::Handle process, std::array<os::Address, kMaxListedModules>& handles,
                                             std::size_t& count) {
  std::size_t needed = 0;
  handles.fill(0);
  if (!os_.enumProcessModules(processStatus_.enumProcessModules, process, handles.data(), handles.size(), needed)) {
    return false;
  }
  count = std::min(needed, handles.size());
  return true;
}

bool MemoryScanner::firstProcess(ProcessList& list, ProcessRecord& record) {
  record = ProcessRecord{};
  if (windowsNT4_) {
    // The id and the index are taken before anything can fail: the idle process (id 0)
    // comes first and cannot be opened, and the pass goes on after it.
    record.processId = list.count > 0 ? list.processIds[0] : 0;
    list.nextIndex = 1;
    os::ScopedHandle process(os_, os_.openProcess(kProcessReadAccess, record.processId));
    if (!process) return false;
    std::array<os::Address, kMaxListedModules> modules;
    std::size_t count = 0;
    if (!processStatusListModules(process.get(), modules, count) || count == 0) return false;
    std::u16string name;
    if (!os_.getModuleBaseName(processStatus_.getModuleBaseNameW, process.get(), modules[0], kPathCapacity, name)) {
      return false;
    }
    record.name = clipPath(std::move(name));
    return true;
  }
  os::ProcessEntry entry;
  if (!os_.process32(toolHelp_.processFirst, toolHelp_.width, list.snapshot.get(), entry)) return false;
  auto name = entryText(entry.exeFile, entry.exeFileAnsi);
  if (!name) return false;
  record.processId = entry.processId;
  record.name = std::move(*name);
  return true;
}

bool MemoryScanner::nextProcess(ProcessList& list, ProcessRecord& record) {
  if (!windowsNT4_) {
    os::ProcessEntry entry;
    if (!os_.process32(toolHelp_.processNext, toolHelp_.width, list.snapshot.get(), entry)) return false;
    auto name = entryText(entry.exeFile, entry.exeFileAnsi);
    if (!name) return false;
    record.processId = entry.processId;
    record.name = std::move(*name);
    return true;
  }
  // A process whose modules or name cannot be read here (gone, or refusing to be opened)
  // is passed over and the next one is tried, so the record always names the process it
  // reports and no process is handed to the pass twice.
  while (list.nextIndex < list.count) {
    const std::uint32_t id = list.processIds[list.nextIndex++];
    os::ScopedHandle process(os_, os_.openProcess(kProcessReadAccess, id));
    if (!process) {
      if (id != 0) notScanned(NotScannedKind::process, u"", id);
      continue;
    }
    std::array<os::Address, kMaxListedModules> modules;
    std::size_t count = 0;
    if (!processStatusListModules(process.get(), modules, count) || count == 0) continue;
    std::u16string name;
    if (!os_.getModuleBaseName(processStatus_.getModuleBaseNameW, process.get(), modules[0], kPathCapacity, name)) {
      continue;
    }
    record.processId = id;
    record.name = clipPath(std::move(name));
    return true;
  }
  return false;
}

// ------------------------------------------------------------------------- module list
std::unique_ptr<ModuleList> MemoryScanner::openModuleList(std::uint32_t processId) {
  auto list = std::make_unique<ModuleList>();
  list->processId = processId;
  if (windowsNT4_) {
    os::ScopedHandle process(os_, os_.openProcess(kProcessReadAccess, processId));
    if (!process) return nullptr;
    if (!processStatusListModules(process.get(), list->moduleHandles, list->count)) return nullptr;
    return list;
  }
  list->snapshot =
      os::ScopedHandle(os_, os_.createToolhelp32Snapshot(toolHelp_.createSnapshot, os::TH32CS_SNAPMODULE, processId));
  if (!list->snapshot) return nullptr;
  return list;
}

bool MemoryScanner::processStatusModule(os::Handle process, os::Address handle, ModuleRecord& record) {
  os::ModuleInfo info;
  if (!os_.getModuleInformation(processStatus_.getModuleInformation, process, handle, info)) return false;
  record.moduleHandle = handle;
  record.baseAddress = info.baseOfImage;
  record.imageSize = info.sizeOfImage;
  return true;
}

bool MemoryScanner::firstModule(ModuleList& list, ModuleRecord& record) {
  record = ModuleRecord{};
  if (windowsNT4_) {
    list.nextIndex = 1;
    os::ScopedHandle process(os_, os_.openProcess(kProcessReadAccess, list.processId));
    if (!process) return false;
    std::array<os::Address, kMaxListedModules> modules;
    std::size_t count = 0;
    if (!processStatusListModules(process.get(), modules, count) || count == 0) return false;
    if (!processStatusModule(process.get(), modules[0], record)) return false;
    std::u16string path;
    if (!os_.getModuleFileNameEx(processStatus_.getModuleFileNameExW, process.get(), modules[0], kPathCapacity, path)) {
      return false;
    }
    record.path = clipPath(std::move(path));
    record.processId = list.processId;
    return true;
  }
  os::ModuleEntry entry;
  if (!os_.module32(toolHelp_.moduleFirst, toolHelp_.width, list.snapshot.get(), entry)) return false;
  auto path = entryText(entry.exePath, entry.exePathAnsi);
  if (!path) return false;
  record = {entry.moduleHandle, std::move(*path), entry.processId, entry.baseAddress, entry.baseSize};
  list.nextIndex = 1;
  return true;
}

bool MemoryScanner::nextModule(ModuleList& list, ModuleRecord& record) {
  if (windowsNT4_) {
    if (list.nextIndex >= list.count) return false;
    os::ScopedHandle process(os_, os_.openProcess(kProcessReadAccess, list.processId));
    if (!process) return false;
    std::array<os::Address, kMaxListedModules> modules;
    std::size_t count = 0;
    if (!processStatusListModules(process.get(), modules, count)) return false;
    // The fresh list may be shorter than the one counted when the list was opened.
    if (list.nextIndex >= count) return false;
    const os::Address handle = modules[list.nextIndex];
    if (!processStatusModule(process.get(), handle, record)) return false;
    std::u16string path;
    const bool named =
        os_.getModuleFileNameEx(processStatus_.getModuleFileNameExW, process.get(), handle, kPathCapacity, path);
    ++list.nextIndex;
    if (!named) return false;
    record.path = clipPath(std::move(path));
    record.processId = list.processId;
    return true;
  }
  os::ModuleEntry entry;
  if (!os_.module32(toolHelp_.moduleNext, toolHelp_.width, list.snapshot.get(), entry)) return false;
  auto path = entryText(entry.exePath, entry.exePathAnsi);
  if (!path) return false;
  record = {entry.moduleHandle, std::move(*path), entry.processId, entry.baseAddress, entry.baseSize};
  ++list.nextIndex;
  return true;
}

}  // namespace purgant
