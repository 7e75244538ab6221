// FakeWindows: processes, their memory, tool-help snapshots and the process-status calls.
#include <algorithm>
#include <cstring>

#include "base/Text.h"
#include "os/fake/FakeInternal.h"

namespace purgant::fake {

using os::Handle;

namespace {

// Plays the Windows process calls from a table of FakeProcess records, so callers can list, open,
// read and end processes that do not exist. openProcess gives a handle that holds only the process
// id and the granted access, and each later call tests the handle's kind, then looks the id up
// again in processes_. A snapshot handle instead holds entries copied when it was made, which
// process32 and module32 hand out one by one. The methods hold m_ throughout, because the table
// and the handles are shared state.
std::u16string fileNameOf(const std::u16string& path) {
  const auto slash = path.rfind(u'\\');
  // Without a backslash the path is already a bare name. A path that ends in a backslash gives an
  // empty name.
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

std::string narrow(const std::u16string& text) {
  std::string out;
  // Works per UTF-16 unit, so the length stays the same: units up to 0xFF keep their value, and a
  // surrogate pair becomes two question marks.
  for (char16_t c : text) out.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
  return out;
}

std::uint32_t imageSizeOf(const FakeModule& m) {
  // A reportedSize of 0 means the real image size is used. With reportedSize 0x5000 and 0x1000
  // image bytes, callers are told 0x5000, yet readProcessMemory still stops at 0x1000.
  return m.reportedSize ? m.reportedSize : static_cast<std::uint32_t>(m.image.size());
}

}  // namespace

// The returned reference points into processes_, so it must not be used after removeProcess for
// the same id.
FakeProcess& FakeWindows::addProcess(std::uint32_t id, std::vector<FakeModule> modules) {
  std::lock_guard l(m_);
  FakeProcess& p = processes_[id];
  // Resets a record already stored under this id, so no modules or deny flags carry over. An old
  // handle to the id then reaches the new process.
  p = FakeProcess{};
  p.id = id;
  p.modules = std::move(modules);
  return p;
}

FakeProcess* FakeWindows::process(std::uint32_t id) {
  std::lock_guard l(m_);
  const auto it = processes_.find(id);
  return it == processes_.end() ? nullptr : &it->second;
}

void FakeWindows::removeProcess(std::uint32_t id) {
  std::lock_guard l(m_);
  // Open handles stay in the handle table, but their next lookup by id finds nothing and the call
  // fails.
  processes_.erase(id);
}

Handle FakeWindows::openProcess(std::uint32_t access, std::uint32_t processId) {
  std::lock_guard l(m_);
  // Runs before the lookup, so a change the hook makes to the process table already counts for
  // this open.
  if (openHook_) openHook_(processId, access);
  const auto it = processes_.find(processId);
  if (it == processes_.end() || !it->second.running || it->second.denyOpen) {
    // A missing or stopped process is an invalid parameter even if denyOpen is set; access denied
    // is left for a running one.
    setLastError(it == processes_.end() || !it->second.running ? os::ERROR_INVALID_PARAMETER : os::ERROR_ACCESS_DENIED);
    return 0;
  }
  auto object = std::make_shared<HandleObject>();
  object->kind = HandleObject::Kind::process;
  object->processId = processId;
  // The access bits are not judged here. Each later call tests the bits it needs, so a handle
  // opened without PROCESS_VM_READ opens fine but cannot read.
  object->access = access;
  return newHandle(object);
}

// Copies from the first module whose image holds the address and never goes on into a neighbouring
// module. For an image of 0x1000 bytes at 0x400000, reading 32 bytes at 0x400FF0 gives offset
// 0xFF0, copies 16, sets read to 16 and returns false.
bool FakeWindows::readProcessMemory(Handle process, os::Address address, void* buffer, std::size_t count,
                                    std::size_t& read) {
  std::lock_guard l(m_);
  read = 0;
  // Every failure below is a read the system would refuse or cut short.
  setLastError(os::ERROR_PARTIAL_COPY);
  HandleObject* o = handle(process);
  if (!o || o->kind != HandleObject::Kind::process || !(o->access & os::PROCESS_VM_READ)) return false;
  const auto it = processes_.find(o->processId);
  if (it == processes_.end() || !it->second.running) return false;
  for (const FakeModule& m : it->second.modules) {
    if (address >= m.base && address < m.base + m.image.size()) {
      const std::size_t offset = static_cast<std::size_t>(address - m.base);
      // Bounded by the bytes really held, not by reportedSize, so memcpy stays inside the image.
      const std::size_t n = std::min(count, m.image.size() - offset);
      std::memcpy(buffer, m.image.data() + offset, n);
      read = n;
      return n == count;
    }
  }
  return false;
}

bool FakeWindows::setPriorityClass(Handle process, std::uint32_t priorityClass) {
  std::lock_guard l(m_);
  HandleObject* o = handle(process);
  if (!o || o->kind != HandleObject::Kind::process || !(o->access & os::PROCESS_SET_INFORMATION)) return false;
  const auto it = processes_.find(o->processId);
  // denyPriority makes the call fail even when the handle carries the right.
  if (it == processes_.end() || it->second.denyPriority) return false;
  it->second.priorityClass = priorityClass;
  return true;
}

bool FakeWindows::terminateProcess(Handle process, std::uint32_t) {
  std::lock_guard l(m_);
  HandleObject* o = handle(process);
  if (!o || o->kind != HandleObject::Kind::process || !(o->access & os::PROCESS_TERMINATE)) return false;
  const auto it = processes_.find(o->processId);
  if (it == processes_.end() || it->second.refuseTerminate) return false;
  // With exitsLate the call reports success while the process keeps running and stays in the
  // lists, so a caller has to check that it is gone. Otherwise the record remains, marked as
  // stopped.
  if (!it->second.exitsLate) it->second.running = false;
  return true;
}

// ------------------------------------------------------------------------- tool-help
Handle FakeWindows::createToolhelp32Snapshot(os::ProcAddress fn, std::uint32_t flags, std::uint32_t processId) {
  std::lock_guard l(m_);
  // procName turns the address back into a function name, so an address obtained for another
  // function is refused.
  if (procName(fn) != "CreateToolhelp32Snapshot" || snapshotFails_) return 0;
  const bool win9x = version_.platformId == os::kPlatformWin9x;
  auto object = std::make_shared<HandleObject>();
  // The process flag is tested first, so it wins when both flags are given, and processId is then
  // ignored.
  if (flags & os::TH32CS_SNAPPROCESS) {
    object->kind = HandleObject::Kind::processSnapshot;
    for (const auto& [id, p] : processes_) {
      if (!p.running) continue;
      os::ProcessEntry e;
      e.processId = id;
      // The first module stands for the executable. A process without modules gets the bracketed
      // name, which has no backslash and so passes fileNameOf unchanged.
      const std::u16string path = p.modules.empty() ? u"[System Process]" : p.modules.front().path;
      // Windows 9x puts the full path in this field, the NT family only the file name.
      e.exeFile = win9x ? path : fileNameOf(path);
      e.exeFileAnsi = narrow(e.exeFile);
      object->processEntries.push_back(std::move(e));
    }
  } else if (flags & os::TH32CS_SNAPMODULE) {
    object->kind = HandleObject::Kind::moduleSnapshot;
    const auto it = processes_.find(processId);
    // Same order of checks as openProcess, so both calls give the same error for the same process.
    if (it == processes_.end() || !it->second.running || it->second.denyOpen) {
      setLastError(it == processes_.end() || !it->second.running ? os::ERROR_INVALID_PARAMETER
                                                                 : os::ERROR_ACCESS_DENIED);
      return 0;
    }
    for (const FakeModule& m : it->second.modules) {
      os::ModuleEntry e;
      e.processId = processId;
      e.moduleHandle = m.base;
      e.baseAddress = m.base;
      e.baseSize = imageSizeOf(m);
      e.exePath = m.path;
      e.exePathAnsi = narrow(m.path);
      object->moduleEntries.push_back(std::move(e));
    }
  } else {
    return 0;
  }
  return newHandle(object);
}

// Serves First and Next in both widths, told apart by the function name: a final W means wide and
// must agree with width. Process32First with CharWidth::wide is therefore refused.
bool FakeWindows::process32(os::ProcAddress fn, os::CharWidth width, Handle snapshot, os::ProcessEntry& entry) {
  std::lock_guard l(m_);
  const std::string name = procName(fn);
  const bool wide = name.size() > 1 && name.back() == 'W';
  if (name.rfind("Process32", 0) != 0 || wide != (width == os::CharWidth::wide)) return false;
  HandleObject* o = handle(snapshot);
  if (!o || o->kind != HandleObject::Kind::processSnapshot) return false;
  // First rewinds the handle's cursor, so a snapshot can be walked again. At the end of the list
  // the call returns false and leaves entry untouched.
  if (name.find("First") != std::string::npos) o->next = 0;
  if (o->next >= o->processEntries.size()) return false;
  entry = o->processEntries[o->next++];
  // Only the spelling that belongs to the called width is left filled, so a caller that reads the
  // other one gets an empty string.
  if (wide)
    entry.exeFileAnsi.clear();
  else
    entry.exeFile.clear();
  return true;
}

// Works like process32 on a module snapshot; the kind check keeps the two sorts of snapshot apart,
// since both use the same cursor.
bool FakeWindows::module32(os::ProcAddress fn, os::CharWidth width, Handle snapshot, os::ModuleEntry& entry) {
  std::lock_guard l(m_);
  const std::string name = procName(fn);
  const bool wide = name.size() > 1 && name.back() == 'W';
  if (name.rfind("Module32", 0) != 0 || wide != (width == os::CharWidth::wide)) return false;
  HandleObject* o = handle(snapshot);
  if (!o || o->kind != HandleObject::Kind::moduleSnapshot) return false;
  if (name.find("First") != std::string::npos) o->next = 0;
  if (o->next >= o->moduleEntries.size()) return false;
  entry = o->moduleEntries[o->next++];
  if (wide)
    entry.exePathAnsi.clear();
  else
    entry.exePath.clear();
  return true;
}

// ----------------------------------------------------------------- process status
bool FakeWindows::enumProcesses(os::ProcAddress fn, std::uint32_t* ids, std::size_t capacity, std::size_t& returned) {
  std::lock_guard l(m_);
  returned = 0;
  if (procName(fn) != "EnumProcesses" || snapshotFails_ || !ids) return false;
  for (const auto& [id, p] : processes_) {
    if (!p.running) continue;
    // A full buffer still counts as success. When returned equals capacity the caller cannot tell
    // whether ids were left out and has to retry with more room.
    if (returned == capacity) break;
    ids[returned++] = id;
  }
  return true;
}

bool FakeWindows::enumProcessModules(os::ProcAddress fn, Handle process, os::Address* modules, std::size_t capacity,
                                     std::size_t& needed) {
  std::lock_guard l(m_);
  needed = 0;
  if (procName(fn) != "EnumProcessModules") return false;
  HandleObject* o = handle(process);
  // Both rights are required, hence the comparison with the whole mask instead of a test for any
  // bit.
  const std::uint32_t rights = os::PROCESS_QUERY_INFORMATION | os::PROCESS_VM_READ;
  if (!o || o->kind != HandleObject::Kind::process || (o->access & rights) != rights) return false;
  const auto it = processes_.find(o->processId);
  if (it == processes_.end() || !it->second.running || it->second.modules.empty()) return false;
  // Counts modules, not bytes, and is not cut to capacity. With 5 modules and room for 2, two
  // bases are written, needed is 5 and the call succeeds.
  needed = it->second.modules.size();
  for (std::size_t i = 0; i < needed && i < capacity; ++i) modules[i] = it->second.modules[i].base;
  return true;
}

namespace {
// Zero picks the first module, the executable. Other values must equal a module's base exactly; an
// address inside the image finds nothing. The pointer is good only while the caller holds m_.
const FakeModule* moduleAt(const FakeProcess& p, os::Address module) {
  if (module == 0) return p.modules.empty() ? nullptr : &p.modules.front();
  for (const FakeModule& m : p.modules) {
    if (m.base == module) return &m;
  }
  return nullptr;
}
}  // namespace

bool FakeWindows::getModuleBaseName(os::ProcAddress fn, Handle process, os::Address module, std::size_t capacity,
                                    std::u16string& out) {
  std::lock_guard l(m_);
  if (procName(fn) != "GetModuleBaseNameW" || capacity == 0) return false;
  HandleObject* o = handle(process);
  if (!o || o->kind != HandleObject::Kind::process) return false;
  const auto it = processes_.find(o->processId);
  const FakeModule* m = it == processes_.end() ? nullptr : moduleAt(it->second, module);
  if (!m) return false;
  // One place is kept for the terminator: capacity 5 turns "notepad.exe" into "note", still
  // reported as success. Capacity 0 was refused above, so the subtraction cannot wrap.
  out = fileNameOf(m->path).substr(0, capacity - 1);
  return true;
}

bool FakeWindows::getModuleFileNameEx(os::ProcAddress fn, Handle process, os::Address module, std::size_t capacity,
                                      std::u16string& out) {
  std::lock_guard l(m_);
  if (procName(fn) != "GetModuleFileNameExW" || capacity == 0) return false;
  HandleObject* o = handle(process);
  if (!o || o->kind != HandleObject::Kind::process) return false;
  const auto it = processes_.find(o->processId);
  const FakeModule* m = it == processes_.end() ? nullptr : moduleAt(it->second, module);
  if (!m) return false;
  // The full path is cut by the same rule as the base name.
  out = m->path.substr(0, capacity - 1);
  return true;
}

bool FakeWindows::getModuleInformation(os::ProcAddress fn, Handle process, os::Address module, os::ModuleInfo& out) {
  std::lock_guard l(m_);
  if (procName(fn) != "GetModuleInformation") return false;
  HandleObject* o = handle(process);
  if (!o || o->kind != HandleObject::Kind::process) return false;
  const auto it = processes_.find(o->processId);
  const FakeModule* m = it == processes_.end() ? nullptr : moduleAt(it->second, module);
  if (!m) return false;
  // The size comes from imageSizeOf, so it agrees with the module snapshot. The base also fills
  // the last field.
  out = {m->base, imageSizeOf(*m), m->base};
  return true;
}

}  // namespace purgant::fake
