// CABAC field pictures with 8x8 and 4x4 transforms, judged by ffmpeg. No
// encoder at hand writes them (x264 codes interlaced video as MBAFF frames,
// which the decoder refuses, and a CABAC frame stream cannot be relabelled
// as fields: field blocks take other contexts), so the test writes intra
// field pairs itself, from the standard's syntax and tables
// (h264_cabac_encoder.h): I_NxN macroblocks of random transform sizes,
// coded block patterns and levels, every context increment from the
// neighbours as clause 9.3.3.1.1 derives it, Cb and Cr under different QP
// offsets, deblocked.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "h264_cabac_encoder.h"
#include "h264_oracle_util.h"
#include "h264_stream_builder.h"
#include "h264_test_util.h"
#include "h264d_types.h"

namespace qv::h264test {
namespace {

constexpr int kWidthMbs = 11, kFieldHeightMbs = 9;  // 176x144 frames
constexpr int kQp = 24;
constexpr int kFrames = 3;

// What later macroblocks' contexts read of one.
struct Mb {
  bool t8 = false;
  int cbp_luma = 0, cbp_chroma = 0;
  bool luma_coded[4][4] = {};  // [y][x] of the 4x4 blocks; 8x8 blocks mark their four
  bool dc_coded[2] = {};
  bool ac_coded[2][2][2] = {};  // [plane][y][x]
};

// Levels in scan order, kept where no transform stage of a conforming stream
// leaves 16 bits: empty, a few small ones, a dense low-frequency head, or one
// large DC (with the Exp-Golomb suffix).
std::vector<int> Levels(int n, bool must_code, std::mt19937* rng) {
  std::vector<int> c(n, 0);
  switch ((*rng)() % 4) {
    case 1:
      for (int i = 0; i < n; ++i)
        if ((*rng)() % 6 == 0) c[i] = 1 + (*rng)() % 3;
      break;
    case 2:
      for (int i = 0; i < n / 3; ++i)
        if ((*rng)() % 3 != 0) c[i] = 1 + (*rng)() % 2;
      break;
    case 3:
      c[0] = 15 + (*rng)() % 30;
      break;
    default:
      break;
  }
  for (int& v : c)
    if ((*rng)() % 2) v = -v;
  bool any = false;
  for (int v : c) any = any || v != 0;
  if (must_code && !any) c[(*rng)() % n] = (*rng)() % 2 ? 1 : -1;
  return c;
}

bool AnyLevel(const std::vector<int>& c) {
  for (int v : c)
    if (v != 0) return true;
  return false;
}

// Position of 4x4 luma block b (in 8x8 quadrant order) in 4x4 units.
int BlockX(int b) { return 2 * ((b >> 2) & 1) + (b & 1); }
int BlockY(int b) { return 2 * (b >> 3) + ((b >> 1) & 1); }

// One I_NxN macroblock: every intra mode the predicted one (DC throughout),
// chroma DC.
void WriteMacroblock(CabacEncoder* enc, ResidualWriter* rw, Mb* m, const Mb* a, const Mb* b,
                     std::mt19937* rng) {
  m->t8 = (*rng)() % 4 != 0;
  m->cbp_luma = static_cast<int>((*rng)() % 16);
  m->cbp_chroma = static_cast<int>((*rng)() % 3);
  enc->Decision(3, 0);  // mb_type I_NxN: no neighbour is of another type
  enc->Decision(399 + (a && a->t8) + (b && b->t8), m->t8);
  for (int k = 0; k < (m->t8 ? 4 : 16); ++k) enc->Decision(68, 1);
  enc->Decision(64, 0);
  // coded_block_pattern: an 8x8 neighbour counts when it is not coded.
  for (int b8 = 0; b8 < 4; ++b8) {
    const Mb* left = (b8 & 1) ? m : a;
    const Mb* up = (b8 & 2) ? m : b;
    const int cond_a = left && !((left->cbp_luma >> (b8 ^ 1)) & 1);
    const int cond_b = up && !((up->cbp_luma >> (b8 ^ 2)) & 1);
    enc->Decision(73 + cond_a + 2 * cond_b, (m->cbp_luma >> b8) & 1);
  }
  enc->Decision(77 + (a && a->cbp_chroma != 0) + 2 * (b && b->cbp_chroma != 0), m->cbp_chroma != 0);
  if (m->cbp_chroma != 0) {
    enc->Decision(81 + (a && a->cbp_chroma == 2) + 2 * (b && b->cbp_chroma == 2),
                  m->cbp_chroma == 2);
  }
  if (m->cbp_luma == 0 && m->cbp_chroma == 0) return;
  enc->Decision(60, 0);  // mb_qp_delta 0, as every one before

  // Luma. An 8x8 block's flag is inferred to be 1 for the 4x4 blocks of
  // later neighbours; a missing neighbour of an intra macroblock counts 1.
  if (m->t8) {
    for (int b8 = 0; b8 < 4; ++b8) {
      const bool coded = (m->cbp_luma >> b8) & 1;
      for (int k = 0; k < 4; ++k) {
        m->luma_coded[2 * (b8 >> 1) + (k >> 1)][2 * (b8 & 1) + (k & 1)] = coded;
      }
      if (coded) rw->Block(kLuma8x8, 0, Levels(64, true, rng));
    }
  } else {
    for (int blk = 0; blk < 16; ++blk) {
      const int x = BlockX(blk), y = BlockY(blk);
      if (!((m->cbp_luma >> (blk >> 2)) & 1)) continue;
      const int cond_a = x > 0 ? m->luma_coded[y][x - 1] : (a ? a->luma_coded[y][3] : 1);
      const int cond_b = y > 0 ? m->luma_coded[y - 1][x] : (b ? b->luma_coded[3][x] : 1);
      const std::vector<int> c = Levels(16, false, rng);
      rw->Block(kLuma4x4, cond_a + 2 * cond_b, c);
      m->luma_coded[y][x] = AnyLevel(c);
    }
  }
  // Chroma DC of Cb and Cr, then their AC blocks.
  if (m->cbp_chroma == 0) return;
  for (int p = 0; p < 2; ++p) {
    const int cond_a = a ? (a->cbp_chroma != 0 && a->dc_coded[p]) : 1;
    const int cond_b = b ? (b->cbp_chroma != 0 && b->dc_coded[p]) : 1;
    const std::vector<int> c = Levels(4, false, rng);
    rw->Block(kChromaDc, cond_a + 2 * cond_b, c);
    m->dc_coded[p] = AnyLevel(c);
  }
  if (m->cbp_chroma != 2) return;
  for (int p = 0; p < 2; ++p) {
    for (int blk = 0; blk < 4; ++blk) {
      const int x = blk & 1, y = blk >> 1;
      const int cond_a =
          x > 0 ? m->ac_coded[p][y][0] : (a ? (a->cbp_chroma == 2 && a->ac_coded[p][y][1]) : 1);
      const int cond_b =
          y > 0 ? m->ac_coded[p][0][x] : (b ? (b->cbp_chroma == 2 && b->ac_coded[p][1][x]) : 1);
      const std::vector<int> c = Levels(15, false, rng);
      rw->Block(kChromaAc, cond_a + 2 * cond_b, c);
      m->ac_coded[p][y][x] = AnyLevel(c);
    }
  }
}

// One field of a frame: a single I slice, deblocked, order counts 4n and
// 4n + 1; the first field of the stream is the IDR picture.
std::vector<uint8_t> Field(int frame, bool bottom, std::mt19937* rng) {
  const bool idr = frame == 0 && !bottom;
  BitWriter h;
  h.Ue(0);
  h.Ue(7);
  h.Ue(0);
  h.Put(frame, 4);
  h.Put(1, 1);  // field_pic_flag
  h.Put(bottom ? 1 : 0, 1);
  if (idr) h.Ue(0);
  h.Put(4 * frame + (bottom ? 1 : 0), 4);
  if (idr) {
    h.Put(0, 2);
  } else {
    h.Put(0, 1);
  }
  h.Se(kQp - 26);
  h.Ue(0);  // deblocking on
  h.Se(0);
  h.Se(0);
  while (h.bits % 8) h.Put(1, 1);  // cabac_alignment_one_bit
  CabacEncoder enc(kSliceI, kQp);
  ResidualWriter rw(&enc, true);
  std::vector<Mb> mbs(kWidthMbs * kFieldHeightMbs);
  for (int y = 0; y < kFieldHeightMbs; ++y) {
    for (int x = 0; x < kWidthMbs; ++x) {
      Mb* m = &mbs[y * kWidthMbs + x];
      WriteMacroblock(&enc, &rw, m, x > 0 ? m - 1 : nullptr, y > 0 ? m - kWidthMbs : nullptr, rng);
      enc.Terminate(x == kWidthMbs - 1 && y == kFieldHeightMbs - 1);
    }
  }
  std::vector<uint8_t> rbsp = h.bytes;
  Append(&rbsp, enc.Bytes());
  return Nal(3, idr ? 5 : 1, rbsp);
}

std::vector<uint8_t> Stream(uint32_t seed) {
  SpsFields sps;
  sps.profile_idc = 100;
  sps.width_mbs = kWidthMbs;
  sps.height_map_units = kFieldHeightMbs;
  sps.frame_mbs_only = false;
  sps.poc_type = 0;
  std::vector<uint8_t> s = BuildSps(sps);
  PpsFields pps;
  pps.cabac = true;
  pps.extension = true;
  pps.transform_8x8 = true;
  pps.chroma_qp_index_offset = -2;
  pps.second_chroma_qp_index_offset = 4;
  Append(&s, BuildPps(pps));
  std::mt19937 rng(seed);
  for (int frame = 0; frame < kFrames; ++frame) {
    for (bool bottom : {false, true}) Append(&s, Field(frame, bottom, &rng));
  }
  return s;
}

TEST(H264DecCabacFieldOracle, IntraFieldPairsOfBothTransformSizesEqualFfmpeg) {
  REQUIRE_JUDGES();
  TempDir dir;
  for (uint32_t seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    const std::string path = dir.File("fields" + std::to_string(seed) + ".264");
    WriteBytes(path, Stream(seed));
    // ffmpeg reads the whole stream without a complaint: it is what it is
    // meant to be, not merely what both decoders happen to agree on.
    EXPECT_EQ(Capture("ffmpeg -nostdin -v error -xerror -err_detect +explode -i " + path +
                      " -f framemd5 - 2>&1 >/dev/null; echo $?"),
              "0\n");
    const std::string trace = TraceHeaders(path);
    EXPECT_TRUE(Has(TraceValues(trace, "field_pic_flag"), 1));
    EXPECT_TRUE(Has(TraceValues(trace, "entropy_coding_mode_flag"), 1));
    EXPECT_TRUE(Has(TraceValues(trace, "transform_8x8_mode_flag"), 1));
    EXPECT_TRUE(Has(TraceValues(trace, "second_chroma_qp_index_offset"), 4));
    const std::string expected = SizesAndHashes(
        Md5Lines(Capture("ffmpeg -nostdin -v error -i " + path + " -f framemd5 - 2>/dev/null")));
    ASSERT_EQ(CountOf(expected, ","), kFrames);
    EXPECT_EQ(SizesAndHashes(OurMd5(path, "")), expected);
    EXPECT_EQ(SizesAndHashes(OurMd5(path, "QV_KERNELS=plain")), expected);
    EXPECT_EQ(SizesAndHashes(OurMd5(path, "", "--threads 2 --in-place 0")), expected);
  }
}

}  // namespace
}  // namespace qv::h264test
