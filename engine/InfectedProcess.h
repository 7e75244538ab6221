// Memory findings of list-taking detectors, gathered per detector by the memory scanner.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace purgant {

class Detector;

struct InfectedProcess {
  std::u16string path;  // module in which the signature matched (at most 260 characters)
  std::uint32_t processId = 0;
};

struct InfectedProcessList {
  Detector* detector = nullptr;
  std::vector<InfectedProcess> processes;  // one record per process id, in discovery order

  // Adds (path, id) unless the id is already present; the first path found for a
  // process stays.  Answers whether a record was added.
  bool add(const std::u16string& path, std::uint32_t processId) {
    for (const auto& p : processes) {
      if (p.processId == processId) return false;
    }
    processes.push_back({path, processId});
    return true;
  }
};

}  // namespace purgant
