// How purgant-scan prints a name from the volume on its console lines.  A host file name may
// hold any byte but '/' and NUL, a newline among them: printed as it is, a name could forge
// a whole line of the output ("a\nb.exe: TR/Agent.imh FOUND") or hide one ("\r").  So
// exactly these characters are escaped: the C0 controls U+0000-U+001F ("\n", "\r", "\t",
// the others "\xHH"), DEL ("\x7F") and the backslash itself ("\\"); spaces and everything
// else stay as they are.  The JSON report carries the exact name.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "engine/ScanRecord.h"

namespace purgant::offline {

std::string printableName(std::string_view name);

// How a path of the record is shown (a host path, printable or exact).
using PathShown = std::function<std::string(const std::u16string&)>;
// What a cleaning step is: "removal", "rename to NEW", "removal of the registry value \"N\""...
std::string stepText(const ActionItem& action, const PathShown& path);
// What a step that was carried out did: "removed", "renamed to NEW", "rewritten"...
std::string doneText(const ActionItem& action, const PathShown& path);

}  // namespace purgant::offline
