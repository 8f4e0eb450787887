/*
 * Keeps four maps from id to channel behind one mutex and turns calls from any thread into steps
 * on the main loop. Creating reserves an id at once and lets the loop build the channel;
 * destroying ends the channel in the caller's thread and removes it on the loop. Settings and
 * attachments travel as control steps that overtake waiting input, while datagrams are counted
 * against a packet and a byte limit until their own step starts. The steps look a channel up under
 * the mutex and call it after the mutex is released.
 */
#include "libqvrtc/src/channel_map.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <type_traits>

#include "libqvrtc/network/event_loop.h"
#include "libqvrtc/src/id_set.h"
#include "libqvrtc/src/qv_log.h"
#include "libqvrtc/src/qvrtc_config.h"
#include "libqvrtc/src/qvrtc_thread.h"

namespace qvrtc {

namespace {

using Guard = qvutils::guard<qvutils::mutex>;

// The handle is copied out, so the channel stays alive for the caller after the mutex is released.
// A reservation yields an empty handle just as a missing id does, so the steps treat a channel
// that is not built yet as unknown.
template <class Channel>
qvutils::shared_ptr<Channel> find_in(const std::map<int, qvutils::shared_ptr<Channel>>& map,
                                     int id) {
  auto it = map.find(id);
  return it != map.end() ? it->second : qvutils::shared_ptr<Channel>();
}

// Ending step, with the registry mutex held: a reservation is erased (its
// creation step then builds nothing); a live channel is handed out to be
// ended once the mutex is released. False when the map lacks the id.
template <class Channel>
bool claim(std::map<int, qvutils::shared_ptr<Channel>>* map, int id,
           qvutils::shared_ptr<QosChannel>* live) {
  auto it = map->find(id);
  if (it == map->end()) return false;
  // A live entry stays in the map, because the removal step must still find it there to take the
  // channel out and release its id.
  if (it->second) {
    *live = it->second;
  } else {
    // With the reservation gone the removal step finds nothing under this id, so the id has to be
    // released here.
    map->erase(it);
    IdSet::instance()->release(id);
  }
  return true;
}

}  // namespace

// The registry is allocated once and never deleted, so calls that arrive while static objects are
// being destroyed at exit still find it.
ChannelMap* ChannelMap::instance() {
  static ChannelMap* map = new ChannelMap();
  return map;
}

ChannelMap::ChannelMap() : loop_(main_loop()) {}

// The path of media and data input, which control steps may overtake.
void ChannelMap::post(qvutils::Function f) { loop_->run(std::move(f)); }

// The path of creation, settings and removal. A long backlog of input does not hold these up.
void ChannelMap::post_control(qvutils::Function f) { loop_->run_urgent(std::move(f)); }

// Puts an empty handle under a new id, which marks it as taken but not built. This must happen
// before the creation step is posted, since build() reads a missing id as one the caller has
// destroyed already.
template <class Map>
int ChannelMap::reserve(Map& map) {
  const int id = IdSet::instance()->get_id();
  Guard hold(mutex_);
  map.emplace(id, typename Map::mapped_type());
  return id;
}

// The loop half is posted after the mutex is released: on the loop thread it
// runs at once and takes the mutex itself.
int ChannelMap::create_source_channel() {
  // The id can reach the caller before the channel is built. Until then lookups for it return an
  // empty handle and the steps that use them do nothing.
  const int id = reserve(source_map_);
  QVRTC_LOG(3, "create source channel %d", id);
  post_control(qvutils::Function(this, &ChannelMap::loop_create_source_channel, id));
  return id;
}

int ChannelMap::create_send_channel(QvrtcOutputCallback output, void* user) {
  const int id = reserve(send_map_);
  QVRTC_LOG(2, "create send channel %d", id);
  post_control(qvutils::Function(this, &ChannelMap::loop_create_send_channel, id, output, user));
  return id;
}

int ChannelMap::create_recv_channel(QvrtcOutputCallback output, void* user) {
  const int id = reserve(recv_map_);
  QVRTC_LOG(3, "create recv channel %d", id);
  post_control(qvutils::Function(this, &ChannelMap::loop_create_recv_channel, id, output, user));
  return id;
}

int ChannelMap::create_play_channel(QvrtcOutputCallback output, void* user) {
  const int id = reserve(play_map_);
  QVRTC_LOG(3, "create play channel %d", id);
  post_control(qvutils::Function(this, &ChannelMap::loop_create_play_channel, id, output, user));
  return id;
}

// Creation step, on the loop thread. The channel is built and started
// outside the registry mutex (no channel's mutex is ever taken under it) and
// then published in place of its reservation. A reservation gone before the
// build, or during it, means the caller destroyed the id: nothing is left of
// the channel, which nobody could reach yet.
template <class Channel>
qvutils::shared_ptr<Channel> ChannelMap::build(std::map<int, qvutils::shared_ptr<Channel>>& map,
                                               int id, QvrtcOutputCallback output, void* user,
                                               bool with_output) {
  {
    // First of two checks: an id destroyed before this step ran costs no channel. The mutex is
    // dropped again for the build, so the answer may be outdated by the time the channel is ready.
    Guard hold(mutex_);
    if (map.find(id) == map.end()) return qvutils::shared_ptr<Channel>();
  }
  qvutils::shared_ptr<Channel> channel = Channel::create();
  channel->set_channel_id(id);
  // Id, output and options are set before start() and before the channel is published, so no other
  // thread can reach a half-configured one. Source channels have no output and pass false here.
  if (with_output) channel->set_output_callback(output, user);
  // Decided at compile time: the branch is discarded for the other channel types, which therefore
  // need not have these two calls.
  if constexpr (std::is_same_v<Channel, SendChannel> || std::is_same_v<Channel, RecvChannel>) {
    channel->enable_audio_fec();
    channel->enable_video_fec();
  }
  if constexpr (std::is_same_v<Channel, PlayChannel>) channel->enable_neteq();
  channel->start();
  {
    Guard hold(mutex_);
    // Looked up anew, because another thread may have erased the reservation while the mutex was
    // free, and an iterator kept from the first check would then be invalid.
    auto it = map.find(id);
    if (it != map.end()) {
      it->second = channel;
      return channel;
    }
  }
  // The reservation was erased by claim(), which released the id as well, so only the channel
  // itself is left to undo.
  channel->destroy();
  return qvutils::shared_ptr<Channel>();
}

void ChannelMap::loop_create_source_channel(int id) {
  QVRTC_LOG(3, "loop create source channel %d", id);
  build(source_map_, id, nullptr, nullptr, false);
}

void ChannelMap::loop_create_send_channel(int id, QvrtcOutputCallback output, void* user) {
  QVRTC_LOG(2, "loop create send channel %d", id);
  if (!build(send_map_, id, output, user, true)) {
    QVRTC_LOG(2, "loop create send channel %d error, map is null", id);
    return;
  }
  QVRTC_LOG(2, "loop create send channel %d done!", id);
}

void ChannelMap::loop_create_recv_channel(int id, QvrtcOutputCallback output, void* user) {
  QVRTC_LOG(2, "loop create recv channel %d", id);
  if (!build(recv_map_, id, output, user, true)) {
    QVRTC_LOG(3, "loop create recv channel %d error, map is null", id);
    return;
  }
  QVRTC_LOG(2, "loop create recv channel %d done!", id);
}

void ChannelMap::loop_create_play_channel(int id, QvrtcOutputCallback output, void* user) {
  QVRTC_LOG(3, "loop create play channel %d", id);
  build(play_map_, id, output, user, true);
}

// Two stages: the channel is ended at once in the caller's thread, then removed on the loop. The
// result is true for an unknown id too, since both stages simply find nothing to do.
bool ChannelMap::destroy_channel(int id) {
  QVRTC_LOG(2, "destroy channel %d", id);
  end_channel(id);
  // From inside a callback the removal waits for the loop's next turn, so
  // that no channel is deleted under a call still running on this stack.
  qvutils::Function removal(this, &ChannelMap::loop_destroy_channel, id);
  if (loop_->is_in_loop_thread()) {
    loop_->queue_in_loop(removal);
  } else {
    loop_->run_urgent(removal);
  }
  return true;
}

void ChannelMap::end_channel(int id) {
  QVRTC_LOG(2, "end channel %d start!", id);
  qvutils::shared_ptr<QosChannel> live;
  enum { kNone, kSource, kRecv, kSend, kPlay } kind = kNone;
  {
    Guard hold(mutex_);
    // Ids of all four maps come from the same IdSet, so an id stands for one channel and the
    // search can stop at the first map that holds it. The kind found here only selects the log
    // line below.
    if (claim(&source_map_, id, &live)) {
      kind = kSource;
    } else if (claim(&recv_map_, id, &live)) {
      kind = kRecv;
    } else if (claim(&send_map_, id, &live)) {
      kind = kSend;
    } else if (claim(&play_map_, id, &live)) {
      kind = kPlay;
    }
  }
  if (kind == kNone) {
    QVRTC_LOG(2, "end channel %d done!", id);
    return;
  }
  // The id was a reservation, which claim() has already erased; there is no channel to end.
  if (!live) return;
  // Outside the registry mutex: end() waits for a delivery in progress, whose
  // callback (run without the channel mutex) may be calling the API, which
  // takes the registry mutex.
  live->end();
  switch (kind) {
    case kSource:
      QVRTC_LOG(2, "end source channel %d", id);
      break;
    case kRecv:
      QVRTC_LOG(2, "end recv channel %d", id);
      break;
    case kSend:
      QVRTC_LOG(2, "end send channel %d", id);
      break;
    default:
      QVRTC_LOG(2, "end play channel %d", id);
      break;
  }
}

// Takes a built channel out of the map and destroys it. The result tells loop_destroy_channel()
// whether to go on to the next map.
template <class Channel>
bool ChannelMap::remove_channel(std::map<int, qvutils::shared_ptr<Channel>>& map, int id) {
  qvutils::shared_ptr<Channel> channel;
  {
    Guard hold(mutex_);
    auto it = map.find(id);
    // An empty handle is a reservation whose creation step is still to come. It is left alone
    // here, as only claim() erases reservations.
    if (it == map.end() || !it->second) return false;
    // The handle is moved out before the erase, so the channel is neither destroyed nor deleted
    // while the registry mutex is held.
    channel.swap(it->second);
    map.erase(it);
  }
  // Released only after the entry is gone. If the id were given out earlier, reserve() could meet
  // the old entry, and emplace() would leave that one in place instead of adding a reservation.
  IdSet::instance()->release(id);
  channel->destroy();
  return true;
}

void ChannelMap::loop_destroy_channel(int id) {
  QVRTC_LOG(2, "loop remove channel %d", id);
  if (remove_channel(source_map_, id)) return;
  if (remove_channel(send_map_, id)) return;
  if (remove_channel(recv_map_, id)) return;
  remove_channel(play_map_, id);
}

// True means only that the step was posted. Whether the two ids exist and fit together is found
// out on the loop and not reported back.
bool ChannelMap::attach(int source_id, int sink_id) {
  QVRTC_LOG(2, "attach channel %d to channel %d", sink_id, source_id);
  post_control(qvutils::Function(this, &ChannelMap::loop_attach_channel, source_id, sink_id));
  return true;
}

// Three pairings take effect: a source feeds a send channel, and a receive channel feeds a send or
// a play channel. Any other pair is ignored; a play channel given for a source, for example, fails
// the send lookup and the step returns.
void ChannelMap::loop_attach_channel(int source_id, int sink_id) {
  if (qvutils::shared_ptr<SourceChannel> source = find_source_channel(source_id)) {
    if (qvutils::shared_ptr<SendChannel> send = find_send_channel(sink_id)) {
      QVRTC_LOG(3, "attach send channel %d to source channel %d", sink_id, source_id);
      source->attach_send_channel(send);
    }
    return;
  }
  if (qvutils::shared_ptr<RecvChannel> recv = find_recv_channel(source_id)) {
    if (qvutils::shared_ptr<SendChannel> send = find_send_channel(sink_id)) {
      QVRTC_LOG(2, "attach send channel %d to recv channel %d", sink_id, source_id);
      recv->attach_send_channel(send);
    } else if (qvutils::shared_ptr<PlayChannel> play = find_play_channel(sink_id)) {
      QVRTC_LOG(3, "attach play channel %d to recv channel %d", sink_id, source_id);
      recv->attach_play_channel(play);
    }
  }
}

void ChannelMap::set_uid(int id, const std::string& src_uid, const std::string& dst_uid) {
  QVRTC_LOG(3, "set channel %d uid", id);
  post_control(qvutils::Function(this, &ChannelMap::loop_set_uid, id, src_uid, dst_uid));
}

void ChannelMap::loop_set_uid(int id, const std::string& src_uid, const std::string& dst_uid) {
  QVRTC_LOG(3, "loop set channel %d srcuid %s, dstuid %s", id, src_uid.c_str(), dst_uid.c_str());
  // Only send and receive channels take the two names; for a source or play channel the call ends
  // here without effect.
  if (qvutils::shared_ptr<SendChannel> send = find_send_channel(id)) {
    send->set_uid(src_uid, dst_uid);
  } else if (qvutils::shared_ptr<RecvChannel> recv = find_recv_channel(id)) {
    recv->set_uid(src_uid, dst_uid);
  }
}

void ChannelMap::subscribe(int id, QvrtcSUBS mode) {
  post_control(qvutils::Function(this, &ChannelMap::loop_subscribe, id, mode));
}

void ChannelMap::loop_subscribe(int id, QvrtcSUBS mode) {
  QVRTC_LOG(3, "loop channel %d subscribe %d", id, static_cast<int>(mode));
  // Held as the common base type, so one call serves all four kinds. Each further map is searched
  // only while the handle is still empty.
  qvutils::shared_ptr<QosChannel> channel = find_source_channel(id);
  if (!channel) channel = find_send_channel(id);
  if (!channel) channel = find_recv_channel(id);
  if (!channel) channel = find_play_channel(id);
  if (channel) channel->subscribe(mode);
}

void ChannelMap::set_bitrate(int id, int bitrate) {
  post_control(qvutils::Function(this, &ChannelMap::loop_set_bitrate, id, bitrate));
}

void ChannelMap::loop_set_bitrate(int id, int bitrate) {
  QVRTC_LOG(3, "loop channel %d set bitrate %d", id, bitrate);
  // Only a source takes a bitrate; the id of any other kind is ignored.
  if (qvutils::shared_ptr<SourceChannel> source = find_source_channel(id)) {
    source->set_bitrate(static_cast<unsigned>(bitrate));
  }
}

void ChannelMap::force_Iframe_request(int id) {
  post_control(qvutils::Function(this, &ChannelMap::loop_force_Iframe_request, id));
}

void ChannelMap::loop_force_Iframe_request(int id) {
  QVRTC_LOG(3, "loop channel %d set force_Iframe_request", id);
  // The request goes out from a receive channel only, so the id must be that of the receiving
  // side.
  if (qvutils::shared_ptr<RecvChannel> recv = find_recv_channel(id)) recv->send_fir();
}

void ChannelMap::set_recv_gop_buffer_size(int id, int ms) {
  post_control(qvutils::Function(this, &ChannelMap::loop_set_recv_gop_buffer_size, id, ms));
}

void ChannelMap::loop_set_recv_gop_buffer_size(int id, int ms) {
  QVRTC_LOG(3, "loop channel %d set recv_gop_buffer_size %d", id, ms);
  if (qvutils::shared_ptr<RecvChannel> recv = find_recv_channel(id)) recv->set_gop_buffer_ms(ms);
}

void ChannelMap::set_neteq_enable(int id, bool on) {
  post_control(qvutils::Function(this, &ChannelMap::loop_set_neteq_enable, id, on));
}

void ChannelMap::loop_set_neteq_enable(int id, bool on) {
  QVRTC_LOG(3, "loop channel %d set neteq enable %d", id, on ? 1 : 0);
  // build() switches the jitter buffer on for each play channel, so this step is needed mainly to
  // turn it off, or on again afterwards.
  qvutils::shared_ptr<PlayChannel> play = find_play_channel(id);
  if (!play) return;
  if (on) {
    play->enable_neteq();
  } else {
    play->disable_neteq();
  }
}

void ChannelMap::set_qulity_callback(int id, QvrtcQulityCallback callback, void* user) {
  post_control(qvutils::Function(this, &ChannelMap::loop_set_qulity_callback, id, callback, user));
}

void ChannelMap::loop_set_qulity_callback(int id, QvrtcQulityCallback callback, void* user) {
  QVRTC_LOG(3, "loop channel %d set qulity_callback", id);
  // The four lookups are independent, but an id lives in one map, so at most one channel gets the
  // callback. The same holds for the event callback and the stream reset below.
  if (auto source = find_source_channel(id)) source->set_qulity_callback(callback, user);
  if (auto send = find_send_channel(id)) send->set_qulity_callback(callback, user);
  if (auto recv = find_recv_channel(id)) recv->set_qulity_callback(callback, user);
  if (auto play = find_play_channel(id)) play->set_qulity_callback(callback, user);
}

void ChannelMap::set_channel_event_callback(int id, QvrtcEventCallback callback, void* user) {
  post_control(
      qvutils::Function(this, &ChannelMap::loop_set_channel_event_callback, id, callback, user));
}

void ChannelMap::loop_set_channel_event_callback(int id, QvrtcEventCallback callback, void* user) {
  QVRTC_LOG(3, "loop channel %d set channel_event_callback", id);
  if (auto source = find_source_channel(id)) source->set_event_callback(callback, user);
  if (auto send = find_send_channel(id)) send->set_event_callback(callback, user);
  if (auto recv = find_recv_channel(id)) recv->set_event_callback(callback, user);
  if (auto play = find_play_channel(id)) play->set_event_callback(callback, user);
}

bool ChannelMap::admit_input(size_t bytes, int64_t* queued) {
  *queued = kNotQueued;
  // Input fed on the loop thread is handled at once and never waits, so it is let through
  // uncounted and keeps kNotQueued.
  if (loop_->is_in_loop_thread()) return true;
  const QvrtcConfig* config = QvrtcConfig::instance();
  const auto size = static_cast<int64_t>(bytes);
  // Added first and compared afterwards, so that two threads cannot both take the last place. With
  // a limit of 100 packets and 99 waiting, they get 100 and 101: the first is admitted, the second
  // takes its count back and is dropped. A count not yet taken back can refuse another datagram
  // for a moment, but it cannot admit one too many.
  const int64_t packets = queued_packets_.fetch_add(1, std::memory_order_relaxed) + 1;
  const int64_t total = queued_bytes_.fetch_add(size, std::memory_order_relaxed) + size;
  if (packets <= config->input_queue_packets() && total <= config->input_queue_bytes()) {
    *queued = size;
    return true;
  }
  queued_packets_.fetch_sub(1, std::memory_order_relaxed);
  queued_bytes_.fetch_sub(size, std::memory_order_relaxed);
  const uint64_t drops = input_drops_.fetch_add(1, std::memory_order_relaxed) + 1;
  const int64_t now_ms = MonotonicClock::instance()->now().microseconds_since_epoch() / 1000;
  // At most one thread logs per second. After a log at 5000 ms a drop at 5400 stays silent and one
  // at 6000 logs; if several threads get that far together, the exchange succeeds for one of them.
  // The number of drops is the running total, not the count since the last line.
  int64_t last = last_drop_log_ms_.load(std::memory_order_relaxed);
  if (now_ms - last >= 1000 &&
      last_drop_log_ms_.compare_exchange_strong(last, now_ms, std::memory_order_relaxed)) {
    QVRTC_LOG(2, "input queue full (%lld packets, %lld bytes waiting): %llu datagrams dropped",
              static_cast<long long>(packets - 1), static_cast<long long>(total - size),
              static_cast<unsigned long long>(drops));
  }
  return false;
}

// Gives back what admit_input() counted, and must run once for each admitted datagram. The loop
// steps call it first, before any lookup, so an unknown id cannot leak a place and the limits
// cover only input that is still waiting.
void ChannelMap::input_handled(int64_t queued) {
  if (queued == kNotQueued) return;
  queued_packets_.fetch_sub(1, std::memory_order_relaxed);
  queued_bytes_.fetch_sub(queued, std::memory_order_relaxed);
}

// Returns 0 when the input was taken, -1 when the queue is full and -2 for bad arguments or a
// packet that could not be built. A 0 says nothing about the id: whether a channel exists for it
// is found out on the loop, and input for an unknown one is dropped there.
int ChannelMap::input_data(int id, QvDataType type, const char* data, int length) {
  QVRTC_LOG(5, "channel %d input data type %d, len %d", id, static_cast<int>(type), length);
  // The range test relies on the order of the enum, with video RTP first and control data last; a
  // new type has to lie between them to be accepted. A length of 0 passes, a null pointer does
  // not, even with length 0.
  if (data == nullptr || length < 0 || type < QV_DATA_VIDEO_RTP || type > QV_DATA_CONTROL) {
    return -2;
  }
  const auto len = static_cast<size_t>(length);
  // Admitted before anything is built: a datagram dropped for a full queue
  // costs no allocation, whatever the flood.
  int64_t queued = kNotQueued;
  if (!admit_input(len, &queued)) return -1;
  switch (type) {
    case QV_DATA_VIDEO_RTP:
    case QV_DATA_VIDEO_RTX:
    case QV_DATA_VIDEO_FLEXFEC:
    case QV_DATA_AUDIO_RTP:
    case QV_DATA_AUDIO_FLEXFEC: {
      // The audio flag covers the plain stream and its FEC. Both RTP kinds share one step, which
      // tells them apart again by type.
      const bool audio = type == QV_DATA_AUDIO_RTP || type == QV_DATA_AUDIO_FLEXFEC;
      return input_on_loop(&ChannelMap::loop_input_rtp_data, "rtp", id, type,
                           create_rtp_packet(data, len, audio), queued);
    }
    case QV_DATA_RTCP:
    case QV_DATA_AUDIO_RTCP:
      // Accepted whatever it holds: the channels read only what parsed.
      return input_on_loop(&ChannelMap::loop_input_rtcp_data, "rtcp", id, type,
                           create_rtcp_packet(data, len), queued);
    default:  // private, transparent, SEI and control data
      // The bytes are copied into a string here, so this step does not depend on the caller's
      // buffer after the return.
      post(qvutils::Function(this, &ChannelMap::loop_input_string_data, id, type,
                             std::string(data, len), queued));
      return 0;
  }
}

// Shared last stage for RTP and RTCP: the member pointer names the loop step and the packet type
// follows from it. It takes over the duty to give the queue count back, either here on failure or
// through the step.
template <class Packet>
int ChannelMap::input_on_loop(LoopInput<Packet> loop_input, const char* kind, int id,
                              QvDataType type, qvutils::shared_ptr<Packet> packet, int64_t queued) {
  // Without a packet no loop step will run, so the count is returned here; otherwise each failed
  // datagram would shrink the queue for good.
  if (!packet) {
    input_handled(queued);
    QVRTC_LOG(2, "channel %d input data type %d create %s packet failed!", id,
              static_cast<int>(type), kind);
    return -2;
  }
  // On the loop thread (a caller feeding input from an output callback)
  // the posted call would run at once: it runs without a holder.
  if (loop_->is_in_loop_thread()) {
    (this->*loop_input)(id, type, packet, queued);
  } else {
    post(qvutils::Function(this, loop_input, id, type, std::move(packet), queued));
  }
  return 0;
}

void ChannelMap::loop_input_rtp_data(int id, QvDataType type,
                                     const qvutils::shared_ptr<RtpPacket>& packet, int64_t queued) {
  input_handled(queued);
  QVRTC_LOG(5, "loop channel %d input rtp data type %d, len %d", id, static_cast<int>(type),
            static_cast<int>(packet->len()));
  // A source takes plain video and audio only. Retransmissions and FEC given to it are dropped by
  // the return, as is everything meant for a send or play channel further down.
  if (qvutils::shared_ptr<SourceChannel> source = find_source_channel(id)) {
    if (type == QV_DATA_VIDEO_RTP) {
      source->video_packet_in(packet);
    } else if (type == QV_DATA_AUDIO_RTP) {
      source->audio_packet_in(packet);
    }
    return;
  }
  qvutils::shared_ptr<RecvChannel> recv = find_recv_channel(id);
  if (!recv) return;
  // A receive channel takes all five RTP kinds, each through its own entry.
  switch (type) {
    case QV_DATA_VIDEO_RTP:
      recv->recv_send_video_rtp(packet);
      break;
    case QV_DATA_VIDEO_RTX:
      recv->recv_retrans_send_video_rtp(packet);
      break;
    case QV_DATA_VIDEO_FLEXFEC:
      recv->recv_send_video_flexfec(packet);
      break;
    case QV_DATA_AUDIO_RTP:
      recv->recv_send_audio_rtp(packet);
      break;
    case QV_DATA_AUDIO_FLEXFEC:
      recv->recv_send_audio_flexfec(packet);
      break;
    default:
      break;
  }
}

void ChannelMap::loop_input_rtcp_data(int id, QvDataType type,
                                      const qvutils::shared_ptr<RtcpCompoundPacket>& rtcp,
                                      int64_t queued) {
  input_handled(queued);
  QVRTC_LOG(5, "loop channel %d input rtcp data type %d, len %d", id, static_cast<int>(type),
            rtcp->len());
  const bool audio = type == QV_DATA_AUDIO_RTCP;
  // RTCP goes to a send or a receive channel; sources and play channels get none. The type decides
  // between the audio and the video entry, since the packet itself is not asked.
  if (qvutils::shared_ptr<SendChannel> send = find_send_channel(id)) {
    if (audio) {
      send->recv_recv_audio_rtcp(rtcp);
    } else {
      send->recv_recv_rtcp(rtcp);
    }
  } else if (qvutils::shared_ptr<RecvChannel> recv = find_recv_channel(id)) {
    if (audio) {
      recv->recv_send_audio_rtcp(rtcp);
    } else {
      recv->recv_send_rtcp(rtcp);
    }
  }
}

void ChannelMap::loop_input_string_data(int id, QvDataType type, const std::string& data,
                                        int64_t queued) {
  input_handled(queued);
  QVRTC_LOG(5, "loop channel %d input string data type %d, len %d", id, static_cast<int>(type),
            static_cast<int>(data.size()));
  // What is taken depends on the kind of channel: private and SEI data for a source, transparent
  // and control data for a send channel, private and control data for a receive channel. Other
  // combinations are dropped without a message, for example SEI data for a receive channel.
  if (qvutils::shared_ptr<SourceChannel> source = find_source_channel(id)) {
    if (type == QV_DATA_PRIVATE) {
      source->private_data_in(data);
    } else if (type == QV_DATA_SEI) {
      source->sei_data_in(data);
    }
  } else if (qvutils::shared_ptr<SendChannel> send = find_send_channel(id)) {
    if (type == QV_DATA_TRANSPARENT) {
      send->recv_transparent_data(data);
    } else if (type == QV_DATA_CONTROL) {
      send->control_data_in(data);
    }
  } else if (qvutils::shared_ptr<RecvChannel> recv = find_recv_channel(id)) {
    if (type == QV_DATA_PRIVATE) {
      recv->recv_send_private_rtp(data);
    } else if (type == QV_DATA_CONTROL) {
      recv->control_data_in(data);
    }
  }
}

void ChannelMap::reset_media_stream(int id, QvrtcMediaType type) {
  QVRTC_LOG(3, "reset_media_stream channel %d media_type %d", id, static_cast<int>(type));
  post_control(qvutils::Function(this, &ChannelMap::loop_reset_media_stream, id, type));
}

void ChannelMap::loop_reset_media_stream(int id, QvrtcMediaType type) {
  QVRTC_LOG(3, "loop_reset_media_stream channel %d media_type %d", id, static_cast<int>(type));
  // Other values are turned away first, because below everything that is not video would count as
  // audio.
  if (type != QVRTC_MEDIA_VIDEO && type != QVRTC_MEDIA_AUDIO) return;
  const bool video = type == QVRTC_MEDIA_VIDEO;
  if (auto source = find_source_channel(id)) video ? source->reset_video() : source->reset_audio();
  if (auto send = find_send_channel(id)) video ? send->reset_video() : send->reset_audio();
  if (auto recv = find_recv_channel(id)) video ? recv->reset_video() : recv->reset_audio();
  if (auto play = find_play_channel(id)) video ? play->reset_video() : play->reset_audio();
}

void ChannelMap::start_source_probe(int id, int bitrate) {
  post_control(qvutils::Function(this, &ChannelMap::loop_start_source_probe, id, bitrate));
}

void ChannelMap::loop_start_source_probe(int id, int bitrate) {
  QVRTC_LOG(3, "loop channel %d start_source_probe %d", id, bitrate);
  if (auto source = find_source_channel(id)) source->start_probe(bitrate);
}

int ChannelMap::source_video_seq(int id) {
  // Read on the loop ahead of queued input, like every control call: the
  // caller (a stream closing its source) destroys the channel next, and input
  // still queued for it is never numbered. The wait is bounded: a stalled
  // loop costs the caller a second and the number (the next channel then
  // starts afresh), never a hang. The answer lives on the heap for a late
  // reply.
  struct Answer {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int seq = -1;
  };
  // Owned jointly by the caller and the posted step. If the caller gives up after a second, the
  // step still writes into valid memory and the last owner frees it.
  auto answer = std::make_shared<Answer>();
  post_control(qvutils::Function([this, id, answer] {
    // The number is read before the answer's lock is taken, so that lock is not held across the
    // registry mutex or a call into the channel. An id that is not a source leaves -1.
    int seq = -1;
    if (auto source = find_source_channel(id)) seq = source->next_video_seq();
    std::lock_guard<std::mutex> lock(answer->mu);
    answer->seq = seq;
    answer->done = true;
    answer->cv.notify_all();
  }));
  std::unique_lock<std::mutex> lock(answer->mu);
  // The flag is tested before waiting, so a reply that came first is not missed; on the loop
  // thread the step has already run by now. It also tells a real reply from a spurious wake-up.
  if (!answer->cv.wait_for(lock, std::chrono::seconds(1), [&] { return answer->done; })) {
    QVRTC_LOG(2, "channel %d next video seq not read within 1 s", id);
    return -1;
  }
  return answer->seq;
}

void ChannelMap::set_source_video_seq(int id, uint16_t seq) {
  post_control(qvutils::Function(this, &ChannelMap::loop_set_source_video_seq, id, seq));
}

// Counterpart of source_video_seq(): the number read from a closing source can be set on its
// successor, so that the numbering carries on.
void ChannelMap::loop_set_source_video_seq(int id, uint16_t seq) {
  QVRTC_LOG(3, "loop channel %d next video seq %u", id, static_cast<unsigned>(seq));
  if (auto source = find_source_channel(id)) source->set_next_video_seq(seq);
}

void ChannelMap::stop_source_probe(int id) {
  post_control(qvutils::Function(this, &ChannelMap::loop_stop_source_probe, id));
}

void ChannelMap::loop_stop_source_probe(int id) {
  QVRTC_LOG(3, "loop channel %d stop_source_probe", id);
  if (auto source = find_source_channel(id)) source->stop_probe();
}

// This lookup and the three below take the mutex for the search alone, so the calling step must
// not hold it. The handle returned keeps the channel alive until the step is done with it.
qvutils::shared_ptr<SourceChannel> ChannelMap::find_source_channel(int id) {
  Guard hold(mutex_);
  return find_in(source_map_, id);
}

qvutils::shared_ptr<SendChannel> ChannelMap::find_send_channel(int id) {
  Guard hold(mutex_);
  return find_in(send_map_, id);
}

qvutils::shared_ptr<RecvChannel> ChannelMap::find_recv_channel(int id) {
  Guard hold(mutex_);
  return find_in(recv_map_, id);
}

qvutils::shared_ptr<PlayChannel> ChannelMap::find_play_channel(int id) {
  Guard hold(mutex_);
  return find_in(play_map_, id);
}

}  // namespace qvrtc
