// ZQDEI_* sizes, codes and the arithmetic edges of both methods; the plain
// and vector line routines give the same bytes.
#include "zqdei.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "zqdei_lines.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Bundles an instance with the memory it lives in: the caller supplies the memory, so mem must
// outlive each use of handle. Make can be called again for another size. If ZQDEI_GetMemSize
// refuses the size, mem and handle stay as they were.
struct Dei {
  Bytes mem;
  void* handle = nullptr;
  int32_t Make(int w, int h) {
    ZQDEI_CREATE_PARAM p{w, h, nullptr, 0};
    int32_t r = ZQDEI_GetMemSize(&p);
    if (r != ZQDEI_OK) return r;
    mem.assign(static_cast<size_t>(p.size), 0);
    // Taken after assign, which may move the buffer.
    p.memory = mem.data();
    return ZQDEI_Create(&p, &handle);
  }
};

// A frame as two separate fields (pitch = width) and its destination.
struct Frame {
  int w, h;
  Bytes f0y, f1y, f0u, f1u, f0v, f1v, y, u, v;
  Frame(int width, int height) : w(width), h(height) {
    // One field holds half the luma lines, and its chroma plane a quarter of that. For 704 x 480
    // that is 168960 luma and 42240 chroma bytes per field; the woven output planes are twice as
    // large.
    const size_t half = static_cast<size_t>(w) * h / 2, chroma = half / 4;
    f0y.assign(half, 0);
    f1y.assign(half, 0);
    f0u.assign(chroma, 0);
    f1u.assign(chroma, 0);
    f0v.assign(chroma, 0);
    f1v.assign(chroma, 0);
    y.assign(half * 2, 0);
    u.assign(chroma * 2, 0);
    v.assign(chroma * 2, 0);
  }
  // The record points into this Frame's vectors, so it is valid only while the Frame lives and its
  // vectors are not resized. Successive calls write to the same output planes.
  ZQDEI_FRAME_PARAM Param(int method, int level, int force = 0) {
    return ZQDEI_FRAME_PARAM{f0y.data(), f0u.data(), f0v.data(), f1y.data(), f1u.data(), f1v.data(),
                             y.data(),   u.data(),   v.data(),   w,          w / 2,      w,
                             w / 2,      method,     level,      force};
  }
  uint8_t& F0(int k, int x) { return f0y[static_cast<size_t>(k) * w + x]; }
  uint8_t& F1(int k, int x) { return f1y[static_cast<size_t>(k) * w + x]; }
  uint8_t Y(int line, int x) const { return y[static_cast<size_t>(line) * w + x]; }
};

TEST(Zqdei, SizesAndCodes) {
  Dei d;
  EXPECT_EQ(d.Make(704, 480), ZQDEI_OK);
  // Each refused size differs from the accepted 704 x 480 in one dimension, so that dimension
  // alone explains the code.
  EXPECT_EQ(d.Make(700, 480), ZQDEI_ERR_SIZE);
  EXPECT_EQ(d.Make(704, 476), ZQDEI_ERR_SIZE);
  EXPECT_EQ(d.Make(704, 481), ZQDEI_ERR_SIZE);  // an odd frame has no last line pair
  ZQDEI_CREATE_PARAM p{720, 576, nullptr, 0};
  ASSERT_EQ(ZQDEI_GetMemSize(&p), ZQDEI_OK);
  // An exact byte count: a change in the memory asked for shows up here.
  EXPECT_EQ(p.size, 415816);
  EXPECT_EQ(ZQDEI_GetMemSize(nullptr), ZQDEI_ERR_NULL);
  void* h = nullptr;
  EXPECT_EQ(ZQDEI_Create(&p, &h), ZQDEI_ERR_NULL);  // no memory
  EXPECT_EQ(ZQDEI_GetVersion(), 0x0820234A);

  ASSERT_EQ(d.Make(720, 576), ZQDEI_OK);
  Frame f(720, 576);
  // Each bad record is rebuilt from a good one and broken in one place, so an error left from the
  // previous case cannot mask the one under test.
  ZQDEI_FRAME_PARAM fp = f.Param(ZQDEI_METHOD_MOTION, 7);
  EXPECT_EQ(ZQDEI_DeInterlaceProcess(d.handle, &fp), ZQDEI_ERR_PARAM);
  fp = f.Param(ZQDEI_METHOD_MOTION, 1);
  EXPECT_EQ(ZQDEI_DeInterlaceProcess(d.handle, &fp), ZQDEI_ERR_PARAM);
  fp = f.Param(2, 3);
  EXPECT_EQ(ZQDEI_DeInterlaceProcess(d.handle, &fp), ZQDEI_ERR_METHOD);
  fp = f.Param(ZQDEI_METHOD_5TAP, 0);
  // 1441, one more than twice the width.
  fp.src_luma_pitch = 2 * 720 + 1;
  EXPECT_EQ(ZQDEI_DeInterlaceProcess(d.handle, &fp), ZQDEI_ERR_PARAM);
  fp = f.Param(ZQDEI_METHOD_5TAP, 0);
  fp.dst_v = nullptr;
  EXPECT_EQ(ZQDEI_DeInterlaceProcess(d.handle, &fp), ZQDEI_ERR_NULL);
  fp = f.Param(ZQDEI_METHOD_5TAP, 0);
  EXPECT_EQ(ZQDEI_DeInterlaceProcess(nullptr, &fp), ZQDEI_ERR_NULL);
  // The same record as in the call before, now with a real handle: the null handle was the only
  // reason for that error.
  EXPECT_EQ(ZQDEI_DeInterlaceProcess(d.handle, &fp), ZQDEI_OK);
}

