// The entry function of a fuzz target (fuzz/<name>_fuzz.cpp).  A native test program that
// links one target beside its tests replays inputs through it: tests/fuzz replays every
// target's committed inputs (and, for some, inputs generated in code), and an area's tests
// may replay inputs they build.  The target aborts, or a sanitizer reports, when an input
// breaks a property that it checks; otherwise it returns 0.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// The linked target's name, as in fuzz/<target>_fuzz.cpp: defined in the tests/fuzz programs
// only, which name their tests after it.
extern const char kFuzzTarget[];
