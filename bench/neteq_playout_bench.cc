// Playout CPU per 10 ms at 48 kHz: the transport front end beside speexdsp's
// adaptive jitter buffer with libopus decoding and concealment, on the same
// Opus packets and the same arrival schedule (20 ms packets, 0-200 ms of
// jitter, 10 % loss in bursts). Every tick times the packets that arrived in
// it and one 10 ms read; the decoder's share is timed apart.
//
// Counters, in microseconds per tick: median and p99 of the whole tick, of
// decoding alone and of the rest, and the means; the peer's run adds our
// figures over its own. With one decode every other tick the medians sit
// between the two kinds of tick; the means are the steadier comparison.
#include <benchmark/benchmark.h>
#include <opus/opus.h>
#include <speex/speex_jitter.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "libqvrtc/src/neteq/api/audio_codecs/audio_decoder_factory.h"
#include "libqvrtc/src/neteq/api/audio_codecs/builtin_audio_decoder_factory.h"
#include "libqvrtc/src/neteq/api/neteq/neteq.h"
#include "libqvrtc/src/neteq/qvrtc_neteq.h"
#include "libqvrtc/src/neteq/rtc_base/ref_count.h"
#include "test_signal.h"

namespace {

using Clock = std::chrono::steady_clock;
using qvrtc_webrtc::AudioDecoder;

int64_t Ns(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
}

constexpr int kPackets = 1500;  // 30 s
constexpr int kSpan = 960;      // 20 ms at 48 kHz

// A packet's place in the stream is its sequence number, so lost packets keep their entries and
// the gap shows up at the receiver.
struct Sent {
  std::vector<uint8_t> payload;
  int arrival_ms;  // -1: lost
};

// The packets in sending order, each with its arrival time.
const std::vector<Sent>& Stream() {
  // Built once and shared by both benchmarks. The fixed seed gives the same losses and delays from
  // run to run.
  static const auto stream = [] {
    std::vector<Sent> s(kPackets);
    const auto pcm = BenchSignal(static_cast<size_t>(kPackets) * kSpan, 48000);
    int error = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
    std::mt19937 rng(25);
    std::uniform_int_distribution<int> jitter(0, 200);
    std::uniform_real_distribution<double> coin(0, 1);
    // Bursts of three packets on average, 10 % of the packets in all.
    const double to_bad = 0.1 / 0.9 / 3.0, to_good = 1.0 / 3.0;
    bool bad = false;
    for (int i = 0; i < kPackets; ++i) {
      uint8_t packet[1500];
      // Packets that will be lost are encoded too, so the encoder's state runs through the whole
      // signal as a real sender's would.
      const int len = opus_encode(enc, &pcm[static_cast<size_t>(i) * kSpan], kSpan, packet, 1500);
      s[i].payload.assign(packet, packet + std::max(len, 0));
      // The state changes before it is applied, so even the first packet can be lost.
      bad = bad ? coin(rng) >= to_good : coin(rng) < to_bad;
      // A delay of up to 200 ms lets later packets overtake: packet 0 may arrive at 200 ms, after
      // packet 9 sent at 180 ms. A lost packet draws no delay.
      s[i].arrival_ms = bad ? -1 : i * 20 + jitter(rng);
    }
    opus_encoder_destroy(enc);
    return s;
  }();
  return stream;
}

// Indices of the packets that arrive, in arrival order.
std::vector<int> ArrivalOrder() {
  const auto& s = Stream();
  std::vector<int> order;
  for (int i = 0; i < kPackets; ++i) {
    if (s[i].arrival_ms >= 0) order.push_back(i);
  }
  // Packets with the same arrival time stay in sending order.
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return s[a].arrival_ms < s[b].arrival_ms; });
  return order;
}

// 30400 ms, or 3040 ticks. The last arrival is at 1499 * 20 + 200 = 30180 ms at the latest, so all
// packets that arrive are inserted before the run ends.
constexpr int kRunMs = kPackets * 20 + 400;

// Decoding time of every decoder a jitter buffer makes, added up.
int64_t g_decode_ns = 0;

// A parsed frame decodes itself without going back through TimedDecoder, so it needs a timer of
// its own. Only Decode is timed; the queries pass straight through.
class TimedFrame : public AudioDecoder::EncodedAudioFrame {
 public:
  explicit TimedFrame(std::unique_ptr<EncodedAudioFrame> inner) : inner_(std::move(inner)) {}
  size_t Duration() const override { return inner_->Duration(); }
  bool IsDtxPacket() const override { return inner_->IsDtxPacket(); }
  DecodeResult Decode(qvrtc_rtc::ArrayView<int16_t> decoded, bool& ok) const override {
    const auto start = Clock::now();
    const DecodeResult r = inner_->Decode(decoded, ok);
    g_decode_ns += Ns(start, Clock::now());
    return r;
  }

