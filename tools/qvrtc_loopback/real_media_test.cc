// The demo's real media. The Opus feed: every 20 ms one RTP packet (payload
// type 105, 960 ticks of the 48 kHz clock, the audio-level extension) whose
// size follows the send channel's audio target, and which libopus decodes
// into 20 ms (the tone itself is judged on the whole road by the demo's
// oracle test). The demo's road on a 100 kbit/s path, on a manual clock:
// libx264 and Opus follow the transport down until what is offered levels
// near the capacity.
#include "tools/qvrtc_loopback/real_media.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <vector>

#include "libqvrtc/tests/gcc/gcc_test_util.h"
#include "qvrtc.h"
#include "tools/qvrtc_loopback/loopback_session.h"

namespace {

constexpr int64_t kStartUs = 1000000;
constexpr int64_t kPacketUs = 20000;

struct Packet {
  uint8_t payload_type = 0;
  uint32_t timestamp = 0;
  std::vector<uint8_t> payload;
};

// The packets the feed makes for `count` more 20 ms steps.
std::vector<Packet> Produce(qvtools::OpusFeed& feed, int64_t* now_us, int count) {
  std::vector<Packet> packets;
  for (int i = 0; i < count; ++i, *now_us += kPacketUs) {
    feed.produce(*now_us, [&packets](QvDataType type, const uint8_t* rtp, size_t len) {
      ASSERT_EQ(type, QV_DATA_AUDIO_RTP);
      ASSERT_GT(len, 20u);
      ASSERT_EQ(rtp[0], 0x90);  // version 2 with an extension
      Packet p;
      p.payload_type = rtp[1] & 0x7F;
      p.timestamp = static_cast<uint32_t>(rtp[4] << 24 | rtp[5] << 16 | rtp[6] << 8 | rtp[7]);
      p.payload.assign(rtp + 20, rtp + len);
      packets.push_back(std::move(p));
    });
  }
  return packets;
}

void SetTarget(qvtools::OpusFeed& feed, uint32_t target) {
  feed.on_event(QVRTC_EVENT_AUDIO_BITRATE, &target);
}

TEST(OpusFeed, PacketSizesFollowTheAudioTargetAndLibopusDecodesThem) {
  qvtools::AudioFeedConfig config;  // 6 to 32 kbit/s
  qvtools::OpusFeed feed(config);
  ASSERT_TRUE(feed.open());
  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(48000, 1, &error);
  ASSERT_EQ(error, OPUS_OK);

  // target (10000 = the range's top) -> kbit/s -> bytes per 20 ms packet
  struct Step {
    uint32_t target;
    uint32_t kbps;
  };
  const Step steps[] = {{10000, 32}, {500, 6}, {5300, 16}, {20000, 32}, {0, 6}};
  int64_t now_us = kStartUs;
  uint32_t next_timestamp = 0;
  for (const Step& step : steps) {
    SetTarget(feed, step.target);
    EXPECT_EQ(feed.audio_kbps(), step.kbps) << step.target;
    const std::vector<Packet> packets = Produce(feed, &now_us, 10);
    ASSERT_EQ(packets.size(), 10u);
    for (const Packet& p : packets) {
      EXPECT_EQ(p.payload_type, 105);
      EXPECT_EQ(p.timestamp, next_timestamp);
      next_timestamp += 960;
      EXPECT_EQ(p.payload.size(), step.kbps * 1000 / 8 / 50) << "target " << step.target;
      std::vector<int16_t> pcm(960 * 3);
      EXPECT_EQ(opus_decode(decoder, p.payload.data(), static_cast<opus_int32>(p.payload.size()),
                            pcm.data(), 960 * 3, 0),
                960);
    }
  }
  opus_decoder_destroy(decoder);
}

void silent(const char*) {}

TEST(LoopbackRealMedia, OnA100KbpsPathTheOfferedLoadLevelsNearTheCapacityWithin10Seconds) {
  qvrtc_set_log_callback1(1, &silent);
  // The demo's defaults: video FEC at a fixed 20 %, 1 % random loss, 30 ms
  // each way, a 300 ms queue.
  qvtools::use_fixed_video_fec(20);
  qvrtc::testing::ManualRuntime runtime;
  qvtools::SessionConfig config;
  config.video_kbps = 1200;
  config.forward.capacity_kbps = 100;
  config.forward.delay_ms = 30;
  config.forward.jitter_ms = 2;
  config.forward.loss = 0.01;
  config.forward.queue_ms = 300;
  config.forward.seed = 7;
  config.backward.delay_ms = 30;
  config.backward.seed = 8;
  qvtools::LoopbackSession session(config);
  qvtools::VideoFeedConfig video_config;
  qvtools::H264Feed video(video_config);
  qvtools::AudioFeedConfig audio_config;
  qvtools::OpusFeed audio(audio_config);
  ASSERT_TRUE(video.open());
  ASSERT_TRUE(audio.open());
  session.set_feed(0, &video);
  session.set_feed(1, &audio);
  ASSERT_TRUE(session.start());
  std::vector<qvtools::SessionStats> seconds;
  for (int ms = 1; ms <= 20000; ++ms) {
    runtime.advance(1);
    const int64_t now_us = runtime.clock().now().microseconds_since_epoch();
    session.step(now_us);
    runtime.on_loop([] {});
    if (ms % 1000 == 0) seconds.push_back(session.take_second(now_us));
  }
  session.stop();
  std::string offered = "offered kbit/s (encoders' video / audio):";
  for (const qvtools::SessionStats& s : seconds) {
    offered += " " + std::to_string(s.offered_kbps) + " (" + std::to_string(s.encoder_kbps) + "/" +
               std::to_string(s.audio_encoder_kbps) + ")";
  }
  // Measured: 586 in second 5, 113 to 159 in seconds 6 to 9, then 88 to
  // 129, 110 on average over seconds 11 to 20 (the video at the channel's
  // 50 kbit/s floor with its FEC, three audio streams at 6 kbit/s).
  double level = 0;
  for (size_t s = 9; s < seconds.size(); ++s) {
    EXPECT_LT(seconds[s].offered_kbps, 150u) << "second " << s + 1 << "\n" << offered;
    if (s >= 10) level += seconds[s].offered_kbps / 10.0;
  }
  EXPECT_LT(level, 120) << offered;
}

}  // namespace
