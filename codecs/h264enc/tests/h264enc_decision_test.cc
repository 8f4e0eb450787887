// Motion search, mode decision, entropy coding and deblocking strengths on
// small pictures made by the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "enc_context.h"
#include "enc_tables.h"
#include "h264enc.h"
#include "h264enc_test_util.h"

namespace h264enc {
namespace {

// These tests run the encoder in two ways: whole pictures go through Encode and the result is read
// back from the context, or a test fills in the context by hand and calls a single stage directly.
// Enc owns the source planes and the output buffer, while the context borrows raw pointers to such
// memory, so the vectors must outlive the calls. Pictures encoded on one Enc depend on their
// order, because a P picture is predicted from the one encoded before it. Direct stage calls need
// slice type, quantiser, macroblock position and sample pointers set first, since no picture loop
// has done it.
struct Enc : EncoderBlock {
  std::vector<uint8_t> y, u, v, out;

  Enc(int width, int height, int option, int cabac = 0, uint32_t kbps = 800)
      : EncoderBlock(
            width, height,
            TestConfig(kbps, static_cast<uint32_t>(option), static_cast<uint32_t>(cabac), 100)) {
    y.resize(w * h);
    // Texture writes luma only, so chroma stays flat at mid-grey, in 4:2:0 planes of a quarter of
    // the luma size.
    u.assign(w * h / 4, 128);
    v.assign(w * h / 4, 128);
    out.resize(1 << 22);
  }
  // The frame info is local and lost on return; a test that needs the NAL lengths has to build its
  // own call. The tests take 1 as success.
  int Encode(uint32_t type) {
    _H264ENC_PICTURE_ pic = {y.data(), u.data(), v.data()};
    _H264ENC_FRAME_INFO_ info{};
    info.frame_type = type;
    _H264ENC_PROCESS_PARAM_ proc{&pic, out.data(), static_cast<uint32_t>(out.size()), 0, &info};
    return H264ENC_Encode(handle, &proc);
  }
  // A textured picture moved by (dx, dy) whole samples.
  void Texture(int dx, int dy, uint32_t seed = 1) {
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) {
        // Adding 1000 keeps the sum positive for shifts such as -23 before the unsigned cast.
        // Dividing by 3 gives cells three samples wide: columns 1002 to 1004 all map to 334.
        uint32_t x = static_cast<uint32_t>(c + dx + 1000) / 3,
                 yy = static_cast<uint32_t>(r + dy + 1000) / 3;
        // The value depends on position and seed alone, so two calls with the same seed give exact
        // shifted copies.
        uint32_t k = (x * 73856093u) ^ (yy * 19349663u) ^ seed;
        k ^= k >> 13;
        k *= 0x5bd1e995u;
        y[r * w + c] = static_cast<uint8_t>(k >> 24);
      }
  }
};

TEST(H264EncMotion, VectorsStayInsideTheWindowAndOnTheirGrid) {
  struct Case {
    int option;
    int step;  // every component a multiple of it (quarter samples)
  } cases[] = {{0, 4}, {1, 4}, {2, 4}, {3, 2}, {4, 1}, {6, 1}};
  for (const Case& k : cases) {
    Enc e(352, 96, k.option);
    e.Texture(0, 0);
    ASSERT_EQ(e.Encode(H264ENC_FRAME_I), 1);
    // A large pan pushes the vectors of the border macroblocks against the window.
    e.Texture(-23, 17, 1);
    ASSERT_EQ(e.Encode(H264ENC_FRAME_P), 1);
    Context* c = e.ctx();
    int inter = 0;
    for (int i = 0; i < c->mb_w * c->mb_h; ++i) {
      const int mx = i % c->mb_w, my = i / c->mb_w;
      const int x = 16 * mx, y = 16 * my;
      const int vx = c->ref[0].mvf[2 * i], vy = c->ref[0].mvf[2 * i + 1];
      EXPECT_EQ(vx % k.step, 0) << k.option;
      EXPECT_EQ(vy % k.step, 0) << k.option;
      // Whole samples strictly inside (min, max), sub-samples at most 3/4 beyond.
      const int min_x = std::max(-x - 14, -512), max_x = std::min(c->pad_w - x - 3, 511);
      const int min_y = std::max(-y - 14, -512), max_y = std::min(c->pic_h - y - 3, 511);
      // For column 0, min_x is -14, so the bound is 4 * -13 - 3 = -55 quarter samples.
      EXPECT_GE(vx, 4 * (min_x + 1) - 3);
      EXPECT_LE(vx, 4 * (max_x - 1) + 3);
      EXPECT_GE(vy, 4 * (min_y + 1) - 3);
      EXPECT_LE(vy, 4 * (max_y - 1) + 3);
      // The picture's two side columns are checked again with literal numbers, independent of the
      // formula above. For x = 336, max_x is 352 - 336 - 3 = 13, which gives 4 * 12 + 3 = 51.
      if (mx == 0) {
        EXPECT_GE(vx, -4 * 13 - 3);
      }
      if (x == 336) {
        EXPECT_LE(vx, 4 * 12 + 3);
      }
      inter += c->cur->intra[i] == 0;
    }
    // With no inter macroblock, the checks above would say nothing about the motion search.
    EXPECT_GT(inter, 0) << k.option;
  }
}

TEST(H264EncMotion, TopLeftPredictorAndStaticContent) {
  Enc e(64, 48, 5);
  e.Texture(0, 0);
  ASSERT_EQ(e.Encode(H264ENC_FRAME_I), 1);
  Context* c = e.ctx();
  // Static content: the zero vector with its bonus wins everywhere.
  ASSERT_EQ(e.Encode(H264ENC_FRAME_P), 1);
  for (int i = 0; i < c->mb_w * c->mb_h; ++i) {
    EXPECT_EQ(c->ref[0].mvf[2 * i], 0);
    EXPECT_EQ(c->ref[0].mvf[2 * i + 1], 0);
  }
  c->mb_x = c->mb_y = c->mb_index = 0;
  // The 9s are sentinels: a predictor that left its output untouched would fail.
  int pred[2] = {9, 9};
  MvPredictor(c, pred);
  EXPECT_EQ(pred[0], 0);
  EXPECT_EQ(pred[1], 0);
}

TEST(H264EncModes, TopLeftIntraCostAndFlatPictures) {
  Enc e(48, 48, 5, 1);
  e.Texture(0, 0);
  Context* c = e.ctx();
  c->slice_type = kSliceI;
  SetQuant(c, 14);
  // The source doubles as the reconstruction; macroblock 0 has no neighbours to read from it.
  c->rec_y = e.y.data();
  c->mb_x = c->mb_y = c->mb_index = 0;
  for (int r = 0; r < 16; ++r) std::memcpy(c->src_mb + 16 * r, e.y.data() + r * 48, 16);
  // Without neighbours, DC prediction is 128 for each sample, so the expected cost is the distance
  // from 128 plus a mode cost of three lambdas.
  int sad = 0;
  for (int i = 0; i < 256; ++i) sad += std::abs(c->src_mb[i] - 128);
  EXPECT_EQ(Intra16x16Decision(c), sad + 3 * c->lambda);
  EXPECT_EQ(c->i16_mode, 2);

  // A flat picture: intra 16x16 DC, nothing coded (a mid-grey one from the
  // first macroblock on; otherwise that one pays for the step from 128).
  for (int level : {128, 90}) {
    std::fill(e.y.begin(), e.y.end(), static_cast<uint8_t>(level));
    ASSERT_EQ(e.Encode(H264ENC_FRAME_I), 1);
    // At level 90 macroblock 0 has a residual of 90 - 128 = -38, so the loop starts after it;
    // later ones predict from decoded neighbours.
    for (int i = level == 128 ? 0 : 1; i < 9; ++i) {
      EXPECT_EQ(c->mbs[i].type, kMbI16x16) << i;
      EXPECT_EQ(c->mbs[i].cbp & 0x3F, 0u) << i;
      // In H.264 the coded block pattern does not cover the luma DC levels of intra 16x16, hence
      // the separate flag.
      EXPECT_EQ(c->mbs[i].cbp & kCbpLumaDcFlag, 0u) << i;
    }
  }
}

TEST(H264EncModes, PlaneOnlyFromOptionFour) {
  for (int option : {3, 4}) {
    Enc e(32, 32, option);
    // The ramp peaks at 20 + 93 + 124 = 237, so it fits a byte without wrapping and stays a true
    // plane.
    for (int r = 0; r < 32; ++r)
      for (int cc = 0; cc < 32; ++cc) e.y[r * 32 + cc] = static_cast<uint8_t>(20 + 3 * cc + 4 * r);
    Context* c = e.ctx();
    c->slice_type = kSliceI;
    SetQuant(c, 14);
    c->rec_y = e.y.data();
    // Plane prediction needs the left, top and top-left neighbours, which in a 2x2 macroblock
    // picture exist only for the last one, index 3.
    c->mb_x = c->mb_y = 1;
    c->mb_index = 3;
    for (int r = 0; r < 16; ++r)
      std::memcpy(c->src_mb + 16 * r, e.y.data() + (16 + r) * 32 + 16, 16);
    Intra16x16Decision(c);
    EXPECT_EQ(c->i16_mode == 3, option == 4) << option;
  }
}

TEST(H264EncModes, LoneLevelOneEightByEightIsDropped) {
  Enc e(16, 16, 5);
  Context* c = e.ctx();
  c->slice_type = kSliceP;
  SetQuant(c, 16);  // QP 28
  c->scan = kFrameScan;
  std::vector<uint8_t> rec(256, 100);
  c->rec_y = rec.data();
  c->mb_x = c->mb_y = c->mb_index = 0;
  // Delta 8 comes last because its block is coded and may change rec, which the other two deltas
  // expect to hold 100.
  for (int delta : {0, 4, 8}) {
    std::memset(c->pred_mb, 100, 256);
    std::memset(c->src_mb, 100, 256);
    // Just one 4x4 block differs. With delta 4 its DC is 16 * 4 = 64, and the standard QP 28
    // multiplier 8192 with a shift of 19 makes that exactly 1.
    for (int r = 0; r < 4; ++r)
      for (int x = 0; x < 4; ++x) c->src_mb[16 * r + x] = static_cast<uint8_t>(100 + delta);
    const uint32_t cbp = CodeInterLuma(c);
    // A flat +4 block quantises to a lone DC level 1, +8 to 2.
    EXPECT_EQ(cbp, delta == 8 ? 1u : 0u) << delta;
    if (delta != 8) {
      for (int i = 0; i < 256; ++i) ASSERT_EQ(rec[i], 100) << "the prediction stays";
    }
  }
}

TEST(H264EncDeblock, StrengthsOfIntraAndInterMacroblocks) {
  Enc e(48, 48, 5);
  Context* c = e.ctx();
  for (int i = 0; i < 9; ++i) c->mbs[i] = MbRecord{kMbI16x16, 0, 0, {0, 0}, {0, 0}};
  // Indexed by direction (0 for vertical edges, 1 for horizontal), then edge, where 0 is the
  // macroblock border, then position along the edge.
  uint8_t bs[2][4][4];
  MacroblockStrengths(c, 0, 0, bs);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(bs[0][0][i], 0);  // picture borders are never filtered
    EXPECT_EQ(bs[1][0][i], 0);
    EXPECT_EQ(bs[0][2][i], 3);
  }
  MacroblockStrengths(c, 1, 1, bs);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(bs[0][0][i], 4);
    EXPECT_EQ(bs[1][0][i], 4);
    EXPECT_EQ(bs[1][1][i], 3);
  }
  // In a field picture the horizontal macroblock border between intra macroblocks is limited to 3,
  // while the vertical one keeps 4.
  c->field = 1;
  MacroblockStrengths(c, 1, 1, bs);
  EXPECT_EQ(bs[1][0][0], 3);
  EXPECT_EQ(bs[0][0][0], 4);
  c->field = 0;
  // Two P macroblocks without coefficients: equal vectors leave the edge
  // alone, 4 quarter samples apart give strength 1.
  c->mbs[3] = MbRecord{kMbP16x16, 0, 0, {0, 0}, {8, 0}};
  c->mbs[4] = MbRecord{kMbP16x16, 0, 0, {0, 0}, {8, 0}};
  MacroblockStrengths(c, 1, 1, bs);
  EXPECT_EQ(bs[0][0][0], 0);
  // 12 - 8 = 4 quarter samples, the smallest difference that counts.
  c->mbs[4].mv[0] = 12;
  MacroblockStrengths(c, 1, 1, bs);
  EXPECT_EQ(bs[0][0][0], 1);
  // Coefficients outrank motion, so the border rises from 1 to 2. Inner edge 1 touches block 0 in
  // its first row only, so position 1 stays 0.
  c->mbs[4].nz = 1;  // block 0 coded
  MacroblockStrengths(c, 1, 1, bs);
  EXPECT_EQ(bs[0][0][0], 2);
  EXPECT_EQ(bs[0][1][0], 2);
  EXPECT_EQ(bs[0][1][1], 0);
}

