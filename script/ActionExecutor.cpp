// ScriptDetector::clean: reports a finding of a script-defined malware and carries out the
// block's actions.
//
// The infected objects (the file of a file finding, the module of every infected process of
// a memory finding) are dealt with at every finding: removed first of all, then handed to
// every action whose argument is "%infected_file%".  Everything else an action names
// (companion files, renames, INI and hosts entries, start-up entries by name, registry keys
// and values) is fixed and is done only at the block's first finding in a run.
//
// A file action writes its line when it removed or renamed something or failed to; the
// hosts and INI actions report success only, and registry actions write one common line
// after all actions have run.
//
// Scan only: every change is left out.  The infected objects, the processes to end and
// the registry get their lines as always; a file action writes its line for a file that is
// there, a hosts or INI action whenever the block reaches it; each ends in "skipped (scan
// only)".
#include "script/ActionExecutor.h"

#include <string_view>
#include <vector>

#include "base/Format.h"
#include "base/Messages.h"
#include "base/Text.h"
#include "engine/InfectedProcess.h"
#include "engine/ScanContext.h"
#include "script/ScriptDetector.h"

namespace purgant {
namespace {

constexpr std::u16string_view kInfectedFile = u"%infected_file%";
constexpr std::u16string_view kInfectedProcesses = u"%infected_processes%";

bool isInfectedFile(const std::u16string& argument) { return equalsNoCase(argument, kInfectedFile); }

const std::u16string* firstArgument(const ScriptAction& action) {
  return action.arguments.empty() ? nullptr : &action.arguments.front();
}

// One clean call: the scan, the cleaning operations and the infected objects.
struct Call {
  ScanContext& scan;
  Cleaning& cleaning;
  std::vector<std::u16string> infected;
  bool first;

