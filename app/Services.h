// What the program builds once at start-up and keeps until it ends: the Windows it runs on
// (version and loaded entry points, released at the end), the folder queries and the
// cleaning operations with their run-wide state (the files already handled, whether a
// restart is needed).  Scanners and detectors are built on them.
#pragma once

#include "clean/Cleaning.h"
#include "control/Folders.h"
#include "control/Platform.h"

namespace purgant {

struct Services {
  explicit Services(os::Os& os) : platform(os), folders(platform), cleaning(folders) {}
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  Platform platform;
  Folders folders;
  Cleaning cleaning;
};

}  // namespace purgant
