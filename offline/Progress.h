// The progress line on standard error: files, MB read, MB/s and the folder being scanned,
// redrawn in place at most ten times a second.  Only when standard error is a terminal and
// --quiet is not given; otherwise it never writes.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "engine/ReportSink.h"
#include "engine/ScanStatistics.h"

namespace purgant::offline {

inline constexpr std::chrono::milliseconds kRedrawInterval{100};

class Progress : public ReportSink {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `folderOf` turns the scanner's status text (a Windows path) into the host folder shown.
  Progress(std::FILE* err, bool enabled, std::function<std::string(const std::u16string&)> folderOf,
           Clock clock = std::chrono::steady_clock::now);
  // The counters shown; nothing is drawn until they are given.
  void watch(const ScanStatistics* statistics) { statistics_ = statistics; }

  // The scanner's status: the path it is at.  Redraws when the last redraw is old enough.
  void setStatus(const char16_t* text, int reserved) override;
  // Removes the line (before other output, and at the end).
  void clear();
  int redraws() const { return redraws_; }

  void showInfo(const char16_t*, int) override {}
  void writeFinding(const char16_t*, const char16_t*, int) override {}
  void write(const char16_t*, int) override {}
  void scanFinished(int) override {}

 private:
  std::FILE* err_;
  bool enabled_;
  const ScanStatistics* statistics_ = nullptr;
  std::function<std::string(const std::u16string&)> folderOf_;
  Clock clock_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point lastDraw_;
  bool drawn_ = false;
  int redraws_ = 0;
};

}  // namespace purgant::offline
