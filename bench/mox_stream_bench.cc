// A media stream's send and receive step on the loopback: the send stream's
// OutData (head, copy, SRTP protect, sendto) and the conference receive
// stream's link (recvfrom until the socket is empty, the source check)
// through RecvMsgHandle (keep-alive, SRTP unprotect, routing by client and
// role) into the client's binding. Video RTP of 1200 bytes and audio RTP of
// 172, with SRTP and, to show the streams' own share, without. Its peer, raw
// libsrtp2 with the same socket calls, runs in a program of its own
// (bench_mox_stream_stock: the session client replaces libsrtp2's replay
// database for the whole process); mox_stream_compare.sh prints the ratios.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libmox/src/mox_gold_info.h"
#include "libmox/src/mox_log.h"
#include "libmox/src/mox_net_base.h"
#include "libmox/src/mox_srtp.h"
#include "libmox/src/mox_streams.h"
#include "mox_stream_bench_packet.h"

namespace {

using mox_stream_bench::kClient;
using mox_stream_bench::kRoom;

class BenchManager : public CMoxStreamManager {
 public:
  bool StreamsRunning() override { return true; }
  CMoxSrtp* GetSrtp() override { return &srtp; }
  std::shared_ptr<CMoxAudioMixer> GetAudioMixer() override { return nullptr; }
  static void Sink(MoxEvent*, void*) {}

  CMoxSrtp srtp;
};

// Takes what the stream routes to it and counts it, as cheaply as a binding
// can.
class CountingQos : public CMoxQos {
 public:
  int Init(CMoxQosConfig& config) override {
    m_oConfig = config;
    m_eRole = config.m_eRole;
    m_bIsActive = true;
    return 0;
  }
  int Start() override { return 0; }
  int Stop() override {
    m_bIsActive = false;
    return 0;
  }
  int InputData(unsigned char*, unsigned length, unsigned) override {
    packets.fetch_add(1, std::memory_order_relaxed);
    bytes.fetch_add(length, std::memory_order_relaxed);
    return 0;
  }
  int GetStatInfo(MOX_DATA_TYPE, SMoxStat&, unsigned) override { return 0; }
  void SetSubStatus(MOX_SUB_STREAM_TYPE sub_stream, int role_type) override {
    if (sub_stream == MOX_SUB_STREAM_AUDIO) {
      audio_role = role_type;
    } else {
      m_iVideoRoleType = role_type;
    }
  }
  int GetSubStatus(MOX_SUB_STREAM_TYPE sub_stream) override {
    return sub_stream == MOX_SUB_STREAM_AUDIO ? audio_role : m_iVideoRoleType;
  }
  bool HaveSub() override { return m_iVideoRoleType != -1 || audio_role != -1; }

  std::atomic<uint64_t> packets{0};
  std::atomic<uint64_t> bytes{0};
  int audio_role = -1;
};

uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t length = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  return ntohs(a.sin_port);
}

// A send stream and a conference receive stream that meet on the loopback
// without a server between them: the receive stream takes its "server" to be
// a port the bench holds, and the send stream's socket is then swapped for
// one bound at that port, so that what it sends passes the receive link's
// source check.
class Pair {
 public:
  Pair() {
    mox::SetLogLevel(MOX_LOG_LEVEL_ERROR);
    std::string secret = mox_stream_bench::kSecret;
    if (manager_.srtp.Init(secret) != 0) return;
    const int hold = mox_stream_bench::BoundSocket(0);
    const uint16_t server_port = LocalPort(hold);

    recv_ = std::make_unique<CMoxCfeRvStream>(Info(server_port), nullptr);
    recv_->SetQosFactory([this](eMoxQosType) {
      client_qos_ = std::make_shared<CountingQos>();
      return client_qos_;
    });
    recv_->Init();
    recv_->ReSetQos(MOX_QOS_TYPE_QVRTC);
    recv_->AddRecvQos(kClient, MOX_SUB_STREAM_MAIN_VIDEO);
    recv_->AddRecvQos(kClient, MOX_SUB_STREAM_AUDIO);
    recv_fd_ = recv_->Net()->Socket();

    send_ = std::make_unique<CMoxSdStream>(Info(LocalPort(recv_fd_)), nullptr);
    send_->SetQosFactory([](eMoxQosType) { return std::make_shared<CountingQos>(); });
    send_->Init();
    close(hold);
    const int as_server = mox_stream_bench::BoundSocket(server_port);
    if (as_server < 0 || dup2(as_server, send_->Net()->Socket()) < 0) return;
    close(as_server);
    char drain[2048];
    while (recv(recv_fd_, drain, sizeof(drain), MSG_DONTWAIT) > 0) {
    }
    ready_ = true;
  }
  ~Pair() {
    send_.reset();
    recv_.reset();
  }

  bool ready() const { return ready_ && client_qos_ != nullptr; }
  uint64_t received() const { return client_qos_->packets.load(); }

  bool Settle(uint64_t expected) {
    return mox_stream_bench::Settle(
        recv_fd_, [&] { return received() >= expected; },
        [&] { recv_->Net()->RecvMessage(recv_fd_); });
  }

  // One packet out of the send stream and into the client's binding.
  void Step(uint8_t* rtp, unsigned length, int data_type) {
    send_->OutData(data_type, 1, 1, rtp, length, kClient);
    recv_->Net()->RecvMessage(recv_fd_);
  }

 private:
  SMoxUdpInfo Info(uint16_t port) {
    SMoxUdpInfo info;
    info.m_sStreamPort = port;
    info.m_uRoomId = kRoom;
    info.m_uClientId = kClient;
    info.m_fEventCb = &BenchManager::Sink;
    info.m_pManager = &manager_;
    info.m_strStreamAddr = "127.0.0.1";
    return info;
  }

  BenchManager manager_;
  std::unique_ptr<CMoxCfeRvStream> recv_;
  std::unique_ptr<CMoxSdStream> send_;
  std::shared_ptr<CountingQos> client_qos_;
  int recv_fd_ = -1;
  bool ready_ = false;
};

Pair& Shared() {
  static Pair* pair = new Pair();
  return *pair;
}

void BM_Step(benchmark::State& state, size_t size, int data_type, bool srtp) {
  CMoxGoldInfo::Instance().m_szSrtp = srtp ? 1 : 0;
  Pair& pair = Shared();
  if (!pair.ready()) {
    state.SkipWithError("setup");
    return;
  }
  const uint32_t ssrc = static_cast<uint32_t>(size << 8 | data_type << 4 | (srtp ? 1 : 0));
  std::vector<uint8_t> rtp = mox_stream_bench::MakeRtp(size, ssrc);
  const uint64_t before = pair.received();
  for (auto _ : state) {
    mox_stream_bench::NextSequence(rtp, ssrc);
    pair.Step(rtp.data(), static_cast<unsigned>(size), data_type);
  }
  const uint64_t expected = before + static_cast<uint64_t>(state.iterations());
  if (!pair.Settle(expected)) {
    state.SkipWithError("a packet did not reach the binding");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

BENCHMARK_CAPTURE(BM_Step, video_srtp, 1200, 0, true)->Name("step/srtp/video1200");
BENCHMARK_CAPTURE(BM_Step, audio_srtp, 172, 2, true)->Name("step/srtp/audio172");
BENCHMARK_CAPTURE(BM_Step, video_plain, 1200, 0, false)->Name("step/plain/video1200");
BENCHMARK_CAPTURE(BM_Step, audio_plain, 172, 2, false)->Name("step/plain/audio172");

}  // namespace

BENCHMARK_MAIN();
