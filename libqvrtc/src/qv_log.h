// The transport's logger. Lines are formatted on the caller's thread and
// written on the logger's own thread: to the caller's callback, or without one
// to standard output behind the local time.
//
//   QVRTC_LOG(2, "create source channel %d", id);
//   -> "version-1.7.1.20230828-44570:<line> create source channel 1"
#ifndef LIBQVRTC_SRC_QV_LOG_H_
#define LIBQVRTC_SRC_QV_LOG_H_

#include <atomic>
#include <string>

#include "libqvrtc/network/event_loop.h"
#include "libqvrtc/network/event_loop_thread.h"
#include "qvrtc.h"
#include "qvutils/singleton.h"
#include "qvutils/smart_ptr/unique_ptr.h"

namespace qvrtc {

// The library version; the tag of every log line.
inline constexpr char kQvrtcVersion[] = "version-1.7.1.20230828-44570";

class QvLog : public qvutils::singleton<QvLog> {
 public:
  // 0 is the most important; the transport uses 2 for lifecycle and errors,
  // 3 for settings, 4 for channel lifecycle details and 5 for per-packet
  // traces and periodic statistics.
  using LogLevel = int;
  static constexpr LogLevel kDefaultLevel = 4;
  // Longest line including its terminating NUL.
  static constexpr size_t kLineSize = 1024;

  // Starts the logging thread and waits until its loop runs.
  explicit QvLog(LogLevel level = kDefaultLevel);
  ~QvLog() override;

  // Any thread. Lines above the current level cost one comparison; others
  // are cut to kLineSize - 1 characters ("<tag>:<line> <message>").
  void write2(LogLevel level, const char* tag, int line, const char* format, ...)
      __attribute__((format(printf, 5, 6)));

  // Stored as given; the API checks the range.
  virtual void set_log_callback(QvrtcLogCallback callback);
  virtual void set_log_level(LogLevel level);
  LogLevel log_level() const { return level_.load(std::memory_order_relaxed); }
  bool enabled(LogLevel level) const { return level <= log_level(); }

  // Logging thread: hands one line to the callback or standard output.
  void writ_in_loop(std::string line);
  // Returns once every line posted before the call has been written.
  void flush();

  // The local time of now: "2024-03-02 09:05:03.007" (80 bytes suffice).
  static void get_time(char* buffer);
  // The same text for a given wall-clock time.
  static void format_time(char* buffer, size_t size, int64_t seconds, int microseconds);

 private:
  std::atomic<LogLevel> level_;
  std::atomic<QvrtcLogCallback> callback_{nullptr};
  qvutils::unique_ptr<EventLoopThread> thread_;
  EventLoop* loop_ = nullptr;
};

}  // namespace qvrtc

// Logs one line through the process logger with this source line's number.
// A line above the level costs the comparison alone: its arguments (often
// per-packet reads of the packet) are not evaluated.
#define QVRTC_LOG(level, ...)                                                           \
  do {                                                                                  \
    ::qvrtc::QvLog* const qvrtc_log = ::qvutils::singleton<::qvrtc::QvLog>::instance(); \
    if (qvrtc_log->enabled(level)) {                                                    \
      qvrtc_log->write2((level), ::qvrtc::kQvrtcVersion, __LINE__, __VA_ARGS__);        \
    }                                                                                   \
  } while (false)

#endif  // LIBQVRTC_SRC_QV_LOG_H_
