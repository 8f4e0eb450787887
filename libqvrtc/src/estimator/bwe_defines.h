// Types shared by the send-side bandwidth estimators. Bitrates are bit/s,
// times milliseconds of the widened transport tick (estimator_clock.h).
#ifndef LIBQVRTC_SRC_ESTIMATOR_BWE_DEFINES_H_
#define LIBQVRTC_SRC_ESTIMATOR_BWE_DEFINES_H_

#include <stdint.h>

#include <algorithm>

namespace qvrtc {

// The delay detector's hypothesis about the path.
enum BandWidthUsage : int32_t {
  kBwNormal = 0,
  kBwUnderusing = 1,
  kBwOverusing = 2,
};

// Outcome of one delay-based update.
struct BweResult {
  bool updated = false;
  // The detector left underusing during this feedback: the path may take more.
  bool probe = false;
  // Meaningful only when updated.
  uint32_t target_bitrate = 0;
};

// One sent packet as the send history keeps it and the feedback returns it.
struct FeedBackPacket {
  int64_t creation_time = 0;
  // Receive time from the feedback (the receiver's clock); -1 until acknowledged.
  int64_t arrival_time = -1;
  int64_t send_time = 0;
  uint16_t sequence_number = 0;
  uint64_t payload_size = 0;
};

// Packet counts of one loss report beyond this are not plausible; larger ones
// are taken as this many.
inline constexpr int32_t kMaxReportedPackets = 1 << 20;

// Packets the sender must have sent for `received` to arrive with
// `fraction_lost` (x256) of them lost, rounded; in 64 bits, as the count comes
// from the network.
inline int64_t expected_packets(int32_t received, uint8_t fraction_lost) {
  const int64_t count = std::clamp<int32_t>(received, 0, kMaxReportedPackets);
  return (count * 256 + 128) / (256 - fraction_lost);
}

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_ESTIMATOR_BWE_DEFINES_H_
