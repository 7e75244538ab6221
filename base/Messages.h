// The program's English string table (resources/strings.inc), by message name.
#pragma once

#include <string>

namespace purgant {

// One name per entry of resources/strings.inc; the value is the entry's resource id, so
// the window code's STRINGTABLE and the core agree on numbers without repeating them.
enum class MessageId : int {
#define PURGANT_STRING(id, name, text) name = id,
#include "resources/strings.inc"
#undef PURGANT_STRING
};

// The text of message `id`; the empty text for a value no entry names (only a cast makes one).
const std::u16string& message(MessageId id);

}  // namespace purgant