 private:
  std::unique_ptr<EncodedAudioFrame> inner_;
};

// Puts a timer around each route into the real decoder: parsed frames, concealment and the direct
// Decode call. The inner decoder knows nothing of this wrapper, so its own internal calls are not
// counted a second time. The other methods forward unchanged, so the jitter buffer sees the
// answers the bare decoder would give.
class TimedDecoder : public AudioDecoder {
 public:
  explicit TimedDecoder(std::unique_ptr<AudioDecoder> inner) : inner_(std::move(inner)) {}
  std::vector<ParseResult> ParsePayload(qvrtc_rtc::Buffer&& payload, uint32_t timestamp) override {
    auto results = inner_->ParsePayload(std::move(payload), timestamp);
    // The new wrapper takes the frame out of r.frame before reset stores the wrapper there, so the
    // original frame isn't deleted by the exchange.
    for (auto& r : results) r.frame.reset(new TimedFrame(std::move(r.frame)));
    return results;
  }
  bool HasDecodePlc() const override { return inner_->HasDecodePlc(); }
  size_t DecodePlc(size_t num_frames, int16_t* decoded) override {
    const auto start = Clock::now();
    const size_t n = inner_->DecodePlc(num_frames, decoded);
    g_decode_ns += Ns(start, Clock::now());
    return n;
  }
  void GeneratePlc(size_t samples, qvrtc_rtc::BufferT<int16_t>* audio) override {
    const auto start = Clock::now();
    inner_->GeneratePlc(samples, audio);
    g_decode_ns += Ns(start, Clock::now());
  }
  void Reset() override { inner_->Reset(); }
  int IncomingPacket(const uint8_t* payload, size_t len, uint16_t seq, uint32_t ts,
                     uint32_t arrival) override {
    return inner_->IncomingPacket(payload, len, seq, ts, arrival);
  }
  int ErrorCode() override { return inner_->ErrorCode(); }
  int PacketDuration(const uint8_t* encoded, size_t len) const override {
    return inner_->PacketDuration(encoded, len);
  }
  int PacketDurationRedundant(const uint8_t* encoded, size_t len) const override {
    return inner_->PacketDurationRedundant(encoded, len);
  }
  bool PacketHasFec(const uint8_t* encoded, size_t len) const override {
    return inner_->PacketHasFec(encoded, len);
  }
  int SampleRateHz() const override { return inner_->SampleRateHz(); }
  size_t Channels() const override { return inner_->Channels(); }

 protected:
  int DecodeInternal(const uint8_t* encoded, size_t len, int rate, int16_t* decoded,
                     SpeechType* type) override {
    const auto start = Clock::now();
    // DecodeInternal is protected and can't be called on another object through the base type, so
    // this goes through the public Decode. That takes its output limit in bytes, hence the
    // multiplication by the sample size.
    const int n =
        inner_->Decode(encoded, len, rate, decode_capacity() * sizeof(int16_t), decoded, type);
    g_decode_ns += Ns(start, Clock::now());
    return n;
  }

 private:
  std::unique_ptr<AudioDecoder> inner_;
};

// The hook through which the timers get into the jitter buffer: decoders it asks for come from the
// built-in factory and leave here wrapped.
class TimedFactory : public qvrtc_webrtc::AudioDecoderFactory {
 public:
  bool IsSupportedDecoder(const qvrtc_webrtc::SdpAudioFormat& format) override {
    return builtin_->IsSupportedDecoder(format);
  }
  std::unique_ptr<AudioDecoder> MakeAudioDecoder(const qvrtc_webrtc::SdpAudioFormat& format,
                                                 qvrtc_webrtc::AudioCodecPairId* id) override {
    auto inner = builtin_->MakeAudioDecoder(format, id);
    // A failed creation has to stay null; wrapped, it would look like a working decoder with
    // nothing behind it.
    if (!inner) return nullptr;
    return std::make_unique<TimedDecoder>(std::move(inner));
  }

 private:
  qvrtc_rtc::scoped_refptr<qvrtc_webrtc::AudioDecoderFactory> builtin_ =
      qvrtc_webrtc::CreateBuiltinAudioDecoderFactory();
};

// Per-tick times of one or more runs.
struct TickTimes {
  std::vector<int64_t> total, decode, rest;
  void Add(int64_t total_ns, int64_t decode_ns) {
    total.push_back(total_ns);
    decode.push_back(decode_ns);
    rest.push_back(total_ns - decode_ns);
  }
};

// Takes the vector by value because nth_element reorders it. The index is p times the size, cut
// off at the last element: for 15200 ticks and p = 0.5 it is 7600, the upper of the two middle
// values. Input is in nanoseconds, the result in microseconds; an empty vector gives 0.
double Percentile(std::vector<int64_t> v, double p) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(k), v.end());
  return static_cast<double>(v[k]) / 1000.0;
}

