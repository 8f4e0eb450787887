// The receive-and-play road in packets per second: the receive video buffer
// assembling frames and a play channel renumbering and handing out every
// packet of each frame (its jitter timer bypassed, output to a counter), on
// the 60 s 1080p capture (bench/rtp_capture.h) with 1 % of the packets
// swapped with their successor; beside GStreamer's
// appsrc ! rtpjitterbuffer ! rtph264depay ! fakesink on the same packets.
// The NACK pair does the same with a whole receive channel (its NACK step
// every 15 ms of the capture's time on the channel's tick) on the capture
// with 2 % of the packets lost and 1 % reordered, beside rtpjitterbuffer
// with do-lost and do-retransmission.
#include <benchmark/benchmark.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "bench/gst_appsrc_peer.h"
#include "bench/rtp_capture.h"
#include "libqvrtc/network/clock.h"
#include "libqvrtc/src/play_channel.h"
#include "libqvrtc/src/qv_log.h"
#include "libqvrtc/src/qvrtc_config.h"
#include "libqvrtc/src/qvrtc_thread.h"
#include "libqvrtc/src/recv_channel.h"
#include "libqvrtc/src/rtp_time.h"
#include "libqvrtc/src/video_buffer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The capture with one packet in a hundred arriving after its successor
// (a fixed pseudo-random choice, the same for both sides).
const std::vector<Bytes>& Reordered1080p() {
  static const std::vector<Bytes> packets = [] {
    std::vector<Bytes> out = bench::Rtp1080pCapture();
    uint32_t state = 12345;
    for (size_t i = 0; i + 1 < out.size(); ++i) {
      state = state * 1664525u + 1013904223u;
      if ((state >> 8) % 100 == 0) {
        std::swap(out[i], out[i + 1]);
        ++i;
      }
    }
    return out;
  }();
  return packets;
}

// The capture with 2 % of the packets lost and 1 % swapped with their
// successor (fixed pseudo-random choices, the same for both sides). The
// parameter sets of the first key frame stay, so that the stream opens.
const std::vector<Bytes>& Lossy1080p() {
  static const std::vector<Bytes> packets = [] {
    const std::vector<Bytes>& all = bench::Rtp1080pCapture();
    std::vector<Bytes> out;
    uint32_t state = 4242;
    for (size_t i = 0; i < all.size(); ++i) {
      state = state * 1664525u + 1013904223u;
      if (i >= 8 && (state >> 8) % 50 == 0) continue;
      out.push_back(all[i]);
    }
    for (size_t i = 0; i + 1 < out.size(); ++i) {
      state = state * 1664525u + 1013904223u;
      if (i >= 8 && (state >> 8) % 100 == 0) {
        std::swap(out[i], out[i + 1]);
        ++i;
      }
    }
    return out;
  }();
  return packets;
}

int CountNacks(QvDataType type, const char* data, int length, void* user) {
  (void)data;
  if (type == QV_DATA_RTCP) ++*static_cast<uint64_t*>(user);
  return length;
}

int CountOutput(QvDataType type, const char* data, int length, void* user) {
  (void)data;
  if (type == QV_DATA_VIDEO_RTP) ++*static_cast<uint64_t*>(user);
  return length;
}

void BM_RecvPlayOurs(benchmark::State& state) {
  qvutils::singleton<qvrtc::QvLog>::instance()->set_log_level(1);
  qvrtc::QvrtcConfig* config = qvutils::singleton<qvrtc::QvrtcConfig>::instance();
  const bool jitter_on = config->jitter_buffer_on();
  config->set_jitter_buffer_on(false);
  const std::vector<Bytes>& capture = Reordered1080p();
  uint64_t out = 0, frames = 0;
  for (auto _ : state) {
    qvrtc::main_loop()->wait(qvutils::Function([&] {
      qvrtc::VideoBuffer buffer;
      auto play = qvrtc::PlayChannel::create();
      play->set_output_callback(&CountOutput, &out);
      play->start();
      // Parsed as the receive channel gets them (GStreamer's side copies
      // each one).
      for (const Bytes& b : capture) {
        auto packet = qvrtc::create_rtp_packet(b.data(), b.size(), false);
        if (!packet) continue;
        packet->video_codec(QV_VIDEO_CODEC_H264);
        if (!buffer.write_packet(packet)) continue;
        if (auto frame = buffer.read_frame()) {
          ++frames;
          play->video_frame_in(frame);
        }
      }
      play->destroy();
    }));
  }
  config->set_jitter_buffer_on(jitter_on);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * capture.size()));
  state.counters["frames"] = static_cast<double>(frames) / state.iterations();
  state.counters["played"] = static_cast<double>(out) / state.iterations();
}

