// ScriptDetector::clean: reports a finding of a script-defined malware and carries out the
// block's actions.
//
// The infected objects (the file of a file finding, the module of every infected process of
// a memory finding) are dealt with at every finding: removed first of all, then handed to
// every action whose argument is "%infected_file%".  Everything else an action names
// (companion files, renames, INI and hosts entries, start-up entries by name, registry keys
// and values) is fixed and is done only at the block's first finding in a run.
//
// Only the first removal reports failure; the actions report success only, and registry
// actions write one common line after all actions have run.
#include "script/ActionExecutor.h"

#include <string_view>
#include <vector>

#include "base/Format.h"
#include "base/Messages.h"
#include "base/Text.h"
#include "control/PlatformServices.h"
#include "control/ScanController.h"
#include "engine/InfectedProcess.h"
#include "script/ScriptDetector.h"

namespace purgant {
namespace {

constexpr std::u16string_view kInfectedFile = u"%infected_file%";
constexpr std::u16string_view kInfectedProcesses = u"%infected_processes%";

bool isInfectedFile(const std::u16string& argument) { return equalsNoCase(argument, kInfectedFile); }

const std::u16string* firstArgument(const ScriptAction& action) {
  return action.arguments.empty() ? nullptr : &action.arguments.front();
}

// One clean call: the detector's services, the controller and the infected objects.
struct Finding {
  ScanController& controller;
  PlatformServices& services;
  std::vector<std::u16string> infected;
  bool first;

  void write(const std::u16string& text) { controller.write(text); }
  void writeDone() { controller.write(message(MessageId::done)); }
};

void removeFiles(Finding& f, const ScriptAction& action) {
  if (!f.first) return;
  for (const auto& path : action.arguments) {
    // The infected object itself was removed before the actions ran.
    if (isInfectedFile(path)) continue;
    if (f.services.removeFile(f.controller, path) == 1) {
      f.write(format(message(MessageId::deletingCompanion), {path}));
      f.writeDone();
    }
  }
}

void renameFile(Finding& f, const ScriptAction& action) {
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
  if (f.services.renameFile(f.controller, oldPath, newPath) == 1) {
    f.write(format(message(MessageId::renaming), {oldPath, newPath}));
    f.writeDone();
  }
}

void cleanIni(Finding& f, const ScriptAction& action, std::uint8_t which, const char16_t* fileName) {
  const std::u16string* pattern = firstArgument(action);
  if (!pattern) return;
  bool changed = false;
  if (isInfectedFile(*pattern)) {
    for (const auto& object : f.infected) {
      if (f.services.cleanIni(f.controller, object, which) == 1) changed = true;
    }
  } else if (f.first) {
    changed = f.services.cleanIni(f.controller, *pattern, which) == 1;
  }
  if (changed) {
    f.write(format(message(MessageId::cleaningIni), {fileName}));
    f.writeDone();
  }
}

void restoreHosts(Finding& f) {
  if (f.first && f.services.restoreHosts(f.controller) == 1) {
    f.write(message(MessageId::restoringHosts));
    f.writeDone();
  }
}

void removeFromHosts(Finding& f, const ScriptAction& action) {
  if (!f.first) return;
  bool changed = false;
  for (const auto& name : action.arguments) {
    if (f.services.removeFromHosts(f.controller, name) == 1) changed = true;
  }
  if (changed) {
    f.write(message(MessageId::cleaningHosts));
    f.writeDone();
  }
}

void removeRunEntries(Finding& f, const ScriptAction& action) {
  for (const auto& argument : action.arguments) {
    if (isInfectedFile(argument)) {
      for (const auto& object : f.infected) f.services.removeRunEntries(object);
    } else if (f.first) {
      f.services.removeRunEntries(argument);
    }
    // A fixed name at a later finding is skipped, not a reason to stop: a placeholder
    // after it still names this finding's objects.
  }
}

void removeRegistryKeys(Finding& f, const ScriptAction& action) {
  if (!f.first) return;
  std::u16string root, subkey;
  for (const auto& key : action.arguments) {
    if (splitKeyPath(key, root, subkey)) f.services.deleteKey(root, subkey);
  }
}

void removeRegistryValues(Finding& f, const ScriptAction& action) {
  if (!f.first) return;
  const std::u16string* key = action.namedArgument(u"key");
  std::u16string root, subkey;
  if (!key || !splitKeyPath(*key, root, subkey)) return;
  for (const auto& valueName : action.arguments) f.services.deleteValue(root, subkey, valueName);
}

void replaceRegistryValue(Finding& f, const ScriptAction& action) {
  const std::u16string* key = action.namedArgument(u"key");
  const std::u16string* valueName = action.namedArgument(u"value_name");
  const std::u16string* oldValue = action.namedArgument(u"old_value");
  const std::u16string* newValue = action.namedArgument(u"new_value");
  std::u16string root, subkey;
  if (!key || !valueName || !oldValue || !newValue || !splitKeyPath(*key, root, subkey)) return;
  if (isInfectedFile(*oldValue)) {
    for (const auto& object : f.infected) f.services.replaceValue(root, &subkey, valueName, object, *newValue);
  } else if (f.first) {
    f.services.replaceValue(root, &subkey, valueName, *oldValue, *newValue);
  }
}

void addRegistryKeys(Finding& f, const ScriptAction& action) {
  if (!f.first) return;
  std::u16string root, subkey;
  for (const auto& key : action.arguments) {
    if (splitKeyPath(key, root, subkey)) f.services.createKey(root, subkey);
  }
}

void addRegistryValue(Finding& f, const ScriptAction& action) {
  if (!f.first) return;
  const std::u16string* key = action.namedArgument(u"key");
  const std::u16string* value = action.namedArgument(u"value");
  std::u16string root, subkey;
  if (!key || !value || !splitKeyPath(*key, root, subkey)) return;
  f.services.addValue(root, subkey, value, action.namedArgument(u"data_type"), action.namedArgument(u"data"));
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

void ScriptDetector::clean(ScanController& controller, const std::u16string* path, void* target, int kind, int) {
  if (kind == kFindingInFile ? path == nullptr : (kind != kFindingInMemory || target == nullptr)) return;
  services_ = &PlatformServices::instance();
  const auto* processes = kind == kFindingInMemory ? static_cast<const InfectedProcessList*>(target) : nullptr;
  Finding f{controller, *services_, {}, firstClean_ != 0};
  if (processes) {
    for (const auto& process : processes->processes) f.infected.push_back(process.path);
  } else {
    f.infected.push_back(*path);
  }

  const std::u16string name = displayName();
  const std::u16string found =
      processes ? message(MessageId::foundInMemory) : format(message(MessageId::foundInFile), {*path});
  controller.writeFinding(name.c_str(), found.c_str());

  // First of all the infected objects go: the file, or the processes and (for a block that
  // is found through module files rather than a memory signature) their executables.
  if (!processes) {
    f.write(message(MessageId::removingExecutable));
    f.write(message(f.services.removeFile(controller, *path) == 1 ? MessageId::done : MessageId::failed));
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
          f.services.findProcessesByName(argument, named);
          for (const auto& process : named.processes) kill.add(process.path, process.processId);
        }
      }
      if (!kill.processes.empty()) {
        f.write(message(kill.processes.size() == 1 ? MessageId::terminatingProcess : MessageId::terminatingProcesses));
        f.services.terminateProcesses(controller, &kill);
        f.writeDone();
      }
      break;  // only the block's first KILL_PROCESS line counts
    }
    if (memoryLength() == 0) {
      f.write(message(MessageId::removingExecutables));
      bool any = false;
      for (const auto& process : processes->processes) {
        if (f.services.removeFile(controller, process.path) != 0) any = true;
      }
      f.write(message(any ? MessageId::done : MessageId::failed));
    }
  }

