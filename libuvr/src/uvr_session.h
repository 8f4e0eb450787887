// One conversation of the reliable UDP transport with one peer. The session
// owns no socket: received datagrams come in through input(), datagrams to
// send leave through the output callback.
//
// Wire format (big-endian): a packet is a 2-byte head ('$' or '#', version 0)
// and segments of a head byte (type << 2 | code), a u16 body length and the
// body. Types: 0 reliable (u16 sequence number + payload; code 3 whole, 2
// first, 0 middle, 1 last fragment), 1 unreliable, 2 ack (u16 list), 3 una
// (u16), 4 bye, 5 heartbeat, 6 conv (u32), 10 KCP datagram.
#ifndef LIBUVR_SRC_UVR_SESSION_H_
#define LIBUVR_SRC_UVR_SESSION_H_

#include <stdint.h>

#include <atomic>
#include <deque>
#include <vector>

#include "libuvr/kcp/kcp_session.h"
#include "libuvr/src/data_view.h"
#include "libuvr/src/recv_window.h"
#include "libuvr/src/send_window.h"
#include "libuvr/src/uvr_timer.h"
#include "qvutils/mutex.h"
#include "uvr.h"

namespace uvr {

class UvrSession {
 public:
  enum SegmentType : uint8_t {
    kReliable = 0,
    kUnreliable = 1,
    kAck = 2,
    kUna = 3,
    kBye = 4,
    kHeartbeat = 5,
    kConv = 6,
    kKcp = 10,
  };
  static constexpr uint8_t kMagic = '$';
  static constexpr uint8_t kMagicAlt = '#';
  static constexpr size_t kSegHeadSize = 3;

  struct Segment {
    uint8_t type = 0;
    uint8_t code = 0;
    DataView body;
  };

  UvrSession();
  ~UvrSession();
  UvrSession(const UvrSession&) = delete;
  UvrSession& operator=(const UvrSession&) = delete;

  void start();
  void set_output_callback(uvr_data_callback fn, void* user);
  void set_recv_reliable_callback(uvr_data_callback fn, void* user);
  void set_recv_unreliable_callback(uvr_data_callback fn, void* user);
  void set_kcp_data_callback(uvr_data_callback fn, void* user);
  void set_error_callback(uvr_error_callback fn, void* user);

  void send_reliable(DataView view, uint8_t code);
  void input(DataView view);
  // False when the session was stopped already.
  bool stop();
  bool stop(uint32_t ms);
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }

  // Calls in progress from the C API; deletion waits until none is left.
  void enter() { busy_.fetch_add(1, std::memory_order_acq_rel); }
  void leave() { busy_.fetch_sub(1, std::memory_order_acq_rel); }
  bool busy() const { return busy_.load(std::memory_order_acquire) != 0; }

  uint32_t conv() const { return conv_.load(std::memory_order_acquire); }
  // Sessions in memory, for tests of the deferred deletion.
  static int instances() { return instances_.load(std::memory_order_acquire); }
  unsigned mtu() const { return mtu_; }
  // For tests that drive time by hand.
  void cycle();
  SendWindow& send_window() { return send_window_; }
  RecvWindow& recv_window() { return recv_window_; }
  KcpSession& kcp() { return kcp_; }

  // Byte 0 = type << 2 | code & 3, u16 length at offset 1.
  static void make_seg_head(uint8_t* out, uint8_t type, uint8_t code, uint16_t length);

 private:
  struct Slot {
    uvr_data_callback fn = nullptr;
    void* user = nullptr;
  };

  // Segment bytes, then the packet goes out; `feedback` lets una and acks
  // ride along when the segment leaves room.
  void output(DataView& segment, bool feedback);
  void send_packet(const uint8_t* data, size_t size);
  void make_feedback(size_t room, std::vector<uint8_t>* una, std::vector<uint8_t>* ack);
  void append_conv(std::vector<uint8_t>* out) const;
  void error(UvrError code);
  void bye();
  void resend(uint16_t seq, DataView& segment);
  void recv_reliable(DataView& message);
  void on_kcp_output(const uint8_t* data, size_t length);
  void on_kcp_recv(const uint8_t* data, size_t length);
  void touch() { last_active_.store(UvrTimerManager::cur_tick(), std::memory_order_release); }
  Slot slot(const Slot& s) const;

  bool parse_segment(DataView& view, Segment* seg);
  void got_reliable(Segment& seg);
  void got_unreliable(Segment& seg);
  void got_ack(Segment& seg);
  void got_una(Segment& seg);
  void got_bye(Segment& seg);
  void got_heartbeat(Segment& seg);
  void got_conv(Segment& seg);
  void got_kcp(Segment& seg);
  void cycle_feedback();
  void cycle_check_active();

  uint16_t next_seq_ = 0;
  Slot output_cb_, reliable_cb_, unreliable_cb_, kcp_cb_;
  uvr_error_callback error_fn_ = nullptr;
  void* error_user_ = nullptr;
  mutable qvutils::mutex callback_mutex_;
  SendWindow send_window_;
  RecvWindow recv_window_;
  UvrTimerPtr cycle_timer_;
  std::atomic<uint32_t> last_active_{0};
  std::atomic<bool> bye_received_{false};
  std::atomic<bool> stopped_{false};
  // Error reports run outside the lock, one at a time: a report raised while
  // another runs is queued and delivered by the running one.
  qvutils::mutex error_mutex_;
  bool reporting_ = false;
  std::deque<UvrError> pending_errors_;
  qvutils::mutex stop_mutex_;
  std::atomic<uint32_t> conv_{0};
  // Held across every fragment of a message, so that two senders never
  // interleave their fragments.
  qvutils::mutex seq_mutex_;
  // Datagrams of one session are taken one at a time, whichever threads feed them.
  qvutils::mutex input_mutex_;
  unsigned mtu_;
  KcpSession kcp_;
  std::atomic<int> busy_{0};
  static inline std::atomic<int> instances_{0};
};

}  // namespace uvr

#endif  // LIBUVR_SRC_UVR_SESSION_H_
