// The memory scanner on the real Win32 API: carrier programs holding a test signature are
// found in memory, with whatever Windows version Wine reports (tests/e2e/memory_pass.sh
// runs this program at the default version, winxp, win98 and nt40), and a process that
// exits in the middle of the pass does not disturb it.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "control/Platform.h"
#include "control/ScanController.h"
#include "engine/Detector.h"
#include "engine/Signature.h"
#include "os/win32/Win32Os.h"
#include "scan/MemoryScanner.h"
#include "tests/win32/CarrierSignature.h"

// After the seam: the system's macros carry the same names as the seam's constants.
#include <windows.h>

namespace purgant::testing {
namespace {

// Runs one memory pass over live processes and compares the process ids it reports with those of
// the carriers the test started. The signature is built at run time from a seed and handed to a
// detector, which stores each process list the controller passes to it. The report sink collects
// the console text and ends one carrier from inside the pass. Each carrier has to signal its event
// before the scan starts, and the sink has to know its victim by then. The seed is volatile, so
// the compiler cannot work out the bytes derived from it ahead of time.
volatile std::uint8_t carrierSeed = kCarrierSeed;

// Sends the carrier's bytes through the signature compiler and copies the resulting descriptor
// into the memory fields alone; the other fields keep their defaults. If compiling gives nothing,
// all of them do.
SignatureValues memorySignature() {
  const auto bytes = carrierSignature(carrierSeed);
  const std::string hex = encodeHex(bytes.data(), bytes.size());
  const auto text = compileSignature(hex.c_str());
  SignatureValues v;
  if (!text) return v;
  const auto raw = decodeHex(text->data(), text->size());
  SignatureDescriptor d;
  SignatureDescriptor::fromBytes(raw.data(), raw.size(), d);
  v.memoryHead = d.head;
  v.memoryAnchor = d.anchor;
  v.memoryLength = d.length;
  v.memoryAnchorOffset = d.anchorOffset;
  v.memoryCrc = d.crc;
  return v;
}

// Stands in for a real detector: it asks for the process list and records it instead of cleaning
// anything.
class ListDetector : public SignatureDetector {
 public:
  ListDetector() : SignatureDetector(memorySignature()) {}
  const std::u16string& baseName() const override { return name_; }
  const std::u16string& variantName() const override { return name_; }
  bool takesProcessList() const override { return true; }
  void clean(ScanContext&, const Finding& finding) override {
    // Findings of another kind make get_if return null and are ignored. The list is copied, so the
    // test can read it after the pass.
    if (const auto* list = std::get_if<ProcessListFinding>(&finding)) lists.push_back(list->processes);
  }
  std::vector<InfectedProcessList> lists;

 private:
  std::u16string name_ = u"Carrier";
};

// Keeps the console as text and terminates one process as soon as the pass reads its first
// module.  (Single-threaded: the toolchain's thread model has no std::mutex.)
class ExitingSink : public ReportSink {
 public:
  // Borrowed from a Carrier, which closes it. Null means there is nothing left to end.
  HANDLE victim = nullptr;
  void showInfo(const char16_t*, int) override {}
  void writeFinding(const char16_t* head, const char16_t* tail, int) override {
    if (head) console_ += head;
    if (tail) console_ += tail;
  }
  void write(const char16_t* text, int) override {
    if (text) console_ += text;
  }
  void scanFinished(int) override {}
  // Narrows each UTF-16 unit to one char, which is enough for the ASCII messages compared here.
  std::string text() const { return std::string(console_.begin(), console_.end()); }
  void setStatus(const char16_t* text, int) override {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (victim && text && std::u16string(text).rfind(u"Scanning module", 0) == 0) {
      TerminateProcess(victim, 0);
      // TerminateProcess returns before the process is gone; the wait makes sure the pass goes on
      // with a process that has really ended.
      WaitForSingleObject(victim, 5000);
      // Cleared so that later module messages do not end it again.
      victim = nullptr;
    }
  }

