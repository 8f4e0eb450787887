// What the media tests share: a scratch application home set before anything reads it, the
// log lines captured from the media-session log, and waits on conditions.
#ifndef MEDIA_TESTS_MEDIA_TEST_SUPPORT_H_
#define MEDIA_TESTS_MEDIA_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/qv_video_talk_log.h"

namespace media_testing {

// Removes the scratch home once every test has run.
class ScratchHomeRemoval : public ::testing::Environment {
 public:
  explicit ScratchHomeRemoval(std::string folder) : folder_(std::move(folder)) {}
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

 private:
  std::string folder_;
};

// Points QV_HOME at a fresh folder at load time, before the file manager caches its path.
inline const std::string& ScratchHome() {
  static const std::string home = [] {
    char pattern[] = "/tmp/qv_media_test.XXXXXX";
    const char* made = mkdtemp(pattern);
    std::string h = made != nullptr ? made : "/tmp";
    setenv("QV_HOME", h.c_str(), 1);
    if (made != nullptr) ::testing::AddGlobalTestEnvironment(new ScratchHomeRemoval(h));
    return h;
  }();
  return home;
}

// Every log line while alive.
class LogCapture {
 public:
  LogCapture() {
    auto log = QVVideoTalkLog::sharedInstance();
    if (!log) return;
    log->setIsShowLog(true);
    log->setLogCallbackBlock([this](const std::string& line) {
      std::lock_guard<std::mutex> g(mutex_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() {
    if (auto log = QVVideoTalkLog::sharedInstance()) log->setLogCallbackBlock(nullptr);
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> g(mutex_);
    return lines_;
  }
  int Count(const std::string& text) const {
    std::lock_guard<std::mutex> g(mutex_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos;
    }));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Waits on the real clock until `pred` holds; false after 30 s.
template <class Pred>
bool Eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace media_testing

#endif  // MEDIA_TESTS_MEDIA_TEST_SUPPORT_H_
