// A harmless stand-in for malware in the Windows-side tests of the memory scanner.  Its
// image holds the test signature in read-only data, next to an ASCII marker that says what
// it is; it signals the event named on its command line once it runs, then sleeps until it
// is terminated.
#include <windows.h>

#include "tests/win32/CarrierSignature.h"

extern "C" {
__attribute__((used)) const char kCarrierMarker[] = "PURGANT TEST CARRIER - NOT MALWARE";
__attribute__((used)) const std::array<std::uint8_t, 64> kCarrierBytes =
    purgant::testing::carrierSignature(purgant::testing::kCarrierSeed);
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR commandLine, int) {
  // Touch the data so that nothing can drop it.
  volatile unsigned sum = 0;
  for (std::uint8_t b : kCarrierBytes) sum = sum + b;
  sum = sum + static_cast<unsigned char>(kCarrierMarker[0]);
  if (commandLine && *commandLine) {
    if (HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, commandLine)) {
      SetEvent(ready);
      CloseHandle(ready);
    }
  }
  Sleep(INFINITE);
  return 0;
}
