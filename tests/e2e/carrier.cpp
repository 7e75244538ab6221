// A stand-in for an infected program in the end-to-end tests: it only waits to be ended.
// The tests copy it and write a forged signature into the slot below (after its marker), so
// that the copy's image in memory carries the signature while the program stays harmless.
// It ends by itself after two minutes, so a failed test leaves nothing running for long.
#include <windows.h>

extern "C" {
// Marker (24 bytes), then room for one signature of up to 4,072 bytes.
__attribute__((used)) volatile unsigned char purgantCarrierSlot[4096] = "PURGANT-CARRIER-SLOT-v1";
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  unsigned sum = 0;
  for (unsigned i = 0; i < sizeof purgantCarrierSlot; ++i) sum += purgantCarrierSlot[i];
  Sleep(120000);
  return static_cast<int>(sum & 1);
}
