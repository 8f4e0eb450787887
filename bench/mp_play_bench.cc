// The player manager's display clock and threads under load, through the
// handle API with the stand-in decoder and renderer modules:
// - 16 handles, each playing a 720p 25 fps x264 stream fed at the pace of
//   its stamps, pictures passed to the renderer undecoded: CPU of each
//   handle's read-data threads and display thread while the streams play
//   (and of the whole process but the feeders), and the display jitter
//   |shown - due| against the due time of the manager's own clock (its base
//   stamp, delay and speed factor, the catch-up included), beside the raw
//   offset of the shown time from the stamp; the load average around it;
// - one decoded 320x240 stream: the median interval of the shown frames
//   against the stream's, the whole run against the stamp span, a 2 s stall
//   and a burst (frames dropped, the catch-up at 1.1x and back to 1.0x);
// - a file-like stream at speeds 2, 4 and -2: the shown intervals.
// Streams are made by ffmpeg (libx264) in a scratch folder at start.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "module_doubles.h"
#include "mp_api.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// The folder of the streams made at start, removed at exit.
struct ScratchFolder {
  std::string path;
  ScratchFolder() {
    char pattern[] = "/tmp/qv_mp_bench.XXXXXX";
    if (mkdtemp(pattern) != nullptr) path = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

std::string Scratch() {
  static ScratchFolder folder;
  return folder.path.empty() ? "/tmp" : folder.path;
}

// A TS of x264 video (and an AAC tone) made once.
const Bytes& Stream(const std::string& size, int seconds) {
  static std::mutex mu;
  static std::vector<std::pair<std::string, Bytes>> made;
  std::lock_guard<std::mutex> l(mu);
  const std::string key = size + "_" + std::to_string(seconds);
  for (auto& [k, b] : made)
    if (k == key) return b;
  const std::string path = Scratch() + "/" + key + ".ts";
  const std::string cmd =
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + size +
      ":rate=25 -f lavfi -i sine=sample_rate=48000 -t " + std::to_string(seconds) +
      " -c:v libx264 -preset veryfast -bf 0 -g 25 -c:a aac -ac 1 -f mpegts '" + path + "'";
  if (system(cmd.c_str()) != 0) fprintf(stderr, "mp_play_bench: ffmpeg failed\n");
  std::ifstream in(path, std::ios::binary);
  made.emplace_back(key, Bytes(std::istreambuf_iterator<char>(in), {}));
  return made.back().second;
}

int64_t VideoPts(const Bytes& ts, size_t at, size_t n) {
  int64_t last = -1;
  for (size_t p = at - at % 188; p + 188 <= at + n && p + 188 <= ts.size(); p += 188) {
    const uint8_t* k = &ts[p];
    if (k[0] != 0x47 || (k[1] & 0x40) == 0 || (((k[1] & 0x1F) << 8) | k[2]) != 0x100) continue;
    size_t o = 4;
    if (k[3] & 0x20) o += 1 + k[4];
    if (o + 14 > 188 || k[o + 2] != 1 || (k[o + 7] & 0x80) == 0) continue;
    const uint8_t* t = k + o + 9;
    const int64_t pts = (static_cast<int64_t>(t[0] & 0x0E) << 29) | (t[1] << 22) |
                        ((t[2] & 0xFE) << 14) | (t[3] << 7) | (t[4] >> 1);
    last = std::max(last, pts / 90);
  }
  return last;
}

double ThreadCpuMs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double ProcessCpuMs() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// CPU time (ms) of every thread of the process, by thread id.
std::map<int, double> ThreadsCpuMs() {
  std::map<int, double> out;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    const int tid = atoi(e->d_name);
    if (tid <= 0) continue;
    std::ifstream in("/proc/self/task/" + std::string(e->d_name) + "/schedstat");
    double ns = 0;
    if (in >> ns) out[tid] = ns / 1e6;
  }
  closedir(d);
  return out;
}

double Load1() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))];
}

