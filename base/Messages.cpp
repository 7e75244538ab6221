/*
 * Builds the message table from resources/strings.inc on first use and looks texts up in it by id.
 */
#include "base/Messages.h"

#include <map>

#include "base/Text.h"

namespace purgant {
namespace {

const std::map<MessageId, std::u16string>& table() {
  static const std::map<MessageId, std::u16string> entries = [] {
    std::map<MessageId, std::u16string> m;
#define PURGANT_STRING(id, name, text) m.emplace(MessageId::name, widen(text));
#include "resources/strings.inc"
#undef PURGANT_STRING
    return m;
  }();
  return entries;
}

}  // namespace

// The returned reference may be kept: the table and the empty text are static and never change.
const std::u16string& message(MessageId id) {
  static const std::u16string empty;
  const auto& t = table();
  const auto it = t.find(id);
  return it == t.end() ? empty : it->second;
}

}  // namespace purgant
