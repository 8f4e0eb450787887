// A GStreamer peer fed the same RTP packets as ours: appsrc (H.264 RTP caps)
// into the given elements, which end in a fakesink named "sink" whose
// buffers are counted.
//
//   bench::GstCounts counts;
//   bench::RunThroughGstreamer("rtph264depay ! fakesink name=sink sync=false", packets, 0,
//                              &counts);
#ifndef BENCH_GST_APPSRC_PEER_H_
#define BENCH_GST_APPSRC_PEER_H_

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace bench {

struct GstCounts {
  GstElement* pipeline = nullptr;
  uint64_t done_after = 0;
  uint64_t buffers = 0;
  uint64_t bytes = 0;
};

inline void CountSinkBuffer(GstCounts* counts, GstBuffer* buffer) {
  counts->bytes += gst_buffer_get_size(buffer);
  if (++counts->buffers == counts->done_after) {
    gst_element_post_message(counts->pipeline,
                             gst_message_new_application(nullptr, gst_structure_new_empty("done")));
  }
}

// Buffers come alone or in lists (payloaders push lists).
inline GstPadProbeReturn CountSinkBuffers(GstPad*, GstPadProbeInfo* info, gpointer user) {
  auto* counts = static_cast<GstCounts*>(user);
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) {
      CountSinkBuffer(counts, gst_buffer_list_get(list, i));
    }
  } else if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info)) {
    CountSinkBuffer(counts, buffer);
  }
  return GST_PAD_PROBE_OK;
}

// Pushes every packet, then the end of the stream, and returns when the
// sink saw it, or its done_after-th buffer when that is not 0 (for elements
// that keep the end of the stream to themselves). False on a pipeline error.
// The counts add up over calls.
inline bool RunThroughGstreamer(const std::string& elements,
                                const std::vector<std::vector<uint8_t>>& packets,
                                uint64_t done_after, GstCounts* counts) {
  gst_init(nullptr, nullptr);
  const std::string description =
      "appsrc name=src format=time block=true max-bytes=2000000 "
      "caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96 ! " +
      elements;
  GstElement* pipeline = gst_parse_launch(description.c_str(), nullptr);
  if (pipeline == nullptr) return false;
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  GstPad* pad = gst_element_get_static_pad(sink, "sink");
  GstCounts run;
  run.pipeline = pipeline;
  run.done_after = done_after;
  gst_pad_add_probe(
      pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      &CountSinkBuffers, &run, nullptr);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  for (const auto& p : packets) {
    gst_app_src_push_buffer(GST_APP_SRC(src), gst_buffer_new_memdup(p.data(), p.size()));
  }
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* msg = gst_bus_timed_pop_filtered(
      bus, GST_CLOCK_TIME_NONE,
      static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR | GST_MESSAGE_APPLICATION));
  const bool ok = GST_MESSAGE_TYPE(msg) != GST_MESSAGE_ERROR;
  gst_message_unref(msg);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pad);
  gst_object_unref(sink);
  gst_object_unref(src);
  gst_object_unref(pipeline);
  counts->buffers += run.buffers;
  counts->bytes += run.bytes;
  return ok;
}

}  // namespace bench

#endif  // BENCH_GST_APPSRC_PEER_H_
