// What the four built-in handlers (Sober.J, Sober.P, Sober.Y, W32/Stanit) share: fixed
// signature values, fixed names, and the way `clean` is called for them.  They do not take
// process lists, so every memory finding arrives by itself with the id of its process
// behind `target`; a file finding carries the id 0.
#pragma once

#include <cstdint>
#include <string>

#include "engine/Detector.h"

namespace purgant {

class PlatformServices;

class BuiltInDetector : public SignatureDetector {
 public:
  BuiltInDetector(const SignatureValues& values, std::u16string baseName, std::u16string variantName)
      : SignatureDetector(values), baseName_(std::move(baseName)), variantName_(std::move(variantName)) {}

  const std::u16string& baseName() const override { return baseName_; }
  const std::u16string& variantName() const override { return variantName_; }
  // "Sober.J", "W32/Stanit.A".
  std::u16string displayName() const { return baseName_ + u"." + variantName_; }

 protected:
  // Takes the platform services for this call and reads the process id behind `target`.
  // False when there is nothing to clean (no target or no path): such a call writes nothing.
  bool beginClean(const std::u16string* path, const void* target, std::uint32_t& processId);
  PlatformServices& services() { return *services_; }

 private:
  std::u16string baseName_;
  std::u16string variantName_;
  PlatformServices* services_ = nullptr;
};

}  // namespace purgant
