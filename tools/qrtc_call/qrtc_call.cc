// The two-party call on the public engine: starts the loopback conference service
// (mox_testpeer), the loopback platform service (qrtc_platform_peer, whose room information
// names the service's dispatcher and key) and two clients, alice and bob (this program with
// --client NAME). Each client speaks only QRTCEngine: it enters the room through the platform
// service, publishes the camera stand-in and a tone (alice 440 Hz, bob 660 Hz), and puts the
// other's main video into an off-screen 320 x 240 view when the other enters.
//
//   qrtc_call [--duration S] [--resolution CODE] [--camera FILE.y4m] [--mic FILE.wav]
//             [--aac] [--beauty] [--filter N] [--share-at S] [--speed-test] [--loss P]
//             [--delay MS] [--srtp 0|1] [--pcap FILE] [--mutate P] [--unsubscribe FROM:TO]
//             [--kill-peer-at S] [--save DIR] [--record DIR] [--play DIR] [--quiet]
//             [--verbose]
//
// Each client prints a line a second; the last line is "summary: alice saw bob WxH
// pictures=N volume=N bob saw alice WxH pictures=N volume=N uploads=N errors=N" (with
// --share-at, "share=WxH" after alice's part; with --record, "recorded=N" at the end, and with
// --play, "played=N png=N" after it: each recording played through qvplay; with --kill-peer-at,
// "reconnects=N" after errors: the clients' reconnections the collector was told of). Before it,
// unless
// --quiet, "cpu: alice=Nms bob=Nms over Ss of call": each client's CPU time over the call itself
// (all its threads, entry and exit left out). Exits 0 when each saw pictures of the other and
// heard it, without an error; 1 otherwise; 2 for usage errors.
#include <getopt.h>
#include <json/json.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture.h"
#include "platform/dispatch_queue.h"
#include "platform/microphone.h"
#include "qrtc/qrtc_engine.h"
#include "sdk/qrtc_log.h"
#include "sdk/qrtc_public_statistics.h"
#include "sdk/qrtc_statistic.h"
#include "tools/common/demo_playback.h"
#include "tools/common/port_draw.h"
#include "tools/common/testpeer_ready.h"
#include "tools/common/testpeer_restart.h"
#include "tools/common/tool_args.h"
#include "tools/qrtc_call/call_recording.h"

extern char** environ;

namespace {

constexpr int kExitOk = 0, kExitFailed = 1, kExitUsage = 2;
// Longest wait for both clients to be in the room, beyond --duration.
constexpr auto kJoinAllowance = std::chrono::seconds(60);
constexpr const char* kRoom = "qrtc-demo";
constexpr const char* kDemoScreen = "360x640@1";  // bob's screen: points and scale

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }
// Set in a client when the orchestrator has started the conference service again.
volatile sig_atomic_t g_service_back = 0;
void OnServiceBack(int) { g_service_back = 1; }

struct Options {
  std::string client;  // empty: the orchestrator
  std::string api;     // the platform service, for a client
  unsigned long duration = 20;
  unsigned long resolution = 108;
  std::string camera, mic, save, record, play;
  bool aac = false, beauty = false, speed_test = false, quiet = false, verbose = false;
  unsigned long filter = 0;
  long share_at = -1;
  // Alice takes bob's main video off from `unsubscribe_from` to `unsubscribe_to` seconds.
  long unsubscribe_from = -1, unsubscribe_to = -1;
  double loss = 0, mutate = 0;
  unsigned long delay = 0, srtp = 1;
  long kill_at = -1;
  std::string pcap;
};

void Usage(FILE* out) {
  fputs(
      "usage: qrtc_call [options]\n"
      "  --duration S        S seconds of call from when both are in the room (default 20)\n"
      "  --resolution CODE   the encoder's resolution code, portrait (default 108: 368x640)\n"
      "  --camera FILE.y4m   what the camera shows (default a generated picture)\n"
      "  --mic FILE.wav      what the microphone hears (mono 16-bit; default a tone,\n"
      "                      440 Hz for alice, 660 Hz for bob)\n"
      "  --aac               AAC for the microphone instead of Opus\n"
      "  --audio opus|aac    the same as the conference demo names it\n"
      "  --beauty            beauty on (whiteness, smoothness, ruddiness 0.5)\n"
      "  --filter N          colour filter N (1 to 12) at 0.5\n"
      "  --share-at S        bob shares his screen S seconds into the call; alice shows it\n"
      "  --unsubscribe FROM:TO  alice unsubscribes bob's video FROM seconds into the\n"
      "                      call and subscribes it again at TO (each step a line with\n"
      "                      the pictures she had shown by then)\n"
      "  --speed-test        each client first runs a speed test and prints its result\n"
      "  --loss P            the conference service drops each datagram with probability P\n"
      "  --delay MS          the conference service delays each datagram by MS ms\n"
      "  --srtp 0|1          the rooms' SRTP switch (default 1)\n"
      "  --pcap FILE         the conference service writes the datagrams it relays to\n"
      "                      FILE (RTP as UDP to port 5004, RTCP to 5005)\n"
      "  --mutate P          the conference service corrupts a share P of its\n"
      "                      signalling and conference texts (a hostile service)\n"
      "  --kill-peer-at S    SIGKILL the conference service S seconds after both are in\n"
      "                      the call and start it again on its ports with its key and\n"
      "                      secret; the summary ends with reconnects=N (a client not\n"
      "                      back, or showing no picture of the other after, is an error)\n"
      "  --save DIR          a home per client under DIR with the debug dumps on,\n"
      "                      <name>.view.png (the remote view's last picture), <name>.jpg\n"
      "                      (the engine's snapshot of the other), <name>.received.rtps\n"
      "                      (the other's video as it arrived: qvplay plays it),\n"
      "                      <name>.sent.h264 and <name>.received.h264 (the video each\n"
      "                      way, Annex B, the received from its first key picture) and\n"
      "                      platform.log\n"
      "  --record DIR        each client makes DIR/<name>.from<other>.mp4 (H.264 as\n"
      "                      received, the room's mix as AAC) of what it received\n"
      "  --play DIR          after the call each recording plays through qvplay\n"
      "                      (--realtime --png DIR/<name> --every 25 --stats); its\n"
      "                      summaries are printed and the summary ends with\n"
      "                      played=N png=N (without --record the recordings go to DIR)\n"
      "  --quiet             only the summary line\n"
      "  --verbose           the engine's log on standard error\n"
      "Before the summary (not with --quiet) \"cpu: alice=Nms bob=Nms over Ss of\n"
      "call\": each client's CPU time over the call.\n"
      "Ends with \"summary: alice saw bob WxH pictures=N volume=N bob saw alice WxH\n"
      "pictures=N volume=N uploads=N errors=N\"; exits 0 when each saw and heard the\n"
      "other without an error, 1 otherwise, 2 for usage.\n",
      out);
}

