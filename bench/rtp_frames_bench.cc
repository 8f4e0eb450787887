// rtp_frames' core (frame assembly by timestamp, lost tracking, Annex-B of
// every complete frame) in packets per second, beside GStreamer's
// rtph264depay (byte-stream, whole access units) fed the same packets
// through appsrc, on a 60 s 720p x264 capture (bench/rtp_capture.h).
#include <benchmark/benchmark.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <stdio.h>
#include <stdlib.h>

#include <cstdint>
#include <string>
#include <vector>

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

GstPadProbeReturn CountBytes(GstPad*, GstPadProbeInfo* info, gpointer user) {
  if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info)) {
    *static_cast<uint64_t*>(user) += gst_buffer_get_size(buffer);
    ++static_cast<uint64_t*>(user)[1];
  }
  return GST_PAD_PROBE_OK;
}

void BM_RtpFramesGstreamer(benchmark::State& state) {
  gst_init(nullptr, nullptr);
  const std::vector<Bytes>& capture = bench::Rtp720pCapture();
  uint64_t counts[2] = {0, 0};  // bytes, access units
  for (auto _ : state) {
    GstElement* pipeline = gst_parse_launch(
        "appsrc name=src format=time block=true max-bytes=2000000 "
        "caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96 "
        "! rtph264depay ! video/x-h264,stream-format=byte-stream,alignment=au "
        "! fakesink name=sink sync=false",
        nullptr);
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &CountBytes, counts, nullptr);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    for (const Bytes& p : capture) {
      gst_app_src_push_buffer(GST_APP_SRC(src), gst_buffer_new_memdup(p.data(), p.size()));
    }
    gst_app_src_end_of_stream(GST_APP_SRC(src));
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* msg = gst_bus_timed_pop_filtered(
        bus, GST_CLOCK_TIME_NONE, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) state.SkipWithError("pipeline error");
    gst_message_unref(msg);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pad);
    gst_object_unref(sink);
    gst_object_unref(src);
    gst_object_unref(pipeline);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * capture.size()));
  state.counters["frames"] = static_cast<double>(counts[1]) / state.iterations();
  state.counters["annexb_MB"] = static_cast<double>(counts[0]) / state.iterations() / 1e6;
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
