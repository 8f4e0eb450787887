// The jitter buffer's statistics records, copied out to callers.
#ifndef QV_NETEQ_API_NETEQ_NETEQ_STATISTICS_H_
#define QV_NETEQ_API_NETEQ_NETEQ_STATISTICS_H_

#include <cstddef>
#include <cstdint>

namespace qvrtc_webrtc {

// Rates are Q14 over the report period that the last read started.
struct NetEqNetworkStatistics {
  uint16_t buffer_size_ms = 0;         // packet buffer plus sync buffer
  uint16_t target_buffer_size_ms = 0;  // delay manager's target
  uint16_t delay_peaks_found = 0;
  uint16_t loss_rate_q14 = 0;
  uint16_t expand_rate_q14 = 0;  // voice and noise
  uint16_t speech_expand_rate_q14 = 0;
  uint16_t preemptive_rate_q14 = 0;
  uint16_t accelerate_rate_q14 = 0;
  uint16_t secondary_decoded_rate_q14 = 0;
  uint16_t secondary_discarded_rate_q14 = 0;
  int32_t clock_drift_ppm = 0;
  size_t zero_samples_added = 0;
  int mean_waiting_ms = -1;
  int median_waiting_ms = -1;
  int min_waiting_ms = -1;
  int max_waiting_ms = -1;
};

// Totals that only grow.
struct NetEqLifetimeStatistics {
  uint64_t samples_received = 0;  // per channel
  uint64_t concealed_samples = 0;
  uint64_t concealment_events = 0;
  uint64_t buffer_delay_ms_sum = 0;  // sample-weighted waiting time
  uint64_t emitted_samples = 0;
  uint64_t voice_concealed_samples = 0;
  uint64_t outage_samples = 0;
  uint64_t arrival_delay_ms_sum = 0;
  uint64_t packets_received = 0;
};

struct NetEqOperationsAndState {
  uint64_t preemptive_samples = 0;
  uint64_t accelerate_samples = 0;
  uint64_t buffer_flushes = 0;
  uint64_t discarded_primary_packets = 0;
  uint64_t last_waiting_ms = 0;
  // Filled in by the jitter buffer when the record is read.
  uint64_t current_buffer_ms = 0;
  uint64_t current_frame_ms = 0;
  bool next_packet_available = false;
};

}  // namespace qvrtc_webrtc

#endif  // QV_NETEQ_API_NETEQ_NETEQ_STATISTICS_H_
