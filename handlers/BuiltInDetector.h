// What the four built-in handlers (Sober.J, Sober.P, Sober.Y, W32/Stanit) share: fixed
// signature values, fixed names, and the cleaning operations they work with.  They do not
// take process lists: every memory finding arrives by itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "clean/Cleaning.h"
#include "engine/Detector.h"

namespace purgant {

class BuiltInDetector : public SignatureDetector {
 public:
  BuiltInDetector(Cleaning& cleaning, const SignatureValues& values, std::u16string baseName,
                  std::u16string variantName)
      : SignatureDetector(values),
        cleaning_(cleaning),
        baseName_(std::move(baseName)),
        variantName_(std::move(variantName)) {}

  const std::u16string& baseName() const override { return baseName_; }
  const std::u16string& variantName() const override { return variantName_; }
  // "Sober.J", "W32/Stanit.A".
  std::u16string displayName() const { return baseName_ + u"." + variantName_; }

 protected:
  // What a built-in handler cleans: the infected file or module, the process (0 for a file
  // finding) and whether further process findings follow in this pass.
  struct Target {
    const std::u16string& path;
    std::uint32_t processId;
    bool more;
  };
  // The start of a `clean`: names this detector in the quarantine for the changes that
  // follow and answers the target.  Nothing for a process list, which built-in handlers
  // never receive.
  std::optional<Target> beginClean(const Finding& finding) {
    cleaning_.quarantine.setDetector(displayName());
    if (const auto* file = std::get_if<FileFinding>(&finding)) return Target{file->path, 0, false};
    if (const auto* process = std::get_if<ProcessFinding>(&finding)) {
      return Target{process->modulePath, process->processId, !process->last};
    }
    return std::nullopt;
  }

  Cleaning& cleaning_;

 private:
  std::u16string baseName_;
  std::u16string variantName_;
};

}  // namespace purgant
