// Everything a cleaning could change on the in-memory Windows, as one text: every file with
// its attributes and contents, the whole registry, the processes and whether they run, the
// operations waiting for the next start and those handed to the shell.  Two equal texts
// mean that nothing was changed in between.
#pragma once

#include <functional>
#include <sstream>
#include <string>

#include "base/Text.h"
#include "os/fake/FakeWindows.h"

namespace purgant::testing {

// Contents by size and hash, so that a difference stays readable.
inline std::string digest(const std::vector<std::uint8_t>& bytes) {
  return std::to_string(bytes.size()) + "/" +
         std::to_string(std::hash<std::string>{}(std::string(bytes.begin(), bytes.end())));
}

inline void describeKey(std::ostringstream& out, const fake::FakeKey& key, const std::string& path) {
  for (const os::RegistryEntry& value : key.values) {
    out << path << " : " << toUtf8(value.name) << " " << value.type << " " << digest(value.data) << "\n";
  }
  for (const std::u16string& child : key.childOrder) {
    const fake::FakeKey& sub = *key.children.at(child);
    const std::string subPath = path + "\\" + toUtf8(sub.name);
    out << subPath << "\n";
    describeKey(out, sub, subPath);
  }
}

inline std::string machineState(fake::FakeWindows& windows) {
  std::ostringstream out;
  for (const std::u16string& path : windows.allPaths()) {
    // Drive roots come and go with the first look at them.
    if (path.size() == 3 && path[1] == u':') continue;
    const fake::FakeFile* file = windows.file(path);
    out << toUtf8(path) << " " << (file ? file->attributes : 0u) << " ";
    if (file && !file->isDirectory()) out << digest(windows.contents(path));
    out << "\n";
  }
  for (const os::RootKey root :
       {os::RootKey::localMachine, os::RootKey::currentUser, os::RootKey::users, os::RootKey::classesRoot}) {
    if (const fake::FakeKey* key = windows.key(root, u""))
      describeKey(out, *key, std::to_string(static_cast<int>(root)));
  }
  for (std::uint32_t id = 0; id < 1024; ++id) {  // the ids the tests give their processes
    if (const fake::FakeProcess* process = windows.process(id)) {
      out << "process " << id << (process->running ? " running " : " ended ") << process->priorityClass << "\n";
    }
  }
  out << windows.pendingMoves().size() << " pending, " << windows.shellOperations().size() << " shell\n";
  return out.str();
}

}  // namespace purgant::testing