double Mean(const std::vector<int64_t>& v) {
  double sum = 0;
  for (int64_t x : v) sum += static_cast<double>(x);
  return v.empty() ? 0 : sum / static_cast<double>(v.size()) / 1000.0;
}

void Report(benchmark::State& state, const TickTimes& t) {
  state.counters["mean_us"] = Mean(t.total);
  state.counters["rest_mean_us"] = Mean(t.rest);
  state.counters["median_us"] = Percentile(t.total, 0.5);
  state.counters["p99_us"] = Percentile(t.total, 0.99);
  state.counters["decode_median_us"] = Percentile(t.decode, 0.5);
  state.counters["decode_p99_us"] = Percentile(t.decode, 0.99);
  state.counters["rest_median_us"] = Percentile(t.rest, 0.5);
  state.counters["rest_p99_us"] = Percentile(t.rest, 0.99);
  state.counters["ticks"] = static_cast<double>(t.total.size());
}

// Hand our figures to the speexdsp benchmark, which runs later in the same process. They stay 0 if
// ours was filtered out, and the ratios are then left out.
double g_ours_median = 0;
double g_ours_rest_median = 0;
double g_ours_mean = 0;

// QV_PLAYOUT_PCM=FILE: the first run's output PCM goes to FILE (outside the
// timing), to show that a change to the playout path leaves it as it was.
FILE* PcmDump() {
  // The file is opened once, on the first call. The result is null when the variable is unset or
  // the file can't be opened, and no PCM is written then.
  static FILE* const out = [] {
    const char* path = getenv("QV_PLAYOUT_PCM");
    return path != nullptr ? fopen(path, "wb") : nullptr;
  }();
  return out;
}

void BM_Playout_Ours(benchmark::State& state) {
  const auto& stream = Stream();
  const auto order = ArrivalOrder();
  TickTimes times;
  bool dump = PcmDump() != nullptr;
  for (auto _ : state) {
    // Pausing affects only the library's own time per iteration; the tick counters come from Clock
    // and cover just the span between start and end.
    state.PauseTiming();
    // The transport's packets, made before the clock runs.
    std::vector<qvutils::shared_ptr<qvrtc::RtpPacket>> packets;
    // packets follows arrival order, index for index with order, while sequence number and
    // timestamp come from the sending index i. That is how reordering and loss become visible to
    // the jitter buffer.
    for (int i : order) {
      qvutils::shared_ptr<qvrtc::RtpPacket> p(new qvrtc::RtpPacket());
      p->set_payloadtype(105);
      p->set_seq(static_cast<uint16_t>(i));
      p->set_timestamp(static_cast<uint32_t>(i) * kSpan);
      p->set_ssrc(1);
      p->append(stream[i].payload.data(), stream[i].payload.size());
      packets.push_back(p);
    }
    qvrtc_webrtc::NetEq::Config config;
    config.sample_rate_hz = 48000;
    auto neteq = qvrtc_webrtc::NetEq::Create(
        config, qvrtc_rtc::scoped_refptr<qvrtc_webrtc::AudioDecoderFactory>(
                    new qvrtc_rtc::RefCountedObject<TimedFactory>()));
    // The number has to match the payload type set on the packets. Opus is always announced with
    // two channels in SDP, even for a mono stream like this one.
    neteq->RegisterPayloadType(105, qvrtc_webrtc::SdpAudioFormat("opus", 48000, 2));
    qvrtc::QVRtcNetEq front(std::move(neteq));
    state.ResumeTiming();
    size_t next = 0;
    for (int now = 0; now < kRunMs; now += 10) {
      // Cleared before the clock starts, so the sum holds this tick's decoding alone.
      g_decode_ns = 0;
      const auto start = Clock::now();
      for (; next < order.size() && stream[order[next]].arrival_ms <= now; ++next) {
        front.insert_rtp(packets[next]);
      }
      // One read per tick, after the insertions, so a packet arriving in this tick can still be
      // used by it. The result lives past end, so releasing it is not timed.
      auto out = front.read_as_rtp();
      const auto end = Clock::now();
      benchmark::DoNotOptimize(out.get());
      times.Add(Ns(start, end), g_decode_ns);
      // The tick is already recorded here; the pause keeps the file write out of the iteration's
      // time as well.
      if (dump && out) {
        state.PauseTiming();
        const auto pcm = out->payload();
        fwrite(pcm.data(), 1, pcm.size(), PcmDump());
        state.ResumeTiming();
      }
    }
    if (dump) fflush(PcmDump());
    // Later iterations replay the same packets, so only the first is written.
    dump = false;
  }
  Report(state, times);
  g_ours_median = state.counters["median_us"];
  g_ours_rest_median = state.counters["rest_median_us"];
  g_ours_mean = state.counters["mean_us"];
}

