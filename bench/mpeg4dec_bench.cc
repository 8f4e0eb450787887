// MPEG-4 part 2 decoding side by side (ffmpeg's mpeg4 encoder, streams made
// at bench time): a 720x576 advanced-simple stream (quarter-sample motion,
// four vectors, two B-VOPs) and a 1920x1080 simple-profile stream. Ours is
// one MP4DEC_DecodeOneFrame per VOP with its output copy; the peer is
// libavcodec's mpeg4 decoder with one thread (and its SIMD) on the same VOPs;
// the two are paired within rounds.
//
// BM_Paired/<width>/<height>/<advanced>: counters ratio_median, ratio_min,
// ratio_max (above 1: ours is faster), the pictures a second of each, and
// postfilter_share: what deblocking and deringing add to our decode time
// (0.25: a quarter more), from six pairs of runs after the rounds.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "mp4dec.h"
#include "mpeg4dec_test_util.h"
#include "video_decode_paired.h"

namespace {

struct Clip {
  int width = 0, height = 0;
  bool advanced = false;
  std::vector<std::vector<uint8_t>> vops;  // one VOP each, the headers before it with it
};

const Clip& GetClip(int w, int h, bool advanced) {
  static std::vector<std::unique_ptr<Clip>> clips;
  for (const auto& c : clips) {
    if (c->width == w && c->height == h && c->advanced == advanced) return *c;
  }
  auto c = std::make_unique<Clip>();
  c->width = w;
  c->height = h;
  c->advanced = advanced;
  const std::string path = "/tmp/qv_mpeg4dec_bench_" + std::to_string(w) + "x" + std::to_string(h) +
                           (advanced ? "_asp" : "_sp") + ".m4v";
  const std::string cmd =
      "ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" +
      std::to_string(h) + ":rate=25,noise=alls=6:allf=t -frames:v 60 -c:v mpeg4 " +
      (advanced ? "-flags +qpel+mv4 -bf 2 -g 12 -b:v 5M" : "-bf 0 -g 12 -b:v 15M") + " -f m4v " +
      path;
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream f(path, std::ios::binary);
    const std::vector<uint8_t> es((std::istreambuf_iterator<char>(f)), {});
    c->vops = mpeg4_test::SplitVops(es);
  }
  clips.push_back(std::move(c));
  return *clips.back();
}

class Ours {
 public:
  Ours(const Clip& c, bool postfilter) : c_(c) {
    MP4DEC_CREATE_PARAM p{nullptr, 0, c.width, c.height};
    MP4DEC_GetMemSize(&p);
    block_.reset(new uint8_t[size_t(p.size)]);
    p.buffer = block_.get();
    MP4DEC_Create(&p, &handle_);
    MP4DEC_SetDeblock(handle_, postfilter);
    MP4DEC_SetDering(handle_, postfilter);
    const size_t luma = size_t(c.width) * size_t(c.height);
    out_.reset(new (std::align_val_t(64)) uint8_t[luma * 2]);
    image_ = MP4DEC_IMAGE{out_.get(), out_.get() + luma, out_.get() + luma + luma / 2};
  }
  ~Ours() { ::operator delete[](out_.release(), std::align_val_t(64)); }

  int Run() {
    int n = 0;
    for (const auto& vop : c_.vops) {
      MP4DEC_FRAME f{};
      f.image[0] = image_;
      f.stream = vop.data();
      f.length = int32_t(vop.size());
      n += MP4DEC_DecodeOneFrame(handle_, &f) == MP4DEC_OK;
    }
    return n;
  }

 private:
  const Clip& c_;
  std::unique_ptr<uint8_t[]> block_;
  std::unique_ptr<uint8_t[]> out_;
  MP4DEC_IMAGE image_{};
  void* handle_ = nullptr;
};

void BM_Paired(benchmark::State& state) {
  const Clip& c = GetClip(int(state.range(0)), int(state.range(1)), state.range(2) != 0);
  if (c.vops.empty()) return state.SkipWithError("no clip (ffmpeg missing?)");
  Ours ours(c, false), filtered(c, true);
  const int pictures = int(c.vops.size());
  qv_bench::PairedRounds(
      state, pictures, [&] { return ours.Run(); },
      [&] { return qv_bench::LavcDecodeAll(AV_CODEC_ID_MPEG4, c.vops); });
  // The post-filter's cost: the same decode with and without it, six pairs.
  std::vector<double> share;
  filtered.Run();
  for (int round = 0; round < 6; ++round) {
    const double t0 = qv_bench::ThreadCpuSeconds();
    ours.Run();
    const double t1 = qv_bench::ThreadCpuSeconds();
    filtered.Run();
    share.push_back((qv_bench::ThreadCpuSeconds() - t1) / (t1 - t0) - 1);
  }
  state.counters["postfilter_share"] = qv_bench::Median(share);
}
BENCHMARK(BM_Paired)
    ->Name("mpeg4dec_paired_vs_libavcodec")
    ->Args({720, 576, 1})
    ->Args({1920, 1080, 0})
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
