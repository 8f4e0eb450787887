// The decision table, the time-stretch countdown, the long-expand reset, the
// comfort-noise fast-forward, and the buffer-level filter.
#include "libqvrtc/src/neteq/decision_logic.h"

#include <gtest/gtest.h>

#include "libqvrtc/src/neteq/api/audio_codecs/builtin_audio_decoder_factory.h"
#include "libqvrtc/src/neteq/background_noise.h"
#include "libqvrtc/src/neteq/buffer_level_filter.h"
#include "libqvrtc/src/neteq/decoder_database.h"
#include "libqvrtc/src/neteq/delay_manager.h"
#include "libqvrtc/src/neteq/expand.h"
#include "libqvrtc/src/neteq/packet_buffer.h"
#include "libqvrtc/src/neteq/random_vector.h"
#include "libqvrtc/src/neteq/statistics_calculator.h"
#include "libqvrtc/src/neteq/sync_buffer.h"

namespace qvrtc_webrtc {
namespace {

TEST(BufferLevelFilter, FiltersAndSubtractsStretching) {
  BufferLevelFilter filter;
  EXPECT_EQ(filter.filtered_current_level(), 0);
  filter.Update(4, 0, 160);
  EXPECT_EQ(filter.filtered_current_level(), 12);  // (256 - 253) x 4
  // A preemptive expansion added a packet's worth: the level rises by 256.
  filter.Update(4, -160, 160);
  EXPECT_EQ(filter.filtered_current_level(), ((253 * 12) >> 8) + 12 + 256);
  // An acceleration removed more than the level: 0, never negative.
  filter.Update(0, 1600, 160);
  EXPECT_EQ(filter.filtered_current_level(), 0);
  const int factors[][2] = {{0, 251}, {1, 251}, {3, 252}, {7, 253}, {8, 254}};
  for (const auto& f : factors) {
    BufferLevelFilter g;
    g.SetTargetBufferLevel(f[0]);
    g.Update(1, 0, 160);
    EXPECT_EQ(g.filtered_current_level(), 256 - f[1]) << f[0];
  }
}

// A filter whose level the test sets.
class FixedLevelFilter : public BufferLevelFilter {
 public:
  int level = 0;
  void Update(size_t, int, size_t) override {}
  int filtered_current_level() const override { return level; }
};

class DecisionLogicTest : public ::testing::Test {
 protected:
  static constexpr int kFs = 8000;
  static constexpr size_t kOutput = 80;

  DecisionLogicTest()
      : database_(CreateBuiltinAudioDecoderFactory(), nullptr),
        buffer_(200, &timer_),
        peaks_(&timer_, false),
        delay_manager_(DelayManager::Create(200, 0, false, &peaks_, &timer_, &stats_)),
        sync_(1, 8640),
        noise_(1),
        expand_(&noise_, &sync_, &random_, &stats_, kFs, 1),
        logic_(kFs, kOutput, false, &database_, buffer_, delay_manager_.get(), &filter_, &timer_) {
    database_.RegisterPayload(0, SdpAudioFormat("PCMU", 8000, 1));
    database_.RegisterPayload(13, SdpAudioFormat("CN", 8000, 1));
    delay_manager_->SetPacketAudioLength(20);  // target 4 packets: limits 768 and 1024
    logic_.set_packet_length_samples(160);
    sync_.set_next_index(sync_.Size() - expand_.overlap_length());
    sync_.set_end_timestamp(1000);
  }

  Packet MakePacket(uint32_t timestamp, uint8_t pt = 0) {
    Packet p;
    p.timestamp = timestamp;
    p.payload_type = pt;
    const uint8_t b = 0xFF;
    p.payload.SetData(&b, 1);
    return p;
  }

  Operations Decide(const Packet* packet, Modes prev, size_t noise = 0, bool* reset = nullptr) {
    bool r = false;
    const Operations op = logic_.GetDecision(sync_, expand_, 160, packet, prev, false, noise, &r);
    if (reset) *reset = r;
    return op;
  }

  void Tick(int n) {
    for (int i = 0; i < n; ++i) timer_.Increment();
  }

