// The malware description script as built into the program (resources/malware.script):
// UTF-16LE with a byte-order mark.  The Windows build carries the same bytes as resource
// SCRIPTFILE 161; native runs and tests install them into the in-memory Windows.
#pragma once

#include <cstdint>
#include <span>

namespace purgant {

std::span<const std::uint8_t> embeddedScript();

}  // namespace purgant
