/*
 * Checks the plane resizer and the three-plane frame downsampler against seeded noise, flat planes
 * and a picture scaled by ffmpeg. Resize cases query the work size for a pair of sizes, allocate
 * that much and then process; the result is held against the input, a flat value, the plain loops
 * or a PSNR floor. Downsample cases work out each expected sample from the source with integer
 * arithmetic, so any change to sampling positions or rounding shows up as a mismatch.
 */
#include "vek_resize.h"

#include <gtest/gtest.h>
#include <math.h>

#include <random>
#include <string>
#include <vector>

#include "qv_testing/judge.h"
#include "qv_testing/shell.h"
#include "rsz_kernels.h"

namespace {

std::vector<uint8_t> Resize(const std::vector<uint8_t>& in, RSZ_Size s, RSZ_Size t) {
  int size = 0;
  EXPECT_EQ(RSZ_BufferSize_8u(s, t, &size), 0);
  std::vector<uint8_t> work(size);
  std::vector<uint8_t> out(static_cast<size_t>(t.width) * t.height);
  EXPECT_EQ(RSZ_Process_8u(in.data(), s.width, s, out.data(), t.width, t, work.data()), 0);
  return out;
}

// The standard fixes the sequence mt19937 gives for a seed, so a failing case repeats with the
// same bytes on every machine.
std::vector<uint8_t> Noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

TEST(Resize, ArgumentsIdentityAndStrongShrinks) {
  int size = 0;
  // An empty source, a negative target height and a missing result pointer must each be refused.
  EXPECT_EQ(RSZ_BufferSize_8u({0, 10}, {10, 10}, &size), -1);
  EXPECT_EQ(RSZ_BufferSize_8u({10, 10}, {10, -1}, &size), -1);
  EXPECT_EQ(RSZ_BufferSize_8u({10, 10}, {10, 10}, nullptr), -1);
  uint8_t px[16] = {};
  uint8_t work[1 << 16];
  EXPECT_EQ(RSZ_Process_8u(px, 3, {4, 4}, px, 4, {4, 4}, work), -1);  // stride < width
  EXPECT_EQ(RSZ_Process_8u(nullptr, 4, {4, 4}, px, 4, {4, 4}, work), -1);
  EXPECT_EQ(RSZ_Process_8u(px, 4, {4, 4}, px, 4, {4, 4}, nullptr), -1);

  // Noise makes the identity check strict: smoothing or a shift by one sample would change some
  // bytes.
  const auto in = Noise(333 * 77, 1);
  EXPECT_EQ(Resize(in, {333, 77}, {333, 77}), in);
  // Shrinks beyond the nine taps a position is laid out for stay inside the
  // buffer (ASan) and average: a flat plane stays flat.
  std::vector<uint8_t> flat(1920 * 1080, 200);
  // 1920 to 16 puts 120 source columns on each target column, 1080 to 9 does the same for rows,
  // and 1920 to 7 goes past 274.
  for (RSZ_Size t : {RSZ_Size{16, 16}, RSZ_Size{100, 9}, RSZ_Size{7, 500}}) {
    for (uint8_t v : Resize(flat, {1920, 1080}, t)) ASSERT_NEAR(v, 200, 2);  // two truncations
  }
  for (uint8_t v : Resize(std::vector<uint8_t>(16, 90), {4, 4}, {640, 360})) EXPECT_NEAR(v, 90, 1);
}

// The vector loops give the plain loops' bytes: shrinks whose horizontal taps
// fit one 16-byte load or need a gather, wide shrinks, enlargements, widths
// below one vector, odd strides and clamped edges.
TEST(Resize, VectorLoopsMatchThePlainOnes) {
  // Without vector loops both runs would take the plain ones and the comparison would prove
  // nothing.
  if (rsz::Vector() == nullptr) GTEST_SKIP() << "no vector loops on this CPU";
  struct Case {
    RSZ_Size s, t;
  } cases[] = {{{1920, 1080}, {1280, 720}}, {{960, 540}, {640, 360}}, {{1920, 1080}, {1000, 700}},
               {{333, 77}, {120, 50}},      {{1920, 1080}, {16, 16}}, {{640, 480}, {1919, 1081}},
               {{17, 9}, {640, 360}},       {{8, 8}, {5, 3}},         {{1001, 999}, {1000, 998}},
               {{64, 64}, {33, 31}},        {{7, 500}, {3, 200}},     {{720, 576}, {704, 576}}};
  uint32_t seed = 10;
  for (const Case& c : cases) {
    // Each row carries three extra noise bytes, so a loop that steps by the width instead of the
    // stride reads the wrong samples.
    const int stride = c.s.width + 3;
    const auto in = Noise(static_cast<size_t>(stride) * c.s.height, ++seed);
    int size = 0;
    ASSERT_EQ(RSZ_BufferSize_8u(c.s, c.t, &size), 0);
    std::vector<uint8_t> work(size);
    std::vector<uint8_t> plain(static_cast<size_t>(c.t.width) * c.t.height), vector(plain.size());
    // The switch is set before each run. Both runs share one work buffer, so the vector run starts
    // on the plain run's leftovers and must not depend on them.
    rsz::ForcePlain(true);
    ASSERT_EQ(RSZ_Process_8u(in.data(), stride, c.s, plain.data(), c.t.width, c.t, work.data()), 0);
    rsz::ForcePlain(false);
    ASSERT_EQ(RSZ_Process_8u(in.data(), stride, c.s, vector.data(), c.t.width, c.t, work.data()),
              0);
    ASSERT_EQ(plain, vector) << c.s.width << "x" << c.s.height << " -> " << c.t.width << "x"
                             << c.t.height;
  }
}

// At a step of 3 a target sample is the rounded mean of two neighbours in the middle row of its
// 3x3 block. Target (0,1) reads source row 1, columns 3 and 4; values 10 and 13 give (10 + 13 + 1)
// / 2 = 12.
TEST(Downsample, MeanOfTwoSamplesAndBars) {
  const int sw = 1920, sh = 1080;
  const auto src = Noise(sw * sh * 3 / 2, 2);
  std::vector<uint8_t> dst(640 * 360 * 3 / 2);
  VEKDS_PARAM p{src.data(), sw, sh, dst.data(), 640, 360};
  ASSERT_EQ(VEKDS_DownSmpOneFrame(&p), 0);
  for (int i = 0; i < 360; ++i) {
    for (int j = 0; j < 640; ++j) {
      const int a = src[(3 * i + 1) * sw + 3 * j], b = src[(3 * i + 1) * sw + 3 * j + 1];
      ASSERT_EQ(dst[i * 640 + j], (a + b + 1) / 2) << i << "," << j;
    }
  }
  // The second plane starts after the full-size first one and is half as wide and high: 960
  // columns in the source, 320 in the target.
  const uint8_t* su = src.data() + sw * sh;
  const uint8_t* du = dst.data() + 640 * 360;
  for (int i = 0; i < 180; ++i) {
    for (int j = 0; j < 320; ++j) {
      const int a = su[(3 * i + 1) * 960 + 3 * j], b = su[(3 * i + 1) * 960 + 3 * j + 1];
      ASSERT_EQ(du[i * 320 + j], (a + b + 1) / 2);
    }
  }

  // 1280x720 into 640x480: 60 black rows above and below the picture.
  const auto hd = Noise(1280 * 720 * 3 / 2, 3);
  // The fill of 7 differs from both bar values, so a bar row left unwritten fails.
  std::vector<uint8_t> vga(640 * 480 * 3 / 2, 7);
  VEKDS_PARAM q{hd.data(), 1280, 720, vga.data(), 640, 480};
  ASSERT_EQ(VEKDS_DownSmpOneFrame(&q), 0);
  auto row_is = [&](int r, uint8_t v) {
    for (int j = 0; j < 640; ++j)
      if (vga[r * 640 + j] != v) return false;
    return true;
  };
  for (int r = 0; r < 60; ++r) EXPECT_TRUE(row_is(r, 0) && row_is(479 - r, 0)) << r;
  // Rows 60 and 419 are the first and last of the 360 picture rows; a whole row of noise coming
  // out as zeros is not a practical chance.
  EXPECT_FALSE(row_is(60, 0));
  EXPECT_FALSE(row_is(419, 0));
  // Bars are 30 rows high in the half-size planes, and 128 is neutral chroma.
  for (int r = 0; r < 30; ++r) EXPECT_EQ(vga[640 * 480 + r * 320], 128);
  // 4:3 into 16:9: bars left and right.
  const auto sd = Noise(640 * 480 * 3 / 2, 4);
  std::vector<uint8_t> wide(640 * 360 * 3 / 2);
  VEKDS_PARAM w{sd.data(), 640, 480, wide.data(), 640, 360};
  ASSERT_EQ(VEKDS_DownSmpOneFrame(&w), 0);
  EXPECT_EQ(wide[0], 0);
  EXPECT_EQ(wide[639], 0);

  // The first two targets exceed the source in one dimension; the last two have a width, 1918 or
  // 642, that leaves 2 when divided by 4. The target buffer holds only 640x360, so a refusal has
  // to come before anything is written.
  struct Bad {
    int sw, sh, tw, th;
  } bad[] = {{1920, 1080, 1924, 1080},
             {1920, 1080, 640, 1084},
             {1918, 1080, 640, 360},
             {1920, 1080, 642, 360}};
  for (const Bad& b : bad) {
    VEKDS_PARAM r{src.data(), b.sw, b.sh, dst.data(), b.tw, b.th};
    EXPECT_EQ(VEKDS_DownSmpOneFrame(&r), 1) << b.sw << "x" << b.sh << "->" << b.tw;
  }
  VEKDS_PARAM n{nullptr, sw, sh, dst.data(), 640, 360};
  EXPECT_EQ(VEKDS_DownSmpOneFrame(&n), 1);
}

// Frames that the aspect keeps, at steps of 3/2 (one sample picked) and 2
// (the rounded mean of two neighbours): each target sample of every plane
// from its source row and columns, step x index.
TEST(Downsample, StepsOfThreeHalvesAndTwo) {
  // With offset 0 both samples are the same one, and (a + a + 1) / 2 is a again, so one formula
  // serves both steps. At 3/2 the target indices 0, 1, 2, 3 read source indices 0, 1, 3, 4.
  const struct {
    int sw, sh, tw, th;
    int num, den, offset;  // source index = num x target index / den (+ offset)
  } cases[] = {{1920, 1080, 1280, 720, 3, 2, 0},
               {1920, 1080, 960, 540, 2, 1, 1},
               {1280, 720, 640, 360, 2, 1, 1}};
  uint32_t seed = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + " -> " + std::to_string(c.tw));
    const auto src = Noise(static_cast<size_t>(c.sw) * c.sh * 3 / 2, ++seed);
    std::vector<uint8_t> dst(static_cast<size_t>(c.tw) * c.th * 3 / 2, 0x5A);
    VEKDS_PARAM p{src.data(), c.sw, c.sh, dst.data(), c.tw, c.th};
    ASSERT_EQ(VEKDS_DownSmpOneFrame(&p), 0);
    // Running starts of the current plane in source and target; for 1920x1080 the source planes
    // begin at 0, 2073600 and 2592000.
    size_t from = 0, to = 0;
    for (int plane = 0; plane < 3; ++plane) {
      const int d = plane == 0 ? 1 : 2;
      const int sw = c.sw / d, sh = c.sh / d, tw = c.tw / d, th = c.th / d;
      // Mismatches are counted and reported once a plane, not once a sample.
      int wrong = 0;
      for (int i = 0; i < th; ++i) {
        const int row = c.num * i / c.den + c.offset;
        for (int j = 0; j < tw; ++j) {
          const int col = c.num * j / c.den;
          const int a = src[from + static_cast<size_t>(row) * sw + col];
          const int b = src[from + static_cast<size_t>(row) * sw + col + c.offset];
          if (dst[to + static_cast<size_t>(i) * tw + j] != (a + b + 1) / 2) ++wrong;
        }
      }
      EXPECT_EQ(wrong, 0) << "plane " << plane;
      from += static_cast<size_t>(sw) * sh;
      to += static_cast<size_t>(tw) * th;
    }
  }
}

