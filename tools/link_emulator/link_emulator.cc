#include "tools/link_emulator/link_emulator.h"

#include <algorithm>
#include <utility>

namespace qvtools {

LinkEmulator::LinkEmulator(const LinkConfig& config)
    : config_(config), random_state_(config.seed) {}

void LinkEmulator::set_capacity_kbps(uint32_t kbps) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_.capacity_kbps = kbps;
}

void LinkEmulator::set_loss(double loss) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_.loss = loss;
}

void LinkEmulator::set_delay_ms(uint32_t delay_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_.delay_ms = delay_ms;
}

LinkConfig LinkEmulator::config() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_;
}

double LinkEmulator::uniform() {
  // splitmix64
  uint64_t z = (random_state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

bool LinkEmulator::send(const uint8_t* data, size_t len, int64_t now_us, int tag) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++stats_.sent;
  if (config_.loss > 0 && uniform() < config_.loss) {
    ++stats_.random_drops;
    return false;
  }
  int64_t leave_us = now_us;
  if (config_.capacity_kbps > 0) {
    if (free_at_us_ - now_us > int64_t{config_.queue_ms} * 1000) {
      ++stats_.queue_drops;
      return false;
    }
    const int64_t start = std::max(now_us, free_at_us_);
    // bits / kbit/s = ms; x 1000 for microseconds.
    free_at_us_ = start + static_cast<int64_t>(len) * 8 * 1000 / config_.capacity_kbps;
    leave_us = free_at_us_;
  }
  Datagram d;
  d.arrival_us = leave_us + int64_t{config_.delay_ms} * 1000;
  if (config_.jitter_ms > 0) {
    d.arrival_us += static_cast<int64_t>(uniform() * config_.jitter_ms * 1000);
  }
  d.order = order_++;
  d.tag = tag;
  d.bytes.assign(data, data + len);
  in_flight_.push(std::move(d));
  return true;
}

size_t LinkEmulator::deliver(int64_t now_us, const std::function<void(Datagram&)>& sink) {
  std::vector<Datagram> due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!in_flight_.empty() && in_flight_.top().arrival_us <= now_us) {
      due.push_back(std::move(const_cast<Datagram&>(in_flight_.top())));
      in_flight_.pop();
      ++stats_.delivered;
      stats_.delivered_bytes += due.back().bytes.size();
    }
  }
  // Outside the lock: the sink may send on this or another link.
  for (Datagram& d : due) sink(d);
  return due.size();
}

int64_t LinkEmulator::next_arrival_us() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return in_flight_.empty() ? -1 : in_flight_.top().arrival_us;
}

double LinkEmulator::queue_delay_ms(int64_t now_us) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<double>(std::max<int64_t>(free_at_us_ - now_us, 0)) / 1000.0;
}

LinkStats LinkEmulator::stats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_;
}

}  // namespace qvtools
