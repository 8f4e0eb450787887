// The controller of one receive transport group: the receiving side of
// transport-wide congestion control. It hooks every received RTP packet of
// its channels, strips the packet's header extensions (keeping the audio
// level and the video rotation as side information), records the packet's
// transport-wide sequence number with its arrival time, and every 50 ms, once
// at least 10 arrivals wait or the first of them has waited 100 ms, sends them
// back to the peer as one transport-wide feedback packet through every
// attached channel. A number more than 100 above the batch's base closes the
// batch (it leaves with the next heartbeat) and starts the next one, so that
// feedback keeps flowing however much the path loses.
//
// Loop thread only; the lock guards the pending feedback between the hook and
// the heartbeat.
#ifndef LIBQVRTC_SRC_GCC_RECV_CONGESTION_CONTROLLER_H_
#define LIBQVRTC_SRC_GCC_RECV_CONGESTION_CONTROLLER_H_

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "libqvrtc/network/timer_queue.h"
#include "libqvrtc/src/rtcp_packet.h"
#include "libqvrtc/src/rtp_packet.h"
#include "qvutils/mutex.h"
#include "qvutils/smart_ptr/enable_shared_from_this.h"
#include "qvutils/smart_ptr/shared_ptr.h"

namespace qvrtc {

class EventLoop;
class RecvChannel;

class RecvCongestionController : public qvutils::enable_shared_from_this<RecvCongestionController> {
 public:
  static constexpr double kHeartbeatIntervalMs = 50;
  static constexpr int32_t kMinFeedbackPackets = 10;
  static constexpr int32_t kMaxFeedbackPackets = 128;
  // A batch spans at most this many transport-wide numbers above its base.
  static constexpr int32_t kMaxSeqSpan = 100;
  // Fewer than kMinFeedbackPackets arrivals leave once the first is this old.
  static constexpr int64_t kMaxBatchAgeUs = 100000;
  // Batches closed between two heartbeats that are kept for it (the latest);
  // a peer jumping its numbers packet by packet gets no more feedback.
  static constexpr size_t kMaxClosedBatches = 16;

  struct RecvChannelSt {
    qvutils::shared_ptr<RecvChannel> channel_;
  };

  static qvutils::shared_ptr<RecvCongestionController> create(int mode);
  explicit RecvCongestionController(int mode);
  ~RecvCongestionController();
  RecvCongestionController(const RecvCongestionController&) = delete;
  RecvCongestionController& operator=(const RecvCongestionController&) = delete;

  void set_cc_id(int id) { cc_id_ = id; }
  void set_uid(const std::string& src_uid, const std::string& dst_uid);
  bool insert_recv_channel(const qvutils::shared_ptr<RecvChannel>& channel);
  bool remove_recv_channel(const qvutils::shared_ptr<RecvChannel>& channel);
  // The received-packet hook: the packet without extensions, or the very
  // packet when it has none.
  qvutils::shared_ptr<RtpPacket> on_recv_packet(qvutils::shared_ptr<RtpPacket> packet);
  void heartbeat();
  void destroy();

  int cc_id() const { return cc_id_; }
  int mode() const { return mode_; }
  bool stopped() const { return stopped_; }
  const std::map<int32_t, RecvChannelSt>& channels() const { return channels_; }
  // The batch being collected (a copy).
  FeedbackMsg pending_feedback();

 private:
  void insert_recv_channel_in_loop(const qvutils::shared_ptr<RecvChannel>& channel);
  void remove_recv_channel_in_loop(const qvutils::shared_ptr<RecvChannel>& channel);
  void stop_in_loop();
  // Arrival time: the loop's monotonic clock, in microseconds.
  int64_t arrival_time_us() const;
  // Sorts, builds and sends one batch through every attached channel.
  void send_feedback(FeedbackMsg msg);

  EventLoop* loop_;
  TimerPtr heartbeat_timer_;
  std::string src_uid_;
  std::string dst_uid_;
  int32_t cc_id_ = 0;
  int32_t mode_;
  bool stopped_ = false;
  std::map<int32_t, RecvChannelSt> channels_;
  FeedbackMsg feedback_;
  int64_t batch_started_us_ = 0;  // arrival of the pending batch's first sample
  std::vector<FeedbackMsg> closed_;
  qvutils::mutex lock_;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_GCC_RECV_CONGESTION_CONTROLLER_H_
