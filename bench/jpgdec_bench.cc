// JPEG decoding side by side, one thread, 1920x1080 quality-90 pictures made
// by cjpeg from ffmpeg's test pattern at bench time: baseline 4:2:0,
// progressive 4:2:0 and baseline 4:2:2. Ours (JPGDEC_*, straight into the
// caller's planes; the stream copy the decoder needs, as it compacts in
// place, is timed with it), libavcodec's MJPEG decoder with its SIMD, and
// libjpeg-turbo's tjDecompressToYUVPlanes (Debian's 2.1 has no tj3 API).
// BM_Paired alternates the three in rounds within one process (after one
// untimed picture each) and reports the median and range of ours : peer
// CPU-time ratios, with the load.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
}
#include <malloc.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "jpgdec.h"

namespace {

const std::string kDir = "/tmp/qv_jpgdec_bench";
constexpr int kW = 1920, kH = 1080;

struct Kind {
  const char* name;
  const char* cjpeg;
};
const Kind kKinds[] = {{"baseline_420", "-sample 2x2"},
                       {"progressive_420", "-sample 2x2 -progressive"},
                       {"baseline_422", "-sample 2x1"}};

std::vector<uint8_t> Picture(int kind) {
  static std::vector<uint8_t> cache[3];
  if (!cache[kind].empty()) return cache[kind];
  const std::string src = kDir + "/src.ppm", out = kDir + "/" + kKinds[kind].name + ".jpg";
  std::system(("mkdir -p " + kDir).c_str());
  std::system(("test -s " + src +
               " || ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=1 -frames:v 1 " +
               "-pix_fmt rgb24 " + src)
                  .c_str());
  std::system(
      ("cjpeg -quality 90 " + std::string(kKinds[kind].cjpeg) + " " + src + " > " + out).c_str());
  std::ifstream f(out, std::ios::binary);
  cache[kind].assign(std::istreambuf_iterator<char>(f), {});
  return cache[kind];
}

double ThreadCpu() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

class Ours {
 public:
  explicit Ours(const std::vector<uint8_t>& jpeg) : jpeg_(jpeg), stream_(jpeg.size()) {
    JPGDEC_IMAGE_INFO info{0, 0, &format_};
    JPGDEC_GetImageInfo(jpeg.data(), static_cast<int32_t>(jpeg.size()), &info);
    JPGDEC_DECODER_PARAM p{};
    p.width = info.width;
    p.height = info.height;
    p.format = &format_;
    JPGDEC_GetMemSize(&p);
    block_.resize(p.size);
    p.buffer = block_.data();
    JPGDEC_Create(&p, &instance_);
    planes_.resize(static_cast<size_t>(kW) * kH * 3 / 2);
  }
  bool Decode() {
    std::copy(jpeg_.begin(), jpeg_.end(), stream_.begin());
    JPGDEC_DECODE_FRAME_PARAM f{};
    f.y = planes_.data();
    f.cb = planes_.data() + kW * kH;
    f.cr = f.cb + kW * kH / 4;
    f.stream = stream_.data();
    f.stream_length = static_cast<int32_t>(stream_.size());
    return JPGDEC_DecodeOneFrame(instance_, &f) == JPGDEC_OK;
  }

 private:
  const std::vector<uint8_t>& jpeg_;
  std::vector<uint8_t> stream_, block_, planes_;
  JPGDEC_FORMAT_INFO format_{};
  void* instance_ = nullptr;
};

class Avcodec {
 public:
  explicit Avcodec(const std::vector<uint8_t>& jpeg) : jpeg_(jpeg) {
    ctx_ = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_MJPEG));
    ctx_->thread_count = 1;
    avcodec_open2(ctx_, ctx_->codec, nullptr);
    pkt_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~Avcodec() {
    av_frame_free(&frame_);
    av_packet_free(&pkt_);
    avcodec_free_context(&ctx_);
  }
  bool Decode() {
    pkt_->data = const_cast<uint8_t*>(jpeg_.data());
    pkt_->size = static_cast<int>(jpeg_.size());
    if (avcodec_send_packet(ctx_, pkt_) < 0) return false;
    return avcodec_receive_frame(ctx_, frame_) == 0;
  }

