// The cleaning operations a detector's `clean` works with, built once for the program and
// kept for the whole run: file removal and rename, the registry, hosts and INI files,
// process termination, and the state they share.
#pragma once

#include "clean/CleaningState.h"
#include "clean/FileRemoval.h"
#include "clean/HostsIni.h"
#include "clean/ProcessTermination.h"
#include "clean/Registry.h"
#include "control/Folders.h"

namespace purgant {

struct Cleaning {
  explicit Cleaning(Folders& folders)
      : folders(folders),
        os(folders.os()),
        files(folders, state),
        registry(folders.os()),
        hostsIni(folders),
        processes(folders.platform()) {}
  Cleaning(const Cleaning&) = delete;
  Cleaning& operator=(const Cleaning&) = delete;

  Folders& folders;
  os::Os& os;
  CleaningState state;
  FileRemoval files;
  Registry registry;
  HostsIni hostsIni;
  ProcessTermination processes;
};

}  // namespace purgant
