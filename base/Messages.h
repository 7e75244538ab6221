// The program's English string table (resources/strings.inc), by message number.
#pragma once

#include <string>

namespace purgant {

// The text of message `id`; the empty text for a number the table does not hold.
const std::u16string& message(int id);

}  // namespace purgant
