/*
 * Formats each message into a 512-byte buffer, cutting longer text at 511 characters, and writes
 * it under one mutex to the hook if set, else to standard error; the hook must not log itself.
 */
#include "system_log.h"

#include <stdarg.h>
#include <stdio.h>

#include <mutex>

namespace qv::hwd {

namespace {
std::mutex g_mutex;
std::function<void(const std::string&)> g_hook;
}  // namespace

void SystemLog(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::lock_guard<std::mutex> l(g_mutex);
  if (g_hook) {
    g_hook(line);
  } else {
    fprintf(stderr, "%s\n", line);
  }
}

void SetSystemLogHookForTest(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> l(g_mutex);
  g_hook = std::move(hook);
}

}  // namespace qv::hwd
