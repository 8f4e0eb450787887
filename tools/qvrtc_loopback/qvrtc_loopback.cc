// qvrtc_loopback: two transport stacks in one process exchange audio and
// video over real UDP sockets on 127.0.0.1. Every datagram first crosses an
// emulated path (capacity, delay, jitter, loss); stack A sends one video
// stream and four audio streams through a send transport group, stack B
// receives them in a receive transport group, plays them through play
// channels with both jitter buffers on and returns its RTCP and
// transport-wide feedback. The video is H.264 of a moving synthetic picture
// from libx264 (it follows the transport's bitrate and key-frame requests),
// the first audio stream Opus from libopus of a gliding tone, its rate
// following the send channel's audio target (--audio g711: G.711, 64 kbit/s
// whatever the target; --audio-source speech: espeak-ng's speech of a fixed
// text, rendered at start, instead of the tone); the three other audio
// streams are synthetic Opus-sized packets that follow their audio targets
// (--synthetic makes the video and the first audio stream synthetic too).
// Once a second it prints the group's estimate, what it sent, the link's
// loss and, per medium, the packets the link dropped and how they were
// recovered; it ends by itself with a summary. --write-video DIR writes
// sent.h264, played.h264, sent.wav, played.wav (recording stops 2 s before
// the end so the road drains) and played_rtp.txt, the play channels' packets
// for text2pcap. --simulated runs the same road on simulated time, 1 ms a
// step, each datagram handed to the far end before the next leaves: as fast
// as the machine allows, and the same whatever its load.
//
//   qvrtc_loopback --capacity 2000 --halve-at 15 --loss 0.01 --duration 30
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libqvrtc/network/clock.h"
#include "libqvrtc/network/event_loop.h"
#include "libqvrtc/src/qvrtc_thread.h"
#include "libqvrtc/src/rtp_time.h"
#include "qvrtc.h"
#include "tools/qvrtc_loopback/loopback_session.h"
#include "tools/qvrtc_loopback/real_media.h"
#include "tools/qvrtc_loopback/speech_clip.h"

namespace {

struct Options {
  uint32_t capacity_kbps = 2000;
  double halve_at_s = 15;
  double loss = 0.01;
  uint32_t delay_ms = 30;
  uint32_t jitter_ms = 2;
  uint32_t queue_ms = 300;
  double duration_s = 30;
  uint32_t video_kbps = 1200;
  uint32_t fec_percent = 20;
  int log_level = 1;
  bool synthetic = false;
  bool g711 = false;
  bool speech = false;
  bool simulated = false;
  std::string write_dir;
};

void usage() {
  fprintf(stderr,
          "usage: qvrtc_loopback [options]\n"
          "  --capacity KBPS    bottleneck capacity from stack A to B (2000)\n"
          "  --halve-at S       the capacity halves S seconds in; 0: never (15)\n"
          "  --loss P           random loss probability on A to B, 0 to 1 (0.01)\n"
          "  --delay MS         one-way delay, both ways (30)\n"
          "  --jitter MS        extra random delay on A to B, up to MS (2)\n"
          "  --queue MS         bottleneck buffer, as time at the capacity (300)\n"
          "  --duration S       seconds to run (30)\n"
          "  --video KBPS       target of the video stream (1200)\n"
          "  --fec PERCENT      fixed video FEC rate; 0: the configured automatic rate (20)\n"
          "  --log-level N      transport log lines up to level N on standard output (1)\n"
          "  --audio CODEC      the sound's codec: opus (follows the audio target) or g711 (opus)\n"
          "  --audio-source S   tone (a gliding tone) or speech (espeak-ng speaks a text) (tone)\n"
          "  --synthetic        synthetic video and audio payloads instead of H.264 and the sound\n"
          "  --simulated        simulated time instead of the real clock (as fast as it runs)\n"
          "  --write-video DIR  write sent.h264, played.h264, sent.wav, played.wav and\n"
          "                     played_rtp.txt (text2pcap input) in DIR (made if missing)\n");
}

bool number(const char* text, double lo, double hi, double* out) {
  char* end = nullptr;
  const double v = strtod(text, &end);
  if (end == text || *end != '\0' || !(v >= lo && v <= hi)) return false;
  *out = v;
  return true;
}

bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") return false;
    if (flag == "--synthetic" || flag == "--simulated") {
      (flag == "--synthetic" ? o->synthetic : o->simulated) = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    double v = 0;
    const char* value = argv[++i];
    if (flag == "--capacity" && number(value, 10, 1000000, &v)) {
      o->capacity_kbps = static_cast<uint32_t>(v);
    } else if (flag == "--halve-at" && number(value, 0, 86400, &v)) {
      o->halve_at_s = v;
    } else if (flag == "--loss" && number(value, 0, 1, &v)) {
      o->loss = v;
    } else if (flag == "--delay" && number(value, 0, 10000, &v)) {
      o->delay_ms = static_cast<uint32_t>(v);
    } else if (flag == "--jitter" && number(value, 0, 10000, &v)) {
      o->jitter_ms = static_cast<uint32_t>(v);
    } else if (flag == "--queue" && number(value, 1, 60000, &v)) {
      o->queue_ms = static_cast<uint32_t>(v);
    } else if (flag == "--duration" && number(value, 1, 86400, &v)) {
      o->duration_s = v;
    } else if (flag == "--video" && number(value, 50, 100000, &v)) {
      o->video_kbps = static_cast<uint32_t>(v);
    } else if (flag == "--fec" && number(value, 0, 100, &v)) {
      o->fec_percent = static_cast<uint32_t>(v);
    } else if (flag == "--log-level" && number(value, 0, 5, &v)) {
      o->log_level = static_cast<int>(v);
    } else if (flag == "--audio" && (strcmp(value, "opus") == 0 || strcmp(value, "g711") == 0)) {
      o->g711 = strcmp(value, "g711") == 0;
    } else if (flag == "--audio-source" &&
               (strcmp(value, "tone") == 0 || strcmp(value, "speech") == 0)) {
      o->speech = strcmp(value, "speech") == 0;
    } else if (flag == "--write-video" && *value != '\0') {
      o->write_dir = value;
    } else {
      fprintf(stderr, "qvrtc_loopback: bad option %s %s\n", flag.c_str(), value);
      return false;
    }
  }
  return true;
}

