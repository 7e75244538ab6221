/*
 * Turns the argument list into an Options value or a one-line error, and holds the fixed help and
 * version texts. runScan calls parseOptions first and stops with exit status 2 on an error, so a
 * wrong line is refused before the scan touches a volume. Parsing is one pass over the arguments,
 * followed by checks on how the options combine. Nothing here looks at the disk: whether a path,
 * folder or journal exists is found out later by the run.
 */
#include "offline/Options.h"

namespace purgant::offline {

// The first mistake ends the parse and is the one reported. When an option is repeated the last
// value wins, while paths pile up in the order given, which matters because drive letters are
// handed out in that order.
ParsedOptions parseOptions(const std::vector<std::string>& args) {
  Options options;
  bool endOfOptions = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" counts as a path, so it names a file called "-" and not standard input. After
    // "--" even "-x" is a path.
    if (endOfOptions || arg.empty() || arg[0] != '-' || arg == "-") {
      options.paths.push_back(arg);
      continue;
    }
    std::string name = arg;
    std::optional<std::string> value;
    // Only the long form is split, and at the first '=': "--json=a=b" gives name "--json" and
    // value "a=b", while "-q=1" stays whole and ends as an unknown option.
    if (const std::size_t equals = arg.find('='); arg.starts_with("--") && equals != std::string::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
    }
    // Each branch below that reads *value depends on its name being listed here, since the check
    // that follows makes sure such a name has a value. A new option with a value must be added in
    // both places.
    const bool takesValue = name == "--json" || name == "--windows" || name == "--quarantine" || name == "--restore" ||
                            name == "--partition" || name == "--threads";
    if (takesValue && !value) {
      if (i + 1 >= args.size()) return {std::nullopt, "option " + name + " needs a value"};
      // The next argument is taken whatever it looks like, so "--json --clean" names a report file
      // "--clean" and does not turn cleaning on. Advancing i keeps it from being parsed again.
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
      // "--json=" passes the check above with a value that is present but empty, hence this
      // separate test.
      if (value->empty()) return {std::nullopt, "option --json needs a file name"};
      options.json = *value;
    } else if (name == "--windows") {
      if (value->empty()) return {std::nullopt, "option --windows needs a folder"};
      options.windows = *value;
    } else if (name == "--quarantine") {
      if (value->empty()) return {std::nullopt, "option --quarantine needs a folder"};
      options.quarantine = *value;
    } else if (name == "--partition") {
      // Three digits at most keep std::stoi from overflowing, and digits alone keep it from
      // throwing; the || below calls it only once both hold. "7" and "007" both give 7, "0" and
      // "1000" are refused.
      const bool digits = !value->empty() && value->size() <= 3 &&
                          value->find_first_not_of("0123456789") == std::string::npos;
      if (!digits || std::stoi(*value) < 1) return {std::nullopt, "option --partition needs a partition number (1, 2, ...)"};
      options.partition = std::stoi(*value);
    } else if (name == "--threads") {
      // Allows 0 to 99. Zero is a real choice, reading on the walking thread, and differs from
      // leaving the option out, where the run picks the number itself.
      const bool digits = !value->empty() && value->size() <= 2 &&
                          value->find_first_not_of("0123456789") == std::string::npos;
      if (!digits) return {std::nullopt, "option --threads needs a number of threads (0, 1, 2, ...)"};
      options.threads = std::stoi(*value);
    } else if (name == "--restore") {
      if (value->empty()) return {std::nullopt, "option --restore needs a journal"};
      options.restore = *value;
    } else {
      return {std::nullopt, "unknown option " + arg + " (see --help)"};
    }
  }
  // Checked after the loop so that the order of the options does not matter.
  if (options.restore && (options.clean || options.json || options.quarantine)) {
    return {std::nullopt, "--restore cannot be combined with --clean, --json or --quarantine"};
  }
  // A restore may go without paths, because it can fall back on the volume that holds the journal.
  if (!options.help && !options.version && !options.restore && options.paths.empty()) {
    return {std::nullopt, "no PATH to scan (see --help)"};
  }
  return {options, {}};
}

// Written by hand, so a change to an option, a default such as the three reading threads, or an
// exit status has to be repeated here.
std::string helpText() {
  return "Usage: purgant-scan [--clean] [--json FILE] [--quarantine DIR] [--windows DIR] [--partition N]\n"
         "                    [--threads N] [--quiet] PATH...\n"
         "       purgant-scan --restore JOURNAL [--windows DIR] [VOLUME...]\n"
         "Scans a Windows volume for the malware that Purgant Removal Tool knows, with the\n"
         "same detectors and file rules: an NTFS device or disk image read directly, or a\n"
         "volume mounted on Linux.\n"
         "\n"
         "  PATH           a block device or image file holding an NTFS volume, or a whole\n"
         "                 disk with an MBR or GPT partition table (each NTFS partition is\n"
         "                 a drive; the one holding the Windows folder is C:); or a folder\n"
         "                 (walked without following symbolic links) or a file\n"
         "  --partition N  of a whole disk, only partition N\n"
         "  --clean        remove or repair what is found, as the Windows program does for\n"
         "                 files (companion files, INI and hosts entries on the volume too);\n"
         "                 steps that need the running Windows (registry, ending processes,\n"
         "                 removal at the next start) are listed as \"not applied offline\"\n"
         "  --json FILE    also write the run's report as JSON to FILE\n"
         "  --quarantine DIR\n"
         "                 keep the originals of what --clean changes in DIR (default:\n"
         "                 Purgant/Quarantine in the volume's common application data)\n"
         "  --restore JOURNAL\n"
         "                 undo the --clean run of JOURNAL (journal.jsonl in its run\n"
         "                 folder) on the VOLUMEs (their mount points, in any order; by\n"
         "                 default the volume that holds JOURNAL): each drive of the run is\n"
         "                 found again by its volume's serial number (a VOLUME may be a\n"
         "                 device or image), and a VOLUME that is\n"
         "                 not one of them is refused before anything is written.  A run\n"
         "                 on folders that are no volume of their own (or an older journal)\n"
         "                 takes the PATHs and --windows of that run, in their order\n"
         "  --windows DIR  the volume's Windows folder (default: Windows or WINNT, any\n"
         "                 case, in the first PATH)\n"
         "  --threads N    read and match the files' bytes on N threads besides the one\n"
         "                 that walks the folders (0: all on that one); the findings, their\n"
         "                 order and the cleaning are the same (default: one fewer than the\n"
         "                 processors the run may use, at most 3)\n"
         "  --quiet, -q    no progress and no list of what was not scanned on standard error\n"
         "  --help, -h     this text\n"
         "  --version, -V  the version\n"
         "\n"
         "Without --clean nothing is changed: a device or image is opened read-only.  With\n"
         "it, a volume Windows left hibernated or not cleanly shut down, or one that is\n"
         "mounted, is refused (exit status 2) and nothing is written.\n"
         "\n"
         "Ctrl-C or SIGTERM stops a run after the change in progress; the summary, the\n"
         "journal and the report are written.  A second one ends the program at once.\n"
         "\n"
         "Exit status: 0 nothing found, 1 malware found, 2 error (bad arguments, a PATH that\n"
         "cannot be read) or stopped.  With --restore: 0 everything put back, 1 something\n"
         "skipped, 2 no such journal, a VOLUME refused, or an error.\n";
}

// The std::string around the first literal is what lets + join the pieces; two bare literals
// cannot be added.
std::string versionText() { return std::string("purgant-scan (Purgant Removal Tool) ") + PURGANT_VERSION + "\n"; }

}  // namespace purgant::offline
