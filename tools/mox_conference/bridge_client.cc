/*
 * Runs one conference client through its rounds in a room and reports what it received of the
 * other party. RunBridgeClient sets the process-wide switches (log, camera, tone, codec, queue
 * thread) first, then creates the client and gives it a Watcher. The Watcher's callbacks only
 * count events in atomics and attach a view to the other's video; the round loop polls those
 * counts to decide when the call began and when it ends. The counts run on across rounds, so each
 * round compares them with values noted before its entry.
 */
#include "tools/mox_conference/bridge_client.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "bridge/qv_conference_client.h"
#include "bridge/qv_video_talk.h"
#include "platform/capture.h"
#include "platform/dispatch_queue.h"
#include "platform/display_layer.h"
#include "platform/microphone.h"
#include "qv_talk/video_talk.h"

namespace qv::tools {
namespace {

// Added to the duration before a round without a call is given up: with the default 20 s, that is
// 80 s after entry.
constexpr auto kJoinAllowance = std::chrono::seconds(60);

// CPU time of all threads of the process, in seconds; only the difference between two readings is
// used.
double CpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// What the client hears from its conference client.
class Watcher : public QVConferenceClientDelegate {
 public:
  explicit Watcher(uint32_t own) : own_(own) {}
  void moxClientDidReceivedError(QVConferenceClient*, int32_t code) override {
    ++errors;
    fprintf(stderr, "bridge client: error %d\n", code);
  }
  void moxClientDidReceivedMessage(QVConferenceClient* client, int32_t code,
                                   const QVContent& content) override {
    // Counted ahead of the start check below: in round 2 a proper order gives joined=2 against
    // started=1, while a start that comes first finds 1 against 1 and is an order error.
    if (code == QVMOXMessageJoinRoomOK) ++joined;
    if (code == QVMOXMessageStartInputData) {
      // Encoding starts on (0, 1) only after the entry completed (0, 21).
      if (joined.load() <= started.load()) ++order_errors;
      ++started;
    }
    if (code == QVMOXMessageClientVolume || code == QVMOXMessageVolumeInfo) ++volumes;
    if (code == QVMOXMessagePeerEnteredRoom) {
      // Content of another alternative, or an object of another type, leaves info null and the
      // message is ignored.
      auto object = std::get_if<std::shared_ptr<const QVObject>>(&content);
      auto info =
          object ? std::dynamic_pointer_cast<const QVRTCParticipantsInfo>(*object) : nullptr;
      // Skips the client's own entry, and ids that are 0 or negative as int32_t, so an accepted id
      // can't equal the -1 that stands for nobody yet.
      if (info && info->m_uClientId != own_ && static_cast<int32_t>(info->m_uClientId) > 0) {
        // Set before the view is attached, because the display callbacks drop pictures whose
        // client id differs from it.
        other = static_cast<int32_t>(info->m_uClientId);
        // The other's main video, with a view.
        const int32_t r = client->setRemoteView(view.get(), other.load(), 1);
        if (r != 0) fprintf(stderr, "bridge client: setRemoteView %d\n", r);
        ++joins;
      }
    }
    if (code == QVMOXMessagePeerLeaveRoom) ++exits;
  }
  void moxClientDidDisplayWidth(QVConferenceClient*, int32_t w, int32_t h,
                                int32_t client) override {
    if (client != other.load()) return;
    width = w;
    height = h;
  }
  void moxClientDidDisplayOfClient(QVConferenceClient*, int32_t client, int64_t) override {
    if (client == other.load()) ++pictures;
  }
  void onLocalVideoStats(std::shared_ptr<const QVRTCLocalStatistics>, int32_t, int32_t) override {
    ++stats[0];
  }
  void onLocalAudioStats(std::shared_ptr<const QVRTCLocalStatistics>) override { ++stats[1]; }
  void onRemoteVideoStats(std::shared_ptr<const QVRTCRemoteStatistics>, int32_t, int32_t) override {
    ++stats[2];
  }
  void onRemoteAudioStats(std::shared_ptr<const QVRTCRemoteStatistics>) override { ++stats[3]; }