TEST(H264EncDeblock, NothingChangesAtLowQp) {
  EXPECT_EQ(kAlpha[15], 0);
  EXPECT_EQ(kBeta[15], 0);
  Enc e(32, 32, 5);
  Context* c = e.ctx();
  std::vector<uint8_t> luma(32 * 32), cb(16 * 16), cr(16 * 16);
  for (size_t i = 0; i < luma.size(); ++i) luma[i] = static_cast<uint8_t>(i * 37);
  const std::vector<uint8_t> before = luma;
  // Intra macroblocks give strengths 3 and 4, so an unchanged picture must come from the zero
  // thresholds and not from zero strengths.
  for (int i = 0; i < 4; ++i) c->mbs[i] = MbRecord{kMbI4x4, 0xFFFF, 15, {0, 0}, {0, 0}};
  c->rec_y = luma.data();
  c->in_u = cb.data();
  c->in_v = cr.data();
  c->slice_type = kSliceI;
  SetQuant(c, 3);  // QP 15
  DeblockPicture(c);
  EXPECT_EQ(luma, before);
}

// Reads the first ue(v) of a byte string from a bit offset.
uint32_t ReadUe(const uint8_t* p, int* bit) {
  // Bits are read from the most significant end, and the caller's offset moves on, so repeated
  // calls read successive codes. A 1 bit must follow, as nothing bounds the search.
  auto get = [&]() {
    const int b = (p[*bit >> 3] >> (7 - (*bit & 7))) & 1;
    ++*bit;
    return b;
  };
  int zeros = 0;
  while (!get()) ++zeros;
  // The loop above has consumed the leading 1. For 00101, zeros is 2, v goes 1, 2, 5 and the
  // result is 4.
  uint32_t v = 1;
  for (int i = 0; i < zeros; ++i) v = (v << 1) | static_cast<uint32_t>(get());
  return v - 1;
}

