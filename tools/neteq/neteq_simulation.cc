/*
 * Sends an encoded stream through a simulated network into the jitter buffer on a 10 ms clock and
 * collects what is played together with its statistics. RunSimulation lays out the whole send
 * schedule first; then each tick sends the packets due, delivers those that have arrived and reads
 * 10 ms, in that order. A packet's index in the schedule is its identity all the way: it travels
 * as the link's tag and ties together arrivals, drops and delays. PeerPlayer can be fed the same
 * deliveries for comparison. After the loop the payloads are decoded once more, with silence for
 * the drops, as the baseline.
 */
#include "tools/neteq/neteq_simulation.h"

#include <speex/speex_jitter.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>

#include "libqvrtc/src/neteq/api/audio_codecs/builtin_audio_decoder_factory.h"
#include "libqvrtc/src/neteq/qvrtc_neteq.h"
#include "libqvrtc/src/rtp_packet.h"
#include "tools/link_emulator/link_emulator.h"

namespace qvtools {

namespace {

// The count of 100 ticks to a statistics row and the 10 ms block size in RunSimulation both rest
// on this value.
constexpr int64_t kStepUs = 10000;  // one read of the jitter buffer
constexpr uint32_t kSsrc = 0x51A7E;

// splitmix64, the same sequence everywhere.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  // Takes the top 53 bits, as many as a double holds exactly, so the result lies in [0, 1): a test
  // against probability 0 never hits and one against 1 always does. Each call moves the state on,
  // so adding or reordering draws changes every later outcome of a seeded run.
  double Uniform() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * 0x1.0p-53;
  }

 private:
  uint64_t state_;
};

// Loss in bursts: a good and a bad state, all packets lost in the bad one.
class GilbertElliott {
 public:
  // Leaving the bad state with 1 / burst_length gives bursts of that mean length; the chance to
  // enter is then set so that the share of time spent bad equals mean_loss. For a loss of 0.1 and
  // bursts of 5, leave is 0.2 and enter 0.2 * 0.1 / 0.9 = 0.022, and 0.022 / (0.022 + 0.2) is 0.1
  // again.
  GilbertElliott(double mean_loss, double burst_length)
      : leave_bad_(burst_length > 1 ? 1.0 / burst_length : 1.0),
        enter_bad_(mean_loss > 0 && mean_loss < 1 ? leave_bad_ * mean_loss / (1 - mean_loss)
                                                  : (mean_loss >= 1 ? 1.0 : 0.0)) {}
  // To be called once per packet in send order: the state moves first, with a single draw, and the
  // new state decides about this packet.
  bool Lost(Random& random) {
    bad_ = bad_ ? random.Uniform() >= leave_bad_ : random.Uniform() < enter_bad_;
    return bad_;
  }

 private:
  // Has to stay declared ahead of enter_bad_, whose initializer reads it.
  const double leave_bad_;
  const double enter_bad_;
  bool bad_ = false;
};

// A window holds its start but not its end, so adjoining windows do not overlap. The first match
// wins. Without a match *hit is left as it was, and a match points into the vector passed in.
bool Within(const std::vector<TimeWindow>& windows, double t, const TimeWindow** hit) {
  for (const TimeWindow& w : windows) {
    if (t >= w.start_s && t < w.start_s + w.duration_s) {
      if (hit) *hit = &w;
      return true;
    }
  }
  return false;
}

// Both G.711 laws share one front end. The switch has no default, so a compiler can warn when a
// new codec is not handled; a value outside the enum gives an empty pointer.
qvutils::unique_ptr<qvrtc::QVRtcNetEq> MakeFrontEnd(StreamCodec codec) {
  switch (codec) {
    case StreamCodec::kOpus:
      return qvrtc::QVRtcNetEq::CreateForOpus();
    case StreamCodec::kAac:
      return qvrtc::QVRtcNetEq::CreateForAAC();
    case StreamCodec::kPcmu:
    case StreamCodec::kPcma:
      return qvrtc::QVRtcNetEq::CreateForG711();
  }
  return qvutils::unique_ptr<qvrtc::QVRtcNetEq>();
}

