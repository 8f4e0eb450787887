// The transport-group functions of the C API: thin forwards to the group
// registry, which logs, takes ids and posts the work to the runtime loop.
#include <cstring>

#include "libqvrtc/src/gcc/congestion_controller_map.h"
#include "libqvrtc/src/qv_log.h"
#include "qvrtc.h"

using qvrtc::CongestionController_map;

extern "C" {

// A C caller cannot catch a C++ exception, so whatever is thrown below is turned into -1 in place
// of a group id.
int qvrtc_create_send_transport_group(int mode) {
  try {
    return CongestionController_map()->create_send_CongestionController(mode);
  } catch (...) {
    return -1;
  }
}

int qvrtc_destroy_send_transport_group(int id) {
  try {
    QVRTC_LOG(3, "qvrtc destroy send transport %d", id);
    // The registry's true becomes 0 and its false -1, so a caller can tell a failed destroy from a
    // done one.
    return CongestionController_map()->destroy_send_CongestionController(id) ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

int qvrtc_set_send_transport_bitrate(int group_id, int channel_id, int kbps) {
  try {
    // The return value carries no outcome here: 0 comes back even after an exception, and the same
    // holds for attach, detach and the receive group's destroy.
    CongestionController_map()->set_send_transport_bitrate(group_id, channel_id, kbps);
  } catch (...) {
  }
  return 0;
}

int qvrtc_attach_send_channel_to_transport_group(int group_id, int channel_id,
                                                 QvrtcPRIORITY priority) {
  try {
    // The priority enum goes on as its plain integer value, without a range check here.
    CongestionController_map()->attach_send_transport(group_id, channel_id,
                                                      static_cast<int>(priority));
  } catch (...) {
  }
  return 0;
}

int qvrtc_detach_send_channel_from_transport_group(int group_id, int channel_id) {
  try {
    CongestionController_map()->detach_send_transport(group_id, channel_id);
  } catch (...) {
  }
  return 0;
}

int qvrtc_create_recv_transport_group(int mode) {
  try {
    return CongestionController_map()->create_recv_CongestionController(mode);
  } catch (...) {
    return -1;
  }
}

int qvrtc_destroy_recv_transport_group(int id) {
  try {
    QVRTC_LOG(3, "qvrtc destroy recv transport %d", id);
    CongestionController_map()->destroy_recv_CongestionController(id);
  } catch (...) {
  }
  return 0;
}

int qvrtc_attach_recv_channel_to_transport_group(int group_id, int channel_id) {
  try {
    CongestionController_map()->attach_recv_transport(group_id, channel_id);
  } catch (...) {
  }
  return 0;
}

int qvrtc_detach_recv_channel_from_transport_group(int group_id, int channel_id) {
  try {
    CongestionController_map()->detach_recv_transport(group_id, channel_id);
  } catch (...) {
  }
  return 0;
}

QvrtcSendTransportStats qvrtc_get_send_transport_stats(int id) {
  QvrtcSendTransportStats stats;
  // Zeroed before the lookup, so an id that finds no send group yields all-zero statistics rather
  // than indeterminate bytes. A zero result therefore cannot be told from a group that has counted
  // nothing yet.
  std::memset(&stats, 0, sizeof(stats));
  try {
    if (auto controller = CongestionController_map()->find_send_CongestionController(id)) {
      stats = controller->get_stats();
    }
  } catch (...) {
    // A failed query gives the same zeros as an unknown id.
    std::memset(&stats, 0, sizeof(stats));
  }
  return stats;
}

}  // extern "C"
