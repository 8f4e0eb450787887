// rtp_frames' core (frame assembly by timestamp, lost tracking, Annex-B of
// every complete frame) in packets per second, beside GStreamer's
// rtph264depay (byte-stream, whole access units) fed the same packets
// through appsrc, on a 60 s 720p x264 capture (bench/rtp_capture.h).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/gst_appsrc_peer.h"
#include "bench/rtp_capture.h"
#include "tools/rtp_frames/annexb.h"
#include "tools/rtp_frames/frame_assembler.h"

namespace {

using Bytes = std::vector<uint8_t>;

void BM_RtpFramesOurs(benchmark::State& state) {
  const std::vector<Bytes>& capture = bench::Rtp720pCapture();
  std::vector<qvutils::shared_ptr<qvrtc::RtpPacket>> packets;
  Bytes annexb;
  uint64_t frames = 0, complete = 0, bytes = 0;
  for (auto _ : state) {
    rtp_frames::FrameAssembler assembler([&](const qvrtc::Frame& frame, QvVideoCodec codec) {
      ++frames;
      if (!frame.complete()) return;
      ++complete;
      packets.clear();
      annexb.clear();
      frame.read_packets(packets);
      rtp_frames::AnnexBWriter writer(codec);
      for (const auto& p : packets) {
        writer.add_payload(p->payload().data(), p->payload().size(), &annexb);
      }
      bytes += annexb.size();
    });
    for (const Bytes& p : capture) assembler.add(p.data(), p.size());
    assembler.flush();
    benchmark::DoNotOptimize(assembler.lost().size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * capture.size()));
  state.counters["frames"] = static_cast<double>(frames) / state.iterations();
  state.counters["complete"] = static_cast<double>(complete) / state.iterations();
  state.counters["annexb_MB"] = static_cast<double>(bytes) / state.iterations() / 1e6;
}

void BM_RtpFramesGstreamer(benchmark::State& state) {
  const std::vector<Bytes>& capture = bench::Rtp720pCapture();
  bench::GstCounts counts;
  for (auto _ : state) {
    if (!bench::RunThroughGstreamer(
            "rtph264depay ! video/x-h264,stream-format=byte-stream,alignment=au ! fakesink "
            "name=sink sync=false",
            capture, 0, &counts)) {
      state.SkipWithError("pipeline error");
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * capture.size()));
  state.counters["frames"] = static_cast<double>(counts.buffers) / state.iterations();
  state.counters["annexb_MB"] = static_cast<double>(counts.bytes) / state.iterations() / 1e6;
}

BENCHMARK(BM_RtpFramesOurs)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
// The peer runs a streaming thread beside the pushing one: CPU time is the
// whole process's.
BENCHMARK(BM_RtpFramesGstreamer)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
