// The command line of purgant-scan:
//
//   purgant-scan [--clean] [--json FILE] [--windows DIR] [--quiet] PATH...
//   purgant-scan --help | --version
//
// Options may come anywhere before "--"; "--json=FILE" and "--windows=DIR" are the same as
// the two-word forms.  --quarantine and --restore belong to the quarantine store, which this
// build does not have: they are refused with a message saying so, never ignored.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace purgant::offline {

struct Options {
  bool clean = false;
  bool quiet = false;
  bool help = false;
  bool version = false;
  std::optional<std::string> json;
  std::optional<std::string> windows;
  std::vector<std::string> paths;
};

struct ParsedOptions {
  std::optional<Options> options;  // absent when the line is wrong
  std::string error;               // why, for "purgant-scan: <error>"
};

// `args` without the program name.
ParsedOptions parseOptions(const std::vector<std::string>& args);

// The --help text and the --version line, each ending in a line break.
std::string helpText();
std::string versionText();

}  // namespace purgant::offline
