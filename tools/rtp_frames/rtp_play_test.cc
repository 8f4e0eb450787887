// The receive side as a call plays it, judged by ffmpeg: streams that
// ffmpeg sends as RTP to a socket of the test go through a receive channel
// and a play channel (C API, both jitter buffers on, simulated time).
// - G.711 and Opus come out as 10 ms PCM blocks, one every 10 ms while the
//   input flows, that correlate with ffmpeg's own decode of the same packets.
// - libx264 video, reordered and repeated, comes out as Annex-B that decodes
//   to the source's frames.
// - rtp_frames --play does the same with a dump of both.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "libqvrtc/src/rtp_packet.h"
#include "libqvrtc/src/rtp_writer.h"
#include "libqvrtc/src/unsigned_compare.h"
#include "libqvrtc/tests/rtp_oracle_util.h"
#include "qv_testing/judge.h"
#include "tools/rtp_frames/play_output.h"
#include "tools/rtp_frames/play_runner.h"

namespace rtp_frames {
namespace {

using Bytes = std::vector<uint8_t>;
using qvrtc::testing::Capture;
using qvrtc::testing::CaptureDatagrams;
using qvrtc::testing::ScratchDir;

// A chirp with an overtone: no period of its own, so the best lag is one.
constexpr char kSignal[] =
    "aevalsrc='0.35*sin(2*PI*(180+260*t)*t)+0.12*sin(2*PI*(1234+90*t)*t)':d=2";

// What the jitter buffer may spend settling its delay at the start.
constexpr long kSettleMs = 300;

uint16_t Seq(const Bytes& p) { return static_cast<uint16_t>(p[2] << 8 | p[3]); }

// 16-bit samples of a raw s16le file.
std::vector<int16_t> ReadS16(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples(bytes.size() / 2);
  memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// Pearson correlation of a[i + lag] with b[i] over i in [from, to).
double Correlation(const std::vector<int16_t>& a, const std::vector<int16_t>& b, long lag,
                   long from, long to) {
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  long n = 0;
  for (long i = from; i < to; ++i) {
    const long j = i + lag;
    if (j < 0 || j >= static_cast<long>(a.size()) || i < 0 || i >= static_cast<long>(b.size())) {
      continue;
    }
    const double x = a[j], y = b[i];
    sa += x, sb += y, saa += x * x, sbb += y * y, sab += x * y;
    ++n;
  }
  if (n == 0) return 0;
  const double cov = sab - sa * sb / n;
  const double va = saa - sa * sa / n, vb = sbb - sb * sb / n;
  return va > 0 && vb > 0 ? cov / std::sqrt(va * vb) : 0;
}

// The lag of a behind b, within 0..max_lag, that correlates best over
// b[from, to).
long BestLag(const std::vector<int16_t>& a, const std::vector<int16_t>& b, long max_lag, long from,
             long to) {
  long best_lag = 0;
  double best = -2;
  for (long lag = 0; lag <= max_lag; ++lag) {
    const double c = Correlation(a, b, lag, from, to);
    if (c > best) best = c, best_lag = lag;
  }
  return best_lag;
}

struct Played {
  std::vector<int16_t> pcm;
  std::vector<double> block_ms;
  int rate = 0;
  double last_arrival_ms = 0;
};

// Packets in as a call would get them (the capture in order, at the pace of
// its timestamps); the PCM blocks the play channel hands out.
Played Play(const std::vector<Bytes>& packets) {
  Played played;
  PlayRunner runner;
  TimestampPacer pacer;
  for (const Bytes& p : packets) {
    played.last_arrival_ms = pacer.arrival(p.data(), p.size());
    EXPECT_TRUE(runner.add(p.data(), p.size(), played.last_arrival_ms));
  }
  runner.finish(500);
  for (const PlayRunner::Output& out : runner.audio()) {
    qvutils::shared_ptr<qvrtc::RtpPacket> block =
        qvrtc::create_rtp_packet(out.bytes.data(), out.bytes.size(), true);
    EXPECT_TRUE(block && block->payloadtype() == 11);
    if (!block) continue;
    const auto payload = block->payload();
    played.rate = PcmRateOf(payload.size());
    const auto* samples = reinterpret_cast<const int16_t*>(payload.data());
    played.pcm.insert(played.pcm.end(), samples, samples + payload.size() / 2);
    played.block_ms.push_back(out.ms);
  }
  return played;
}

class RtpPlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PROGRAM("ffmpeg");
    qvrtc_set_log_callback1(1, nullptr);
  }

  // ffmpeg's decode of `input` (its own options first) as mono s16 at rate.
  std::vector<int16_t> Decode(const std::string& input, int rate) {
    const std::string out = dir_.File("reference.raw");
    const std::string cmd = "ffmpeg -nostdin -v error -y " + input + " -f s16le -ac 1 -ar " +
                            std::to_string(rate) + " '" + out + "'";
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    return ReadS16(out);
  }

