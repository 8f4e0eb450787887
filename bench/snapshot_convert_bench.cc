// The snapshot conversions of the video display at 1080p beside libswscale, in paired rounds:
// YV12 to 32-bit BMP pixels (blue, green, red, 255) beside sws_scale's yuv420p to bgra, and NV12
// to YV12 beside its nv12 to yuv420p, one thread each. Then the time of a JPEG snapshot of a
// 1080p picture, reported only.
//
//   bench_snapshot_convert [pairs] [pictures per pass (8 times as many for NV12)]
extern "C" {
#include <libswscale/swscale.h>
}
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "bench/paired_rounds.h"
#include "vek_image.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

// A picture with detail in every plane: gradients, edges and noise.
std::vector<uint8_t> MakeYv12() {
  std::vector<uint8_t> p(size_t{kWidth} * kHeight * 3 / 2);
  std::mt19937 rng(7);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      p[size_t(y) * kWidth + x] =
          static_cast<uint8_t>((x + y) / 8 + (x / 64 % 2) * 90 + rng() % 24);
    }
  }
  for (size_t i = size_t{kWidth} * kHeight; i < p.size(); ++i) p[i] = static_cast<uint8_t>(rng());
  return p;
}

struct Sws {
  Sws(AVPixelFormat from, AVPixelFormat to)
      : ctx(sws_getContext(kWidth, kHeight, from, kWidth, kHeight, to, SWS_BILINEAR, nullptr,
                           nullptr, nullptr)) {}
  ~Sws() { sws_freeContext(ctx); }
  SwsContext* ctx;
};

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? atoi(argv[1]) : 8;
  const int count = argc > 2 ? atoi(argv[2]) : 20;
  const std::vector<uint8_t> yv12 = MakeYv12();
  const size_t luma = size_t{kWidth} * kHeight;
  const uint32_t length = static_cast<uint32_t>(yv12.size());

  // YV12 to BGRA: ours takes the planes Y, V, U; libswscale's yuv420p is Y, U, V.
  std::vector<uint8_t> ours(luma * 4), theirs(luma * 4);
  Sws to_bgra(AV_PIX_FMT_YUV420P, AV_PIX_FMT_BGRA);
  if (to_bgra.ctx == nullptr) return 1;
  const uint8_t* planes[4] = {yv12.data(), yv12.data() + luma * 5 / 4, yv12.data() + luma, nullptr};
  const int strides[4] = {kWidth, kWidth / 2, kWidth / 2, 0};
  uint8_t* bgra[4] = {theirs.data(), nullptr, nullptr, nullptr};
  const int bgra_stride[4] = {kWidth * 4, 0, 0, 0};
  qv_bench::PairedRounds(
      "YV12 to BMP pixels 1080p vs sws yuv420p>bgra", pairs, 1.0,
      [&] {
        bool ok = true;
        for (int i = 0; i < count; ++i) {
          ok &= YV12toBMP(ours.data(), yv12.data(), length, kWidth, kHeight) == 1;
        }
        return ok;
      },
      [&] {
        for (int i = 0; i < count; ++i) {
          sws_scale(to_bgra.ctx, planes, strides, 0, kHeight, bgra, bgra_stride);
        }
      });

  // NV12 to YV12.
  std::vector<uint8_t> nv12(yv12.size()), split(yv12.size()), peer(yv12.size());
  std::copy(yv12.begin(), yv12.begin() + luma, nv12.begin());
  for (size_t k = 0; k < luma / 4; ++k) {
    nv12[luma + 2 * k] = yv12[luma * 5 / 4 + k];
    nv12[luma + 2 * k + 1] = yv12[luma + k];
  }
  Sws to_planar(AV_PIX_FMT_NV12, AV_PIX_FMT_YUV420P);
  if (to_planar.ctx == nullptr) return 1;
  const uint8_t* nv_planes[4] = {nv12.data(), nv12.data() + luma, nullptr, nullptr};
  const int nv_strides[4] = {kWidth, kWidth, 0, 0};
  uint8_t* out_planes[4] = {peer.data(), peer.data() + luma * 5 / 4, peer.data() + luma, nullptr};
  qv_bench::PairedRounds(
      "NV12 to YV12 1080p vs sws nv12>yuv420p", pairs, 1.0,
      [&] {
        for (int i = 0; i < 8 * count; ++i) {
          vek_pbkctl_NV12ToYV12(nv12.data(), split.data(), kWidth, kHeight);
        }
      },
      [&] {
        for (int i = 0; i < 8 * count; ++i) {
          sws_scale(to_planar.ctx, nv_planes, nv_strides, 0, kHeight, out_planes, strides);
        }
      });
  if (split != yv12 || peer != yv12) {
    printf("NV12 to YV12: FAILED, the planes differ from the picture's\n");
    return 1;
  }

  // A JPEG snapshot at the default quality, into a buffer of the picture's size.
  CVekImage image;
  std::vector<uint8_t> picture = yv12, jpeg(yv12.size());
  std::vector<double> times;
  for (int i = 0; i < std::max(pairs, 3); ++i) {
    uint32_t size = static_cast<uint32_t>(jpeg.size());
    _MP_PICDATA_INFO_ request{0, 0, jpeg.data(), &size};
    const double t = qv_bench::CpuSecondsOf([&] {
      if (image.IMAGE_VideoDataToJpeg(kVekYV12, picture.data(), length, kWidth, kHeight,
                                      &request) != 0) {
        size = 0;
      }
    });
    if (size == 0) {
      printf("JPEG snapshot: FAILED\n");
      return 1;
    }
    times.push_back(t);
  }
  std::sort(times.begin(), times.end());
  printf("JPEG snapshot of a 1080p picture, quality %d: median %.1f ms CPU (%.1f-%.1f)\n",
         image.quality(), times[times.size() / 2] * 1e3, times.front() * 1e3, times.back() * 1e3);
  return 0;
}