void* Open(int mode) {
  void* h = nullptr;
  MP_CreateHandle(&h, 0, 0);  // safe: the feeder and the caller meet in its lock
  _MP_STREAM_PARA_ para{1, static_cast<uint32_t>(mode)};
  MP_SetStreamMode(h, &para);
  uint8_t header[40] = {'I', 'M', 'Q', 'Z'};
  header[8] = 3;
  header[10] = 0x00, header[11] = 0x01;
  header[12] = 0x01, header[13] = 0x20;
  _MP_STREAM_DATA_ open{0, 40, header};
  MP_OpenStream(h, &open);
  MP_Play(h);
  return h;
}

void Close(void* h) {
  MP_Stop(h);
  MP_Close(h);
  MP_DestroyHandle(h);
}

// Feeds 4 KiB blocks; `due` gives the send time of each block (or none).
void Feed(void* h, const Bytes& data, const std::function<Clock::time_point(size_t)>& due) {
  for (size_t at = 0; at < data.size(); at += 4096) {
    if (due) std::this_thread::sleep_until(due(at));
    const size_t n = std::min<size_t>(4096, data.size() - at);
    _MP_STREAM_DATA_ d{0, static_cast<uint32_t>(n), const_cast<uint8_t*>(data.data() + at)};
    while (MP_InputData(h, &d, 0) == static_cast<int>(0x80000007)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  _MP_STREAM_DATA_ end{0, 0, nullptr};
  MP_InputData(h, &end, 0);
}

// The pace of the stamps, `lead` ms ahead, with an optional stall.
std::function<Clock::time_point(size_t)> AtPace(const Bytes& ts, Clock::time_point start,
                                                int64_t stall_at = -1, int64_t stall_ms = 0) {
  auto first = std::make_shared<int64_t>(-1);
  auto last = std::make_shared<int64_t>(0);
  return [=, &ts](size_t at) {
    int64_t pts = VideoPts(ts, at, 4096);
    if (pts < 0) pts = *last;
    if (*first < 0) *first = pts;
    *last = pts;
    int64_t ms = pts - *first - 200;
    if (stall_at >= 0 && ms >= stall_at) ms = std::max(ms, stall_at + stall_ms);
    return start + std::chrono::milliseconds(ms);
  };
}

std::vector<MPShownFrame> Shown(void* h) {
  return MPDoubleShownFrames(static_cast<CMPManager*>(h)->renderer());
}

std::vector<double> Intervals(const std::vector<MPShownFrame>& s) {
  std::vector<double> v;
  for (size_t i = 1; i < s.size(); ++i) v.push_back((s[i].at_us - s[i - 1].at_us) / 1000.0);
  return v;
}

void WaitShownUntil(void* h, size_t n, Clock::time_point end) {
  while (Shown(h).size() < n && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void WaitShown(void* h, size_t n, int seconds) {
  WaitShownUntil(h, n, Clock::now() + std::chrono::seconds(seconds));
}

void BM_SixteenHandles720p(benchmark::State& state) {
  const Bytes& ts = Stream("1280x720", 6);
  MPDoubleSetPassThrough(true);
  for (auto _ : state) {
    state.counters["load1_before"] = Load1();
    std::vector<void*> handles;
    for (int i = 0; i < 16; ++i) handles.push_back(Open(0));
    const std::map<int, double> threads0 = ThreadsCpuMs();
    const double cpu0 = ProcessCpuMs();
    std::atomic<double> feeder_cpu{0};
    const auto start = Clock::now();
    std::vector<std::thread> feeders;
    for (void* h : handles) {
      feeders.emplace_back([&, h] {
        const double c = ThreadCpuMs();
        Feed(h, ts, AtPace(ts, start));
        double prev = feeder_cpu.load();
        while (!feeder_cpu.compare_exchange_weak(prev, prev + ThreadCpuMs() - c)) {
        }
      });
    }
    for (std::thread& t : feeders) t.join();
    // CPU while the streams play (up to the last input), not while waiting for stragglers.
    const double cpu = ProcessCpuMs() - cpu0 - feeder_cpu.load();
    const std::map<int, double> threads1 = ThreadsCpuMs();
    const double span = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // The threads that handed the renderer pictures and sound (read-data) and that showed them.
    auto used = [&](int tid) {
      const auto a = threads0.find(tid), b = threads1.find(tid);
      return tid == 0 || b == threads1.end() ? 0.0
                                             : b->second - (a != threads0.end() ? a->second : 0);
    };
    std::vector<double> read_cpu, display_cpu;
    for (void* h : handles) {
      const MPDoubleThreads t = MPDoubleThreadIds(static_cast<CMPManager*>(h)->renderer());
      read_cpu.push_back(used(t.video_input) +
                         (t.audio_input != t.video_input ? used(t.audio_input) : 0));
      display_cpu.push_back(t.display != t.video_input ? used(t.display) : 0);
    }
    // One deadline for all: a handle that dropped frames never reaches 150.
    const auto end = Clock::now() + std::chrono::seconds(10);
    for (void* h : handles) WaitShownUntil(h, 150, end);
    std::vector<double> jitter, signed_offset, stamp_jitter;
    size_t shown = 0, off_clock = 0, catching_up = 0;
    for (void* h : handles) {
      const std::vector<MPShownFrame> s = Shown(h);
      shown += s.size();
      std::vector<double> offsets;
      for (const MPShownFrame& f : s) {
        offsets.push_back(f.at_us / 1000.0 - f.stamp);
        if (f.due_us == 0) {
          ++off_clock;
          continue;
        }
        signed_offset.push_back((f.at_us - f.due_us) / 1000.0);
        jitter.push_back(std::abs(signed_offset.back()));
        if (f.clock_speed > 1) ++catching_up;
      }
      const double base = Percentile(offsets, 0.5);
      for (double o : offsets) stamp_jitter.push_back(std::abs(o - base));
    }
    state.counters["cpu_ms_per_handle_per_s"] = cpu / 16 / (span / 1000);
    state.counters["cpu_percent_per_handle"] = 100 * cpu / 16 / span;
    // Per handle, over the same span: median and largest of the 16.
    state.counters["read_cpu_percent_p50"] = 100 * Percentile(read_cpu, 0.5) / span;
    state.counters["read_cpu_percent_max"] = 100 * Percentile(read_cpu, 1.0) / span;
    state.counters["display_cpu_percent_p50"] = 100 * Percentile(display_cpu, 0.5) / span;
    state.counters["display_cpu_percent_max"] = 100 * Percentile(display_cpu, 1.0) / span;
    state.counters["jitter_p50_ms"] = Percentile(jitter, 0.5);
    state.counters["jitter_p99_ms"] = Percentile(jitter, 0.99);
    state.counters["jitter_max_ms"] = Percentile(jitter, 1.0);
    // Signed: the clock shows a frame once it is due within 14 ms, so mostly early.
    state.counters["shown_minus_due_p1_ms"] = Percentile(signed_offset, 0.01);
    state.counters["shown_minus_due_p50_ms"] = Percentile(signed_offset, 0.5);
    state.counters["shown_minus_due_p99_ms"] = Percentile(signed_offset, 0.99);
    // Against the stamps, from each handle's median offset: the catch-up counts here.
    state.counters["stamp_offset_p50_ms"] = Percentile(stamp_jitter, 0.5);
    state.counters["stamp_offset_p99_ms"] = Percentile(stamp_jitter, 0.99);
    state.counters["shown_at_1.1x"] = static_cast<double>(catching_up);
    state.counters["shown_off_clock"] = static_cast<double>(off_clock);
    state.counters["shown_of_2400"] = static_cast<double>(shown);
    state.counters["load1_after"] = Load1();
    for (void* h : handles) Close(h);
  }
  MPDoubleSetPassThrough(false);
}
BENCHMARK(BM_SixteenHandles720p)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// After the stall the burst may be caught up at 1.1x rather than dropped: a backlog of 2.2 s
// (the stall and the feeder's lead) takes about 22 s at 1.1x, so the stream is long enough
// to see the pace come back to 1.0x once the queue ran dry.
void BM_PaceStallAndBurst(benchmark::State& state) {
  constexpr int kSeconds = 36;
  const Bytes& ts = Stream("320x240", kSeconds);
  for (auto _ : state) {
    void* h = Open(0);
    const auto start = Clock::now();
    Feed(h, ts, AtPace(ts, start, 2000, 2000));  // 2 s in, nothing for 2 s, then a burst
    WaitShown(h, kSeconds * 25, 10);
    const std::vector<MPShownFrame> s = Shown(h);
    const std::vector<double> iv = Intervals(s);
    // After the burst: frames shown back to back on the clock at 1.0x (the end of the input may
    // start a last short catch-up, so the last frame caught up is only reported).
    uint32_t caught_up_last = 0;
    size_t caught_up = 0;
    std::vector<double> before, six_to_eight, at_pace, jitter;
    for (size_t i = 0; i < iv.size(); ++i) {
      const MPShownFrame& f = s[i + 1];
      if (f.stamp < 1900) before.push_back(iv[i]);
      if (f.stamp > 6000 && f.stamp <= 8000) six_to_eight.push_back(iv[i]);
      if (f.stamp <= 4200) continue;
      if (f.clock_speed > 1) {
        ++caught_up;
        caught_up_last = f.stamp;
      } else if (s[i].clock_speed == 1 && f.due_us != 0) {
        at_pace.push_back(iv[i]);
      }
    }
    for (const MPShownFrame& f : s)
      if (f.due_us != 0) jitter.push_back(std::abs(f.at_us - f.due_us) / 1000.0);
    state.counters["median_interval_ratio"] = Percentile(before, 0.5) / 40;
    state.counters["interval_ratio_6_to_8_s"] = Percentile(six_to_eight, 0.5) / 40;
    state.counters["after_burst_at_1.1x"] = static_cast<double>(caught_up);
    state.counters["last_at_1.1x_s"] = caught_up_last / 1000.0;
    state.counters["after_burst_at_1.0x"] = static_cast<double>(at_pace.size());
    state.counters["at_1.0x_interval_ratio"] = Percentile(at_pace, 0.5) / 40;
    state.counters["jitter_p99_ms"] = Percentile(jitter, 0.99);
    state.counters["dropped"] = kSeconds * 25.0 - static_cast<double>(s.size());
    state.counters["first_span_ratio"] =
        s.size() > 40 ? (s[40].at_us - s[0].at_us) / 1000.0 / (s[40].stamp - s[0].stamp) : 0;
    Close(h);
  }
}
BENCHMARK(BM_PaceStallAndBurst)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Speeds(benchmark::State& state) {
  const Bytes& ts = Stream("320x240", 8);
  const int code = static_cast<int>(state.range(0));
  for (auto _ : state) {
    void* h = Open(1);
    MP_SetPlaySpeed(h, code);
    std::thread feeder([&] { Feed(h, ts, {}); });
    WaitShown(h, 60, 30);
    MP_Pause(h, 1);
    const size_t paused_at = Shown(h).size();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const size_t during_pause = Shown(h).size() - paused_at;
    MP_Pause(h, 0);
    WaitShown(h, 90, 30);
    const std::vector<MPShownFrame> s = Shown(h);
    std::vector<double> iv;
    for (size_t i = 1; i < s.size() && i < 60; ++i)
      iv.push_back((s[i].at_us - s[i - 1].at_us) / 1e3);
    const double factor = code > 0 ? code : -1.0 / code;
    state.counters["interval_ratio_to_40ms_over_speed"] = Percentile(iv, 0.5) / (40 / factor);
    state.counters["shown_while_paused"] = static_cast<double>(during_pause);
    state.counters["resumed"] = s.size() > paused_at ? 1 : 0;
    Close(h);
    feeder.join();
  }
}
BENCHMARK(BM_Speeds)
    ->Arg(2)
    ->Arg(4)
    ->Arg(-2)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
