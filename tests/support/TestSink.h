// A ReportSink that records everything, for tests: the console as a transcript, with
// emphasised runs marked as <b>...</b>.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "engine/ReportSink.h"

namespace purgant::testing {

class TestSink : public ReportSink {
 public:
  void showInfo(const char16_t* text, int) override;
  void writeFinding(const char16_t* head, const char16_t* tail, int) override;
  void write(const char16_t* text, int) override;
  void setStatus(const char16_t* text, int) override;
  void scanFinished(int code) override;

  // The console text; emphasised runs are wrapped in <b>...</b>.
  std::u16string transcript() const;
  // The same as UTF-8, for assertions and failure messages.
  std::string text() const;
  std::vector<std::u16string> statuses() const;
  std::vector<int> finishedCodes() const;

 private:
  mutable std::mutex mutex_;
  std::u16string console_;
  std::vector<std::u16string> statuses_;
  std::vector<int> finished_;
};

}  // namespace purgant::testing
