// FEC encoding and recovery on groups of 10 and 48 packets of 1200 bytes, at
// FEC rates 26, 128 and 255 (of 256), beside the physical limits on the same
// bytes: one plain XOR pass of every packet into one buffer (a byte loop, and
// 32 bytes at a time), and memcpy of every packet. Throughput counts the media
// bytes of a group.
#include <benchmark/benchmark.h>
#include <string.h>

#include <list>
#include <vector>

#include "libqvrtc/src/forward_error_correction.h"

namespace {

using qvrtc::ForwardErrorCorrection;
using Packet = ForwardErrorCorrection::Packet;

constexpr size_t kPacketSize = 1200;
constexpr uint32_t kSsrc = 0x1234;

ForwardErrorCorrection::PacketList MakeGroup(int count) {
  ForwardErrorCorrection::PacketList group;
  uint32_t state = 1;
  for (int i = 0; i < count; ++i) {
    qvutils::unique_ptr<Packet> packet(new Packet());
    packet->length = kPacketSize;
    for (size_t b = 0; b < kPacketSize; ++b) {
      state = state * 1103515245u + 12345u;
      packet->data[b] = static_cast<uint8_t>(state >> 16);
    }
    packet->data[0] = 0x80;
    packet->data[1] = 96;
    packet->data[2] = static_cast<uint8_t>(i >> 8);
    packet->data[3] = static_cast<uint8_t>(i);
    for (int k = 0; k < 4; ++k) packet->data[8 + k] = static_cast<uint8_t>(kSsrc >> (24 - 8 * k));
    group.push_back(std::move(packet));
  }
  return group;
}

void BM_EncodeFec(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const uint8_t rate = static_cast<uint8_t>(state.range(1));
  const auto group = MakeGroup(count);
  auto fec = ForwardErrorCorrection::CreateFlexfec(kSsrc + 1, kSsrc);
  std::list<Packet*> out;
  for (auto _ : state) {
    out.clear();
    fec->EncodeFec(group, rate, 0, false, qvrtc::kFecMaskRandom, &out);
    benchmark::DoNotOptimize(out.back()->data[20]);
  }
  state.counters["fec_packets"] = static_cast<double>(out.size());
  state.SetBytesProcessed(state.iterations() * count * kPacketSize);
}
BENCHMARK(BM_EncodeFec)->ArgsProduct({{10, 48}, {26, 128, 255}});

// One loss per group: every FEC packet arrives with all media packets but the
// first, into a fresh receiver.
void BM_RecoverOneLoss(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const uint8_t rate = static_cast<uint8_t>(state.range(1));
  const auto group = MakeGroup(count);
  auto encoder = ForwardErrorCorrection::CreateFlexfec(kSsrc + 1, kSsrc);
  std::list<Packet*> out;
  encoder->EncodeFec(group, rate, 0, false, qvrtc::kFecMaskRandom, &out);
  std::vector<ForwardErrorCorrection::ReceivedPacket> received;
  auto add = [&](const Packet& p, bool is_fec, uint16_t seq, uint32_t ssrc) {
    ForwardErrorCorrection::ReceivedPacket r;
    r.is_fec = is_fec;
    r.seq_num = seq;
    r.ssrc = ssrc;
    r.pkt = new Packet();
    r.pkt->length = p.length;
    memcpy(r.pkt->data, p.data, p.length);
    received.push_back(std::move(r));
  };
  uint16_t seq = 1;
  for (auto it = std::next(group.begin()); it != group.end(); ++it, ++seq)
    add(**it, false, seq, kSsrc);
  uint16_t fec_seq = 0;
  for (const Packet* p : out) add(*p, true, fec_seq++, kSsrc + 1);

  size_t rebuilt = 0;
  for (auto _ : state) {
    auto decoder = ForwardErrorCorrection::CreateFlexfec(kSsrc + 1, kSsrc);
    ForwardErrorCorrection::RecoveredPacketList recovered;
    for (const auto& r : received) {
      // The reader folds the mask in place: each round gets fresh FEC bytes.
      ForwardErrorCorrection::ReceivedPacket copy = r;
      if (r.is_fec) {
        copy.pkt = new Packet();
        copy.pkt->length = r.pkt->length;
        memcpy(copy.pkt->data, r.pkt->data, r.pkt->length);
      }
      decoder->DecodeFec(copy, &recovered);
    }
    rebuilt = 0;
    for (const auto& p : recovered) rebuilt += p->was_recovered;
    benchmark::DoNotOptimize(rebuilt);
  }
  if (rebuilt != 1) state.SkipWithError("the lost packet did not come back");
  state.SetBytesProcessed(state.iterations() * count * kPacketSize);
}
BENCHMARK(BM_RecoverOneLoss)->ArgsProduct({{10, 48}, {26, 128, 255}});

// The limits: XOR every packet into one buffer with a plain byte loop.
void BM_XorLoop(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const auto group = MakeGroup(count);
  std::vector<uint8_t> parity(kPacketSize);
  for (auto _ : state) {
    memset(parity.data(), 0, kPacketSize);
    for (const auto& packet : group)
      for (size_t i = 0; i < packet->length; ++i) parity[i] ^= packet->data[i];
    benchmark::DoNotOptimize(parity.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * count * kPacketSize);
}
BENCHMARK(BM_XorLoop)->Arg(10)->Arg(48);

// The same pass, 32 bytes at a time: what one XOR of the data can cost.
void BM_XorWide(benchmark::State& state) {
  typedef uint8_t Bytes32 __attribute__((vector_size(32)));
  const int count = static_cast<int>(state.range(0));
  const auto group = MakeGroup(count);
  alignas(32) uint8_t parity[kPacketSize];
  for (auto _ : state) {
    memset(parity, 0, kPacketSize);
    for (const auto& packet : group) {
      for (size_t i = 0; i + 32 <= kPacketSize; i += 32) {
        Bytes32 a, b;
        memcpy(&a, parity + i, 32);
        memcpy(&b, packet->data + i, 32);
        a ^= b;
        memcpy(parity + i, &a, 32);
      }
      for (size_t i = kPacketSize / 32 * 32; i < kPacketSize; ++i) parity[i] ^= packet->data[i];
    }
    benchmark::DoNotOptimize(parity);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * count * kPacketSize);
}
BENCHMARK(BM_XorWide)->Arg(10)->Arg(48);

void BM_Memcpy(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const auto group = MakeGroup(count);
  std::vector<uint8_t> copies(count * kPacketSize);
  for (auto _ : state) {
    size_t offset = 0;
    for (const auto& packet : group) {
      memcpy(&copies[offset], packet->data, packet->length);
      offset += packet->length;
    }
    benchmark::DoNotOptimize(copies.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * count * kPacketSize);
}
BENCHMARK(BM_Memcpy)->Arg(10)->Arg(48);

}  // namespace

BENCHMARK_MAIN();
