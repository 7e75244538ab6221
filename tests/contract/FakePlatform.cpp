// The contract tests' platform natively: a fresh in-memory Windows per test, with a running
// process shaped like a test program (its executable and KERNEL32.DLL loaded).
#include "ContractTest.h"
#include "os/fake/FakeWindows.h"

namespace purgant::contract {
namespace {

constexpr std::uint32_t kProcessId = 1234;
const char16_t kExePath[] = u"C:\\TEMP\\contract_tests.exe";

std::vector<std::uint8_t> imageStartingWithMz(std::size_t size) {
  std::vector<std::uint8_t> image(size);
  image[0] = 'M';
  image[1] = 'Z';
  return image;
}

class FakePlatform : public ContractPlatform {
 public:
  FakePlatform() {
    windows_.addDirectory(u"C:\\TEMP\\contract");
    windows_.addProcess(kProcessId, {fake::FakeModule{kExePath, 0x400000, 0, imageStartingWithMz(0x2000)},
                                     fake::FakeModule{u"C:\\WINDOWS\\system32\\kernel32.dll", 0x7C800000, 0,
                                                      imageStartingWithMz(0x1000)}});
  }
  os::Os& os() override { return windows_; }
  std::u16string scratchFolder() override { return u"C:\\TEMP\\contract"; }
  std::u16string scratchKey() override { return u"Software\\PurgantContract"; }
  RunningProcess runningProcess() override { return RunningProcess{kProcessId, kExePath}; }

 private:
  fake::FakeWindows windows_;
};

}  // namespace

std::unique_ptr<ContractPlatform> makeContractPlatform() { return std::make_unique<FakePlatform>(); }

}  // namespace purgant::contract
