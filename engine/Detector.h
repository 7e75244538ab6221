// A detector: one malware as the engine sees it.
//
// It carries the values of up to two signatures (one for process memory, one for files),
// each reduced to a SignatureDescriptor (engine/Signature.h), and knows how to report and
// remove a finding; the built-in handlers and the script-defined detector fill it in.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "engine/Finding.h"

namespace purgant {

class ScanContext;

class Detector {
 public:
  virtual ~Detector() = default;

  virtual const std::u16string& baseName() const = 0;
  virtual const std::u16string& variantName() const = 0;
  virtual const std::uint8_t* memoryHead(int* length) const = 0;
  virtual const std::uint8_t* fileHead(int* length) const = 0;
  virtual std::int32_t fileAnchorOffset() const = 0;
  virtual std::int32_t memoryAnchorOffset() const = 0;
  virtual std::int32_t fileLength() const = 0;
  virtual std::int32_t memoryLength() const = 0;
  virtual std::uint16_t memoryAnchor() const = 0;
  virtual std::uint16_t fileAnchor() const = 0;
  virtual std::uint32_t memoryCrc() const = 0;
  virtual std::uint32_t fileCrc() const = 0;

  // Reports one finding and removes or repairs what this detector knows to remove.  The
  // file scanner hands over file findings; the memory scanner process findings one by one
  // (takesProcessList() false) or one process list per detector after its walk.
  virtual void clean(ScanContext& scan, const Finding& finding) = 0;

  // True: memory findings are gathered per detector and cleaned in one call.
  virtual bool takesProcessList() const { return false; }
};

// "Sober.J", "W32/Stanit.A", "TR.Agent.imh": the name findings are reported under.
inline std::u16string detectorName(const Detector& detector) {
  return detector.baseName() + u"." + detector.variantName();
}

// The signature values every concrete detector holds, with slots 3 to 12 answered from
// them.  Values are fixed at construction.
struct SignatureValues {
  std::array<std::uint8_t, 5> memoryHead{};
  std::array<std::uint8_t, 5> fileHead{};
  std::uint16_t memoryAnchor = 0;
  std::uint16_t fileAnchor = 0;
  std::int32_t memoryLength = 0;
  std::int32_t fileLength = 0;
  std::int32_t memoryAnchorOffset = 0;
  std::int32_t fileAnchorOffset = 0;
  std::uint32_t memoryCrc = 0;
  std::uint32_t fileCrc = 0;
};

class SignatureDetector : public Detector {
 public:
  explicit SignatureDetector(const SignatureValues& values) : values_(values) {}

  const std::uint8_t* memoryHead(int* length) const override {
    if (length) *length = 5;
    return values_.memoryHead.data();
  }
  const std::uint8_t* fileHead(int* length) const override {
    if (length) *length = 5;
    return values_.fileHead.data();
  }
  std::int32_t fileAnchorOffset() const override { return values_.fileAnchorOffset; }
  std::int32_t memoryAnchorOffset() const override { return values_.memoryAnchorOffset; }
  std::int32_t fileLength() const override { return values_.fileLength; }
  std::int32_t memoryLength() const override { return values_.memoryLength; }
  std::uint16_t memoryAnchor() const override { return values_.memoryAnchor; }
  std::uint16_t fileAnchor() const override { return values_.fileAnchor; }
  std::uint32_t memoryCrc() const override { return values_.memoryCrc; }
  std::uint32_t fileCrc() const override { return values_.fileCrc; }

  const SignatureValues& signatureValues() const { return values_; }

 private:
  SignatureValues values_;
};

}  // namespace purgant
