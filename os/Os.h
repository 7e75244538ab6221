// The one seam between the portable core and the operating system.
//
// The core (engine/, control/, scan/, script/, clean/, handlers/, the portable parts of
// app/) never includes <windows.h>; it reaches the system through an `Os`.  Three
// implementations stand behind it:
//   os/win32/  the real Win32 API (thin: one call per operation, no logic);
//   os/fake/   an in-memory Windows for native tests (files with attributes and streams,
//              registry, processes with module images, a settable version);
//   os/host/   the host's own (POSIX) file system under drive letters, for native runs.
#pragma once

#include "os/FileApi.h"
#include "os/ProcessApi.h"
#include "os/RegistryApi.h"
#include "os/SystemApi.h"

namespace purgant::os {

class Os : public SystemApi, public FileApi, public ProcessApi, public RegistryApi {
 public:
  ~Os() override = default;
};

// The process-wide seam that PlatformServices and the application use.  The program's
// entry point installs the Win32 implementation; tests install a fake before building
// anything that asks for it.
Os& current();
void install(Os* os);

}  // namespace purgant::os
