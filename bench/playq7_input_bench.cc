// The port layer's cost on the bridge's road: 32 ports, each fed a 30 fps
// 720p x264 TS at its pace in 1316-byte blocks (seven TS packets, as a UDP
// datagram brings them) from a thread of its own, the video skipped before
// decoding (nothing but the source and the splitter run behind the call).
// - ours: PlayQ7_InputData(port, block);
// - peer: MP_InputData on the same ports' handles, with the same blocks.
// Paired rounds of PLAYQ7_BENCH_SECONDS (30 unless set) each: the feeding
// threads' CPU time (the target: ours at most 1.1x the handle's, a ratio
// peer / ours of 0.91 or more), then p50/p99 of one call of each side.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/paired_rounds.h"
#include "mp_api.h"
#include "playq7_api.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr int kPorts = 32;
constexpr size_t kBlock = 1316;
constexpr double kClipSeconds = 30;

double ThreadCpu() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

Bytes MakeClip() {
  char pattern[] = "/tmp/qv_playq7_input.XXXXXX";
  const std::string dir = mkdtemp(pattern) != nullptr ? pattern : "/tmp";
  const std::string path = dir + "/720p30.ts";
  const std::string cmd =
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -f lavfi -i "
      "sine=sample_rate=48000 -t 30 -c:v libx264 -preset ultrafast -b:v 2M -bf 0 -g 30 -c:a aac "
      "-ac 1 -f mpegts '" +
      path + "'";
  if (system(cmd.c_str()) != 0) return {};
  std::ifstream in(path, std::ios::binary);
  Bytes b{std::istreambuf_iterator<char>(in), {}};
  std::remove(path.c_str());
  std::remove(dir.c_str());
  return b;
}

struct Port {
  int32_t number = -1;
  void* handle = nullptr;
  size_t at = 0;  // where the next block starts
};

std::mutex g_mu;
std::vector<double> g_calls[2];  // seconds of each call: ours, peer

// One round: every port's thread feeds `seconds` of its stream at its pace.
double Round(const Bytes& clip, std::vector<Port>& ports, bool ours, double seconds) {
  const double rate = clip.size() / kClipSeconds;  // bytes a second
  const size_t blocks = static_cast<size_t>(seconds * rate / kBlock);
  std::atomic<int> failed{0};
  std::vector<double> cpu(ports.size(), 0);
  std::vector<std::thread> threads;
  const auto start = Clock::now() + std::chrono::milliseconds(50);
  for (size_t i = 0; i < ports.size(); ++i) {
    threads.emplace_back([&, i] {
      Port& p = ports[i];
      std::vector<double> calls;
      calls.reserve(blocks);
      const double cpu0 = ThreadCpu();
      for (size_t k = 0; k < blocks; ++k) {
        std::this_thread::sleep_until(
            start + std::chrono::microseconds(static_cast<int64_t>(k * kBlock * 1e6 / rate)));
        const size_t n = std::min(kBlock, clip.size() - p.at);
        const uint8_t* data = clip.data() + p.at;
        const auto t0 = Clock::now();
        int ok;
        if (ours) {
          ok = PlayQ7_InputData(p.number, data, static_cast<uint32_t>(n));
        } else {
          const _MP_STREAM_DATA_ d{1, static_cast<uint32_t>(n), const_cast<uint8_t*>(data)};
          ok = MP_InputData(p.handle, &d, 0) == MP_NOERROR ? 1 : 0;
        }
        calls.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        if (ok != 1) ++failed;
        p.at = p.at + n >= clip.size() ? 0 : p.at + n;
      }
      cpu[i] = ThreadCpu() - cpu0;
      std::lock_guard<std::mutex> g(g_mu);
      auto& all = g_calls[ours ? 0 : 1];
      all.insert(all.end(), calls.begin(), calls.end());
    });
  }
  for (std::thread& t : threads) t.join();
  if (failed.load() != 0) {
    fprintf(stderr, "%s: %d blocks refused\n", ours ? "ours" : "peer", failed.load());
    return -1;
  }
  double total = 0;
  for (double c : cpu) total += c;
  return total;
}

double Percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
}

}  // namespace

int main() {
  const char* env = getenv("PLAYQ7_BENCH_SECONDS");
  const double seconds = env != nullptr && atof(env) > 0 ? atof(env) : 30;
  const Bytes clip = MakeClip();
  if (clip.size() < 1000000) {
    fprintf(stderr, "playq7_input_bench: ffmpeg made no clip\n");
    return 1;
  }
  uint8_t header[40] = {'I', 'M', 'Q', 'Z'};
  header[8] = 3;                         // TS
  header[10] = 0x00, header[11] = 0x01;  // H.264
  header[12] = 0x01, header[13] = 0x20;  // AAC
  header[14] = 1, header[15] = 16;
  header[16] = 0x80, header[17] = 0xBB;  // 48000
  std::vector<Port> ports(kPorts);
  for (int i = 0; i < kPorts; ++i) {
    Port& p = ports[i];
    if (PlayQ7_GetPort(&p.number) != 1 || PlayQ7_SetStreamOpenMode(p.number, 0) != 1 ||
        PlayQ7_OpenStream(p.number, header, 40, 2097152) != 1 ||
        PlayQ7_Play(p.number, nullptr) != 1) {
      fprintf(stderr, "port %d did not open\n", i);
      return 1;
    }
    PlayQ7WithHandle(p.number, 0, [&](void* h) {
      p.handle = h;
      return 1;
    });
    // No decoding: the splitter lets the video go.
    if (p.handle == nullptr || MP_SetSkipType(p.handle, 1, 1) != MP_NOERROR) {
      fprintf(stderr, "port %d: no handle or skip refused\n", i);
      return 1;
    }
    p.at = (clip.size() / kPorts * i) / 188 * 188;
  }
  printf("32 ports, %.1f MB clip (%.0f kbit/s), rounds of %.0f s\n", clip.size() / 1e6,
         clip.size() * 8 / kClipSeconds / 1000, seconds);
  qv_bench::PairedMeasuredRounds(
      "port layer CPU: MP_InputData / PlayQ7_InputData", 6, 1 / 1.1,
      [&] { return Round(clip, ports, true, seconds); },
      [&] { return Round(clip, ports, false, seconds); });
  printf("one call, ours  PlayQ7_InputData: p50 %.2f us  p99 %.2f us  (%zu calls)\n",
         Percentile(g_calls[0], 0.5) * 1e6, Percentile(g_calls[0], 0.99) * 1e6, g_calls[0].size());
  printf("one call, peer  MP_InputData:     p50 %.2f us  p99 %.2f us  (%zu calls)\n",
         Percentile(g_calls[1], 0.5) * 1e6, Percentile(g_calls[1], 0.99) * 1e6, g_calls[1].size());
  for (Port& p : ports) {
    PlayQ7_Stop(p.number);
    PlayQ7_CloseStream(p.number);
    PlayQ7_FreePort(p.number);
  }
  return 0;
}
