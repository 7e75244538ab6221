// What a scanner and a detector see of the scan they work for: the report sink, the
// counters, the stop flag and the matcher.  The scan controller is the one implementation
// the program has; tests may bring their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/ReportSink.h"
#include "engine/ScanStatistics.h"
#include "engine/Signature.h"

namespace purgant {

class ScanContext {
 public:
  virtual ~ScanContext() = default;

  virtual bool stopRequested() const = 0;
  virtual ScanStatistics& statistics() = 0;
  // Some script blocks have a file signature only: the memory pass then also checks the
  // executable files behind the running processes.
  virtual bool missingMemorySignatures() const = 0;
  virtual const IndexEntry* matchMemory(const std::uint8_t* data, std::size_t length) const = 0;
  virtual const IndexEntry* matchFile(const std::uint8_t* data, std::size_t length, std::size_t* offset) const = 0;
  virtual ReportSink& sink() = 0;
  // A silent run: nothing may wait for a person, so what would be a message box goes to
  // the console instead.
  virtual bool silent() const { return false; }

  // Forwarding to the report sink.
  void write(const char16_t* text) { sink().write(text, 0); }
  void write(const std::u16string& text) { sink().write(text.c_str(), 0); }
  void setStatus(const char16_t* text) { sink().setStatus(text, 0); }
  void setStatus(const std::u16string& text) { sink().setStatus(text.c_str(), 0); }
  void writeFinding(const char16_t* head, const char16_t* tail) { sink().writeFinding(head, tail, 0); }
};

}  // namespace purgant
