// The format conversion's resizer and resampler beside their FFmpeg peers, in
// paired rounds of thread CPU time in one program: a 1080p I420 picture to
// 720p (RSZ_* on the three planes beside libswscale's bilinear sws_scale)
// and ten seconds of 44.1 kHz mono to 48 kHz (VEK_RES_* in 441-sample blocks
// beside libswresample's default resampler). Prints per pair the CPU-time
// ratio ours / peer, then the median and range with the load average.
// With the decode front built in: 60 pictures of 1080p x264 with B frames
// through MediaVDecode_* beside SWD_* alone (the process's CPU time, both
// one decoding thread), pictures uncut and cut to 1080 rows; a row fails
// unless both sides give every picture, in presentation order.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

#ifdef QV_BENCH_VDECODE_FRONT
#include <fstream>
#include <iterator>
#include <string>

#include "bench/avc_picture_units.h"
#include "bench/avc_swd_clip.h"
#include "bench/paired_rounds.h"
#include "bench/swd_decode_loop.h"
#include "swd_api.h"
#include "vudevu_vdecode.h"
#endif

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

#ifdef QV_BENCH_VDECODE_FRONT
using Units = std::vector<std::vector<uint8_t>>;

// The clip as qv_bench::DecodeSwd takes it.
struct Clip {
  Units units;
  std::vector<int32_t> types;
  std::vector<int32_t> stamps;
  int width = 0, height = 0;
};

Clip MakeClip() {
  Clip c;
  const std::string dir = "/tmp/qv_fc_modules_bench", out = dir + "/b1080.264";
  if (!std::ifstream(out)) {
    std::system(("mkdir -p " + dir).c_str());
    const std::string part = out + ".part";
    if (std::system(("ffmpeg -nostdin -v error -y -f lavfi -i "
                     "\"testsrc2=size=1920x1080:rate=25,noise=alls=4:allf=t\" -frames:v 60 "
                     "-c:v libx264 -preset medium -crf 23 -bf 3 -g 250 -pix_fmt yuv420p -f h264 " +
                     part + " && mv " + part + " " + out)
                        .c_str()) != 0)
      return c;
  }
  std::ifstream f(out, std::ios::binary);
  const std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(f), {});
  c.units = bench::AvcPictureUnits(bytes);
  bench::DescribeAvcSwdClip(&c);
  return c;
}

// Counts the front's pictures and checks they leave in presentation order.
class Counter : public VudevU::CVDecodeListener {
 public:
  void OnDecErrorDetect(int) override { ++errors; }
  void OnDecEndDetct() override {}
  void OnDecodedDataOutput(VudevU::_VDECODE_OUTPUT_INFO_* out, VudevU::_PACKET_INFO_*) override {
    const VudevU::_DECODEDDATA_INFO_& d = out->stData[0];
    if (d.pData == nullptr) return;
    benchmark::DoNotOptimize(d.pData[0]);
    ordered &= static_cast<int64_t>(d.nTimeStamp) > last;
    last = d.nTimeStamp;
    ++pictures;
  }
  int pictures = 0, errors = 0;
  bool ordered = true;
  int64_t last = -1;
};

// One pass through the front, as a player feeds it: a packet per access unit
// (copied, as DecodeSwd copies it), then an empty packet to drain. -1 when
// the pictures left presentation order or a call failed.
int DecodeFront(const Clip& c, Units* work, uint32_t crop) {
  Counter counter;
  void* d = MediaVDecode_New();
  VudevU::_VDECODE_CONFIGPARA_ config{};
  config.nThreadNum = 1;
  config.nCropOutput = crop;
  config.pListener = &counter;
  bool ok = d != nullptr && MediaVDecode_SetConfig(d, &config) == 0;
  VudevU::_VDECODE_OUTPUT_INFO_ out{};
  for (size_t i = 0; ok && i < work->size(); ++i) {
    (*work)[i] = c.units[i];
    VudevU::_PACKET_INFO_ p{};
    p.nCodec = SWD_CODEC_H264;
    p.pData = (*work)[i].data();
    p.nDataLen = static_cast<uint32_t>((*work)[i].size());
    p.stVideo.nFrameType = static_cast<uint32_t>(c.types[i]);
    p.stVideo.nFrameNum = static_cast<uint32_t>(i);
    p.stVideo.nTimeStamp = static_cast<uint32_t>(c.stamps[i]);
    p.stVideo.fFrameRate = 25;
    p.stVideo.nWidth = static_cast<uint16_t>(c.width);
    p.stVideo.nHeight = static_cast<uint16_t>(c.height);
    ok = MediaVDecode_DecodeFrame(d, &p, &out) == 0;
  }
  VudevU::_PACKET_INFO_ end{};
  end.nCodec = SWD_CODEC_H264;
  ok = ok && MediaVDecode_DecodeFrame(d, &end, &out) == 0;
  MediaVDecode_Delete(d);
  return ok && counter.ordered ? counter.pictures : -1;
}

double ProcessCpu() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// Returns false when the row failed (no clip, or a side lost pictures).
// `crop`: the front cuts the pictures to their display size (1080 rows),
// which takes a copy; uncut pictures leave as the manager's own.
bool DecodeFrontRow(int pairs, const Clip& c, uint32_t crop) {
  const char* what =
      crop ? "decode front, cut to 1080 rows / SWD alone" : "decode front, uncut / SWD alone";
  if (c.units.empty()) {
    printf("%s: FAILED, no clip (ffmpeg with libx264 missing?)\n", what);
    return false;
  }
  Units work(c.units.size());
  const int expected = static_cast<int>(c.units.size());
  int front = DecodeFront(c, &work, crop), alone = qv_bench::DecodeSwd(c, SWD_CODEC_H264, &work);
  std::vector<double> ratios;
  for (int p = 0; p < pairs && front == expected && alone == expected; ++p) {
    double front_s = 0, alone_s = 0;
    // The order alternates, so neither side always runs on a warmer cache.
    for (int side = 0; side < 2; ++side) {
      const double t0 = ProcessCpu();
      if ((side == 0) == (p % 2 == 0)) {
        front = DecodeFront(c, &work, crop);
        front_s = ProcessCpu() - t0;
      } else {
        alone = qv_bench::DecodeSwd(c, SWD_CODEC_H264, &work);
        alone_s = ProcessCpu() - t0;
      }
    }
    ratios.push_back(front_s / alone_s);
    printf("  decode pair %d: front %.1f ms, SWD alone %.1f ms a picture\n", p,
           front_s * 1e3 / expected, alone_s * 1e3 / expected);
  }
  if (front != expected || alone != expected) {
    printf("%s: FAILED, pictures: front %d, SWD alone %d (-1: out of order or refused), units %d\n",
           what, front, alone, expected);
    return false;
  }
  printf("  %d pictures %dx%d a pass on each side\n", expected, c.width, c.height);
  Report(what, ratios);
  return true;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  // bench_fc_modules [PAIRS] [resize|resample|decode]: one row, or all.
  const int asked = argc > 1 ? atoi(argv[1]) : 8;
  const int pairs = asked < 6 ? 6 : asked;
  const char* only = argc > 2 ? argv[2] : "";
  auto row = [&](const char* name) { return *only == 0 || strcmp(only, name) == 0; };
  if (row("resize")) Resize(pairs);
  if (row("resample")) Resample(pairs);
#ifdef QV_BENCH_VDECODE_FRONT
  if (row("decode")) {
    const Clip c = MakeClip();
    if (!DecodeFrontRow(pairs, c, 0) || !DecodeFrontRow(pairs, c, 1)) return 1;
  }
#endif
  return 0;
}
