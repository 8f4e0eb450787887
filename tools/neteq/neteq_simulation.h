// Plays an encoded stream through a seeded network model (on the link
// emulator) into the jitter buffer's transport front end, 10 ms per
// simulated 10 ms, as fast as the machine runs. Beside it the same arrivals
// can feed speexdsp's jitter buffer with plain decoding as a peer.
#ifndef QV_TOOLS_NETEQ_NETEQ_SIMULATION_H_
#define QV_TOOLS_NETEQ_NETEQ_SIMULATION_H_

#include <cstdint>
#include <functional>
#include <vector>

#include "libqvrtc/src/neteq/api/neteq/neteq_statistics.h"
#include "tools/neteq/encoded_stream.h"

namespace qvtools {

struct TimeWindow {
  double start_s = 0;
  double duration_s = 0;
  uint32_t extra_ms = 0;  // delay steps only
};

struct NetworkModel {
  uint32_t delay_ms = 20;
  // A uniform extra delay of 0 to jitter_ms per packet; packets reorder.
  uint32_t jitter_ms = 0;
  double loss = 0;  // independent random loss
  // Gilbert-Elliott loss of this mean rate in bursts of burst_length packets.
  double burst_loss = 0;
  double burst_length = 3;
  double duplicate = 0;
  // The sender's clock against the receiver's; positive: the sender is fast.
  double drift_ppm = 0;
  std::vector<TimeWindow> delay_steps;  // extra delay for packets sent within
  std::vector<TimeWindow> stalls;       // packets sent within leave at its end
  std::vector<TimeWindow> outages;      // nothing sent within arrives
  uint64_t seed = 1;
};

struct SimulationConfig {
  double duration_s = 10;
  // The stream repeats to fill the duration; otherwise it is sent once.
  bool repeat_input = true;
  NetworkModel network;
  bool run_peer = false;
  int target_delay_ms = -1;               // QVRtcNetEq::set_target_delay when >= 0
  std::function<void(double)> on_second;  // after each simulated second
};

// One row per second of playout.
struct SecondStats {
  double time_s = 0;
  int target_delay_ms = 0;
  int filtered_delay_ms = 0;
  qvrtc_webrtc::NetEqNetworkStatistics network;
  uint64_t packets_arrived = 0;
  uint64_t packets_dropped = 0;  // by the network, so far
};

struct PlayoutSummary {
  uint64_t packets_sent = 0;
  uint64_t packets_dropped = 0;  // never arrived
  uint64_t packets_arrived = 0;  // distinct packets, duplicates not counted
  double late_loss = 0;          // arrived but never played
  double mean_delay_ms = 0;      // arrival to decoding, per played sample
};

struct SimulationResult {
  int sample_rate_hz = 0;
  std::vector<int16_t> output;       // the jitter buffer's, 10 ms per step
  std::vector<int16_t> peer_output;  // speexdsp's, when run
  // The stream decoded cleanly with the packets the network dropped played
  // as silence.
  std::vector<int16_t> baseline;
  std::vector<SecondStats> seconds;
  // Arrival time (s) of each packet that got through, by send index.
  std::vector<double> arrival_s;
  std::vector<bool> dropped;
  // Reads of the front end that gave no packet (each becomes 10 ms of zeros).
  int reads_without_audio = 0;
  PlayoutSummary ours;
  PlayoutSummary peer;
  qvrtc_webrtc::NetEqLifetimeStatistics lifetime;
  qvrtc_webrtc::NetEqOperationsAndState operations;
};

SimulationResult RunSimulation(const EncodedStream& stream, const SimulationConfig& config);

}  // namespace qvtools

#endif  // QV_TOOLS_NETEQ_NETEQ_SIMULATION_H_
