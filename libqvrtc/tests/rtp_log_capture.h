// Collects the transport's log lines during a test.
#ifndef LIBQVRTC_TESTS_RTP_LOG_CAPTURE_H_
#define LIBQVRTC_TESTS_RTP_LOG_CAPTURE_H_

#include <mutex>
#include <string>
#include <vector>

#include "libqvrtc/src/qv_log.h"
#include "qvrtc.h"

namespace qvrtc::testing {

// Installs itself as the log callback for its lifetime; lines() waits until
// every line logged before the call has been delivered.
class LogCapture {
 public:
  LogCapture() {
    qvrtc_set_log_callback(&LogCapture::collect);
    lines();
  }
  ~LogCapture() { qvrtc_set_log_callback(nullptr); }

  // The message texts (behind "<version>:<line> ") delivered since the last call.
  std::vector<std::string> lines() {
    qvutils::singleton<QvLog>::instance()->flush();
    std::lock_guard<std::mutex> lock(mutex());
    std::vector<std::string> out;
    out.swap(collected());
    for (std::string& line : out) {
      const size_t blank = line.find(' ');
      if (blank != std::string::npos) line.erase(0, blank + 1);
    }
    return out;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& collected() {
    static std::vector<std::string> lines;
    return lines;
  }
  static void collect(const char* line) {
    std::lock_guard<std::mutex> lock(mutex());
    collected().emplace_back(line);
  }
};

}  // namespace qvrtc::testing

#endif  // LIBQVRTC_TESTS_RTP_LOG_CAPTURE_H_