// CPU time of the whole process (all its threads) so far, in milliseconds.
long long ProcessCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

std::string Dirname(const char* path) {
  std::string p(path);
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
}

// ------------------------------------------------------------------ client

// What one client saw of the other, filled by the delegate on the main queue.
struct Watch {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  std::string other;
  int errors = 0;
  int width = 0, height = 0;
  int share_width = 0, share_height = 0;
  uint64_t pictures = 0;
  int volume = 0, max_volume = 0;
  uint64_t up = 0, down = 0;
  int sent_video_kbps = 0, sent_fps = 0, sent_audio_kbps = 0, received_video_kbps = 0;
  std::optional<QRTCSpeedTestResult> speed;
  // A result that ends the wait: a measurement, or a failure with its code (the first reports
  // of a probe may come before it has measured anything).
  bool speed_final = false;
};

int RunClient(const Options& o) {
  const std::string& name = o.client;
  const std::string other_name = name == "alice" ? "bob" : "alice";
  // The screen bob shares, unless the caller names one. A full phone screen (1080 x 1920
  // pixels, 3 MB a raw frame) is scaled, converted and copied by the capture extension and
  // the host at about one frame a second in a checked build: in a short call its first
  // pictures came too late and too few for alice to show any.
  setenv("QV_SCREEN", kDemoScreen, 0);
  auto& log = QRTCLog::sharedInstance();
  if (!o.save.empty()) {
    // A home of its own: the session's dumps and the log files land there.
    const std::string home = o.save + "/" + name;
    mkdir(home.c_str(), 0755);
    setenv("QV_HOME", home.c_str(), 1);
    log.setQRTCDebugVideoLog(true);
    log.setQRTCDebugAudioLog(true);
    log.setQRTCDebugLog(true);
    log.enableFileLog();
  }
  if (o.verbose) log.enableConsoleLog();
  if (!o.camera.empty()) {
    auto& env = platform::CameraEnvironment::Shared();
    std::lock_guard<std::mutex> g(env.mutex);
    env.front_y4m = env.back_y4m = o.camera;
  }
  platform::MicrophoneSource mic;
  if (!o.mic.empty()) {
    mic.kind = platform::MicrophoneSource::Kind::kWavFile;
    mic.wav_path = o.mic;
  } else {
    mic.kind = platform::MicrophoneSource::Kind::kTone;
    mic.tone_hz = name == "alice" ? 440.0 : 660.0;
  }
  platform::Microphone::SetSource(mic);
  auto main = platform::MainQueue::Shared();
  main->StartThread();

  QRTCEngineConfig config;
  config.appID = "qrtc-demo";
  config.platformAddress = o.api;
  config.lineId = "1";
  config.enableAACEncode = o.aac;
  std::shared_ptr<QRTCEngine> engine;
  QRTCEngine::createWithConfigInstanceBlock(
      config, [&](const std::shared_ptr<QRTCEngine>& e) { engine = e; });

  Watch w;
  std::shared_ptr<QRTCView> remote_view = QRTCView::create(320, 240);
  std::shared_ptr<QRTCView> share_view = QRTCView::create(320, 240);
  std::shared_ptr<QRTCView> preview = QRTCView::create(320, 240);
  auto delegate = std::make_shared<QRTCDelegate>();
  auto notify = [&w](auto&& change) {
    {
      std::lock_guard<std::mutex> g(w.mutex);
      change();
    }
    w.changed.notify_all();
  };
  delegate->onEnterRoomSuccess = [&](int64_t) {
    // The conference client takes the report interval only while it holds a room.
    engine->enableAudioVolumeEvaluation(500);
    notify([&] { w.entered = true; });
  };
  delegate->onError = [&](int64_t code) {
    fprintf(stderr, "%s: error %lld\n", name.c_str(), static_cast<long long>(code));
    notify([&] { ++w.errors; });
  };
  delegate->onExitRoom = [&](int64_t reason) {
    fprintf(stderr, "%s: removed from the room (%lld)\n", name.c_str(),
            static_cast<long long>(reason));
    notify([&] { ++w.errors; });
  };
  delegate->onRemoteUserEnterRoom = [&, remote_view](const std::string& user) {
    if (user != other_name) return;
    engine->setRemoteViewForUserWithType(remote_view, user, QRTCVideoStreamTypeBig);
    notify([&] { w.other = user; });
  };
  delegate->onUserScreenShareAvailableAvailable = [&, share_view](const std::string& user,
                                                                  bool on) {
    if (on && user == other_name)
      engine->setRemoteViewForUserWithType(share_view, user, QRTCVideoStreamTypeSub);
  };
  delegate->onFirstScreenShareStreamHeight = [&](int32_t width, int32_t height) {
    notify([&] {
      w.share_width = width;
      w.share_height = height;
    });
  };
  delegate->onFirstRemoteVideoFrameWidthHeight = [&](const std::string& user, int32_t width,
                                                     int32_t height) {
    if (user != other_name) return;
    notify([&] {
      w.width = width;
      w.height = height;
    });
  };
  delegate->onDisplayDataLength = [&](const std::string& user, int64_t) {
    if (user == other_name) notify([&] { ++w.pictures; });
  };
  delegate->onUserVoiceVolumeTotalVolume = [&](const std::vector<QRTCVolumeInfo>& volumes,
                                               int64_t) {
    // What this client hears of the other is the other's own entry in the room's report.
    for (const auto& v : volumes) {
      if (v.userId != other_name) continue;
      const int level = std::clamp(v.volume, 0, 255);
      notify([&] {
        w.volume = level;
        w.max_volume = std::max(w.max_volume, level);
      });
    }
  };
  delegate->onNetworkQualityWithUpDownOfUser = [&](uint64_t up, uint64_t down,
                                                   const std::string& user) {
    if (user == name) notify([&] { w.up = up, w.down = down; });
  };
  delegate->onLocalVideoStats = [&](std::shared_ptr<const QRTCLocalVideoStatistics> s) {
    if (s->videoStreamType == 0)
      notify([&] { w.sent_video_kbps = s->videoSentBitrate, w.sent_fps = s->videoSentFrameRate; });
  };
  delegate->onLocalAudioStats = [&](std::shared_ptr<const QRTCLocalAudioStatistics> s) {
    notify([&] { w.sent_audio_kbps = s->audioSentBitrate; });
  };
  delegate->onRemoteVideoStats = [&](std::shared_ptr<const QRTCRemoteVideoStatistics> s) {
    if (s->userId.value_or("") == other_name)
      notify([&] { w.received_video_kbps = s->videoReceivedBitrate; });
  };
  delegate->onSpeedTestResult = [&](const QRTCSpeedTestResult& r) {
    notify([&] {
      if (w.speed_final) return;
      w.speed = r;
      w.speed_final = r.success || r.stsConnect != 0;
    });
  };
  engine->setDelegate(delegate);

  auto wait_for = [&](auto&& done, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> l(w.mutex);
    return w.changed.wait_for(l, limit, [&] { return done() || g_stop; }) && !g_stop;
  };

  if (o.speed_test) {
    engine->startSpeedTestWithUpBandwidthDownBandwidthTestInterval(1000, 1000, 2);
    wait_for([&] { return w.speed_final; }, std::chrono::seconds(60));
    std::lock_guard<std::mutex> g(w.mutex);
    if (!w.speed) {
      fprintf(stderr, "%s: no speed test result\n", name.c_str());
      ++w.errors;
    } else {
      printf("speed test: success=%d quality=%llu up=%d down=%d rtt=%d\n", w.speed->success ? 1 : 0,
             static_cast<unsigned long long>(w.speed->quality), w.speed->availableUpBandwidth,
             w.speed->availableDownBandwidth, w.speed->rtt);
      fflush(stdout);
      if (!w.speed->success) {
        fprintf(stderr, "%s: speed test failed (code %d)\n", name.c_str(), w.speed->stsConnect);
        ++w.errors;
      }
    }
  }

  QRTCVideoEncParam encode;
  encode.videoResolution = o.resolution;
  encode.resMode = QRTCVideoResolutionModePortrait;
  encode.videoBitrate = QRTCVideoEncParam::recommendedBitrateForRes(o.resolution);
  engine->setVideoEncoderParam(encode);
  if (o.beauty) {
    engine->setBeautyEnabled(true);
    engine->setWhitenessLevel(0.5f);
    engine->setSmoothnessLevel(0.5f);
    engine->setRuddynessLevel(0.5f);
  }
  if (o.filter > 0) engine->setFilterFilterLevel(o.filter, 0.5f);
  engine->enableLocalVideo(true);
  engine->enableLocalAudio(true);
  engine->setLocalPreview(preview);
  engine->enterRoomWithScene({name, kRoom, "token-" + name}, 0);

  const auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> call_start;
  // The process's CPU time over the call itself: entry and exit left out.
  long long cpu_at_start = 0, call_cpu_ms = 0;
  bool shared = false, joined = true;
  int subscription = 0;  // 1 while the other's video is off, 2 once on again
  // Pictures of the other shown when the service came back (-1: it has not).
  long long pictures_at_restart = -1;
  std::optional<std::vector<uint8_t>> snapshot;
  auto next_line = start + std::chrono::seconds(1);
  while (!g_stop) {
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> g(w.mutex);
      if (!call_start && w.entered && !w.other.empty()) {
        call_start = now;
        cpu_at_start = ProcessCpuMs();
        // The orchestrator kills the service only once both are in the call.
        if (o.kill_at >= 0) {
          printf("%s: in the call\n", name.c_str());
          fflush(stdout);
        }
      }
    }
    if (g_service_back && pictures_at_restart < 0) {
      std::lock_guard<std::mutex> g(w.mutex);
      pictures_at_restart = static_cast<long long>(w.pictures);
    }
    if (call_start && now - *call_start >= std::chrono::seconds(o.duration)) {
      call_cpu_ms = ProcessCpuMs() - cpu_at_start;
      break;
    }
    if (!call_start && now - start >= std::chrono::seconds(o.duration) + kJoinAllowance) {
      joined = false;
      break;
    }
    if (call_start && o.unsubscribe_from >= 0 && name == "alice" && subscription < 2 &&
        now - *call_start >=
            std::chrono::seconds(subscription == 0 ? o.unsubscribe_from : o.unsubscribe_to)) {
      const bool on = subscription == 1;
      engine->subscribeForUserWithStream(on, other_name, QRTCVideoStreamTypeBig);
      ++subscription;
      std::lock_guard<std::mutex> g(w.mutex);
      printf("%s: %s %s's video at pictures=%llu\n", name.c_str(),
             on ? "subscribed again to" : "unsubscribed from", other_name.c_str(),
             static_cast<unsigned long long>(w.pictures));
      fflush(stdout);
    }
    if (call_start && !shared && o.share_at >= 0 && name == "bob" &&
        now - *call_start >= std::chrono::seconds(o.share_at)) {
      shared = true;
      engine->startScreenShareWithNameWithResultBlockAndEndedBlock(
          "qrtc_call",
          [&](int32_t code) {
            if (code != 0) {
              fprintf(stderr, "%s: screen share refused (%d)\n", name.c_str(), code);
              notify([&] { ++w.errors; });
            }
          },
          nullptr);
    }
    if (now >= next_line) {
      // The other may leave a little before this client does: its last snapshot is taken
      // while it is still in the room.
      bool showing;
      {
        std::lock_guard<std::mutex> g(w.mutex);
        showing = w.pictures > 0;
      }
      if (!o.save.empty() && showing) {
        if (auto jpeg = engine->getJPEGOfUserId(other_name)) snapshot = std::move(jpeg);
      }
      if (!o.quiet) {
        std::lock_guard<std::mutex> g(w.mutex);
        printf(
            "%s: t=%llds users=%d sent video=%dkbit/s@%dfps audio=%dkbit/s received %s "
            "video=%dkbit/s size=%dx%d pictures=%llu volume=%d network=%llu/%llu\n",
            name.c_str(),
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::seconds>(now - start).count()),
            (w.entered ? 1 : 0) + (w.other.empty() ? 0 : 1), w.sent_video_kbps, w.sent_fps,
            w.sent_audio_kbps, other_name.c_str(), w.received_video_kbps, w.width, w.height,
            static_cast<unsigned long long>(w.pictures), w.volume,
            static_cast<unsigned long long>(w.up), static_cast<unsigned long long>(w.down));
        fflush(stdout);
      }
      next_line += std::chrono::seconds(1);
    }
    std::unique_lock<std::mutex> l(w.mutex);
    w.changed.wait_until(l, std::min(next_line, now + std::chrono::milliseconds(100)));
  }
  if (!joined) {
    fprintf(stderr, "%s: the call did not start\n", name.c_str());
    std::lock_guard<std::mutex> g(w.mutex);
    ++w.errors;
  }
  if (pictures_at_restart >= 0) {
    // Back in the room is not enough: the other's video has to come again too.
    std::lock_guard<std::mutex> g(w.mutex);
    if (static_cast<long long>(w.pictures) <= pictures_at_restart) {
      fprintf(stderr, "%s: no picture of %s after the service came back\n", name.c_str(),
              other_name.c_str());
      ++w.errors;
    }
  }
  if (!o.save.empty()) {
    auto jpeg = engine->getJPEGOfUserId(other_name);
    if (!jpeg) jpeg = std::move(snapshot);
    if (jpeg) {
      std::ofstream(o.save + "/" + name + ".jpg", std::ios::binary)
          .write(reinterpret_cast<const char*>(jpeg->data()),
                 static_cast<std::streamsize>(jpeg->size()));
    } else {
      fprintf(stderr, "%s: no snapshot of %s\n", name.c_str(), other_name.c_str());
    }
  }
  engine->exitRoom();
  if (!o.save.empty()) {
    std::string error;
    if (!remote_view->writePng(o.save + "/" + name + ".view.png", &error))
      fprintf(stderr, "%s: no view picture: %s\n", name.c_str(), error.c_str());
  }
  // The session summary and the quit event are on their way to the collector.
  const auto upload_end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (QRTC_TOLMI_Report::pendingUploads() > 0 && std::chrono::steady_clock::now() < upload_end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  engine->setDelegate({});
  delegate.reset();
  // The engine lets go of the views handed to it once the talk has ended: its players have
  // stopped drawing and its dumps are closed. Only then has this client left the room.
  std::weak_ptr<QRTCView> remote_held = remote_view, share_held = share_view;
  remote_view.reset();
  share_view.reset();
  const auto left_end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(remote_held.expired() && share_held.expired()) &&
         std::chrono::steady_clock::now() < left_end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!(remote_held.expired() && share_held.expired())) {
    fprintf(stderr, "%s: the room was not left within 60 s\n", name.c_str());
    std::lock_guard<std::mutex> g(w.mutex);
    ++w.errors;
  }
  if (!o.save.empty()) {
    // The other's video as it arrived, for qvplay.
    std::string error;
    const std::string path = o.save + "/" + name + ".received.rtps";
    const std::string dumps = o.save + "/" + name + "/Documents/QVMOXClient";
    if (!qv::tools::SaveReceivedStream(dumps, path, &error))
      fprintf(stderr, "%s: %s not saved: %s\n", name.c_str(), path.c_str(), error.c_str());
    // The video each way as H.264 elementary streams, as the conference demo leaves them.
    const std::string sent = o.save + "/" + name + ".sent.h264";
    if (!qv::tools::SaveSentVideo(dumps, sent, &error))
      fprintf(stderr, "%s: %s not saved: %s\n", name.c_str(), sent.c_str(), error.c_str());
    const std::string received = o.save + "/" + name + ".received.h264";
    if (!qv::tools::SaveReceivedVideo(dumps, received, &error))
      fprintf(stderr, "%s: %s not saved: %s\n", name.c_str(), received.c_str(), error.c_str());
  }
  std::string recorded;
  if (!o.record.empty()) {
    const std::string path = o.record + "/" + name + ".from" + other_name + ".mp4";
    const auto r = qv::tools::RecordReceivedCall(o.save + "/" + name + "/Documents/QVMOXClient",
                                                 path, o.aac ? 16000 : 48000);
    if (!r.ok) {
      fprintf(stderr, "%s: %s not recorded: %s\n", name.c_str(), path.c_str(), r.error.c_str());
      std::lock_guard<std::mutex> g(w.mutex);
      ++w.errors;
    }
    recorded = " recorded=" + std::to_string(r.frames);
  }
  {
    std::lock_guard<std::mutex> g(w.mutex);
    printf("result %s saw %s %dx%d pictures=%llu volume=%d errors=%d share=%dx%d cpu_ms=%lld%s\n",
           name.c_str(), other_name.c_str(), w.width, w.height,
           static_cast<unsigned long long>(w.pictures), w.max_volume, w.errors, w.share_width,
           w.share_height, call_cpu_ms, recorded.c_str());
    fflush(stdout);
  }
  engine.reset();
  QRTCEngine::destroySharedIntance();
  main->StopThread();
  // The engine's release waited until the call had ended: nothing of it runs on into the
  // process's exit.
  return kExitOk;
}