  // Blocks every 10 ms from the first while packets come, and the PCM as
  // ffmpeg decodes the same packets.
  void Judge(const Played& played, const std::vector<int16_t>& reference, int rate, size_t packets,
             const char* name) {
    ASSERT_EQ(played.rate, rate) << name;
    ASSERT_FALSE(played.block_ms.empty()) << name;
    size_t flowing = 0;
    for (size_t i = 1; i < played.block_ms.size(); ++i) {
      if (played.block_ms[i] > played.last_arrival_ms) break;
      EXPECT_DOUBLE_EQ(played.block_ms[i] - played.block_ms[i - 1], 10.0) << name << " block " << i;
      ++flowing;
    }
    EXPECT_GE(flowing * 10.0, played.last_arrival_ms - played.block_ms[0] - 10) << name;

    // The jitter buffer settles its delay in the first few hundred ms (it
    // stretches the first packets), and the receive buffer keeps its last
    // packets until more come: judge what went through in between, 20 ms
    // packets less the prebuffer and a margin.
    const long per_ms = rate / 1000;
    const long from = kSettleMs * per_ms;
    const long to =
        static_cast<long>(std::min<size_t>(reference.size(), (packets - 8) * 20 * per_ms));
    // Aligned on 100 ms of the middle; we play later than ffmpeg decodes.
    const long middle = (from + to) / 2;
    const long lag = BestLag(played.pcm, reference, 200 * per_ms, middle, middle + 100 * per_ms);
    const double r = Correlation(played.pcm, reference, lag, from, to);
    printf("%s: %zu blocks, %ld samples behind ffmpeg's decode, correlation %.5f over %ld-%ld ms\n",
           name, played.block_ms.size(), lag, r, from / per_ms, to / per_ms);
    EXPECT_GE(r, 0.99) << name;
  }

  ScratchDir dir_;
};

TEST_F(RtpPlayTest, G711FromFfmpegPlaysAsPcmThatCorrelatesWithFfmpegsDecode) {
  // 160 samples a frame, 160-byte payloads: 20 ms a packet.
  const std::vector<Bytes> packets = CaptureDatagrams(
      std::string("ffmpeg -nostdin -v error -f lavfi -i \"") + kSignal +
      ":s=8000:n=160\" -ac 1 -c:a pcm_mulaw -f rtp 'rtp://127.0.0.1:PORT?pkt_size=172'");
  ASSERT_GE(packets.size(), 95u);
  // ffmpeg's decode of the same payloads, in sequence order.
  std::vector<const Bytes*> ordered;
  for (const Bytes& p : packets) ordered.push_back(&p);
  std::sort(ordered.begin(), ordered.end(), [](const Bytes* a, const Bytes* b) {
    return qvrtc::latter<uint16_t>(Seq(*a), Seq(*b));
  });
  {
    std::ofstream payloads(dir_.File("payloads.ulaw"), std::ios::binary);
    for (const Bytes* p : ordered) {
      ASSERT_EQ(p->at(1) & 0x7F, 0);
      payloads.write(reinterpret_cast<const char*>(p->data() + 12), p->size() - 12);
    }
  }
  const std::vector<int16_t> reference =
      Decode("-f mulaw -ar 8000 -ac 1 -i '" + dir_.File("payloads.ulaw") + "'", 8000);
  Judge(Play(packets), reference, 8000, packets.size(), "G.711");
}

TEST_F(RtpPlayTest, OpusFromFfmpegPlaysAsPcmThatCorrelatesWithFfmpegsDecode) {
  // One encode, two muxers: RTP to us (payload type 105), Ogg for ffmpeg's
  // decode of the very same packets.
  const std::string ogg = dir_.File("same.ogg");
  const std::vector<Bytes> packets =
      CaptureDatagrams(std::string("ffmpeg -nostdin -v error -f lavfi -i \"") + kSignal +
                       ":s=48000\" -ac 1 -c:a libopus -b:a 64k -map 0:a -f tee "
                       "'[f=rtp:payload_type=105]rtp://127.0.0.1:PORT?pkt_size=1200|[f=ogg]" +
                       ogg + "'");
  ASSERT_GE(packets.size(), 95u);
  ASSERT_EQ(packets[0][1] & 0x7F, 105);
  const std::vector<int16_t> reference = Decode("-i '" + ogg + "'", 48000);
  Judge(Play(packets), reference, 48000, packets.size(), "Opus");
}

// ---- Video ----

class RtpPlayVideoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = new ScratchDir(); }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    QV_REQUIRE_PROGRAM("ffmpeg");
    qvrtc_set_log_callback1(1, nullptr);
    if (!packets_.empty()) return;
    const std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 "
        "-frames:v 30 -c:v libx264 -preset veryfast -bf 0 -g 12 -sc_threshold 0 "
        "-pix_fmt yuv420p -f h264 '" +
        source() + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    packets_ = CaptureDatagrams("ffmpeg -nostdin -v error -f h264 -i '" + source() +
                                "' -c copy -f rtp 'rtp://127.0.0.1:PORT?pkt_size=1200'");
    ASSERT_GT(packets_.size(), 40u);
  }

  static std::string source() { return dir_->File("source.h264"); }
  // Frame checksums of a decode, without the header lines.
  static std::string FrameMd5(const std::string& file) {
    return Capture("ffmpeg -nostdin -v error -f h264 -i '" + file +
                   "' -f framemd5 - 2>&1 | grep -v '^#'");
  }

  static ScratchDir* dir_;
  static std::vector<Bytes> packets_;
};

