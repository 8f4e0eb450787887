// The process-wide registry of the four channel kinds behind the C API. It
// hands out ids, keeps one map per kind from id to channel, and splits every
// API call on a channel in two: a short half on the caller's thread (log,
// reserve or look up, parse the input) and a loop half, bound with copies of
// its arguments and run on the runtime loop, that finds the channel and calls
// it. On the loop thread itself (inside a transport callback) the loop half
// runs before the call returns.
//
// An entry with an empty handle is a reservation: the id was handed out and
// the loop has not built the channel yet. The registry mutex guards the maps
// and is held only for look-ups, reservations, insertions and erasures, never
// while a channel is built, ended or called: callbacks, which run under a
// channel's mutex, may call the API, and two transports can feed each other
// from their callbacks.
#ifndef LIBQVRTC_SRC_CHANNEL_MAP_H_
#define LIBQVRTC_SRC_CHANNEL_MAP_H_

#include <stdint.h>

#include <atomic>
#include <map>
#include <string>

#include "libqvrtc/src/play_channel.h"
#include "libqvrtc/src/recv_channel.h"
#include "libqvrtc/src/rtcp_compound_packet.h"
#include "libqvrtc/src/rtp_packet.h"
#include "libqvrtc/src/send_channel.h"
#include "libqvrtc/src/source_channel.h"
#include "qvrtc.h"
#include "qvutils/mutex.h"

namespace qvrtc {

class EventLoop;

class ChannelMap {
 public:
  // Built on first use (which starts the loop thread) and never destroyed:
  // the loop thread runs until the process is gone and may still be calling
  // the channels the maps hold.
  static ChannelMap* instance();

  int create_source_channel();
  int create_send_channel(QvrtcOutputCallback output, void* user);
  int create_recv_channel(QvrtcOutputCallback output, void* user);
  int create_play_channel(QvrtcOutputCallback output, void* user);
  // Ends the channel on the caller's thread (no callback of it runs once this
  // returns), then removes it on the loop. Always true.
  bool destroy_channel(int id);
  bool attach(int source_id, int sink_id);
  void set_uid(int id, const std::string& src_uid, const std::string& dst_uid);
  void subscribe(int id, QvrtcSUBS mode);
  void set_bitrate(int id, int bitrate);
  void force_Iframe_request(int id);
  void set_recv_gop_buffer_size(int id, int ms);
  void set_neteq_enable(int id, bool on);
  void set_qulity_callback(int id, QvrtcQulityCallback callback, void* user);
  void set_channel_event_callback(int id, QvrtcEventCallback callback, void* user);
  // 0 when posted, -1 when dropped (the loop holds as much input as the
  // configured limit allows), -2 for an unknown type, an RTP buffer that
  // does not parse, a null buffer or a negative length.
  int input_data(int id, QvDataType type, const char* data, int length);
  // Datagrams dropped so far for a full input queue.
  uint64_t input_drops() const { return input_drops_.load(std::memory_order_relaxed); }
  // Input posted and not yet handled by the loop.
  int64_t queued_input_packets() const { return queued_packets_.load(std::memory_order_relaxed); }
  void reset_media_stream(int id, QvrtcMediaType type);
  void start_source_probe(int id, int bitrate);
  // -1 when the id names no source channel. Waits for the loop (ahead of
  // queued input).
  int source_video_seq(int id);
  void set_source_video_seq(int id, uint16_t seq);
  void stop_source_probe(int id);

  // Any thread: the live channel with the id, or an empty handle (also for a
  // reservation).
  qvutils::shared_ptr<SourceChannel> find_source_channel(int id);
  qvutils::shared_ptr<SendChannel> find_send_channel(int id);
  qvutils::shared_ptr<RecvChannel> find_recv_channel(int id);
  qvutils::shared_ptr<PlayChannel> find_play_channel(int id);

 private:
  ChannelMap();

