// Helpers of the channel and C API tests: RTP and RTCP bytes, a recorder for
// output and event callbacks, and a way to let the runtime loop catch up.
#ifndef LIBQVRTC_TESTS_CHANNEL_TEST_UTIL_H_
#define LIBQVRTC_TESTS_CHANNEL_TEST_UTIL_H_

#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

#include "libqvrtc/src/qvrtc_thread.h"
#include "libqvrtc/src/rtcp_compound_packet.h"
#include "libqvrtc/tests/rtp_test_util.h"
#include "qvrtc.h"
#include "qvutils/callback.h"

namespace qvrtc::testing {

// Returns once the loop has run everything posted before the call.
inline void flush_loop() {
  main_loop()->wait(qvutils::Function([] {}));
}

// RTP bytes: fixed header (marker, payload type, seq, timestamp, ssrc) and
// payload.
inline std::vector<uint8_t> rtp_bytes(uint8_t pt, uint16_t seq, uint32_t ts, uint32_t ssrc,
                                      const std::vector<uint8_t>& payload, bool marker = false) {
  return Concat(FixedHeader(0x80, static_cast<uint8_t>((marker ? 0x80 : 0) | pt), seq, ts, ssrc),
                payload);
}

// H.264 payloads: a sequence parameter set, an IDR slice and a P slice.
inline std::vector<uint8_t> h264_sps() { return {0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x00, 0xA0}; }
inline std::vector<uint8_t> h264_idr() { return {0x65, 0x88, 0x84, 0x21, 0xA0, 0x5A, 0x5A, 0x5A}; }
inline std::vector<uint8_t> h264_slice() { return {0x41, 0x9A, 0x02, 0x1F, 0x7E, 0x7E}; }

// RTCP bytes as the far end would send them.
inline std::vector<uint8_t> rtcp_bytes(const qvutils::shared_ptr<RtcpCompoundPacket>& rtcp) {
  const int len = rtcp->build();
  if (len <= 0) return {};
  return std::vector<uint8_t>(rtcp->data(), rtcp->data() + len);
}

inline int input(int id, QvDataType type, const std::vector<uint8_t>& bytes) {
  return qvrtc_input_data(id, type, reinterpret_cast<const char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
}

// Records what a channel hands the caller; the user pointer of its callbacks.
class Recorder {
 public:
  struct Output {
    QvDataType type;
    std::vector<uint8_t> bytes;
  };
  struct Event {
    QvrtcChannelEvent event;
    uint32_t value;  // the first word the value points to, 0 for none
    std::vector<uint8_t> bytes;
  };

  static int on_output(QvDataType type, const char* data, int length, void* user) {
    auto* self = static_cast<Recorder*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->outputs_.push_back({type, std::vector<uint8_t>(data, data + length)});
    return length;
  }
  static void on_event(QvrtcChannelEvent event, void* value, void* user) {
    auto* self = static_cast<Recorder*>(user);
    Event e{event, 0, {}};
    if (value != nullptr && event != QVRTC_EVENT_CONTROL_DATA) {
      e.value = *static_cast<const uint32_t*>(value);
    }
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->events_.push_back(e);
  }

  std::vector<Output> outputs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return outputs_;
  }
  std::vector<Output> outputs_of(QvDataType type) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Output> out;
    for (const Output& o : outputs_) {
      if (o.type == type) out.push_back(o);
    }
    return out;
  }
  size_t count_of(QvDataType type) { return outputs_of(type).size(); }
  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    outputs_.clear();
    events_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<Output> outputs_;
  std::vector<Event> events_;
};

inline uint16_t seq_of(const std::vector<uint8_t>& rtp) {
  return static_cast<uint16_t>(rtp[2] << 8 | rtp[3]);
}
inline uint8_t pt_of(const std::vector<uint8_t>& rtp) { return rtp[1] & 0x7F; }

}  // namespace qvrtc::testing

#endif  // LIBQVRTC_TESTS_CHANNEL_TEST_UTIL_H_
