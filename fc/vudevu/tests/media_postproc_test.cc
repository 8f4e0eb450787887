#include <gtest/gtest.h>
#include <math.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <vector>

#include "qv_testing/judge.h"
#include "vudevu_postproc.h"
#include "vudevu_result.h"

namespace {

using namespace VudevU;

_DECODEDDATA_INFO_ Pic(std::vector<uint8_t>& b, uint32_t w, uint32_t h, uint32_t type = 4) {
  b.resize(size_t{w} * h * 3 / 2);
  _DECODEDDATA_INFO_ d{};
  d.nDataType = type;
  d.pData = b.data();
  d.nDataLen = static_cast<uint32_t>(b.size());
  d.nWidth = w;
  d.nHeight = h;
  return d;
}

std::vector<uint8_t> Noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& x : v) x = static_cast<uint8_t>(rng());
  return v;
}

TEST(MediaPostProc, ResizeChoiceAndChecks) {
  EXPECT_EQ(MediaPostProc_YUVResample(nullptr, nullptr, nullptr), MX_E_PARAMETER);
  EXPECT_EQ(MediaPostProc_GetVersion(), 0);
  void* pp = MediaPostProc_New();
  std::vector<uint8_t> a = Noise(1920 * 1080 * 3 / 2, 1), b;
  _DECODEDDATA_INFO_ in = Pic(a, 1920, 1080), out = Pic(b, 640, 360);
  ASSERT_EQ(MediaPostProc_YUVResample(pp, &in, &out), 0);
  // The downsampler: the rounded mean of samples (3i + 1, 3j) and (3i + 1, 3j + 1).
  EXPECT_EQ(b[5 * 640 + 7], (a[16 * 1920 + 21] + a[16 * 1920 + 22] + 1) / 2);
  out = Pic(b, 640, 480);  // another aspect: the resizer, no bars
  ASSERT_EQ(MediaPostProc_YUVResample(pp, &in, &out), 0);
  EXPECT_NE(b[0], 0);
  out = Pic(b, 1921, 1080);
  EXPECT_EQ(MediaPostProc_YUVResample(pp, &in, &out), MX_E_PARAMETER);  // odd width
  out = Pic(b, 640, 360);
  out.nDataType = 9;
  EXPECT_EQ(MediaPostProc_YUVResample(pp, &in, &out), MX_E_SUPPORT);
  out = Pic(b, 1920, 1080);
  ASSERT_EQ(MediaPostProc_YUVResample(pp, &in, &out), 0);
  EXPECT_EQ(b, a);
  EXPECT_EQ(MediaPostProc_YUVToRGB(pp, &in, &out), MX_E_SUPPORT);
  EXPECT_EQ(MediaPostProc_YUVToRGB24(pp, &in, &out), MX_E_SUPPORT);
  MediaPostProc_Delete(pp);
}

TEST(MediaPostProc, Crops) {
  void* pp = MediaPostProc_New();
  const uint32_t iw = 64, ih = 48;
  std::vector<uint8_t> a = Noise(iw * ih * 3 / 2, 2), b;
  _DECODEDDATA_INFO_ in = Pic(a, iw, ih), out = Pic(b, 32, 16);
  EXPECT_EQ(MediaPostProc_YUVClip(pp, &in, 2, 0, &out), MX_E_SUPPORT);   // x not a multiple of 4
  EXPECT_EQ(MediaPostProc_YUVClip(pp, &in, 4, 3, &out), MX_E_SUPPORT);   // odd top
  EXPECT_EQ(MediaPostProc_YUVClip(pp, &in, 36, 0, &out), MX_E_SUPPORT);  // past the right edge
  EXPECT_EQ(MediaPostProc_YUVClip(pp, &in, 0, 34, &out), MX_E_SUPPORT);  // past the bottom
  for (uint32_t x : {0u, 4u, 32u}) {
    for (uint32_t y : {0u, 2u, 32u}) {
      for (uint32_t ow : {32u, 64u}) {
        if (x + ow > iw) continue;
        out = Pic(b, ow, 16);
        ASSERT_EQ(MediaPostProc_YUVClip(pp, &in, x, y, &out), 0) << x << "," << y;
        for (uint32_t r = 0; r < 16; ++r)
          for (uint32_t c = 0; c < ow; ++c) ASSERT_EQ(b[r * ow + c], a[(y + r) * iw + x + c]);
        for (int plane = 0; plane < 2; ++plane) {
          const uint8_t* ic = a.data() + iw * ih + plane * iw * ih / 4;
          const uint8_t* oc = b.data() + ow * 16 + plane * ow * 16 / 4;
          for (uint32_t r = 0; r < 8; ++r)
            for (uint32_t c = 0; c < ow / 2; ++c)
              ASSERT_EQ(oc[r * ow / 2 + c], ic[(y / 2 + r) * iw / 2 + x / 2 + c]);
        }
      }
    }
  }
  MediaPostProc_Delete(pp);
}

