#include "offline/JsonReport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/Text.h"
#include "offline/Output.h"
#include "os/ntfs/NtfsFiles.h"

namespace purgant::offline {

namespace {

using json = nlohmann::ordered_json;

// An action of the record as one change of the offline section.
json changeJson(const ActionItem& action, const app::PathText& hostPath) {
  // A registry action's path is a key, not a file on the volume, so it is written as it stands;
  // other paths go through hostPath. The flag also tells a finished "changed" from "rewritten".
  const bool registry = isRegistryAction(action.kind);
  const char* change = "failed";
  switch (action.outcome) {
    case ActionOutcome::done:
      change = action.kind == ActionKind::remove   ? "removed"
               : action.kind == ActionKind::rename ? "renamed"
               : registry                          ? "changed"
                                                   : "rewritten";
      break;
    case ActionOutcome::failed: change = "failed"; break;
    case ActionOutcome::scheduled: change = "scheduled"; break;
    case ActionOutcome::skipped: change = "skipped"; break;
    case ActionOutcome::notAppliedOffline: change = "not applied offline"; break;
    case ActionOutcome::notApplied: change = "not applied"; break;
  }
  json out = {{"change", change}, {"path", registry ? toValidUtf8(action.path) : hostPath(action.path)}};
  out["step"] = stepText(action, hostPath);
  if (action.kind == ActionKind::rename) out["detail"] = hostPath(action.newPath);
  if (!action.value.empty()) out["value"] = toValidUtf8(action.value);
  // Hives are files, so they get host names even when the action's own path is a registry key.
  if (!action.hives.empty()) {
    json hives = json::array();
    for (const std::u16string& hive : action.hives) hives.push_back(hostPath(hive));
    out["hives"] = std::move(hives);
  }
  if (!action.text.empty()) out["text"] = toValidUtf8(action.text);
  if (!action.reason.empty()) out["reason"] = action.reason;
  return out;
}

std::u16string hostName() {
  // One byte less than the buffer is offered, so the zeroed last byte still ends a name that
  // gethostname cut off without a terminator.
  char name[256] = {};
  return ::gethostname(name, sizeof name - 1) == 0 ? host::fromHostName(name) : u"";
}

// What the walk left out by rule (links, special files, loops) in the report's list: a link
// as a reparse point, as Windows calls its links.  The scan's record has the items the walk
// could not read, with their error code, but not these; what it says of such a path (its
// stream list could not be read) follows from the rule and gives way to it.
void addLeftOutByRule(json& notScanned, const std::vector<host::NotScanned>& items) {
  std::vector<std::pair<std::string, const char*>> ruled;  // in the order met, each path once
  std::set<std::string> paths;
  for (const host::NotScanned& item : items) {
    // An item with an error never enters the set, so the scan's own entry for that path stays in
    // the list below, unless the same path also came with error 0.
    if (item.error != 0 || !paths.insert(item.path).second) continue;
    const bool link = item.reason == host::kLinkNotScanned || item.reason == ntfs::kReparseNotFollowed;
    const bool folder = item.reason == host::kLoopNotScanned || item.reason == ntfs::kFolderCycle ||
                        item.reason.starts_with(kPartitionNotScanned);
    ruled.emplace_back(item.path, link ? "reparsePoint" : folder ? "folder" : "file");
  }
  // Both members must already be in the document: ordered_json keeps its members in a vector, so
  // adding one here could leave the other reference dangling. The count of each kind used must
  // exist too, since get on a null value throws.
  json& counts = notScanned["counts"];
  json& listed = notScanned["items"];
  // Each scan entry for a ruled path lowers the count of its own kind as it goes, and the rule's
  // entry raises its kind afterwards. A link the scan listed as "file" thus takes one from "file"
  // and adds one to "reparsePoint", and counts and list stay in step. erase already returns the
  // next element, so only a kept entry advances the iterator.
  for (auto it = listed.begin(); it != listed.end();) {
    if (!it->contains("path") || !paths.contains((*it)["path"].get<std::string>())) {
      ++it;
      continue;
    }
    json& count = counts[(*it)["kind"].get<std::string>()];
    count = count.get<std::size_t>() - 1;
    it = listed.erase(it);
  }
  for (const auto& [path, kind] : ruled) {
    counts[kind] = counts[kind].get<std::size_t>() + 1;
    listed.push_back({{"kind", kind}, {"path", path}, {"error", 0}});
  }
}

json offlineSection(const RunReport& r, const ScanStatistics* scan, const app::PathText& hostPath) {
  json drives = json::array();
  for (const DriveMapping& d : r.drives) drives.push_back({{"drive", std::string{d.letter, ':'}}, {"path", d.path}});
  json cleaning = json::array();
  const std::vector<CleanedFinding> findings =
      scan ? cleanedFindings(scan->record, r.options.clean) : std::vector<CleanedFinding>{};
  // The index also counts findings without an outcome, which get no entry: when finding 0 has none
  // and finding 1 has one, the single entry says 1.
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const CleanedFinding& f = findings[i];
    if (f.outcome.empty()) continue;
    json changes = json::array();
    for (const ActionItem& action : f.changes) changes.push_back(changeJson(action, hostPath));
    cleaning.push_back({{"finding", i}, {"outcome", f.outcome}, {"changes", std::move(changes)}});
  }
  const CleaningCounts counts = cleaningCounts(findings);
  json out;
  out["paths"] = r.options.paths;
  out["clean"] = r.options.clean;
  out["quarantine"] = r.options.quarantine ? json(*r.options.quarantine) : json(nullptr);
  out["windowsFolder"] = r.windowsFolder.empty() ? json(nullptr) : json(r.windowsFolder);
  out["drives"] = std::move(drives);
  out["megabytesRead"] = scan ? megabytesRead(*scan) : 0.0;
  out["seconds"] = scan ? scan->fileScanMilliseconds / 1000 : 0.0;
  out["cleaning"] = std::move(cleaning);
  json leftOut = json::array();
  // Unlike the common list's additions, this one takes the items with an error too and appends the
  // system's message to the reason, such as "Permission denied" for error 13 on Linux.
  for (const host::NotScanned& item : r.notScanned) {
    json entry = {{"path", item.path}, {"reason", item.reason}};
    if (item.error != 0) entry["reason"] = item.reason + ": " + std::strerror(item.error);
    leftOut.push_back(std::move(entry));
  }
  out["notScanned"] = std::move(leftOut);
  out["removedOrRepaired"] = counts.removedOrRepaired;
  out["notAppliedOffline"] = counts.notApplied;
  out["error"] = r.error.empty() ? json(nullptr) : json(r.error);
  return out;
}

}  // namespace

