// The command line of purgant-scan:
//
//   purgant-scan [--clean] [--json FILE] [--quarantine DIR] [--windows DIR] [--partition N] [--threads N]
//                [--quiet] PATH...
//   purgant-scan --restore JOURNAL [--windows DIR] [VOLUME...]
//   purgant-scan --help | --version
//
// Options may come anywhere before "--"; "--NAME=VALUE" is the same as the two-word form.
// A restore finds the drive letters that the journal's Windows paths name on the VOLUMEs by
// the serial number each volume's boot sector holds (recorded in the journal), in any order;
// a journal of folders that are no volume of their own (or an older one) takes the PATHs
// (and --windows) of the --clean run it undoes, in their order.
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
  std::optional<int> partition;           // --partition: the one partition of a whole disk to scan
  std::optional<int> threads;             // --threads: reading threads besides the walk's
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
