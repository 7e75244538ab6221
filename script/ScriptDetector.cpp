#include "script/ScriptDetector.h"

#include "base/Format.h"

namespace purgant {

SignatureValues ScriptDetector::valuesOf(const SignatureDescriptor& memory, const SignatureDescriptor& file) {
  SignatureValues v;
  v.memoryHead = memory.head;
  v.fileHead = file.head;
  v.memoryAnchor = memory.anchor;
  v.fileAnchor = file.anchor;
  v.memoryLength = memory.length;
  v.fileLength = file.length;
  v.memoryAnchorOffset = memory.anchorOffset;
  v.fileAnchorOffset = file.anchorOffset;
  v.memoryCrc = memory.crc;
  v.fileCrc = file.crc;
  return v;
}

ScriptDetector::ScriptDetector(const SignatureDescriptor& memory, const SignatureDescriptor& file,
                               std::u16string baseName, std::u16string variantName, std::vector<ScriptAction> actions)
    : SignatureDetector(valuesOf(memory, file)),
      baseName_(std::move(baseName)),
      variantName_(std::move(variantName)),
      actions_(std::move(actions)) {}

std::u16string ScriptDetector::displayName() const { return format(u"%s.%s", {baseName_, variantName_}); }

}  // namespace purgant
