/*
 * Filters, formats and delivers log lines. MoxDebugString checks the process-wide level, formats
 * into a stack buffer and passes the line to the registered sink, or to standard output when there
 * is none. Level and sink are atomics, so both can change while other threads log.
 */
#include "libmox/src/mox_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace mox {

namespace {

std::atomic<uint32_t> g_level{kDefaultLogLevel};
std::atomic<MoxLogCallback> g_sink{nullptr};

// The line buffer and the formatting limit (terminator included).
constexpr size_t kBufferSize = 2048;
constexpr size_t kFormatLimit = 2046;

}  // namespace

void SetLogLevel(uint32_t level) { g_level.store(level, std::memory_order_relaxed); }
uint32_t LogLevel() { return g_level.load(std::memory_order_relaxed); }
void SetLogSink(MoxLogCallback sink) { g_sink.store(sink, std::memory_order_release); }
MoxLogCallback LogSink() { return g_sink.load(std::memory_order_acquire); }

unsigned long LogThreadId() {
  // The system call runs once per thread; later lines reuse the stored id.
  static thread_local const unsigned long id = static_cast<unsigned long>(syscall(SYS_gettid));
  return id;
}

}  // namespace mox

int32_t MoxDebugString(MOX_LOG_LEVEL level, const char* format, ...) {
  if (!mox::LogEnabled(level)) return 0;
  char buffer[mox::kBufferSize] = {};
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(buffer, mox::kFormatLimit, format, args);
  va_end(args);
  if (n < 0) {
    fputs("The buffer size is not enough.\n", stdout);
    return -1;
  }
  if (static_cast<size_t>(n) >= mox::kFormatLimit + 1) {
    fputs("The buffer size is not enough, retval is big than bufsize.\n", stdout);
    return -1;
  }
  // The text has at most 2045 characters, so the newline lands at index 2045 at the latest and the
  // zero fill still ends the string.
  const size_t length = strlen(buffer);
  buffer[length] = '\n';
  if (MoxLogCallback sink = mox::LogSink()) {
    // The length leaves out the newline that the buffer already holds.
    sink(buffer, static_cast<uint32_t>(length), nullptr);
  } else {
    fwrite(buffer, 1, length + 1, stdout);
  }
  return static_cast<int32_t>(length);
}

void QvrtcLog(const char* text) { MOX_LOGI("%s", text != nullptr ? text : ""); }

void UvrLog(const char* text) { MOX_LOGI("%s", text != nullptr ? text : ""); }

extern "C" void MoxSetLogCallBack(MoxLogCallback callback) { mox::SetLogSink(callback); }
