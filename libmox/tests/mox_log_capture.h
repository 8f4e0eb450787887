// Collects the session client's log lines for a test: installs a sink (and a
// level, when given) and restores the previous ones at the end.
#ifndef LIBMOX_TESTS_MOX_LOG_CAPTURE_H_
#define LIBMOX_TESTS_MOX_LOG_CAPTURE_H_

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "libmox/src/mox_log.h"

namespace mox_test {

class MoxLogCapture {
 public:
  explicit MoxLogCapture(uint32_t level = mox::LogLevel())
      : saved_level_(mox::LogLevel()), saved_sink_(mox::LogSink()) {
    mox::SetLogLevel(level);
    Lines().clear();
    mox::SetLogSink(&MoxLogCapture::Collect);
  }
  ~MoxLogCapture() {
    mox::SetLogSink(saved_sink_);
    mox::SetLogLevel(saved_level_);
  }
  MoxLogCapture(const MoxLogCapture&) = delete;
  MoxLogCapture& operator=(const MoxLogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(Mutex());
    return Lines();
  }
  // Lines whose message part (behind the prefix's comma) contains `text`.
  size_t Count(const std::string& text) const {
    const auto all = lines();
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos;
    }));
  }

 private:
  static int32_t Collect(char* text, uint32_t length, void*) {
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().emplace_back(text, length);
    return 0;
  }
  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }

  uint32_t saved_level_;
  MoxLogCallback saved_sink_;
};

}  // namespace mox_test

#endif  // LIBMOX_TESTS_MOX_LOG_CAPTURE_H_
