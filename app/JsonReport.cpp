/*
 * Turns a run's facts and the last scan's counters and record into one ordered JSON document,
 * serialises it, and puts the text on disk by way of a temporary file. reportDocument is the
 * centre: it settles how paths are written, passes that function to the builders for findings,
 * actions and unscanned items, and moves the fragments they return into the report. Keys appear in
 * the order they are assigned, so moving an assignment changes the report's layout. No state is
 * kept between calls, and building, serialising and writing are separate steps, so a caller can
 * add to the document before it becomes text.
 */
#include "app/JsonReport.h"

#include <nlohmann/json.hpp>

#include "base/Format.h"
#include "base/Text.h"

namespace purgant::app {
namespace {

using nlohmann::ordered_json;

// An unset text becomes JSON null, while one that is set but empty stays an empty string, so a
// reader can tell the two apart.
ordered_json optionalText(const std::optional<std::u16string>& text) {
  return text ? ordered_json(toValidUtf8(*text)) : ordered_json(nullptr);
}

// The strings belong to the report's format and must stay the same if an enumerator is renamed.
// The switch has no default case, which lets a compiler warn about an enumerator added without a
// name.
const char* actionName(ActionKind kind) {
  switch (kind) {
    case ActionKind::remove: return "remove";
    case ActionKind::rename: return "rename";
    case ActionKind::terminate: return "terminate";
    case ActionKind::repair: return "repair";
    case ActionKind::rewrite: return "rewrite";
    case ActionKind::deleteRegistryValue: return "deleteRegistryValue";
    case ActionKind::setRegistryValue: return "setRegistryValue";
    case ActionKind::deleteRegistryKey: return "deleteRegistryKey";
    case ActionKind::createRegistryKey: return "createRegistryKey";
    case ActionKind::searchRegistryKey: return "searchRegistryKey";
  }
  return "remove";
}

// A value outside the cases reads as "failed", so an unknown outcome is not reported as a success.
const char* outcomeName(ActionOutcome outcome) {
  switch (outcome) {
    case ActionOutcome::done: return "done";
    case ActionOutcome::failed: return "failed";
    case ActionOutcome::scheduled: return "scheduled";
    case ActionOutcome::skipped: return "skipped";
    case ActionOutcome::notAppliedOffline: return "notAppliedOffline";
    case ActionOutcome::notApplied: return "notApplied";
  }
  return "failed";
}

// Indexed by the numeric value of NotScannedKind, so the names must keep the enumerators' order. A
// kind added without a name still compiles and leaves a null pointer at the end of the array.
constexpr std::array<const char*, kNotScannedKinds> kNotScannedNames = {"file",    "folder",  "reparsePoint",
                                                                        "streams", "process", "module"};

const char* platformName(std::uint32_t platformId) {
  if (platformId == os::kPlatformNt) return "nt";
  if (platformId == os::kPlatformWin9x) return "9x";
  return "other";
}

// A process id of 0 marks a finding in a file. With any other id the same `path` field holds the
// module, and `image` is written beside it, so a process finding has "image" and "module" but no
// "path".
ordered_json findingJson(const FindingItem& finding, const PathText& path) {
  ordered_json out;
  out["detector"] = toValidUtf8(finding.detector);
  if (finding.processId == 0) {
    out["kind"] = "file";
    out["path"] = path(finding.path);
  } else {
    out["kind"] = "process";
    out["processId"] = finding.processId;
    out["image"] = path(finding.image);
    out["module"] = path(finding.path);
  }
  return out;
}

// "<run folder>#<id>": the folder is a path like any other.
ordered_json quarantineJson(const std::optional<std::u16string>& reference, const PathText& path) {
  if (!reference) return nullptr;
  // The last '#' is the separator, because the folder may contain one itself: "C:\Q#1\run#7"
  // splits into "C:\Q#1\run" and "#7". Only the folder goes through the path function; the '#'
  // stays with the id.
  const std::size_t hash = reference->rfind(u'#');
  if (hash == std::u16string::npos) return path(*reference);
  return path(reference->substr(0, hash)) + toValidUtf8(std::u16string_view(*reference).substr(hash));
}

// The kind decides which keys appear: a process id for a termination, key and search details for
// registry actions, a path for the rest. "finding" and "quarantine" are present for each kind, as
// null when there is nothing to refer to.
ordered_json actionJson(const ActionItem& action, const PathText& path) {
  ordered_json out;
  out["finding"] = action.finding ? ordered_json(*action.finding) : ordered_json(nullptr);
  out["action"] = actionName(action.kind);
  out["outcome"] = outcomeName(action.outcome);
  if (action.kind == ActionKind::terminate) {
    out["processId"] = action.processId;
  } else if (isRegistryAction(action.kind)) {
    // A registry key is no path of the file system.
    out["key"] = toValidUtf8(action.path);
    if (action.kind == ActionKind::deleteRegistryValue || action.kind == ActionKind::setRegistryValue) {
      out["value"] = toValidUtf8(action.value);
    }
    if (action.kind == ActionKind::searchRegistryKey) out["text"] = toValidUtf8(action.text);
    // Unlike the key above, the hives are written through the path function, so a caller's own way
    // of writing paths applies to them. The list is left out when empty.
    if (!action.hives.empty()) {
      ordered_json hives = ordered_json::array();
      for (const std::u16string& hive : action.hives) hives.push_back(path(hive));
      out["hives"] = std::move(hives);
    }
  } else {
    out["path"] = path(action.path);
  }
  // A rename has already received "path" in the last branch above; this adds the name it was
  // given.
  if (action.kind == ActionKind::rename) out["newPath"] = path(action.newPath);
  if (!action.reason.empty()) out["reason"] = action.reason;
  out["quarantine"] = quarantineJson(action.quarantine, path);
  return out;
}

// Counts and items come from separate places in the record, and the item list can be shorter than
// the counts say. With 1200 counted and 1000 listed, "truncated" is true. Each kind gets a count,
// even when it is 0.
ordered_json notScannedJson(const ScanRecord& record, const PathText& path) {
  ordered_json counts = ordered_json::object();
  std::size_t total = 0;
  for (std::size_t k = 0; k < kNotScannedKinds; ++k) {
    const std::size_t n = record.notScannedCount(static_cast<NotScannedKind>(k));
    counts[kNotScannedNames[k]] = n;
    total += n;
  }
  ordered_json items = ordered_json::array();
  for (const NotScannedItem& item : record.notScanned()) {
    ordered_json entry;
    entry["kind"] = kNotScannedNames[static_cast<std::size_t>(item.kind)];
    const bool inMemory = item.kind == NotScannedKind::process || item.kind == NotScannedKind::module;
    if (inMemory) {
      entry["processId"] = item.processId;
      // A process is recorded by name, which is no path and so bypasses the path function; a
      // module is recorded by its path.
      entry[item.kind == NotScannedKind::process ? "name" : "module"] =
          item.kind == NotScannedKind::process ? toValidUtf8(item.path) : path(item.path);
    } else {
      entry["path"] = path(item.path);
    }
    entry["error"] = item.error;
    items.push_back(std::move(entry));
  }
  ordered_json out;
  out["counts"] = std::move(counts);
  // This must come before the move in the next line: a moved-from JSON value is null with size 0,
  // and the comparison would then report a truncated list whenever anything was counted.
  out["truncated"] = items.size() < total;
  out["items"] = std::move(items);
  return out;
}

ordered_json summaryJson(const ScanStatistics& s) {
  ordered_json out;
  out["directories"] = s.directories;
  out["files"] = s.files;
  out["streams"] = s.streams;
  out["processes"] = s.processes;
  out["modules"] = s.modules;
  out["infectedFiles"] = s.infectedFiles;
  out["infectedProcesses"] = s.infectedProcesses;
  out["repairedOrRemovedFiles"] = s.repairedOrRemovedFiles;
  out["renamedFiles"] = s.renamedFiles;
  // The counter is read with load() to get a plain number for the document.
  out["terminatedProcesses"] = s.terminatedProcesses.load();
  // Seconds are derived from milliseconds, so 2500 becomes 2.5; the throughput function is given
  // the milliseconds themselves.
  out["memoryScanSeconds"] = s.memoryScanMilliseconds * 0.001;
  out["memoryThroughputKBps"] = ScanStatistics::throughput(s.memoryKilobytes, s.memoryScanMilliseconds);
  out["fileScanSeconds"] = s.fileScanMilliseconds * 0.001;
  out["fileThroughputKBps"] = ScanStatistics::throughput(s.fileKilobytes, s.fileScanMilliseconds);
  return out;
}

ordered_json textList(const std::vector<std::u16string>& texts) {
  // Starts as an array because a default JSON value is null; an empty list must come out as [].
  ordered_json out = ordered_json::array();
  for (const auto& text : texts) out.push_back(toValidUtf8(text));
  return out;
}

}  // namespace

// Zero padding gives each field a fixed width, so that times with four-digit years sort correctly
// as text: 5 March 2026, 9:07:02 becomes "2026-03-05T09:07:02".
std::string isoTime(const os::LocalTime& t) {
  return toUtf8(format(u"%04d-%02d-%02dT%02d:%02d:%02d", {t.year, t.month, t.day, t.hour, t.minute, t.second}));
}

ordered_json reportDocument(const RunReport& run, const ScanStatistics* scan, const PathText& pathText) {
  // Calling an empty std::function throws, so a caller that passes none gets the plain UTF-8
  // conversion here, before any builder uses it.
  const PathText path = pathText ? pathText : [](const std::u16string& text) { return toValidUtf8(text); };
  ordered_json report;
  report["program"] = {
      {"name", toValidUtf8(run.program)}, {"version", toValidUtf8(run.version)}, {"build", toValidUtf8(run.build)}};
  report["started"] = isoTime(run.started);
  report["ended"] = isoTime(run.ended);

  const RunOptions& o = run.options;
  ordered_json options;
  options["commandLine"] = toValidUtf8(run.commandLine);
  options["silent"] = o.silent != 0;
  options["noReboot"] = o.noReboot != 0;
  options["log"] = o.logEnabled ? ordered_json(toValidUtf8(o.logFileName)) : ordered_json(nullptr);
  options["appendLog"] = o.appendLog != 0;
  options["json"] = optionalText(o.jsonFileName);
  // These are the drives the user named, null when none were; the top-level "drives" further down
  // comes from the scan's own record.
  options["drives"] = run.namedDrives ? textList(*run.namedDrives) : ordered_json(nullptr);
  report["options"] = std::move(options);

  ordered_json host;
  host["name"] = toValidUtf8(run.hostName);
  // Each byte is widened to unsigned so that it reaches %d as a number. Without an address the key
  // stays, as null.
  host["address"] =
      run.address
          ? ordered_json(toUtf8(format(u"%d.%d.%d.%d", {unsigned{(*run.address)[0]}, unsigned{(*run.address)[1]},
                                                        unsigned{(*run.address)[2]}, unsigned{(*run.address)[3]}})))
          : ordered_json(nullptr);
  report["host"] = std::move(host);
  if (run.windows) {
    report["windows"] = {{"major", run.windows->major},
                         {"minor", run.windows->minor},
                         {"build", run.windows->build},
                         {"platform", platformName(run.windows->platformId)}};
  } else {
    report["windows"] = nullptr;
  }

  const ScanRecord* record = scan ? &scan->record : nullptr;
  report["drives"] = record ? textList(record->drives()) : ordered_json::array();
  ordered_json findings = ordered_json::array();
  ordered_json actions = ordered_json::array();
  if (record) {
    for (const FindingItem& finding : record->findings()) findings.push_back(findingJson(finding, path));
    for (const ActionItem& action : record->actions()) actions.push_back(actionJson(action, path));
  }
  report["findings"] = std::move(findings);
  report["actions"] = std::move(actions);
  // Without a scan a default record goes through the same builder, so "notScanned" keeps its usual
  // keys; "summary" becomes null instead.
  report["notScanned"] = record ? notScannedJson(*record, path) : notScannedJson(ScanRecord{}, path);
  report["summary"] = scan ? summaryJson(*scan) : ordered_json(nullptr);

  ordered_json result;
  result["scans"] = run.scans;
  // Null means that no scan result exists, which differs from a scan that ended with code 0.
  result["scanCode"] = run.scanCode ? ordered_json(*run.scanCode) : ordered_json(nullptr);
  result["exitCode"] = run.exitCode;
  result["rebootNeeded"] = run.rebootNeeded;
  result["unrecordedChanges"] = run.unrecordedChanges;
  result["storeNotices"] = textList(run.storeNotices);
  report["result"] = std::move(result);

  ordered_json log;
  log["path"] = optionalText(run.log.path);
  log["written"] = run.log.written;
  log["fallback"] = optionalText(run.log.fallback);
  report["log"] = std::move(log);
  return report;
}

std::string reportText(const ordered_json& document) {
  return document.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

std::string jsonReport(const RunReport& run, const ScanStatistics* scan) {
  return reportText(reportDocument(run, scan));
}

bool writeJsonReport(os::FileApi& files, const std::u16string& path, std::string_view text) {
  // The temporary file sits in the target's folder, so the rename stays on one volume.
  const std::u16string temporary = path + u".tmp";
  const os::Handle file = files.openFile(temporary, os::OpenMode::createAlways);
  if (file == os::kNoHandle) return false;
  // A short write counts as a failure, and the flush is tried only after a full write, so an
  // incomplete file is not moved over the old report.
  const bool written =
      files.write(file, text.data(), text.size()) == static_cast<std::int64_t>(text.size()) && files.flush(file);
  // Closed on success and failure alike, and before the move, since an open handle can keep
  // Windows from renaming the file.
  files.closeFile(file);
  if (written && files.moveFileEx(temporary, &path, os::MOVEFILE_REPLACE_EXISTING | os::MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  // Windows 95/98/ME have only a stub of MoveFileExW: the old report goes first and the new
  // one takes its name (not atomic there).
  if (written && files.getLastError() == os::ERROR_CALL_NOT_IMPLEMENTED) {
    // A read-only report could not be deleted, so its attributes are cleared first. Both results
    // are ignored because there may be no old report; moveFile then decides.
    files.setFileAttributes(path, os::FILE_ATTRIBUTE_NORMAL);
    files.deleteFile(path);
    if (files.moveFile(temporary, path)) return true;
  }
  files.deleteFile(temporary);
  return false;
}

}  // namespace purgant::app
