// Where all progress and result text goes, and who is told that a scan has ended.
//
// Every text is a NUL-terminated UTF-16 string carrying its own line ends ("\r\n");
// `reserved` is always 0.  write, writeFinding and setStatus are called on the scan's
// worker thread; scanFinished on the worker (normal end) or the user interface thread.
#pragma once

#include "engine/DriveList.h"

namespace purgant {

class ReportSink {
 public:
  virtual ~ReportSink() = default;
  virtual void showInfo(const char16_t* text, int reserved) = 0;
  // The head in the emphasised style, then the tail (may be null) in the same style.
  virtual void writeFinding(const char16_t* head, const char16_t* tail, int reserved) = 0;
  virtual void write(const char16_t* text, int reserved) = 0;
  virtual void setStatus(const char16_t* text, int reserved) = 0;
  virtual void scanFinished(int code) = 0;
};

}  // namespace purgant
