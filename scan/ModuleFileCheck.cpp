/*
 * Runs the executable matcher over a module's file first, then over each of its alternate data
 * streams, reusing one read buffer and gathering the hits in the caller's vector.
 */
#include "scan/ModuleFileCheck.h"

#include "engine/ScanContext.h"
#include "scan/ExecutableMatcher.h"

namespace purgant {

ModuleFileCheck::ModuleFileCheck(const Platform& platform)
    : os_(platform.os()), streams_(platform), readBuffer_(kFileReadBuffer) {}

void ModuleFileCheck::check(ScanContext& scan, const std::u16string& path, std::vector<const IndexEntry*>& matches) {
  checkExecutable(scan, path, matches);
  for (const StreamRecord& stream : streams_.list(path, &scan.statistics().record)) {
    // The name is joined without a separator, so it must bring its own leading colon.
    checkExecutable(scan, path + stream.name, matches);
    scan.statistics().streams += 1;
  }
  // The module file itself counts as one more stream, its unnamed data stream.
  scan.statistics().streams += 1;
}

bool ModuleFileCheck::checkExecutable(ScanContext& scan, const std::u16string& path,
                                      std::vector<const IndexEntry*>& matches) {
  ExecutableMatcher matcher(scan, os_, readBuffer_, [&matches](const IndexEntry& entry, const pe::ExecutableHeaders&) {
    // Only the address is kept, so the entry must outlive the caller's use of `matches`.
    matches.push_back(&entry);
  });
  const ExecutableMatcher::Result result = matcher.matchExecutable(path);
  // Streams are counted here too: a module and its one stream, both with readable section tables,
  // add 2 files.
  if (result.sectionTableRead) scan.statistics().files += 1;
  return result.hit;
}

}  // namespace purgant