TEST(Zqdei, FiveTapSumIsClamped) {
  Dei d;
  ASSERT_EQ(d.Make(704, 480), ZQDEI_OK);
  Frame f(704, 480);
  // Column 0: field 1 bright around a dark line pair: (10·0 + 8·0 - 5·510) >> 4 < 0.
  // Column 1: the opposite: (10·255 + 8·510 - 0) >> 4 = 414.
  // Column 2: a plain value: (10·100 + 8·(60 + 80) - 5·(90 + 110)) >> 4 = 70.
  for (int k = 0; k < 240; ++k) {
    f.F0(k, 0) = 0;
    f.F1(k, 0) = (k == 5) ? 0 : 255;
    f.F0(k, 1) = 255;
    f.F1(k, 1) = (k == 5) ? 255 : 0;
  }
  f.F1(5, 2) = 100;
  f.F0(5, 2) = 60;
  f.F0(6, 2) = 80;
  f.F1(4, 2) = 90;
  f.F1(6, 2) = 110;
  ZQDEI_FRAME_PARAM fp = f.Param(ZQDEI_METHOD_5TAP, 0);
  ASSERT_EQ(ZQDEI_DeInterlaceProcess(d.handle, &fp), ZQDEI_OK);
  // -2550 >> 4 is -160, which must end as 0 and not wrap to a byte.
  EXPECT_EQ(f.Y(11, 0), 0);
  EXPECT_EQ(f.Y(11, 1), 255);
  EXPECT_EQ(f.Y(11, 2), 70);
  // First and last line pairs are woven unfiltered.
  EXPECT_EQ(f.Y(1, 0), f.F1(0, 0));
  EXPECT_EQ(f.Y(479, 1), f.F1(239, 1));
  // Column 1 holds 255 in field 0 and 0 in field 1 here, so swapped fields would fail one of the
  // two checks.
  EXPECT_EQ(f.Y(478, 1), f.F0(239, 1));
}

