/*
 * Hands the two descriptors to the SignatureDetector base as signature values and moves one
 * block's names and actions into the object. The Cleaning object is held by reference, so it must
 * outlive the detector.
 */
#include "script/ScriptDetector.h"

#include "base/Format.h"

namespace purgant {

ScriptDetector::ScriptDetector(Cleaning& cleaning, const SignatureDescriptor& memory, const SignatureDescriptor& file,
                               std::u16string baseName, std::u16string variantName, std::vector<ScriptAction> actions)
    : SignatureDetector(purgant::signatureValues(memory, file)),
      baseName_(std::move(baseName)),
      variantName_(std::move(variantName)),
      cleaning_(cleaning),
      actions_(std::move(actions)) {}

std::u16string ScriptDetector::displayName() const { return format(u"%s.%s", {baseName_, variantName_}); }

}  // namespace purgant
