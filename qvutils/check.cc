/*
 * Writes one line to stderr and ends the process by SIGABRT, running no destructors or atexit
 * handlers.
 */
#include "qvutils/check.h"

#include <stdio.h>
#include <stdlib.h>

namespace qvutils {

void check_failed(const char* function, const char* file, int line, const char* expression) {
  fprintf(stderr, "Assertion failed: (%s), function %s, file %s, line %d.\n", expression, function,
          file, line);
  fflush(stderr);
  abort();
}

}  // namespace qvutils