TEST(MediaPostProc, Rectangles) {
  void* pp = MediaPostProc_New();
  std::vector<uint8_t> a = Noise(32 * 32 * 3 / 2, 3);
  const auto original = a;
  _DECODEDDATA_INFO_ p = Pic(a, 32, 32);
  _MPP_OVERLAYRECT_INFO_ r{4, 6, 20, 18, 255, 0, 0, 0, 1, 1};
  ASSERT_EQ(MediaPostProc_OverlayRect(pp, &p, &r), 0);
  const uint8_t Y = uint8_t(0.299 * 255), U = uint8_t(-0.169 * 255 + 128),
                V = uint8_t(0.5 * 255 + 128);
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 0; x < 32; ++x) {
      const bool inside = x >= 4 && x < 20 && y >= 6 && y < 18;
      EXPECT_EQ(a[y * 32 + x], inside ? Y : original[y * 32 + x]) << x << "," << y;
    }
  EXPECT_EQ(a[1024 + 3 * 16 + 2], U);  // chroma (2, 3) of the U plane (data type 4)
  EXPECT_EQ(a[1024 + 256 + 3 * 16 + 2], V);
  std::vector<uint8_t> c = original;
  p = Pic(c, 32, 32);
  r.nAlphaNum = 0;  // opacity 0/1: unchanged
  ASSERT_EQ(MediaPostProc_OverlayRect(pp, &p, &r), 0);
  EXPECT_EQ(c, original);
  // A rectangle leaving the picture is clipped to it; a reversed one draws nothing.
  _MPP_OVERLAYRECT_INFO_ big{16, 16, 100000, 100000, 0, 0, 0, 0, 1, 1};
  ASSERT_EQ(MediaPostProc_OverlayRect(pp, &p, &big), 0);
  EXPECT_EQ(c[31 * 32 + 31], 0);
  EXPECT_EQ(c[15 * 32 + 15], original[15 * 32 + 15]);
  c = original;
  _MPP_OVERLAYRECT_INFO_ reversed{20, 4, 10, 30, 0, 0, 0, 0, 1, 1};
  ASSERT_EQ(MediaPostProc_OverlayRect(pp, &p, &reversed), 0);
  EXPECT_EQ(c, original);
  EXPECT_EQ(MediaPostProc_OverlayRect(pp, &p, nullptr), MX_E_PARAMETER);
  MediaPostProc_Delete(pp);
}