std::unique_ptr<qvrtc_webrtc::AudioDecoder> MakeDecoder(StreamCodec codec) {
  auto factory = qvrtc_webrtc::CreateBuiltinAudioDecoderFactory();
  switch (codec) {
    case StreamCodec::kOpus:
      // Opus is described as 48000 Hz with two channels in RTP whatever the stream really carries,
      // so the 2 does not mean stereo speech.
      return factory->MakeAudioDecoder({"opus", 48000, 2}, nullptr);
    case StreamCodec::kAac:
      return factory->MakeAudioDecoder({"AAC", 16000, 1}, nullptr);
    case StreamCodec::kPcmu:
      return factory->MakeAudioDecoder({"PCMU", 8000, 1}, nullptr);
    case StreamCodec::kPcma:
      return factory->MakeAudioDecoder({"PCMA", 8000, 1}, nullptr);
  }
  return nullptr;
}

// Decodes one payload the way the jitter buffer's frames do; empty on error.
std::vector<int16_t> DecodePayload(qvrtc_webrtc::AudioDecoder& decoder,
                                   const std::vector<uint8_t>& payload) {
  std::vector<int16_t> pcm;
  auto results = decoder.ParsePayload(qvrtc_rtc::Buffer(payload.data(), payload.size()), 0);
  for (auto& result : results) {
    // 5760 samples are 120 ms at 48 kHz, the longest an Opus packet can be; only the part reported
    // as decoded is kept.
    std::vector<int16_t> out(5760);
    bool ok = false;
    const auto r = result.frame->Decode(qvrtc_rtc::ArrayView<int16_t>(out), ok);
    // One bad frame discards the whole payload, including frames already decoded, so callers see
    // either complete audio or none.
    if (!ok) return {};
    pcm.insert(pcm.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(r.num_decoded_samples));
  }
  return pcm;
}

// speexdsp's adaptive jitter buffer with plain decoding: what the jitter
// buffer does without time stretching. Opus conceals with libopus.
class PeerPlayer {
 public:
  // The first packet's duration is taken as the playout step for the whole stream: 160 units at a
  // clock of 8000 and an output of 8000 Hz are 160 samples. The initializers build on each other
  // in the order the members are declared. The stream is kept by reference and has to outlive the
  // player.
  PeerPlayer(const EncodedStream& stream)
      : stream_(stream),
        decoder_(MakeDecoder(stream.codec)),
        span_(stream.durations.empty() ? 960 : stream.durations[0]),
        samples_per_span_(static_cast<size_t>(span_) * static_cast<size_t>(stream.decoded_rate_hz) /
                          static_cast<size_t>(stream.clock_hz)),
        jitter_(jitter_buffer_init(static_cast<int>(span_))) {}
  ~PeerPlayer() { jitter_buffer_destroy(jitter_); }

  void Put(const std::vector<uint8_t>& payload, uint32_t timestamp, uint16_t seq, uint32_t span,
           uint32_t index) {
    JitterBufferPacket packet{};
    // The cast only satisfies the C interface; speexdsp copies the bytes on put when no destroy
    // callback is set, so the payload need not outlive the call.
    packet.data = reinterpret_cast<char*>(const_cast<uint8_t*>(payload.data()));
    packet.len = static_cast<spx_uint32_t>(payload.size());
    packet.timestamp = timestamp;
    packet.span = span;
    packet.sequence = seq;
    // Comes back with the packet from jitter_buffer_get, and lets Read look up when it arrived.
    packet.user_data = index;
    jitter_buffer_put(jitter_, &packet);
  }

