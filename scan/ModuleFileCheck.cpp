// The memory scanner's check of the executable files behind running modules: the same
// matching as the file pass (scan/ExecutableMatcher.h), but hits are collected for the
// memory scanner instead of being cleaned, and the read buffer is PlatformServices' own.
#include "control/PlatformServices.h"
#include "control/ScanController.h"
#include "scan/ExecutableMatcher.h"

namespace purgant {

namespace {

ExecutableMatcher collectingMatcher(ScanController& controller, PlatformServices& platform,
                                    std::vector<const IndexEntry*>& matches) {
  return ExecutableMatcher(controller, platform, platform.readBuffer(),
                           [&matches](const IndexEntry& entry) { matches.push_back(&entry); });
}

}  // namespace

void PlatformServices::checkModuleFile(ScanController& controller, const std::u16string& path,
                                       std::vector<const IndexEntry*>& matches) {
  checkExecutable(controller, path, matches);
  checkStreams(controller, path, matches);
}

int PlatformServices::checkExecutable(ScanController& controller, const std::u16string& path,
                                      std::vector<const IndexEntry*>& matches) {
  const ExecutableMatcher::Result result = collectingMatcher(controller, *this, matches).matchExecutable(path);
  if (result.sectionTableRead) controller.statistics().files += 1;
  return result.hit ? 1 : 0;
}

int PlatformServices::checkRange(ScanController& controller, os::Handle& file, std::uint32_t start, std::uint32_t count,
                                 std::vector<const IndexEntry*>& matches) {
  return collectingMatcher(controller, *this, matches).matchRange(file, start, count) ? 1 : 0;
}

int PlatformServices::checkStreams(ScanController& controller, const std::u16string& path,
                                   std::vector<const IndexEntry*>& matches) {
  int hit = 0;
  for (const StreamRecord& stream : listStreams(path)) {
    if (checkExecutable(controller, path + stream.name, matches)) hit = 1;
    controller.statistics().streams += 1;
  }
  // The module file itself counts as one more stream, its unnamed data stream.
  controller.statistics().streams += 1;
  return hit;
}

}  // namespace purgant
