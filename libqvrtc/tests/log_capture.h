// Collects the transport's log lines for a test: installs a callback (and a
// level, when given) and hands back the lines written since the last take().
#ifndef LIBQVRTC_TESTS_LOG_CAPTURE_H_
#define LIBQVRTC_TESTS_LOG_CAPTURE_H_

#include <mutex>
#include <string>
#include <vector>

#include "libqvrtc/src/qv_log.h"

namespace qvrtc {

class LogCapture {
 public:
  LogCapture() {
    logger()->set_log_callback(&LogCapture::collect);
    take();
  }
  explicit LogCapture(QvLog::LogLevel level) : level_set_(true) {
    logger()->set_log_level(level);
    logger()->set_log_callback(&LogCapture::collect);
    take();
  }
  ~LogCapture() {
    logger()->flush();
    logger()->set_log_callback(nullptr);
    if (level_set_) logger()->set_log_level(QvLog::kDefaultLevel);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line written since the last take(), with the "<tag>:<line> " head
  // cut off; waits until each line logged before the call is delivered.
  std::vector<std::string> take() {
    logger()->flush();
    std::lock_guard<std::mutex> lock(mutex());
    std::vector<std::string> out;
    out.swap(lines());
    return out;
  }

 private:
  const bool level_set_ = false;

  static QvLog* logger() { return qvutils::singleton<QvLog>::instance(); }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> v;
    return v;
  }
  static void collect(const char* line) {
    std::string text(line);
    const size_t space = text.find(' ');
    std::lock_guard<std::mutex> lock(mutex());
    lines().push_back(space == std::string::npos ? text : text.substr(space + 1));
  }
};

}  // namespace qvrtc

#endif  // LIBQVRTC_TESTS_LOG_CAPTURE_H_