  // 10 ms of output at `now_s`.
  void Read(double now_s, const std::vector<double>& arrival_s, size_t samples_10ms,
            std::vector<int16_t>* out) {
    // Fetches whole packets until 10 ms are there and keeps the rest: with 20 ms packets, one read
    // fetches 160 samples at 8000 Hz and uses 80, and the next is served from the queue alone.
    while (queue_.size() < samples_10ms) {
      char buffer[8192];
      JitterBufferPacket packet{};
      packet.data = buffer;
      // Capacity on the way in, actual size on the way out.
      packet.len = sizeof(buffer);
      spx_int32_t offset = 0;
      const int r = jitter_buffer_get(jitter_, &packet, static_cast<spx_int32_t>(span_), &offset);
      std::vector<int16_t> pcm;
      if (r == JITTER_BUFFER_OK) {
        pcm = DecodePayload(*decoder_, std::vector<uint8_t>(buffer, buffer + packet.len));
        ++played_;
        // Delay from the first arrival to the fetch; time spent in queue_ is not counted. The
        // arrival must be recorded before Put is called, or this would use the -1 of a packet that
        // has not come.
        delay_sum_ms_ += (now_s - arrival_s[packet.user_data]) * 1000.0;
      }
      // Covers a missing packet and one that failed to decode alike, and gives the loop samples to
      // go on with.
      if (pcm.empty()) pcm = Conceal();
      // One tick for each get moves the speex buffer's clock on by a playout step.
      jitter_buffer_tick(jitter_);
      queue_.insert(queue_.end(), pcm.begin(), pcm.end());
    }
    out->insert(out->end(), queue_.begin(), queue_.begin() + static_cast<ptrdiff_t>(samples_10ms));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<ptrdiff_t>(samples_10ms));
  }

  uint64_t played() const { return played_; }
  double mean_delay_ms() const {
    return played_ ? delay_sum_ms_ / static_cast<double>(played_) : 0;
  }

 private:
  std::vector<int16_t> Conceal() {
    if (stream_.codec == StreamCodec::kOpus) {
      std::vector<int16_t> out(5760);
      qvrtc_webrtc::AudioDecoder::SpeechType type;
      // For Opus, an empty payload asks the decoder to conceal from its own state, so it has to be
      // the same decoder that played the packets before. The size limit is in bytes, hence twice
      // the samples. If nothing comes back, one step of silence is used.
      const int n = decoder_->Decode(nullptr, 0, 48000, out.size() * 2, out.data(), &type);
      if (n > 0) {
        out.resize(static_cast<size_t>(n));
        return out;
      }
    }
    return std::vector<int16_t>(samples_per_span_, 0);
  }

  const EncodedStream& stream_;
  std::unique_ptr<qvrtc_webrtc::AudioDecoder> decoder_;
  const uint32_t span_;
  const size_t samples_per_span_;
  JitterBuffer* jitter_;
  std::deque<int16_t> queue_;
  uint64_t played_ = 0;
  double delay_sum_ms_ = 0;
};

}  // namespace

