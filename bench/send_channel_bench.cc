// The send road in packets per second: a source channel renumbering and
// storing the video of the 60 s 720p capture (bench/rtp_capture.h), a
// standalone send channel with its key-frame gate and own pacer (budget not
// binding) and the output callback; beside GStreamer's
// appsrc ! rtprtxsend ! fakesink, which keeps the same packets for
// retransmission and passes them on.
#include <benchmark/benchmark.h>
#include <stdint.h>

#include <vector>

#include "bench/gst_appsrc_peer.h"
#include "bench/rtp_capture.h"
#include "libqvrtc/src/qv_log.h"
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

void BM_SendRoadOurs(benchmark::State& state) {
  qvutils::singleton<qvrtc::QvLog>::instance()->set_log_level(1);
  const std::vector<Bytes>& capture = bench::Rtp720pCapture();
  uint64_t out = 0;
  for (auto _ : state) {
    qvrtc::main_loop()->wait(qvutils::Function([&] {
      auto source = qvrtc::SourceChannel::create();
      auto send = qvrtc::SendChannel::create();
      send->set_output_callback(&CountOutput, &out);
      send->start();
      source->start();
      source->attach_send_channel(send);
      // The budget out of the way: each increase needs the tick spent first,
      // and 300 of them take it to the largest budget (2 GB a tick).
      qvrtc::SendBudget& budget = send->pacer().budget();
      for (int i = 0; i < 300; ++i) {
        budget.use(budget.remaining_budget());
        budget.increase();
      }
      // Parsed as the C API parses them (GStreamer's side copies each one).
      for (const Bytes& b : capture) {
        source->video_packet_in(qvrtc::create_rtp_packet(b.data(), b.size(), false));
      }
      send->end();
      send->destroy();
      source->destroy();
    }));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * capture.size()));
  state.counters["sent"] = static_cast<double>(out) / state.iterations();
}

void BM_SendRoadGstreamer(benchmark::State& state) {
  const std::vector<Bytes>& capture = bench::Rtp720pCapture();
  bench::GstCounts counts;
  for (auto _ : state) {
    // rtprtxsend keeps the end of the stream: done at the last packet.
    if (!bench::RunThroughGstreamer("rtprtxsend max-size-time=2000 ! fakesink name=sink sync=false",
                                    capture, capture.size(), &counts)) {
      state.SkipWithError("pipeline error");
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * capture.size()));
  state.counters["sent"] = static_cast<double>(counts.buffers) / state.iterations();
}

// Both peers use a thread beside the caller's (the runtime loop, GStreamer's
// streaming thread): CPU time is the whole process's.
BENCHMARK(BM_SendRoadOurs)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_SendRoadGstreamer)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
