// The camera path's crop and scale side by side, one thread: a 480x640 NV12 camera frame to
// 360x640 (centred crop) and to 240x320 (scale), ours through the recorded image
// transformation rendered into a new 420v buffer (QVRTCMediaHelper, as the capturer does it)
// and libswscale's bilinear sws_scale NV12 to NV12 (the crop as plane offsets). BM_Paired
// alternates the two in rounds within one process (after one untimed frame each, checking that
// the two crops are the same bytes) and reports the median and range of the peer : ours CPU-time
// ratio (> 1: ours is faster), with the load.
#include <benchmark/benchmark.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "media/qvrtc_media_helper.h"
#include "platform/color_convert.h"
#include "platform/pixel_buffer.h"

namespace {

constexpr int kW = 480, kH = 640;
struct Target {
  const char* name;
  int w, h;
};
const Target kTargets[] = {{"crop_360x640", 360, 640}, {"scale_240x320", 240, 320}};

double ThreadCpu() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

std::shared_ptr<platform::PixelBuffer> CameraFrame() {
  std::shared_ptr<platform::PixelBuffer> pb;
  platform::PixelBuffer::Create(kW, kH, platform::kPixelFormat420v, &pb);
  pb->Lock(0);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x)
      pb->BaseAddress(0)[y * pb->BytesPerRow(0) + x] = (x * 3 + y * 5) & 0xff;
  }
  for (int y = 0; y < kH / 2; ++y) {
    for (int x = 0; x < kW; ++x)
      pb->BaseAddress(1)[y * pb->BytesPerRow(1) + x] = (x * 7 + y) & 0xff;
  }
  pb->Unlock(0);
  return pb;
}

struct Ours {
  explicit Ours(std::shared_ptr<platform::PixelBuffer> src, const Target& t) : src_(src), t_(t) {}
  bool Run(std::shared_ptr<platform::PixelBuffer>* keep = nullptr) {
    src_->Lock(platform::kPixelBufferLockReadOnly);
    auto cropped = QVRTCMediaHelper::cropImage(platform::Image::WithPixelBuffer(src_), t_.w, t_.h);
    auto out = QVRTCMediaHelper::newPixelBufferWithImage(cropped, platform::kPixelFormat420v);
    src_->Unlock(platform::kPixelBufferLockReadOnly);
    const bool ok = out != nullptr;
    if (keep != nullptr) *keep = std::move(out);
    return ok;
  }
  std::shared_ptr<platform::PixelBuffer> src_;
  Target t_;
};

// The same work through libswscale: the centred crop of the target's aspect ratio as plane
// offsets, scaled bilinearly into a new NV12 buffer of the target size (slices and strides
// are arrays of four, as sws_scale reads them).
struct Swscale {
  Swscale(std::shared_ptr<platform::PixelBuffer> src, const Target& t) : src_(src), t_(t) {
    const double aspect = static_cast<double>(t.w) / t.h;
    cw_ = std::min(kW, static_cast<int>(kH * aspect)) & ~1;
    ch_ = std::min(kH, static_cast<int>(kW / aspect)) & ~1;
    x_ = ((kW - cw_) / 2) & ~1;
    y_ = ((kH - ch_) / 2) & ~1;
    ctx_ = sws_getContext(cw_, ch_, AV_PIX_FMT_NV12, t.w, t.h, AV_PIX_FMT_NV12, SWS_BILINEAR,
                          nullptr, nullptr, nullptr);
    // Some libswscale versions (6.7) copy only the luma plane of an NV12 picture they do not
    // scale and leave the chroma plane as it was. Then the chroma rows, CbCr pairs, go through
    // a second, byte-wide copy, so that the peer makes the whole frame as ours does.
    if (cw_ == t.w && ch_ == t.h && !WritesChroma()) {
      chroma_ctx_ = sws_getContext(cw_, ch_ / 2, AV_PIX_FMT_GRAY8, t.w, t.h / 2, AV_PIX_FMT_GRAY8,
                                   SWS_BILINEAR, nullptr, nullptr, nullptr);
    }
  }
  ~Swscale() {
    sws_freeContext(ctx_);
    sws_freeContext(chroma_ctx_);
  }
  bool WritesChroma() {
    std::shared_ptr<platform::PixelBuffer> out;
    if (!Run(&out)) return true;
    out->Lock(0);
    const uint8_t* row = out->BaseAddress(1);
    bool written = false;
    for (int y = 0; y < out->PlaneHeight(1) && !written; ++y, row += out->BytesPerRow(1)) {
      written = std::memcmp(row, src_row(1, y), static_cast<size_t>(t_.w)) == 0;
    }
    out->Unlock(0);
    return written;
  }
  const uint8_t* src_row(int plane, int y) {
    src_->Lock(platform::kPixelBufferLockReadOnly);
    const uint8_t* p =
        src_->BaseAddress(plane) + (y_ / (plane + 1) + y) * src_->BytesPerRow(plane) + x_;
    src_->Unlock(platform::kPixelBufferLockReadOnly);
    return p;
  }
  bool Run(std::shared_ptr<platform::PixelBuffer>* keep = nullptr) {
    std::shared_ptr<platform::PixelBuffer> out;
    if (ctx_ == nullptr || platform::PixelBuffer::CreateForOverwrite(
                               t_.w, t_.h, platform::kPixelFormat420v, &out) != 0)
      return false;
    src_->Lock(platform::kPixelBufferLockReadOnly);
    out->Lock(0);
    const uint8_t* in[4] = {src_->BaseAddress(0) + y_ * src_->BytesPerRow(0) + x_,
                            src_->BaseAddress(1) + y_ / 2 * src_->BytesPerRow(1) + x_, nullptr,
                            nullptr};
    const int in_stride[4] = {static_cast<int>(src_->BytesPerRow(0)),
                              static_cast<int>(src_->BytesPerRow(1)), 0, 0};
    uint8_t* o[4] = {out->BaseAddress(0), out->BaseAddress(1), nullptr, nullptr};
    const int o_stride[4] = {static_cast<int>(out->BytesPerRow(0)),
                             static_cast<int>(out->BytesPerRow(1)), 0, 0};
    bool ok = sws_scale(ctx_, in, in_stride, 0, ch_, o, o_stride) == t_.h;
    if (chroma_ctx_ != nullptr) {
      ok = ok && sws_scale(chroma_ctx_, in + 1, in_stride + 1, 0, ch_ / 2, o + 1, o_stride + 1) ==
                     t_.h / 2;
    }
    out->Unlock(0);
    src_->Unlock(platform::kPixelBufferLockReadOnly);
    if (keep != nullptr) *keep = std::move(out);
    return ok;
  }
  std::shared_ptr<platform::PixelBuffer> src_;
  Target t_;
  int cw_, ch_, x_, y_;
  SwsContext* ctx_;
  SwsContext* chroma_ctx_ = nullptr;
};

