// The receive-and-play road in packets per second: the receive video buffer
// assembling frames and a play channel renumbering and handing out every
// packet of each frame (its jitter timer bypassed, output to a counter), on
// the 60 s 1080p capture (bench/rtp_capture.h) with 1 % of the packets
// swapped with their successor; beside GStreamer's
// appsrc ! rtpjitterbuffer ! rtph264depay ! fakesink on the same packets.
#include <benchmark/benchmark.h>
#include <stdint.h>

#include <utility>
#include <vector>

#include "bench/gst_appsrc_peer.h"
#include "bench/rtp_capture.h"
#include "libqvrtc/src/play_channel.h"
#include "libqvrtc/src/qv_log.h"
#include "libqvrtc/src/qvrtc_config.h"
#include "libqvrtc/src/qvrtc_thread.h"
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

void BM_RecvPlayGstreamer(benchmark::State& state) {
  const std::vector<Bytes>& capture = Reordered1080p();
  bench::GstCounts counts;
  for (auto _ : state) {
    if (!bench::RunThroughGstreamer("rtpjitterbuffer ! rtph264depay ! "
                                    "video/x-h264,stream-format=byte-stream,alignment=au ! "
                                    "fakesink name=sink sync=false",
                                    capture, 0, &counts)) {
      state.SkipWithError("pipeline error");
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * capture.size()));
  state.counters["frames"] = static_cast<double>(counts.buffers) / state.iterations();
}

// Both sides use a thread beside the caller's (the runtime loop, GStreamer's
// streaming threads): CPU time is the whole process's.
BENCHMARK(BM_RecvPlayOurs)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_RecvPlayGstreamer)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
