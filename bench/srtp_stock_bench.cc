// The peer of bench_srtp: raw srtp_protect and srtp_unprotect of stock
// libsrtp2 (its own replay database and packet index) on the same 1200-byte
// RTP, one context per direction as CMoxSrtp keeps them, each behind a lock
// for the four-thread run (libsrtp2 contexts are not thread-safe).
#include <benchmark/benchmark.h>
#include <srtp2/srtp.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "srtp_bench_packet.h"

namespace {

using srtp_bench::kRtpSize;

struct Contexts {
  srtp_t protect = nullptr;
  srtp_t unprotect = nullptr;
  std::mutex protect_lock;
  std::mutex unprotect_lock;
};

Contexts& Shared() {
  static Contexts* c = [] {
    srtp_init();
    auto* ctx = new Contexts();
    unsigned char key[30];
    for (int i = 0; i < 30; ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
    for (srtp_t* s : {&ctx->protect, &ctx->unprotect}) {
      srtp_policy_t policy;
      memset(&policy, 0, sizeof(policy));
      srtp_crypto_policy_set_rtp_default(&policy.rtp);
      srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
      policy.ssrc.type = s == &ctx->protect ? ssrc_any_outbound : ssrc_any_inbound;
      policy.key = key;
      policy.window_size = 128;
      policy.allow_repeat_tx = 1;
      srtp_create(s, &policy);
    }
    return ctx;
  }();
  return *c;
}

void BM_ProtectUnprotect(benchmark::State& state) {
  Contexts& ctx = Shared();
  std::vector<uint8_t> packet = srtp_bench::MakePacket(state.thread_index(), SRTP_MAX_TRAILER_LEN);
  for (auto _ : state) {
    srtp_bench::NextSequence(state.thread_index(), packet);
    int len = kRtpSize;
    {
      std::lock_guard<std::mutex> lock(ctx.protect_lock);
      if (srtp_protect(ctx.protect, packet.data(), &len) != srtp_err_status_ok) {
        state.SkipWithError("protect");
      }
    }
    {
      std::lock_guard<std::mutex> lock(ctx.unprotect_lock);
      if (srtp_unprotect(ctx.unprotect, packet.data(), &len) != srtp_err_status_ok) {
        state.SkipWithError("unprotect");
      }
    }
    benchmark::DoNotOptimize(packet.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRtpSize);
}
BENCHMARK(BM_ProtectUnprotect)->Name("srtp/libsrtp2/1200")->UseRealTime();
BENCHMARK(BM_ProtectUnprotect)->Name("srtp/libsrtp2/1200")->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
