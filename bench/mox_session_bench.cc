// A conference session's media steps through the public Mox* API, each
// beside the transport work it wraps, on one session in a room of the
// loopback conference service (in this process, SRTP off so that both sides
// do the same work):
// - MoxInputVideoData of 60 s of 1080p30 from libx264 (bench/x264_1080p.h):
//   the packer, the send stream's binding and qvrtc_input_data into its
//   source channel; beside the same packer handing its packets to
//   qvrtc_input_data of a bare source channel. The runtime loop is drained
//   every 8 frames outside the timing (its input queue stays below its
//   limit); compare the CPU column (the calling thread).
// - A received datagram (9-byte head and RTP) through the conference receive
//   stream's RecvMsgHandle, the subscribed client's receive and play channels
//   and the manager's data event to the host's data callback; beside
//   qvrtc_input_data into a receive channel (in a receive transport group,
//   as the session's are; and without one) with a play channel whose output
//   callback counts, on the 60 s 1080p RTP capture (bench/rtp_capture.h),
//   with the play channels' jitter timing off, until the last packet came out
//   (the loop drained every 1024 datagrams); compare the CPU column, the
//   whole process's (the work runs on the runtime loop), as the wall time
//   follows the machine's load.
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/rtp_capture.h"
#include "bench/x264_1080p.h"
#include "libmox/src/mox_gold_info.h"
#include "libmox/src/mox_log.h"
#include "libmox/src/mox_manager.h"
#include "libmox/src/mox_streams.h"
#include "libmox/src/mox_sys_tsm.h"
#include "libqvrtc/src/qvrtc_thread.h"
#include "mox_client.h"
#include "qvrtc.h"
#include "tests/mox_peer/conference_peer.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kRoom = 77;
constexpr uint32_t kClient = 101;
// The remote client whose video the receive bench feeds.
constexpr uint32_t kSender = 102;
constexpr int kFps = 30;
constexpr size_t kDrainFrames = 8;
constexpr size_t kDrainDatagrams = 1024;

void Drain() {
  qvrtc::main_loop()->wait(qvutils::Function([] {}));
}

std::string MediaHeader() {
  std::string h(kMoxMediaHeaderSize, '\0');
  memcpy(&h[0], "IMQZ", 4);
  h[4] = 0x02;
  h[5] = 0x01;
  h[8] = 4;      // RTP
  h[11] = 0x01;  // H.264 (0x100)
  h[12] = 0x02;  // Opus (0x3002)
  h[13] = 0x30;
  return h;
}

