// A scanner: one pass over one kind of object (processes or files).
#pragma once

#include "engine/DriveList.h"
#include "engine/ScanResult.h"

namespace purgant {

class ScanContext;

enum class ScannerKind { files = 1, memory = 2 };

class Scanner {
 public:
  virtual ~Scanner() = default;
  virtual ScannerKind kind() const = 0;
  // Runs one full pass over `drives` (the file scanner; null or empty: every fixed drive;
  // the memory scanner ignores it): normalEnd, malwareFound (the file scanner found
  // malware) or an error.
  virtual ScanResult scan(const DriveList* drives) = 0;
  void attach(ScanContext* scan) { scan_ = scan; }

 protected:
  ScanContext* scan_ = nullptr;
};

}  // namespace purgant
