// Transport-wide feedback and loss reports as a peer may send them, through
// the send-side estimators. The input is a script of operations (first byte
// of each): send packets, a feedback with arbitrary numbers and arrival times,
// a loss report with arbitrary counts, a heartbeat. Whatever arrives, the
// estimate stays within its configured limits and nothing overflows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libqvrtc/network/clock.h"
#include "libqvrtc/src/estimator/ack_bitrate_estimator.h"
#include "libqvrtc/src/estimator/bitrate_controller.h"
#include "libqvrtc/src/estimator/delay_base_bwe.h"
#include "libqvrtc/src/estimator/feedback_adapter.h"
#include "libqvrtc/src/estimator/tick64.h"
#include "libqvrtc/src/gcc/cc_tracker.h"
#include "libqvrtc/src/rtcp_packet.h"
#include "libqvrtc/src/rtp_time.h"
#include "qvrtc.h"
#include "script_input.h"

namespace {

using namespace qvrtc;

// Calls abort directly, so the checks hold in builds with NDEBUG too.
void Require(bool condition) {
  if (!condition) abort();
}

void drop_log(const char*) {}
void on_bitrate(uint32_t, uint8_t, bool) {}

}  // namespace

// Each script operation acts on one set of estimators that lives for the whole input, so sequence
// numbers, round-trip time and clock carry over from one to the next. A feedback passes from the
// adapter to the acknowledged-bitrate and delay estimators and then to the controller, whose
// estimate is checked after every operation.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = [] {
    qvrtc_set_log_callback(&drop_log);
    return true;
  }();
  (void)init;
  // The clock is a local, so its pointer is withdrawn before returning; the inner block destroys
  // the estimators before that.
  ManualClock clock(Timestamp(int64_t{5000} * 1000));
  RtpTime::set_tick_clock(&clock);
  {
    constexpr uint32_t kMin = 50000;
    constexpr uint32_t kMax = 5000000;
    DelayBaseBwe bwe;
    BitrateController controller;
    AckBitrateEstimator ack;
    FeedbackAdapter adapter;
    CcTracker tracker(nullptr, 1, true);
    bwe.set_start_bitrate(300000);
    bwe.set_min_bitrate(kMin);
    bwe.set_max_bitrate(kMax);
    controller.set_bitrates(300000, kMin, kMax);
    controller.set_bitrate_changed_callback(qvutils::Function(&on_bitrate));
    // Wraps from 65535 to 0 and runs on across operations; a feedback's numbers are drawn
    // separately and may name packets that were never added.
    uint16_t next_seq = 0;
    int rtt = 50;

    ScriptInput in(data, size);
    while (!in.empty()) {
      switch (in.take<uint8_t>() % 4) {
        case 0: {  // send packets, then let time pass
          const int count = in.take<uint8_t>();
          for (int i = 0; i < count; ++i) {
            adapter.add_packet(next_seq++, 1200, get_curtick64());
            tracker.add_payload_size(1200 * 8);
          }
          // Time moves only after the whole batch, by 0 to 255 ms.
          clock.advance_ms(in.take<uint8_t>());
          break;
        }
        case 1: {  // a transport-wide feedback
          FeedbackMsg msg;
          msg.kinds = FeedbackMsg::kTransportFeedback;
          const int count = in.take<uint8_t>();
          // Stopping at the end of the input keeps a count of 200 with few bytes left from adding
          // 200 samples.
          for (int i = 0; i < count && !in.empty(); ++i) {
            const uint16_t seq = in.take<uint16_t>();
            const int64_t recv_ms = in.take<int32_t>();
            msg.samples.push_back({seq, recv_ms});
          }
          msg.packet_num = in.take<int32_t>();
          msg.tcc_fraction_lost = in.take<uint8_t>();
          tracker.update_lost_rate(msg.tcc_fraction_lost, msg.packet_num, msg.rtcp_fraction_lost);
          // Leaves the switch, not the loop: the estimators below are skipped, but the tracker has
          // its loss figures and the limits are still checked.
          if (adapter.on_feedback(&msg) < 1) break;
          // Repeated or unknown sequence numbers must not yield more packets than there were
          // samples.
          Require(adapter.packets().size() <= msg.samples.size());
          const int32_t feedback_rtt = adapter.get_feedback_rtt();
          // Zero or negative keeps the previous value; cast to uint32_t, -1 would become
          // 4294967295.
          if (feedback_rtt > 0) {
            rtt = feedback_rtt;
            bwe.rtt_update(static_cast<uint32_t>(rtt));
          }
          // Must come before bwe.incoming, which takes the bitrate that this call brings up to
          // date.
          ack.incoming(adapter.packets());
          const BweResult r = bwe.incoming(adapter.packets(), ack.bitrate_bps(), get_curtick64());
          if (r.updated) Require(r.target_bitrate >= kMin && r.target_bitrate <= kMax);
          controller.on_basedelay_result(r.updated, r.probe, r.target_bitrate, bwe.overuse_state());
          break;
        }
        case 2: {  // a loss report
          const uint8_t fraction = in.take<uint8_t>();
          const int32_t count = in.take<int32_t>();
          // Uses the last positive feedback round-trip time, or 50 before there is one; count may
          // be negative.
          controller.on_report(static_cast<uint32_t>(rtt), get_curtick64(), fraction, count,
                               ack.bitrate_bps());
          break;
        }
        case 3: {  // the periodic work
          clock.advance_ms(in.take<uint16_t>());
          controller.heartbeat(get_curtick64(), 0);
          tracker.stats_interval();
          break;
        }
      }
      // Starting at 0, below kMin, means the check also fails if get_parameter leaves the value
      // unset.
      uint32_t bitrate = 0;
      uint8_t fraction = 0;
      controller.get_parameter(&bitrate, &fraction);
      Require(bitrate >= kMin && bitrate <= kMax);
    }
  }
  RtpTime::set_tick_clock(nullptr);
  return 0;
}
