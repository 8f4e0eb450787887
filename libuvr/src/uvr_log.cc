/*
 * Formats a log line that passes the level into a stack buffer and hands it to the sink, if one is
 * set.
 */
#include "libuvr/src/uvr_log.h"

#include <stdarg.h>
#include <stdio.h>

namespace uvr {

void UvrLog::write(int level, const char* format, ...) {
  if (level > level_.load(std::memory_order_acquire)) return;
  char line[1024] = {};
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  if (Sink sink = sink_.load(std::memory_order_acquire)) sink(line);
}

}  // namespace uvr
