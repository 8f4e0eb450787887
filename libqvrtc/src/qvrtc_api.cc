// Channel, data and statistics functions of the C API. Each hands its work
// to the channel registry; none lets an exception through.
#include <string>

#include "libqvrtc/src/channel_map.h"
#include "libqvrtc/src/gcc/congestion_controller_map.h"
#include "libqvrtc/src/qv_log.h"
#include "qvrtc.h"

using qvrtc::channel_map;
using qvrtc::CongestionController_map;

namespace {

// Runs f, turning an exception (a failed allocation) into `failed`.
template <class R, class F>
R guarded(R failed, F&& f) {
  // C callers cannot handle a C++ exception, so the catch-all stops it here. R comes from the type
  // of `failed` alone and the result of f is converted to it: with -1 the function yields int.
  try {
    return f();
  } catch (...) {
    return failed;
  }
}

// For calls that have no result to report. The value is 0 both after f finished and after it
// threw, so 0 tells the caller that the call came back, not that the work was done.
template <class F>
int posted(F&& f) {
  return guarded(0, [&] {
    f();
    return 0;
  });
}

}  // namespace

extern "C" {

int qvrtc_create_source_channel(void) {
  // -1 stands for an exception during creation; otherwise the registry's own return value passes
  // through unchanged.
  return guarded(-1, [] { return channel_map()->create_source_channel(); });
}

int qvrtc_create_send_channel(QvrtcOutputCallback output, void* user) {
  return guarded(-1, [&] { return channel_map()->create_send_channel(output, user); });
}

int qvrtc_create_recv_channel(QvrtcOutputCallback output, void* user) {
  return guarded(-1, [&] { return channel_map()->create_recv_channel(output, user); });
}

int qvrtc_create_play_channel(QvrtcOutputCallback output, void* user) {
  return guarded(-1, [&] { return channel_map()->create_play_channel(output, user); });
}

int qvrtc_destroy_channel(int id) {
  return posted([&] {
    channel_map()->destroy_channel(id);
    QVRTC_LOG(4, "qvrtc destroy channel channel %d success", id);
  });
}

int qvrtc_attach(int source_id, int sink_id) {
  return posted([&] { channel_map()->attach(source_id, sink_id); });
}

void qvrtc_set_uid(int id, const char* src_uid, const char* dst_uid) {
  posted([&] {
    // A std::string must not be built from a null pointer, so a null uid becomes an empty string.
    // Both strings are built before either map is called, so a failed allocation here changes
    // neither.
    const std::string src = src_uid != nullptr ? src_uid : "";
    const std::string dst = dst_uid != nullptr ? dst_uid : "";
    channel_map()->set_uid(id, src, dst);
    CongestionController_map()->set_uid(id, src, dst);
  });
}

int set_channel_event_callback(int id, QvrtcEventCallback callback, void* user) {
  return posted([&] {
    QVRTC_LOG(3, "qvrtc channel %d set channel_event_callback", id);
    channel_map()->set_channel_event_callback(id, callback, user);
  });
}

int qvrtc_set_qulity_callback(int id, QvrtcQulityCallback callback, void* user) {
  return posted([&] {
    QVRTC_LOG(3, "qvrtc channel %d set qulity_callback", id);
    // The channel map and the congestion controller map both get the callback under the same id.
    // The two calls run one after the other with no common lock taken here, and a throw from the
    // first skips the second.
    channel_map()->set_qulity_callback(id, callback, user);
    CongestionController_map()->set_qulity_callback(id, callback, user);
  });
}

int subscribe(int id, QvrtcSUBS mode) {
  return posted([&] {
    QVRTC_LOG(3, "qvrtc channel %d subscribe %d", id, static_cast<int>(mode));
    channel_map()->subscribe(id, mode);
  });
}

int qvrtc_set_bitrate(int id, int bitrate) {
  return posted([&] {
    QVRTC_LOG(3, "qvrtc channel %d set bitrate %d", id, bitrate);
    channel_map()->set_bitrate(id, bitrate);
  });
}

int qvrtc_force_Iframe_request(int id) {
  return posted([&] {
    QVRTC_LOG(3, "qvrtc channel %d set force_Iframe_request", id);
    channel_map()->force_Iframe_request(id);
  });
}

int qvrtc_set_recv_gop_buffer_size(int id, int ms) {
  return posted([&] {
    QVRTC_LOG(3, "qvrtc channel %d set recv_gop_buffer_size %d", id, ms);
    channel_map()->set_recv_gop_buffer_size(id, ms);
  });
}

int qvrtc_play_channel_enable_neteq(int id) {
  return posted([&] {
    QVRTC_LOG(3, "qvrtc channel %d set neteq enable", id);
    channel_map()->set_neteq_enable(id, true);
  });
}

int qvrtc_play_channel_disable_neteq(int id) {
  return posted([&] {
    QVRTC_LOG(3, "qvrtc channel %d set neteq disable", id);
    channel_map()->set_neteq_enable(id, false);
  });
}

int qvrtc_reset_media_stream(int id, QvrtcMediaType type) {
  return posted([&] {
    QVRTC_LOG(3, "qvrtc channel %d reset media_stream type %d", id, static_cast<int>(type));
    channel_map()->reset_media_stream(id, type);
  });
}

int qvrtc_start_source_probe(int id, int bitrate) {
  return posted([&] { channel_map()->start_source_probe(id, bitrate); });
}

int qvrtc_stop_source_probe(int id) {
  return posted([&] { channel_map()->stop_source_probe(id); });
}

int qvrtc_get_source_video_seq(int id) {
  return guarded(-1, [&] { return channel_map()->source_video_seq(id); });
}

int qvrtc_set_source_video_seq(int id, int seq) {
  // Checked before the cast, because uint16_t would wrap: 65536 would become 0 and -1 would become
  // 65535. A refused value returns -1 without reaching the registry, while 0 and 65535 are
  // accepted.
  if (seq < 0 || seq > 0xFFFF) return -1;
  return posted([&] { channel_map()->set_source_video_seq(id, static_cast<uint16_t>(seq)); });
}

int qvrtc_enable_send_fec(int id, int enable) {
  (void)id;
  (void)enable;
  return 0;
}

int qvrtc_disable_send_fec(int id) {
  (void)id;
  return 0;
}

int qvrtc_is_fec_enabled(int id) {
  (void)id;
  return 1;
}

int qvrtc_enable_fec_bypass(int id) {
  (void)id;
  return 0;
}

int qvrtc_media_info(int id, const QvMediaInfo* info) {
  (void)id;
  (void)info;
  return 0;
}

int qvrtc_input_data(int id, QvDataType type, const char* data, int length) {
  // An exception gives -2 here, unlike the -1 of the create functions; otherwise the value comes
  // from input_data unchanged.
  return guarded(-2, [&] {
    QVRTC_LOG(5, "qvrtc channel %d input data type %d len %d", id, static_cast<int>(type), length);
    return channel_map()->input_data(id, type, data, length);
  });
}

unsigned long long qvrtc_get_input_drops(void) {
  // The suffix matters: the first argument's type is the return type of guarded, so a plain 0
  // would make it int and narrow a count above 2147483647.
  return guarded(0ull, [] { return static_cast<unsigned long long>(channel_map()->input_drops()); });
}

QvrtcSourceStats qvrtc_get_source_channel_stats(int id) {
  // A failed lookup and an exception both give a value-initialized record, so the caller cannot
  // tell them from a channel whose statistics hold the same values. The send, receive and play
  // versions work alike.
  return guarded(QvrtcSourceStats{}, [&] {
    auto channel = channel_map()->find_source_channel(id);
    return channel ? channel->get_stats() : QvrtcSourceStats{};
  });
}

QvrtcSendStats qvrtc_get_send_channel_stats(int id) {
  return guarded(QvrtcSendStats{}, [&] {
    auto channel = channel_map()->find_send_channel(id);
    return channel ? channel->get_stats() : QvrtcSendStats{};
  });
}

QvrtcRecvStats qvrtc_get_recv_channel_stats(int id) {
  return guarded(QvrtcRecvStats{}, [&] {
    auto channel = channel_map()->find_recv_channel(id);
    return channel ? channel->get_stats() : QvrtcRecvStats{};
  });
}

QvrtcPlayStats qvrtc_get_play_channel_stats(int id) {
  return guarded(QvrtcPlayStats{}, [&] {
    auto channel = channel_map()->find_play_channel(id);
    return channel ? channel->get_stats() : QvrtcPlayStats{};
  });
}

QvrtcNetworkQuality qvrtc_get_network_quality(int id) {
  return guarded(QvrtcNetworkQuality{}, [&] {
    // The receive lookup runs only when the source lookup finds nothing; with no match in either,
    // the result is a value-initialized record. The lambda declares no return type, so its returns
    // must all have the same type.
    if (auto source = channel_map()->find_source_channel(id)) {
      return source->get_network_quality();
    }
    if (auto recv = channel_map()->find_recv_channel(id)) return recv->get_network_quality();
    return QvrtcNetworkQuality{};
  });
}

int qvrtc_report(int id, QvReport* report) {
  return guarded(-1, [&] {
    // A null report is allowed: the call then only tells whether a receive or play channel was
    // found, 0 for yes and -1 for no. When neither is found, the caller's record is left
    // unwritten.
    if (auto recv = channel_map()->find_recv_channel(id)) {
      if (report != nullptr) recv->get_report(report);
      return 0;
    }
    if (auto play = channel_map()->find_play_channel(id)) {
      if (report != nullptr) play->get_report(report);
      return 0;
    }
    return -1;
  });
}

}  // extern "C"