  ScanStatistics& statistics() { return scan.statistics(); }
  bool scanOnly() const { return cleaning.scanOnly(); }
  void write(const std::u16string& text) { scan.write(text); }
  // The end of a step whose change was made, or in scan-only mode left out.
  void writeDone() {
    scan.write(cleaning.step([] { return MessageId::done; }));
  }
  // Scan only: whether a removal or rename would act on `path` (see FileRemoval).
  bool wouldActOn(const std::u16string& path) {
    return !cleaning.folders.isMissingOrPlainDirectory(path) && cleaning.os.access(path, 0);
  }
};

void removeFiles(Call& f, const ScriptAction& action) {
  if (!f.first) return;
  for (const auto& path : action.arguments) {
    // The infected object itself was removed before the actions ran.
    if (isInfectedFile(path)) continue;
    MessageId outcome = MessageId::skippedScanOnly;
    if (f.scanOnly()) {
      if (!f.wouldActOn(path)) continue;
    } else {
      const RemoveResult result = f.cleaning.files.remove(f.statistics(), path);
      if (result == RemoveResult::nothingToDo) continue;
      outcome = result == RemoveResult::done ? MessageId::done : MessageId::failed;
    }
    f.write(format(message(MessageId::deletingCompanion), {path}));
    f.write(message(outcome));
  }
}

void renameFile(Call& f, const ScriptAction& action) {
  if (!f.first) return;
  const std::u16string* oldName = action.namedArgument(u"old_value");
  const std::u16string* newName = action.namedArgument(u"new_value");
  if (!oldName || !newName) return;
  std::u16string oldPath = *oldName;
  std::u16string newPath = *newName;
  if (const std::u16string* directory = action.namedArgument(u"directory")) {
    oldPath = *directory + u"\\" + *oldName;
    newPath = *directory + u"\\" + *newName;
  }
  MessageId outcome = MessageId::skippedScanOnly;
  if (f.scanOnly()) {
    if (!f.wouldActOn(oldPath)) return;
  } else {
    const RenameResult result = f.cleaning.files.rename(f.statistics(), oldPath, newPath);
    if (result != RenameResult::done && result != RenameResult::failed) return;
    outcome = result == RenameResult::done ? MessageId::done : MessageId::failed;
  }
  f.write(format(message(MessageId::renaming), {oldPath, newPath}));
  f.write(message(outcome));
}

void cleanIni(Call& f, const ScriptAction& action, IniFile which, const char16_t* fileName) {
  const std::u16string* pattern = firstArgument(action);
  if (!pattern) return;
  const bool perObject = isInfectedFile(*pattern);
  if (!perObject && !f.first) return;
  bool changed = false;
  if (f.scanOnly()) {
    changed = true;  // the line is written and ends in "skipped"
  } else if (perObject) {
    for (const auto& object : f.infected) {
      if (f.cleaning.hostsIni.cleanIni(f.statistics(), which, object) == TextEditResult::done) changed = true;
    }
  } else {
    changed = f.cleaning.hostsIni.cleanIni(f.statistics(), which, *pattern) == TextEditResult::done;
  }
  if (changed) {
    f.write(format(message(MessageId::cleaningIni), {fileName}));
    f.writeDone();
  }
}

void restoreHosts(Call& f) {
  if (f.first && (f.scanOnly() || f.cleaning.hostsIni.restoreHosts(f.statistics()) == TextEditResult::done)) {
    f.write(message(MessageId::restoringHosts));
    f.writeDone();
  }
}

void removeFromHosts(Call& f, const ScriptAction& action) {
  if (!f.first) return;
  bool changed = false;
  if (f.scanOnly()) {
    changed = !action.arguments.empty();
  } else {
    for (const auto& name : action.arguments) {
      if (f.cleaning.hostsIni.removeFromHosts(f.statistics(), name) == TextEditResult::done) changed = true;
    }
  }
  if (changed) {
    f.write(message(MessageId::cleaningHosts));
    f.writeDone();
  }
}

void removeRunEntries(Call& f, const ScriptAction& action) {
  for (const auto& argument : action.arguments) {
    if (isInfectedFile(argument)) {
      for (const auto& object : f.infected) f.cleaning.registry.removeRunEntries(f.statistics(), object);
    } else if (f.first) {
      f.cleaning.registry.removeRunEntries(f.statistics(), argument);
    }
    // A fixed name at a later finding is skipped, not a reason to stop: a placeholder
    // after it still names this finding's objects.
  }
}

void removeRegistryKeys(Call& f, const ScriptAction& action) {
  if (!f.first) return;
  std::u16string root, subkey;
  for (const auto& key : action.arguments) {
    if (splitKeyPath(key, root, subkey)) f.cleaning.registry.deleteKey(f.statistics(), root, subkey);
  }
}

void removeRegistryValues(Call& f, const ScriptAction& action) {
  if (!f.first) return;
  const std::u16string* key = action.namedArgument(u"key");
  std::u16string root, subkey;
  if (!key || !splitKeyPath(*key, root, subkey)) return;
  for (const auto& valueName : action.arguments) f.cleaning.registry.deleteValue(f.statistics(), root, subkey, valueName);
}

void replaceRegistryValue(Call& f, const ScriptAction& action) {
  const std::u16string* key = action.namedArgument(u"key");
  const std::u16string* valueName = action.namedArgument(u"value_name");
  const std::u16string* oldValue = action.namedArgument(u"old_value");
  const std::u16string* newValue = action.namedArgument(u"new_value");
  std::u16string root, subkey;
  if (!key || !valueName || !oldValue || !newValue || !splitKeyPath(*key, root, subkey)) return;
  if (isInfectedFile(*oldValue)) {
    for (const auto& object : f.infected) f.cleaning.registry.replaceValue(f.statistics(), root, &subkey, valueName, object, *newValue);
  } else if (f.first) {
    f.cleaning.registry.replaceValue(f.statistics(), root, &subkey, valueName, *oldValue, *newValue);
  }
}

void addRegistryKeys(Call& f, const ScriptAction& action) {
  if (!f.first) return;
  std::u16string root, subkey;
  for (const auto& key : action.arguments) {
    if (splitKeyPath(key, root, subkey)) f.cleaning.registry.createKey(f.statistics(), root, subkey);
  }
}

void addRegistryValue(Call& f, const ScriptAction& action) {
  if (!f.first) return;
  const std::u16string* key = action.namedArgument(u"key");
  const std::u16string* value = action.namedArgument(u"value");
  std::u16string root, subkey;
  if (!key || !value || !splitKeyPath(*key, root, subkey)) return;
  f.cleaning.registry.addValue(f.statistics(), root, subkey, value, action.namedArgument(u"data_type"), action.namedArgument(u"data"));
}

void runRegistryAction(Call& f, const ScriptAction& action) {
  switch (action.code) {
    case ActionCode::removeRunReg: removeRunEntries(f, action); break;
    case ActionCode::removeRegKey: removeRegistryKeys(f, action); break;
    case ActionCode::removeRegValue: removeRegistryValues(f, action); break;
    case ActionCode::replaceRegValue: replaceRegistryValue(f, action); break;
    case ActionCode::addRegKey: addRegistryKeys(f, action); break;
    case ActionCode::addRegValue: addRegistryValue(f, action); break;
    default: break;
  }
}

bool touchesRegistry(ActionCode code) {
  switch (code) {
    case ActionCode::removeRunReg:
    case ActionCode::removeRegKey:
    case ActionCode::removeRegValue:
    case ActionCode::replaceRegValue:
    case ActionCode::addRegKey:
    case ActionCode::addRegValue: return true;
    default: return false;
  }
}

}  // namespace

bool splitKeyPath(const std::u16string& key, std::u16string& rootName, std::u16string& subkey) {
  const std::size_t slash = key.find(u'\\');
  if (slash == std::u16string::npos) return false;
  rootName = key.substr(0, slash);
  subkey = key.substr(slash + 1);
  return true;
}

std::u16string applicationTitle(const std::u16string& modulePath) {
  const std::size_t slash = modulePath.find_last_of(u"\\/");
  std::u16string name = slash == std::u16string::npos ? modulePath : modulePath.substr(slash + 1);
  const std::size_t dot = name.rfind(u'.');
  if (dot != std::u16string::npos && dot > 0) name.erase(dot);
  return name;
}

void ScriptDetector::clean(ScanContext& scan, const Finding& finding) {
  const auto* file = std::get_if<FileFinding>(&finding);
  const auto* list = std::get_if<ProcessListFinding>(&finding);
  if (!file && !list) return;
  cleaning_.quarantine.setDetector(variantName_.empty() ? baseName_ : baseName_ + u"." + variantName_);
  const InfectedProcessList* processes = list ? &list->processes : nullptr;
  Call f{scan, cleaning_, {}, firstClean_ != 0};
  if (processes) {
    for (const auto& process : processes->processes) f.infected.push_back(process.path);
  } else {
    f.infected.push_back(file->path);
  }

  const std::u16string name = displayName();
  const std::u16string found =
      processes ? message(MessageId::foundInMemory) : format(message(MessageId::foundInFile), {file->path});
  scan.writeFinding(name.c_str(), found.c_str());

  // First of all the infected objects go: the file, or the processes and (for a block that
  // is found through module files rather than a memory signature) their executables.
  if (!processes) {
    f.write(message(MessageId::removingExecutable));
    f.write(f.cleaning.step([&] {
      return f.cleaning.files.remove(scan.statistics(), file->path) == RemoveResult::done ? MessageId::done
                                                                                          : MessageId::failed;
    }));
  } else {
    for (const auto& action : actions_) {
      if (action.code != ActionCode::killProcess) continue;
      // One record per process: a process both infected and named is ended once.
      InfectedProcessList kill;
      for (const auto& argument : action.arguments) {
        if (equalsNoCase(argument, kInfectedProcesses)) {
          for (const auto& process : processes->processes) kill.add(process.path, process.processId);
        } else {
          InfectedProcessList named;
          f.cleaning.processes.findByName(argument, named);
          for (const auto& process : named.processes) kill.add(process.path, process.processId);
        }
      }
      if (!kill.processes.empty()) {
        f.write(message(kill.processes.size() == 1 ? MessageId::terminatingProcess : MessageId::terminatingProcesses));
        f.write(f.cleaning.step([&] {
          f.cleaning.processes.terminateAll(scan.statistics(), kill);
          return MessageId::done;
        }));
      }
      break;  // only the block's first KILL_PROCESS line counts
    }
    if (memoryLength() == 0) {
      f.write(message(MessageId::removingExecutables));
      f.write(f.cleaning.step([&] {
        bool any = false;
        for (const auto& process : processes->processes) {
          if (f.cleaning.files.remove(scan.statistics(), process.path) != RemoveResult::failed) any = true;
        }
        return any ? MessageId::done : MessageId::failed;
      }));
    }
  }

  for (const auto& action : actions_) {
    if (touchesRegistry(action.code)) {
      registryTouched_ = 1;
      // Only looked up (the common line below says "skipped"): each step it would take is
      // recorded as skipped.
      if (f.scanOnly()) {
        f.cleaning.registryStep([&] {
          runRegistryAction(f, action);
          return MessageId::done;
        });
        continue;
      }
    }
    switch (action.code) {
      case ActionCode::removeFile: removeFiles(f, action); break;
      case ActionCode::renameFile: renameFile(f, action); break;
      case ActionCode::cleanSystemIni: cleanIni(f, action, IniFile::system, u"system.ini"); break;
      case ActionCode::cleanWinIni: cleanIni(f, action, IniFile::win, u"win.ini"); break;
      case ActionCode::restoreHosts: restoreHosts(f); break;
      case ActionCode::removeFromHosts: removeFromHosts(f, action); break;
      case ActionCode::showPopupInfo:
        if (const std::u16string* text = firstArgument(action)) {
          // A silent run never waits for a click: the text goes to the console (and the log).
          if (scan.silent()) {
            f.write(format(message(MessageId::scriptMessage), {*text}));
          } else {
            showPopup(cleaning_.os, *text);
          }
        }
        break;
      default:
        // The registry's actions; KILL_PROCESS ran above, for memory findings only.
        if (touchesRegistry(action.code)) runRegistryAction(f, action);
        break;
    }
  }

  if (registryTouched_) {
    f.write(message(MessageId::cleaningRegistry));
    f.writeDone();
    registryTouched_ = 0;
  }
  scan.writeFinding(name.c_str(), cleaning_.removedText(MessageId::removed).c_str());
  firstClean_ = 0;
}

}  // namespace purgant
