/*
 * Lists the recorded quarantine runs, or picks one by name or as the latest and replays its
 * journal through Restore. Progress goes out line by line through `say`, and the return value is
 * the process exit code. An empty `which` only lists, and scan-only mode walks the chosen journal
 * without putting anything back. The journal callback fills the counters that the closing summary
 * and the exit code rely on.
 */
#include "app/RestoreCommand.h"

#include "app/ExitCode.h"
#include "base/Format.h"
#include "base/Text.h"
#include "clean/Restore.h"

namespace purgant::app {

int runRestoreCommand(Cleaning& cleaning, std::u16string_view which,
                      const std::function<void(const std::u16string&)>& say) {
  const auto store = cleaning.quarantine.storeFolder();
  Restore restore(cleaning);
  // `chosen` below points into this list, so it must stay alive and unchanged until the end of the
  // function.
  const auto runs = restore.listRuns();
  if (which.empty()) {
    if (runs.empty()) {
      // Having nothing to list is no error, unlike asking for a run that is not there.
      say(message(MessageId::restoreNoRuns));
      return toInt(ExitCode::clean);
    }
    say(format(message(MessageId::restoreRunsHeading), {store.value_or(u"")}));
    for (const QuarantineRun& run : runs) {
      say(format(message(MessageId::restoreRunLine), {consoleText(run.name), consoleText(widen(run.started)), run.changes}));
    }
    return toInt(ExitCode::clean);
  }

  const QuarantineRun* chosen = nullptr;
  if (equalsNoCase(which, u"LAST")) {
    chosen = lastRun(runs);
  } else {
    for (const QuarantineRun& run : runs) {
      // The comparison ignores case, and the loop goes on after a match, so a later match would
      // replace an earlier one.
      if (equalsNoCase(run.name, which)) chosen = &run;
    }
  }
  if (!chosen) {
    say(format(message(MessageId::restoreRunNotFound), {consoleText(which)}));
    return toInt(ExitCode::noSuchRun);
  }

  say(format(message(MessageId::restoreStarting), {consoleText(chosen->name), chosen->changes}));
  // With /SCANONLY the run's changes are only listed: nothing is put back.
  const bool listOnly = cleaning.scanOnly();
  // Must be set before restoreJournal runs, since that call does the work.
  restore.listOnly(listOnly);
  int restoredCount = 0, skippedCount = 0, listedCount = 0;
  const auto items = restore.restoreJournal(
      chosen->folder + u"\\" + std::u16string(kJournalFileName), [&](const RestoredItem& item) {
        const std::u16string kind = widen(changeKindName(item.kind));
        if (listOnly) {
          ++listedCount;
          say(format(message(MessageId::restoreItemWouldRestore), {kind, consoleText(item.location)}));
        } else if (item.restored) {
          ++restoredCount;
          say(format(message(MessageId::restoreItemRestored), {kind, consoleText(item.location)}));
        } else {
          ++skippedCount;
          say(format(message(MessageId::restoreItemSkipped), {kind, consoleText(item.location), message(item.reason)}));
        }
        // These notes follow the item's own line and add to it; they do not change the counts.
        if (item.pending) say(message(MessageId::restoreItemWasPending));
        if (item.keptAs > 0) say(format(message(MessageId::restoreItemKeptWhatStood), {item.keptAs}));
      });
  // No result means the journal could not be used. The user gets the same message and code as for
  // an unknown run, although the starting line has already been shown.
  if (!items) {
    say(format(message(MessageId::restoreRunNotFound), {consoleText(which)}));
    return toInt(ExitCode::noSuchRun);
  }
  if (listOnly) {
    say(format(message(MessageId::restoreSummaryScanOnly), {listedCount}));
    return toInt(ExitCode::clean);
  }
  say(format(message(MessageId::restoreSummary), {restoredCount, skippedCount}));
  // One skipped item is enough: 5 restored and 1 skipped ends with 3, while a journal without
  // items ends with 0.
  return skippedCount == 0 ? toInt(ExitCode::clean) : toInt(ExitCode::someNotRestored);
}

}  // namespace purgant::app
