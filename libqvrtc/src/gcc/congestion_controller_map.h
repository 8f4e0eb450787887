// The process-wide registry of send and receive transport groups, behind the
// group functions of the C API. Like the channel registry it splits every
// call in two: on the caller's thread it logs and takes an id (or, to destroy
// a send group, ends its quality reports), and a loop_* twin bound with
// copies of the arguments does the work on the runtime loop; on the loop
// thread itself the twin runs before the call returns. Group ids come from
// the channel id counter, so a group id never names a channel.
//
// The lock guards the two maps only, for one map operation at a time; a
// controller is never destroyed and a channel never attached under it.
#ifndef LIBQVRTC_SRC_GCC_CONGESTION_CONTROLLER_MAP_H_
#define LIBQVRTC_SRC_GCC_CONGESTION_CONTROLLER_MAP_H_

#include <stdint.h>

#include <map>
#include <string>

#include "libqvrtc/src/gcc/recv_congestion_controller.h"
#include "libqvrtc/src/gcc/sender_congestion_controller.h"
#include "qvrtc.h"
#include "qvutils/callback.h"
#include "qvutils/mutex.h"

namespace qvrtc {

class EventLoop;

class CongestionControllerMap {
 public:
  // Built on first use (which starts the runtime loop thread) and never
  // destroyed: the loop thread outlives main and may still run posted work.
  static CongestionControllerMap& instance();

  int create_send_CongestionController(int mode);
  // A group still pending is cancelled (never built); true. False, and
  // nothing posted, when no send group has the id (also when its destruction
  // is already under way).
  bool destroy_send_CongestionController(int id);
  bool attach_send_transport(int group_id, int channel_id, int priority);
  bool detach_send_transport(int group_id, int channel_id);
  int create_recv_CongestionController(int mode);
  bool destroy_recv_CongestionController(int id);
  bool attach_recv_transport(int group_id, int channel_id);
  bool detach_recv_transport(int group_id, int channel_id);
  void set_uid(int id, const std::string& src_uid, const std::string& dst_uid);
  void set_send_transport_bitrate(int group_id, int channel_id, int bitrate);
  void set_qulity_callback(int id, QvrtcQulityCallback callback, void* user);

  // Any thread.
  qvutils::shared_ptr<SenderCongestionController> find_send_CongestionController(int id);
  qvutils::shared_ptr<RecvCongestionController> find_recv_CongestionController(int id);

 private:
  CongestionControllerMap();

  void post(qvutils::Function f);
  // An entry with an empty handle is a reservation: the id was handed out and
  // the loop has not built the group yet.
  template <class Map>
  int reserve_cc(Map& map);
  template <class Map>
  void build_cc(Map& map, int id, int mode);
  // Caller's thread: erases a reservation; false when the id is live or unknown.
  template <class Map>
  bool cancel_reservation(Map& map, int id);
  template <class Map>
  typename Map::mapped_type find_cc(Map& map, int id);
  template <class Map>
  bool remove_cc(Map& map, int id);

  void loop_create_send_CongestionController(int id, int mode);
  void loop_destroy_send_CongestionController(int id);
  void loop_attach_send_transport(int group_id, int channel_id, int priority);
  void loop_detach_send_transport(int group_id, int channel_id);
  void loop_create_recv_CongestionController(int id, int mode);
  void loop_destroy_recv_CongestionController(int id);
  void loop_attach_recv_transport(int group_id, int channel_id);
  void loop_detach_recv_transport(int group_id, int channel_id);
  void loop_set_uid(int id, std::string src_uid, std::string dst_uid);
  void loop_set_send_transport_bitrate(int group_id, int channel_id, int bitrate);
  void loop_set_qulity_callback(int id, QvrtcQulityCallback callback, void* user);

  EventLoop* const loop_;
  std::map<int32_t, qvutils::shared_ptr<SenderCongestionController>> send_map_;
  std::map<int32_t, qvutils::shared_ptr<RecvCongestionController>> recv_map_;
  qvutils::mutex lock_;
};

inline CongestionControllerMap* CongestionController_map() {
  return &CongestionControllerMap::instance();
}

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_GCC_CONGESTION_CONTROLLER_MAP_H_
