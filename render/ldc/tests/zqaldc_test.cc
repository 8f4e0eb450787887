// ZQALDC_* and ZQA_* on the Part's cases: capability and memory, records
// and parameter codes, the crop window, outside pixels, and the checks that
// keep table mode inside its tables.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "zqaldc_internal.h"
#include "zqaldc_test_util.h"

namespace zqaldc_test {
namespace {

// Sizes are asked for before any memory exists. Width 63, height 8193 and mode 3 each break one
// limit while the other two values are acceptable.
TEST(Zqaldc, CapabilityAndMemory) {
  ZQA_MEM_TAB tab[2];
  ZQALDC_CAPABILITY cap{63, 480, 2};
  EXPECT_EQ(ZQALDC_GetMemSize(&cap, tab), ZQALDC_ERR_CAPABILITY);
  cap = {64, 8193, 2};
  EXPECT_EQ(ZQALDC_GetMemSize(&cap, tab), ZQALDC_ERR_CAPABILITY);
  cap = {64, 64, 3};
  EXPECT_EQ(ZQALDC_GetMemSize(&cap, tab), ZQALDC_ERR_CAPABILITY);
  cap = {64, 64, 2};
  ASSERT_EQ(ZQALDC_GetMemSize(&cap, tab), ZQALDC_OK);
  // For 64 x 64 the map takes 4 bytes per pixel (16384) and the fractions 2 (8192), next to the
  // 256 of the instance.
  EXPECT_EQ(tab[0].size, 25088u);  // 256 + 16384 + 8192 + 256
  // The 81 grid points of two doubles need 1296 bytes; 1408 is the next multiple of 128.
  EXPECT_EQ(tab[1].size, 1408u);
  EXPECT_EQ(tab[0].alignment, 128u);
  // tab starts uninitialised, so the null base is something the call has written.
  EXPECT_EQ(tab[0].base, nullptr);
  cap = {64, 64, 1};
  ASSERT_EQ(ZQALDC_GetMemSize(&cap, tab), ZQALDC_OK);
  // Per-pixel mode has no table, which leaves the instance alone in the first block.
  EXPECT_EQ(tab[0].size, 256u);
  EXPECT_EQ(ZQALDC_GetMemSize(nullptr, tab), ZQALDC_ERR_NULL);
}

// Covers the allocation helpers first, then creation from blocks that are too small. An entry is
// size, alignment and base, in that order.
TEST(Zqaldc, MemoryTableHelpers) {
  EXPECT_EQ(ZQA_Malloc(0, 128), nullptr);
  EXPECT_EQ(ZQA_Malloc(16, 0), nullptr);
  void* b = ZQA_Malloc(100, 128);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 128, 0u);
  ZQA_Free(b);
  ZQA_Free(nullptr);

  ZQA_MEM_TAB tab[2] = {{256, 128, nullptr}, {0, 128, nullptr}};
  EXPECT_EQ(ZQA_AllocMemTab(nullptr, 2), ZQALDC_ERR_NULL);
  EXPECT_EQ(ZQA_AllocMemTab(tab, 0), ZQALDC_ERR_EMPTY_TABLE);
  ASSERT_EQ(ZQA_AllocMemTab(tab, 2), ZQALDC_OK);
  EXPECT_EQ(tab[1].base, nullptr);  // size 0: no block
  EXPECT_EQ(ZQA_CheckMemTab(tab, 2, 128), ZQALDC_OK);
  // The alignment asked for has to match the one in the entries, even though a block aligned to
  // 128 is aligned to 64 as well.
  EXPECT_EQ(ZQA_CheckMemTab(tab, 2, 64), ZQALDC_ERR_ALIGNMENT);
  // A count of 0 is reported as ZQALDC_ERR_NULL here, but as ZQALDC_ERR_EMPTY_TABLE by the
  // allocating and freeing calls.
  EXPECT_EQ(ZQA_CheckMemTab(tab, 0, 128), ZQALDC_ERR_NULL);
  // Points 64 bytes into the block that tab[0] owns, which cannot be a multiple of 128. bad owns
  // nothing and must not be freed.
  ZQA_MEM_TAB bad[1] = {{256, 128, static_cast<uint8_t*>(tab[0].base) + 64}};
  EXPECT_EQ(ZQA_CheckMemTab(bad, 1, 128), ZQALDC_ERR_BASE_ALIGN);
  bad[0].base = nullptr;
  EXPECT_EQ(ZQA_CheckMemTab(bad, 1, 128), ZQALDC_ERR_NO_BASE);
  EXPECT_EQ(ZQA_FreeMemTab(tab, 0), ZQALDC_ERR_EMPTY_TABLE);
  ASSERT_EQ(ZQA_FreeMemTab(tab, 2), ZQALDC_OK);
  // The base is cleared on freeing, so the entry keeps no dangling pointer.
  EXPECT_EQ(tab[0].base, nullptr);

