// Helpers of the script action executor (ScriptDetector::clean, script/ActionExecutor.cpp).
#pragma once

#include <string>

#include "os/Os.h"

namespace purgant {

// Splits "ROOT\sub\key" at its first backslash into the root name and the subkey; false
// when the text has no backslash.
bool splitKeyPath(const std::u16string& key, std::u16string& rootName, std::u16string& subkey);

// The application's title: the program's file name without folder and extension.
std::u16string applicationTitle(const std::u16string& modulePath);

// The SHOW_POPUP_INFO action: `text` in a modal box titled with the application's title.
void showPopup(os::Os& os, const std::u16string& text);

}  // namespace purgant
