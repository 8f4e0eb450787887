// The sequence numbers of one received RTP stream that were skipped and have
// not arrived yet, each with the tick of its last retransmission request. The
// receive buffers report every arrival, ask for the numbers due for a NACK
// and prune what can no longer be used.
//
//   LostQueue lost;
//   lost.recv_packet(packet->seq());
//   std::vector<uint16_t> nack;
//   lost.get_lost_seq(rtt_ms, nack);  // at most 20, each again after rtt_ms
//
// A number asked for kMaxRequests times is given up: a gap the sender never
// filled (a packet its audio gate held back, or one a relay never got) would
// otherwise be asked for every round trip for as long as the stream runs.
//
// Loop thread only.
#ifndef LIBQVRTC_SRC_LOST_QUEUE_H_
#define LIBQVRTC_SRC_LOST_QUEUE_H_

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <vector>

namespace qvrtc {

class LostQueue {
 public:
  // Numbers handed out by one request pass, so that one NACK stays small.
  static constexpr size_t kMaxPerPass = 20;
  // Requests per number; a sender retransmits a packet at most as often.
  static constexpr int kMaxRequests = 10;

  LostQueue() = default;

  // A late or repeated number leaves the queue; a number ahead of the newest
  // enters every number skipped on the way (at most 32767: further ahead
  // counts as older).
  void recv_packet(uint16_t seq);
  // Appends the numbers due for a request (never requested, or last
  // requested more than interval_ms ago), the smallest first, at most
  // kMaxPerPass, and stamps them with the current tick. A due number already
  // requested kMaxRequests times leaves the queue instead.
  void get_lost_seq(uint32_t interval_ms, std::vector<uint16_t>& out);
  // Forgets every number earlier than seq in sequence order.
  void discard_until(uint16_t seq);
  void clear();

  size_t size() const { return lost_.size(); }
  // The missing numbers in numeric order.
  std::vector<uint16_t> lost_seqs() const;

 private:
  static constexpr int64_t kNeverRequested = -1;

  struct Entry {
    // Tick of the last request, or kNeverRequested.
    int64_t requested = kNeverRequested;
    int requests = 0;
  };

  int32_t last_seq_ = -1;
  // Numeric order.
  std::map<uint16_t, Entry> lost_;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_LOST_QUEUE_H_
