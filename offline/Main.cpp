// purgant-scan: the program's file scan over a Windows volume mounted on Linux (Scan.h).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "offline/Scan.h"

namespace {

// The first Ctrl-C or SIGTERM stops the run cleanly; a second one ends the program at once.
void onStopSignal(int) { purgant::offline::requestStop(); }

void catchStopSignals() {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  catchStopSignals();
  return purgant::offline::runScan(args, stdout, stderr, ::isatty(STDERR_FILENO) != 0);
}
