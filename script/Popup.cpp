// The script's message action: a modal box with the application's title, OK button.
#include "script/ActionExecutor.h"

namespace purgant {

void showPopup(os::Os& os, const std::u16string& text) {
  const std::u16string title = applicationTitle(os.getModuleFileName());
  os.messageBox(0, text, title.empty() ? nullptr : &title, os::MB_OK);
}

}  // namespace purgant
