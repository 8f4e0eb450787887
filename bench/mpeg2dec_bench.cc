// MPEG-2 decoding side by side at 720x576 and 1920x1080 (ffmpeg's
// mpeg2video encoder, -bf 2, made at bench time): our MP2DEC_* decoder, one
// call per picture with its output copy, and libavcodec's mpeg2video decoder
// with one thread (and its SIMD) on the same pictures, paired within rounds;
// libmpeg2's mpeg2dec (-o null, its accelerations on) is timed as a whole
// process beside.
//
// BM_Paired/<size>: each round decodes the clip with both (order alternating)
// and takes the ratio of thread CPU times; counters: median, min and max
// ratio (above 1: ours is faster) and the pictures a second of each.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "mp2dec.h"
#include "video_decode_paired.h"

namespace {

struct Clip {
  int width = 0, height = 0;
  std::string path;
  std::vector<std::vector<uint8_t>> pictures;  // one picture each, headers with it
};

// Cuts before the headers of each picture that follows slices.
std::vector<std::vector<uint8_t>> Split(const std::vector<uint8_t>& es) {
  std::vector<std::vector<uint8_t>> out;
  size_t start = 0;
  bool in_slices = false;
  for (size_t i = 0; i + 3 < es.size(); ++i) {
    if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1) continue;
    const uint8_t c = es[i + 3];
    const bool slice = c >= 1 && c <= 0xAF;
    const bool head = c == 0xB3 || c == 0xB8 || c == 0;
    if (head && in_slices) {
      out.emplace_back(es.begin() + start, es.begin() + i);
      start = i;
    }
    if (slice) in_slices = true;
    if (head) in_slices = false;
    i += 2;
  }
  out.emplace_back(es.begin() + start, es.end());
  return out;
}

const Clip& GetClip(int w, int h) {
  static std::vector<std::unique_ptr<Clip>> clips;
  for (const auto& c : clips)
    if (c->width == w && c->height == h) return *c;
  auto c = std::make_unique<Clip>();
  c->width = w;
  c->height = h;
  c->path = "/tmp/qv_mpeg2dec_bench_" + std::to_string(w) + "x" + std::to_string(h) + ".m2v";
  const std::string cmd =
      "ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" +
      std::to_string(h) +
      ":rate=25,noise=alls=6:allf=t -frames:v 60 -c:v mpeg2video -g 12 -bf 2 -b:v " +
      (w > 720 ? "15M" : "5M") + " -f mpeg2video " + c->path;
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream f(c->path, std::ios::binary);
    std::vector<uint8_t> es((std::istreambuf_iterator<char>(f)), {});
    c->pictures = Split(es);
  }
  clips.push_back(std::move(c));
  return *clips.back();
}

class Ours {
 public:
  explicit Ours(const Clip& c) : c_(c) {
    MP2DEC_PARAM p{nullptr, 0, uint32_t(c.width), uint32_t(c.height)};
    MP2DEC_GetMemSize(&p);
    block_.reset(new uint8_t[p.size]);
    p.buffer = block_.get();
    MP2DEC_Create(&p, &handle_);
    out_.reset(new (std::align_val_t(64)) uint8_t[size_t(c.width) * c.height * 2]);
  }
  ~Ours() { ::operator delete[](out_.release(), std::align_val_t(64)); }
  int Run() {
    int n = 0;
    const size_t luma = size_t(c_.width) * c_.height;
    for (const auto& pic : c_.pictures) {
      MP2DEC_FRAME f{};
      f.y = out_.get();
      f.cb = out_.get() + luma;
      f.cr = out_.get() + luma + luma / 4 + 64 - (luma / 4) % 16;
      f.stream = pic.data();
      f.stream_length = uint32_t(pic.size());
      n += MP2DEC_DecodeOneFrame(handle_, &f) == MP2DEC_OK;
    }
    return n;
  }

 private:
  const Clip& c_;
  std::unique_ptr<uint8_t[]> block_;
  std::unique_ptr<uint8_t[]> out_;
  void* handle_ = nullptr;
};

void BM_Paired(benchmark::State& state) {
  const Clip& c = GetClip(int(state.range(0)), int(state.range(1)));
  if (c.pictures.empty()) return state.SkipWithError("no clip (ffmpeg missing?)");
  Ours ours(c);
  qv_bench::PairedRounds(
      state, int(c.pictures.size()), [&] { return ours.Run(); },
      [&] { return qv_bench::LavcDecodeAll(AV_CODEC_ID_MPEG2VIDEO, c.pictures); });
}
BENCHMARK(BM_Paired)
    ->Name("mpeg2dec_paired_vs_libavcodec")
    ->Args({720, 576})
    ->Args({1920, 1080})
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);

// libmpeg2's own program, as a whole process: user plus system CPU time.
void BM_Libmpeg2(benchmark::State& state) {
  const Clip& c = GetClip(int(state.range(0)), int(state.range(1)));
  if (c.pictures.empty()) return state.SkipWithError("no clip (ffmpeg missing?)");
  std::vector<double> cpu;
  for (auto _ : state) {
    rusage before{}, after{};
    getrusage(RUSAGE_CHILDREN, &before);
    const int rc = std::system(("mpeg2dec -o null " + c.path + " > /dev/null 2>&1").c_str());
    getrusage(RUSAGE_CHILDREN, &after);
    if (rc != 0) return state.SkipWithError("mpeg2dec (libmpeg2) missing");
    const double s = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) +
                     (after.ru_utime.tv_usec - before.ru_utime.tv_usec) * 1e-6 +
                     (after.ru_stime.tv_sec - before.ru_stime.tv_sec) +
                     (after.ru_stime.tv_usec - before.ru_stime.tv_usec) * 1e-6;
    cpu.push_back(s);
    state.SetIterationTime(s);
  }
  state.counters["libmpeg2_fps"] = double(c.pictures.size()) / qv_bench::Median(cpu);
}
BENCHMARK(BM_Libmpeg2)
    ->Name("mpeg2dec_libmpeg2_process")
    ->Args({720, 576})
    ->Args({1920, 1080})
    ->UseManualTime()
    ->Iterations(6)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
