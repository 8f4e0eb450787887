// H.264 decoding side by side: our AVC_* decoder (one thread, output in
// place) and libavcodec's h264 decoder (one thread) on the same access units
// of 1080p x264 streams made at bench time. The plain kernels run against
// libavcodec with its CPU flags cleared (av_force_cpu_flags(0)).
//
// Streams: intra-only CABAC and CAVLC (deblocking off), and the usual
// shapes: --preset medium (CABAC, B pyramid) and --preset veryfast with CAVLC.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/cpu.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "avc_access_unit.h"
#include "avc_decoder.h"

namespace {

const std::string kDir = "/tmp/qv_h264dec_bench";

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

struct Stream {
  std::vector<std::vector<uint8_t>> units;  // access units with a picture
  int width = 0, height = 0, max_refs = 0;
};

// Encodes the bench source with x264 once per argument set.
const Stream& GetStream(const std::string& name, const std::string& x264_args) {
  static std::map<std::string, Stream> cache;
  auto it = cache.find(name);
  if (it != cache.end()) return it->second;
  std::system(("mkdir -p " + kDir).c_str());
  const std::string src = kDir + "/src1080.y4m";
  std::ifstream probe(src);
  if (!probe) {
    // Test pattern with grain, so residuals look like a camera's.
    std::system(("ffmpeg -nostdin -v error -y -f lavfi -i "
                 "\"testsrc2=size=1920x1080:rate=25,noise=alls=4:allf=t\" -frames:v 30 "
                 "-pix_fmt yuv420p " +
                 src)
                    .c_str());
  }
  const std::string out = kDir + "/" + name + ".264";
  // A stream made earlier with the same arguments is reused (x264 on
  // 1080p takes longer than the decoding runs).
  const std::string args_file = out + ".args";
  std::ifstream made(args_file);
  const std::string made_args((std::istreambuf_iterator<char>(made)), {});
  if (made_args != x264_args || ReadAll(out).empty()) {
    std::system(("x264 --quiet " + x264_args + " -o " + out + " " + src + " 2>/dev/null").c_str());
    std::ofstream(args_file) << x264_args;
  }
  const std::vector<uint8_t> bytes = ReadAll(out);
  Stream s;
  qv::AvcAccessUnitSplitter splitter;
  splitter.Push(bytes.data(), bytes.size());
  splitter.Finish();
  qv::AvcAccessUnit au;
  std::vector<uint8_t> sets;
  while (splitter.Next(&au)) {
    if (!au.has_picture) {
      sets.insert(sets.end(), au.bytes.begin(), au.bytes.end());
      continue;
    }
    std::vector<uint8_t> unit = sets;
    unit.insert(unit.end(), au.bytes.begin(), au.bytes.end());
    sets.clear();
    s.units.push_back(std::move(unit));
  }
  if (!s.units.empty()) {
    AVC_SPS_PARAMS p{};
    AVC_SPS_INFO info{0, 0, &p};
    AVC_InterpretSPS(s.units[0].data(), static_cast<int32_t>(s.units[0].size()), &info);
    s.width = info.width;
    s.height = info.height;
    s.max_refs = p.max_num_ref_frames;
  }
  return cache.emplace(name, std::move(s)).first->second;
}

// Time of one decode call, and the per-picture percentiles of a run.
struct PictureTimes {
  std::vector<double> us;
  template <typename F>
  void Time(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  void Report(benchmark::State& state) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
};

// Buffers of decoded pictures, reused once the decoder releases them.
struct Pool {
  std::vector<uint8_t*> free_list;
  std::vector<uint8_t*> all;
  size_t bytes = 0;
  uint8_t* Take() {
    if (free_list.empty()) {
      auto* b = static_cast<uint8_t*>(std::aligned_alloc(64, bytes));
      std::memset(b, 0, bytes);
      all.push_back(b);
      return b;
    }
    uint8_t* b = free_list.back();
    free_list.pop_back();
    return b;
  }
  ~Pool() {
    for (uint8_t* b : all) std::free(b);
  }
};

struct OurRun {
  Pool* pool;
  uint8_t* current;
  int pictures = 0;
};

void OnPicture(int32_t result, AVC_DECODE_FRAME_PARAM* rec, void*, int32_t, void* user) {
  auto* run = static_cast<OurRun*>(user);
  for (int i = 0; i < rec->released->count; ++i)
    run->pool->free_list.push_back(rec->released->luma[i]);
  if (result == 1) run->pictures++;
  benchmark::DoNotOptimize(rec->luma[0]);
}

void BM_Ours(benchmark::State& state, const std::string& name, const std::string& args,
             bool plain) {
  const Stream& s = GetStream(name, args);
  if (s.units.empty()) {
    state.SkipWithError("no stream (x264 missing?)");
    return;
  }
  if (plain) setenv("QV_KERNELS", "plain", 1);
  int32_t ability[2] = {s.max_refs, 1};
  uint32_t sizes[2] = {};
  AVC_DECODER_PARAM p{};
  p.width = s.width;
  p.height = s.height;
  p.ability = ability;
  p.sizes = sizes;
  p.thread_count = 1;
  AVC_GetDecoderMemSize(&p);
  void* blocks[2] = {std::malloc(sizes[0]), std::malloc(sizes[1] + 1)};
  p.blocks = blocks;
  Pool pool;
  pool.bytes = static_cast<size_t>(s.width) * s.height * 3 / 2;
  std::vector<std::vector<uint8_t>> work(s.units.size());
  int64_t pictures = 0;
  PictureTimes times;
  for (auto _ : state) {
    state.PauseTiming();
    for (size_t i = 0; i < s.units.size(); ++i) work[i] = s.units[i];  // decoded in place
    state.ResumeTiming();
    void* handle = nullptr;
    AVC_CreateDecoder(&p, &handle);
    OurRun run{&pool, nullptr};
    AVC_SetPostDecodeCallBack(handle, OnPicture, &run);
    AVC_SetDecoderBDeblock(handle, 1);
    AVC_DECODE_STATUS status{};
    AVC_RELEASED_BUFFERS released{};
    for (auto& unit : work) {
      uint8_t* buf = pool.Take();
      AVC_DECODE_FRAME_PARAM rec{};
      const size_t luma = static_cast<size_t>(s.width) * s.height;
      rec.luma = buf;
      rec.cb = buf + luma;
      rec.cr = buf + luma + luma / 4;
      rec.stream = unit.data();
      rec.stream_length = static_cast<int32_t>(unit.size());
      rec.status = &status;
      rec.released = &released;
      times.Time([&] { AVC_DecodeOneFrame(handle, &rec); });
    }
    AVC_WaitThreadsAndDestroy(handle);
    // Buffers still held as references go back for the next pass.
    pool.free_list = pool.all;
    pictures += run.pictures;
  }
  if (plain) unsetenv("QV_KERNELS");
  std::free(blocks[0]);
  std::free(blocks[1]);
  state.SetItemsProcessed(pictures);
  times.Report(state);
}

void BM_Ffmpeg(benchmark::State& state, const std::string& name, const std::string& args,
               bool plain) {
  const Stream& s = GetStream(name, args);
  if (s.units.empty()) {
    state.SkipWithError("no stream (x264 missing?)");
    return;
  }
  if (plain) av_force_cpu_flags(0);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int64_t pictures = 0;
  PictureTimes times;
  for (auto _ : state) {
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 1;
    avcodec_open2(ctx, codec, nullptr);
    for (const auto& unit : s.units) {
      av_new_packet(packet, static_cast<int>(unit.size()));
      std::memcpy(packet->data, unit.data(), unit.size());
      times.Time([&] {
        avcodec_send_packet(ctx, packet);
        while (avcodec_receive_frame(ctx, frame) == 0) pictures++;
      });
      av_packet_unref(packet);
    }
    avcodec_send_packet(ctx, nullptr);
    while (avcodec_receive_frame(ctx, frame) == 0) pictures++;
    avcodec_free_context(&ctx);
  }
  if (plain) av_force_cpu_flags(-1);
  av_frame_free(&frame);
  av_packet_free(&packet);
  state.SetItemsProcessed(pictures);
  times.Report(state);
}

const char kIntraCabac[] = "--keyint 1 --no-deblock --crf 23";
const char kIntraCavlc[] = "--keyint 1 --no-deblock --crf 23 --no-cabac";
const char kMedium[] = "--preset medium --crf 23";
const char kVeryfastCavlc[] = "--preset veryfast --crf 23 --no-cabac";

BENCHMARK_CAPTURE(BM_Ours, intra_cabac, std::string("intra_cabac"), std::string(kIntraCabac), false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ffmpeg, intra_cabac, std::string("intra_cabac"), std::string(kIntraCabac),
                  false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ours, intra_cavlc, std::string("intra_cavlc"), std::string(kIntraCavlc), false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ffmpeg, intra_cavlc, std::string("intra_cavlc"), std::string(kIntraCavlc),
                  false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ours, medium, std::string("medium"), std::string(kMedium), false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ffmpeg, medium, std::string("medium"), std::string(kMedium), false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ours, veryfast_cavlc, std::string("veryfast_cavlc"),
                  std::string(kVeryfastCavlc), false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ffmpeg, veryfast_cavlc, std::string("veryfast_cavlc"),
                  std::string(kVeryfastCavlc), false)
    ->Unit(benchmark::kMillisecond);
// The command-line decoder on the same stream as a cross-check: ffmpeg's
// own user time for the whole decode (-benchmark, one thread), per picture.
void BM_FfmpegCli(benchmark::State& state, const std::string& name, const std::string& args) {
  const Stream& s = GetStream(name, args);
  if (s.units.empty()) {
    state.SkipWithError("no stream (x264 missing?)");
    return;
  }
  double utime = 0;
  for (auto _ : state) {
    FILE* p = popen(
        ("ffmpeg -nostdin -benchmark -threads 1 -i " + kDir + "/" + name + ".264 -f null - 2>&1")
            .c_str(),
        "r");
    char line[512];
    while (p != nullptr && std::fgets(line, sizeof(line), p) != nullptr) {
      const char* u = std::strstr(line, "utime=");
      if (u != nullptr) utime = std::atof(u + 6);
    }
    if (p != nullptr) pclose(p);
  }
  state.counters["utime_us_per_picture"] = utime * 1e6 / static_cast<double>(s.units.size());
}

BENCHMARK_CAPTURE(BM_FfmpegCli, medium, std::string("medium"), std::string(kMedium))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_FfmpegCli, veryfast_cavlc, std::string("veryfast_cavlc"),
                  std::string(kVeryfastCavlc))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Ours, medium_plain, std::string("medium"), std::string(kMedium), true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ffmpeg, medium_plain, std::string("medium"), std::string(kMedium), true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ours, veryfast_cavlc_plain, std::string("veryfast_cavlc"),
                  std::string(kVeryfastCavlc), true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ffmpeg, veryfast_cavlc_plain, std::string("veryfast_cavlc"),
                  std::string(kVeryfastCavlc), true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ours, intra_cabac_plain, std::string("intra_cabac"), std::string(kIntraCabac),
                  true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ffmpeg, intra_cabac_plain, std::string("intra_cabac"),
                  std::string(kIntraCabac), true)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
