// The session client's logger: level filter, line prefix, the length limits
// and the sink.
#include "libmox/src/mox_log.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "libmox/tests/mox_log_capture.h"

namespace mox_test {
namespace {

// Checks which lines the logger lets through, what its macros put before the message, how it
// treats long lines and where the text ends up. Each test holds a capture that sets the level,
// collects the lines and restores the former sink and level at its end, so a test may change both.
// MoxDebugString returns the length it wrote, 0 for a filtered line and -1 for one that is too
// long.
TEST(MoxLog, LevelFilter) {
  MoxLogCapture capture(MOX_LOG_LEVEL_INFO);
  MOX_LOGD("debug line");
  MOX_LOGT("trace line");
  MOX_LOGE("error line");
  MOX_LOGW("warning line");
  MOX_LOGI("info line");
  const auto lines = capture.lines();
  ASSERT_EQ(3u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("(MOX-E)"));
  EXPECT_NE(std::string::npos, lines[1].find("(MOX-W)"));
  EXPECT_NE(std::string::npos, lines[2].find("(MOX-I)"));
  EXPECT_EQ(0, MoxDebugString(MOX_LOG_LEVEL_DEBUG, "%s", "x"));
  // The level is looked up at each call, so a change takes effect at once; the capture restores
  // the old one.
  mox::SetLogLevel(MOX_LOG_LEVEL_TRACE);
  MOX_LOGT("now traced");
  EXPECT_EQ(1u, capture.Count("now traced"));
}

TEST(MoxLog, LinePrefix) {
  MoxLogCapture capture(MOX_LOG_LEVEL_INFO);
  MOX_LOGI("value %d", 42);
  const auto lines = capture.lines();
  ASSERT_EQ(1u, lines.size());
  // "[<thread id>](MOX-I)<function>\t<line>,message", the newline not counted.
  const std::string& line = lines[0];
  const size_t close = line.find("](MOX-I)<TestBody>\t<");
  ASSERT_NE(std::string::npos, close) << line;
  EXPECT_EQ('[', line[0]);
  // The id lies between the bracket at 0 and the one at `close`: with id 1234, `close` is 5 and
  // the length 4.
  EXPECT_EQ(std::to_string(mox::LogThreadId()), line.substr(1, close - 1));
  const size_t number = close + strlen("](MOX-I)<TestBody>\t<");
  const size_t end = line.find(">,", number);
  ASSERT_NE(std::string::npos, end) << line;
  EXPECT_GT(std::stoi(line.substr(number, end - number)), 0);
  // Skips the two characters ">,". The comparison can be exact because the newline is not part of
  // the captured length.
  EXPECT_EQ("value 42", line.substr(end + 2));
}

TEST(MoxLog, LengthLimits) {
  MoxLogCapture capture(MOX_LOG_LEVEL_INFO);
  // 2046 characters are cut to 2045.
  EXPECT_EQ(2045, MoxDebugString(MOX_LOG_LEVEL_ERROR, "%s", std::string(2046, 'a').c_str()));
  auto lines = capture.lines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(std::string(2045, 'a'), lines[0]);
  // 2047 or more: the fixed warning on standard output instead, nothing to the sink.
  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, MoxDebugString(MOX_LOG_LEVEL_ERROR, "%s", std::string(2047, 'b').c_str()));
  EXPECT_EQ("The buffer size is not enough, retval is big than bufsize.\n",
            testing::internal::GetCapturedStdout());
  EXPECT_EQ(1u, capture.lines().size());
  // 2045 pass whole.
  EXPECT_EQ(2045, MoxDebugString(MOX_LOG_LEVEL_ERROR, "%s", std::string(2045, 'c').c_str()));
}

TEST(MoxLog, StandardOutputWithoutSink) {
  MoxLogCapture capture(MOX_LOG_LEVEL_INFO);
  // Takes out the sink the capture has just installed, so the line goes to standard output.
  mox::SetLogSink(nullptr);
  testing::internal::CaptureStdout();
  // Called directly, the function writes no prefix, but it does add the newline.
  MoxDebugString(MOX_LOG_LEVEL_ERROR, "plain %d", 7);
  EXPECT_EQ("plain 7\n", testing::internal::GetCapturedStdout());
}

TEST(MoxLog, PublicSinkAndForeignAdapters) {
  MoxLogCapture capture(MOX_LOG_LEVEL_INFO);
  // Static, so that the lambda below can reach it without a capture.
  static std::string received;
  MoxSetLogCallBack([](char* text, uint32_t length, void* user) -> int32_t {
    EXPECT_EQ(nullptr, user);
    // The length leaves out the newline, which still follows in the buffer; `assign` therefore
    // drops it.
    EXPECT_EQ('\n', text[length]);
    received.assign(text, length);
    return 0;
  });
  // Foreign lines are logged at info level under the adapter's own function name, which tells
  // their sources apart.
  QvrtcLog("version-1.7.1:12 channel 3 started");
  EXPECT_NE(std::string::npos, received.find("(MOX-I)<QvrtcLog>"));
  EXPECT_NE(std::string::npos, received.find(",version-1.7.1:12 channel 3 started"));
  UvrLog("uvr 0x1 input len 20");
  EXPECT_NE(std::string::npos, received.find("(MOX-I)<UvrLog>"));
  // A foreign line with % signs is text, not a format.
  UvrLog("100%s%d");
  EXPECT_NE(std::string::npos, received.find(",100%s%d"));
}

}  // namespace
}  // namespace mox_test
