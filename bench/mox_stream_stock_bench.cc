// The peer of bench_mox_stream: the same datagrams (9-byte head, RTP) sent
// and received by hand on two loopback sockets with stock libsrtp2 (its own
// replay database and packet index; one context per direction). A send is a
// copy behind the head, srtp_protect and sendto; a receive is recvfrom with
// the source compared, srtp_unprotect and the head read. Two receive forms:
// one recvfrom per packet, and recvfrom until the socket is empty as the
// session client's link reads (the same socket calls).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <srtp2/srtp.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "mox_stream_bench_packet.h"

namespace {

using mox_stream_bench::kClient;
using mox_stream_bench::kRoom;

constexpr size_t kHead = 9;

struct Peer {
  Peer() {
    srtp_init();
    unsigned char key[30];
    for (int i = 0; i < 30; ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
    for (srtp_t* s : {&protect, &unprotect}) {
      srtp_policy_t policy;
      memset(&policy, 0, sizeof(policy));
      srtp_crypto_policy_set_rtp_default(&policy.rtp);
      srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
      policy.ssrc.type = s == &protect ? ssrc_any_outbound : ssrc_any_inbound;
      policy.key = key;
      policy.window_size = 128;
      policy.allow_repeat_tx = 1;
      if (srtp_create(s, &policy) != srtp_err_status_ok) return;
    }
    sender = mox_stream_bench::BoundSocket(0);
    receiver = mox_stream_bench::BoundSocket(0);
    socklen_t length = sizeof(from_sender);
    getsockname(sender, reinterpret_cast<sockaddr*>(&from_sender), &length);
    length = sizeof(to_receiver);
    getsockname(receiver, reinterpret_cast<sockaddr*>(&to_receiver), &length);
    ready = sender >= 0 && receiver >= 0;
  }

  void Send(const uint8_t* rtp, int length, int data_type, bool srtp) {
    const uint32_t room = htonl(kRoom), client = htonl(kClient);
    memcpy(out, &room, 4);
    memcpy(out + 4, &client, 4);
    out[8] = static_cast<uint8_t>((1 << 5) | (1 << 3) | data_type);
    memcpy(out + kHead, rtp, static_cast<size_t>(length));
    if (srtp && srtp_protect(protect, out + kHead, &length) != srtp_err_status_ok) return;
    sendto(sender, out, kHead + static_cast<size_t>(length), 0,
           reinterpret_cast<const sockaddr*>(&to_receiver), sizeof(to_receiver));
  }

  // Up to `reads` recvfrom calls, stopping at an empty socket.
  void Receive(int reads, bool srtp) {
    for (int i = 0; i < reads; ++i) {
      sockaddr_storage from{};
      socklen_t from_length = sizeof(from);
      const ssize_t n = recvfrom(receiver, in, sizeof(in), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_length);
      if (n < 0) return;
      const auto* a = reinterpret_cast<const sockaddr_in*>(&from);
      if (n <= static_cast<ssize_t>(kHead) || a->sin_port != from_sender.sin_port ||
          a->sin_addr.s_addr != from_sender.sin_addr.s_addr) {
        continue;
      }
      int length = static_cast<int>(n - kHead);
      if (srtp && srtp_unprotect(unprotect, in + kHead, &length) != srtp_err_status_ok) continue;
      uint32_t client;
      memcpy(&client, in + 4, 4);
      if (ntohl(client) == kClient && ((in[8] >> 3) & 3) == 1) {
        ++packets;
        bytes += static_cast<uint64_t>(length);
      }
    }
  }

  srtp_t protect = nullptr;
  srtp_t unprotect = nullptr;
  int sender = -1;
  int receiver = -1;
  sockaddr_in from_sender{};
  sockaddr_in to_receiver{};
  bool ready = false;
  uint8_t out[2048] = {};
  uint8_t in[2048] = {};
  uint64_t packets = 0;
  uint64_t bytes = 0;
};

Peer& Shared() {
  static Peer* peer = new Peer();
  return *peer;
}

void BM_Step(benchmark::State& state, size_t size, int data_type, bool srtp, int reads) {
  Peer& peer = Shared();
  if (!peer.ready) {
    state.SkipWithError("setup");
    return;
  }
  const uint32_t ssrc = static_cast<uint32_t>(size << 8 | data_type << 4 | (srtp ? 1 : 0));
  std::vector<uint8_t> rtp = mox_stream_bench::MakeRtp(size, ssrc);
  const uint64_t before = peer.packets;
  for (auto _ : state) {
    mox_stream_bench::NextSequence(rtp, ssrc);
    peer.Send(rtp.data(), static_cast<int>(size), data_type, srtp);
    peer.Receive(reads, srtp);
  }
  const uint64_t expected = before + static_cast<uint64_t>(state.iterations());
  if (!mox_stream_bench::Settle(
          peer.receiver, [&] { return peer.packets >= expected; },
          [&] { peer.Receive(100, srtp); })) {
    state.SkipWithError("a packet did not arrive");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// 100: the link's bound; it stops at the first empty read.
BENCHMARK_CAPTURE(BM_Step, video_srtp_drain, 1200, 0, true, 100)->Name("step/srtp/video1200");
BENCHMARK_CAPTURE(BM_Step, audio_srtp_drain, 172, 2, true, 100)->Name("step/srtp/audio172");
BENCHMARK_CAPTURE(BM_Step, video_plain_drain, 1200, 0, false, 100)->Name("step/plain/video1200");
BENCHMARK_CAPTURE(BM_Step, audio_plain_drain, 172, 2, false, 100)->Name("step/plain/audio172");
BENCHMARK_CAPTURE(BM_Step, video_srtp_one, 1200, 0, true, 1)->Name("step1/srtp/video1200");
BENCHMARK_CAPTURE(BM_Step, audio_srtp_one, 172, 2, true, 1)->Name("step1/srtp/audio172");
BENCHMARK_CAPTURE(BM_Step, video_plain_one, 1200, 0, false, 1)->Name("step1/plain/video1200");
BENCHMARK_CAPTURE(BM_Step, audio_plain_one, 172, 2, false, 1)->Name("step1/plain/audio172");

}  // namespace

BENCHMARK_MAIN();