// A crop is a copy: both sides must give the same bytes.
bool SameCrop(Ours& ours, Swscale& sws) {
  std::shared_ptr<platform::PixelBuffer> a, b;
  if (!ours.Run(&a) || !sws.Run(&b)) return false;
  a->Lock(0);
  b->Lock(0);
  bool same = true;
  for (size_t p = 0; p < a->plane_count() && same; ++p) {
    for (int y = 0; y < a->PlaneHeight(p) && same; ++y) {
      same = std::memcmp(a->BaseAddress(p) + y * a->BytesPerRow(p),
                         b->BaseAddress(p) + y * b->BytesPerRow(p),
                         static_cast<size_t>(a->PlaneWidth(p)) * (p + 1)) == 0;
    }
  }
  b->Unlock(0);
  a->Unlock(0);
  return same;
}

template <typename Impl>
void BM_Frame(benchmark::State& state) {
  const Target& t = kTargets[state.range(0)];
  Impl impl(CameraFrame(), t);
  for (auto _ : state) {
    if (!impl.Run()) state.SkipWithError("failed");
  }
  state.SetLabel(t.name);
}

void BM_Paired(benchmark::State& state) {
  const Target& t = kTargets[state.range(0)];
  auto src = CameraFrame();
  Ours ours(src, t);
  Swscale sws(src, t);
  ours.Run();
  sws.Run();
  if (state.range(0) == 0 && !SameCrop(ours, sws)) state.SkipWithError("the crops differ");
  std::vector<double> ratio;
  for (auto _ : state) {
    double cpu[2];
    for (int who = 0; who < 2; ++who) {
      const double t0 = ThreadCpu();
      for (int k = 0; k < 50; ++k) {
        if (!(who == 0 ? ours.Run() : sws.Run())) state.SkipWithError("failed");
      }
      cpu[who] = ThreadCpu() - t0;
    }
    ratio.push_back(cpu[1] / cpu[0]);
  }
  std::sort(ratio.begin(), ratio.end());
  state.counters["speed_vs_swscale_median"] = ratio[ratio.size() / 2];
  state.counters["speed_vs_swscale_min"] = ratio.front();
  state.counters["speed_vs_swscale_max"] = ratio.back();
  double load = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  state.counters["load"] = load;
  state.counters["vector_kernels"] = platform::VectorPixelKernelsAvailable() ? 1 : 0;
  state.SetLabel(t.name);
}

BENCHMARK_TEMPLATE(BM_Frame, Ours)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Frame, Swscale)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Paired)->DenseRange(0, 1)->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
