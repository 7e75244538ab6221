// What the main window asks the system about itself: the host's name and address, and the
// program's own file version.  Both libraries are loaded from the system directory.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "os/Os.h"

namespace purgant::app {

struct HostInfo {
  std::string name;                       // 8-bit, the system code page; empty when unknown
  std::array<std::uint8_t, 4> address{};  // 0.0.0.0 when no address was found
};

// The host name and first address through WS2_32.DLL, loaded at run time.
HostInfo lookUpHost(os::Os& os);

// The FileVersion text of the program's own version resource; empty without one.
std::u16string ownFileVersion(os::Os& os);

}  // namespace purgant::app
