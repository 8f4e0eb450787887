// The own pacer of a send channel, on a loop driven by a manual clock (the
// same clock drives the tick of its loss adaptation).
#include "libqvrtc/src/send_pacer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "libqvrtc/network/clock.h"
#include "libqvrtc/network/event_loop_thread.h"
#include "libqvrtc/src/qvrtc_config.h"
#include "libqvrtc/src/rtp_time.h"
#include "libqvrtc/tests/log_capture.h"

namespace qvrtc {
namespace {

qvutils::shared_ptr<RtpPacket> Packet(uint16_t seq, size_t len, bool key = false) {
  auto packet = qvutils::make_shared<RtpPacket>(len - 12);
  packet->set_seq(seq);
  if (key) {
    const uint8_t idr[] = {0x65, 0x88};
    packet->clear();
    packet->set_seq(seq);
    std::vector<uint8_t> payload(len - 12, 0);
    payload[0] = idr[0];
    payload[1] = idr[1];
    packet->append(payload.data(), payload.size());
  }
  packet->video_codec(QV_VIDEO_CODEC_H264);
  return packet;
}

class SendPacerTest : public ::testing::Test {
 protected:
  struct Out {
    QvDataType type;
    uint16_t seq;
  };

  void SetUp() override {
    loop_ = thread_.start_loop();
    ASSERT_NE(loop_, nullptr);
    loop_->set_clock(&clock_);
    RtpTime::set_tick_clock(&clock_);
    pacer_was_on_ = QvrtcConfig::instance()->pacer_on();
  }
  void TearDown() override {
    on_loop([this] { pacer_.reset(); });
    RtpTime::set_tick_clock(nullptr);
    QvrtcConfig::instance()->set_pacer_on(pacer_was_on_);
  }

  // Builds the pacer on the loop; started unless told otherwise. The clock
  // then stands 1 ms past the start so that each refill is due strictly
  // before "now".
  void make(bool pacer_on = true, bool start = true) {
    QvrtcConfig::instance()->set_pacer_on(pacer_on);
    on_loop([this, start] {
      pacer_.emplace(loop_);
      pacer_->set_output_callback(qvutils::Function(this, &SendPacerTest::on_output));
      pacer_->set_abr_low_callback(qvutils::Function(this, &SendPacerTest::on_abr_low));
      if (start) pacer_->start();
    });
    clock_.advance_ms(1);
  }
  void advance(double ms) {
    clock_.advance_ms(ms);
    loop_->sync();
  }
  template <class F>
  void on_loop(F f) {
    loop_->wait(qvutils::Function(std::move(f)));
  }
  void video(uint16_t seq, size_t len = 1000, bool key = false) {
    on_loop([&] { pacer_->send_video_packet(Packet(seq, len, key)); });
  }
  void fec(uint16_t seq, size_t len = 1000) {
    on_loop([&] { pacer_->send_video_fec_packet(Packet(seq, len)); });
  }
  void resend(const qvutils::shared_ptr<RtpPacket>& packet) {
    on_loop([&] { pacer_->resend_video_packet(packet); });
  }
  void on_output(QvDataType type, qvutils::shared_ptr<RtpPacket> packet) {
    out_.push_back({type, packet->seq()});
  }
  void on_abr_low(unsigned kbps) { lowered_.push_back(kbps); }
  std::vector<uint16_t> seqs() const {
    std::vector<uint16_t> s;
    for (const Out& o : out_) s.push_back(o.seq);
    return s;
  }

