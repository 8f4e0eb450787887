// Parts of the jitter buffer beside their peers on the same input: the
// built-in Opus frame decode beside raw libopus, G.711 expansion beside
// spandsp's g711_decode, and one packet's way through the packet buffer and
// the delay manager beside speexdsp's jitter buffer on one jittered schedule.
#include <benchmark/benchmark.h>
#include <opus.h>
#include <spandsp.h>
#include <speex/speex_jitter.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "libqvrtc/src/neteq/audio_decoder_opus.h"
#include "libqvrtc/src/neteq/delay_manager.h"
#include "libqvrtc/src/neteq/g711.h"
#include "libqvrtc/src/neteq/packet_buffer.h"
#include "test_signal.h"

namespace {

using namespace qvrtc_webrtc;

// One second of 20 ms Opus packets at 48 kHz, 32 kbit/s.
const std::vector<std::vector<uint8_t>>& OpusPackets() {
  // Encoding happens once, on the first call. Later calls return the same vector, so both decoders
  // get identical bytes and the encoder's cost stays out of the timed loops.
  static const auto packets = [] {
    const auto pcm = BenchSignal(48000, 48000);
    int error = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
    std::vector<std::vector<uint8_t>> out;
    // 48000 samples make 50 packets of 960; the condition would leave out a tail shorter than a
    // full frame.
    for (size_t at = 0; at + 960 <= pcm.size(); at += 960) {
      std::vector<uint8_t> packet(1500);
      const int len = opus_encode(enc, &pcm[at], 960, packet.data(), 1500);
      packet.resize(static_cast<size_t>(len));
      out.push_back(std::move(packet));
    }
    opus_encoder_destroy(enc);
    return out;
  }();
  return packets;
}

// Packets are parsed into frames before the loop, so an iteration measures one Decode call and no
// parsing. The frames come from this decoder, which therefore has to outlive them.
void BM_OpusFrameDecode_Ours(benchmark::State& state) {
  AudioDecoderOpusImpl decoder(1);
  std::vector<std::unique_ptr<AudioDecoder::EncodedAudioFrame>> frames;
  for (const auto& p : OpusPackets()) {
    auto results = decoder.ParsePayload(qvrtc_rtc::Buffer(p.data(), p.size()), 0);
    frames.push_back(std::move(results[0].frame));
  }
  // 5760 samples are 120 ms at 48 kHz, the longest an Opus packet can hold; the peer gets the same
  // room.
  std::vector<int16_t> out(5760);
  size_t i = 0;
  for (auto _ : state) {
    bool ok;
    benchmark::DoNotOptimize(frames[i]->Decode(qvrtc_rtc::ArrayView<int16_t>(out), ok));
    // After packet 49 the index returns to 0 without a decoder reset, so the state carries over
    // the seam. The libopus run wraps in the same way.
    i = (i + 1) % frames.size();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_OpusFrameDecode_Libopus(benchmark::State& state) {
  int error = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 1, &error);
  const auto& packets = OpusPackets();
  std::vector<int16_t> out(5760);
  size_t i = 0;
  for (auto _ : state) {
    // The final 0 asks for a normal decode, not for recovery of a lost packet from in-band FEC.
    benchmark::DoNotOptimize(opus_decode(
        dec, packets[i].data(), static_cast<opus_int32>(packets[i].size()), out.data(), 5760, 0));
    i = (i + 1) % packets.size();
  }
  opus_decoder_destroy(dec);
  state.SetItemsProcessed(state.iterations());
}

// 20 ms at 8 kHz.
std::vector<uint8_t> G711Codes() {
  // 50 frames of 160 codes. The step of 37 spreads the codes over the byte range and i >> 3 shifts
  // the pattern every eight codes: i = 7 gives 259, stored as 3, and i = 8 gives 297, stored as
  // 41.
  std::vector<uint8_t> codes(160 * 50);
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint8_t>(i * 37 + (i >> 3));
  return codes;
}

void BM_G711Expand_Ours(benchmark::State& state) {
  const auto codes = G711Codes();
  std::vector<int16_t> pcm(160);
  // Argument 0 selects mu-law and 1 selects A-law; the spandsp run maps its argument the same way,
  // so equal arguments are comparable.
  const auto expand = state.range(0) ? g711_decodeA : g711_decodeU;
  size_t frame = 0;
  for (auto _ : state) {
    int16_t type;
    expand(codes.data() + frame * 160, 160, pcm.data(), &type);
    benchmark::DoNotOptimize(pcm.data());
    frame = (frame + 1) % 50;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_G711Expand_Spandsp(benchmark::State& state) {
  const auto codes = G711Codes();
  std::vector<int16_t> pcm(160);
  g711_state_t* s = g711_init(nullptr, state.range(0) ? G711_ALAW : G711_ULAW);
  size_t frame = 0;
  for (auto _ : state) {
    g711_decode(s, pcm.data(), codes.data() + frame * 160, 160);
    benchmark::DoNotOptimize(pcm.data());
    frame = (frame + 1) % 50;
  }
  g711_free(s);
  state.SetItemsProcessed(state.iterations());
}

// 500 packets of 20 ms sent every 20 ms and delayed by 0-60 ms (seeded), in
// arrival order; the reader takes one packet every 20 ms of playout.
struct Arrival {
  int arrival_ms;
  uint16_t seq;
};

// Packet n is sent at n * 20 ms. Jitter can reorder packets: number 0 delayed by 60 ms arrives
// after number 1 delayed by 10 ms, which comes at 30 ms. The stable sort keeps sending order where
// arrival times are equal.
const std::vector<Arrival>& Schedule() {
  static const auto schedule = [] {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> jitter(0, 60);
    std::vector<Arrival> s;
    for (uint16_t seq = 0; seq < 500; ++seq) s.push_back({seq * 20 + jitter(rng), seq});
    std::stable_sort(s.begin(), s.end(), [](const Arrival& a, const Arrival& b) {
      return a.arrival_ms < b.arrival_ms;
    });
    return s;
  }();
  return schedule;
}

constexpr uint8_t kPayload[40] = {0xF8};
// Must stay above the largest jitter. Packet n is due at 80 + 20n ms and arrives by 60 + 20n ms at
// the latest, so no packet misses its turn.
constexpr int kPlayoutDelayMs = 80;

// One iteration plays the whole schedule through fresh objects, so their construction is part of
// the time. The timer, statistics and detector are declared before the delay manager that is
// handed their addresses, so they are destroyed after it.
void BM_PacketPath_Ours(benchmark::State& state) {
  const auto& schedule = Schedule();
  for (auto _ : state) {
    TickTimer timer;
    StatisticsCalculator stats;
    DelayPeakDetector detector(&timer, false);
    auto delay_manager = DelayManager::Create(200, 0, false, &detector, &timer, &stats);
    delay_manager->SetPacketAudioLength(20);
    PacketBuffer buffer(200, &timer);
    size_t next = 0;
    Packet out;
    // Time runs in 10 ms steps up to 10170 ms. Reads fall at 80, 100, ... 10160 ms, 505 in all, so
    // the last five come after the 500 packets have been taken.
    for (int now = 0; now < 500 * 20 + kPlayoutDelayMs + 100; now += 10) {
      timer.Increment();
      // next lives outside the time loop, so a packet is delivered once, in the first step at or
      // after its arrival.
      for (; next < schedule.size() && schedule[next].arrival_ms <= now; ++next) {
        Packet p;
        p.sequence_number = schedule[next].seq;
        p.timestamp = schedule[next].seq * 960u;
        p.payload_type = 105;
        p.payload.SetData(kPayload, sizeof(kPayload));
        // The delay manager reads the packet's fields before the packet is moved into the buffer.
        delay_manager->Update(p.sequence_number, p.timestamp, 48000);
        buffer.InsertPacket(std::move(p), &stats);
      }
      if (now >= kPlayoutDelayMs && now % 20 == 0) {
        buffer.GetNextPacket(out);
        benchmark::DoNotOptimize(out.timestamp);
      }
    }
  }
  // Counts packets, not iterations, so the rate compares directly with the speexdsp run.
  state.SetItemsProcessed(state.iterations() * 500);
}

void BM_PacketPath_Speexdsp(benchmark::State& state) {
  const auto& schedule = Schedule();
  char data[sizeof(kPayload)];
  for (auto _ : state) {
    // The step of 960 is one packet in timestamp units and matches the span set on each packet and
    // asked for in each read.
    JitterBuffer* jb = jitter_buffer_init(960);
    size_t next = 0;
    for (int now = 0; now < 500 * 20 + kPlayoutDelayMs + 100; now += 10) {
      for (; next < schedule.size() && schedule[next].arrival_ms <= now; ++next) {
        JitterBufferPacket p{};
        // The cast only satisfies the field's non-const type. With no destroy callback set,
        // speexdsp copies the payload on insertion.
        p.data = const_cast<char*>(reinterpret_cast<const char*>(kPayload));
        p.len = sizeof(kPayload);
        p.timestamp = schedule[next].seq * 960u;
        p.span = 960;
        p.sequence = schedule[next].seq;
        jitter_buffer_put(jb, &p);
      }
      if (now >= kPlayoutDelayMs && now % 20 == 0) {
        JitterBufferPacket out{};
        out.data = data;
        out.len = sizeof(data);
        spx_int32_t offset;
        benchmark::DoNotOptimize(jitter_buffer_get(jb, &out, 960, &offset));
        // Advances speexdsp's playout clock once for each 20 ms read.
        jitter_buffer_tick(jb);
      }
    }
    jitter_buffer_destroy(jb);
  }
  state.SetItemsProcessed(state.iterations() * 500);
}

BENCHMARK(BM_OpusFrameDecode_Ours);
BENCHMARK(BM_OpusFrameDecode_Libopus);
BENCHMARK(BM_G711Expand_Ours)->Arg(0)->Arg(1);
BENCHMARK(BM_G711Expand_Spandsp)->Arg(0)->Arg(1);
BENCHMARK(BM_PacketPath_Ours);
BENCHMARK(BM_PacketPath_Speexdsp);

}  // namespace

BENCHMARK_MAIN();
