// What a scanner hands to a detector's `clean`: one finding, of one of three forms.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "engine/InfectedProcess.h"
#include "engine/PeImage.h"

namespace purgant {

// A file or an alternate data stream ("C:\dir\file:stream") whose sections hold the
// detector's file signature.  The file is already closed, so that `clean` may delete,
// rename or rewrite it; `headers` are the headers the matcher read from it.
struct FileFinding {
  std::u16string path;
  const pe::ExecutableHeaders& headers;
};

// One running process whose module holds the detector's memory signature, for detectors
// that clean every memory finding by itself.  `last` is true for the last such finding of
// the memory pass (work done once per pass waits for it).
struct ProcessFinding {
  std::uint32_t processId = 0;
  std::u16string modulePath;
  bool last = false;
};

// Every process found for one detector in a memory pass, for detectors that take lists.
struct ProcessListFinding {
  const InfectedProcessList& processes;
};

using Finding = std::variant<FileFinding, ProcessFinding, ProcessListFinding>;

}  // namespace purgant
