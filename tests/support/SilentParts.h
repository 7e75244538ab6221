// A report sink and a detector that do nothing, for programs that only drive the scanners
// (benchmarks, fuzz targets).
#pragma once

#include <string>
#include <utility>

#include "engine/Detector.h"
#include "engine/ReportSink.h"

namespace purgant::testing {

class SilentSink : public ReportSink {
 public:
  void showInfo(const char16_t*, int) override {}
  void writeFinding(const char16_t*, const char16_t*, int) override {}
  void write(const char16_t*, int) override {}
  void setStatus(const char16_t*, int) override {}
  void scanFinished(int) override {}
};

class SilentDetector : public SignatureDetector {
 public:
  explicit SilentDetector(const SignatureValues& values, std::u16string base = u"Silent",
                          std::u16string variant = u"Silent")
      : SignatureDetector(values), base_(std::move(base)), variant_(std::move(variant)) {}
  const std::u16string& baseName() const override { return base_; }
  const std::u16string& variantName() const override { return variant_; }
  void clean(ScanContext&, const Finding&) override {}

 private:
  std::u16string base_, variant_;
};

}  // namespace purgant::testing
