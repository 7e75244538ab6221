// ScriptDetector: a detector defined by one block of the malware description script.
//
// Its names and signature values come from the block; its `clean` reports the finding and
// carries out the block's actions (script/ActionExecutor.cpp).  Work on fixed targets
// (companion files, registry entries, the hosts file) is done at the first finding only;
// work on the infected objects themselves at every finding.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "clean/Cleaning.h"
#include "engine/Detector.h"
#include "engine/Signature.h"
#include "script/MalwareDescription.h"

namespace purgant {

class ScriptDetector : public SignatureDetector {
 public:
  // A descriptor of 15 zero bytes stands for a missing signature (its length is 0).
  ScriptDetector(Cleaning& cleaning, const SignatureDescriptor& memory, const SignatureDescriptor& file,
                 std::u16string baseName, std::u16string variantName, std::vector<ScriptAction> actions);

  const std::u16string& baseName() const override { return baseName_; }
  const std::u16string& variantName() const override { return variantName_; }
  void clean(ScanContext& scan, const Finding& finding) override;
  bool takesProcessList() const override { return true; }

  // "base.variant".
  std::u16string displayName() const;
  const std::vector<ScriptAction>& actions() const { return actions_; }
  // 1 until the first `clean` has completed.
  std::int32_t firstClean() const { return firstClean_; }

 private:
  std::int32_t firstClean_ = 1;
  std::int32_t registryTouched_ = 0;
  std::u16string baseName_;
  std::u16string variantName_;
  Cleaning& cleaning_;
  std::vector<ScriptAction> actions_;
};

}  // namespace purgant
