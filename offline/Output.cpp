/*
 * Turns names and cleaning steps into text for the console lines. Names are escaped byte by byte;
 * steps are worded by a switch on the action's kind, once as a noun phrase and once as a result.
 * Paths in that wording go through the caller's callback, which decides how they are shown.
 */
#include "offline/Output.h"

#include <cstdio>

#include "base/Text.h"

namespace purgant::offline {

std::string printableName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    // With a signed char, a UTF-8 byte such as 0xC3 would be negative, fall below 0x20 and be
    // escaped; unsigned, it passes through unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F && c != '\\') {
      out += c;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default: {
        // Backslash, x, two digits and the terminating NUL: byte 0x1B gives "\x1B", which fills
        // all five.
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02X", byte);
        out += hex;
      }
    }
  }
  return out;
}

// What a cleaning step is, for its console line: "removal", "rename to NEW", ...
std::string stepText(const ActionItem& action, const PathShown& path) {
  const std::string value = "\"" + toUtf8(consoleText(action.value)) + "\"";
  // The caller appends " failed" or " skipped" to this text, so each case must stay a noun phrase.
  switch (action.kind) {
    case ActionKind::remove: return "removal";
    case ActionKind::rename: return "rename to " + path(action.newPath);
    case ActionKind::terminate: return "termination";
    case ActionKind::repair: return "repair";
    case ActionKind::rewrite: return "rewrite";
    case ActionKind::deleteRegistryValue: return "removal of the registry value " + value;
    case ActionKind::setRegistryValue: return "setting of the registry value " + value;
    case ActionKind::deleteRegistryKey: return "removal of the registry key";
    case ActionKind::createRegistryKey: return "creation of the registry key";
    case ActionKind::searchRegistryKey: return "search of the registry key for entries naming " + printableName(toUtf8(action.text));
  }
  // Reached only by a kind without a case above.
  return "change";
}

// What a step that was carried out did.
std::string doneText(const ActionItem& action, const PathShown& path) {
  const std::string value = "\"" + toUtf8(consoleText(action.value)) + "\"";
  switch (action.kind) {
    case ActionKind::remove: return "removed";
    case ActionKind::rename: return "renamed to " + path(action.newPath);
    case ActionKind::terminate: return "terminated";
    case ActionKind::repair: return "repaired";
    case ActionKind::rewrite: return "rewritten";
    case ActionKind::deleteRegistryValue: return "registry value " + value + " removed";
    case ActionKind::setRegistryValue: return "registry value " + value + " set";
    case ActionKind::deleteRegistryKey: return "registry key removed";
    case ActionKind::createRegistryKey: return "registry key created";
    // Unlike the step's text, this leaves out what was searched for.
    case ActionKind::searchRegistryKey: return "searched";
  }
  return "done";
}

}  // namespace purgant::offline
