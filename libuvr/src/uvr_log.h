// The transport's logger: one process-wide level and sink. Lines reach the
// sink as formatted, with nothing added, cut to 1023 characters.
#ifndef LIBUVR_SRC_UVR_LOG_H_
#define LIBUVR_SRC_UVR_LOG_H_

#include <atomic>

#include "qvutils/singleton.h"

namespace uvr {

class UvrLog : public qvutils::singleton<UvrLog> {
 public:
  // 1 refused or malformed input and window overflow, 2 anomalies, 3 bye,
  // heartbeat, acks and the stop summary, 5 per-packet detail.
  enum LogLevel { kError = 1, kWarn = 2, kInfo = 3, kDebug = 4, kVerbose = 5 };
  using Sink = void (*)(const char* line);

  virtual void set_log_callback(Sink sink) { sink_.store(sink, std::memory_order_release); }
  virtual void set_log_level(int level) { level_.store(level, std::memory_order_release); }

  bool enabled(int level) const {
    return level <= level_.load(std::memory_order_acquire) &&
           sink_.load(std::memory_order_acquire) != nullptr;
  }
  void write(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

 private:
  friend class qvutils::singleton<UvrLog>;
  UvrLog() = default;

  std::atomic<int> level_{0};
  std::atomic<Sink> sink_{nullptr};
};

}  // namespace uvr

// Skips formatting (and argument evaluation) when the line would be dropped.
#define UVR_LOG(level, ...)                                            \
  do {                                                                 \
    ::uvr::UvrLog* uvr_log_ = ::uvr::UvrLog::instance();               \
    if (uvr_log_->enabled(level)) uvr_log_->write(level, __VA_ARGS__); \
  } while (0)

#endif  // LIBUVR_SRC_UVR_LOG_H_