ScratchDir* RtpPlayVideoTest::dir_ = nullptr;
std::vector<Bytes> RtpPlayVideoTest::packets_;

TEST_F(RtpPlayVideoTest, ReorderedAndRepeatedVideoPlaysAsTheSourceFrames) {
  // Neighbours swapped every 7, every 11th packet repeated at once and every
  // 17th 25 packets later.
  std::vector<const Bytes*> order;
  for (const Bytes& p : packets_) order.push_back(&p);
  for (size_t i = 3; i + 1 < order.size(); i += 7) std::swap(order[i], order[i + 1]);
  std::vector<const Bytes*> arrivals;
  for (size_t i = 0; i < order.size(); ++i) {
    arrivals.push_back(order[i]);
    if (i % 11 == 5) arrivals.push_back(order[i]);
    if (i % 17 == 2 && i >= 25) arrivals.push_back(order[i - 25]);
  }
  std::vector<PlayRunner::Output> video;
  QvrtcPlayStats stats{};
  {
    PlayRunner runner;
    TimestampPacer pacer;
    for (const Bytes* p : arrivals)
      runner.add(p->data(), p->size(), pacer.arrival(p->data(), p->size()));
    runner.finish(1000);
    video = runner.video();
    stats = runner.play_stats();
  }
  const std::vector<PlayedFrame> frames = GroupFrames(video, QV_VIDEO_CODEC_H264);
  ASSERT_EQ(frames.size(), 30u);
  EXPECT_EQ(stats.output_video_frames, 30u);
  // The play channel's own numbers, from 0 without a gap.
  EXPECT_EQ(frames.front().first_seq, 0);
  EXPECT_EQ(frames.back().last_seq, video.size() - 1);
  // Played at the pace of the timestamps: 40 ms apart at 25 fps, give or
  // take what the pace states make of it.
  for (size_t i = 1; i < frames.size(); ++i) {
    EXPECT_GT(frames[i].ms - frames[i - 1].ms, 15.0) << i;
    EXPECT_LE(frames[i].ms - frames[i - 1].ms, 200.0) << i;
  }
  {
    std::ofstream out(dir_->File("played.h264"), std::ios::binary);
    for (const PlayedFrame& f : frames) {
      ASSERT_TRUE(f.writable);
      out.write(reinterpret_cast<const char*>(f.annexb.data()), f.annexb.size());
    }
  }
  const std::string ours = FrameMd5(dir_->File("played.h264"));
  const std::string theirs = FrameMd5(source());
  EXPECT_EQ(std::count(theirs.begin(), theirs.end(), '\n'), 30);
  EXPECT_EQ(ours, theirs);
}

// ---- The tool ----

TEST_F(RtpPlayVideoTest, RtpFramesPlaysADumpOfVideoAndAudio) {
  QV_REQUIRE_PROGRAM("ffprobe");
  const std::vector<Bytes> audio = CaptureDatagrams(
      std::string("ffmpeg -nostdin -v error -f lavfi -i \"") + kSignal +
      ":s=8000\" -t 1.2 -ac 1 -c:a pcm_mulaw -f rtp 'rtp://127.0.0.1:PORT?pkt_size=172'");
  ASSERT_GE(audio.size(), 55u);
  // Audio and video interleaved as they would reach one socket.
  const std::string dump = dir_->File("call.rtp");
  {
    RtpWriter writer;
    writer.start(dump.c_str());
    for (size_t i = 0, j = 0; i < packets_.size() || j < audio.size();) {
      const bool take_audio =
          j < audio.size() && (i >= packets_.size() || j * packets_.size() < i * audio.size());
      const Bytes& p = take_audio ? audio[j++] : packets_[i++];
      writer.write(p.data(), p.size());
    }
  }
  const std::string cmd = std::string(RTP_FRAMES_PATH) + " --play --quiet --annexb '" +
                          dir_->File("tool.h264") + "' --wav '" + dir_->File("tool.wav") + "' '" +
                          dump + "' 2>&1";
  const std::string out = Capture(cmd + "; echo status $?");
  EXPECT_NE(out.find("\nplayed frames 30 audio "), std::string::npos) << out;
  EXPECT_NE(out.find(" blocks of 8000 Hz\nstatus 0\n"), std::string::npos) << out;
  size_t lines = 0;
  for (size_t at = out.find("play "); at != std::string::npos; at = out.find("\nplay ", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 30u) << out;
  EXPECT_EQ(FrameMd5(dir_->File("tool.h264")), FrameMd5(source()));
  const std::string probe = Capture(
      "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of compact=p=0 '" +
      dir_->File("tool.wav") + "'");
  EXPECT_EQ(probe, "codec_name=pcm_s16le|sample_rate=8000|channels=1\n");
}

}  // namespace
}  // namespace rtp_frames
