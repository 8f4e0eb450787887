// The source side in packets per second: frame assembly, renumbering, the
// store for retransmission and the fan-out to 1 and to 4 standalone send
// channels (pacing off) down to their output callbacks, parse included, on
// the 60 s 720p capture (bench/rtp_capture.h); beside GStreamer's
// appsrc ! rtph264depay ! rtph264pay ! tee into 1 and 4 fakesinks.
#include <benchmark/benchmark.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "bench/gst_appsrc_peer.h"
#include "bench/rtp_capture.h"
#include "libqvrtc/src/qv_log.h"
#include "libqvrtc/src/qvrtc_config.h"
#include "libqvrtc/src/qvrtc_thread.h"
#include "libqvrtc/src/send_channel.h"
#include "libqvrtc/src/source_channel.h"

namespace {

using Bytes = std::vector<uint8_t>;

int CountOutput(QvDataType type, const char* data, int length, void* user) {
  (void)data;
  if (type == QV_DATA_VIDEO_RTP) ++*static_cast<uint64_t*>(user);
  return length;
}

void BM_SourceFanOutOurs(benchmark::State& state) {
  qvutils::singleton<qvrtc::QvLog>::instance()->set_log_level(1);
  qvrtc::QvrtcConfig::instance()->set_pacer_on(false);
  const std::vector<Bytes>& capture = bench::Rtp720pCapture();
  const int sends = static_cast<int>(state.range(0));
  uint64_t out = 0;
  for (auto _ : state) {
    qvrtc::main_loop()->wait(qvutils::Function([&] {
      auto source = qvrtc::SourceChannel::create();
      source->start();
      std::vector<qvutils::shared_ptr<qvrtc::SendChannel>> channels;
      for (int i = 0; i < sends; ++i) {
        channels.push_back(qvrtc::SendChannel::create());
        channels.back()->set_output_callback(&CountOutput, &out);
        channels.back()->start();
        source->attach_send_channel(channels.back());
      }
      for (const Bytes& b : capture) {
        source->video_packet_in(qvrtc::create_rtp_packet(b.data(), b.size(), false));
      }
      for (auto& send : channels) {
        send->end();
        send->destroy();
      }
      source->destroy();
    }));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * capture.size()));
  state.counters["out_per_sink"] = static_cast<double>(out) / state.iterations() / sends;
}

void BM_SourceFanOutGstreamer(benchmark::State& state) {
  const std::vector<Bytes>& capture = bench::Rtp720pCapture();
  const int sinks = static_cast<int>(state.range(0));
  // No queues behind the tee, as our fan-out has no threads; the sinks do
  // not wait for preroll, which would hold the tee at the first one.
  std::string tail = "rtph264depay ! rtph264pay mtu=1200 ! tee name=t";
  for (int i = 0; i < sinks; ++i) {
    tail += std::string(" t. ! fakesink sync=false async=false") + (i == 0 ? " name=sink" : "");
  }
  bench::GstCounts counts;
  for (auto _ : state) {
    if (!bench::RunThroughGstreamer(tail, capture, 0, &counts))
      state.SkipWithError("pipeline error");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * capture.size()));
  state.counters["out_per_sink"] = static_cast<double>(counts.buffers) / state.iterations();
}

// Both peers use a thread beside the caller's: CPU time is the whole
// process's.
BENCHMARK(BM_SourceFanOutOurs)
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_SourceFanOutGstreamer)
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
