/*
 * Keeps an ordered list of the sequence numbers skipped on arrival and works out which of them can
 * still be fetched before their turn to play. Arrivals fill the list and refine the estimated
 * samples per packet; decoded packets trim it and re-time what remains. Both sides measure from
 * two shared reference points, the last received and the last decoded packet, so the order of
 * updates matters. A sender that jumps back in its numbering clears this state but keeps the
 * sample rate. Differences are taken in unsigned arithmetic, so wrapping numbers and timestamps
 * need no special case.
 */
#include "libqvrtc/src/neteq/nack_tracker.h"

#include <algorithm>

#include "libqvrtc/src/neteq/rtc_base/checks.h"

namespace qvrtc_webrtc {

namespace {

constexpr int kDefaultSampleRateKhz = 48;
constexpr int kDefaultPacketSizeMs = 20;

}  // namespace

NackTracker::NackTracker(int nack_threshold_packets)
    : nack_threshold_packets_(nack_threshold_packets),
      sample_rate_khz_(kDefaultSampleRateKhz),
      samples_per_packet_(kDefaultSampleRateKhz * kDefaultPacketSizeMs) {}

NackTracker::~NackTracker() = default;

std::unique_ptr<NackTracker> NackTracker::Create(int nack_threshold_packets) {
  return std::unique_ptr<NackTracker>(new NackTracker(nack_threshold_packets));
}

void NackTracker::UpdateSampleRate(int sample_rate_hz) {
  QV_NETEQ_CHECK(sample_rate_hz > 0);
  // At least 1 kHz, so that times to play never divide by zero.
  sample_rate_khz_ = std::max(sample_rate_hz / 1000, 1);
}

void NackTracker::UpdateLastReceivedPacket(uint16_t sequence_number, uint32_t timestamp) {
  if (!any_rtp_received_) {
    // The first packet is the reference of the time-to-play estimates until
    // something is decoded.
    sequence_num_last_received_rtp_ = sequence_number;
    timestamp_last_received_rtp_ = timestamp;
    any_rtp_received_ = true;
    if (!any_rtp_decoded_) {
      sequence_num_last_decoded_rtp_ = sequence_number;
      timestamp_last_decoded_rtp_ = timestamp;
    }
    return;
  }
  // A duplicate has to stop here: UpdateSamplesPerPacket divides by the sequence number
  // difference, which would be zero.
  if (sequence_number == sequence_num_last_received_rtp_) return;

  // It has arrived.
  nack_list_.erase(sequence_number);

  // An old packet changes nothing else.
  if (IsNewerSequenceNumber(sequence_num_last_received_rtp_, sequence_number)) return;

  // With 1000 received and 990 decoded, 33765 is 32765 ahead of the first but 32775 ahead of the
  // second, more than half the number range, so it is newer than one and not than the other.
  if (any_rtp_decoded_ &&
      IsNewerSequenceNumber(sequence_number,
                            static_cast<uint16_t>(sequence_num_last_received_rtp_ + 1)) &&
      !IsNewerSequenceNumber(sequence_number, sequence_num_last_decoded_rtp_)) {
    // A gap that ends behind what was already played: the sender restarted
    // its numbers.
    RestartFrom(sequence_number, timestamp);
    return;
  }

  // The spacing is refreshed first so that new entries use it, and the last received values move
  // on only afterwards, since both calls measure from the previous packet.
  UpdateSamplesPerPacket(sequence_number, timestamp);
  UpdateList(sequence_number);
  sequence_num_last_received_rtp_ = sequence_number;
  timestamp_last_received_rtp_ = timestamp;
  LimitNackListSize();
}

void NackTracker::RestartFrom(uint16_t sequence_number, uint32_t timestamp) {
  // The output rate has not changed.
  const int sample_rate_khz = sample_rate_khz_;
  Reset();
  sample_rate_khz_ = sample_rate_khz;
  // Reset cleared both flags, so this call takes the first-packet branch, sets both reference
  // points and cannot come back here.
  UpdateLastReceivedPacket(sequence_number, timestamp);
}

void NackTracker::UpdateSamplesPerPacket(uint16_t sequence_number_current_received_rtp,
                                         uint32_t timestamp_current_received_rtp) {
  const uint32_t timestamp_increase = timestamp_current_received_rtp - timestamp_last_received_rtp_;
  const uint16_t sequence_num_increase =
      static_cast<uint16_t>(sequence_number_current_received_rtp - sequence_num_last_received_rtp_);
  // Two numbers further and 1920 ticks later gives 960 samples per packet.
  samples_per_packet_ = static_cast<int>(timestamp_increase / sequence_num_increase);
}

void NackTracker::UpdateList(uint16_t sequence_number_current_received_rtp) {
  ChangeFromLateToMissing(sequence_number_current_received_rtp);
  if (IsNewerSequenceNumber(sequence_number_current_received_rtp,
                            static_cast<uint16_t>(sequence_num_last_received_rtp_ + 1))) {
    AddToList(sequence_number_current_received_rtp);
  }
}

void NackTracker::ChangeFromLateToMissing(uint16_t sequence_number_current_received_rtp) {
  // With a threshold of 2, the arrival of 10 puts the bound at 8: 7 and older turn missing, while
  // 8 and 9 stay late.
  const auto lower_bound = nack_list_.lower_bound(
      static_cast<uint16_t>(sequence_number_current_received_rtp - nack_threshold_packets_));
  for (auto it = nack_list_.begin(); it != lower_bound; ++it) it->second.is_missing = true;
}

uint32_t NackTracker::EstimateTimestamp(uint16_t sequence_num) {
  const uint16_t sequence_num_diff =
      static_cast<uint16_t>(sequence_num - sequence_num_last_received_rtp_);
  // With 960 samples per packet and packet 100 last received at 96000, packet 102 is placed at
  // 97920.
  return sequence_num_diff * static_cast<uint32_t>(samples_per_packet_) +
         timestamp_last_received_rtp_;
}

void NackTracker::AddToList(uint16_t sequence_number_current_received_rtp) {
  const uint16_t upper_bound_missing =
      static_cast<uint16_t>(sequence_number_current_received_rtp - nack_threshold_packets_);
  uint16_t n = static_cast<uint16_t>(sequence_num_last_received_rtp_ + 1);
  // Entries the size limit would drop at once are not made at all.
  const uint16_t gap = static_cast<uint16_t>(sequence_number_current_received_rtp - n);
  if (max_nack_list_size_ < gap) {
    n = static_cast<uint16_t>(sequence_number_current_received_rtp - max_nack_list_size_);
  }
  for (; IsNewerSequenceNumber(sequence_number_current_received_rtp, n); ++n) {
    const bool is_missing = IsNewerSequenceNumber(upper_bound_missing, n);
    const uint32_t timestamp = EstimateTimestamp(n);
    // Numbers are added from old to new, so the end of the map is the right hint for the
    // insertion.
    nack_list_.insert(nack_list_.end(),
                      {n, NackElement{TimeToPlay(timestamp), timestamp, is_missing}});
  }
}

void NackTracker::UpdateEstimatedPlayoutTimeBy10ms() {
  // These would reach zero in this step. The loop works from the oldest entry and stops at the
  // first with more than 10 ms left.
  while (!nack_list_.empty() && nack_list_.begin()->second.time_to_play_ms <= 10) {
    nack_list_.erase(nack_list_.begin());
  }
  for (auto& [sequence_number, element] : nack_list_) element.time_to_play_ms -= 10;
}

void NackTracker::UpdateLastDecodedPacket(uint16_t sequence_number, uint32_t timestamp) {
  if (!any_rtp_decoded_ || IsNewerSequenceNumber(sequence_number, sequence_num_last_decoded_rtp_)) {
    sequence_num_last_decoded_rtp_ = sequence_number;
    timestamp_last_decoded_rtp_ = timestamp;
    // Whatever was played is no longer missing.
    nack_list_.erase(nack_list_.begin(), nack_list_.upper_bound(sequence_num_last_decoded_rtp_));
    for (auto& [sequence_number_in_list, element] : nack_list_) {
      element.time_to_play_ms = TimeToPlay(element.estimated_timestamp);
    }
  } else if (sequence_number == sequence_num_last_decoded_rtp_) {
    // The same packet again stands for 10 ms of playout.
    UpdateEstimatedPlayoutTimeBy10ms();
    timestamp_last_decoded_rtp_ += static_cast<uint32_t>(sample_rate_khz_ * 10);
  } else {
    // Older than what was played: the sender restarted its numbers.
    const int sample_rate_khz = sample_rate_khz_;
    // This also forgets the received side, so the next arrival becomes its reference; the flag set
    // at the end keeps that arrival from replacing the decoded reference stored here.
    Reset();
    sample_rate_khz_ = sample_rate_khz;
    sequence_num_last_decoded_rtp_ = sequence_number;
    timestamp_last_decoded_rtp_ = timestamp;
  }
  any_rtp_decoded_ = true;
}

// Clears the stream state and returns to the 48 kHz defaults, which is why callers that restart
// mid-stream save and restore the rate. The size limit is kept.
void NackTracker::Reset() {
  nack_list_.clear();
  sequence_num_last_received_rtp_ = 0;
  timestamp_last_received_rtp_ = 0;
  any_rtp_received_ = false;
  sequence_num_last_decoded_rtp_ = 0;
  timestamp_last_decoded_rtp_ = 0;
  any_rtp_decoded_ = false;
  sample_rate_khz_ = kDefaultSampleRateKhz;
  samples_per_packet_ = sample_rate_khz_ * kDefaultPacketSizeMs;
}

void NackTracker::SetMaxNackListSize(size_t max_nack_list_size) {
  max_nack_list_size_ = max_nack_list_size;
  LimitNackListSize();
}

void NackTracker::LimitNackListSize() {
  // The limit itself is erased too. With 1000 last received and a size of 500 it is 499, which
  // leaves room for 500 to 999.
  const uint16_t limit = static_cast<uint16_t>(sequence_num_last_received_rtp_ -
                                               static_cast<uint16_t>(max_nack_list_size_) - 1);
  nack_list_.erase(nack_list_.begin(), nack_list_.upper_bound(limit));
}

int64_t NackTracker::TimeToPlay(uint32_t timestamp) const {
  const uint32_t timestamp_increase = timestamp - timestamp_last_decoded_rtp_;
  // At 48 kHz, a timestamp 2880 ahead of the last decoded one is 60 ms away.
  return timestamp_increase / static_cast<uint32_t>(sample_rate_khz_);
}

std::vector<uint16_t> NackTracker::GetNackList(int64_t round_trip_time_ms) const {
  std::vector<uint16_t> sequence_numbers;
  for (const auto& [sequence_number, element] : nack_list_) {
    // An entry with exactly the round trip time left is skipped, as the resent packet would come
    // no earlier than its turn.
    if (element.is_missing && element.time_to_play_ms > round_trip_time_ms) {
      sequence_numbers.push_back(sequence_number);
    }
  }
  return sequence_numbers;
}

}  // namespace qvrtc_webrtc