 private:
  std::u16string console_;
};

// Owns one started process and ends it when the test leaves, also after a failed ASSERT. The
// zeroed info makes the destructor skip a carrier that never started. Pass it by reference, since
// a copy would close the same handles twice.
struct Carrier {
  PROCESS_INFORMATION info{};
  ~Carrier() {
    if (info.hProcess) {
      TerminateProcess(info.hProcess, 0);
      WaitForSingleObject(info.hProcess, 5000);
      CloseHandle(info.hProcess);
      CloseHandle(info.hThread);
    }
  }
};

std::wstring carrierPath() {
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path = self;
  path.resize(path.rfind(L'\\') + 1);
  return path + L"purgant_carrier.exe";
}

// Starts a carrier and waits until it runs (its modules are then all loaded).
bool start(Carrier& carrier, int number) {
  // The process id and the number keep the events of parallel runs and of several carriers apart.
  const std::wstring event =
      L"PurgantCarrierReady-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(number);
  // Created before the process, so the name exists when the carrier starts. Manual reset, so the
  // signal stays set once given.
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, event.c_str());
  std::wstring commandLine = L"\"" + carrierPath() + L"\" " + event;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
  // constant one.
  const BOOL started = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                      &startup, &carrier.info);
  // A failed start skips the wait. After a timeout the process is still in carrier.info and is
  // ended by the destructor.
  const bool ok = started && WaitForSingleObject(ready, 20000) == WAIT_OBJECT_0;
  CloseHandle(ready);
  return ok;
}

TEST(MemoryScannerOnWindows, FindsEveryRunningCarrier) {
  ASSERT_NE(GetFileAttributesW(carrierPath().c_str()), INVALID_FILE_ATTRIBUTES) << "purgant_carrier.exe missing";
  os::Win32Os os;
  Platform platform(os);
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
  ASSERT_TRUE(GetVersionExW(&version));
  const bool win9x = version.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS;
  // The major version alone would not do, since Windows 95, 98 and ME also report 4.
  const bool nt4 = version.dwPlatformId == VER_PLATFORM_WIN32_NT && version.dwMajorVersion == 4;
  std::printf("reported Windows %lu.%lu, platform %lu\n", version.dwMajorVersion, version.dwMinorVersion,
              version.dwPlatformId);
  EXPECT_EQ(platform.isWindows9x(), win9x);
  EXPECT_EQ(platform.isWindowsNT4(), nt4);
  ASSERT_TRUE(platform.processFunctionsAvailable());
  EXPECT_EQ(platform.toolHelp().width, win9x ? os::CharWidth::ansi : os::CharWidth::wide);

  Carrier first, second, leaving;
  ASSERT_TRUE(start(first, 1));
  ASSERT_TRUE(start(second, 2));
  ASSERT_TRUE(start(leaving, 3));

  ExitingSink sink;
  sink.victim = leaving.info.hProcess;
  ControllerParts parts;
  parts.detectors.push_back(std::make_unique<ListDetector>());
  parts.scanners.push_back(std::make_unique<MemoryScanner>(platform));
  ScanController controller(sink, os, std::move(parts));
  // The detector now belongs to the controller, so the test fetches it back from there to read its
  // lists.
  auto& detector = static_cast<ListDetector&>(*controller.detectors().front());
  EXPECT_EQ(controller.scanners().front()->scan(nullptr), ScanResult::normalEnd) << sink.text();

  // The whole pass hands over one list with all processes in it, not one list per process.
  ASSERT_EQ(detector.lists.size(), 1u) << sink.text();
  std::vector<std::uint32_t> found;
  for (const InfectedProcess& p : detector.lists[0].processes) {
    found.push_back(p.processId);
    const std::u16string name = u"purgant_carrier.exe";
    // Compares only the last 19 characters, without regard to case. The size check comes first, so
    // the start of the comparison cannot lie before the path.
    EXPECT_TRUE(p.path.size() >= name.size() &&
                _wcsicmp(reinterpret_cast<const wchar_t*>(p.path.c_str() + p.path.size() - name.size()),
                         L"purgant_carrier.exe") == 0);
  }
  // The third carrier is neither required nor forbidden in the list, because it ends during the
  // pass.
  EXPECT_NE(std::find(found.begin(), found.end(), first.info.dwProcessId), found.end()) << sink.text();
  EXPECT_NE(std::find(found.begin(), found.end(), second.info.dwProcessId), found.end()) << sink.text();
  // This process builds the signature itself and still must not be reported.
  EXPECT_EQ(std::find(found.begin(), found.end(), GetCurrentProcessId()), found.end());
  EXPECT_NE(sink.text().find("Scanning memory... done\r\n"), std::string::npos) << sink.text();
  EXPECT_GT(controller.statistics().processes, 3);
  EXPECT_GT(controller.statistics().memoryKilobytes, 0);
}

}  // namespace
}  // namespace purgant::testing