  // Creation with too little memory.
  const ZQALDC_CAPABILITY cap{64, 64, 2};
  ZQA_MEM_TAB small[2];
  ASSERT_EQ(ZQALDC_GetMemSize(&cap, small), ZQALDC_OK);
  // One alignment step below the 25088 bytes needed. The allocation itself succeeds, and creation
  // has to notice the shortage.
  small[0].size -= 128;
  ASSERT_EQ(ZQA_AllocMemTab(small, 2), ZQALDC_OK);
  void* h = nullptr;
  EXPECT_EQ(ZQALDC_Create(&cap, small, &h), ZQALDC_ERR_MEMORY);
  // Now the entry states less than the 256 bytes of an instance; only the record changes, the
  // block stays as allocated.
  small[0].size = 128;
  EXPECT_EQ(ZQALDC_Create(&cap, small, &h), ZQALDC_ERR_MEMORY);
  // A failed creation leaves the blocks with the caller, who still has to free them.
  ZQA_FreeMemTab(small, 2);
}

// Records are checked by their size as well as their type: the camera is accepted with 68 bytes
// and refused with 64 or 60. An unknown type has its own code even when the size would fit a
// camera.
TEST(Zqaldc, ConfigurationRecords) {
  Ldc l;
  ASSERT_EQ(l.Make(64, 64, 2), ZQALDC_OK);
  ZQALDC_CAMERA c = WideAngle();
  EXPECT_EQ(ZQALDC_SetConfig(l.handle, ZQALDC_CFG_CAMERA, &c, 64), ZQALDC_ERR_CONFIG_SIZE);
  EXPECT_EQ(ZQALDC_SetConfig(l.handle, 0x1003, &c, 68), ZQALDC_ERR_CONFIG_TYPE);
  EXPECT_EQ(ZQALDC_SetConfig(nullptr, ZQALDC_CFG_CAMERA, &c, 68), ZQALDC_ERR_NULL);
  EXPECT_EQ(ZQALDC_SetConfig(l.handle, ZQALDC_CFG_CAMERA, &c, 68), ZQALDC_OK);
  int32_t version = 0;
  ASSERT_EQ(ZQALDC_GetConfig(l.handle, ZQALDC_CFG_VERSION, &version, 4), ZQALDC_OK);
  EXPECT_EQ(version, 0x04002521);
  ZQALDC_CAPABILITY cap{};
  // The capability record is three 32-bit values, hence 12 bytes, and returns what the instance
  // was created with.
  ASSERT_EQ(ZQALDC_GetConfig(l.handle, ZQALDC_CFG_CAPABILITY, &cap, 12), ZQALDC_OK);
  EXPECT_EQ(cap.width, 64);
  EXPECT_EQ(cap.mode, 2);
  EXPECT_EQ(ZQALDC_GetConfig(l.handle, ZQALDC_CFG_CAMERA, &c, 60), ZQALDC_ERR_CONFIG_SIZE);
}

// Each case starts from valid input and changes one value, so the code returned can be tied to
// that value.
TEST(Zqaldc, PictureAndParameterCodes) {
  Ldc l;
  ASSERT_EQ(l.Make(1920, 1080, 2), ZQALDC_OK);
  Picture in(1920, 1080), out(1920, 1080);
  struct Case {
    const char* what;
    void (*edit)(ZQALDC_CAMERA*);
    int32_t result;
  } cases[] = {
      {"p2 = 0", [](ZQALDC_CAMERA* c) { c->p2 = 0; }, ZQALDC_ERR_P2},
      {"k1 tiny", [](ZQALDC_CAMERA* c) { c->k1 = 1e-8f; }, ZQALDC_ERR_K1},
      {"fx = width", [](ZQALDC_CAMERA* c) { c->fx = 1920; }, ZQALDC_ERR_FX_SIZE},
      {"fy = height", [](ZQALDC_CAMERA* c) { c->fy = 1080; }, ZQALDC_ERR_FY_SIZE},
      {"cx = 0", [](ZQALDC_CAMERA* c) { c->cx = 0; }, ZQALDC_ERR_CX_ZERO},
      {"cy NaN", [](ZQALDC_CAMERA* c) { c->cy = std::nanf(""); }, ZQALDC_ERR_CY_ZERO},
      {"fx negative", [](ZQALDC_CAMERA* c) { c->fx = -5; }, ZQALDC_ERR_FX_ZERO},
      {"cx = width", [](ZQALDC_CAMERA* c) { c->cx = 1920; }, ZQALDC_ERR_CX_SIZE},
  };
  // Setting a bad camera succeeds; the values are judged only when a picture is processed. An
  // instance created for table mode runs per-pixel mode too, and both must give the same code.
  for (const Case& k : cases) {
    ZQALDC_CAMERA c = WideAngle();
    k.edit(&c);
    ASSERT_EQ(l.Set(c, 1), ZQALDC_OK);
    EXPECT_EQ(l.Run(2, in, out), k.result) << k.what;
    EXPECT_EQ(l.Run(1, in, out), k.result) << k.what;
  }
  // Puts a valid camera back, since the last case left cx at the picture width and would spoil the
  // checks that follow.
  ASSERT_EQ(l.Set(WideAngle(), 1), ZQALDC_OK);
  EXPECT_EQ(l.Run(3, in, out), ZQALDC_ERR_MODE);
  // Both record sizes are passed, and 60 in place of 64 is refused before any picture could be
  // produced.
  EXPECT_EQ(ZQALDC_Process(l.handle, 2, &in.rec, 60, &out.rec, 64), ZQALDC_ERR_RECORD_SIZE);
  EXPECT_EQ(ZQALDC_Process(l.handle, 2, nullptr, 64, &out.rec, 64), ZQALDC_ERR_NULL);
  struct PictureCase {
    const char* what;
    void (*edit)(ZQALDC_PICTURE*);
    int32_t result;
  } pictures[] = {
      {"format", [](ZQALDC_PICTURE* p) { p->format = 100; }, ZQALDC_ERR_FORMAT},
      {"width 62", [](ZQALDC_PICTURE* p) { p->width = 62; }, ZQALDC_ERR_PICTURE_SIZE},
      {"odd height", [](ZQALDC_PICTURE* p) { p->height = 1079; }, ZQALDC_ERR_PICTURE_SIZE},
      {"Y pitch", [](ZQALDC_PICTURE* p) { p->pitch_y = 1900; }, ZQALDC_ERR_PITCH},
      {"V pitch", [](ZQALDC_PICTURE* p) { p->pitch_v = 959; }, ZQALDC_ERR_PITCH},
      {"U plane", [](ZQALDC_PICTURE* p) { p->u = nullptr; }, ZQALDC_ERR_PLANE},
  };
  // The same defect is put into the input and then into the output. New pictures are made each
  // time because the edit changes the record for good.
  for (const PictureCase& k : pictures) {
    for (bool input : {true, false}) {
      Picture a(1920, 1080), b(1920, 1080);
      k.edit(input ? &a.rec : &b.rec);
      EXPECT_EQ(l.Run(2, a, b), k.result) << k.what << (input ? " in" : " out");
    }
  }
}

// Calls BuildModel directly, as the margins are not visible through the public calls. scratch
// holds 81 points of two doubles.
TEST(Zqaldc, CropWindow) {
  double scratch[162];
  zqaldc::Model m;
  ZQALDC_CAMERA c = WideAngle();
  // The centre is 960 from the sides and 540 from top and bottom, so the height leads: half sizes
  // 270 and 480 leave margins of 270 and 480.
  ASSERT_EQ(zqaldc::BuildModel(c, 0.5f, 1920, 1080, scratch, &m), ZQALDC_OK);
  EXPECT_EQ(m.crop.left, 480);
  EXPECT_EQ(m.crop.right, 480);
  EXPECT_EQ(m.crop.top, 270);
  EXPECT_EQ(m.crop.bottom, 270);
  ASSERT_EQ(zqaldc::BuildModel(c, 1.0f, 1920, 1080, scratch, &m), ZQALDC_OK);
  EXPECT_EQ(m.crop.left + m.crop.right + m.crop.top + m.crop.bottom, 0);
  // A principal point near the left edge: the window keeps its aspect, so
  // the right margin passes half the frame.
  c.cx = 100;
  // hx = 100 now leads: half_w is 50 and half_h 28. Top and bottom are 512, still below 540, but
  // right is 1920 - 100 - 50 = 1770, past the limit of 960.
  EXPECT_EQ(zqaldc::BuildModel(c, 0.5f, 1920, 1080, scratch, &m), ZQALDC_ERR_RIGHT_LARGE);
  c = WideAngle();
  // The window shrinks to nothing, so every margin is half the frame. Top is tested first and 540
  // reaches its limit, which makes it the code returned.
  EXPECT_EQ(zqaldc::BuildModel(c, 0.0f, 1920, 1080, scratch, &m), ZQALDC_ERR_TOP_LARGE);
  EXPECT_EQ(zqaldc::BuildModel(c, std::nanf(""), 1920, 1080, scratch, &m), ZQALDC_ERR_TOP_LARGE);
}

// The output starts at 7 in every plane, so a pixel that was never written differs from black,
// from grey and from the input's values.
TEST(Zqaldc, OutsidePixelsAreBlackWithGreyChromaInBothModes) {
  for (int mode : {1, 2}) {
    Ldc l;
    ASSERT_EQ(l.Make(1920, 1080, mode), ZQALDC_OK);
    ASSERT_EQ(l.Set(WideAngle(), 2.0f), ZQALDC_OK);  // ratio 2 shows the corners
    Picture in(1920, 1080, 200, 50, 60), out(1920, 1080, 7, 7, 7);
    ASSERT_EQ(l.Run(mode, in, out), ZQALDC_OK);
    EXPECT_EQ(out.y[0], 0) << mode;
    EXPECT_EQ(out.u[0], 128) << mode;
    EXPECT_EQ(out.v[0], 128) << mode;
    // The input is flat and the weights sum to 256, so any inside position gives 200 exactly
    // whatever its fraction.
    EXPECT_EQ(out.y[960 + 540 * 1920], 200) << mode;  // the centre is inside
    EXPECT_EQ(out.u[480 + 270 * 960], 50) << mode;
    // The input's first samples are back as they were after table mode.
    EXPECT_EQ(in.y[0], 200);
    EXPECT_EQ(in.u[0], 50);
  }
}

// Truncation toward zero would put a position just left of (or above) the
// input on its first column with a negative fraction: such pixels are
// outside, as the ones further out are.
TEST(Zqaldc, PositionsJustLeftOfTheInputAreOutside) {
  const ZQALDC_CAMERA cam = WideAngle();
  double scratch[162];
  zqaldc::Model m;
  // The model does not depend on the mode, so one serves both runs and tells where each output
  // pixel came from.
  ASSERT_EQ(zqaldc::BuildModel(cam, 2.0f, 1920, 1080, scratch, &m), ZQALDC_OK);
  for (int mode : {1, 2}) {
    Ldc l;
    ASSERT_EQ(l.Make(1920, 1080, mode), ZQALDC_OK);
    ASSERT_EQ(l.Set(cam, 2.0f), ZQALDC_OK);
    Picture in(1920, 1080, 0, 60, 60), out(1920, 1080, 7, 7, 7);
    for (int i = 0; i < 1080; ++i)
      in.y[static_cast<size_t>(i) * 1920] = 255;  // a white first column
    ASSERT_EQ(l.Run(mode, in, out), ZQALDC_OK);
    int checked = 0;
    for (int i = 0; i < 1080; ++i) {
      for (int j = 0; j < 960; ++j) {
        double sx, sy;
        zqaldc::SourcePosition(m, 1920, 1080, j, i, &sx, &sy);
        // Takes positions less than one pixel left of the input, which a cast would turn into
        // column 0. The bounds on sy keep the rows well inside, so only the x side can make the
        // pixel outside.
        if (sx < 0 && sx > -1 && sy > 1 && sy < 1078) {
          // Any share of the white column would make this sample non-zero.
          ASSERT_EQ(out.y[static_cast<size_t>(i) * 1920 + j], 0)
              << mode << " " << j << "," << i << " " << sx;
          ++checked;
        }
      }
    }
    // Without this the test would pass even if no position fell into the strip.
    EXPECT_GT(checked, 100) << mode;
  }
}

// Table mode reads its table with the output's size: an output larger than
// the instance was created for, or with a Y pitch other than its width,
// would run past or across the tables.
TEST(Zqaldc, TableModeKeepsInsideItsTables) {
  Ldc l;
  ASSERT_EQ(l.Make(960, 540, 2), ZQALDC_OK);
  ZQALDC_CAMERA c = WideAngle();
  c.fx = 450;
  c.fy = 440;
  c.cx = 480;
  c.cy = 270;
  ASSERT_EQ(l.Set(c, 1), ZQALDC_OK);
  // The instance has 960 * 540 = 518400 table entries; big would need 519480 and tall 520320.
  Picture in(960, 540, 100), big(962, 540), tall(960, 542);
  EXPECT_EQ(l.Run(2, in, big), ZQALDC_ERR_MEMORY);
  EXPECT_EQ(l.Run(2, in, tall), ZQALDC_ERR_MEMORY);
  Picture wide_pitch(960, 540);
  // The plane really has 964 bytes per row, so the pitch is consistent with its memory and only
  // table mode's own rule refuses it.
  std::vector<uint8_t> y(964 * 540);
  wide_pitch.rec.y = y.data();
  wide_pitch.rec.pitch_y = 964;
  EXPECT_EQ(l.Run(2, in, wide_pitch), ZQALDC_ERR_PITCH);
  // The same camera and output size for a smaller input: the table built
  // for the larger input would read past the smaller one.
  c.fx = 300;
  c.fy = 290;
  c.cx = 320;
  c.cy = 180;
  // This camera suits both inputs used below: its focal lengths are smaller than 640 and 360, and
  // its centre lies inside either one. Ratio 1 makes no crop window, so the centre may be far from
  // the middle of the larger input.
  ASSERT_EQ(l.Set(c, 1), ZQALDC_OK);
  Picture small_out(640, 360), small_in(640, 360, 100), got(640, 360);
  // Builds the table for the 960 x 540 input. The next call changes nothing but the input size,
  // and that alone must cause a new table.
  EXPECT_EQ(l.Run(2, in, small_out), ZQALDC_OK);
  ASSERT_EQ(l.Run(2, small_in, got), ZQALDC_OK);
  // An instance that has never seen the larger input gives the reference picture.
  Ldc fresh;
  ASSERT_EQ(fresh.Make(960, 540, 2), ZQALDC_OK);
  ASSERT_EQ(fresh.Set(c, 1), ZQALDC_OK);
  Picture expected(640, 360);
  ASSERT_EQ(fresh.Run(2, small_in, expected), ZQALDC_OK);
  EXPECT_EQ(got.y, expected.y);
}

// With zero fractions the weights are 256, 0, 0, 0, and 256 * p >> 8 is p, so luma must come
// through unchanged.
TEST(Zqaldc, WholeFractionsKeepTheInputPixel) {
  const int w = 64, h = 64;
  Picture in(w, h), out(w, h);
  std::mt19937 rng(5);
  for (auto& b : in.y) b = static_cast<uint8_t>(rng());
  for (auto& b : in.u) b = static_cast<uint8_t>(rng());
  std::vector<int16_t> map(2 * w * h);
  std::vector<uint8_t> frac(2 * w * h, 0);
  for (int i = 0; i < h; ++i) {
    for (int j = 0; j < w; ++j) {
      // The remainder by w - 1 gives at most 62, which leaves column 63 as the right neighbour;
      // rows are kept in range the same way.
      map[2 * (i * w + j)] = static_cast<int16_t>((j * 7) % (w - 1));
      map[2 * (i * w + j) + 1] = static_cast<int16_t>((i * 5) % (h - 1));
    }
  }
  zqaldc::RemapPlain(map.data(), frac.data(), w, h, &in.rec, &out.rec);
  for (int i = 0; i < h; ++i) {
    for (int j = 0; j < w; ++j) {
      ASSERT_EQ(out.y[i * w + j], in.y[((i * 5) % (h - 1)) * w + (j * 7) % (w - 1)]);
    }
  }
}

// Compares the two passes called directly, so neither SelectRemap nor the forced-plain switch has
// a part in it. The processor check comes first because AVX2 instructions fault where they are not
// supported.
TEST(Zqaldc, VectorRemapEqualsPlain) {
#if defined(QV_ZQALDC_X86)
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2";
  // Both sizes are even, as the 2 x 2 blocks need, and 200 is no multiple of the 32 bytes in an
  // AVX2 register.
  const int w = 200, h = 64;
  Picture in(w, h), a(w, h), b(w, h);
  std::mt19937 rng(9);
  for (auto* p : {&in.y, &in.u, &in.v}) {
    for (auto& x : *p) x = static_cast<uint8_t>(rng());
  }
  std::vector<int16_t> map(2 * w * h);
  std::vector<uint8_t> frac(2 * w * h);
  for (int e = 0; e < w * h; ++e) {
    // Positions are random per entry, so neighbouring output pixels read unrelated places, and
    // each still has its right and lower neighbour.
    map[2 * e] = static_cast<int16_t>(rng() % (w - 1));
    map[2 * e + 1] = static_cast<int16_t>(rng() % (h - 1));
    frac[2 * e] = static_cast<uint8_t>(rng());
    frac[2 * e + 1] = static_cast<uint8_t>(rng());
  }
  zqaldc::RemapPlain(map.data(), frac.data(), w, h, &in.rec, &a.rec);
  zqaldc::RemapAvx2(map.data(), frac.data(), w, h, &in.rec, &b.rec);
  EXPECT_EQ(a.y, b.y);
  EXPECT_EQ(a.u, b.u);
  EXPECT_EQ(a.v, b.v);
#else
  GTEST_SKIP() << "no vector remap on this processor";
#endif
}

}  // namespace
}  // namespace zqaldc_test
