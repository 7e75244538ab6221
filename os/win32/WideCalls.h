// The program's wide-character calls, bound once at start-up (os/WideEntryPoints.h).
//
// WideCalls.cpp defines the import slots of the entries of os/WideEntryPoints.inc itself
// (`__imp_CreateFileW`, `__imp__CreateFileW@28` on i686), so every call the program, the
// C++ run-time and the seam make to one of those functions goes through the slot that
// bindWideCalls() fills, and the executable imports none of them from a system library.
// Until the slots are bound they end the process with the binding failure's exit code,
// never a call through a null pointer.
//
// Only a program that links the object library `purgant_wide_calls` gets the slots, and it
// must call bindWideCalls() first thing in its entry point (app/win32/Main.cpp), before the
// run-time library starts: other programs (the Windows-side tests) import the functions
// directly as before.
#pragma once

#include "os/WideEntryPoints.h"

namespace purgant::os::win32 {

// Binds every slot, or none: on failure the slots keep ending the process.
BindResult bindWideCalls();

// The unicows.dll module the last successful bindWideCalls() took the slots from (it stays
// loaded): on the 9x family the place for the program's other wide entry points, found at
// run time (Win32Os::layerForUnicode).  0 on the NT family and before binding.
ModuleHandle boundLayerForUnicode();

}  // namespace purgant::os::win32
