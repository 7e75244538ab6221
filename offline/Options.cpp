#include "offline/Options.h"

namespace purgant::offline {

namespace {

constexpr const char* kPendingStore =
    "is not available yet: the quarantine store it needs is still to come (see README, purgant-scan)";

}  // namespace

ParsedOptions parseOptions(const std::vector<std::string>& args) {
  Options options;
  bool endOfOptions = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (endOfOptions || arg.empty() || arg[0] != '-' || arg == "-") {
      options.paths.push_back(arg);
      continue;
    }
    std::string name = arg;
    std::optional<std::string> value;
    if (const std::size_t equals = arg.find('='); arg.starts_with("--") && equals != std::string::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
    }
    const bool takesValue = name == "--json" || name == "--windows" || name == "--quarantine" || name == "--restore";
    if (takesValue && !value) {
      if (i + 1 >= args.size()) return {std::nullopt, "option " + name + " needs a value"};
      value = args[++i];
    } else if (!takesValue && value) {
      return {std::nullopt, "option " + name + " takes no value"};
    }
    if (name == "--") {
      endOfOptions = true;
    } else if (name == "--clean") {
      options.clean = true;
    } else if (name == "--quiet" || name == "-q") {
      options.quiet = true;
    } else if (name == "--help" || name == "-h") {
      options.help = true;
    } else if (name == "--version" || name == "-V") {
      options.version = true;
    } else if (name == "--json") {
      if (value->empty()) return {std::nullopt, "option --json needs a file name"};
      options.json = *value;
    } else if (name == "--windows") {
      if (value->empty()) return {std::nullopt, "option --windows needs a folder"};
      options.windows = *value;
    } else if (name == "--quarantine" || name == "--restore") {
      return {std::nullopt, name + " " + kPendingStore};
    } else {
      return {std::nullopt, "unknown option " + arg + " (see --help)"};
    }
  }
  if (!options.help && !options.version && options.paths.empty()) {
    return {std::nullopt, "no PATH to scan (see --help)"};
  }
  return {options, {}};
}

std::string helpText() {
  return "Usage: purgant-scan [--clean] [--json FILE] [--windows DIR] [--quiet] PATH...\n"
         "Scans files and folders of a Windows volume mounted on Linux for the malware that\n"
         "Purgant Removal Tool knows, with the same detectors and file rules.\n"
         "\n"
         "  PATH           a folder (walked without following symbolic links) or a file\n"
         "  --clean        remove or repair what is found, as the Windows program does for\n"
         "                 files (companion files, INI and hosts entries on the volume too);\n"
         "                 steps that need the running Windows (registry, ending processes,\n"
         "                 removal at the next start) are listed as \"not applied offline\"\n"
         "  --json FILE    also write the run's report as JSON to FILE\n"
         "  --windows DIR  the volume's Windows folder (default: Windows or WINNT, any\n"
         "                 case, in the first PATH)\n"
         "  --quiet, -q    no progress and no list of what was not scanned on standard error\n"
         "  --help, -h     this text\n"
         "  --version, -V  the version\n"
         "\n"
         "Without --clean nothing is changed.  --quarantine and --restore are not available\n"
         "in this version.\n"
         "\n"
         "Exit status: 0 nothing found, 1 malware found, 2 error (bad arguments, a PATH that\n"
         "cannot be read).\n";
}

std::string versionText() { return std::string("purgant-scan (Purgant Removal Tool) ") + PURGANT_VERSION + "\n"; }

}  // namespace purgant::offline
