// Statistics of one send transport group. The send congestion controller
// feeds it every new estimate, the bits of every packet it sends and the loss
// carried by each transport-wide feedback; once a second the tracker reports
// the average estimate (kind 19, kbit/s), the incoming bitrate (kind 20,
// kbit/s) and the loss rate (kind 4, 0 to 1) through the quality callback,
// and it answers qvrtc_get_send_transport_stats with a snapshot.
//
// The accumulating calls and the periodic work run on the transport loop
// thread; get_stats and end() may come from the API caller's thread. The
// accumulating calls, the periodic work, get_stats and stop hold the tracker
// mutex.
#ifndef LIBQVRTC_SRC_GCC_CC_TRACKER_H_
#define LIBQVRTC_SRC_GCC_CC_TRACKER_H_

#include <stdint.h>

#include <atomic>

#include "libqvrtc/network/timer_queue.h"
#include "libqvrtc/src/channel_tracker.h"
#include "libqvrtc/src/interval_stat.h"
#include "qvrtc.h"

namespace qvrtc {

class CcTracker : public ChannelTracker {
 public:
  CcTracker(EventLoop* loop, int32_t channel_id, bool unused);
  // Cancels the statistics timer unless stop() did. Destroy it on the loop
  // thread, or after stop().
  ~CcTracker();

  // Takes the group id and, the first time, starts the 1000 ms statistics.
  void set_ccid(int id);
  void stop() override;

  void bitrate_changed(uint32_t bps);
  void add_payload_size(uint32_t bits);
  // Fraction lost (x256) and packets received of one transport-wide feedback,
  // with the compensated fraction the controller works with.
  void update_lost_rate(uint8_t fraction_lost, int32_t packet_count, int32_t compensated);

  // The last closed loss interval's average (x256).
  uint8_t get_franction_lost() const { return static_cast<uint8_t>(loss_stat_.last3()); }
  // Bits sent in the last closed second.
  uint32_t get_incoming_bitrate() const { return incoming_stat_.last1(); }
  QvrtcSendTransportStats get_stats();

  // Once a second on the loop thread.
  void stats_interval();
  void on_estimate_bitrate();
  void on_incoming_bitrate();
  void on_packet_lost();

  int32_t smoothed_fraction() const { return smoothed_fraction_; }

 private:
  TimerPtr timer_;
  uint32_t interval_counter_ = 0;
  IntervalStat<unsigned int> estimate_stat_;
  IntervalStat<unsigned int> incoming_stat_;
  IntervalStat<unsigned int> loss_stat_;
  // Since the last loss sample; 64 bits, as they carry network counts.
  int64_t lost_packets_ = 0;
  int64_t expected_packets_ = 0;
  int32_t smoothed_fraction_ = 0;
  // Written on the loop thread, read by get_stats on the caller's.
  std::atomic<int32_t> compensated_fraction_{0};
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_GCC_CC_TRACKER_H_
