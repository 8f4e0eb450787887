/*
 * Drives the logger through its macro and public calls and checks what reaches a callback or
 * standard output. The logger is one shared instance that delivers on a thread of its own, so the
 * collecting callbacks guard their vectors with g_mutex, and a test has to flush before it looks.
 * take() flushes, then swaps the gathered lines out, so a call returns what came since the last
 * one. The fixture installs the callback before a test and removes it afterwards.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <cctype>
#include <mutex>
#include <string>
#include <vector>

#include "libqvrtc/src/qv_log.h"
#include "qvrtc.h"

namespace qvrtc {
namespace {

struct Collected {
  std::string text;
  pthread_t thread;
};
std::mutex g_mutex;
std::vector<Collected> g_collected;

void collect(const char* line) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_collected.push_back({line, pthread_self()});
}

// A second sink, so that a test can tell that the callback was really replaced. It is not cleared
// between uses, so the reader looks at its last entry.
std::vector<std::string> g_other;
void collect_other(const char* line) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_other.emplace_back(line);
}

QvLog* logger() { return qvutils::singleton<QvLog>::instance(); }

// Lines written so far, after every posted line has gone out.
std::vector<Collected> take() {
  // The flush comes before the lock: collect() takes g_mutex on the logging thread, so flushing
  // with the mutex held would block both sides.
  logger()->flush();
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<Collected> out;
  out.swap(g_collected);
  return out;
}

class Log : public ::testing::Test {
 protected:
  void SetUp() override {
    qvrtc_set_log_callback(&collect);
    take();
  }
  void TearDown() override { qvrtc_set_log_callback(nullptr); }
};

TEST_F(Log, LinesReachTheCallbackOnTheLoggingThreadInOrder) {
  // The expected tag holds the line of the QVRTC_LOG call, so the __LINE__ statement has to stay
  // directly beneath it.
  for (int i = 0; i < 50; ++i) QVRTC_LOG(2, "line %d of %s", i, "fifty");
  const int line = __LINE__ - 1;
  std::vector<Collected> got = take();
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(got[i].text, std::string("version-1.7.1.20230828-44570:") + std::to_string(line) +
                               " line " + std::to_string(i) + " of fifty");
    EXPECT_FALSE(pthread_equal(got[i].thread, pthread_self()));
    EXPECT_TRUE(pthread_equal(got[i].thread, got[0].thread));
  }
}

TEST_F(Log, LongMessagesAreCutToTheLineSize) {
  const std::string message(2000, 'm');
  logger()->write2(2, kQvrtcVersion, 27, "%s", message.c_str());
  std::vector<Collected> got = take();
  ASSERT_EQ(got.size(), 1u);
  // The limit covers the head too: its 32 characters leave room for 991 of the 2000 letters.
  EXPECT_EQ(got[0].text.size(), 1023u);
  EXPECT_EQ(got[0].text.rfind("version-1.7.1.20230828-44570:27 mmm", 0), 0u);
}

TEST_F(Log, LevelRulesOfSetLogCallback1) {
  QVRTC_LOG(5, "per-packet trace");
  EXPECT_TRUE(take().empty());  // level 5 is off at the default 4

  qvrtc_set_log_callback1(5, &collect);
  QVRTC_LOG(5, "per-packet trace");
  std::vector<Collected> got = take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].text.find(" qvrtc set log level 5"), std::string::npos);
  EXPECT_NE(got[1].text.find(" per-packet trace"), std::string::npos);

  // The request line is written under the old level.
  qvrtc_set_log_callback1(1, &collect);
  // Drops the request line for level 1, which was still written under level 5; the next request,
  // made under level 1, writes none.
  take();
  qvrtc_set_log_callback1(5, &collect);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(logger()->log_level(), 5);

  // Out of range: the level stays, the callback is installed.
  for (int level : {6, -1}) {
    qvrtc_set_log_callback1(level, &collect_other);
    EXPECT_EQ(logger()->log_level(), 5);
    QVRTC_LOG(5, "after %d", level);
    logger()->flush();
    std::lock_guard<std::mutex> lock(g_mutex);
    ASSERT_FALSE(g_other.empty());
    EXPECT_NE(g_other.back().find(" after " + std::to_string(level)), std::string::npos);
  }
  take();

  qvrtc_set_log_callback(&collect);
  EXPECT_EQ(logger()->log_level(), 4);
}

TEST_F(Log, WithoutCallbackLinesGoToStandardOutputBehindTheLocalTime) {
  qvrtc_set_log_callback(nullptr);
  testing::internal::CaptureStdout();
  QVRTC_LOG(2, "start qvrtc thread loop!\n");
  QVRTC_LOG(2, "plain %d", 7);
  logger()->flush();
  const std::string out = testing::internal::GetCapturedStdout();
  // "YYYY-MM-DD hh:mm:ss.mmm", a tab, then the line and the console's newline.
  auto time_text_at = [&out](size_t pos) {
    const std::string shape = "dddd-dd-dd dd:dd:dd.ddd\t";
    if (out.size() < pos + shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
      const char c = out[pos + i];
      if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(c)) : c != shape[i]) return false;
    }
    return true;
  };
  const std::string tag = "version-1.7.1.20230828-44570:";
  // The message's own newline is kept and the console adds another, hence two.
  const size_t first_end = out.find(" start qvrtc thread loop!\n\n");
  ASSERT_NE(first_end, std::string::npos) << out;
  const size_t second = first_end + strlen(" start qvrtc thread loop!\n\n");
  EXPECT_TRUE(time_text_at(0)) << out;
  // 23 characters of time and the tab come first, so the tag starts at 24.
  EXPECT_EQ(out.compare(24, tag.size(), tag), 0) << out;
  EXPECT_TRUE(time_text_at(second)) << out;
  EXPECT_EQ(out.compare(second + 24, tag.size(), tag), 0) << out;
  EXPECT_EQ(out.substr(out.size() - 9), " plain 7\n") << out;
}

TEST(LogTime, LocalTimeText) {
  const char* old = getenv("TZ");
  // Copied, because setenv may invalidate the pointer getenv returned.
  const std::string saved = old != nullptr ? old : "";
  setenv("TZ", "UTC", 1);
  tzset();
  char text[80];
  // 2024-03-02 09:05:03 UTC and 7 ms.
  QvLog::format_time(text, sizeof(text), 1709370303, 7999);
  // 7999 microseconds are cut to 7 ms, not rounded up to 8.
  EXPECT_STREQ(text, "2024-03-02 09:05:03.007");
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace qvrtc
