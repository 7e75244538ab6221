// What a test wrote to a temporary file, from its start.
#pragma once

#include <cstdio>
#include <string>

namespace purgant::testing {

inline std::string readBack(std::FILE* f) {
  std::string text;
  std::rewind(f);
  char chunk[4096];
  std::size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
  return text;
}

}  // namespace purgant::testing
