#include "libqvrtc/src/neteq/neteq_impl.h"

#include <gtest/gtest.h>

#include "libqvrtc/src/neteq/tests/neteq_test_util.h"

namespace qvrtc_webrtc {
namespace {

using testing::EncodeUlaw;
using testing::Header;
using testing::MakeG711NetEq;
using testing::VoicedSignal;

TEST(NetEqSmoke, PlaysAnInOrderG711Stream) {
  auto neteq = MakeG711NetEq();
  const auto signal = VoicedSignal(8000 * 2, 8000);
  std::vector<int16_t> out;
  AudioFrame frame;
  bool muted = false;
  size_t next_packet = 0;
  for (int tick = 0; tick < 300; ++tick) {
    // One 20 ms packet every other tick.
    if (tick % 2 == 0 && (next_packet + 1) * 160 <= signal.size()) {
      const auto payload = EncodeUlaw(&signal[next_packet * 160], 160);
      ASSERT_EQ(neteq->InsertPacket(Header(0, static_cast<uint16_t>(next_packet),
                                           static_cast<uint32_t>(next_packet * 160)),
                                    payload, 0),
                0);
      ++next_packet;
    }
    ASSERT_EQ(neteq->GetAudio(&frame, &muted), 0) << tick;
    ASSERT_EQ(frame.samples_per_channel_, 80u);
    out.insert(out.end(), frame.data(), frame.data() + 80);
  }
  NetEqNetworkStatistics stats;
  neteq->NetworkStatistics(&stats);
  std::printf("expand %d accel %d preempt %d target %d\n", stats.expand_rate_q14,
              stats.accelerate_rate_q14, stats.preemptive_rate_q14, stats.target_buffer_size_ms);
}

}  // namespace
}  // namespace qvrtc_webrtc
