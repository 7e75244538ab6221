// The command line of purgant-scan:
//
//   purgant-scan [--clean] [--json FILE] [--quarantine DIR] [--windows DIR] [--quiet] PATH...
//   purgant-scan --restore JOURNAL [--windows DIR] PATH...
//   purgant-scan --help | --version
//
// Options may come anywhere before "--"; "--NAME=VALUE" is the same as the two-word form.
// A restore takes the PATHs (and --windows) of the --clean run it undoes: they give the
// drive letters that the journal's Windows paths name.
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
  std::optional<std::string> quarantine;  // --quarantine: where --clean keeps the originals
  std::optional<std::string> restore;     // --restore: the journal of the run to undo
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