// ------------------------------------------------------------------ orchestrator

// A child with its standard output on a pipe, read line by line.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;

  bool Start(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      pid = -1;
      return false;
    }
    out = fdopen(fds[0], "r");
    return out != nullptr;
  }
  bool Line(std::string& line) {
    char buffer[1024];
    if (out == nullptr || fgets(buffer, sizeof(buffer), out) == nullptr) return false;
    line = buffer;
    return true;
  }
  int Stop() {
    if (pid <= 0) return -1;
    kill(pid, SIGTERM);
    return Wait();
  }
  int Wait() {
    if (pid <= 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    if (out != nullptr) fclose(out);
    out = nullptr;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

struct ClientResult {
  bool seen = false;
  char other[16] = {};
  int width = 0, height = 0, volume = 0, errors = 0, share_w = 0, share_h = 0;
  unsigned recorded = 0;
  unsigned long long pictures = 0;
  long long cpu_ms = 0;
};

// Uploads that reached the collector, from the platform service's log.
unsigned CountUploads(const std::string& log) {
  std::ifstream in(log);
  std::string line;
  unsigned n = 0;
  while (std::getline(in, line))
    if (line.find("statistics.do\"") != std::string::npos) ++n;
  return n;
}

// The clients' reconnections to the conference service that succeeded, as each reported them
// to the collector: a "reconnect_sts" event whose figures (a JSON text within the upload's
// fields) give result 0.
unsigned CountReconnects(const std::string& log) {
  std::ifstream in(log);
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  auto parse = [&](const std::string& text, Json::Value* value) {
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), value, &errors) &&
           value->isObject();
  };
  unsigned n = 0;
  for (std::string line; std::getline(in, line);) {
    Json::Value record, figures;
    if (!parse(line, &record)) continue;
    const Json::Value& fields = record["fields"];
    if (!fields.isObject() || !fields["eventType"].isString() ||
        fields["eventType"].asString() != "reconnect_sts" || !fields["rtcStats"].isString() ||
        !parse(fields["rtcStats"].asString(), &figures)) {
      continue;
    }
    const Json::Value& result = figures["reconRes"];
    if (result.isIntegral() && result.asLargestInt() == 0) ++n;
  }
  return n;
}

