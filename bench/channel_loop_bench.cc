// The runtime loop's load with many channels: 12 video streams of 1 Mbit/s
// (30 frames/s, a key frame every 2 s) go source channel -> send channel ->
// receive channel -> play channel through the C API for 60 s of real time,
// every timer running (pacers, NACK and report steps, play steps); RTCP
// goes back from each receive channel to its send channel. Reported: the
// CPU time of the loop thread as a share of one core, over the whole run and
// over its last 20 s: the receive rings (4096 packets) take about 35 s to
// fill, and until then every packet is new memory. Beside them, how often
// the loop woke (turns per second of the whole run): each turn is a poll.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "libqvrtc/network/event_loop.h"
#include "libqvrtc/src/common/byte_io.h"
#include "libqvrtc/src/qvrtc_thread.h"
#include "qvrtc.h"
#include "qvutils/callback.h"

namespace {

constexpr int kStreams = 12;
constexpr int kKbps = 1000;
constexpr int kFps = 30;
constexpr int kKeyInterval = 2 * kFps;
constexpr size_t kMaxPayload = 1100;
constexpr double kSeconds = 60;  // QV_LOOP_SECONDS overrides (profiling)
constexpr double kTailSeconds = 20;

struct Pair {
  int source = 0, send = 0, recv = 0, play = 0;
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  std::atomic<uint64_t> played{0};
};

Pair g_pairs[kStreams];

int SendOutput(QvDataType type, const char* data, int length, void* user) {
  const Pair* pair = static_cast<const Pair*>(user);
  if (type != QV_DATA_PRIVATE) qvrtc_input_data(pair->recv, type, data, length);
  return length;
}

int RecvOutput(QvDataType type, const char* data, int length, void* user) {
  const Pair* pair = static_cast<const Pair*>(user);
  if (type == QV_DATA_RTCP || type == QV_DATA_AUDIO_RTCP) {
    qvrtc_input_data(pair->send, type, data, length);
  }
  return length;
}

int PlayOutput(QvDataType type, const char*, int length, void* user) {
  if (type == QV_DATA_VIDEO_RTP) static_cast<Pair*>(user)->played.fetch_add(1);
  return length;
}

void Packet(Pair& p, bool marker, const uint8_t* payload, size_t len) {
  uint8_t packet[12 + kMaxPayload + 2];
  packet[0] = 0x80;
  packet[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | 96);
  qvrtc::ByteWriter<uint16_t>::WriteBigEndian(packet + 2, p.seq++);
  qvrtc::ByteWriter<uint32_t>::WriteBigEndian(packet + 4, p.timestamp);
  qvrtc::ByteWriter<uint32_t>::WriteBigEndian(packet + 8, 0x52000000u + (&p - g_pairs));
  memcpy(packet + 12, payload, len);
  qvrtc_input_data(p.source, QV_DATA_VIDEO_RTP, reinterpret_cast<const char*>(packet),
                   static_cast<int>(12 + len));
}

// One frame of the stream's size: SPS and PPS before a key frame, then FU-A.
void Frame(Pair& p, uint64_t index) {
  const bool key = index % kKeyInterval == 0;
  size_t bytes = kKbps * 1000 / 8 / kFps * (key ? 3 : 1);
  if (key) {
    const uint8_t sps[] = {0x67, 0x42, 0xC0, 0x1F, 0x8C, 0x8D};
    const uint8_t pps[] = {0x68, 0xCE, 0x3C, 0x80};
    Packet(p, false, sps, sizeof sps);
    Packet(p, false, pps, sizeof pps);
  }
  uint8_t payload[kMaxPayload + 2];
  for (size_t done = 0; done < bytes;) {
    const size_t chunk = std::min(bytes - done, kMaxPayload);
    payload[0] = 0x7C;
    payload[1] = static_cast<uint8_t>((done == 0 ? 0x80 : 0) | (done + chunk == bytes ? 0x40 : 0) |
                                      (key ? 5 : 1));
    memset(payload + 2, static_cast<int>(index), chunk);
    done += chunk;
    Packet(p, done == bytes, payload, chunk + 2);
  }
  p.timestamp += 90000 / kFps;
}

uint64_t LoopTurns() {
  uint64_t turns = 0;
  qvrtc::main_loop()->wait(
      qvutils::Function([&turns] { turns = qvrtc::main_loop()->iteration(); }));
  return turns;
}

double ThreadCpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

void BM_TwelveChannelPairsLoopLoad(benchmark::State& state) {
  qvrtc_set_log_callback1(1, nullptr);
  for (Pair& p : g_pairs) {
    p.source = qvrtc_create_source_channel();
    p.send = qvrtc_create_send_channel(&SendOutput, &p);
    p.recv = qvrtc_create_recv_channel(&RecvOutput, &p);
    p.play = qvrtc_create_play_channel(&PlayOutput, &p);
    qvrtc_attach(p.source, p.send);
    qvrtc_attach(p.recv, p.play);
  }
  pthread_t loop_thread{};
  qvrtc::main_loop()->wait(qvutils::Function([&loop_thread] { loop_thread = pthread_self(); }));
  clockid_t loop_clock{};
  pthread_getcpuclockid(loop_thread, &loop_clock);
  double loop_cpu = 0, wall = 0, tail_cpu = 0, tail_wall = 0;
  uint64_t turns = 0;
  for (auto _ : state) {
    const uint64_t turns_start = LoopTurns();
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = ThreadCpuSeconds(loop_clock);
    const auto interval = std::chrono::microseconds(1000000 / kFps);
    auto next = start;
    const char* seconds_env = getenv("QV_LOOP_SECONDS");
    const double seconds = seconds_env != nullptr ? atof(seconds_env) : kSeconds;
    const auto frames = static_cast<uint64_t>(seconds * kFps);
    const uint64_t tail_from =
        frames - std::min(frames, static_cast<uint64_t>(kTailSeconds * kFps));
    auto tail_start = start;
    double tail_cpu_start = cpu_start;
    for (uint64_t frame = 0; frame < frames; ++frame) {
      if (frame == tail_from) {
        tail_start = std::chrono::steady_clock::now();
        tail_cpu_start = ThreadCpuSeconds(loop_clock);
      }
      for (Pair& p : g_pairs) Frame(p, frame);
      next += interval;
      std::this_thread::sleep_until(next);
    }
    const double cpu_end = ThreadCpuSeconds(loop_clock);
    const auto end = std::chrono::steady_clock::now();
    turns += LoopTurns() - turns_start;
    loop_cpu += cpu_end - cpu_start;
    wall += std::chrono::duration<double>(end - start).count();
    tail_cpu += cpu_end - tail_cpu_start;
    tail_wall += std::chrono::duration<double>(end - tail_start).count();
  }
  uint64_t played = 0;
  for (Pair& p : g_pairs) {
    for (int id : {p.source, p.send, p.recv, p.play}) qvrtc_destroy_channel(id);
    played += p.played.load();
  }
  qvrtc::main_loop()->wait(qvutils::Function([] {}));
  state.counters["loop_cpu_percent"] = 100 * loop_cpu / wall;
  state.counters["last_20s_loop_cpu_percent"] = 100 * tail_cpu / tail_wall;
  state.counters["played_packets"] = static_cast<double>(played);
  state.counters["loop_turns_per_s"] = static_cast<double>(turns) / wall;
}

BENCHMARK(BM_TwelveChannelPairsLoopLoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
