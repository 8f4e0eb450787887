// Seek latency of the player on a file: a paused handle is positioned on
// each target time in turn (MP_SetPlayPosition by time decodes from the key
// frame before the target and shows the target before it returns). Prints
// the CPU seconds the process spent over the seeks and the wall time of one
// seek (median and largest). seek_latency_compare.sh runs it beside ffmpeg.
//
// usage: bench_seek_latency FILE MS...
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "mp_api.h"

namespace {

std::atomic<int> g_shown{0};
std::atomic<int> g_indexed{0};

void OnDisplay(void*, _MP_FRAME_INFO_*, void*, int) { ++g_shown; }
void OnIndex(void*, int, void*) { ++g_indexed; }

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

template <typename F>
bool WaitFor(F done) {
  for (int i = 0; i < 60000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: bench_seek_latency FILE MS...\n");
    return 2;
  }
  void* h = nullptr;
  if (MP_CreateHandle(&h, 1, 0) != MP_NOERROR || MP_RegisterDisplayCB(h, OnDisplay, nullptr, 0, 0) != MP_NOERROR ||
      MP_RegisterFileIndexCB(h, OnIndex, nullptr) != MP_NOERROR) {
    fprintf(stderr, "bench_seek_latency: no handle\n");
    return 1;
  }
  if (MP_OpenFile(h, argv[1]) != MP_NOERROR || !WaitFor([] { return g_indexed.load() > 0; }) ||
      MP_Play(h) != MP_NOERROR || !WaitFor([] { return g_shown.load() > 0; }) ||
      MP_Pause(h, 1) != MP_NOERROR) {
    fprintf(stderr, "bench_seek_latency: %s does not play\n", argv[1]);
    return 1;
  }
  std::vector<double> wall;
  int missed = 0;
  const double cpu_before = CpuSeconds();
  for (int i = 2; i < argc; ++i) {
    _MP_POS_INFO_ at{};
    at.nValue = static_cast<uint32_t>(strtoul(argv[i], nullptr, 10));
    const int before = g_shown.load();
    const auto t0 = std::chrono::steady_clock::now();
    const int r = MP_SetPlayPosition(h, 1, at);
    const auto t1 = std::chrono::steady_clock::now();
    if (r != MP_NOERROR || g_shown.load() != before + 1) ++missed;
    wall.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  const double cpu = CpuSeconds() - cpu_before;
  std::sort(wall.begin(), wall.end());
  printf("seeks %zu missed %d cpu %.3f s wall median %.1f ms max %.1f ms\n", wall.size(), missed,
         cpu, wall[wall.size() / 2], wall.back());
  MP_Stop(h);
  MP_Close(h);
  MP_DestroyHandle(h);
  return missed == 0 ? 0 : 1;
}