  TickTimer timer_;
  StatisticsCalculator stats_;
  DecoderDatabase database_;
  PacketBuffer buffer_;
  DelayPeakDetector peaks_;
  std::unique_ptr<DelayManager> delay_manager_;
  FixedLevelFilter filter_;
  SyncBuffer sync_;
  BackgroundNoise noise_;
  RandomVector random_;
  Expand expand_;
  DecisionLogic logic_;
};

TEST_F(DecisionLogicTest, ExpectedPacketByFilteredLevel) {
  const Packet next = MakePacket(1000);
  struct Case {
    int level;
    Operations before_countdown;
    Operations after_countdown;
  };
  const Case cases[] = {
      {4096, kFastAccelerate, kFastAccelerate},
      {4095, kNormal, kAccelerate},
      {1024, kNormal, kAccelerate},
      {1023, kNormal, kNormal},
      {768, kNormal, kNormal},
      {767, kNormal, kPreemptiveExpand},
      {0, kNormal, kPreemptiveExpand},
  };
  for (const Case& c : cases) {
    filter_.level = c.level;
    EXPECT_EQ(Decide(&next, kModeNormal), c.before_countdown) << c.level;
  }
  Tick(6);  // the countdown of 6 ticks after construction
  for (const Case& c : cases) {
    filter_.level = c.level;
    EXPECT_EQ(Decide(&next, kModeNormal), c.after_countdown) << c.level;
    // No stretching right after an expand.
    EXPECT_EQ(Decide(&next, kModeExpand), kNormal) << c.level;
  }
}

TEST_F(DecisionLogicTest, AStretchBlocksTheNextFiveTicks) {
  const Packet next = MakePacket(1000);
  Tick(6);
  filter_.level = 2000;
  ASSERT_EQ(Decide(&next, kModeNormal), kAccelerate);
  logic_.set_prev_time_scale(true);
  // The decision after the stretch accounts for it and restarts the countdown.
  EXPECT_EQ(Decide(&next, kModeAccelerateSuccess), kNormal);
  for (int i = 1; i < 5; ++i) {
    Tick(1);
    EXPECT_EQ(Decide(&next, kModeNormal), kNormal) << i;
    filter_.level = 5000;
    EXPECT_EQ(Decide(&next, kModeNormal), kFastAccelerate) << i;
    filter_.level = 2000;
  }
  Tick(1);
  EXPECT_EQ(Decide(&next, kModeNormal), kAccelerate);
}

TEST_F(DecisionLogicTest, NoPacketAndErrorMode) {
  EXPECT_EQ(Decide(nullptr, kModeNormal), kExpand);
  EXPECT_EQ(Decide(nullptr, kModeError), kExpand);
  const Packet next = MakePacket(1000);
  EXPECT_EQ(Decide(&next, kModeError), kUndefined);
  // A packet far in the past (within five seconds) asks for a reset.
  const Packet old = MakePacket(1000 - 8000);
  EXPECT_EQ(Decide(&old, kModeNormal), kUndefined);
}

TEST_F(DecisionLogicTest, AfterExpandMergeOrKeepConcealing) {
  filter_.level = 0;
  // A packet 40 ms ahead: more than the 10 ms concealed so far.
  const Packet ahead = MakePacket(1000 + 320);
  logic_.ExpandDecision(kExpand);
  EXPECT_EQ(Decide(&ahead, kModeExpand), kExpand);
  // The buffer is above target: merge now.
  filter_.level = 2000;
  EXPECT_EQ(Decide(&ahead, kModeExpand), kMerge);
  // A packet just 10 ms ahead after one expand: merge.
  filter_.level = 0;
  const Packet near = MakePacket(1000 + 80);
  EXPECT_EQ(Decide(&near, kModeExpand), kMerge);
  // After ten expands the wait is over.
  for (int i = 0; i < 10; ++i) logic_.ExpandDecision(kExpand);
  EXPECT_EQ(Decide(&ahead, kModeExpand), kMerge);
  // Anything but an expand clears the count.
  logic_.ExpandDecision(kNormal);
  EXPECT_EQ(logic_.num_consecutive_expands(), 0);
}

TEST_F(DecisionLogicTest, ResetAfterMoreThanAHundredExpands) {
  const Packet next = MakePacket(1000);
  for (int i = 0; i < 100; ++i) logic_.ExpandDecision(kExpand);
  bool reset = false;
  Decide(&next, kModeNormal, 0, &reset);
  EXPECT_FALSE(reset);
  logic_.ExpandDecision(kExpand);
  EXPECT_EQ(Decide(&next, kModeNormal, 0, &reset), kNormal);
  EXPECT_TRUE(reset);
}

TEST_F(DecisionLogicTest, ComfortNoiseFastForwardsAWaitTooLong) {
  // A target of 480 samples: 4 packets of 120.
  logic_.set_packet_length_samples(120);
  const Packet cng = MakePacket(1000 + 1600, 13);  // 200 ms ahead
  EXPECT_EQ(Decide(&cng, kModeRfc3389Cng), kRfc3389CngNoPacket);
  EXPECT_EQ(logic_.noise_fast_forward(), 1120u);
  EXPECT_TRUE(logic_.CngRfc3389On());
  // Once its time has come it is used, and the fast-forward ends.
  const Packet due = MakePacket(1000, 13);
  EXPECT_EQ(Decide(&due, kModeRfc3389Cng), kRfc3389Cng);
  EXPECT_EQ(logic_.noise_fast_forward(), 0u);
  // Without packets comfort noise goes on.
  EXPECT_EQ(Decide(nullptr, kModeRfc3389Cng), kRfc3389CngNoPacket);
  logic_.SetCngOff();
  EXPECT_EQ(Decide(nullptr, kModeNormal), kExpand);
}

}  // namespace
}  // namespace qvrtc_webrtc