  std::shared_ptr<platform::View> view = platform::View::Create({0, 0, 320, 240});
  // Keeps the last peer's id after it leaves; a later entry replaces it.
  std::atomic<int32_t> other{-1};
  std::atomic<uint32_t> joined{0}, started{0}, order_errors{0}, errors{0}, volumes{0}, joins{0},
      exits{0}, pictures{0};
  std::atomic<int32_t> width{0}, height{0};
  // Local video, local audio, remote video, remote audio, in the order the progress line prints
  // them.
  std::atomic<uint32_t> stats[4] = {};

 private:
  uint32_t own_;
};

}  // namespace

// Returns 1 only when capture or entry is refused. Errors during a call still return 0 and travel
// in the result line, which RunDemo reads to judge the run.
int RunBridgeClient(const BridgeClientOptions& o, volatile sig_atomic_t* stop) {
  const double cpu_start = CpuSeconds();
  const auto wall_start = std::chrono::steady_clock::now();
  std::unique_ptr<std::ofstream> log_file;
  std::mutex log_mutex;
  if (!o.save.empty()) {
    // A home of its own, with both stream dumps on.
    const std::string home = o.save + "/" + o.name;
    // Replaces an inherited QV_HOME before the client is created; save "out" and name "A" give
    // out/A, with the log beside it in out/A.log.
    setenv("QV_HOME", home.c_str(), 1);
    QVVideoTalkGlobal::setDebugVideoStreamSave(true);
    QVVideoTalkGlobal::setDebugAudioStreamSave(true);
    log_file = std::make_unique<std::ofstream>(o.save + "/" + o.name + ".log");
  }
  QVVideoTalkGlobal::setDebugLogEnable(o.verbose || log_file != nullptr,
                                       [&](const std::string& line) {
                                         // Keeps lines logged from different threads from
                                         // interleaving.
                                         std::lock_guard<std::mutex> g(log_mutex);
                                         if (log_file) *log_file << line;
                                         if (o.verbose) fputs(line.c_str(), stderr);
                                       });
  if (!o.camera.empty()) {
    auto& env = platform::CameraEnvironment::Shared();
    std::lock_guard<std::mutex> g(env.mutex);
    env.front_y4m = env.back_y4m = o.camera;
  }
  platform::MicrophoneSource tone;
  tone.kind = platform::MicrophoneSource::Kind::kTone;
  tone.tone_hz = o.name == "A" ? 440.0 : 660.0;
  platform::Microphone::SetSource(tone);
  QVVideoTalkGlobal::setAudioEncodeType(o.aac ? 0 : 1);
  platform::MainQueue::Shared()->StartThread();
  // Statistics (24 to 27) once a second.
  QVConferenceClient::setQualityReportInterval(1000);

  auto client = QVConferenceClient::create();
  auto watcher = std::make_shared<Watcher>(o.id);
  client->setDelegate(watcher);
  auto param = std::make_shared<QVRTCJoinParam>();
  param->m_iRoomId = static_cast<int32_t>(o.room);
  param->m_uClientId = static_cast<int32_t>(o.id);
  param->m_szCustomId = "client-" + o.name;
  param->m_iAuthType = 100;
  param->m_iCltType = 203;
  param->m_szStsAddr = o.host;
  param->m_iStsPort = o.port;
  // The key's text goes in byte for byte, without base64 decoding.
  param->m_szPublicKey = std::vector<uint8_t>(o.key.begin(), o.key.end());
  param->m_iPublicKeyVersion = static_cast<int32_t>(o.version);

  uint32_t failed_rounds = 0;
  uint64_t audio_total = 0;
  for (unsigned long round = 1; round <= o.rounds && !*stop; ++round) {
    // Each exit stopped the capture: start it again for this round.
    if (client->enableLocalVideo(true) != 0 || client->enableLocalAudio(true) != 0) {
      fprintf(stderr, "bridge client %s: capture did not start\n", o.name.c_str());
      return 1;
    }
    // Noted before enterRoom, since the answers may arrive before it returns. In a second round
    // after a normal first, both are 1 and the call starts once both counters reach 2.
    const uint32_t joined_before = watcher->joined.load();
    const uint32_t joins_before = watcher->joins.load();
    if (client->enterRoom(param) != 0) {
      fprintf(stderr, "bridge client %s: entry refused\n", o.name.c_str());
      return 1;
    }
    client->enableAudioVolumeEvaluation(500);
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> call_start;
    auto next_line = start + std::chrono::seconds(1);
    while (!*stop) {
      const auto now = std::chrono::steady_clock::now();
      if (!call_start && watcher->joined.load() > joined_before &&
          watcher->joins.load() > joins_before) {
        call_start = now;
      }
      if (call_start && now - *call_start >= std::chrono::seconds(o.duration)) break;
      // Leaves only this round; the next one is still tried, and the failure is added to the
      // errors.
      if (!call_start && now - start >= std::chrono::seconds(o.duration) + kJoinAllowance) {
        ++failed_rounds;
        break;
      }
      if (now >= next_line) {
        auto talk = client->videoTalk();
        // RunDemo looks for " joins=" in this line to learn that the client has seen the other, so
        // the field's spelling matters there.
        printf(
            "client %s: round=%lu t=%llds joins=%u exits=%u joined=%u started=%u video=%u "
            "size=%dx%d stats=%u,%u,%u,%u volume=%u audio=%llu\n",
            o.name.c_str(), round,
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::seconds>(now - start).count()),
            watcher->joins.load(), watcher->exits.load(), watcher->joined.load(),
            watcher->started.load(), watcher->pictures.load(), watcher->width.load(),
            watcher->height.load(), watcher->stats[0].load(), watcher->stats[1].load(),
            watcher->stats[2].load(), watcher->stats[3].load(), watcher->volumes.load(),
            static_cast<unsigned long long>(talk ? talk->roomAudioBuffers() : 0));
        // Under RunDemo standard output is a pipe, which stdio buffers in blocks; unflushed lines
        // would arrive late.
        fflush(stdout);
        // Advances from the planned time, not from now, so the lines don't drift.
        next_line += std::chrono::seconds(1);
      }
      // The 100 ms cap bounds how late a stop, a join or the end of the round is noticed.
      std::this_thread::sleep_until(std::min(next_line, now + std::chrono::milliseconds(100)));
    }
    auto talk = client->videoTalk();
    // Read before exitRoom and summed over the rounds; without a session it adds 0.
    audio_total += talk ? talk->roomAudioBuffers() : 0;
    talk.reset();
    client->exitRoom();
    // Waits for the work queued ahead of this empty task before the next round starts capture
    // again.
    client->operationQueue()->Sync([] {});
  }
  // The floor keeps the divisions below away from zero.
  const double wall_s = std::max(
      1e-3, std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const uint32_t errors = watcher->errors.load() + watcher->order_errors.load() + failed_rounds;
  // The demo keeps the result line to itself; this one reaches its output.
  printf("client %s: end video=%u audio=%llu errors=%u joined=%u started=%u size=%dx%d\n",
         o.name.c_str(), watcher->pictures.load(), static_cast<unsigned long long>(audio_total),
         errors, watcher->joined.load(), watcher->started.load(), watcher->width.load(),
         watcher->height.load());
  // RunDemo scans the fields up to errors in exactly this order, so reconnects stays in as a
  // constant 0. CPU is a share of one core: 3 s used over 20 s prints 15.0.
  printf("result %s video=%u audio=%llu reconnects=0 errors=%u cpu=%.1f wakeups=%.0f\n",
         o.name.c_str(), watcher->pictures.load(), static_cast<unsigned long long>(audio_total),
         errors, 100.0 * (CpuSeconds() - cpu_start) / wall_s,
         static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw) / wall_s);
  fflush(stdout);
  // Released while the main queue's thread is still running.
  client.reset();
  platform::MainQueue::Shared()->StopThread();
  return 0;
}

}  // namespace qv::tools
