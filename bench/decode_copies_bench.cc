// The picture copies of the decoder module at 1080p beside libswscale and libavutil, in paired
// rounds, one thread each: the NV12 splitter (vek_czqv_NV12ToYV12) beside sws_scale's nv12 to
// yuv420p, and the decode callback's crops of a 1920x1088 picture (8 bottom rows, copied plane
// by plane; 4 left columns, copied row by row) beside av_image_copy_plane of the same windows.
// Every output is checked against the peer's before the rounds.
//
//   bench_decode_copies [pairs [pictures per pass]]
extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bench/paired_rounds.h"
#include "frame_select.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kCodedHeight = 1088;

// A 4:2:0 picture (three planes, or NV12 when the chroma is read as pairs) with detail.
std::vector<uint8_t> MakePicture(int w, int h) {
  std::vector<uint8_t> p(size_t(w) * h * 3 / 2);
  std::mt19937 rng(11);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      p[size_t(y) * w + x] = static_cast<uint8_t>((x + 2 * y) / 8 + (x / 32 % 2) * 70 + rng() % 16);
    }
  }
  for (size_t i = size_t(w) * h; i < p.size(); ++i) p[i] = static_cast<uint8_t>(rng());
  return p;
}

// The window of a planar picture: tight planes in the source's order, by av_image_copy_plane.
void CopyWindow(const uint8_t* src, int w, int h, int left, int top, int cw, int ch, uint8_t* dst) {
  const size_t luma = size_t(w) * h;
  av_image_copy_plane(dst, cw, src + size_t(top) * w + left, w, cw, ch);
  uint8_t* o = dst + size_t(cw) * ch;
  for (const uint8_t* p : {src + luma, src + luma + luma / 4}) {
    av_image_copy_plane(o, cw / 2, p + size_t(top / 2) * (w / 2) + left / 2, w / 2, cw / 2, ch / 2);
    o += size_t(cw / 2) * (ch / 2);
  }
}

bool Crops(int pairs, int count) {
  const std::vector<uint8_t> coded = MakePicture(kWidth, kCodedHeight);
  struct Case {
    const char* name;
    uint32_t left, bottom;
  } cases[] = {{"crop 8 bottom rows 1920x1088 vs av_image_copy_plane", 0, 8},
               {"crop 4 left columns 1920x1088 vs av_image_copy_plane", 4, 0}};
  bool same = true;
  for (const Case& k : cases) {
    const int cw = kWidth - static_cast<int>(k.left);
    const int ch = kCodedHeight - static_cast<int>(k.bottom);
    std::vector<uint8_t> ours(size_t(cw) * ch * 3 / 2), theirs(ours.size());
    bool block = false;
    if (!qv_decode::CropPlanar(coded.data(), kWidth, kCodedHeight, k.left, 0, 0, k.bottom,
                               ours.data(), &block)) {
      printf("%s: FAILED, the crop was refused\n", k.name);
      same = false;
      continue;
    }
    CopyWindow(coded.data(), kWidth, kCodedHeight, static_cast<int>(k.left), 0, cw, ch,
               theirs.data());
    if (ours != theirs || block != (k.left == 0)) {
      printf("%s: FAILED, the windows differ\n", k.name);
      same = false;
      continue;
    }
    // Both sides write the same buffer, so that where it lies (huge pages or not) favours neither.
    qv_bench::PairedRounds(
        k.name, pairs, 1.0,
        [&] {
          for (int i = 0; i < count; ++i) {
            qv_decode::CropPlanar(coded.data(), kWidth, kCodedHeight, k.left, 0, 0, k.bottom,
                                  ours.data(), &block);
          }
        },
        [&] {
          for (int i = 0; i < count; ++i) {
            CopyWindow(coded.data(), kWidth, kCodedHeight, static_cast<int>(k.left), 0, cw, ch,
                       ours.data());
          }
        });
  }
  return same;
}

bool Nv12(int pairs, int count) {
  const std::vector<uint8_t> nv12 = MakePicture(kWidth, kHeight);
  const size_t luma = size_t(kWidth) * kHeight;
  std::vector<uint8_t> ours(nv12.size()), theirs(nv12.size());
  SwsContext* sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_NV12, kWidth, kHeight,
                                   AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (sws == nullptr) return false;
  const uint8_t* in[4] = {nv12.data(), nv12.data() + luma, nullptr, nullptr};
  const int in_strides[4] = {kWidth, kWidth, 0, 0};
  // yuv420p is Y, U, V; ours is Y, V, U.
  uint8_t* out[4] = {theirs.data(), theirs.data() + luma, theirs.data() + luma * 5 / 4, nullptr};
  const int out_strides[4] = {kWidth, kWidth / 2, kWidth / 2, 0};
  vek_czqv_NV12ToYV12(nv12.data(), ours.data(), kWidth, kHeight);
  sws_scale(sws, in, in_strides, 0, kHeight, out, out_strides);
  const bool same = memcmp(ours.data(), theirs.data(), luma) == 0 &&
                    memcmp(ours.data() + luma, theirs.data() + luma * 5 / 4, luma / 4) == 0 &&
                    memcmp(ours.data() + luma * 5 / 4, theirs.data() + luma, luma / 4) == 0;
  if (!same) {
    printf("NV12 to YV12: FAILED, the planes differ from libswscale's\n");
  } else {
    // Both sides write the same buffer (each in its own plane order).
    qv_bench::PairedRounds(
        "vek_czqv_NV12ToYV12 1080p vs sws nv12>yuv420p", pairs, 1.0,
        [&] {
          for (int i = 0; i < count; ++i) {
            vek_czqv_NV12ToYV12(nv12.data(), theirs.data(), kWidth, kHeight);
          }
        },
        [&] {
          for (int i = 0; i < count; ++i)
            sws_scale(sws, in, in_strides, 0, kHeight, out, out_strides);
        });
  }
  sws_freeContext(sws);
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? atoi(argv[1]) : 8;
  const int count = argc > 2 ? atoi(argv[2]) : 1000;
  const bool nv12 = Nv12(pairs, count);
  const bool crops = Crops(pairs, count);
  return nv12 && crops ? 0 : 1;
}
