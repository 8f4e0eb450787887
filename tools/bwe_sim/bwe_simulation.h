// A deterministic simulation of send-side bandwidth estimation: a sender
// paced at the estimate, a bottleneck link with a drop-tail queue and random
// loss, a receiver that returns transport-wide feedback every 50 ms (built and
// parsed as RTCP) and loss reports every 2 s, and on the sender the
// estimators wired as a send congestion controller wires them. Time is a
// manual clock moved in 1 ms steps; the same configuration always gives the
// same samples.
#ifndef TOOLS_BWE_SIM_BWE_SIMULATION_H_
#define TOOLS_BWE_SIM_BWE_SIMULATION_H_

#include <stdint.h>

#include <string>
#include <vector>

namespace bwe_sim {

// From `at_s` seconds on, a setting of the bottleneck has `value`.
struct Step {
  double at_s = 0;
  double value = 0;
};
using Schedule = std::vector<Step>;

// The value in force at `t_us`.
double value_at(const Schedule& schedule, int64_t t_us);

struct SimConfig {
  // kbit/s
  Schedule capacity = {{0, 2000}};
  double duration_s = 60;
  // Bottleneck buffer, as the time it takes to drain at the current capacity.
  uint32_t queue_ms = 300;
  // Probability that the bottleneck drops a packet at random.
  Schedule loss = {{0, 0}};
  uint32_t one_way_delay_ms = 20;
  uint32_t start_kbps = 300;
  uint32_t min_kbps = 50;
  uint32_t max_kbps = 10000;
  uint32_t packet_bytes = 1200;
  uint64_t seed = 1;
  uint32_t sample_ms = 100;
  // What the delay-based estimator is given as the acknowledged bitrate: the
  // acknowledged-bitrate estimate, or (false) the bits sent in the last
  // second, which lets a capacity drop go unanswered for seconds.
  bool feed_acked_bitrate = true;
};

// The state every sample_ms.
struct Sample {
  int64_t t_ms = 0;
  uint32_t capacity_kbps = 0;
  // The random loss in force, percent.
  double loss_percent = 0;
  // What the bitrate controller reports: the rate the sender is paced at.
  uint32_t target_kbps = 0;
  uint32_t delay_based_kbps = 0;
  // The loss-based estimate (already capped by the delay-based one).
  uint32_t loss_based_kbps = 0;
  uint32_t acked_kbps = 0;
  // Bits sent in the last closed second.
  uint32_t sent_kbps = 0;
  double queue_ms = 0;
  // Of the last loss report, x256.
  uint32_t fraction_lost = 0;
  int32_t rtt_ms = 0;
  // 0 normal, 1 underusing, 2 overusing.
  int32_t usage = 0;
};

// Parses "0:2000,30:1000" (seconds:value, increasing times) or a lone value
// (from 0 on), each value within [lo, hi]; false on bad text.
bool parse_schedule(const std::string& text, double lo, double hi, Schedule* out);

std::vector<Sample> run_simulation(const SimConfig& config);

// "t_ms,capacity_kbps,..." and one line per sample.
std::string csv_header();
std::string csv_line(const Sample& s);

}  // namespace bwe_sim

#endif  // TOOLS_BWE_SIM_BWE_SIMULATION_H_