// The runtime loop's time: the monotonic clock, or the simulated one.
int64_t now_us() { return qvrtc::main_loop()->now().microseconds_since_epoch(); }

// The two stacks' sockets: a datagram is [stream][data type][bytes].
class UdpCarrier : public qvtools::Carrier {
 public:
  explicit UdpCarrier(qvtools::LoopbackSession* session) : session_(session) {}
  ~UdpCarrier() override { stop(); }

  bool open() {
    for (int side = 0; side < 2; ++side) {
      fd_[side] = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd_[side] < 0 || bind(fd_[side], reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return false;
      }
      socklen_t len = sizeof addr_[side];
      getsockname(fd_[side], reinterpret_cast<sockaddr*>(&addr_[side]), &len);
      timeval timeout{0, 100000};
      setsockopt(fd_[side], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      int size = 4 << 20;
      setsockopt(fd_[side], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    for (int side = 0; side < 2; ++side) readers_[side] = std::thread([this, side] { read(side); });
    return true;
  }
  void stop() {
    stop_.store(true);
    for (std::thread& t : readers_) {
      if (t.joinable()) t.join();
    }
    for (int& fd : fd_) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }
  uint16_t port(int side) const { return ntohs(addr_[side].sin_port); }
  // Each datagram reaches the far end's stack before the next one is sent
  // (simulated time does not move while one is on its way).
  void set_lockstep(bool on) { lockstep_ = on; }
  uint64_t lockstep_timeouts() const { return timeouts_; }

  // Side 1 is stack B (the receiver), side 0 stack A.
  void carry(bool to_receiver, int stream, QvDataType type, const uint8_t* data,
             size_t len) override {
    uint8_t datagram[2 + 2048];
    if (len > sizeof datagram - 2) return;
    datagram[0] = static_cast<uint8_t>(stream);
    datagram[1] = static_cast<uint8_t>(type);
    memcpy(datagram + 2, data, len);
    const int to = to_receiver ? 1 : 0;
    std::unique_lock<std::mutex> lock(mutex_);
    ++sent_;
    sendto(fd_[1 - to], datagram, len + 2, 0, reinterpret_cast<const sockaddr*>(&addr_[to]),
           sizeof addr_[to]);
    if (!lockstep_) return;
    // Loopback UDP loses nothing while its buffer has room; a datagram lost
    // all the same (the summary counts it) holds the road up only so long.
    if (!carried_cv_.wait_for(lock, std::chrono::seconds(10),
                              [this] { return carried_ >= sent_; })) {
      ++timeouts_;
      carried_ = sent_;
    }
  }

 private:
  void read(int side) {
    uint8_t datagram[2 + 2048];
    while (!stop_.load()) {
      const ssize_t n = recv(fd_[side], datagram, sizeof datagram, 0);
      if (n < 3) continue;
      session_->input(side == 1, datagram[0], static_cast<QvDataType>(datagram[1]), datagram + 2,
                      static_cast<size_t>(n) - 2);
      if (lockstep_) {
        std::lock_guard<std::mutex> lock(mutex_);
        // A datagram the sender already gave up on is not credited again:
        // that would put every later wait one datagram ahead.
        if (carried_ < sent_) ++carried_;
        carried_cv_.notify_all();
      }
    }
  }

  qvtools::LoopbackSession* session_;
  int fd_[2] = {-1, -1};
  sockaddr_in addr_[2] = {};
  std::thread readers_[2];
  std::atomic<bool> stop_{false};
  bool lockstep_ = false;
  std::mutex mutex_;
  std::condition_variable carried_cv_;
  uint64_t sent_ = 0;
  uint64_t carried_ = 0;
  uint64_t timeouts_ = 0;
};

// The runtime loop and the transport's tick on simulated time from the
// monotonic time of now (timers already queued keep their order), the
// runtime's own clocks given back at the end.
class SimulatedTime {
 public:
  SimulatedTime() : clock_(qvrtc::Timestamp::now()), loop_(qvrtc::main_loop()) {
    loop_->wait(qvutils::Function([this] { loop_->set_clock(&clock_); }));
    qvrtc::RtpTime::set_tick_clock(&clock_);
  }
  ~SimulatedTime() {
    loop_->wait(qvutils::Function([this] { loop_->set_clock(qvrtc::MonotonicClock::instance()); }));
    qvrtc::RtpTime::set_tick_clock(nullptr);
  }
  SimulatedTime(const SimulatedTime&) = delete;
  SimulatedTime& operator=(const SimulatedTime&) = delete;

  // What was posted runs, then time moves on by 1 ms and every timer due
  // by then runs.
  void next_ms() {
    loop_->wait(qvutils::Function([] {}));
    clock_.advance_ms(1);
    loop_->sync();
  }

 private:
  qvrtc::ManualClock clock_;
  qvrtc::EventLoop* loop_;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, &o)) {
    usage();
    return 2;
  }
  // The folder of --write-video is made if it is missing, before the run
  // rather than after it.
  if (!o.write_dir.empty()) {
    struct stat folder;
    const bool made = mkdir(o.write_dir.c_str(), 0777) == 0 || errno == EEXIST;
    if (!made || stat(o.write_dir.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
      fprintf(stderr, "qvrtc_loopback: cannot make the folder %s\n", o.write_dir.c_str());
      return 2;
    }
  }
  qvrtc_set_log_callback1(o.log_level, nullptr);
  if (o.fec_percent != 0) qvtools::use_fixed_video_fec(o.fec_percent);
  std::unique_ptr<SimulatedTime> simulated;
  if (o.simulated) simulated = std::make_unique<SimulatedTime>();

  qvtools::SessionConfig config;
  config.video_kbps = o.video_kbps;
  config.forward.capacity_kbps = o.capacity_kbps;
  config.forward.delay_ms = o.delay_ms;
  config.forward.jitter_ms = o.jitter_ms;
  config.forward.loss = o.loss;
  config.forward.queue_ms = o.queue_ms;
  config.backward.delay_ms = o.delay_ms;
  qvtools::LoopbackSession session(config);
  // Recording stops 2 s before the end, so that what was recorded has
  // crossed the road by then.
  const int64_t record_until = now_us() + static_cast<int64_t>((o.duration_s - 2) * 1e6);
  qvtools::VideoFeedConfig video_config;
  video_config.kbps = o.video_kbps;
  video_config.record_until_us = record_until;
  qvtools::H264Feed video(video_config);
  qvtools::AudioFeedConfig audio_config;
  audio_config.record_until_us = record_until;
  audio_config.min_kbps = config.audio_min_kbps;
  audio_config.max_kbps = config.audio_max_kbps;
  qvtools::OpusFeed opus(audio_config);
  qvtools::G711Feed g711(audio_config);
  qvtools::AudioFeed& audio = o.g711 ? static_cast<qvtools::AudioFeed&>(g711) : opus;
  if (!o.synthetic && o.speech) {
    std::string error;
    std::vector<int16_t> speech = qvtools::render_speech(audio.rate(), &error);
    if (speech.empty()) {
      fprintf(stderr, "qvrtc_loopback: no speech: %s\n", error.c_str());
      return 1;
    }
    audio.set_clip(std::move(speech));
  }
  if (!o.synthetic) {
    if (!video.open() || (!o.g711 && !opus.open())) return 1;
    session.set_feed(0, &video);
    session.set_feed(1, &audio);
  }
  UdpCarrier carrier(&session);
  carrier.set_lockstep(o.simulated);
  if (!carrier.open()) {
    fprintf(stderr, "qvrtc_loopback: cannot open UDP sockets on 127.0.0.1\n");
    return 1;
  }
  session.set_carrier(&carrier);
  if (!session.start()) {
    fprintf(stderr, "qvrtc_loopback: the transport refused a channel or group\n");
    return 1;
  }
  printf(
      "stack A udp 127.0.0.1:%u -> stack B udp 127.0.0.1:%u; capacity %u kbit/s%s, "
      "delay %u ms, jitter %u ms, loss %.1f %%, video %s %u kbit/s, audio %s, top-N 3%s\n",
      carrier.port(0), carrier.port(1), o.capacity_kbps, o.halve_at_s > 0 ? " (halves later)" : "",
      o.delay_ms, o.jitter_ms, o.loss * 100,
      o.synthetic ? "synthetic" : "H.264 640x360 30 fps from libx264,", o.video_kbps,
      o.synthetic ? "4 synthetic streams of 6 to 32 kbit/s"
      : o.g711    ? (o.speech ? "G.711 speech + 3 synthetic streams of 6 to 32 kbit/s"
                              : "G.711 tone + 3 synthetic streams of 6 to 32 kbit/s")
      : o.speech  ? "Opus speech of 6 to 32 kbit/s + 3 synthetic streams of 6 to 32 kbit/s"
                  : "Opus tone of 6 to 32 kbit/s + 3 synthetic streams of 6 to 32 kbit/s",
      o.simulated ? ", simulated time" : "");
  printf("%6s %9s %9s %9s %9s %9s %6s %6s %9s %6s %6s %6s %6s %6s %6s %6s %6s %9s %8s %6s\n", "t_s",
         "capacity", "offered", "estimate", "sent", "encoder", "audio", "loss%", "linkdrop",
         "v_lost", "v_nack", "v_fec", "v_never", "a_lost", "a_nack", "a_fec", "a_never", "feedback",
         "pacer_pk", "frames");

  const int64_t start = now_us();
  const int64_t end = start + static_cast<int64_t>(o.duration_s * 1e6);
  bool halved = false;
  int64_t next_second = start + 1000000;
  std::vector<qvtools::SessionStats> seconds;
  for (int64_t t = start; t < end; t = now_us()) {
    if (!halved && o.halve_at_s > 0 && t - start >= static_cast<int64_t>(o.halve_at_s * 1e6)) {
      session.forward().set_capacity_kbps(o.capacity_kbps / 2);
      halved = true;
    }
    session.step(t);
    if (t >= next_second) {
      const qvtools::SessionStats s = session.take_second(t);
      seconds.push_back(s);
      const auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
      printf(
          "%6.0f %9u %9u %9u %9u %9u %6u %6u %9llu %6llu %6llu %6llu %6llu %6llu %6llu %6llu "
          "%6llu %9llu %8llu %6llu\n",
          static_cast<double>(next_second - start) / 1e6, s.capacity_kbps, s.offered_kbps,
          s.estimate_kbps, s.send_kbps, s.encoder_kbps, s.audio_encoder_kbps, s.loss_percent,
          u(s.link_drops), u(s.video_loss.lost), u(s.video_loss.nack), u(s.video_loss.fec),
          u(s.video_loss.never), u(s.audio_loss.lost), u(s.audio_loss.nack), u(s.audio_loss.fec),
          u(s.audio_loss.never), u(s.video_feedbacks), u(s.pacer_packets), u(s.played_frames));
      fflush(stdout);
      next_second += 1000000;
    }
    if (simulated) {
      simulated->next_ms();
    } else {
      std::this_thread::sleep_until(std::chrono::steady_clock::now() +
                                    std::chrono::microseconds(1000));
    }
  }
  const qvtools::SessionStats totals = session.totals();
  const std::vector<uint32_t> events = session.bitrate_events();
  session.stop();
  carrier.stop();
  simulated.reset();

  const qvtools::LinkStats link = session.forward().stats();
  double estimate = 0, sent = 0, offered = 0;
  for (const qvtools::SessionStats& s : seconds) {
    estimate += s.estimate_kbps;
    sent += s.send_kbps;
    offered += s.offered_kbps;
  }
  const double n = seconds.empty() ? 1 : static_cast<double>(seconds.size());
  printf("\nsummary after %.0f s\n", o.duration_s);
  printf("  mean estimate %.0f kbit/s, mean sent %.0f kbit/s, mean offered %.0f kbit/s\n",
         estimate / n, sent / n, offered / n);
  printf("  A->B datagrams %llu, delivered %llu, random drops %llu, queue drops %llu\n",
         static_cast<unsigned long long>(link.sent),
         static_cast<unsigned long long>(link.delivered),
         static_cast<unsigned long long>(link.random_drops),
         static_cast<unsigned long long>(link.queue_drops));
  for (const auto& [name, fate] :
       {std::pair{"video", totals.video_loss}, std::pair{"audio", totals.audio_loss}}) {
    printf(
        "  %s packets dropped on the link %llu: recovered by NACK %llu, by FEC %llu, never %llu\n",
        name, static_cast<unsigned long long>(fate.lost),
        static_cast<unsigned long long>(fate.nack), static_cast<unsigned long long>(fate.fec),
        static_cast<unsigned long long>(fate.never));
  }
  if (carrier.lockstep_timeouts() != 0) {
    printf("  UDP datagrams lost on the loopback %llu\n",
           static_cast<unsigned long long>(carrier.lockstep_timeouts()));
  }
  printf("  transport-wide feedbacks on the video channel %llu (all channels %llu)\n",
         static_cast<unsigned long long>(totals.video_feedbacks),
         static_cast<unsigned long long>(totals.feedbacks));
  printf("  bitrate events to the video encoder %zu", events.size());
  for (uint32_t kbps : events) printf(" %u", kbps);
  printf("\n  audio packets received per stream:");
  for (size_t i = 1; i < totals.audio_received.size(); ++i) {
    printf(" %llu", static_cast<unsigned long long>(totals.audio_received[i]));
  }
  printf(" (top-N lets 3 through)\n");
  if (o.synthetic) {
    // Seconds after the first five in which no whole frame was played.
    size_t frozen = 0;
    for (size_t i = 5; i < seconds.size(); ++i) frozen += seconds[i].played_frames == 0;
    printf("  video frames played %llu; seconds without a new frame after the first 5: %zu\n",
           static_cast<unsigned long long>(totals.played_frames), frozen);
  }
  if (!o.synthetic) {
    printf(
        "  video frames encoded %llu (key frames %llu); audio 10 ms blocks played %llu, gaps "
        "%llu, longest interval %lld us\n",
        static_cast<unsigned long long>(video.frames()),
        static_cast<unsigned long long>(video.key_frames()),
        static_cast<unsigned long long>(audio.played_blocks()),
        static_cast<unsigned long long>(audio.played_gaps()),
        static_cast<long long>(audio.longest_played_interval_us()));
  }
  if (!o.write_dir.empty()) {
    std::vector<std::vector<uint8_t>> played = video.played_packets();
    for (std::vector<uint8_t>& packet : audio.played_packets()) played.push_back(std::move(packet));
    if (o.synthetic || !video.write(o.write_dir) || !audio.write(o.write_dir) ||
        !qvtools::write_text2pcap(o.write_dir + "/played_rtp.txt", played)) {
      fprintf(stderr, "qvrtc_loopback: cannot write the media files in %s\n", o.write_dir.c_str());
      return 1;
    }
    printf("  wrote sent.h264, played.h264, sent.wav, played.wav and played_rtp.txt in %s\n",
           o.write_dir.c_str());
  }
  return 0;
}
