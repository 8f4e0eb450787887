// One direction of an emulated network path: random loss, a bottleneck of a
// given capacity with a drop-tail queue, a fixed one-way delay and a random
// extra delay (jitter, which may reorder packets). Time is whatever the user
// says it is (microseconds of a monotonic or manual clock), so the same seed
// and the same calls always give the same deliveries.
//
//   LinkEmulator link({.capacity_kbps = 1000, .delay_ms = 30});
//   link.send(bytes, now_us);                     // the sender's side
//   link.deliver(now_us, [](Datagram& d) { ... }); // what has arrived by now
//
// Thread-safe: one thread may send while another delivers.
#ifndef TOOLS_LINK_EMULATOR_LINK_EMULATOR_H_
#define TOOLS_LINK_EMULATOR_LINK_EMULATOR_H_

#include <stdint.h>

#include <functional>
#include <mutex>
#include <queue>
#include <vector>

namespace qvtools {

struct LinkConfig {
  // 0: unlimited (no serialisation delay, no queue).
  uint32_t capacity_kbps = 0;
  uint32_t delay_ms = 0;
  // Each packet gets a further uniform delay in [0, jitter_ms].
  uint32_t jitter_ms = 0;
  // Probability of a random drop, 0 to 1.
  double loss = 0;
  // The bottleneck holds at most this much time of traffic; more is dropped.
  uint32_t queue_ms = 300;
  uint64_t seed = 1;
};

struct LinkStats {
  uint64_t sent = 0;
  uint64_t delivered = 0;
  uint64_t random_drops = 0;
  uint64_t queue_drops = 0;
  uint64_t delivered_bytes = 0;
};

// A packet on its way, with the tag its sender gave it.
struct Datagram {
  int64_t arrival_us = 0;
  uint64_t order = 0;
  int tag = 0;
  std::vector<uint8_t> bytes;
};

class LinkEmulator {
 public:
  explicit LinkEmulator(const LinkConfig& config);

  // Settings may change while packets are on their way; a capacity change
  // applies from the next packet the bottleneck starts to send.
  void set_capacity_kbps(uint32_t kbps);
  void set_loss(double loss);
  // Applies to packets sent from now on (a delay step).
  void set_delay_ms(uint32_t delay_ms);
  LinkConfig config() const;

  // False when the packet was dropped (random loss or a full queue).
  bool send(const uint8_t* data, size_t len, int64_t now_us, int tag = 0);
  // Hands every packet that has arrived by now_us to `sink`, in arrival order.
  // Returns how many there were.
  size_t deliver(int64_t now_us, const std::function<void(Datagram&)>& sink);
  // Arrival time of the next packet, or -1 when none is on its way.
  int64_t next_arrival_us() const;
  // Time the bottleneck needs to drain what it holds at now_us.
  double queue_delay_ms(int64_t now_us) const;
  LinkStats stats() const;

 private:
  struct Later {
    bool operator()(const Datagram& a, const Datagram& b) const {
      return a.arrival_us != b.arrival_us ? a.arrival_us > b.arrival_us : a.order > b.order;
    }
  };
  // Uniform in [0, 1), the same sequence on every platform.
  double uniform();

  mutable std::mutex mutex_;
  LinkConfig config_;
  uint64_t random_state_;
  int64_t free_at_us_ = 0;
  uint64_t order_ = 0;
  LinkStats stats_;
  std::priority_queue<Datagram, std::vector<Datagram>, Later> in_flight_;
};

}  // namespace qvtools

#endif  // TOOLS_LINK_EMULATOR_LINK_EMULATOR_H_