// One client in a room of the loopback service, ready for media.
class Session {
 public:
  Session() : peer_(Config()) {
    mox::SetLogLevel(MOX_LOG_LEVEL_ERROR);
    if (!peer_.ok()) return;
    SMoxClientInfo_VC info;
    memset(&info, 0, sizeof(info));
    info.m_iRoomId = kRoom;
    info.m_uClientId = kClient;
    snprintf(info.m_szCustomId, sizeof(info.m_szCustomId), "bench");
    info.m_iAuthType = 100;
    info.m_iCltType = 203;
    info.m_iStsPort = peer_.dispatcher_port();
    snprintf(info.m_szStsAddr, sizeof(info.m_szStsAddr), "127.0.0.1");
    info.m_cAudioType = 2;
    snprintf(info.m_szPublicKey, sizeof(info.m_szPublicKey), "%s",
             peer_.public_key_base64().c_str());
    info.m_iPublicKeyVersion = peer_.key_version();
    info.m_pUser = this;
    info.m_pMsgCb = &Session::Msg;
    info.m_pDataCb = &Session::Data;
    handle_ = MoxCreate();
    MoxEnterRoom(handle_, &info);
    MoxSetSendTransportBitrate(handle_, MOX_SUB_STREAM_MAIN_VIDEO, 8000000);
    MoxLocalVideo(handle_, MOX_SUB_STREAM_MAIN_VIDEO);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ready_ && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Session() {
    if (handle_ > 0) {
      MoxExitRoom(handle_, 0);
      MoxRelease(handle_);
    }
  }

  bool ready() const { return ready_; }
  int32_t handle() const { return handle_; }
  std::atomic<uint64_t>& video() { return video_; }

 private:
  static mox_peer::ConferenceConfig Config() {
    mox_peer::ConferenceConfig config;
    config.srtp = 0;
    return config;
  }
  static void Msg(MOX_CLIENT_EVENT_TYPE type, int32_t code, uint8_t*, uint32_t, void* user) {
    auto* self = static_cast<Session*>(user);
    if (type == MOX_CLIENT_EVENT_NOTIFY && code == MOX_MSG_READY) {
      // The header goes in from inside this callback.
      std::string header = MediaHeader();
      MoxInputData(self->handle_, reinterpret_cast<uint8_t*>(header.data()), kMoxMediaHeaderSize, 0,
                   MOX_CLIENT_STREAM_HEADER);
      self->ready_ = true;
    }
  }
  static void Data(MOX_CLIENT_DATA_TYPE type, uint8_t*, uint32_t, uint32_t, void* user) {
    if (type == MOX_CLIENT_DATA_VIDEO) ++static_cast<Session*>(user)->video_;
  }

  mox_peer::ConferencePeer peer_;
  int32_t handle_ = 0;
  std::atomic<bool> ready_{false};
  std::atomic<uint64_t> video_{0};
};

Session& TheSession() {
  static Session session;
  return session;
}

// ------------------------------------------------------------ sending

// Each access unit of the clip as a video input, the loop drained every
// kDrainFrames units and at the end outside the timing.
void FeedClip(benchmark::State& state, const std::vector<Bytes>& units,
              const std::function<void(SMoxInputVideoData&)>& input) {
  for (size_t i = 0; i < units.size(); ++i) {
    SMoxInputVideoData v{MOX_CLIENT_STREAM_VIDEO, const_cast<uint8_t*>(units[i].data()),
                         static_cast<uint32_t>(units[i].size()),
                         static_cast<uint32_t>(i * 1000 / kFps), 0};
    input(v);
    if (i % kDrainFrames == kDrainFrames - 1 || i + 1 == units.size()) {
      state.PauseTiming();
      Drain();
      state.ResumeTiming();
    }
  }
}

void BM_MoxInputVideoData(benchmark::State& state) {
  const std::vector<Bytes>& units = bench::X264Units1080p();
  Session& session = TheSession();
  if (units.empty() || !session.ready()) {
    state.SkipWithError(units.empty() ? "no stream (ffmpeg with libx264)" : "no session");
    return;
  }
  const unsigned long long drops = qvrtc_get_input_drops();
  for (auto _ : state) {
    FeedClip(state, units, [&](SMoxInputVideoData& v) { MoxInputVideoData(session.handle(), &v); });
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * units.size()));
  state.counters["input_drops"] = static_cast<double>(qvrtc_get_input_drops() - drops);
}

struct SourceFeed {
  int source = 0;
  uint64_t packets = 0;
};

void ToSource(unsigned char* data, unsigned length, int, unsigned, unsigned, unsigned, void* user) {
  auto* feed = static_cast<SourceFeed*>(user);
  ++feed->packets;
  qvrtc_input_data(feed->source, QV_DATA_VIDEO_RTP, reinterpret_cast<const char*>(data),
                   static_cast<int>(length));
}

void BM_PackerAndInputData(benchmark::State& state) {
  const std::vector<Bytes>& units = bench::X264Units1080p();
  if (units.empty()) {
    state.SkipWithError("no stream (ffmpeg with libx264)");
    return;
  }
  mox::SetLogLevel(MOX_LOG_LEVEL_ERROR);
  const unsigned long long drops = qvrtc_get_input_drops();
  SourceFeed feed;
  feed.source = qvrtc_create_source_channel();
  const std::string header = MediaHeader();
  for (auto _ : state) {
    CMoxSysTsm tsm(&feed);
    tsm.Init(reinterpret_cast<const uint8_t*>(header.data()), kMoxMediaHeaderSize, 2, &ToSource,
             kMoxStreamRoleMain, 0);
    FeedClip(state, units, [&](SMoxInputVideoData& v) { tsm.InputVideoData(v); });
  }
  qvrtc_destroy_channel(feed.source);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * units.size()));
  state.counters["packets"] = static_cast<double>(feed.packets) / state.iterations();
  state.counters["input_drops"] = static_cast<double>(qvrtc_get_input_drops() - drops);
}

// ------------------------------------------------------------ receiving

