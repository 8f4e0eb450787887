// The audio packets missing from the jitter buffer that are still worth
// asking the sender for: gaps in the received sequence numbers, each with
// its estimated timestamp and time to play.
#ifndef QV_NETEQ_NACK_TRACKER_H_
#define QV_NETEQ_NACK_TRACKER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "libqvrtc/src/neteq/sequence_order.h"

namespace qvrtc_webrtc {

class NackTracker {
 public:
  static constexpr size_t kNackListSizeLimit = 500;

  // A gap packet counts as missing (not late) once a packet `nack_threshold_packets`
  // newer has arrived.
  static std::unique_ptr<NackTracker> Create(int nack_threshold_packets);
  ~NackTracker();
  NackTracker(const NackTracker&) = delete;
  NackTracker& operator=(const NackTracker&) = delete;

  void SetMaxNackListSize(size_t max_nack_list_size);
  void UpdateSampleRate(int sample_rate_hz);
  void UpdateLastDecodedPacket(uint16_t sequence_number, uint32_t timestamp);
  void UpdateLastReceivedPacket(uint16_t sequence_number, uint32_t timestamp);
  // Missing packets with more than `round_trip_time_ms` left to play,
  // oldest first.
  std::vector<uint16_t> GetNackList(int64_t round_trip_time_ms) const;
  void Reset();

  struct NackElement {
    int64_t time_to_play_ms;
    uint32_t estimated_timestamp;
    bool is_missing;  // false: late
  };
  struct NackListCompare {
    bool operator()(uint16_t sequence_number_old, uint16_t sequence_number_new) const {
      return IsNewerSequenceNumber(sequence_number_new, sequence_number_old);
    }
  };
  using NackList = std::map<uint16_t, NackElement, NackListCompare>;

  const NackList& nack_list() const { return nack_list_; }

 private:
  explicit NackTracker(int nack_threshold_packets);

  void AddToList(uint16_t sequence_number_current_received_rtp);
  void UpdateEstimatedPlayoutTimeBy10ms();
  void UpdateSamplesPerPacket(uint16_t sequence_number_current_received_rtp,
                              uint32_t timestamp_current_received_rtp);
  void UpdateList(uint16_t sequence_number_current_received_rtp);
  void ChangeFromLateToMissing(uint16_t sequence_number_current_received_rtp);
  uint32_t EstimateTimestamp(uint16_t sequence_number);
  int64_t TimeToPlay(uint32_t timestamp) const;
  void LimitNackListSize();
  // A sender that restarted its numbers: start over from this packet.
  void RestartFrom(uint16_t sequence_number, uint32_t timestamp);

  const int nack_threshold_packets_;
  uint16_t sequence_num_last_received_rtp_ = 0;
  uint32_t timestamp_last_received_rtp_ = 0;
  bool any_rtp_received_ = false;
  uint16_t sequence_num_last_decoded_rtp_ = 0;
  uint32_t timestamp_last_decoded_rtp_ = 0;
  bool any_rtp_decoded_ = false;
  int sample_rate_khz_ = 48;
  int samples_per_packet_ = 960;
  NackList nack_list_;
  size_t max_nack_list_size_ = kNackListSizeLimit;
};

}  // namespace qvrtc_webrtc

#endif  // QV_NETEQ_NACK_TRACKER_H_
