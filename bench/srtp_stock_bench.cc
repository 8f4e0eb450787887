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

namespace {

constexpr size_t kRtpSize = 1200;
uint32_t next_seq[4];  // per benchmark thread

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
  std::vector<uint8_t> packet(kRtpSize + SRTP_MAX_TRAILER_LEN);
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