  void end_channel(int id);
  template <class Map>
  int reserve(Map& map);
  template <class Channel>
  qvutils::shared_ptr<Channel> build(std::map<int, qvutils::shared_ptr<Channel>>& map, int id,
                                     QvrtcOutputCallback output, void* user, bool with_output);
  template <class Channel>
  bool remove_channel(std::map<int, qvutils::shared_ptr<Channel>>& map, int id);
  // Posts a loop half; from the loop thread it runs at once. Input goes in
  // order; control calls (everything but input) go ahead of queued input, in
  // their own order, so that a flood of datagrams does not hold them up.
  void post(qvutils::Function f);
  void post_control(qvutils::Function f);

  void loop_create_source_channel(int id);
  void loop_create_send_channel(int id, QvrtcOutputCallback output, void* user);
  void loop_create_recv_channel(int id, QvrtcOutputCallback output, void* user);
  void loop_create_play_channel(int id, QvrtcOutputCallback output, void* user);
  void loop_destroy_channel(int id);
  void loop_attach_channel(int source_id, int sink_id);
  void loop_set_uid(int id, const std::string& src_uid, const std::string& dst_uid);
  void loop_subscribe(int id, QvrtcSUBS mode);
  void loop_set_bitrate(int id, int bitrate);
  void loop_force_Iframe_request(int id);
  void loop_set_recv_gop_buffer_size(int id, int ms);
  void loop_set_neteq_enable(int id, bool on);
  void loop_set_qulity_callback(int id, QvrtcQulityCallback callback, void* user);
  void loop_set_channel_event_callback(int id, QvrtcEventCallback callback, void* user);
  // Input posted from another thread waits in the loop's queue and counts
  // against the limit until its loop half starts. False when the limit is
  // reached (the datagram is dropped and counted); else *queued is the byte
  // count it holds, or kNotQueued for a half that runs at once on the loop
  // thread.
  static constexpr int64_t kNotQueued = -1;
  bool admit_input(size_t bytes, int64_t* queued);
  void input_handled(int64_t queued);
  // Hands a parsed datagram to its loop half: at once on the loop thread,
  // posted from any other; 0. A null `packet` did not parse: -2, and a log
  // line naming its `kind`.
  template <class Packet>
  using LoopInput = void (ChannelMap::*)(int id, QvDataType type,
                                         const qvutils::shared_ptr<Packet>& packet, int64_t queued);
  template <class Packet>
  int input_on_loop(LoopInput<Packet> loop_input, const char* kind, int id, QvDataType type,
                    qvutils::shared_ptr<Packet> packet, int64_t queued);
  void loop_input_rtp_data(int id, QvDataType type, const qvutils::shared_ptr<RtpPacket>& packet,
                           int64_t queued);
  void loop_input_rtcp_data(int id, QvDataType type,
                            const qvutils::shared_ptr<RtcpCompoundPacket>& rtcp, int64_t queued);
  void loop_input_string_data(int id, QvDataType type, const std::string& data, int64_t queued);
  void loop_reset_media_stream(int id, QvrtcMediaType type);
  void loop_start_source_probe(int id, int bitrate);
  void loop_set_source_video_seq(int id, uint16_t seq);
  void loop_stop_source_probe(int id);

  EventLoop* const loop_;
  std::map<int, qvutils::shared_ptr<SourceChannel>> source_map_;
  std::map<int, qvutils::shared_ptr<SendChannel>> send_map_;
  std::map<int, qvutils::shared_ptr<RecvChannel>> recv_map_;
  std::map<int, qvutils::shared_ptr<PlayChannel>> play_map_;
  qvutils::mutex mutex_;
  std::atomic<int64_t> queued_packets_{0};
  std::atomic<int64_t> queued_bytes_{0};
  std::atomic<uint64_t> input_drops_{0};
  // Monotonic milliseconds of the last "input queue full" line (one a second).
  std::atomic<int64_t> last_drop_log_ms_{-1000};
};

inline ChannelMap* channel_map() { return ChannelMap::instance(); }

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_CHANNEL_MAP_H_
