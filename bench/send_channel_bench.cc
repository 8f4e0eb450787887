// The send road in packets per second: a source channel renumbering and
// storing the video of the 60 s 720p capture (bench/rtp_capture.h), a
// standalone send channel with its key-frame gate and own pacer (budget not
// binding) and the output callback; beside GStreamer's
// appsrc ! rtprtxsend ! fakesink, which keeps the same packets for
// retransmission and passes them on.
#include <benchmark/benchmark.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <stdint.h>

#include <vector>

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

// Counts what reaches the sink and says so on the bus once the last packet
// is through (rtprtxsend keeps the end of the stream to itself).
struct SinkCount {
  GstElement* pipeline = nullptr;
  uint64_t expected = 0;
  uint64_t seen = 0;
};

GstPadProbeReturn CountBuffers(GstPad*, GstPadProbeInfo* info, gpointer user) {
  auto* count = static_cast<SinkCount*>(user);
  if (GST_PAD_PROBE_INFO_BUFFER(info) != nullptr && ++count->seen == count->expected) {
    gst_element_post_message(count->pipeline,
                             gst_message_new_application(nullptr, gst_structure_new_empty("done")));
  }
  return GST_PAD_PROBE_OK;
}

void BM_SendRoadGstreamer(benchmark::State& state) {
  gst_init(nullptr, nullptr);
  const std::vector<Bytes>& capture = bench::Rtp720pCapture();
  uint64_t out = 0;
  for (auto _ : state) {
    SinkCount count;
    GstElement* pipeline = gst_parse_launch(
        "appsrc name=src format=time block=true max-bytes=2000000 "
        "caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96 "
        "! rtprtxsend max-size-time=2000 ! fakesink name=sink sync=false",
        nullptr);
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    count.pipeline = pipeline;
    count.expected = capture.size();
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &CountBuffers, &count, nullptr);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    for (const Bytes& p : capture) {
      gst_app_src_push_buffer(GST_APP_SRC(src), gst_buffer_new_memdup(p.data(), p.size()));
    }
    gst_app_src_end_of_stream(GST_APP_SRC(src));
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* msg = gst_bus_timed_pop_filtered(
        bus, GST_CLOCK_TIME_NONE,
        static_cast<GstMessageType>(GST_MESSAGE_APPLICATION | GST_MESSAGE_ERROR));
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) state.SkipWithError("pipeline error");
    gst_message_unref(msg);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    out += count.seen;
    gst_object_unref(pad);
    gst_object_unref(sink);
    gst_object_unref(src);
    gst_object_unref(pipeline);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * capture.size()));
  state.counters["sent"] = static_cast<double>(out) / state.iterations();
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