 private:
  const std::vector<uint8_t>& jpeg_;
  AVCodecContext* ctx_;
  AVPacket* pkt_;
  AVFrame* frame_;
};

class Turbo {
 public:
  explicit Turbo(const std::vector<uint8_t>& jpeg)
      : jpeg_(jpeg), planes_(static_cast<size_t>(kW) * kH * 3) {
    handle_ = tjInitDecompress();
  }
  ~Turbo() { tjDestroy(handle_); }
  bool Decode() {
    unsigned char* planes[3] = {planes_.data(), planes_.data() + kW * kH,
                                planes_.data() + 2 * kW * kH};
    return tjDecompressToYUVPlanes(handle_, jpeg_.data(), jpeg_.size(), planes, kW, nullptr, kH,
                                   0) == 0;
  }

 private:
  const std::vector<uint8_t>& jpeg_;
  std::vector<uint8_t> planes_;
  tjhandle handle_;
};

template <typename Decoder>
void BM_Decode(benchmark::State& state) {
  const std::vector<uint8_t>& jpeg = Picture(static_cast<int>(state.range(0)));
  Decoder d(jpeg);
  for (auto _ : state) {
    if (!d.Decode()) state.SkipWithError("decode failed");
  }
  state.SetLabel(kKinds[state.range(0)].name);
  state.counters["MPixel/s"] = benchmark::Counter(static_cast<double>(kW) * kH * 1e-6,
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

// Rounds of 10 decodes by each, in turn; ratios of CPU time per round.
void BM_Paired(benchmark::State& state) {
  const std::vector<uint8_t>& jpeg = Picture(static_cast<int>(state.range(0)));
  Ours ours(jpeg);
  Avcodec av(jpeg);
  Turbo tj(jpeg);
  std::vector<double> vs_av, vs_tj;
  double t_ours = 0, t_av = 0, t_tj = 0;
  // One untimed picture each first: first-use allocations are not decoding.
  ours.Decode();
  av.Decode();
  tj.Decode();
  for (auto _ : state) {
    double t[3];
    for (int who = 0; who < 3; ++who) {
      const double t0 = ThreadCpu();
      for (int k = 0; k < 10; ++k) {
        if (who == 0) ours.Decode();
        if (who == 1) av.Decode();
        if (who == 2) tj.Decode();
      }
      t[who] = ThreadCpu() - t0;
    }
    t_ours += t[0];
    t_av += t[1];
    t_tj += t[2];
    vs_av.push_back(t[1] / t[0]);  // > 1: ours is faster
    vs_tj.push_back(t[2] / t[0]);
  }
  auto stat = [&](std::vector<double> v, const char* name) {
    std::sort(v.begin(), v.end());
    state.counters[std::string(name) + "_median"] = v[v.size() / 2];
    state.counters[std::string(name) + "_min"] = v.front();
    state.counters[std::string(name) + "_max"] = v.back();
  };
  stat(vs_av, "speed_vs_avcodec");
  stat(vs_tj, "speed_vs_turbo");
  const double n = 10.0 * static_cast<double>(state.iterations());
  state.counters["ours_MPixel/s"] = kW * kH * 1e-6 * n / t_ours;
  state.counters["avcodec_MPixel/s"] = kW * kH * 1e-6 * n / t_av;
  state.counters["turbo_MPixel/s"] = kW * kH * 1e-6 * n / t_tj;
  double load = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  state.counters["load"] = load;
  state.SetLabel(kKinds[state.range(0)].name);
}

BENCHMARK_TEMPLATE(BM_Decode, Ours)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Decode, Avcodec)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Decode, Turbo)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Paired)->DenseRange(0, 2)->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Memory a decoder frees stays in the heap for its next picture, as in a
  // player that has run a while: libavcodec allocates its progressive
  // coefficients per picture, and fresh pages for them would be timed as
  // decoding (and vary with the rows run before).
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
