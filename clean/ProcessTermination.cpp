#include "clean/ProcessTermination.h"

#include <algorithm>
#include <vector>

#include "base/Text.h"
#include "control/Folders.h"
#include "os/ScopedHandle.h"

namespace purgant {

namespace {

// The parameter block of one termination thread.
struct TerminationRequest {
  ScanStatistics* statistics = nullptr;
  ProcessTermination* termination = nullptr;
  std::uint32_t processId = 0;
};

constexpr std::uint32_t kTerminationWaitMs = 5000;
constexpr std::size_t kMaxWaitHandles = 64;        // what one WaitForMultipleObjects takes
constexpr std::size_t kProcessIdSlots = 4096 / 4;  // EnumProcesses array of 4,096 bytes
constexpr std::size_t kModuleSlots = 4096 / 4;     // EnumProcessModules array of 4,096 bytes

std::u16string fileNamePart(std::u16string_view path) {
  const auto slash = path.rfind(u'\\');
  return std::u16string(path.substr(slash + 1));
}

}  // namespace

bool ProcessTermination::terminate(ScanStatistics& statistics, std::uint32_t processId) {
  const bool ended = end(processId);
  if (ended) statistics.terminatedProcesses.fetch_add(1);
  statistics.record.addAction({.kind = ActionKind::terminate,
                               .outcome = ended ? ActionOutcome::done : ActionOutcome::failed,
                               .processId = processId});
  return ended;
}

bool ProcessTermination::end(std::uint32_t processId) {
  {
    // A process lowered to idle priority stops competing for the processor while it is
    // being ended.  One that refuses the change is ended all the same: the priority only
    // eases the ending, and an infected process that guards it must not escape by that.
    os::ScopedHandle process(os_, os_.openProcess(os::PROCESS_SET_INFORMATION, processId));
    if (process) os_.setPriorityClass(process.get(), os::IDLE_PRIORITY_CLASS);
  }
  os::ScopedHandle process(os_, os_.openProcess(os::PROCESS_ALL_ACCESS_NT4, processId));
  if (!process || !os_.terminateProcess(process.get(), 0)) return false;
  return os_.waitForSingleObject(process.get(), kTerminationWaitMs) == os::WaitResult::signalled;
}

void ProcessTermination::terminateAll(ScanStatistics& statistics, const InfectedProcessList& list) {
  // One request per process: a process listed twice would otherwise be ended (and counted)
  // by two threads at once.
  std::vector<TerminationRequest> requests;
  requests.reserve(list.processes.size());
  for (const InfectedProcess& record : list.processes) {
    const bool seen = std::any_of(requests.begin(), requests.end(),
                                  [&](const TerminationRequest& r) { return r.processId == record.processId; });
    if (!seen) requests.push_back({&statistics, this, record.processId});
  }

  std::vector<os::Handle> threads;
  threads.reserve(requests.size());
  for (TerminationRequest& request : requests) {
    TerminationRequest* block = &request;
    const os::Handle thread = os_.createThread(
        [block] { return block->termination->terminate(*block->statistics, block->processId) ? 1u : 0u; });
    if (thread != os::kNoHandle) {
      threads.push_back(thread);
    } else {
      // No thread to spare: this process is ended here, before the others are waited for.
      terminate(statistics, request.processId);
    }
  }

  // Every started thread must have finished before the requests go away.
  for (std::size_t first = 0; first < threads.size(); first += kMaxWaitHandles) {
    const std::size_t count = std::min(kMaxWaitHandles, threads.size() - first);
    if (os_.waitForMultipleObjects(threads.data() + first, count, true, os::INFINITE_WAIT) !=
        os::WaitResult::signalled) {
      for (std::size_t i = first; i < first + count; ++i) os_.waitForSingleObject(threads[i], os::INFINITE_WAIT);
    }
  }
  for (const os::Handle thread : threads) os_.closeHandle(thread);
}

void ProcessTermination::findByName(const std::u16string& name, InfectedProcessList& list) {
  if (platform_.isWindowsNT4()) {
    const Platform::ProcessStatusFunctions& fn = platform_.processStatus();
    if (!fn.enumProcesses || !fn.enumProcessModules || !fn.getModuleBaseNameW) return;
    std::vector<std::uint32_t> ids(kProcessIdSlots);
    std::size_t returned = 0;
    if (!os_.enumProcesses(fn.enumProcesses, ids.data(), ids.size(), returned)) return;
    std::vector<os::Address> modules(kModuleSlots);
    for (std::size_t i = 0; i < std::min(returned, ids.size()); ++i) {
      os::ScopedHandle process(os_, os_.openProcess(os::PROCESS_QUERY_INFORMATION | os::PROCESS_VM_READ, ids[i]));
      if (!process) continue;
      std::size_t needed = 0;
      if (!os_.enumProcessModules(fn.enumProcessModules, process.get(), modules.data(), modules.size(), needed) ||
          needed == 0) {
        continue;
      }
      std::u16string baseName;
      if (!os_.getModuleBaseName(fn.getModuleBaseNameW, process.get(), modules[0], kPathCapacity, baseName)) {
        baseName.clear();
      }
      if (equalsNoCase(baseName, name)) list.add(baseName, ids[i]);
    }
    return;
  }

  const Platform::ToolHelpFunctions& fn = platform_.toolHelp();
  if (!fn.createSnapshot || !fn.processFirst || !fn.processNext) return;
  os::ScopedHandle snapshot(os_, os_.createToolhelp32Snapshot(fn.createSnapshot, os::TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return;
  os::ProcessEntry entry;
  for (bool more = os_.process32(fn.processFirst, fn.width, snapshot.get(), entry); more;
       more = os_.process32(fn.processNext, fn.width, snapshot.get(), entry)) {
    std::u16string exeName;
    if (platform_.isWindows9x()) {
      // Windows 9x/ME names the process by the full path of its executable.
      const auto path = platform_.widenAnsi(entry.exeFileAnsi);
      if (!path || path->find(u'\\') == std::u16string::npos) continue;
      exeName = fileNamePart(*path);
    } else {
      exeName = entry.exeFile;
    }
    if (equalsNoCase(exeName, name)) list.add(name, entry.processId);
  }
}

}  // namespace purgant