int RunCall(const char* argv0, const Options& o) {
  const std::string self_dir = Dirname(argv0);
  char tmpl[] = "/tmp/qrtc_call.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return kExitFailed;
  const std::string dir = tmpl;
  auto cleanup = [&] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec) fprintf(stderr, "qrtc_call: %s left behind: %s\n", dir.c_str(), ec.message().c_str());
  };

  Child service;
  // The service's TLS signalling (the speed test's road) has a certificate of its own, which
  // the clients are told to trust.
  const std::string service_ca = dir + "/service-ca.pem";
  std::vector<std::string> service_args = {self_dir + "/mox_testpeer", "--quiet", "--tls-ca",
                                           service_ca};
  if (o.loss > 0) service_args.insert(service_args.end(), {"--loss", std::to_string(o.loss)});
  if (o.delay > 0) service_args.insert(service_args.end(), {"--delay", std::to_string(o.delay)});
  service_args.insert(service_args.end(), {"--srtp", std::to_string(o.srtp)});
  if (o.mutate > 0) service_args.insert(service_args.end(), {"--mutate", std::to_string(o.mutate)});
  // A service started again must be the one the clients knew: its key and secret, its ports.
  std::string secret;
  if (o.kill_at >= 0) {
    if (!qv::tools::MakeServiceSecrets(dir + "/service.pem", &secret)) {
      fprintf(stderr, "qrtc_call: cannot make the service's key\n");
      cleanup();
      return kExitFailed;
    }
    service_args.insert(service_args.end(), {"--key", dir + "/service.pem", "--secret", secret});
  }
  // The capture is the first service's only: a restarted one would write over it.
  std::vector<std::string> first_args = service_args;
  if (!o.pcap.empty()) first_args.insert(first_args.end(), {"--pcap", o.pcap});
  qv::tools::TestPeerReady ready;
  auto start_service = [&](const std::vector<std::string>& args) {
    if (!service.Start(args)) return false;
    std::string line;
    while (service.Line(line))
      if (qv::tools::ParseTestPeerReady(line + "\n", &ready)) return true;
    return false;
  };
  bool service_ready = o.kill_at >= 0 ? qv::tools::StartOnDrawnPorts(first_args, start_service,
                                                                     [&] { service.Wait(); })
                                      : start_service(first_args);
  if (!service_ready) {
    fprintf(stderr, "qrtc_call: %s/mox_testpeer did not start\n", self_dir.c_str());
    service.Stop();
    cleanup();
    return kExitFailed;
  }
  const int ready_ports[3] = {ready.dispatcher, ready.signalling, ready.relay};
  bool restart_failed = false;
  const std::string platform_log = dir + "/platform.log";
  Child platform;
  std::string api;
  if (platform.Start({self_dir + "/qrtc_platform_peer", "--dispatcher",
                      "127.0.0.1:" + std::to_string(ready.dispatcher), "--key", ready.key,
                      "--version", std::to_string(ready.version), "--log", platform_log})) {
    std::string line;
    while (api.empty() && platform.Line(line)) {
      const size_t at = line.find("qrtc_platform_peer ready api=");
      if (at == std::string::npos) continue;
      api = line.substr(at + strlen("qrtc_platform_peer ready api="));
      while (!api.empty() && (api.back() == '\n' || api.back() == '\r')) api.pop_back();
    }
  }
  if (api.empty()) {
    fprintf(stderr, "qrtc_call: %s/qrtc_platform_peer did not start\n", self_dir.c_str());
    platform.Stop();
    service.Stop();
    cleanup();
    return kExitFailed;
  }
  if (!o.quiet) {
    printf("service: dispatcher=%d platform=%s\n", ready.dispatcher, api.c_str());
    fflush(stdout);
  }
  if (!o.save.empty()) mkdir(o.save.c_str(), 0755);
  // A recording is made from the clients' dumps: without --save their homes are temporary.
  const std::string homes = o.save.empty() && !o.record.empty() ? dir + "/homes" : o.save;
  if (!homes.empty()) mkdir(homes.c_str(), 0755);
  if (!o.record.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(o.record, ec);
  }

  setenv("QV_TLS_CA_FILE", service_ca.c_str(), 1);
  // Bob's screen share goes through a loopback port and a notification scope: a call of its
  // own for each run (unless the caller names them), as another call at the same time, or
  // any program on the default port, would take the share and alice would show nothing.
  if (o.share_at >= 0) {
    const char* named = getenv("QV_SCREEN_SHARE_PORT");
    if (named == nullptr || *named == '\0') {
      qv::tools::PortDraw draw;
      const uint16_t port = qv::tools::FreeLoopbackTcpPort(draw);
      if (port == 0) {
        fprintf(stderr, "qrtc_call: no free port for the screen share\n");
        platform.Stop();
        service.Stop();
        cleanup();
        return kExitFailed;
      }
      setenv("QV_SCREEN_SHARE_PORT", std::to_string(port).c_str(), 1);
    }
    setenv("QV_NOTIFY_SCOPE", ("qrtc-call-" + std::to_string(getpid())).c_str(), 0);
  }
  const char* names[2] = {"alice", "bob"};
  Child clients[2];
  ClientResult results[2];
  bool in_call[2] = {false, false};
  std::mutex print_mutex;
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    std::vector<std::string> args = {std::string(argv0),
                                     "--client",
                                     names[i],
                                     "--api",
                                     api,
                                     "--duration",
                                     std::to_string(o.duration),
                                     "--resolution",
                                     std::to_string(o.resolution)};
    if (!o.camera.empty()) args.insert(args.end(), {"--camera", o.camera});
    if (!o.mic.empty()) args.insert(args.end(), {"--mic", o.mic});
    if (!homes.empty()) args.insert(args.end(), {"--save", homes});
    if (!o.record.empty()) args.insert(args.end(), {"--record", o.record});
    if (o.aac) args.push_back("--aac");
    if (o.beauty) args.push_back("--beauty");
    if (o.filter > 0) args.insert(args.end(), {"--filter", std::to_string(o.filter)});
    if (o.share_at >= 0) args.insert(args.end(), {"--share-at", std::to_string(o.share_at)});
    if (o.unsubscribe_from >= 0) {
      args.insert(args.end(), {"--unsubscribe", std::to_string(o.unsubscribe_from) + ":" +
                                                    std::to_string(o.unsubscribe_to)});
    }
    if (o.speed_test) args.push_back("--speed-test");
    if (o.kill_at >= 0) args.insert(args.end(), {"--kill-peer-at", std::to_string(o.kill_at)});
    if (o.quiet) args.push_back("--quiet");
    if (o.verbose) args.push_back("--verbose");
    if (!clients[i].Start(args)) {
      fprintf(stderr, "qrtc_call: client %s did not start\n", names[i]);
      continue;
    }
    readers.emplace_back([&, i] {
      std::string line;
      while (clients[i].Line(line)) {
        ClientResult r;
        char who[16] = {};
        if (sscanf(line.c_str(),
                   "result %15s saw %15s %dx%d pictures=%llu volume=%d errors=%d share=%dx%d", who,
                   r.other, &r.width, &r.height, &r.pictures, &r.volume, &r.errors, &r.share_w,
                   &r.share_h) == 9) {
          r.seen = true;
          const size_t cpu = line.find(" cpu_ms=");
          if (cpu != std::string::npos) sscanf(line.c_str() + cpu, " cpu_ms=%lld", &r.cpu_ms);
          const size_t rec = line.find(" recorded=");
          if (rec != std::string::npos) sscanf(line.c_str() + rec, " recorded=%u", &r.recorded);
          std::lock_guard<std::mutex> g(print_mutex);
          results[i] = r;
        } else {
          std::lock_guard<std::mutex> g(print_mutex);
          if (line == std::string(names[i]) + ": in the call\n") in_call[i] = true;
          if (!o.quiet || line.rfind("speed test:", 0) == 0) {
            fputs(line.c_str(), stdout);
            fflush(stdout);
          }
        }
      }
    });
  }
  unsigned restarts = 0;
  if (o.kill_at >= 0) {
    // S seconds after both are in the call, unless the call ends first.
    auto state = [&](bool* both, bool* ended) {
      std::lock_guard<std::mutex> g(print_mutex);
      *both = in_call[0] && in_call[1];
      *ended = results[0].seen || results[1].seen;
    };
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(o.duration) +
                       kJoinAllowance + std::chrono::seconds(o.kill_at);
    std::optional<std::chrono::steady_clock::time_point> due;
    bool both = false, ended = false;
    while (!g_stop && std::chrono::steady_clock::now() < limit) {
      state(&both, &ended);
      if (ended) break;
      if (both && !due) due = std::chrono::steady_clock::now() + std::chrono::seconds(o.kill_at);
      if (due && std::chrono::steady_clock::now() >= *due) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (due && !ended && !g_stop) {
      kill(service.pid, SIGKILL);
      service.Wait();
      if (!start_service(qv::tools::WithServicePorts(service_args, ready_ports))) {
        fprintf(stderr, "qrtc_call: the conference service did not restart\n");
        restart_failed = true;
      } else {
        ++restarts;
        for (auto& c : clients)
          if (c.pid > 0) kill(c.pid, SIGUSR1);
        if (!o.quiet) {
          printf("service: killed and started again\n");
          fflush(stdout);
        }
      }
    }
  }
  for (auto& t : readers) t.join();
  int client_status = 0;
  for (auto& c : clients) client_status |= c.Wait();
  platform.Stop();
  service.Stop();
  const unsigned uploads = CountUploads(platform_log);
  // Read only when the service was killed: the log can be long.
  const unsigned reconnects = o.kill_at >= 0 ? CountReconnects(platform_log) : 0;
  if (!o.save.empty()) {
    std::error_code error;
    std::filesystem::copy_file(platform_log, o.save + "/platform.log",
                               std::filesystem::copy_options::overwrite_existing, error);
    if (error) fprintf(stderr, "qrtc_call: platform.log not saved\n");
  }
  cleanup();

  int errors = client_status != 0 ? 1 : 0;
  for (const auto& r : results) errors += r.seen ? r.errors : 1;
  std::string reconnected;
  if (o.kill_at >= 0) {
    reconnected = " reconnects=" + std::to_string(reconnects);
    // A service never killed, or never back, is a failed run, not a call without a fault.
    if (restarts == 0 || restart_failed) {
      fprintf(stderr, "qrtc_call: the conference service was not killed and started again\n");
      ++errors;
    }
    // Each client gets back to the service it lost, or the call did not go on.
    if (restarts > 0 && reconnects < 2) {
      fprintf(stderr, "qrtc_call: %u of the 2 clients reconnected to the service\n", reconnects);
      ++errors;
    }
  }
  std::string share;
  if (o.share_at >= 0) {
    share =
        " share=" + std::to_string(results[0].share_w) + "x" + std::to_string(results[0].share_h);
    // A share alice never showed is a failed call, not a smaller summary.
    if (results[0].share_w <= 0 || results[0].share_h <= 0) {
      fprintf(stderr, "qrtc_call: alice showed no picture of bob's screen share\n");
      ++errors;
    }
  }
  const std::string recorded =
      o.record.empty() ? ""
                       : " recorded=" + std::to_string(results[0].recorded + results[1].recorded);
  std::string played;
  if (!o.play.empty()) {
    // Each recording as a user plays it: pictures shown and PNGs written, both clients.
    std::vector<qv::tools::DemoPlayback> plays;
    for (int i = 0; i < 2; ++i) {
      const std::string path = o.record + "/" + names[i] + ".from" + names[1 - i] + ".mp4";
      if (access(path.c_str(), R_OK) != 0) continue;
      plays.emplace_back();
      plays.back().name = names[i];
      plays.back().input = path;
    }
    qv::tools::PlayDemoRecordings(self_dir + "/qvplay", o.play, &plays);
    unsigned long long shown = 0;
    unsigned pngs = 0;
    for (const auto& p : plays) {
      for (const auto& line : p.summaries) printf("%s: %s\n", p.name.c_str(), line.c_str());
      if (p.status != 0) {
        fprintf(stderr, "qrtc_call: %s's recording did not play (qvplay exit %d)\n", p.name.c_str(),
                p.status);
        ++errors;
      }
      shown += p.shown;
      pngs += p.pngs;
    }
    if (plays.size() < 2) ++errors;
    played = " played=" + std::to_string(shown) + " png=" + std::to_string(pngs);
  }
  if (!o.quiet) {
    printf("cpu: alice=%lldms bob=%lldms over %lus of call\n", results[0].cpu_ms, results[1].cpu_ms,
           o.duration);
  }
  printf(
      "summary: alice saw bob %dx%d pictures=%llu volume=%d%s bob saw alice %dx%d pictures=%llu "
      "volume=%d uploads=%u errors=%d%s%s%s\n",
      results[0].width, results[0].height, results[0].pictures, results[0].volume, share.c_str(),
      results[1].width, results[1].height, results[1].pictures, results[1].volume, uploads, errors,
      reconnected.c_str(), recorded.c_str(), played.c_str());
  fflush(stdout);
  bool ok = errors == 0;
  for (const auto& r : results) ok = ok && r.seen && r.pictures > 0 && r.volume > 0;
  return ok ? kExitOk : kExitFailed;
}