TEST(H264EncEntropy, CavlcMbTypeOfPlaneIntra16x16) {
  Enc e(16, 16, 5);
  Context* c = e.ctx();
  std::vector<uint8_t> buf(256, 0);
  for (int slice = 0; slice < 2; ++slice) {
    BwReset(&c->bw, buf.data(), 256, 0);
    c->slice_type = slice == 0 ? kSliceI : kSliceP;
    c->skip_run = 0;
    c->mb_x = c->mb_y = c->mb_index = 0;
    c->nnz_top = c->nnz_rows[0];
    c->nnz_cur = c->nnz_rows[1];
    std::memset(c->nnz_top, 255, 48);
    std::memset(c->coeffs, 0, sizeof(MbCoeffs));
    // The pattern sets all luma bits and chroma 2, so mb_type is 1 + mode 3 + 4 * 2 + 12 = 24. P
    // slices number intra types from 5, giving 29.
    c->mbs[0] = MbRecord{kMbI16x16, 0, 15u | (2u << 4), {0, 0}, {0, 0}};
    c->i16_mode = 3;
    CavlcWriteMacroblock(c);
    BwPut(&c->bw, 0, 31);  // flush
    int bit = 0;
    if (slice == 1) {
      EXPECT_EQ(ReadUe(buf.data(), &bit), 0u);  // mb_skip_run
    }
    EXPECT_EQ(ReadUe(buf.data(), &bit), slice == 0 ? 24u : 29u);
  }
}