TEST(MediaPostProc, TextRequests) {
  void* pp = MediaPostProc_New();
  std::vector<uint8_t> a(320 * 240 * 3 / 2, 16);
  const auto original = a;
  _DECODEDDATA_INFO_ p = Pic(a, 320, 240);
  std::vector<_MPP_TEXT_LINE_> lines(33);
  for (auto& l : lines) {
    memset(&l, 0, sizeof l);
    l.szText[0] = 'A';
    l.nTextSize = 20;
    l.fAlpha = 1;
    l.nRed = l.nGreen = l.nBlue = 255;
    strcpy(l.szFontPath, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
  }
  _MPP_POS_INFO_ req{lines.data(), 33, 0};
  EXPECT_EQ(MediaPostProc_OverlayText(pp, &p, &req), MX_E_PARAMETER);
  EXPECT_EQ(a, original);
  if (access(lines[0].szFontPath, R_OK) == 0) {
    // Thousandths: 500/1000 of 320 x 240 puts the line at (160, 120); a text
    // without its terminator inside the 128 characters is still read safely.
    for (uint32_t& ch : lines[0].szText) ch = 'W';
    lines[0].nX = 500;
    lines[0].nY = 500;
    _MPP_POS_INFO_ one{lines.data(), 1, 1};
    ASSERT_EQ(MediaPostProc_OverlayText(pp, &p, &one), 0);
    size_t first = a.size();
    for (size_t i = 0; i < 320 * 240; ++i)
      if (a[i] != 16) {
        first = i;
        break;
      }
    ASSERT_LT(first, size_t{320 * 240});
    EXPECT_GE(first / 320, 120u);
  }
  MediaPostProc_Delete(pp);
}

_DECODEDDATA_INFO_ Pcm(void* data, uint32_t bytes, uint32_t type, uint32_t ch, uint32_t rate) {
  _DECODEDDATA_INFO_ d{};
  d.nDataType = type;
  d.pData = static_cast<unsigned char*>(data);
  d.nDataLen = bytes;
  d.nWidth = ch;
  d.nHeight = rate;
  return d;
}

// 44.1 kHz stereo float to 48 kHz 16-bit, first channel only: 441-sample
// blocks give 480 samples each and the rest waits.
TEST(MediaPostProc, PcmFloatStereoTo48k) {
  void* pp = MediaPostProc_New();
  std::vector<float> f(2 * 1000);
  for (size_t i = 0; i < 1000; ++i) {
    f[2 * i] = static_cast<float>(0.5 * sin(2 * M_PI * 1000 * i / 44100.0));
    f[2 * i + 1] = 2.0f;  // past full scale in the dropped channel
  }
  std::vector<int16_t> o(8192);
  _DECODEDDATA_INFO_ in = Pcm(f.data(), 8000, 103, 2, 44100);
  _DECODEDDATA_INFO_ out = Pcm(o.data(), 16384, 101, 0, 48000);
  ASSERT_EQ(MediaPostProc_PCMResample(pp, &in, &out), 0);
  EXPECT_EQ(out.nDataLen, 2u * 960);  // two blocks; 118 samples wait
  out.nDataLen = 16384;
  in.nDataLen = 8 * 323;  // 118 + 323 = one more block
  ASSERT_EQ(MediaPostProc_PCMResample(pp, &in, &out), 0);
  EXPECT_EQ(out.nDataLen, 2u * 480);
  // Too little room for a block's output: -10008, the input kept waiting.
  out.nDataLen = 100;
  in.nDataLen = 8 * 500;
  EXPECT_EQ(MediaPostProc_PCMResample(pp, &in, &out), MX_E_OVERFLOW);
  out.nDataLen = 16384;
  in.nDataLen = 8;  // 501 waiting: one block
  ASSERT_EQ(MediaPostProc_PCMResample(pp, &in, &out), 0);
  EXPECT_EQ(out.nDataLen, 2u * 480);
  // 441 samples at once divide evenly: one whole block, nothing waits.
  out.nDataLen = 16384;
  in.nDataLen = 8 * 441;
  ASSERT_EQ(MediaPostProc_PCMResample(pp, &in, &out), 0);
  EXPECT_EQ(out.nDataLen, 2u * 480);

  // Past full scale is the extreme sample, NaN silence (same rate: a copy).
  float odd[4] = {2.0f, -3.0f, NAN, 0.5f};
  int16_t copied[4] = {};
  in = Pcm(odd, sizeof odd, 103, 1, 16000);
  out = Pcm(copied, sizeof copied, 101, 0, 16000);
  ASSERT_EQ(MediaPostProc_PCMResample(pp, &in, &out), 0);
  EXPECT_EQ(copied[0], 32767);
  EXPECT_EQ(copied[1], -32768);
  EXPECT_EQ(copied[2], 0);
  EXPECT_EQ(copied[3], 16383);

  // Checks.
  in = Pcm(f.data(), 8000, 103, 3, 44100);
  EXPECT_EQ(MediaPostProc_PCMResample(pp, &in, &out), MX_E_PARAMETER);
  in = Pcm(f.data(), 8000, 104, 2, 44100);
  EXPECT_EQ(MediaPostProc_PCMResample(pp, &in, &out), MX_E_SUPPORT);
  in = Pcm(f.data(), 8000, 103, 2, 7999);
  EXPECT_EQ(MediaPostProc_PCMResample(pp, &in, &out), MX_E_PARAMETER);
  in = Pcm(f.data(), 8000, 101, 2, 44100);
  _DECODEDDATA_INFO_ wrong = Pcm(o.data(), 16384, 103, 0, 48000);
  EXPECT_EQ(MediaPostProc_PCMResample(pp, &in, &wrong), MX_E_SUPPORT);
  in = Pcm(f.data(), 8000, 101, 2, 32000);
  out = Pcm(o.data(), 16384, 101, 2, 44100);
  EXPECT_EQ(MediaPostProc_PCMResample(pp, &in, &out), MX_E_PARAMETER);  // 661.5 a block
  // Same rate: a copy, refused when the output is too small.
  in = Pcm(f.data(), 4000, 101, 2, 16000);
  out = Pcm(o.data(), 3998, 101, 2, 16000);
  EXPECT_EQ(MediaPostProc_PCMResample(pp, &in, &out), MX_E_OVERFLOW);
  MediaPostProc_Delete(pp);
}

// Stereo to stereo at another rate: each channel alone, so a tone in the
// left channel does not leak into the silent right one.
TEST(MediaPostProc, StereoChannelsResampledApart) {
  void* pp = MediaPostProc_New();
  std::vector<int16_t> s(2 * 4410);
  for (size_t i = 0; i < 4410; ++i)
    s[2 * i] = static_cast<int16_t>(10000 * sin(2 * M_PI * 3000 * i / 44100.0));
  std::vector<int16_t> o(16384);
  _DECODEDDATA_INFO_ in = Pcm(s.data(), uint32_t(s.size() * 2), 101, 2, 44100);
  _DECODEDDATA_INFO_ out = Pcm(o.data(), uint32_t(o.size() * 2), 101, 2, 48000);
  ASSERT_EQ(MediaPostProc_PCMResample(pp, &in, &out), 0);
  ASSERT_EQ(out.nDataLen, 4u * 4800);
  double left = 0, right = 0;
  for (size_t i = 0; i < 4800; ++i) {
    left += double(o[2 * i]) * o[2 * i];
    right += double(o[2 * i + 1]) * o[2 * i + 1];
  }
  EXPECT_GT(left, 1e9);
  EXPECT_EQ(right, 0);
  MediaPostProc_Delete(pp);
}

}  // namespace
