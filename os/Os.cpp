/*
 * Keeps one pointer that it never deletes; asking for the seam before one is installed aborts the
 * process.
 */
#include "os/Os.h"

#include <cstdio>
#include <cstdlib>

namespace purgant::os {
namespace {
Os* installed = nullptr;
}

Os& current() {
  if (!installed) {
    std::fputs("purgant: no operating-system seam installed\n", stderr);
    std::abort();
  }
  return *installed;
}

void install(Os* os) { installed = os; }

}  // namespace purgant::os
