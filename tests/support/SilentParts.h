// A report sink and a detector that do nothing, for programs that only drive the scanners
// (benchmarks, fuzz targets).
#pragma once

#include <string>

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
  explicit SilentDetector(const SignatureValues& values) : SignatureDetector(values) {}
  const std::u16string& baseName() const override { return name_; }
  const std::u16string& variantName() const override { return name_; }
  void clean(ScanContext&, const Finding&) override {}

 private:
  std::u16string name_ = u"Silent";
};

}  // namespace purgant::testing
