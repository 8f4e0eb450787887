// FEC encoding and recovery on groups of 10 and 48 packets of 1200 bytes, at
// FEC rates 26, 128 and 255 (of 256). Encoding is measured on the bytes it
// really XORs or copies (every FEC packet covers several media packets; the
// row prints that work per FEC packet), so that its bytes per second compare
// with the floors on the same kind of work: XOR of every packet into one
// buffer 32 bytes at a time, and memcpy of every packet. A scalar byte-by-byte
// XOR loop stands beside them as what a naive loop gets, not as a limit.
// A paired row times an encoding and the wide XOR in turns, for their ratio;
// another times a plain copy of every payload into packet buffers of its own
// (what the highest rate must write) against the same XOR.
// Allocations: none per group in any encoding or floor row (the engine
// reuses its FEC buffers, 48 of 1500 bytes; the XOR writes one 1200-byte
// buffer, the copies one buffer per packet, all made before timing).
// Recovery throughput counts the media bytes of a group.
#include <benchmark/benchmark.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <string>
#include <vector>

#include "libqvrtc/src/forward_error_correction.h"
#include "libqvrtc/src/forward_error_correction_internal.h"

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

// Payload bytes one encoding of a group copies or XORs: every FEC packet
// takes each media packet its mask row covers.
size_t EncodeWork(int count, uint8_t rate, size_t* fec_packets) {
  const size_t num_fec = ForwardErrorCorrection::NumFecPackets(count, rate);
  qvrtc::internal::PacketMaskTable table(qvrtc::kFecMaskRandom, count);
  std::vector<uint8_t> masks(num_fec * qvrtc::internal::kUlpfecPacketMaskSizeLBitSet);
  qvrtc::internal::GeneratePacketMasks(count, num_fec, 0, false, &table, masks.data());
  size_t covered = 0;
  for (uint8_t byte : masks) covered += __builtin_popcount(byte);
  *fec_packets = num_fec;
  return covered * (kPacketSize - 12);
}

void BM_EncodeFec(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const uint8_t rate = static_cast<uint8_t>(state.range(1));
  const auto group = MakeGroup(count);
  auto fec = ForwardErrorCorrection::CreateFlexfec(kSsrc + 1, kSsrc);
  ForwardErrorCorrection::FecPacketList out;
  size_t num_fec = 0;
  const size_t work = EncodeWork(count, rate, &num_fec);
  for (auto _ : state) {
    out.clear();
    fec->EncodeFec(group, rate, 0, false, qvrtc::kFecMaskRandom, &out);
    benchmark::DoNotOptimize(out.back()->data[20]);
  }
  if (out.size() != num_fec) state.SkipWithError("unexpected FEC packet count");
  state.counters["fec_packets"] = static_cast<double>(out.size());
  state.counters["bytes_per_fec_packet"] = static_cast<double>(work) / num_fec;
  state.SetBytesProcessed(state.iterations() * work);
}
BENCHMARK(BM_EncodeFec)->ArgsProduct({{10, 48}, {26, 128, 255}});

// One loss per group: every FEC packet arrives with all media packets but the
// first, into a fresh receiver.
void BM_RecoverOneLoss(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const uint8_t rate = static_cast<uint8_t>(state.range(1));
  const auto group = MakeGroup(count);
  auto encoder = ForwardErrorCorrection::CreateFlexfec(kSsrc + 1, kSsrc);
  ForwardErrorCorrection::FecPacketList out;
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

// A scalar byte-by-byte XOR of every packet into one buffer: what a naive
// loop gets (the compiler is kept from widening it), not a limit.
__attribute__((optimize("no-tree-vectorize"))) void BM_XorByteLoop(benchmark::State& state) {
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
BENCHMARK(BM_XorByteLoop)->Arg(10)->Arg(48);

// The floor: the same pass, 32 bytes at a time.
__attribute__((noinline)) void XorWide(const ForwardErrorCorrection::PacketList& group,
                                       uint8_t* parity) {
  typedef uint8_t Bytes32 __attribute__((vector_size(32)));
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

void BM_XorWide(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const auto group = MakeGroup(count);
  alignas(32) uint8_t parity[kPacketSize];
  for (auto _ : state) XorWide(group, parity);
  state.SetBytesProcessed(state.iterations() * count * kPacketSize);
}
BENCHMARK(BM_XorWide)->Arg(10)->Arg(48);

// An encoding and the wide XOR of the same group taken in turns, each timed
// on its own, so that both meet the same load on a shared machine: rows run
// seconds apart see different loads, and their ratio wanders by a fifth.
// `vs_xor_wide` is the encoding's bytes per second (the bytes it copies or
// XORs) over the wide XOR's, from the median time of each.
// Times `work` and the wide XOR of `group` in turns and reports the median
// of each as `<name>_ns` and `xor_wide_ns`, and `vs_xor_wide`: the work's
// bytes (`work_bytes`) per second over the wide XOR's.
template <class Work>
void PairWithXorWide(benchmark::State& state, const ForwardErrorCorrection::PacketList& group,
                     size_t work_bytes, const std::string& name, Work work) {
  alignas(32) uint8_t parity[kPacketSize];
  std::vector<int64_t> work_ns, xor_ns;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    work();
    const auto t1 = Clock::now();
    XorWide(group, parity);
    const auto t2 = Clock::now();
    work_ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
    xor_ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t2 - t1).count());
  }
  auto median = [](std::vector<int64_t>& v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return static_cast<double>(v[v.size() / 2]);
  };
  const double own = median(work_ns), wide = median(xor_ns);
  state.counters[name + "_ns"] = own;
  state.counters["xor_wide_ns"] = wide;
  state.counters["vs_xor_wide"] = (static_cast<double>(work_bytes) / own) /
                                  (static_cast<double>(group.size() * kPacketSize) / wide);
}

void BM_EncodeFecVsXorWide(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const uint8_t rate = static_cast<uint8_t>(state.range(1));
  const auto group = MakeGroup(count);
  auto fec = ForwardErrorCorrection::CreateFlexfec(kSsrc + 1, kSsrc);
  ForwardErrorCorrection::FecPacketList out;
  size_t num_fec = 0;
  const size_t work = EncodeWork(count, rate, &num_fec);
  PairWithXorWide(state, group, work, "encode", [&] {
    out.clear();
    fec->EncodeFec(group, rate, 0, false, qvrtc::kFecMaskRandom, &out);
    benchmark::DoNotOptimize(out.back()->data[20]);
  });
  if (out.size() != num_fec) state.SkipWithError("unexpected FEC packet count");
}
BENCHMARK(BM_EncodeFecVsXorWide)->ArgsProduct({{48}, {26, 128, 255}});

// The floor of an encoding at rate 255 with 48 packets, where every FEC
// packet covers one media packet: each payload copied into a packet buffer of
// its own (as the engine's output is), paired with the wide XOR like the row
// above. `vs_xor_wide` on the same bytes as the encoding counts.
void BM_CopyVsXorWide(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const auto group = MakeGroup(count);
  std::vector<Packet> copies(count);
  PairWithXorWide(state, group, count * (kPacketSize - 12), "copy", [&] {
    size_t i = 0;
    for (const auto& packet : group) {
      memcpy(&copies[i].data[24], &packet->data[12], packet->length - 12);
      copies[i++].length = packet->length + 12;
    }
    benchmark::ClobberMemory();
  });
}
BENCHMARK(BM_CopyVsXorWide)->Arg(48);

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