// 1080p to 720p beside libswscale's bilinear scaler (ffmpeg, gray plane).
TEST(Resize, CloseToSwscaleBilinear) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  qv_testing::ScratchDir dir;
  ASSERT_EQ(qv_testing::RunShell("ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080 "
                                 "-frames:v 1 -pix_fmt gray -f rawvideo '" +
                                 dir.File("in.gray") +
                                 "' && ffmpeg -v error -y -f rawvideo "
                                 "-pix_fmt gray -s 1920x1080 -i '" +
                                 dir.File("in.gray") +
                                 "' -vf scale=1280:720:flags=bilinear -f rawvideo '" +
                                 dir.File("ref.gray") + "'")
                .status,
            0);
  const std::string in = qv_testing::ReadFile(dir.File("in.gray"));
  const std::string ref = qv_testing::ReadFile(dir.File("ref.gray"));
  // The sizes must hold before the buffers are used: Resize reads 1920 * 1080 bytes and the loop
  // indexes ref by our output's size.
  ASSERT_EQ(in.size(), 1920u * 1080);
  ASSERT_EQ(ref.size(), 1280u * 720);
  const auto ours = Resize(std::vector<uint8_t>(in.begin(), in.end()), {1920, 1080}, {1280, 720});
  double se = 0;
  for (size_t i = 0; i < ours.size(); ++i) {
    // The file comes back as char, which may be signed; the cast turns -56 back into 200.
    const double d = double(ours[i]) - uint8_t(ref[i]);
    se += d * d;
  }
  const double psnr = 10 * log10(255.0 * 255.0 / (se / ours.size()));
  printf("resize 1080p->720p vs swscale bilinear: PSNR %.1f dB\n", psnr);
  // 35 dB is a mean squared error of about 20.6, or roughly 4.5 grey levels.
  EXPECT_GT(psnr, 35.0);
}

}  // namespace