// The capture as datagrams of the relay: command 1 (RTP), role 1, video.
const std::vector<Bytes>& Datagrams() {
  static const std::vector<Bytes> datagrams = [] {
    std::vector<Bytes> out;
    for (const Bytes& rtp : bench::Rtp1080pCapture()) {
      Bytes d(9 + rtp.size());
      const uint32_t words[2] = {kRoom, kSender};
      for (int w = 0; w < 2; ++w) {
        for (int b = 0; b < 4; ++b) d[4 * w + b] = static_cast<uint8_t>(words[w] >> (24 - 8 * b));
      }
      d[8] = static_cast<uint8_t>(1 << 5 | 1 << 3 | QV_DATA_VIDEO_RTP);
      memcpy(d.data() + 9, rtp.data(), rtp.size());
      out.push_back(std::move(d));
    }
    return out;
  }();
  return datagrams;
}

void BM_DatagramToDataCallback(benchmark::State& state) {
  Session& session = TheSession();
  if (!session.ready()) {
    state.SkipWithError("no session");
    return;
  }
  std::vector<Bytes> datagrams = Datagrams();
  qvrtc_open_jitter_buffer(0);
  const std::shared_ptr<CMoxManager> manager =
      CMoxGoldInfo::Instance().GetMoxManager(session.handle());
  const std::shared_ptr<CMoxRvStream> stream = manager ? manager->RecvStream() : nullptr;
  if (!stream) {
    state.SkipWithError("no receive stream");
    return;
  }
  uint32_t sender = kSender;
  uint64_t delivered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh binding: the capture's numbers start again.
    MoxSubRemoteStreams(session.handle(), &sender, 1, MOX_SUB_STREAM_MAIN_VIDEO, false);
    MoxSubRemoteStreams(session.handle(), &sender, 1, MOX_SUB_STREAM_MAIN_VIDEO, true);
    Drain();
    const uint64_t before = session.video().load();
    state.ResumeTiming();
    for (size_t i = 0; i < datagrams.size(); ++i) {
      stream->RecvMsgHandle(reinterpret_cast<char*>(datagrams[i].data()),
                            static_cast<int>(datagrams[i].size()));
      if (i % kDrainDatagrams == kDrainDatagrams - 1) Drain();
    }
    Drain();
    delivered += session.video().load() - before;
  }
  qvrtc_open_jitter_buffer(1);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * datagrams.size()));
  state.counters["callbacks"] = static_cast<double>(delivered) / state.iterations();
}

int CountPlayed(QvDataType type, const char*, int length, void* user) {
  if (type == QV_DATA_VIDEO_RTP) ++*static_cast<uint64_t*>(user);
  return length;
}

int IgnoreOutput(QvDataType, const char*, int length, void*) { return length; }

void BM_TransportReceiveToPlay(benchmark::State& state) {
  const std::vector<Bytes>& capture = bench::Rtp1080pCapture();
  qvrtc_open_jitter_buffer(0);
  // With 1, as in a session: the receive transport group sees every packet.
  const bool grouped = state.range(0) != 0;
  const int group = grouped ? qvrtc_create_recv_transport_group(1) : 0;
  uint64_t played = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const int recv = qvrtc_create_recv_channel(&IgnoreOutput, nullptr);
    const int play = qvrtc_create_play_channel(&CountPlayed, &played);
    qvrtc_play_channel_disable_neteq(play);
    qvrtc_attach(recv, play);
    if (grouped) qvrtc_attach_recv_channel_to_transport_group(group, recv);
    Drain();
    state.ResumeTiming();
    for (size_t i = 0; i < capture.size(); ++i) {
      qvrtc_input_data(recv, QV_DATA_VIDEO_RTP, reinterpret_cast<const char*>(capture[i].data()),
                       static_cast<int>(capture[i].size()));
      if (i % kDrainDatagrams == kDrainDatagrams - 1) Drain();
    }
    Drain();
    state.PauseTiming();
    if (grouped) qvrtc_detach_recv_channel_from_transport_group(group, recv);
    qvrtc_destroy_channel(play);
    qvrtc_destroy_channel(recv);
    state.ResumeTiming();
  }
  if (grouped) qvrtc_destroy_recv_transport_group(group);
  qvrtc_open_jitter_buffer(1);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * capture.size()));
  state.counters["played"] = static_cast<double>(played) / state.iterations();
}

BENCHMARK(BM_MoxInputVideoData)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackerAndInputData)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DatagramToDataCallback)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_TransportReceiveToPlay)
    ->ArgName("group")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
