// SRTP protect + unprotect of 1200-byte RTP through CMoxSrtp, as the session
// client keys it (index 0, no replay refusal), on one thread and on four
// threads sharing one object. Its peer, stock libsrtp2 with its own replay
// database, runs in a program of its own (bench_srtp_stock: the replacement
// database is process-wide); srtp_compare.sh prints the ratio.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "libmox/src/mox_gold_info.h"
#include "libmox/src/mox_srtp.h"

namespace {

constexpr size_t kRtpSize = 1200;
uint32_t next_seq[4];  // per benchmark thread

CMoxSrtp& Shared() {
  static CMoxSrtp* srtp = [] {
    CMoxGoldInfo::Instance();
    auto* s = new CMoxSrtp();
    std::string secret = "WbTBosdVUZqEb6Htqhn+m3z7wUh4RJVR8nE15GbN";
    s->Init(secret);
    return s;
  }();
  return *srtp;
}

void BM_ProtectUnprotect(benchmark::State& state) {
  CMoxSrtp& srtp = Shared();
  std::vector<uint8_t> packet(kRtpSize + CMoxSrtp::kTagLength);
  for (size_t i = 12; i < kRtpSize; ++i) packet[i] = static_cast<uint8_t>(i);
  packet[0] = 0x80;
  packet[1] = 96;
  const uint32_t ssrc = 0x1000 + static_cast<uint32_t>(state.thread_index());
  for (int b = 0; b < 4; ++b) packet[8 + b] = static_cast<uint8_t>(ssrc >> (24 - 8 * b));
  // The sequence goes on across the framework's runs of this function: a
  // standard receiver refuses a number it has seen.
  uint32_t& seq = next_seq[state.thread_index()];
  for (auto _ : state) {
    packet[2] = static_cast<uint8_t>(seq >> 8);
    packet[3] = static_cast<uint8_t>(seq);
    ++seq;
    int len = kRtpSize;
    if (srtp.kx_srtpProtect(packet.data(), &len, packet.size()) != 0) state.SkipWithError("protect");
    if (srtp.kx_srtpUnProtect(packet.data(), &len) != 0) state.SkipWithError("unprotect");
    benchmark::DoNotOptimize(packet.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRtpSize);
}
BENCHMARK(BM_ProtectUnprotect)->Name("srtp/cmoxsrtp/1200")->UseRealTime();
BENCHMARK(BM_ProtectUnprotect)->Name("srtp/cmoxsrtp/1200")->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