// With repeat_input set the stream needs at least one payload, as the index is taken modulo their
// number. The same stream and configuration give the same packets and drops, since all chance
// comes from net.seed.
SimulationResult RunSimulation(const EncodedStream& stream, const SimulationConfig& config) {
  SimulationResult result;
  result.sample_rate_hz = stream.decoded_rate_hz;
  const NetworkModel& net = config.network;
  const size_t samples_10ms = static_cast<size_t>(stream.decoded_rate_hz / 100);

  // The sender: the stream repeated, timestamps and sequence numbers going on.
  struct Sent {
    int64_t send_us;
    uint32_t timestamp;
    uint16_t seq;
    uint32_t duration;
    size_t payload;
  };
  std::vector<Sent> schedule;
  {
    uint64_t elapsed = 0;
    const double rate_factor = 1.0 + net.drift_ppm * 1e-6;
    const uint32_t first_timestamp = 0x10000000;
    for (size_t n = 0;; ++n) {
      if (!config.repeat_input && n >= stream.payloads.size()) break;
      const size_t i = n % stream.payloads.size();
      // Drift changes only when packets leave, not their timestamps: at +1000 ppm the packet one
      // second into the stream leaves at 0.999 s. The time is worked out from the total elapsed,
      // so rounding does not add up over long runs.
      const double send_s = static_cast<double>(elapsed) / stream.clock_hz / rate_factor;
      if (send_s >= config.duration_s) break;
      // Timestamp and sequence number are cut to 32 and 16 bits and wrap as in RTP; the sequence
      // number starts at 1000 and returns to 0 after 64536 packets.
      schedule.push_back({static_cast<int64_t>(std::llround(send_s * 1e6)),
                          static_cast<uint32_t>(first_timestamp + elapsed),
                          static_cast<uint16_t>(1000 + n), stream.durations[i], i});
      elapsed += stream.durations[i];
    }
  }
  // The -1 stands until a first copy is delivered, so it also marks dropped packets and those
  // still under way at the end.
  result.arrival_s.assign(schedule.size(), -1.0);
  result.dropped.assign(schedule.size(), false);
  std::vector<bool> arrived_once(schedule.size(), false);

  LinkConfig link_config;
  link_config.delay_ms = net.delay_ms;
  link_config.jitter_ms = net.jitter_ms;
  link_config.loss = net.loss;
  link_config.seed = net.seed;
  LinkEmulator link(link_config);
  // Seeded differently from the link, which gets net.seed itself, so the burst and duplicate draws
  // do not start from the same seed as the link's.
  Random random(net.seed ^ 0xA5A5A5A5u);
  GilbertElliott bursts(net.burst_loss, net.burst_length);

  auto front_end = MakeFrontEnd(stream.codec);
  // A negative value leaves the buffer's own target alone.
  if (config.target_delay_ms >= 0) front_end->set_target_delay(config.target_delay_ms);
  std::unique_ptr<PeerPlayer> peer;
  if (config.run_peer) peer = std::make_unique<PeerPlayer>(stream);

  uint64_t arrived = 0;
  uint64_t network_drops = 0;
  size_t next = 0;
  const int64_t end_us = static_cast<int64_t>(std::llround(config.duration_s * 1e6));
  int tick = 0;
  for (int64_t now = 0; now < end_us; now += kStepUs, ++tick) {
    for (; next < schedule.size() && schedule[next].send_us <= now; ++next) {
      const Sent& s = schedule[next];
      const double send_s = static_cast<double>(s.send_us) * 1e-6;
      // Without burst loss nothing is drawn here. With it, the state moves on for every packet,
      // also during an outage.
      const bool burst_lost = net.burst_loss > 0 && bursts.Lost(random);
      if (burst_lost || Within(net.outages, send_s, nullptr)) {
        result.dropped[next] = true;
        ++network_drops;
        continue;
      }
      int64_t leave_us = s.send_us;
      const TimeWindow* hit = nullptr;
      if (Within(net.delay_steps, send_s, &hit)) leave_us += int64_t{hit->extra_ms} * 1000;
      if (Within(net.stalls, send_s, &hit)) {
        // A stall holds packets until it ends: with a stall of 0.3 s at 10 s, a packet sent at
        // 10.1 s leaves at 10.3 s. The maximum keeps a delay step that reaches beyond that. Both
        // windows go by the time of sending.
        leave_us = std::max<int64_t>(
            leave_us, static_cast<int64_t>(std::llround((hit->start_s + hit->duration_s) * 1e6)));
      }
      qvrtc::RtpPacket packet;
      packet.set_payloadtype(stream.payload_type);
      packet.set_seq(s.seq);
      packet.set_timestamp(s.timestamp);
      packet.set_ssrc(kSsrc);
      packet.append(stream.payloads[s.payload].data(), stream.payloads[s.payload].size());
      // The link refuses a packet it loses, and this counts as a drop like those above; the tag
      // brings the schedule index back on delivery.
      if (!link.send(packet.data(), packet.len(), leave_us, static_cast<int>(next))) {
        result.dropped[next] = true;
        ++network_drops;
        continue;
      }
      if (net.duplicate > 0 && random.Uniform() < net.duplicate) {
        // The copy takes its own way through the link, and its loss does not matter, as the
        // original is already under way.
        link.send(packet.data(), packet.len(), leave_us, static_cast<int>(next));
      }
    }
    // Comes before the read, so a packet that arrives in this tick can still be played in it.
    link.deliver(now, [&](Datagram& d) {
      const size_t index = static_cast<size_t>(d.tag);
      // Only the first copy sets the arrival time and the count; duplicates still go on to both
      // buffers, which have to deal with them.
      if (!arrived_once[index]) {
        arrived_once[index] = true;
        result.arrival_s[index] = static_cast<double>(now) * 1e-6;
        ++arrived;
      }
      front_end->insert_rtp(qvrtc::create_rtp_packet(d.bytes.data(), d.bytes.size(), true));
      if (peer) {
        const Sent& s = schedule[index];
        peer->Put(stream.payloads[s.payload], s.timestamp, s.seq, s.duration,
                  static_cast<uint32_t>(index));
      }
    });

    const auto pcm = front_end->read_as_rtp();
    if (pcm) {
      const auto payload = pcm->payload();
      const size_t n = payload.size() / sizeof(int16_t);
      const size_t at = result.output.size();
      result.output.resize(at + n);
      std::memcpy(&result.output[at], payload.data(), n * sizeof(int16_t));
    } else {
      // Silence takes the place of the missing block, so that the output stays in step with the
      // clock.
      ++result.reads_without_audio;
      result.output.resize(result.output.size() + samples_10ms, 0);
    }
    if (peer)
      peer->Read(static_cast<double>(now) * 1e-6, result.arrival_s, samples_10ms,
                 &result.peer_output);

    // Tick 99 starts at 0.99 s and closes the first row, stamped 1.0 s. NetEq starts a new
    // interval with each NetworkStatistics call, so a further call in between would shorten what
    // the rates cover. The packet counts are running totals.
    if ((tick + 1) % 100 == 0) {
      SecondStats row;
      row.time_s = static_cast<double>(now + kStepUs) * 1e-6;
      row.target_delay_ms = front_end->neteq()->TargetDelayMs();
      row.filtered_delay_ms = front_end->neteq()->FilteredCurrentDelayMs();
      front_end->neteq()->NetworkStatistics(&row.network);
      row.packets_arrived = arrived;
      row.packets_dropped = network_drops;
      result.seconds.push_back(row);
      if (config.on_second) config.on_second(row.time_s);
    }
  }

  // What never arrived by the end, of what was sent early enough to arrive.
  result.ours.packets_sent = schedule.size();
  result.ours.packets_arrived = arrived;
  result.ours.packets_dropped = 0;
  // Adds each flag as 0 or 1. Packets still in the link at the end count as sent, but neither as
  // arrived nor as dropped.
  for (size_t i = 0; i < schedule.size(); ++i) result.ours.packets_dropped += result.dropped[i];
  result.lifetime = front_end->neteq()->GetLifetimeStatistics();
  result.operations = front_end->neteq()->GetOperationsAndState();
  result.ours.late_loss =
      arrived ? static_cast<double>(result.operations.discarded_primary_packets) / arrived : 0;
  result.ours.mean_delay_ms = result.lifetime.emitted_samples
                                  ? static_cast<double>(result.lifetime.buffer_delay_ms_sum) /
                                        result.lifetime.emitted_samples
                                  : 0;
  if (peer) {
    // The network was the same for both, so the packet counts are taken over and only the two
    // playout figures are replaced.
    result.peer = result.ours;
    // The share of arrived packets that were never played: 190 played of 200 gives 0.05. The
    // minimum keeps it from falling below 0.
    result.peer.late_loss =
        arrived ? 1.0 - std::min(1.0, static_cast<double>(peer->played()) / arrived) : 0;
    result.peer.mean_delay_ms = peer->mean_delay_ms();
  }

  // The clean decode with the network's drops as silence.
  auto decoder = MakeDecoder(stream.codec);
  for (size_t i = 0; i < schedule.size(); ++i) {
    const Sent& s = schedule[i];
    const size_t samples = static_cast<size_t>(s.duration) *
                           static_cast<size_t>(stream.decoded_rate_hz) /
                           static_cast<size_t>(stream.clock_hz);
    std::vector<int16_t> pcm;
    if (!result.dropped[i]) pcm = DecodePayload(*decoder, stream.payloads[s.payload]);
    // Pads a dropped or failed packet with zeros and cuts one that is too long, so each packet
    // takes up exactly its duration and the baseline stays aligned with the schedule.
    pcm.resize(samples, 0);
    result.baseline.insert(result.baseline.end(), pcm.begin(), pcm.end());
  }
  return result;
}

}  // namespace qvtools
