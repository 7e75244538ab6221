// Processes through the seam: opening, and the tool-help walk over processes and modules.
#include "ContractTest.h"

namespace purgant::contract {
namespace {

constexpr std::uint32_t kQueryAndRead = os::PROCESS_QUERY_INFORMATION | os::PROCESS_VM_READ;

// Cuts after the last separator of either kind: in "C:\TEMP\contract_tests.exe" that is index 7,
// so the name starts at 8. A path without a separator is returned whole, and one that ends in a
// separator gives an empty name.
std::u16string baseName(const std::u16string& path) {
  std::size_t slash = path.find_last_of(u"\\/");
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

TEST_F(OsContract, RunningProcessOpensAndMissingOneDoesNot) {
  RunningProcess self = platform().runningProcess();
  os::Handle process = os().openProcess(kQueryAndRead, self.id);
  EXPECT_NE(process, os::kNoHandle);
  os().closeHandle(process);
  // Process ids are multiples of four; an odd one never names a process.
  EXPECT_EQ(os().openProcess(kQueryAndRead, 0x7FFFFFF1), os::kNoHandle);
}

TEST_F(OsContract, SystemLibrariesComeOnlyFromTheSystemDirectory) {
  os::ModuleHandle kernel = os().loadSystemLibrary(u"KERNEL32.DLL");
  ASSERT_NE(kernel, 0u);
  EXPECT_NE(os().getProcAddress(kernel, "Process32FirstW"), 0u);
  EXPECT_EQ(os().getProcAddress(kernel, "NoSuchFunctionAnywhere"), 0u);
  os().freeLibrary(kernel);
  EXPECT_EQ(os().loadSystemLibrary(u"NOSUCHLIB.DLL"), 0u);
  EXPECT_EQ(os().loadSystemLibrary(u"..\\KERNEL32.DLL"), 0u) << "a path part would leave the system directory";
}

TEST_F(OsContract, ToolHelpWalkFindsTheRunningProcessAndItsModules) {
  RunningProcess self = platform().runningProcess();
  // The five function addresses below come from this module and are passed to each later call, so
  // it stays loaded until the end of the test.
  os::ModuleHandle kernel = os().loadSystemLibrary(u"KERNEL32.DLL");
  ASSERT_NE(kernel, 0u);
  os::ProcAddress snapshotFn = os().getProcAddress(kernel, "CreateToolhelp32Snapshot");
  os::ProcAddress processFirst = os().getProcAddress(kernel, "Process32FirstW");
  os::ProcAddress processNext = os().getProcAddress(kernel, "Process32NextW");
  os::ProcAddress moduleFirst = os().getProcAddress(kernel, "Module32FirstW");
  os::ProcAddress moduleNext = os().getProcAddress(kernel, "Module32NextW");
  ASSERT_TRUE(snapshotFn && processFirst && processNext && moduleFirst && moduleNext);

  // A process snapshot covers the whole system, so the id argument is 0; the module snapshot
  // further down needs the id of the one process it describes.
  os::Handle processes = os().createToolhelp32Snapshot(snapshotFn, os::TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(processes, os::kNoHandle);
  os::ProcessEntry entry;
  bool found = false;
  int count = 0;
  // The first call and the following ones use different functions but fill the same entry, which
  // is read only while a call reports success.
  for (bool more = os().process32(processFirst, os::CharWidth::wide, processes, entry); more;
       more = os().process32(processNext, os::CharWidth::wide, processes, entry)) {
    ++count;
    if (entry.processId == self.id) {
      found = true;
      // The entry carries the file name without its folder, so the known full path is cut down
      // before comparing, and letter case is ignored.
      EXPECT_TRUE(equalsNoCase(entry.exeFile, baseName(self.exePath))) << toUtf8(entry.exeFile);
    }
  }
  os().closeHandle(processes);
  EXPECT_TRUE(found) << "own process among " << count;

  os::Handle modules = os().createToolhelp32Snapshot(snapshotFn, os::TH32CS_SNAPMODULE, self.id);
  ASSERT_NE(modules, os::kNoHandle);
  os::ModuleEntry module;
  bool exe = false;
  bool kernelSeen = false;
  for (bool more = os().module32(moduleFirst, os::CharWidth::wide, modules, module); more;
       more = os().module32(moduleNext, os::CharWidth::wide, modules, module)) {
    EXPECT_EQ(module.processId, self.id);
    EXPECT_NE(module.baseAddress, 0u);
    EXPECT_GT(module.baseSize, 0u);
    // The executable's full path is known, so all of it must match; for kernel32.dll only the name
    // is compared, which leaves its folder to the platform.
    if (equalsNoCase(module.exePath, self.exePath)) exe = true;
    if (equalsNoCase(baseName(module.exePath), u"kernel32.dll")) kernelSeen = true;
  }
  os().closeHandle(modules);
  EXPECT_TRUE(exe) << "the executable is a module of its process";
  EXPECT_TRUE(kernelSeen);
  os().freeLibrary(kernel);
}

}  // namespace
}  // namespace purgant::contract
