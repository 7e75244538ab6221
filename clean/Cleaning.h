// The cleaning operations a detector's `clean` works with, built once for the program and
// kept for the whole run: file removal and rename, the registry, hosts and INI files,
// process termination, the state they share, and the quarantine that keeps every original
// before it is changed.
//
// Scan-only mode lives here.  The operations themselves know nothing of it; the detectors'
// `clean` (the script's action executor, the built-in handlers) run each change of a step
// through `step`, which leaves it out and ends the step's console line in "skipped (scan
// only)", and end a finding with `removedText`.  So every detector writes the lines of a
// normal run, and no operation is reached that could end a process or touch a file, a
// registry value, the hosts file or an INI file.
#pragma once

#include <string>

#include "base/Messages.h"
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

  bool scanOnly() const { return state.scanOnly; }

  // One cleaning step's change: `change` makes it and answers the message that ends the
  // step's console line (done, failed, ...).  In scan-only mode `change` is not called and
  // the line ends in "skipped (scan only)".
  // A change refused because its journal entry could not be written ends the line in
  // "failed" with that reason, whatever `change` answers.
  template <class Change>
  const std::u16string& step(Change&& change) {
    if (state.scanOnly) return message(MessageId::skippedScanOnly);
    const int refusedBefore = quarantine.refusedChanges();
    const MessageId result = change();
    return message(quarantine.refusedChanges() != refusedBefore ? MessageId::failedNotRecorded : result);
  }
  // A step of registry changes: as `step`, but in scan-only mode `change` runs with the
  // registry in preview (Registry::setPreview), so that every change it would make is looked
  // up and recorded as skipped ("scan only") while nothing changes.
  template <class Change>
  const std::u16string& registryStep(Change&& change) {
    if (!state.scanOnly) return step(std::forward<Change>(change));
    registry.setPreview(true);
    change();
    registry.setPreview(false);
    return message(MessageId::skippedScanOnly);
  }
  // The end of a finding's last line: `removed` (" was successfully removed."), or in
  // scan-only mode " was not removed (scan only)."
  const std::u16string& removedText(MessageId removed) const {
    return message(state.scanOnly ? MessageId::notRemovedScanOnly : removed);
  }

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