  for (const auto& action : actions_) {
    if (touchesRegistry(action.code)) registryTouched_ = 1;
    switch (action.code) {
      case ActionCode::removeFile: removeFiles(f, action); break;
      case ActionCode::renameFile: renameFile(f, action); break;
      case ActionCode::cleanSystemIni: cleanIni(f, action, 1, u"system.ini"); break;
      case ActionCode::cleanWinIni: cleanIni(f, action, 2, u"win.ini"); break;
      case ActionCode::restoreHosts: restoreHosts(f); break;
      case ActionCode::removeFromHosts: removeFromHosts(f, action); break;
      case ActionCode::showPopupInfo:
        if (const std::u16string* text = firstArgument(action)) f.services.showPopup(*text);
        break;
      case ActionCode::removeRunReg: removeRunEntries(f, action); break;
      case ActionCode::removeRegKey: removeRegistryKeys(f, action); break;
      case ActionCode::removeRegValue: removeRegistryValues(f, action); break;
      case ActionCode::replaceRegValue: replaceRegistryValue(f, action); break;
      case ActionCode::addRegKey: addRegistryKeys(f, action); break;
      case ActionCode::addRegValue: addRegistryValue(f, action); break;
      default: break;  // KILL_PROCESS ran above, for memory findings only
    }
  }

  if (registryTouched_) {
    f.write(message(MessageId::cleaningRegistry));
    f.writeDone();
    registryTouched_ = 0;
  }
  controller.writeFinding(name.c_str(), message(MessageId::removed).c_str());
  firstClean_ = 0;
}

}  // namespace purgant
