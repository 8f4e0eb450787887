// The conference bridge's local hand-over per encoded frame: the media
// session's delegate call on the conference client, through the talk bridge
// and the talk session into MoxInputVideoData, beside MoxInputVideoData
// alone on the same session, in paired rounds of process CPU time. The
// client is in a room of the loopback conference service in this process
// (SRTP off, so that both sides do the same transport work); the frames are
// 60 s of 1080p30 from libx264 (bench/x264_1080p.h), the runtime loop
// drained every 8 frames in both.
//
//   bench_bridge_handover [pairs]    (default 6)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "bench/paired_rounds.h"
#include "bench/x264_1080p.h"
#include "bridge/qv_conference_client.h"
#include "libqvrtc/src/qvrtc_thread.h"
#include "mox_client.h"
#include "platform/dispatch_queue.h"
#include "qv_talk/video_talk.h"
#include "tests/mox_peer/conference_peer.h"

namespace {

constexpr int kFps = 30;
constexpr size_t kDrainFrames = 8;
constexpr double kTarget = 0.95;

void Drain() {
  qvrtc::main_loop()->wait(qvutils::Function([] {}));
}

class Ready : public QVConferenceClientDelegate {
 public:
  void moxClientDidReceivedMessage(QVConferenceClient*, int32_t code, const QVContent&) override {
    if (code != QVMOXMessageStartInputData) return;
    std::lock_guard<std::mutex> g(mu_);
    ready_ = true;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(30), [this] { return ready_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? atoi(argv[1]) : 6;
  const auto& units = bench::X264Units1080p();
  if (units.empty()) {
    fprintf(stderr, "no stream (ffmpeg with libx264)\n");
    return 1;
  }
  MoxSetMoxLogLevel(MOX_LOG_LEVEL_ERROR);
  mox_peer::ConferenceConfig config;
  config.srtp = 0;
  mox_peer::ConferencePeer peer(config);
  if (!peer.ok()) {
    fprintf(stderr, "no conference service\n");
    return 1;
  }
  platform::MainQueue::Shared()->StartThread();
  auto client = QVConferenceClient::create();
  auto ready = std::make_shared<Ready>();
  client->setDelegate(ready);
  auto join = std::make_shared<QVRTCJoinParam>();
  join->m_iRoomId = 77;
  join->m_uClientId = 101;
  join->m_szCustomId = "bench";
  join->m_iAuthType = 100;
  join->m_iCltType = 203;
  join->m_szStsAddr = "127.0.0.1";
  join->m_iStsPort = peer.dispatcher_port();
  const std::string key = peer.public_key_base64();
  join->m_szPublicKey = std::vector<uint8_t>(key.begin(), key.end());
  join->m_iPublicKeyVersion = static_cast<int32_t>(peer.key_version());
  if (client->enterRoom(join) != 0 || !ready->Wait()) {
    fprintf(stderr, "not in the room\n");
    return 1;
  }
  auto talk = client->videoTalk();
  talk->setSendTransportBitrate(MOX_SUB_STREAM_MAIN_VIDEO, 8000000);
  talk->syncVideoStreamState(MOX_SUB_STREAM_MAIN_VIDEO);
  const int32_t handle = talk->session().handle();

  // The frames as the media session hands them over.
  std::vector<std::shared_ptr<const std::vector<uint8_t>>> frames;
  for (const auto& u : units) frames.push_back(std::make_shared<const std::vector<uint8_t>>(u));

  auto bridge = [&] {
    for (size_t i = 0; i < frames.size(); ++i) {
      client->mediaSessionDidReceivedEncodedData(nullptr, frames[i],
                                                 static_cast<int64_t>(i * 1000 / kFps), 2);
      if (i % kDrainFrames == kDrainFrames - 1) Drain();
    }
    Drain();
  };
  auto direct = [&] {
    for (size_t i = 0; i < units.size(); ++i) {
      SMoxInputVideoData v{MOX_CLIENT_STREAM_VIDEO, const_cast<uint8_t*>(units[i].data()),
                           static_cast<uint32_t>(units[i].size()),
                           static_cast<uint32_t>(i * 1000 / kFps), 0};
      MoxInputVideoData(handle, &v);
      if (i % kDrainFrames == kDrainFrames - 1) Drain();
    }
    Drain();
  };
  const double median = qv_bench::PairedRounds("bridge hand-over vs MoxInputVideoData", pairs,
                                               kTarget, bridge, direct);
  talk.reset();
  client->exitRoom();
  client->operationQueue()->Sync([] {});
  platform::MainQueue::Shared()->StopThread();
  return median >= kTarget ? 0 : 1;
}
