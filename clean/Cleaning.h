// The cleaning operations a detector's `clean` works with, built once for the program and
// kept for the whole run: file removal and rename, the registry, hosts and INI files,
// process termination, the state they share, and the quarantine that keeps every original
// before it is changed.
#pragma once

#include "clean/CleaningState.h"
#include "clean/FileRemoval.h"
#include "clean/HostsIni.h"
#include "clean/ProcessTermination.h"
#include "clean/Quarantine.h"
#include "clean/Registry.h"
#include "control/Folders.h"

namespace purgant {

struct Cleaning {
  explicit Cleaning(Folders& folders)
      : folders(folders),
        os(folders.os()),
        quarantine(folders),
        files(folders, state, quarantine),
        registry(folders.os(), quarantine),
        hostsIni(folders, quarantine),
        processes(folders.platform()) {}
  Cleaning(const Cleaning&) = delete;
  Cleaning& operator=(const Cleaning&) = delete;

  Folders& folders;
  os::Os& os;
  CleaningState state;
  Quarantine quarantine;
  FileRemoval files;
  Registry registry;
  HostsIni hostsIni;
  ProcessTermination processes;
};

}  // namespace purgant
