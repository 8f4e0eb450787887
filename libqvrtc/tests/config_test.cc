/*
 * Exercises the exported qvrtc_* configuration calls against the process-wide QvrtcConfig they
 * write to. A typical test fills a QvConfiguration record from the defaults, alters some fields,
 * passes it to qvrtc_set_config and reads the result back through config(). That object outlives a
 * single test, so the tests put back what they change; a new test must do the same, or later
 * expectations on initial values can fail. Refused values are observed through a log callback that
 * gathers lines in a global vector.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "libqvrtc/src/qv_log.h"
#include "libqvrtc/src/qvrtc_config.h"
#include "qvrtc.h"

extern "C" uint32_t c_caller_default_top_n(void);

namespace qvrtc {
namespace {

TEST(Config, HeaderServesACCaller) { EXPECT_EQ(c_caller_default_top_n(), 3u); }

std::vector<uint32_t> words(const QvConfiguration& c) {
  std::vector<uint32_t> w(17);
  // Stops the build when a field is added or padding appears, so the expected list of words has to
  // be updated along with the record.
  static_assert(sizeof(QvConfiguration) == 17 * sizeof(uint32_t));
  memcpy(w.data(), &c, sizeof(c));
  return w;
}

QvrtcConfig* config() { return qvutils::singleton<QvrtcConfig>::instance(); }

TEST(Config, DefaultRecordReadsAsItsSeventeenWords) {
  QvConfiguration c;
  // The fill pattern makes a field that the call leaves unwritten show up as 0xABABABAB instead of
  // passing by chance as zero.
  memset(&c, 0xAB, sizeof(c));
  qvrtc_get_default_config(&c);
  EXPECT_EQ(words(c),
            (std::vector<uint32_t>{0, 1, 1, 300, 1, 0, 1, 1, 300, 1, 0, 1, 3000, 2, 50, 4000, 3}));
  qvrtc_get_default_config(nullptr);  // ignored
}

TEST(Config, SetConfigTakesFlagsAsNonZeroAndNumbersAsGiven) {
  QvConfiguration c;
  qvrtc_get_default_config(&c);
  c.reserved = 9;
  c.video_fec_enabled = 0;
  // 2 tells "non-zero" apart from "equal to 1" and from "lowest bit set"; it must be stored as
  // true and come back as 1.
  c.video_use_jitter_threshold = 2;
  c.audio_jitter_threshold = 123456;
  c.pace_budget_enabled = 0;
  c.pace_delay_ms = 0;
  c.top_n = 24;
  qvrtc_set_config(&c);
  const QvConfig got = config()->config();
  EXPECT_EQ(got.reserved, 9u);
  EXPECT_FALSE(got.video.fec_enabled);
  EXPECT_TRUE(got.video.use_jitter_threshold);
  EXPECT_TRUE(got.audio.fec_enabled);
  EXPECT_EQ(got.audio.jitter_threshold, 123456u);
  EXPECT_FALSE(got.congestion_control.pace_budget_enabled);
  EXPECT_EQ(got.congestion_control.pace_delay_ms, 0u);
  EXPECT_EQ(got.congestion_control.top_n, 24u);
  QvConfiguration back;
  got.to_record(&back);
  EXPECT_EQ(back.video_use_jitter_threshold, 1u);  // flags read back as 0 or 1
  // The defaults do not read the process configuration.
  QvConfiguration defaults;
  qvrtc_get_default_config(&defaults);
  EXPECT_EQ(defaults.video_fec_enabled, 1u);
  qvrtc_set_config(&defaults);
  EXPECT_EQ(config()->config(), QvConfig());
  qvrtc_set_config(nullptr);  // ignored
}

std::mutex g_lines_mutex;
std::vector<std::string> g_lines;
// The callback is a plain function pointer, so a capturing lambda would not convert and the lines
// have to live in globals. The lock covers a call arriving from another thread while the test
// counts.
void collect(const char* line) {
  std::lock_guard<std::mutex> lock(g_lines_mutex);
  g_lines.emplace_back(line);
}

TEST(Config, TopNOutsideItsRangeKeepsThePreviousCountAndIsLogged) {
  qvrtc_set_log_callback1(4, &collect);
  QvConfiguration c;
  qvrtc_get_default_config(&c);
  c.top_n = 5;
  qvrtc_set_config(&c);
  // Just below the range, just above it (24 is accepted in the test before) and the largest word.
  // Only top_n is refused: the minimum bitrate in the same record still takes effect.
  for (uint32_t bad : {0u, 25u, 0xFFFFFFFFu}) {
    c.top_n = bad;
    c.min_bitrate_kbps = 77;
    qvrtc_set_config(&c);
    EXPECT_EQ(config()->config().congestion_control.top_n, 5u) << bad;
    EXPECT_EQ(config()->config().congestion_control.min_bitrate_kbps, 77u);
  }
  // Has to come before the count, so that lines still pending in the logger have reached collect.
  qvutils::singleton<QvLog>::instance()->flush();
  {
    std::lock_guard<std::mutex> lock(g_lines_mutex);
    int refusals = 0;
    for (const std::string& line : g_lines) {
      if (line.find("top_n") != std::string::npos && line.find("keeps 5") != std::string::npos) {
        ++refusals;
      }
    }
    // One line for each of the three refused values.
    EXPECT_EQ(refusals, 3);
    g_lines.clear();
  }
  qvrtc_set_log_callback(nullptr);
  qvrtc_get_default_config(&c);
  qvrtc_set_config(&c);
}

// Only the stored bit: no channel reads these switches yet.
TEST(Config, SwitchesStoreTheLowestBit) {
  // Unlike the flags of the record, where 2 means on, 2 is off here because its lowest bit is
  // clear. -1 is on, since all its bits are set.
  struct Case {
    int arg;
    bool on;
  };
  for (const Case& k :
       {Case{1, true}, Case{2, false}, Case{3, true}, Case{0, false}, Case{-1, true}}) {
    qvrtc_open_pacer(k.arg);
    EXPECT_EQ(config()->pacer_on(), k.on) << k.arg;
    qvrtc_open_jitter_buffer(k.arg);
    EXPECT_EQ(config()->jitter_buffer_on(), k.on) << k.arg;
  }
  qvrtc_open_pacer(1);
  qvrtc_open_jitter_buffer(1);
}

TEST(Config, GopBufferAndDumpFolder) {
  EXPECT_EQ(config()->gop_buffer_ms(), 500);
  qvrtc_config_gop_buffer_size(800);
  EXPECT_EQ(config()->gop_buffer_ms(), 800);
  qvrtc_config_gop_buffer_size(500);

  EXPECT_EQ(config()->rtp_dump_folder(), "");
  std::string folder = "/tmp/dumps/";
  qvrtc_enable_rtp_writer(folder.c_str());
  folder[1] = 'X';  // copied
  EXPECT_EQ(config()->rtp_dump_folder(), "/tmp/dumps/");
  qvrtc_enable_rtp_writer(nullptr);
  EXPECT_EQ(config()->rtp_dump_folder(), "");
}

// Asserts no values: it passes if reads and writes overlap without a crash or a hang, and gives a
// race detector something to watch. Odd and even rounds differ in folder and pacer bit, so the
// stored state keeps changing under the reader.
TEST(Config, ConcurrentWritersAndReaders) {
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      (void)config()->config();
      (void)config()->rtp_dump_folder();
      (void)config()->pacer_on();
    }
  });
  QvConfiguration c;
  qvrtc_get_default_config(&c);
  for (int i = 0; i < 2000; ++i) {
    c.pace_delay_ms = i;
    qvrtc_set_config(&c);
    qvrtc_enable_rtp_writer(i % 2 ? "/a/" : "/b/");
    qvrtc_open_pacer(i);
  }
  // Must precede join(), as the reader loops until it sees the flag.
  stop = true;
  reader.join();
  qvrtc_get_default_config(&c);
  qvrtc_set_config(&c);
  qvrtc_enable_rtp_writer("");
  qvrtc_open_pacer(1);
}

}  // namespace
}  // namespace qvrtc
