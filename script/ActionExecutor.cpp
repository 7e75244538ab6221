// ScriptDetector::clean: reports a finding of a script-defined malware.
#include "base/Format.h"
#include "base/Messages.h"
#include "control/PlatformServices.h"
#include "control/ScanController.h"
#include "engine/InfectedProcess.h"
#include "script/ScriptDetector.h"

namespace purgant {

namespace {
constexpr int kFoundInMemory = 26;
constexpr int kFoundInFile = 144;
constexpr int kSuccessfullyRemoved = 143;
}  // namespace

void ScriptDetector::clean(ScanController& controller, const std::u16string* path, void* target, int kind, int) {
  if (kind == kFindingInMemory ? target == nullptr : (kind != kFindingInFile || path == nullptr)) return;
  services_ = &PlatformServices::instance();
  const std::u16string name = displayName();
  const std::u16string found =
      kind == kFindingInMemory ? message(kFoundInMemory) : format(message(kFoundInFile), {*path});
  controller.writeFinding(name.c_str(), found.c_str());

  controller.writeFinding(name.c_str(), message(kSuccessfullyRemoved).c_str());
  firstClean_ = 0;
  registryTouched_ = 0;
}

}  // namespace purgant
