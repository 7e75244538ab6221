// The console pane: a read-only rich edit control (class "RichEdit20W") that the program
// only ever appends to.  Used on the user interface thread only.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>

#include "app/Console.h"

namespace purgant::app {

class RichConsole : public Console {
 public:
  void attach(HWND control);
  HWND handle() const { return control_; }

  // Moves to the end, starts from the format in force there with automatic colour off,
  // applies the style and inserts the text (whole, whatever its length).
  void append(std::u16string_view text, const TextStyle& style) override;
  // The whole text; paragraph ends come back as CR LF.
  std::u16string text() const;
  // The number of character positions (a paragraph end counts one).
  long length() const;
  // Lines up what follows the tabs of every paragraph from position `from` to the end in one
  // column: tab stops one pixel apart past the longest summary label, so a text with two
  // tabs and one with three put their numbers in the same place.  The text keeps its tabs.
  void alignColumns(long from);

  // 1 while an insertion is under way: mouse messages to the control are discarded then, so
  // that a click cannot move the insertion point in the middle of an insertion.
  bool busy() const { return busy_ != 0; }

 private:
  HWND control_ = nullptr;
  std::atomic<int> busy_{0};
};

}  // namespace purgant::app
