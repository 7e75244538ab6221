#include "offline/JsonReport.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

namespace purgant::offline {

namespace {

using host::OfflineChange;
// Keys in the order written, so that the report reads top-down.
using json = nlohmann::ordered_json;

const char* actionOf(OfflineChange::Kind kind) {
  switch (kind) {
    case OfflineChange::Kind::removed: return "remove";
    case OfflineChange::Kind::renamed: return "rename";
    case OfflineChange::Kind::rewritten: return "rewrite";
    case OfflineChange::Kind::notApplied: return "windows-only";
    case OfflineChange::Kind::message: return "message";
  }
  return "other";
}

std::string hostName() {
  char name[256] = {};
  return ::gethostname(name, sizeof name - 1) == 0 ? name : "";
}

}  // namespace

std::string jsonReport(const RunReport& r) {
  json findings = json::array();
  json actions = json::array();
  std::size_t notApplied = 0, cleaned = 0;
  for (std::size_t i = 0; i < r.findings.size(); ++i) {
    const Finding& f = r.findings[i];
    findings.push_back({{"detector", f.name}, {"kind", "file"}, {"path", f.path}});
    if (f.outcome.empty()) continue;
    const bool done = f.outcome != "not removed";
    cleaned += done ? 1 : 0;
    actions.push_back({{"finding", i},
                       {"action", f.outcome == "repaired" ? "repair" : "remove"},
                       {"target", f.path},
                       {"outcome", done ? "done" : "failed"}});
    for (const OfflineChange& c : f.changes) {
      json action = {{"finding", i}, {"action", actionOf(c.kind)}, {"target", c.path}};
      if (c.kind == OfflineChange::Kind::notApplied) {
        action["outcome"] = "not applied offline";
        action["detail"] = c.detail;
        ++notApplied;
      } else {
        action["outcome"] = "done";
        if (!c.detail.empty()) action["detail"] = c.detail;
      }
      actions.push_back(std::move(action));
    }
  }
  json notScanned = json::array();
  for (const host::NotScanned& n : r.notScanned) {
    json item = {{"path", n.path}, {"reason", n.reason}};
    if (n.error) {
      item["error"] = n.error;
      item["errorText"] = std::strerror(n.error);
    }
    notScanned.push_back(std::move(item));
  }
  json drives = json::array();
  for (const DriveMapping& d : r.drives)
    drives.push_back({{"drive", std::string(1, d.letter) + ":"}, {"path", d.path}});

  json options = {{"clean", r.options.clean}, {"quiet", r.options.quiet}, {"paths", r.options.paths}};
  options["windows"] = r.options.windows ? json(*r.options.windows) : json(nullptr);
  options["json"] = r.options.json ? json(*r.options.json) : json(nullptr);

  const char* result = r.exitCode == 2 ? "error" : r.findings.empty() ? "no malware found" : "malware found";
  json report = {
      {"program", {{"name", "purgant-scan"}, {"version", PURGANT_VERSION}}},
      {"start", r.startTime},
      {"end", r.endTime},
      {"options", options},
      {"host", hostName()},
      {"windowsFolder", r.windowsFolder.empty() ? json(nullptr) : json(r.windowsFolder)},
      {"drives", drives},
      {"findings", findings},
      {"actions", actions},
      {"summary",
       {{"folders", r.directories},
        {"files", r.files},
        {"streams", r.streams},
        {"megabytesRead", r.megabytesRead},
        {"infectedFiles", r.findings.size()},
        {"removedOrRepaired", cleaned},
        {"notAppliedOffline", notApplied},
        {"notScanned", r.notScanned.size()},
        {"seconds", r.seconds}}},
      {"result", result},
      {"exitCode", r.exitCode},
      {"notScanned", {{"files", notScanned}}},
  };
  if (!r.error.empty()) report["error"] = r.error;
  // Host names that are not UTF-8 are written with replacement characters, not refused.
  return report.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

bool writeJsonReport(const RunReport& report, const std::string& path, std::string& error) {
  const std::string text = jsonReport(report);
  const std::string temporary = path + ".tmp";
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (!file) {
    error = std::strerror(errno);
    return false;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
    error = std::strerror(errno);
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace purgant::offline
