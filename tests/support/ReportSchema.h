// Checks a /JSON report against docs/report.schema.json with the validator of Debian's
// python3-jsonschema (/usr/bin/python3 -m jsonschema).
#pragma once

#include <string>

namespace purgant::testing {

// Empty when `reportText` is valid; otherwise what the validator said (or why it could not
// run).
std::string schemaProblems(const std::string& reportText);

}  // namespace purgant::testing