std::string jsonReport(const RunReport& r, const ScanStatistics* scan, const app::PathText& hostPath) {
  app::RunReport run;
  run.program = u"purgant-scan";
  run.version = widen(PURGANT_VERSION);
  run.build = widen(__DATE__ " " __TIME__);
  run.started = r.started;
  run.ended = r.ended;
  run.commandLine = host::fromHostName(r.commandLine);
  // Nothing waits for a click and nothing restarts a system; there is no log file.
  run.options.silent = 1;
  run.options.noReboot = 1;
  if (r.options.json) run.options.jsonFileName = host::fromHostName(*r.options.json);
  run.hostName = hostName();
  run.scans = scan ? 1 : 0;
  if (scan) run.scanCode = 0;
  run.exitCode = r.exitCode;
  json report = app::reportDocument(run, scan, hostPath);
  addLeftOutByRule(report["notScanned"], r.notScanned);
  report["offline"] = offlineSection(r, scan, hostPath);
  return app::reportText(report);
}

bool writeJsonReport(const std::string& text, const std::string& path, std::string& error) {
  // Through a temporary made new beside the report (never a file, link or pipe that is
  // there), with a short name ("~pg1.tmp", the next number when taken), flushed and renamed
  // over the report; removed on every way out but success.
  const std::size_t slash = path.rfind('/');
  const std::string beside = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string temporary;
  int fd = -1;
  for (int n = 1; n < 100 && fd < 0; ++n) {
    temporary = beside + "~pg" + std::to_string(n) + ".tmp";
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  int failure = 0;
  for (std::size_t done = 0; done < text.size() && failure == 0;) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      failure = n == 0 ? EIO : errno;
    }
  }
  if (failure == 0 && ::fsync(fd) != 0) failure = errno;
  if (::close(fd) != 0 && failure == 0) failure = errno;
  if (failure == 0 && std::rename(temporary.c_str(), path.c_str()) != 0) failure = errno;
  if (failure != 0) {
    error = std::strerror(failure);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace purgant::offline