// speexdsp's buffer read in spans of 20 ms, handed out 10 ms at a time.
void BM_Playout_Speexdsp(benchmark::State& state) {
  const auto& stream = Stream();
  const auto order = ArrivalOrder();
  TickTimes times;
  for (auto _ : state) {
    state.PauseTiming();
    int error = 0;
    OpusDecoder* dec = opus_decoder_create(48000, 1, &error);
    JitterBuffer* jb = jitter_buffer_init(kSpan);
    std::vector<int16_t> pending(kSpan);
    // Starting at the end of the span makes the first tick fetch and decode. After that, ticks
    // alternate: one decodes 960 samples and hands out the first 480, the next hands out the other
    // 480.
    size_t pending_at = kSpan;  // nothing pending
    std::vector<int16_t> out(480);
    state.ResumeTiming();
    size_t next = 0;
    for (int now = 0; now < kRunMs; now += 10) {
      // Stays 0 in the ticks that only hand out the second half of a span.
      int64_t decode_ns = 0;
      const auto start = Clock::now();
      for (; next < order.size() && stream[order[next]].arrival_ms <= now; ++next) {
        const Sent& s = stream[order[next]];
        JitterBufferPacket p{};
        p.data = reinterpret_cast<char*>(const_cast<uint8_t*>(s.payload.data()));
        p.len = static_cast<spx_uint32_t>(s.payload.size());
        p.timestamp = static_cast<spx_uint32_t>(order[next]) * kSpan;
        p.span = kSpan;
        p.sequence = static_cast<spx_uint16_t>(order[next]);
        jitter_buffer_put(jb, &p);
      }
      if (pending_at >= pending.size()) {
        // As large as the encoder's output limit, so any packet of the stream fits.
        char data[1500];
        JitterBufferPacket p{};
        p.data = data;
        p.len = sizeof(data);
        spx_int32_t offset = 0;
        const int r = jitter_buffer_get(jb, &p, kSpan, &offset);
        // Started after the buffer read, so the cost of jitter_buffer_get counts towards the rest
        // and not towards decoding.
        const auto decode_start = Clock::now();
        int n = 0;
        if (r == JITTER_BUFFER_OK) {
          n = opus_decode(dec, reinterpret_cast<const unsigned char*>(p.data),
                          static_cast<opus_int32>(p.len), pending.data(), kSpan, 0);
        }
        // Covers both a read that gave no packet and a decode that gave no samples. Null data
        // makes libopus conceal a full span of 960 samples, so pending is refilled either way.
        if (n <= 0) n = opus_decode(dec, nullptr, 0, pending.data(), kSpan, 0);
        decode_ns = Ns(decode_start, Clock::now());
        // Once per 20 ms span, not per 10 ms tick, to keep speexdsp's clock in step with the
        // reads.
        jitter_buffer_tick(jb);
        pending_at = 0;
      }
      // pending_at is 0 or 480 here, so the copy ends within the 960 samples. This depends on the
      // span being a whole multiple of the output block.
      std::copy_n(pending.begin() + static_cast<ptrdiff_t>(pending_at), out.size(), out.begin());
      pending_at += out.size();
      const auto end = Clock::now();
      benchmark::DoNotOptimize(out.data());
      times.Add(Ns(start, end), decode_ns);
    }
    state.PauseTiming();
    jitter_buffer_destroy(jb);
    opus_decoder_destroy(dec);
    state.ResumeTiming();
  }
  Report(state, times);
  // The checks skip the ratio when our benchmark didn't run and prevent a division by zero. A
  // ratio below 1 means ours took less time per tick.
  if (g_ours_median > 0 && state.counters["median_us"] > 0) {
    state.counters["ours_over_peer"] = g_ours_median / state.counters["median_us"];
  }
  if (g_ours_mean > 0 && state.counters["mean_us"] > 0) {
    state.counters["mean_ours_over_peer"] = g_ours_mean / state.counters["mean_us"];
  }
  if (g_ours_rest_median > 0 && state.counters["rest_median_us"] > 0) {
    state.counters["rest_ours_over_peer"] = g_ours_rest_median / state.counters["rest_median_us"];
  }
}

// CPU time of the whole process, so that helper threads count (the packet
// pool's, if one is busy) beside the peer's single thread.
BENCHMARK(BM_Playout_Ours)->Unit(benchmark::kMillisecond)->Iterations(5)->MeasureProcessCPUTime();
// Registered after our benchmark because its ratios need our figures. Five iterations of 3040
// ticks give each side 15200 samples for its percentiles.
BENCHMARK(BM_Playout_Speexdsp)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
