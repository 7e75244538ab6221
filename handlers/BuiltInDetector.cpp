/*
 * Turns an untyped target into a process id, refusing the clean when the target or the path is
 * null.
 */
#include "handlers/BuiltInDetector.h"

#include "control/PlatformServices.h"

namespace purgant {

bool BuiltInDetector::beginClean(const std::u16string* path, const void* target, std::uint32_t& processId) {
  services_ = &PlatformServices::instance();
  if (!target || !path) return false;
  processId = *static_cast<const std::uint32_t*>(target);
  return true;
}

}  // namespace purgant
