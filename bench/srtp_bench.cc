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
#include "srtp_bench_packet.h"

namespace {

using srtp_bench::kRtpSize;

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
  std::vector<uint8_t> packet = srtp_bench::MakePacket(state.thread_index(), CMoxSrtp::kTagLength);
  for (auto _ : state) {
    srtp_bench::NextSequence(state.thread_index(), packet);
    int len = kRtpSize;
    if (srtp.kx_srtpProtect(packet.data(), &len, packet.size()) != 0)
      state.SkipWithError("protect");
    if (srtp.kx_srtpUnProtect(packet.data(), &len) != 0) state.SkipWithError("unprotect");
    benchmark::DoNotOptimize(packet.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRtpSize);
}
BENCHMARK(BM_ProtectUnprotect)->Name("srtp/cmoxsrtp/1200")->UseRealTime();
BENCHMARK(BM_ProtectUnprotect)->Name("srtp/cmoxsrtp/1200")->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
