// purgant-scan: the program's file scan over a Windows volume mounted on Linux (Scan.h).
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "offline/Scan.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return purgant::offline::runScan(args, stdout, stderr, ::isatty(STDERR_FILENO) != 0);
}
