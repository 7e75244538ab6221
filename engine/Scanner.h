// A scanner: one pass over one kind of object (processes or files).
#pragma once

#include "engine/DriveList.h"
#include "os/Types.h"

namespace purgant {

class ScanController;

inline constexpr int kFileScannerKind = 1;
inline constexpr int kMemoryScannerKind = 2;

class Scanner {
 public:
  virtual ~Scanner() = default;  // slot 0
  virtual int kind() const = 0;  // slot 1
  // Runs one full pass: 0 (no finding or no error), 1 (the file scanner found malware) or
  // a negative result code of the controller's table.
  virtual int scan(void* context, os::WindowHandle* notifyWindow, const DriveList* drives) = 0;  // slot 2
  virtual void reserved() {}                                                                     // slot 3
  virtual void attach(ScanController* controller) { controller_ = controller; }                  // slot 4

 protected:
  ScanController* controller_ = nullptr;
};

}  // namespace purgant
