// Receive-window statistics of one RTP stream: how complete and how timely
// each window of packets arrived.
//
// Every packet is recorded with its sequence number, its media time (RTP
// timestamp in ms) and its arrival tick. An evaluation takes the packets that
// arrived at least deferMs before now (late packets get that long to fill
// their holes) and measures, against the stream's own clock, each packet's
// transfer delay above the fastest one: xfer = arrival - media time, in ms
// modulo 65536, so that clock offsets cancel.
//
//   ReceiveStat window(3000);
//   window.onReceive(seq, rtp_ms, tick);
//   StatResult r;
//   if (window.calculate(tick, 1000, r) && r.duration != 0) use(r.lost_ratio);
//
// Loop thread only; no lock.
#ifndef LIBQVRTC_SRC_SIMPLE_RECEIVE_STAT_H_
#define LIBQVRTC_SRC_SIMPLE_RECEIVE_STAT_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace qvrtc {

// The result of one window; all zero when made. duration 0 means "no result".
struct StatResult {
  uint16_t start_no = 0;      // first sequence number of the window
  uint16_t packet_count = 0;  // sequence numbers the window covers
  uint64_t start_ts = 0;      // window start, ms tick
  uint16_t duration = 0;      // window length, ms
  uint8_t lost_ratio400 = 0;  // % not received within 400 ms of extra delay
  uint8_t lost_ratio800 = 0;  // % not received within 800 ms
  uint8_t lost_ratio = 0;     // % not received at all
  uint16_t min_xfer = 0;      // transfer delay of the fastest packet, ms
  uint16_t jitter100 = 0;     // largest delay above the fastest packet, ms
  uint16_t jitter95 = 0;      // the delay at 98 % of the sorted values
  uint16_t jitter90 = 0;      // at 95 %
  uint16_t jitter80 = 0;      // at 90 %

  // "receive statResult{ start_no:.., packet_count:.., ...}\n" (min_xfer is
  // not printed).
  std::string dump() const;
};

struct StatPacket {
  uint16_t seq;
  uint32_t rtpMs;
  uint32_t recvMs;
};

// True when a precedes b in sequence order ((a - b) mod 65536 >= 32768).
bool lessThan(uint16_t a, uint16_t b);

class ReceiveStat {
 public:
  // Packets held beyond this many are dropped until the next evaluation, so
  // that a stream whose evaluations stall cannot grow the list without end.
  static constexpr size_t kMaxPackets = 1 << 16;

  // 0 < deferMs < 10000, or a fatal assertion.
  explicit ReceiveStat(unsigned deferMs);

  void onReceive(uint16_t seq, uint32_t rtpMs, uint32_t recvMs);
  // Evaluates the window that ends deferMs before nowMs. durationMs (1000 to
  // 50000) only gates the evaluation: now must be at least that far past the
  // window start. False (logged) when the result must not be used; true with
  // result untouched when the window held fewer than 10 packets.
  bool calculate(uint32_t nowMs, uint32_t durationMs, StatResult& result);
  void reset();

  size_t packet_count() const { return Packets.size(); }

 private:
  bool doCalculate(uint32_t nowMs, StatResult& result);
  void getJitter(uint32_t nowMs, unsigned* min_xfer, std::vector<uint16_t>* jitters);
  static void resetResult(StatResult& result) { result = StatResult(); }
  static bool checkResult(const StatResult& result);

  uint32_t deferMs;
  bool started = false;
  uint32_t lastRts = 0;
  std::vector<StatPacket> Packets;
  uint16_t minSeq = 0;
  uint16_t maxSeq = 0;
  uint32_t minRtpMs = 0;
  std::vector<uint16_t> xfers_;  // reused by every evaluation
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_SIMPLE_RECEIVE_STAT_H_