// GStreamer's jitter buffer and depayloader over the same capture.
void RunGstreamerRows(benchmark::State& state, const std::vector<Bytes>& capture,
                      const char* jitter_buffer) {
  const std::string pipeline = std::string(jitter_buffer) +
                               " ! rtph264depay ! "
                               "video/x-h264,stream-format=byte-stream,alignment=au ! "
                               "fakesink name=sink sync=false";
  bench::GstCounts counts;
  for (auto _ : state) {
    if (!bench::RunThroughGstreamer(pipeline, capture, 0, &counts)) {
      state.SkipWithError("pipeline error");
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * capture.size()));
  state.counters["frames"] = static_cast<double>(counts.buffers) / state.iterations();
}

void BM_RecvPlayGstreamer(benchmark::State& state) {
  RunGstreamerRows(state, Reordered1080p(), "rtpjitterbuffer");
}

void BM_RecvChannelNackOurs(benchmark::State& state) {
  qvutils::singleton<qvrtc::QvLog>::instance()->set_log_level(1);
  qvrtc::QvrtcConfig* config = qvutils::singleton<qvrtc::QvrtcConfig>::instance();
  const bool jitter_on = config->jitter_buffer_on();
  config->set_jitter_buffer_on(false);
  const std::vector<Bytes>& capture = Lossy1080p();
  uint64_t played = 0, rtcp = 0;
  for (auto _ : state) {
    qvrtc::ManualClock clock;
    qvrtc::RtpTime::set_tick_clock(&clock);
    qvrtc::main_loop()->wait(qvutils::Function([&] {
      auto recv = qvrtc::RecvChannel::create();
      recv->set_output_callback(&CountNacks, &rtcp);
      recv->start();
      auto play = qvrtc::PlayChannel::create();
      play->set_output_callback(&CountOutput, &played);
      play->start();
      recv->attach_play_channel(play);
      // The tick follows the packets' media time; the NACK step runs every
      // 15 ms of it, as its timer would.
      bool first = true;
      uint32_t first_timestamp = 0;
      double now_ms = 0, next_nack_ms = 15;
      for (const Bytes& b : capture) {
        auto packet = qvrtc::create_rtp_packet(b.data(), b.size(), false);
        if (!packet) continue;
        if (first) first_timestamp = packet->timestamp(), first = false;
        const double media_ms = static_cast<int32_t>(packet->timestamp() - first_timestamp) / 90.0;
        if (media_ms > now_ms) {
          clock.advance_ms(media_ms - now_ms);
          now_ms = media_ms;
        }
        for (; next_nack_ms <= now_ms; next_nack_ms += 15) recv->retranse();
        recv->recv_send_video_rtp(packet);
      }
      recv->destroy();
    }));
    qvrtc::RtpTime::set_tick_clock(nullptr);
  }
  config->set_jitter_buffer_on(jitter_on);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * capture.size()));
  state.counters["played"] = static_cast<double>(played) / state.iterations();
  state.counters["rtcp"] = static_cast<double>(rtcp) / state.iterations();
}

void BM_RecvChannelNackGstreamer(benchmark::State& state) {
  RunGstreamerRows(state, Lossy1080p(), "rtpjitterbuffer do-lost=true do-retransmission=true");
}

// Both sides use a thread beside the caller's (the runtime loop, GStreamer's
// streaming threads): CPU time is the whole process's.
BENCHMARK(BM_RecvPlayOurs)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_RecvPlayGstreamer)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_RecvChannelNackOurs)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_RecvChannelNackGstreamer)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