TEST(H264EncEntropy, AllSkippedPSliceIsTiny) {
  for (int cabac = 0; cabac < 2; ++cabac) {
    Enc e(64, 64, 5, cabac);
    e.Texture(0, 0);
    ASSERT_EQ(e.Encode(H264ENC_FRAME_I), 1);
    // The reconstruction overwrites the source planes, so the P picture equals its reference and
    // leaves nothing to code.
    _H264ENC_PICTURE_ rec = {e.y.data(), e.u.data(), e.v.data()};
    ASSERT_EQ(H264ENC_GetRecon(e.handle, &rec), 1);
    _H264ENC_PICTURE_ pic = {e.y.data(), e.u.data(), e.v.data()};
    _H264ENC_FRAME_INFO_ info{};
    info.frame_type = H264ENC_FRAME_P;
    _H264ENC_PROCESS_PARAM_ proc{&pic, e.out.data(), static_cast<uint32_t>(e.out.size()), 0, &info};
    ASSERT_EQ(H264ENC_Encode(e.handle, &proc), 1);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(e.ctx()->mbs[i].type, kMbSkip);
    // Delimiter, then the slice: header and the skip run (CAVLC) or 16 skip
    // flags with their end_of_slice_flags (CABAC).
    EXPECT_LE(info.nal_length[0][1], cabac ? 14u : 12u);
  }
}

}  // namespace
}  // namespace h264enc
