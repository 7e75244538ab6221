// The script's message action: a modal box with the application's title, OK button.
#include "control/PlatformServices.h"
#include "script/ActionExecutor.h"

namespace purgant {

int PlatformServices::showPopup(const std::u16string& text) {
  const std::u16string title = applicationTitle(os_.getModuleFileName());
  os_.messageBox(0, text, title.empty() ? nullptr : &title, os::MB_OK);
  return 1;
}

}  // namespace purgant