// The first frame, and the first after a change of method or forcing value,
// has no usable history: its luma is the 5-tap one.
TEST(Zqdei, FirstFrameAfterAChangeUsesTheFiveTapLuma) {
  // The fixed seed makes every run see the same noise.
  std::mt19937 rng(3);
  Frame f(704, 480);
  for (auto* p : {&f.f0y, &f.f1y, &f.f0u, &f.f1u, &f.f0v, &f.f1v}) {
    for (auto& b : *p) b = static_cast<uint8_t>(rng());
  }
  // Two instances, so the 5-tap reference run leaves no history in the motion one.
  Dei five, motion;
  ASSERT_EQ(five.Make(704, 480), ZQDEI_OK);
  ASSERT_EQ(motion.Make(704, 480), ZQDEI_OK);
  ZQDEI_FRAME_PARAM fp = f.Param(ZQDEI_METHOD_5TAP, 0);
  ASSERT_EQ(ZQDEI_DeInterlaceProcess(five.handle, &fp), ZQDEI_OK);
  // A copy, because the next call overwrites f.y.
  const Bytes five_y = f.y;

  fp = f.Param(ZQDEI_METHOD_MOTION, 3);
  ASSERT_EQ(ZQDEI_DeInterlaceProcess(motion.handle, &fp), ZQDEI_OK);
  // The chroma check below compares output row 1 (352 bytes, half of 704) with row 0 of field 0,
  // the row a weave would have put in output row 0.
  EXPECT_EQ(f.y, five_y);  // first frame
  // Field 1's chroma is not used by the motion-adaptive method.
  EXPECT_EQ(Bytes(f.u.begin() + 352, f.u.begin() + 704), Bytes(f.f0u.begin(), f.f0u.begin() + 352));
  ASSERT_EQ(ZQDEI_DeInterlaceProcess(motion.handle, &fp), ZQDEI_OK);
  EXPECT_NE(f.y, five_y);  // now with history
  fp = f.Param(ZQDEI_METHOD_MOTION, 3, 1);
  ASSERT_EQ(ZQDEI_DeInterlaceProcess(motion.handle, &fp), ZQDEI_OK);
  EXPECT_EQ(f.y, five_y);  // forced
  // The same arguments gave a different picture two calls ago. The 5-tap result here shows that
  // going back to 0 drops the history just as setting 1 did.
  fp = f.Param(ZQDEI_METHOD_MOTION, 3, 0);
  ASSERT_EQ(ZQDEI_DeInterlaceProcess(motion.handle, &fp), ZQDEI_OK);
  EXPECT_EQ(f.y, five_y);  // forcing value changed back
  // This output is not compared; the call only puts another method between two motion calls.
  fp = f.Param(ZQDEI_METHOD_5TAP, 3);
  ASSERT_EQ(ZQDEI_DeInterlaceProcess(motion.handle, &fp), ZQDEI_OK);
  fp = f.Param(ZQDEI_METHOD_MOTION, 3);
  ASSERT_EQ(ZQDEI_DeInterlaceProcess(motion.handle, &fp), ZQDEI_OK);
  EXPECT_EQ(f.y, five_y);  // method changed
}

// Random lines, every level, widths with and without a tail.
TEST(Zqdei, VectorLinesEqualPlainOnes) {
#if defined(QV_ZQDEI_X86)
  // The build flag only says that the routines were compiled in. Running them on a processor
  // without AVX2 would stop the test with an illegal instruction.
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(11);
  // 720 is 45 blocks of 16, while 37 leaves 5 pixels after two such blocks.
  for (int width : {16, 720, 37}) {
    // The 5-tap routines read the first five lines, the motion routines all eight.
    std::vector<Bytes> lines(8, Bytes(static_cast<size_t>(width)));
    for (int round = 0; round < 200; ++round) {
      // About one byte in three is forced to 0 or 255, which drives the 5-tap sum towards its
      // limits of -2550 and 6630 before the shift.
      for (auto& l : lines) {
        // Extremes as often as anything in between.
        for (auto& b : l)
          b = rng() % 3 == 0 ? static_cast<uint8_t>((rng() & 1) * 255)
                             : static_cast<uint8_t>(rng());
      }
      Bytes a(static_cast<size_t>(width)), b(static_cast<size_t>(width));
      zqdei::FiveTapPlain(lines[0].data(), lines[1].data(), lines[2].data(), lines[3].data(),
                          lines[4].data(), a.data(), width);
      zqdei::FiveTapAvx2(lines[0].data(), lines[1].data(), lines[2].data(), lines[3].data(),
                         lines[4].data(), b.data(), width);
      ASSERT_EQ(a, b);
      for (int shift = 0; shift <= 4; ++shift) {
        zqdei::MotionPlain(lines[0].data(), lines[1].data(), lines[2].data(), lines[3].data(),
                           lines[4].data(), lines[5].data(), lines[6].data(), lines[7].data(),
                           a.data(), width, shift);
        zqdei::MotionAvx2(lines[0].data(), lines[1].data(), lines[2].data(), lines[3].data(),
                          lines[4].data(), lines[5].data(), lines[6].data(), lines[7].data(),
                          b.data(), width, shift);
        ASSERT_EQ(a, b) << shift;
      }
    }
  }
#else
  GTEST_SKIP() << "no vector routines on this processor";
#endif
}

}  // namespace
