/*
 * Exercises TopNAudio, which lets a limited number of audio channels hold output slots ranked by
 * loudness. Most tests run without an event loop: check_output_level admits channels into free
 * slots, set_top_level feeds in loudness and can displace a slot holder, and the slot and level
 * accessors show the outcome. The expiry test runs start, the calls and stop on a real loop
 * thread, with time moved by hand.
 */
#include "libqvrtc/src/gcc/topn_audio.h"

#include <gtest/gtest.h>

#include "libqvrtc/network/clock.h"
#include "libqvrtc/network/event_loop.h"
#include "libqvrtc/network/event_loop_thread.h"
#include "libqvrtc/src/rtp_time.h"

namespace qvrtc {
namespace {

class TopNAudioTest : public ::testing::Test {
 protected:
  // The tick clock is static state shared by all tests, so TearDown must clear it before clock_ is
  // destroyed.
  void SetUp() override { RtpTime::set_tick_clock(&clock_); }
  void TearDown() override { RtpTime::set_tick_clock(nullptr); }

  ManualClock clock_;
  TopNAudio topn_{nullptr, 3};
};

TEST_F(TopNAudioTest, FirstThreeTakeTheSlotsTheFourthWaits) {
  EXPECT_TRUE(topn_.check_output_level(11, 30));
  EXPECT_TRUE(topn_.check_output_level(12, 40));
  EXPECT_TRUE(topn_.check_output_level(13, 127));  // silence: loudness 0
  // Level 1 means loudness 126, above every holder, yet it is refused: with the slots full, this
  // call does not displace anyone.
  EXPECT_FALSE(topn_.check_output_level(14, 1));
  EXPECT_EQ(topn_.slot_channel(0), 11);
  EXPECT_EQ(topn_.slot_channel(1), 12);
  EXPECT_EQ(topn_.slot_channel(2), 13);
  EXPECT_FLOAT_EQ(topn_.slot_level(0), 97);  // loudness, higher is louder
  EXPECT_FLOAT_EQ(topn_.slot_level(2), 0);
  // A present channel passes and keeps its stored level.
  EXPECT_TRUE(topn_.check_output_level(11, 100));
  EXPECT_FLOAT_EQ(topn_.levels().at(11).level, 97);
  EXPECT_EQ(topn_.levels().count(14), 0u);
}

TEST_F(TopNAudioTest, ReplacementNeedsMoreThanFiveOverTheQuietestSlot) {
  topn_.check_output_level(11, 30);  // 97
  topn_.check_output_level(12, 60);  // 67
  topn_.check_output_level(13, 50);  // 77
  topn_.set_top_level(14, 72.0f);    // exactly 5 above 67
  EXPECT_EQ(topn_.slot_channel(1), 12);
  // 72.5 is 5.5 above the quietest slot's 67, so the strict margin is passed and slot 1 changes
  // hands.
  topn_.set_top_level(14, 72.5f);
  EXPECT_EQ(topn_.slot_channel(1), 14);
  EXPECT_FALSE(topn_.check_output_level(12, 60));
  EXPECT_TRUE(topn_.check_output_level(14, 60));
  // The replaced channel is still known; it comes back with a louder level.
  EXPECT_EQ(topn_.levels().count(12), 1u);
  topn_.set_top_level(12, 90.0f);  // quietest now 72.5 (slot 1)
  EXPECT_EQ(topn_.slot_channel(1), 12);
}

TEST_F(TopNAudioTest, EqualLowestLevelsReplaceTheLowerIndex) {
  topn_.check_output_level(11, 50);
  topn_.check_output_level(12, 60);
  topn_.check_output_level(13, 60);
  // The stored levels are 77, 67 and 67; slots 1 and 2 tie, and the first of them gives way.
  topn_.set_top_level(14, 90.0f);
  EXPECT_EQ(topn_.slot_channel(1), 14);
  EXPECT_EQ(topn_.slot_channel(2), 13);
}

TEST_F(TopNAudioTest, LevelOfAChannelInTheSlotsUpdatesOnlyItsSlot) {
  topn_.check_output_level(11, 50);
  topn_.check_output_level(12, 60);
  // A holder's own level may drop from 67 to 10 without any margin applying or the slot being
  // lost.
  topn_.set_top_level(12, 10.0f);
  EXPECT_FLOAT_EQ(topn_.slot_level(1), 10.0f);
  EXPECT_EQ(topn_.slot_channel(0), 11);
  EXPECT_EQ(topn_.slot_channel(2), 0);
  // A newcomer with a level takes a free slot (level 0) when above 5.
  topn_.set_top_level(13, 6.0f);
  EXPECT_EQ(topn_.slot_channel(2), 13);
}

TEST_F(TopNAudioTest, RemovingAChannelFreesItsSlotForTheNextPacket) {
  topn_.check_output_level(11, 50);
  topn_.check_output_level(12, 50);
  topn_.check_output_level(13, 50);
  EXPECT_FALSE(topn_.check_output_level(14, 50));
  topn_.remove_channel(12);
  topn_.remove_channel(99);  // unknown: nothing
  EXPECT_EQ(topn_.levels().count(12), 0u);
  EXPECT_TRUE(topn_.check_output_level(14, 50));
  EXPECT_EQ(topn_.slot_channel(1), 14);
}

TEST_F(TopNAudioTest, LoudnessScale) {
  // Zero is a special case: plain 127 - level would make it the loudest value.
  EXPECT_FLOAT_EQ(TopNAudio::loudness(0), 0);  // no level
  EXPECT_FLOAT_EQ(TopNAudio::loudness(1), 126);
  EXPECT_FLOAT_EQ(TopNAudio::loudness(127), 0);
  // Levels above 127 clamp to 0 instead of going negative (127 - 200 = -73).
  EXPECT_FLOAT_EQ(TopNAudio::loudness(200), 0);
  EXPECT_FLOAT_EQ(TopNAudio::loudness(-3), 0);
}

// The 500 ms expiry on a loop whose clock the test moves.
TEST(TopNAudioExpiry, StaleChannelsGoOnceAtLeastNAreKnown) {
  // Declared first so that it outlives the loop thread that reads it.
  ManualClock clock;
  RtpTime::set_tick_clock(&clock);
  EventLoopThread thread;
  EventLoop* loop = thread.start_loop();
  ASSERT_NE(loop, nullptr);
  loop->wait(qvutils::Function([&] { loop->set_clock(&clock); }));
  TopNAudio topn(loop, 2);
  auto on_loop = [&](auto f) { loop->wait(qvutils::Function(f)); };
  // Moves in 100 ms steps, syncing with the loop after each so timers can run along the way; a
  // remainder below 100 would be dropped.
  auto advance = [&](int ms) {
    for (int i = 0; i < ms / 100; ++i) {
      clock.advance_ms(100);
      loop->sync();
    }
  };
  on_loop([&] {
    topn.set_ccid(5);
    topn.start();
    topn.check_output_level(1, 20);
  });
  advance(5000);  // one channel known, fewer than N: nothing expires
  on_loop([&] { EXPECT_EQ(topn.slot_channel(0), 1); });
  on_loop([&] {
    topn.check_output_level(2, 20);
    EXPECT_FALSE(topn.check_output_level(3, 20));
  });
  advance(1000);  // channel 1 is stale now
  on_loop([&] {
    EXPECT_EQ(topn.slot_channel(0), 0);
    EXPECT_EQ(topn.levels().count(1), 0u);
    EXPECT_TRUE(topn.check_output_level(3, 20));
    EXPECT_EQ(topn.slot_channel(0), 3);
  });
  // Refreshes channel 2, admitted 1000 ms earlier. Without this its age after the next advance
  // would be 3500 ms, the age at which both channels are expected gone below.
  on_loop([&] { topn.set_top_level(2, 80.0f); });
  advance(2500);
  // Channel 3 refreshed 2500 ms ago at admission, channel 2 just as long: kept.
  on_loop([&] { EXPECT_EQ(topn.levels().size(), 2u); });
  advance(1000);
  on_loop([&] {
    EXPECT_TRUE(topn.levels().empty());
    topn.stop();
  });
  RtpTime::set_tick_clock(nullptr);
}

}  // namespace
}  // namespace qvrtc
