/*
 * Formats each line on the calling thread and posts it to the loop of a separate thread, where
 * writ_in_loop delivers it. Level and callback are atomics that may change while lines are queued,
 * so a queued line goes to the callback set when it is written, not when it was logged. Without a
 * loop, the caller delivers the line itself.
 */
#include "libqvrtc/src/qv_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <sys/time.h>
#include <time.h>

namespace qvrtc {

QvLog::QvLog(LogLevel level) : level_(level), thread_(new EventLoopThread()) {
  loop_ = thread_->start_loop();
}

QvLog::~QvLog() = default;

void QvLog::write2(LogLevel level, const char* tag, int line, const char* format, ...) {
  if (level > log_level()) return;
  char buffer[kLineSize] = {0};
  int used = snprintf(buffer, sizeof(buffer), "%s:%d ", tag, line);
  if (used < 0) return;
  // snprintf returns the length it wanted to write, so a long tag can make used reach or pass the
  // buffer size; without this test, sizeof(buffer) - used would wrap to a huge size.
  if (static_cast<size_t>(used) < sizeof(buffer)) {
    va_list args;
    va_start(args, format);
    vsnprintf(buffer + used, sizeof(buffer) - used, format, args);
    va_end(args);
  }
  std::string text(buffer);
  if (loop_ == nullptr) {
    // No logging thread could be started: write on the caller's thread.
    writ_in_loop(std::move(text));
    return;
  }
  loop_->run(qvutils::Function(this, &QvLog::writ_in_loop, std::move(text)));
}

void QvLog::set_log_callback(QvrtcLogCallback callback) {
  callback_.store(callback, std::memory_order_relaxed);
}

void QvLog::set_log_level(LogLevel level) { level_.store(level, std::memory_order_relaxed); }

void QvLog::writ_in_loop(std::string line) {
  if (QvrtcLogCallback callback = callback_.load(std::memory_order_relaxed)) {
    callback(line.c_str());
    return;
  }
  char time_text[80];
  get_time(time_text);
  printf("%s\t%s\n", time_text, line.c_str());
  fflush(stdout);
}

void QvLog::flush() {
  if (loop_ != nullptr) loop_->wait(qvutils::Function([] {}));
}

void QvLog::get_time(char* buffer) {
  timeval tv;
  gettimeofday(&tv, nullptr);
  format_time(buffer, 80, tv.tv_sec, static_cast<int>(tv.tv_usec));
}

void QvLog::format_time(char* buffer, size_t size, int64_t seconds, int microseconds) {
  const time_t t = static_cast<time_t>(seconds);
  tm local{};
  localtime_r(&t, &local);
  // tm_year counts from 1900 and tm_mon from 0. Milliseconds are truncated: 7999 microseconds
  // print as 007.
  snprintf(buffer, size, "%d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
           local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, microseconds / 1000);
}

}  // namespace qvrtc
