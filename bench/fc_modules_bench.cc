// The format conversion's resizer and resampler beside their FFmpeg peers, in
// paired rounds of thread CPU time in one program: a 1080p I420 picture to
// 720p (RSZ_* on the three planes beside libswscale's bilinear sws_scale)
// and ten seconds of 44.1 kHz mono to 48 kHz (VEK_RES_* in 441-sample blocks
// beside libswresample's default resampler). Prints per pair the CPU-time
// ratio ours / peer, then the median and range with the load average.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "vek_resample.h"
#include "vek_resize.h"

namespace {

double ThreadCpu() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

double Time(const std::function<void()>& f) {
  const double t0 = ThreadCpu();
  f();
  return ThreadCpu() - t0;
}

void Report(const char* what, std::vector<double> ratios) {
  std::sort(ratios.begin(), ratios.end());
  double load[1] = {0};
  getloadavg(load, 1);
  printf("%s: ours/peer CPU time median %.2f (min %.2f, max %.2f) over %zu pairs, load %.1f\n",
         what, ratios[ratios.size() / 2], ratios.front(), ratios.back(), ratios.size(), load[0]);
}

void Resize(int pairs) {
  const int sw = 1920, sh = 1080, tw = 1280, th = 720, frames = 10;
  std::vector<uint8_t> src(sw * sh * 3 / 2), dst(tw * th * 3 / 2);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
  int work_size = 0;
  RSZ_BufferSize_8u({sw, sh}, {tw, th}, &work_size);
  std::vector<uint8_t> work(work_size);
  SwsContext* sws = sws_getContext(sw, sh, AV_PIX_FMT_YUV420P, tw, th, AV_PIX_FMT_YUV420P,
                                   SWS_BILINEAR, nullptr, nullptr, nullptr);
  const uint8_t* in[3] = {src.data(), src.data() + sw * sh, src.data() + sw * sh * 5 / 4};
  const int in_stride[3] = {sw, sw / 2, sw / 2};
  uint8_t* out[3] = {dst.data(), dst.data() + tw * th, dst.data() + tw * th * 5 / 4};
  const int out_stride[3] = {tw, tw / 2, tw / 2};
  std::vector<double> ratios;
  for (int p = 0; p < pairs; ++p) {
    const double ours = Time([&] {
      for (int f = 0; f < frames; ++f) {
        RSZ_Process_8u(in[0], sw, {sw, sh}, out[0], tw, {tw, th}, work.data());
        for (int c = 1; c < 3; ++c)
          RSZ_Process_8u(in[c], sw / 2, {sw / 2, sh / 2}, out[c], tw / 2, {tw / 2, th / 2},
                         work.data());
      }
    });
    const double peer = Time([&] {
      for (int f = 0; f < frames; ++f) sws_scale(sws, in, in_stride, 0, sh, out, out_stride);
    });
    ratios.push_back(ours / peer);
    printf("  resize pair %d: ours %.1f ms, libswscale %.1f ms a frame\n", p, ours * 1e3 / frames,
           peer * 1e3 / frames);
  }
  sws_freeContext(sws);
  Report("resize 1080p -> 720p", ratios);
}

void Resample(int pairs) {
  const int seconds = 10, in_rate = 44100, out_rate = 48000, block = 441;
  std::vector<int16_t> pcm(in_rate * seconds);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(10000 * sin(i * 0.1425));
  _VEK_RESAMPLE_PARAM_ param{1, 16, 1, block, in_rate, out_rate, 0, 0};
  _VEK_RES_MEM_TAB_ mem{};
  VEK_RES_GetMemSize(&param, &mem);
  std::vector<uint8_t> memory(mem.size + mem.alignment);
  mem.base =
      reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(memory.data()) + mem.alignment - 1) &
                              ~uintptr_t{mem.alignment - 1});
  void* handle = nullptr;
  VEK_RES_Create(&param, &mem, &handle);
  std::vector<int16_t> out(param.out_capacity / 2), peer_out(out_rate * seconds + 4096);
  SwrContext* swr = nullptr;
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_S16, out_rate, &mono, AV_SAMPLE_FMT_S16, in_rate,
                      0, nullptr);
  swr_init(swr);
  std::vector<double> ratios;
  for (int p = 0; p < pairs; ++p) {
    const double ours = Time([&] {
      for (size_t at = 0; at + block <= pcm.size(); at += block) {
        _VEK_RES_PROC_PARAM_ proc{pcm.data() + at, out.data(), 0};
        VEK_RES_Process(handle, &proc);
      }
    });
    const double peer = Time([&] {
      for (size_t at = 0; at + block <= pcm.size(); at += block) {
        const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(pcm.data() + at)};
        uint8_t* o[1] = {reinterpret_cast<uint8_t*>(peer_out.data())};
        swr_convert(swr, o, 4096, in, block);
      }
    });
    ratios.push_back(ours / peer);
    printf("  resample pair %d: ours %.1f ms, libswresample %.1f ms for %d s\n", p, ours * 1e3,
           peer * 1e3, seconds);
  }
  swr_free(&swr);
  Report("resample 44.1 -> 48 kHz", ratios);
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? atoi(argv[1]) : 8;
  Resize(pairs < 6 ? 6 : pairs);
  Resample(pairs < 6 ? 6 : pairs);
  return 0;
}
