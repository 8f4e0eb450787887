/*
 * Smooths the packet count of the buffer with a first-order recursive filter whose memory depends
 * on the target level, and corrects the result for time stretching.
 */
#include "libqvrtc/src/neteq/buffer_level_filter.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace qvrtc_webrtc {

BufferLevelFilter::BufferLevelFilter() { Reset(); }

void BufferLevelFilter::Reset() {
  filtered_current_level_ = 0;
  level_factor_ = 253;
}

void BufferLevelFilter::Update(size_t buffer_size_packets, int time_stretched_samples,
                               size_t packet_len_samples) {
  // The new level is in whole packets, the filtered one in Q8: weighting it
  // by 256 - factor also moves it to Q8.
  int64_t filtered =
      ((int64_t{level_factor_} * filtered_current_level_) >> 8) +
      (256 - level_factor_) * static_cast<int64_t>(std::min<size_t>(buffer_size_packets, 1u << 22));
  // With factor 253, a level of 0 and 10 packets, the sum above is 3 * 10 = 30. Removing 160
  // samples at 320 per packet takes off 128, half a packet in Q8; the level stops at 0.
  if (time_stretched_samples != 0 && packet_len_samples > 0) {
    const int64_t time_stretched_packets =
        (int64_t{time_stretched_samples} * 256) / static_cast<int64_t>(packet_len_samples);
    filtered = std::max<int64_t>(0, filtered - time_stretched_packets);
  }
  filtered_current_level_ =
      static_cast<int>(std::min<int64_t>(filtered, std::numeric_limits<int>::max()));
}

void BufferLevelFilter::SetTargetBufferLevel(int target_buffer_level) {
  // The new value weighs 5/256 here and 2/256 for targets above 7.
  if (target_buffer_level <= 1) {
    level_factor_ = 251;
  } else if (target_buffer_level <= 3) {
    level_factor_ = 252;
  } else if (target_buffer_level <= 7) {
    level_factor_ = 253;
  } else {
    level_factor_ = 254;
  }
}

}  // namespace qvrtc_webrtc