bool ParseArgs(int argc, char** argv, Options* o) {
  enum {
    kClient = 1000,
    kApi,
    kDuration,
    kResolution,
    kCamera,
    kMic,
    kAac,
    kAudio,
    kBeauty,
    kFilter,
    kShareAt,
    kUnsubscribe,
    kSpeedTest,
    kLoss,
    kDelay,
    kSrtp,
    kPcap,
    kMutate,
    kKillPeerAt,
    kSave,
    kRecord,
    kPlay,
    kQuiet,
    kVerbose,
    kHelp
  };
  static const option longs[] = {{"client", required_argument, nullptr, kClient},
                                 {"api", required_argument, nullptr, kApi},
                                 {"duration", required_argument, nullptr, kDuration},
                                 {"resolution", required_argument, nullptr, kResolution},
                                 {"camera", required_argument, nullptr, kCamera},
                                 {"mic", required_argument, nullptr, kMic},
                                 {"aac", no_argument, nullptr, kAac},
                                 {"audio", required_argument, nullptr, kAudio},
                                 {"beauty", no_argument, nullptr, kBeauty},
                                 {"filter", required_argument, nullptr, kFilter},
                                 {"share-at", required_argument, nullptr, kShareAt},
                                 {"unsubscribe", required_argument, nullptr, kUnsubscribe},
                                 {"speed-test", no_argument, nullptr, kSpeedTest},
                                 {"loss", required_argument, nullptr, kLoss},
                                 {"delay", required_argument, nullptr, kDelay},
                                 {"srtp", required_argument, nullptr, kSrtp},
                                 {"pcap", required_argument, nullptr, kPcap},
                                 {"mutate", required_argument, nullptr, kMutate},
                                 {"kill-peer-at", required_argument, nullptr, kKillPeerAt},
                                 {"save", required_argument, nullptr, kSave},
                                 {"record", required_argument, nullptr, kRecord},
                                 {"play", required_argument, nullptr, kPlay},
                                 {"quiet", no_argument, nullptr, kQuiet},
                                 {"verbose", no_argument, nullptr, kVerbose},
                                 {"help", no_argument, nullptr, kHelp},
                                 {nullptr, 0, nullptr, 0}};
  int c;
  unsigned long value = 0;
  while ((c = getopt_long(argc, argv, "", longs, nullptr)) != -1) {
    switch (c) {
      case kClient:
        o->client = optarg;
        if (o->client != "alice" && o->client != "bob") return false;
        break;
      case kApi:
        o->api = optarg;
        break;
      case kDuration:
        if (!qv::tools::ParseUint(optarg, 3600, &o->duration)) return false;
        break;
      case kResolution:
        if (!qv::tools::ParseUint(optarg, 114, &o->resolution) ||
            QRTCVideoEncParam::desForRes(o->resolution) == "Unknown")
          return false;
        break;
      case kCamera:
        o->camera = optarg;
        break;
      case kMic:
        o->mic = optarg;
        break;
      case kAac:
        o->aac = true;
        break;
      case kAudio:
        if (strcmp(optarg, "aac") != 0 && strcmp(optarg, "opus") != 0) return false;
        o->aac = strcmp(optarg, "aac") == 0;
        break;
      case kBeauty:
        o->beauty = true;
        break;
      case kFilter:
        if (!qv::tools::ParseUint(optarg, 12, &o->filter)) return false;
        break;
      case kShareAt:
        if (!qv::tools::ParseUint(optarg, 3600, &value)) return false;
        o->share_at = static_cast<long>(value);
        break;
      case kUnsubscribe: {
        // FROM:TO, seconds, FROM before TO.
        const char* colon = strchr(optarg, ':');
        unsigned long to = 0;
        if (colon == nullptr ||
            !qv::tools::ParseUint(std::string(optarg, static_cast<size_t>(colon - optarg)).c_str(),
                                  3600, &value) ||
            !qv::tools::ParseUint(colon + 1, 3600, &to) || value >= to)
          return false;
        o->unsubscribe_from = static_cast<long>(value);
        o->unsubscribe_to = static_cast<long>(to);
        break;
      }
      case kSpeedTest:
        o->speed_test = true;
        break;
      case kLoss:
        if (!qv::tools::ParseDouble(optarg, 0, 1.0, &o->loss)) return false;
        break;
      case kDelay:
        if (!qv::tools::ParseUint(optarg, 60000, &o->delay)) return false;
        break;
      case kSrtp:
        if (!qv::tools::ParseUint(optarg, 1, &o->srtp)) return false;
        break;
      case kPcap:
        o->pcap = optarg;
        if (o->pcap.empty()) return false;
        break;
      case kMutate:
        if (!qv::tools::ParseDouble(optarg, 0, 1.0, &o->mutate)) return false;
        break;
      case kKillPeerAt:
        if (!qv::tools::ParseUint(optarg, 3600, &value)) return false;
        o->kill_at = static_cast<long>(value);
        break;
      case kSave:
        o->save = optarg;
        break;
      case kRecord:
        o->record = optarg;
        break;
      case kPlay:
        o->play = optarg;
        if (o->play.empty()) return false;
        break;
      case kQuiet:
        o->quiet = true;
        break;
      case kVerbose:
        o->verbose = true;
        break;
      case kHelp:
        Usage(stdout);
        exit(kExitOk);
      default:
        return false;
    }
  }
  // The playback plays the recordings: without --record they are made into the play folder.
  if (!o->play.empty() && o->record.empty()) o->record = o->play;
  return optind == argc && (o->client.empty() || !o->api.empty());
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, &o)) {
    Usage(stderr);
    return kExitUsage;
  }
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  signal(SIGPIPE, SIG_IGN);
  if (!o.client.empty()) {
    signal(SIGUSR1, OnServiceBack);
    return RunClient(o);
  }
  return RunCall(argv[0], o);
}