  ManualClock clock_{Timestamp(int64_t{5000} * 1000000)};
  EventLoopThread thread_;
  EventLoop* loop_ = nullptr;
  bool pacer_was_on_ = true;
  std::optional<SendPacer> pacer_;
  std::vector<Out> out_;
  std::vector<unsigned> lowered_;
};

TEST_F(SendPacerTest, PacingOffPassesEverythingAtOnce) {
  make(/*pacer_on=*/false);
  for (uint16_t s = 1; s < 100; ++s) video(s, 1500);  // far beyond one tick's budget
  fec(200);
  resend(Packet(3, 1500));
  ASSERT_EQ(out_.size(), 101u);
  EXPECT_EQ(out_[99].type, QV_DATA_VIDEO_FLEXFEC);
  EXPECT_EQ(out_[100].type, QV_DATA_VIDEO_RTX);
  EXPECT_EQ(pacer_->waiting_size(), 0u);
  advance(1000);  // no refill timer, no send loop
  EXPECT_EQ(out_.size(), 101u);
}

// 62500 bytes per tick: 62 packets of 1000 fit, the 63rd overdraws (the
// budget was not negative), the 64th waits for the refill.
TEST_F(SendPacerTest, OnePacketOverdraftThenWaitUntilTheRefill) {
  make();
  for (uint16_t s = 0; s < 70; ++s) video(s);
  EXPECT_EQ(out_.size(), 63u);
  EXPECT_TRUE(pacer_->waiting());
  EXPECT_EQ(pacer_->video_queue_size(), 7u);
  advance(49);
  EXPECT_EQ(out_.size(), 63u);
  advance(1);
  EXPECT_EQ(out_.size(), 70u);
  EXPECT_FALSE(pacer_->waiting());
  for (size_t i = 0; i < out_.size(); ++i) EXPECT_EQ(out_[i].seq, i);
}

// While waiting nothing leaves; at the refill retransmissions go first. A
// retransmission already queued is dropped; one whose packet waits only in
// the video queue is queued again.
TEST_F(SendPacerTest, RetransmissionsFirstAndOnceInTheirQueue) {
  make();
  for (uint16_t s = 0; s < 63; ++s) video(s);
  video(100);
  ASSERT_TRUE(pacer_->waiting());
  video(101);
  auto lost = Packet(7, 500);
  resend(lost);
  resend(lost);
  resend(Packet(100, 1000));  // still waiting as video: queued again
  EXPECT_EQ(pacer_->resend_queue_size(), 2u);
  EXPECT_EQ(out_.size(), 63u);
  out_.clear();
  advance(50);
  EXPECT_EQ(seqs(), (std::vector<uint16_t>{7, 100, 100, 101}));
  EXPECT_EQ(out_[0].type, QV_DATA_VIDEO_RTX);
  EXPECT_EQ(out_[1].type, QV_DATA_VIDEO_RTX);
  EXPECT_EQ(out_[2].type, QV_DATA_VIDEO_RTP);
}

// Before start only the initial budget leaves; start brings the refills.
TEST_F(SendPacerTest, BeforeStartOnlyTheInitialBudget) {
  make(true, /*start=*/false);
  for (uint16_t s = 0; s < 80; ++s) video(s);
  EXPECT_EQ(out_.size(), 63u);
  advance(500);
  EXPECT_EQ(out_.size(), 63u);
  on_loop([this] { pacer_->start(); });
  advance(51);
  EXPECT_EQ(out_.size(), 80u);
}

// Float rates against the double thresholds, at most one step per 500 ms in
// each direction: a float 0.1 decreases, a float 0.02 increases, 0.05 does
// nothing.
TEST_F(SendPacerTest, LossAdaptationThresholdsAndSpacing) {
  make();
  struct Step {
    double advance_ms;
    float rate;
    int32_t adapted;
  };
  const Step steps[] = {
      {0, 0.05f, 62500},  {0, 0.1f, 56250}, {100, 0.5f, 56250},
      {400, 0.5f, 56250}, {1, 0.5f, 50625}, {0, 0.02f, 55687},
      {500, 0.0f, 55687}, {1, 0.0f, 61255}, {0, 0.0999f, 61255},
  };
  for (const Step& s : steps) {
    clock_.advance_ms(s.advance_ms);
    on_loop([&] {
      // Increases only happen while the tick holds at most 125000 bytes.
      pacer_->set_lost_rate(s.rate);
    });
    EXPECT_EQ(pacer_->budget().adapted_budget(), s.adapted) << s.rate;
  }
}

// Input above the budget's bandwidth in three 4000 ms windows: the kept
// bitrate goes 2000 -> 1800 -> 1620 -> 1458.
TEST_F(SendPacerTest, InputFasterThanTheBudgetLowersTheKeptBitrate) {
  LogCapture log;  // the queue bound's lines
  make();
  on_loop([this] {
    for (int i = 0; i < 3; ++i) pacer_->budget().decrease();  // 45562 B/tick: 7289 kbps
  });
  for (int window = 0; window < 3; ++window) {
    // 4 s at 8000 kbps: 4,000,000 bytes in 1000-byte packets, each tick's
    // share handed in before the tick ends.
    for (int tick = 0; tick < 80; ++tick) {
      on_loop([this] {
        for (int i = 0; i < 50; ++i) pacer_->send_video_packet(Packet(1, 1000));
      });
      advance(50);
    }
  }
  EXPECT_EQ(lowered_, (std::vector<unsigned>{1800, 1620, 1458}));
  EXPECT_EQ(pacer_->bitrate(), 1458u);
  on_loop([this] { pacer_->set_bitrate(2000); });
  EXPECT_EQ(pacer_->bitrate(), 2000u);
}

// The video queue holds about 2 s at the bitrate in force: beyond it the
// oldest packets outside key frames go, counted and logged once.
TEST_F(SendPacerTest, TheVideoQueueIsBounded) {
  make(true, /*start=*/false);  // no refills: everything past the first tick queues
  on_loop([this] { pacer_->set_bitrate(400); });  // 2 s: 100000 bytes
  ASSERT_EQ(pacer_->queue_limit_bytes(), 100000u);
  for (uint16_t s = 0; s < 63; ++s) video(s);  // the initial budget
  LogCapture log(2);
  video(1000, 1000, /*key=*/true);
  video(1001, 1000, /*key=*/true);
  for (uint16_t s = 1002; s < 1300; ++s) video(s);
  EXPECT_LE(pacer_->video_queue_bytes(), 100000u);
  EXPECT_EQ(pacer_->video_queue_size(), 100u);
  EXPECT_EQ(pacer_->dropped_packets(), 200u);
  const std::vector<std::string> lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "SendPacer: video queue over 100000 bytes, dropped 1 packets");
  // The key-frame packets stayed; the newest ones of the rest.
  on_loop([this] { pacer_->start(); });
  out_.clear();
  advance(51);
  ASSERT_EQ(out_.size(), 63u);
  EXPECT_EQ(out_[0].seq, 1000);
  EXPECT_EQ(out_[1].seq, 1001);
  EXPECT_EQ(out_[2].seq, 1202);
  // A bitrate of 0 still leaves room for 2 s at 200 kbps.
  on_loop([this] { pacer_->set_bitrate(0); });
  EXPECT_EQ(pacer_->queue_limit_bytes(), 50000u);
}

// Stopped, the pacer neither refills nor checks; started again it does both.
TEST_F(SendPacerTest, StopThenStartAgain) {
  make();
  for (uint16_t s = 0; s < 70; ++s) video(s);
  on_loop([this] { pacer_->stop(); });
  advance(500);
  EXPECT_EQ(out_.size(), 63u);
  on_loop([this] { pacer_->start(); });
  advance(51);
  EXPECT_EQ(out_.size(), 70u);
}

// Destroyed with its timers running, the pacer takes them along.
TEST_F(SendPacerTest, DestroyedRunningCancelsItsTimers) {
  SendPacer* pacer = nullptr;
  on_loop([&] {
    pacer = new SendPacer(loop_);
    pacer->start();
  });
  on_loop([&] { delete pacer; });
  advance(8100);  // a refill or a rate check would touch the freed pacer
  SUCCEED();
}

// A refill that runs out inside the resend queue refuses the first video
// packet as well: two lines, and no video leaves.
TEST_F(SendPacerTest, WaitingSizeLines) {
  make();
  for (uint16_t s = 0; s < 63; ++s) video(s);
  LogCapture log(5);
  video(63);
  for (uint16_t s = 100; s < 170; ++s) {
    auto packet = Packet(s, 1000);
    packet->set_send_loop_id(200);  // of no loop kept: not charged
    resend(packet);
  }
  out_.clear();
  advance(50);
  EXPECT_EQ(out_.size(), 63u);
  EXPECT_EQ(out_.back().type, QV_DATA_VIDEO_RTX);
  EXPECT_EQ(log.take(), (std::vector<std::string>{"waiting size 0,1000", "waiting size 7000,1000",
                                                  "waiting size 7000,1000"}));
}

}  // namespace
}  // namespace qvrtc
