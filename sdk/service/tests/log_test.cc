/*
 * Tests the shared logger from both ends: what reaches its file sink at a given level, and what
 * its debug switches do to the media stack. The first test reads the written files back through
 * ReadAll, while the second attaches a RecordingSink and compares lines in memory. Both use
 * process-wide singletons, so each test takes its sinks off again before it ends, and the first
 * expects to find no sink attached.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "fake_mox.h"
#include "media/qv_video_talk_log.h"
#include "platform/logging.h"
#include "sdk/qrtc_log.h"
#include "service_test_home.h"

namespace {

const std::string& kHome = service_test::TestHome();

class RecordingSink : public platform::LogSink {
 public:
  void Write(const platform::LogLine& line) override {
    std::lock_guard<std::mutex> g(mutex);
    lines.push_back(line);
  }
  // Returns a copy taken under the lock, so a test may inspect it while other threads still write.
  std::vector<platform::LogLine> Lines() {
    std::lock_guard<std::mutex> g(mutex);
    return lines;
  }
  std::mutex mutex;
  std::vector<platform::LogLine> lines;
};

std::string ReadAll(const std::vector<std::string>& paths) {
  std::string all;
  for (const auto& p : paths) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    all += s.str();
  }
  return all;
}

TEST(QRTCLog, NothingIsWrittenBeforeASinkAndLinesPassBelowTheLevel) {
  QRTCLog& log = QRTCLog::sharedInstance();
  EXPECT_EQ(&log, &QRTCLog::sharedInstance());
  log.logWithType(3, "Tag", "before any sink");
  EXPECT_TRUE(log.getAllLogFilePath().empty());
  EXPECT_EQ(log.logger().sink_count(), 0u);

  log.enableFileLog();
  log.logWithType(3, "Tag", "type three at six");
  log.logWithType(5, "Tag", "type five at six");
  log.logWithType(6, "Tag", "type six at six");
  // A line passes only when its type is below the level: at level 3, type 2 is written and type 3
  // is not.
  log.setLevel(3);
  log.logWithType(3, "Tag", "type three at three");
  log.logWithType(2, "Tag", "type two at three");
  log.setLevel(6);
  const auto files = log.getAllLogFilePath();
  ASSERT_EQ(files.size(), 1u);
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(files[0].rfind(kHome + "/Logs/qrtc-", 0), 0u) << files[0];
  const std::string text = ReadAll(files);
  EXPECT_EQ(text.find("before any sink"), std::string::npos);
  EXPECT_NE(text.find("Tag: type three at six"), std::string::npos);
  EXPECT_NE(text.find("type five at six"), std::string::npos);
  EXPECT_EQ(text.find("type six at six"), std::string::npos);
  EXPECT_EQ(text.find("type three at three"), std::string::npos);
  EXPECT_NE(text.find("type two at three"), std::string::npos);

  log.disableFileLog();
  log.logWithType(1, "Tag", "after the sink went");
  EXPECT_EQ(ReadAll(log.getAllLogFilePath()).find("after the sink went"), std::string::npos);
  log.enableConsoleLog();
  log.disableConsoleLog();
  EXPECT_EQ(log.logger().sink_count(), 0u);
}

TEST(QRTCLog, DebugSwitchesReachTheMediaStack) {
  QRTCLog& log = QRTCLog::sharedInstance();
  auto talk_log = QVVideoTalkLog::sharedInstance();
  ASSERT_TRUE(talk_log);
  log.setQRTCDebugVideoLog(true);
  EXPECT_TRUE(talk_log->openVideoLog());
  log.setQRTCDebugVideoLog(false);
  EXPECT_FALSE(talk_log->openVideoLog());
  log.setQRTCDebugAudioLog(true);
  EXPECT_TRUE(talk_log->openAudioLog());
  log.setQRTCDebugAudioLog(false);
  EXPECT_FALSE(talk_log->openAudioLog());

  auto sink = std::make_shared<RecordingSink>();
  // Media lines arrive with type 3, which is below 6 and so reaches this sink.
  sink->set_level(6);
  log.logger().AddSink(sink);
  const struct {
    bool on;
    int64_t mox_level;
  } cases[] = {{true, 5}, {false, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.on);
    // Recorded calls, the show flag and the callback are cleared for each case, so what is found
    // below was done by this one setQRTCDebugLog call.
    fake_mox::Reset();
    talk_log->setIsShowLog(false);
    talk_log->setLogCallbackBlock(nullptr);
    log.setQRTCDebugLog(c.on);
    const auto calls = fake_mox::Calls("MoxSetMoxLogLevel");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args.at(0), c.mox_level);
    // Off still installs the media-session callback and switches its log on.
    EXPECT_TRUE(talk_log->isShowLog());
    auto block = talk_log->logCallbackBlock();
    ASSERT_TRUE(block);
    const size_t before = sink->Lines().size();
    block("media line");
    const auto lines = sink->Lines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back().type, 3);
    EXPECT_EQ(lines.back().tag, "Tag");
    EXPECT_EQ(lines.back().message, "media line");
  }
  // The logger outlives the test and would go on holding the sink.
  log.logger().RemoveSink(sink);
}

}  // namespace
