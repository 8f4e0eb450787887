/*
 * Hands out group ids on the caller's thread and builds, changes and removes the controllers on
 * the runtime loop. A create call puts an empty handle in the map as a reservation and posts the
 * build, which later fills it in; other calls post a loop_* twin that looks its group up again
 * when it runs. Because posted calls keep their order, an id can be used as soon as the create
 * call returns. Send and receive groups have separate maps but share the lock, the id source and
 * the templates below.
 */
#include "libqvrtc/src/gcc/congestion_controller_map.h"

#include <utility>

#include "libqvrtc/network/event_loop.h"
#include "libqvrtc/src/channel_map.h"
#include "libqvrtc/src/id_set.h"
#include "libqvrtc/src/qv_log.h"
#include "libqvrtc/src/qvrtc_thread.h"

namespace qvrtc {

CongestionControllerMap& CongestionControllerMap::instance() {
  static CongestionControllerMap* const map = new CongestionControllerMap();
  return *map;
}

// Takes the loop once; the twins bound to this object all run there.
CongestionControllerMap::CongestionControllerMap() : loop_(main_loop()) {}

// Group calls are control calls: ahead of queued input, in order with the
// channel calls they pair with (a detach before the channel's removal).
void CongestionControllerMap::post(qvutils::Function f) { loop_->run_urgent(std::move(f)); }

// Enters the id in the map before the build is posted: build_cc() takes a missing entry for a
// cancelled group and would build nothing.
template <class Map>
int CongestionControllerMap::reserve_cc(Map& map) {
  const int id = IdSet::instance()->get_id();
  qvutils::guard<qvutils::mutex> hold(lock_);
  map.emplace(id, typename Map::mapped_type());
  return id;
}

// Creation step, on the loop thread: builds the group unless its reservation
// is gone (destroyed while pending), and publishes it in the reservation's
// place. A reservation that goes while the group is being built leaves the
// group stopped at once: nobody could reach it yet.
template <class Map>
void CongestionControllerMap::build_cc(Map& map, int id, int mode) {
  {
    // Checked first so that a group cancelled before its turn costs no construction.
    qvutils::guard<qvutils::mutex> hold(lock_);
    if (map.find(id) == map.end()) return;
  }
  // Built outside the lock, so other threads can reserve and find groups meanwhile. The map's
  // handle type names the controller class, which lets one template serve both maps.
  typename Map::mapped_type handle = Map::mapped_type::element_type::create(mode);
  // The id is set before the handle enters the map, so find_cc() never returns a group that lacks
  // it.
  handle->set_cc_id(id);
  {
    qvutils::guard<qvutils::mutex> hold(lock_);
    // Looked up afresh: the lock was free during the build, and cancel_reservation() may have
    // erased the entry.
    auto it = map.find(id);
    if (it != map.end()) {
      it->second = handle;
      return;
    }
  }
  // cancel_reservation() has released the id already, so only the controller is left to stop.
  handle->destroy();
}

// The lock decides the race with build_cc(): either the empty entry is erased here and the group
// is not published, or the handle is already in place and this returns false, leaving the group to
// the normal removal.
template <class Map>
bool CongestionControllerMap::cancel_reservation(Map& map, int id) {
  {
    qvutils::guard<qvutils::mutex> hold(lock_);
    auto it = map.find(id);
    if (it == map.end() || it->second) return false;
    map.erase(it);
  }
  // Released only after the erase. If the id were handed out again while the old entry stood,
  // emplace() in reserve_cc() would leave that entry unchanged.
  IdSet::instance()->release(id);
  return true;
}

// An unknown id and a pending group both give an empty handle, so callers need a single test. The
// handle is returned by value and keeps the controller alive after the lock is dropped, even if
// the group is removed meanwhile.
template <class Map>
typename Map::mapped_type CongestionControllerMap::find_cc(Map& map, int id) {
  qvutils::guard<qvutils::mutex> hold(lock_);
  auto it = map.find(id);
  return it == map.end() ? typename Map::mapped_type() : it->second;
}

// Runs on the loop thread. The entry goes first, so that no new lookup finds the group, then the
// id, and last the controller is destroyed outside the lock; the local handle keeps it alive until
// then.
template <class Map>
bool CongestionControllerMap::remove_cc(Map& map, int id) {
  typename Map::mapped_type handle;
  {
    qvutils::guard<qvutils::mutex> hold(lock_);
    auto it = map.find(id);
    if (it == map.end()) return false;
    if (!it->second) return false;  // still pending: cancelled by the caller's thread
    handle = it->second;
    map.erase(it);
  }
  IdSet::instance()->release(id);
  handle->destroy();
  return true;
}

qvutils::shared_ptr<SenderCongestionController>
CongestionControllerMap::find_send_CongestionController(int id) {
  return find_cc(send_map_, id);
}

qvutils::shared_ptr<RecvCongestionController>
CongestionControllerMap::find_recv_CongestionController(int id) {
  return find_cc(recv_map_, id);
}

// The id is valid at once, though the controller may not exist yet;
// find_send_CongestionController() gives an empty handle until the loop has built it.
int CongestionControllerMap::create_send_CongestionController(int mode) {
  const int id = reserve_cc(send_map_);
  QVRTC_LOG(2, "create send transport %d", id);
  post(qvutils::Function(this, &CongestionControllerMap::loop_create_send_CongestionController, id,
                         mode));
  return id;
}

bool CongestionControllerMap::destroy_send_CongestionController(int id) {
  QVRTC_LOG(3, "destroy send transport %d", id);
  // A group still being created is never built.
  if (cancel_reservation(send_map_, id)) return true;
  // If the loop published the group just after the reservation test began to fail, this lookup
  // finds it. An empty handle here means the id is not in the send map.
  qvutils::shared_ptr<SenderCongestionController> controller = find_send_CongestionController(id);
  // No quality report of the group starts once this returns. A group whose
  // removal is already posted counts as gone.
  if (!controller || !controller->end()) return false;
  post(qvutils::Function(this, &CongestionControllerMap::loop_destroy_send_CongestionController,
                         id));
  return true;
}

// True means only that the work was posted. Whether the group and the channel exist is found out
// on the loop, and a miss is not reported back.
bool CongestionControllerMap::attach_send_transport(int group_id, int channel_id, int priority) {
  QVRTC_LOG(3, "attach send channel %d to transport %d", channel_id, group_id);
  post(qvutils::Function(this, &CongestionControllerMap::loop_attach_send_transport, group_id,
                         channel_id, priority));
  return true;
}

bool CongestionControllerMap::detach_send_transport(int group_id, int channel_id) {
  QVRTC_LOG(3, "detach send channel %d from transport %d", channel_id, group_id);
  post(qvutils::Function(this, &CongestionControllerMap::loop_detach_send_transport, group_id,
                         channel_id));
  return true;
}

int CongestionControllerMap::create_recv_CongestionController(int mode) {
  const int id = reserve_cc(recv_map_);
  QVRTC_LOG(2, "create recv transport %d", id);
  post(qvutils::Function(this, &CongestionControllerMap::loop_create_recv_CongestionController, id,
                         mode));
  return id;
}

// Unlike the send side, this returns true for an unknown id too: the posted removal then finds no
// entry and does nothing.
bool CongestionControllerMap::destroy_recv_CongestionController(int id) {
  QVRTC_LOG(3, "destroy recv transport %d", id);
  if (cancel_reservation(recv_map_, id)) return true;
  post(qvutils::Function(this, &CongestionControllerMap::loop_destroy_recv_CongestionController,
                         id));
  return true;
}

bool CongestionControllerMap::attach_recv_transport(int group_id, int channel_id) {
  QVRTC_LOG(3, "attach recv channel %d to transport %d", channel_id, group_id);
  post(qvutils::Function(this, &CongestionControllerMap::loop_attach_recv_transport, group_id,
                         channel_id));
  return true;
}

bool CongestionControllerMap::detach_recv_transport(int group_id, int channel_id) {
  QVRTC_LOG(3, "detach recv channel %d from transport %d", channel_id, group_id);
  post(qvutils::Function(this, &CongestionControllerMap::loop_detach_recv_transport, group_id,
                         channel_id));
  return true;
}

void CongestionControllerMap::set_uid(int id, const std::string& src_uid,
                                      const std::string& dst_uid) {
  QVRTC_LOG(3, "set transport %d uid", id);
  // The strings are bound as copies, since the caller's may be gone when the loop runs the twin.
  post(qvutils::Function(this, &CongestionControllerMap::loop_set_uid, id, src_uid, dst_uid));
}

void CongestionControllerMap::set_send_transport_bitrate(int group_id, int channel_id,
                                                         int bitrate) {
  QVRTC_LOG(3, "set send channel %d bitrate %d", channel_id, bitrate);
  post(qvutils::Function(this, &CongestionControllerMap::loop_set_send_transport_bitrate, group_id,
                         channel_id, bitrate));
}

void CongestionControllerMap::set_qulity_callback(int id, QvrtcQulityCallback callback,
                                                  void* user) {
  QVRTC_LOG(3, "set send transport %d qulity_callback", id);
  post(qvutils::Function(this, &CongestionControllerMap::loop_set_qulity_callback, id, callback,
                         user));
}

void CongestionControllerMap::loop_create_send_CongestionController(int id, int mode) {
  build_cc(send_map_, id, mode);
}

void CongestionControllerMap::loop_destroy_send_CongestionController(int id) {
  remove_cc(send_map_, id);
}

void CongestionControllerMap::loop_attach_send_transport(int group_id, int channel_id,
                                                         int priority) {
  qvutils::shared_ptr<SenderCongestionController> controller =
      find_send_CongestionController(group_id);
  if (!controller) return;
  qvutils::shared_ptr<SendChannel> channel = channel_map()->find_send_channel(channel_id);
  // A channel removed since the call was posted is skipped.
  if (channel) controller->insert_send_channel(channel, priority);
}

void CongestionControllerMap::loop_detach_send_transport(int group_id, int channel_id) {
  qvutils::shared_ptr<SenderCongestionController> controller =
      find_send_CongestionController(group_id);
  if (!controller) return;
  // The channel is looked up by id in the channel registry, so a detach has to run before the
  // channel's removal; afterwards nothing is found and the controller is not told.
  qvutils::shared_ptr<SendChannel> channel = channel_map()->find_send_channel(channel_id);
  if (channel) controller->remove_send_channel(channel);
}

void CongestionControllerMap::loop_create_recv_CongestionController(int id, int mode) {
  build_cc(recv_map_, id, mode);
}

void CongestionControllerMap::loop_destroy_recv_CongestionController(int id) {
  remove_cc(recv_map_, id);
}

void CongestionControllerMap::loop_attach_recv_transport(int group_id, int channel_id) {
  qvutils::shared_ptr<RecvCongestionController> controller =
      find_recv_CongestionController(group_id);
  if (!controller) return;
  qvutils::shared_ptr<RecvChannel> channel = channel_map()->find_recv_channel(channel_id);
  if (channel) controller->insert_recv_channel(channel);
}

void CongestionControllerMap::loop_detach_recv_transport(int group_id, int channel_id) {
  qvutils::shared_ptr<RecvCongestionController> controller =
      find_recv_CongestionController(group_id);
  if (!controller) return;
  qvutils::shared_ptr<RecvChannel> channel = channel_map()->find_recv_channel(channel_id);
  if (channel) controller->remove_recv_channel(channel);
}

void CongestionControllerMap::loop_set_uid(int id, std::string src_uid, std::string dst_uid) {
  QVRTC_LOG(3, "loop set transport %d srcuid %s, dstuid %s", id, src_uid.c_str(), dst_uid.c_str());
  // Send and receive ids come from one counter, so a live id is in one map at most and the order
  // of the two tests does not matter.
  if (auto send = find_send_CongestionController(id)) {
    send->set_uid(src_uid, dst_uid);
  } else if (auto recv = find_recv_CongestionController(id)) {
    recv->set_uid(src_uid, dst_uid);
  }
}

void CongestionControllerMap::loop_set_send_transport_bitrate(int group_id, int channel_id,
                                                              int bitrate) {
  QVRTC_LOG(3, "loop set send channel %d bitrate %d", channel_id, bitrate);
  // Only send groups are searched, so the id of a receive group changes nothing.
  if (auto send = find_send_CongestionController(group_id)) send->set_bitrates(channel_id, bitrate);
}

void CongestionControllerMap::loop_set_qulity_callback(int id, QvrtcQulityCallback callback,
                                                       void* user) {
  QVRTC_LOG(3, "loop set send transport %d qulity_callback", id);
  // Also for send groups only; an id without a built send group leaves the callback unset.
  if (auto send = find_send_CongestionController(id)) send->set_qulity_callback(callback, user);
}

}  // namespace qvrtc
