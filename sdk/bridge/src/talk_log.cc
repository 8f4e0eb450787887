/*
 * Formats bridge log lines for one process-wide sink and reads the wall clock in milliseconds.
 * Lines are dropped while logging is off, and also when no sink is set.
 */
#include "qv_talk/talk_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include <atomic>

namespace {

// Plain process-wide values, set at start-up and read from any thread.
std::atomic<bool> g_bEnableLog{false};
std::atomic<void (*)(char*)> gQVLogCallback{nullptr};

}  // namespace

extern "C" {

void qv_talk_setLogPrintEnable(bool enable) { g_bEnableLog = enable; }

void qv_talk_setLogCallback(void (*callback)(char* line), void*) { gQVLogCallback = callback; }

void qv_talk_log_print(const char*, const char* format, ...) {
  if (!g_bEnableLog.load() || format == nullptr) return;
  char line[1024];
  memset(line, 0, sizeof line);
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  void (*sink)(char*) = gQVLogCallback.load();
  // The sink gets a buffer on this stack, so it must copy what it wants to keep; a text over 1023
  // characters arrives cut.
  if (sink != nullptr) sink(line);
}

int64_t qv_talk_getCurrentTimeMs(void) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // Summed in microseconds, then cut down: 5 s and 1999 us make 5001999, which gives 5001 ms.
  return (static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec) / 1000;
}

void ZozoruDIVPrintf(int port, int, int module, const char* text, int code) {
  if (text != nullptr) {
    qv_talk_log_print("ZozoruDIV", "P[%d]M[%d]L[%s]Code[%d]", port, module, text, code);
  } else {
    qv_talk_log_print("ZozoruDIV", "P[%d]M[%d]Code[%d]", port, module, code);
  }
}
}
