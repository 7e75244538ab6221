// String lists, and the drives named on the command line.
#pragma once

#include <string>
#include <vector>

namespace purgant {

// A list of strings in the order they were appended.
using StringList = std::vector<std::u16string>;

// The drives named on the command line ("X:" as typed); absent (null) when none was named.
using DriveList = StringList;

}  // namespace purgant
