// Entropy decoding limits (CABAC with the encoder of h264_cabac_encoder.h,
// CAVLC with hand-written codes, single blocks and whole macroblocks),
// residual reconstruction (DC shortcuts, plain against vector kernels, flat
// against flat-list scaling, the all-zero invariant) and intra prediction
// (mode rewrites and fall-backs).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bitstream.h"
#include "cabac_tables.h"
#include "core.h"
#include "h264_cabac_encoder.h"
#include "ecd.h"
#include "h264_stream_builder.h"
#include "h264_test_util.h"
#include "h264d_tables.h"
#include "h264d_types.h"
#include "intra.h"
#include "residual.h"

namespace qv::h264test {
namespace {

constexpr int32_t kStream = static_cast<int32_t>(0x80000004);
constexpr int32_t kDamaged = static_cast<int32_t>(0x80000005);

// An entropy-decoding context over `bytes`, with a macroblock context
// whose neighbours are all unavailable.
struct EntropyRig {
  std::vector<uint8_t> bytes;
  H264D_BITSTREAM bs{};
  std::vector<uint8_t> mem;
  H264D_ECD_CTX* ecd = nullptr;
  H264D_MB_CTX mb{};
  H264D_SLICE_CTX* slice = new H264D_SLICE_CTX();

  EntropyRig(std::vector<uint8_t> data, bool cabac, int slice_type, int qp = 26) : bytes(std::move(data)) {
    bytes.resize(bytes.size() + 16, 0);
    uint64_t size, work;
    H264D_ECD_GetMemSize(&size, &work);
    mem.resize(size + 64);
    H264D_ECD_Create(reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(mem.data()) + 63) & ~uintptr_t{63}),
                     nullptr, &ecd);
    H264D_UVLC_InitBitstream(&bs, bytes.data(), static_cast<int32_t>(bytes.size() - 16),
                             static_cast<int32_t>((bytes.size() - 16) * 8));
    H264D_ECD_Init(ecd, &bs, slice_type, qp, 0, cabac ? 1 : 0, 0);
    slice->slice_type = slice_type;
    mb.slice = slice;
    mb.ecd = ecd;
    mb.skip_run = -1;
    mb.cbp_left = mb.cbp_top = 0x1CF;
  }
  ~EntropyRig() { delete slice; }
};

TEST(H264DecCabac, InitialStatesStayInRange) {
  H264D_CABAC_CTX* c = new H264D_CABAC_CTX();
  for (int type : {kSliceI, kSliceP}) {
    for (int idc = 0; idc < 3; ++idc) {
      for (int qp : {0, 51}) {
        H264D_CABAC_init_states(c, type, qp, idc);
        for (int i = 0; i < kCabacContexts; ++i) {
          EXPECT_LE(c->states[i], 125);
          EXPECT_LE(c->states[i] >> 1, 62);
        }
      }
    }
  }
  delete c;
}

TEST(H264DecCabac, MbQpDeltaBinLimit) {
  struct Case {
    int ones;
    int32_t result;
    int32_t delta;
  };
  for (const Case& c : {Case{101, 1, 51}, Case{102, 1, -51}, Case{103, kDamaged, 0},
                        Case{3, 1, 2}, Case{0, 1, 0}}) {
    CabacEncoder enc(kSliceI, 26);
    for (int i = 0; i < c.ones + 1; ++i) {
      const int ctx = i == 0 ? 60 : (i == 1 ? 62 : 63);
      enc.Decision(ctx, i < c.ones ? 1 : 0);
    }
    enc.Terminate(1);
    EntropyRig rig(enc.Bytes(), true, kSliceI);
    int32_t delta = 99;
    EXPECT_EQ(H264D_ECD_ParseMbQpDelta(rig.ecd, 0, &delta), c.result) << c.ones;
    if (c.result == 1) {
      EXPECT_EQ(delta, c.delta) << c.ones;
    }
  }
}

TEST(H264DecCabac, IpcmRestartsTheEngineBehindTheSamples) {
  CabacEncoder enc(kSliceI, 26);
  enc.Decision(3, 1);  // not I_NxN (no neighbours: ctxIdxInc 0)
  enc.Terminate(1);    // I_PCM
  BitWriter& w = enc.writer();
  while (w.bits % 8) w.Put(0, 1);
  for (int i = 0; i < 384; ++i) w.Put(static_cast<uint32_t>(i * 7 + 3) & 0xFF, 8);
  // A fresh engine after the samples: one intra 4x4 mode flag of 1.
  CabacEncoder next(kSliceI, 26);
  next.Decision(68, 0);
  next.Decision(69, 1);
  next.Decision(69, 0);
  next.Decision(69, 1);
  next.Terminate(1);
  std::vector<uint8_t> bytes = w.bytes;
  const size_t pcm_start = bytes.size() - 384;
  Append(&bytes, next.Bytes());
  EntropyRig rig(bytes, true, kSliceI);
  int32_t kind;
  EXPECT_EQ(H264D_ECD_ParseMbType(rig.ecd, &rig.mb, kSliceI, &kind), 25);
  ASSERT_EQ(H264D_ECD_PrepareIPCM(rig.ecd, &rig.mb), 1);
  EXPECT_EQ(rig.mb.pcm, rig.bytes.data() + pcm_start);
  EXPECT_EQ(rig.mb.pcm[383], static_cast<uint8_t>(383 * 7 + 3));
  EXPECT_EQ(H264D_ECD_ParseIntraLumaPredMode(rig.ecd), 5);
  // Samples that would run past the data are refused.
  std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(pcm_start + 100));
  EntropyRig short_rig(cut, true, kSliceI);
  EXPECT_EQ(H264D_ECD_ParseMbType(short_rig.ecd, &short_rig.mb, kSliceI, &kind), 25);
  EXPECT_EQ(H264D_ECD_PrepareIPCM(short_rig.ecd, &short_rig.mb), kDamaged);
}

TEST(H264DecCabac, OverlongCodesAreRefused) {
  // ref_idx whose unary code runs past 32 bins.
  CabacEncoder enc(kSliceP, 26);
  enc.Decision(54, 1);
  enc.Decision(58, 1);
  for (int i = 0; i < 40; ++i) enc.Decision(59, 1);
  enc.Terminate(1);
  EntropyRig rig(enc.Bytes(), true, kSliceP);
  int8_t ref[16] = {};
  EXPECT_EQ(H264D_ECD_ParseRefIdx(rig.ecd, &rig.mb, ref + 9, nullptr, 16, 0), -1);
  // An mvd Exp-Golomb suffix longer than any stream needs.
  CabacEncoder mvd(kSliceP, 26);
  mvd.Decision(40, 1);
  const uint8_t inc[9] = {0, 3, 4, 5, 6, 6, 6, 6, 6};
  for (int i = 1; i < 9; ++i) mvd.Decision(40 + inc[i], 1);
  for (int i = 0; i < 40; ++i) mvd.Bypass(1);
  mvd.Terminate(1);
  EntropyRig mrig(mvd.Bytes(), true, kSliceP);
  EXPECT_EQ(H264D_ECD_ParseMVD(mrig.ecd, 0, 0, 0), INT32_MIN);
}

// Long random runs of decisions and bypass bins through the elements, at
// skewed and even odds, so that every renormalisation shift, both outcomes
// of each context state, state MPS switches and many refills (the slice end
// included) are met. mvd: the UEG3 binarisation (TU prefix of at most 9
// bins, Exp-Golomb order 3 bypass suffix, bypass sign) written here.
TEST(H264DecCabac, RandomBinsDecodeAsTheEncoderWroteThem) {
  constexpr uint8_t kMvdInc[9] = {0, 3, 4, 5, 6, 6, 6, 6, 6};
  auto encode_mvd = [&](CabacEncoder& enc, int v) {
    const int a = v < 0 ? -v : v;
    for (int i = 0; i < a && i < 9; ++i) enc.Decision(40 + kMvdInc[i], 1);
    if (a < 9) {
      enc.Decision(40 + kMvdInc[a], 0);
    } else {
      enc.ExpGolombBypass(a - 9, 3);
    }
    if (a != 0) enc.Bypass(v < 0 ? 1 : 0);
  };
  std::mt19937 rng(7);
  for (int qp : {0, 26, 51}) {
    for (double odds : {0.5, 0.93, 0.03}) {
      std::bernoulli_distribution one(odds);
      std::uniform_int_distribution<int> kind(0, 3);
      std::geometric_distribution<int> size(odds > 0.5 ? 0.05 : 0.4);
      struct Element {
        int kind, value;
      };
      std::vector<Element> elements;
      CabacEncoder enc(kSliceP, qp);
      for (int n = 0; n < 4000; ++n) {
        Element el{kind(rng), 0};
        if (el.kind == 3) {  // mvd
          el.value = size(rng) * (one(rng) ? -1 : 1);
          encode_mvd(enc, el.value);
        } else {  // skip flag (context 11) or transform_size_8x8_flag (399)
          el.value = one(rng) ? 1 : 0;
          enc.Decision(el.kind == 2 ? 399 : 11, el.value);
        }
        elements.push_back(el);
      }
      enc.Terminate(1);
      EntropyRig rig(enc.Bytes(), true, kSliceP, qp);
      for (size_t n = 0; n < elements.size(); ++n) {
        const Element& el = elements[n];
        int32_t got;
        if (el.kind == 3) {
          got = H264D_ECD_ParseMVD(rig.ecd, 0, 0, 0);
        } else if (el.kind == 2) {
          got = H264D_ECD_ParseTransformSize8x8Flag(rig.ecd, &rig.mb);
        } else {
          got = H264D_ECD_ParseMbSkipFlag(rig.ecd, &rig.mb, 0);
        }
        ASSERT_EQ(got, el.value) << "qp " << qp << " odds " << odds << " element " << n;
      }
      EXPECT_EQ(H264D_ECD_ParseMoreDataFlag(rig.ecd, &rig.mb), 0);
    }
  }
}

// --------------------------------------------------------------------------
// CAVLC.

TEST(H264DecCavlc, SkipRunThenCodedMacroblock) {
  BitWriter w;
  w.Ue(3);  // mb_skip_run
  w.Ue(1);  // mb_type of the coded macroblock
  w.Trailing();
  EntropyRig rig(w.bytes, false, kSliceP);
  EXPECT_EQ(H264D_ECD_ParseMbSkipFlag(rig.ecd, &rig.mb, 0), 3);
  EXPECT_EQ(H264D_ECD_ParseMoreDataFlag(rig.ecd, &rig.mb), 1);
  EXPECT_EQ(H264D_ECD_ParseMbSkipFlag(rig.ecd, &rig.mb, 0), 2);
  EXPECT_EQ(H264D_ECD_ParseMbSkipFlag(rig.ecd, &rig.mb, 0), 1);
  EXPECT_EQ(H264D_ECD_ParseMbSkipFlag(rig.ecd, &rig.mb, 0), 0);  // no new run read
  int32_t kind;
  EXPECT_EQ(H264D_ECD_ParseMbType(rig.ecd, &rig.mb, kSliceP, &kind), 1);
  EXPECT_EQ(kind, 1);
}

TEST(H264DecCavlc, ElementRangeChecks) {
  for (int v : {26, -27}) {
    BitWriter w;
    w.Se(v);
    w.Trailing();
    EntropyRig rig(w.bytes, false, kSliceI);
    int32_t d;
    EXPECT_EQ(H264D_ECD_ParseMbQpDelta(rig.ecd, 0, &d), kDamaged) << v;
  }
  BitWriter w;
  w.Ue(4);
  w.Trailing();
  EntropyRig rig(w.bytes, false, kSliceP);
  EXPECT_EQ(H264D_ECD_ParseSubMbType(rig.ecd, 0), kStream);
  BitWriter c;
  c.Ue(48);
  c.Trailing();
  EntropyRig crig(c.bytes, false, kSliceI);
  EXPECT_EQ(H264D_ECD_ParseCodedBlockPattern(crig.ecd, &crig.mb, 1), kDamaged);
}

TEST(H264DecCavlc, NeighbourCountsPickTheCoeffTokenTable) {
  // "1110" is TotalCoeff 1, TrailingOnes 1 for 4 <= nC < 8, but TotalCoeff 0
  // ("1") for nC < 2.
  BitWriter w;
  w.Put(0xE, 4);
  w.Put(1, 1);  // the trailing one's sign: negative
  w.Put(1, 1);  // total_zeros 0
  w.Trailing();
  int16_t coeff[16] = {};
  {
    EntropyRig rig(w.bytes, false, kSliceI);
    H264D_CAVLC_CTX cavlc{&rig.bs};
    std::memset(rig.mb.nnz_cache, 64, sizeof(rig.mb.nnz_cache));
    rig.mb.nnz_cache[kNnz0 - 8] = 5;  // only the upper neighbour, with 5
    ASSERT_EQ(H264D_CAVLC_ParseResidualBlock(&cavlc, &rig.mb, kZigzag4x4T, 16, 0, coeff), 1);
    EXPECT_EQ(rig.mb.nnz_cache[kNnz0], 1);
    EXPECT_EQ(coeff[0], -1);
  }
  {
    EntropyRig rig(w.bytes, false, kSliceI);
    H264D_CAVLC_CTX cavlc{&rig.bs};
    std::memset(rig.mb.nnz_cache, 64, sizeof(rig.mb.nnz_cache));
    ASSERT_EQ(H264D_CAVLC_ParseResidualBlock(&cavlc, &rig.mb, kZigzag4x4T, 16, 0, coeff), 1);
    EXPECT_EQ(rig.mb.nnz_cache[kNnz0], 0);
  }
}

TEST(H264DecCavlc, LevelPrefixSixteenEscape) {
  BitWriter w;
  w.Put(0x5, 6);  // coeff_token 000101: TotalCoeff 1, TrailingOnes 0 (nC 0)
  w.Put(0, 16);   // level_prefix 16
  w.Put(1, 1);
  w.Put(5, 13);   // level_suffix of 16 - 3 bits
  w.Put(1, 1);    // total_zeros 0
  w.Trailing();
  EntropyRig rig(w.bytes, false, kSliceI);
  H264D_CAVLC_CTX cavlc{&rig.bs};
  std::memset(rig.mb.nnz_cache, 64, sizeof(rig.mb.nnz_cache));
  int16_t coeff[16] = {};
  ASSERT_EQ(H264D_CAVLC_ParseResidualBlock(&cavlc, &rig.mb, kZigzag4x4T, 16, 0, coeff), 1);
  // levelCode = 15 + 5 + 15 + (1 << 13) - 4096 + 2 = 4133: odd, so -2067.
  EXPECT_EQ(coeff[0], -2067);
}

// Whole macroblocks through H264D_CAVLC_ParseResidual, written here from the
// code tables of H.264. Blocks hold nothing, one +-1, or +-1 at the
// first two scan positions, so every code is a trailing-ones one.
struct TestBlock {
  int tc = 0;   // 0, 1 or 2 coefficients
  int pos = 0;  // tc 1: scan position of `a`
  int a = 1;    // tc 1: the coefficient; tc 2: position 0
  int b = 1;    // tc 2: position 1
};

// coeff_token by nC class (-1 chroma DC, then 0 <= nC < 2, 2 <= nC < 4,
// 4 <= nC < 8), TotalCoeff and TrailingOnes.
struct TokenCode {
  int cls, tc, t1;
  uint32_t bits;
  int len;
};
constexpr TokenCode kTokenCodes[] = {
    {-1, 0, 0, 0x1, 2}, {-1, 1, 1, 0x1, 1}, {-1, 2, 2, 0x1, 3}, {0, 0, 0, 0x1, 1},
    {0, 1, 1, 0x1, 2},  {0, 2, 2, 0x1, 3},  {0, 1, 0, 0x5, 6},  {0, 2, 1, 0x4, 6},
    {0, 3, 2, 0x5, 7},  {0, 4, 3, 0x3, 6},  {0, 2, 0, 0x7, 8},  {0, 3, 0, 0x7, 9},
    {0, 4, 0, 0x7, 10}, {0, 5, 0, 0x7, 11}, {0, 6, 0, 0xF, 13}, {1, 0, 0, 0x3, 2},
    {1, 1, 1, 0x2, 2},  {1, 2, 2, 0x3, 3},  {2, 0, 0, 0xF, 4},  {2, 1, 1, 0xE, 4},
    {2, 2, 2, 0xD, 4},
};

void PutToken(BitWriter* w, int nc, int tc, int t1) {
  const int cls = nc < 0 ? -1 : nc < 2 ? 0 : nc < 4 ? 1 : 2;
  for (const TokenCode& c : kTokenCodes) {
    if (c.cls == cls && c.tc == tc && c.t1 == t1) {
      w->Put(c.bits, c.len);
      return;
    }
  }
  ADD_FAILURE() << "no coeff_token for nC " << nc << " " << tc << "/" << t1;
}

// total_zeros: TotalCoeff 1 (zeros 0..15), and zeros 0 for TotalCoeff 1..6.
constexpr uint8_t kTz1Bits[16] = {1, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 1};
constexpr uint8_t kTz1Len[16] = {1, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 9};
constexpr uint8_t kTz0Bits[7] = {0, 1, 7, 5, 3, 5, 1};
constexpr uint8_t kTz0Len[7] = {0, 1, 3, 4, 5, 4, 6};
// Chroma DC total_zeros for TotalCoeff 1.
constexpr uint8_t kTzDc1Bits[4] = {1, 1, 1, 0};
constexpr uint8_t kTzDc1Len[4] = {1, 2, 3, 3};

void PutBlock(BitWriter* w, const TestBlock& blk, int nc, int max_coeff) {
  PutToken(w, nc, blk.tc, blk.tc);
  if (blk.tc == 0) return;
  if (blk.tc == 1) {
    w->Put(blk.a < 0, 1);
    if (max_coeff == 4) {
      w->Put(kTzDc1Bits[blk.pos], kTzDc1Len[blk.pos]);
    } else {
      w->Put(kTz1Bits[blk.pos], kTz1Len[blk.pos]);
    }
    return;
  }
  w->Put(blk.b < 0, 1);  // the highest position comes first
  w->Put(blk.a < 0, 1);
  // total_zeros 0
  if (max_coeff == 4) {
    w->Put(1, 1);
  } else {
    w->Put(kTz0Bits[2], kTz0Len[2]);
  }
}

// H.264's scans as raster positions; the decoder keeps blocks
// column by column.
constexpr uint8_t kZigzag4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
constexpr uint8_t kZigzag8Head[8] = {0, 1, 8, 16, 9, 2, 3, 10};
int Col4(int scan_pos) { return (kZigzag4[scan_pos] % 4) * 4 + kZigzag4[scan_pos] / 4; }
int Col8(int scan_pos) { return (kZigzag8Head[scan_pos] % 8) * 8 + kZigzag8Head[scan_pos] / 8; }

// Places a block's coefficients: `at(i)` is the storage index of scan position i.
template <typename At>
void Place(const TestBlock& blk, int16_t* dst, At at) {
  if (blk.tc == 1) dst[at(blk.pos)] = static_cast<int16_t>(blk.a);
  if (blk.tc == 2) {
    dst[at(0)] = static_cast<int16_t>(blk.a);
    dst[at(1)] = static_cast<int16_t>(blk.b);
  }
}

// nC of clause 9.2.1 for block (x, y) of a 4-wide plane whose left and top
// macroblocks are unavailable.
int Nc(const int (*counts)[4], int x, int y) {
  if (x > 0 && y > 0) return (counts[y][x - 1] + counts[y - 1][x] + 1) >> 1;
  if (x > 0) return counts[y][x - 1];
  if (y > 0) return counts[y - 1][x];
  return 0;
}

struct MbCase {
  const char* name;
  uint16_t type;
  uint16_t cbp;
  std::vector<std::pair<int, TestBlock>> luma;  // by block index in decoding order
  TestBlock luma_dc;
  TestBlock chroma_dc[2];
  std::vector<std::pair<int, TestBlock>> chroma_ac[2];  // by block 0..3 of the plane
};

TestBlock Find(const std::vector<std::pair<int, TestBlock>>& v, int b) {
  for (const auto& [i, blk] : v) {
    if (i == b) return blk;
  }
  return TestBlock{};
}

// The count cache as the macroblock layer leaves it for a macroblock without
// neighbours.
void ResetCounts(uint8_t* nnz) {
  std::memset(nnz, 64, 80);
  for (int y = 0; y < 4; ++y) std::memset(nnz + kNnz0 + 8 * y, 0, 4);
  for (int base : {48, 66}) {
    for (int y = 0; y < 2; ++y) std::memset(nnz + base + 8 * y, 0, 2);
  }
  nnz[0] = nnz[1] = nnz[2] = 0;
}

TEST(H264DecCavlc, MacroblockResidualPlacesEveryBlock) {
  const TestBlock one{1, 0, 1}, minus3{1, 3, -1}, pair{2, 0, -1, 1}, minus5{1, 5, -1};
  const MbCase cases[] = {
      {"I_16x16 DC and AC",
       MBT_I16x16,
       0x0F,
       {{5, minus3}, {12, pair}, {15, one}},
       {1, 4, -1},
       {},
       {}},
      {"I_16x16 DC, chroma DC and AC",
       MBT_I16x16,
       0x20,
       {},
       pair,
       {{1, 1, 1}, {1, 3, -1}},
       {{{1, one}, {3, minus3}}, {{0, pair}, {2, minus5}}}},
      {"I_NxN",
       MBT_INxN,
       0x15,
       {{0, pair}, {1, pair}, {3, minus5}, {9, one}, {10, pair}},
       {},
       {pair, {1, 2, -1}},
       {}},
      {"inter 4x4", MBT_P0_L0, 0x0A, {{4, one}, {7, pair}, {13, minus3}, {14, pair}}, {}, {}, {}},
      {"inter 8x8 transform",
       MBT_P0_L0 | MBT_T8x8,
       0x29,
       {{0, one}, {2, pair}, {3, {1, 1, -1}}, {13, pair}, {15, {1, 1, 1}}},
       {},
       {{1, 0, -1}, {}},
       {{{2, one}}, {{3, pair}}}},
  };
  for (const MbCase& c : cases) {
    SCOPED_TRACE(c.name);
    const bool i16 = MbIsI16x16(c.type), t8 = (c.type & MBT_T8x8) != 0;
    const int chroma = (c.cbp >> 4) & 3;
    BitWriter w;
    int counts[4][4] = {}, ccounts[2][4][4] = {};
    int16_t luma[256] = {}, chroma_ac[128] = {}, dc[16] = {}, cdc[2][4] = {};
    uint8_t expect_nnz[80];
    ResetCounts(expect_nnz);
    auto luma_block = [&](int b, int max_coeff, int16_t* dst, auto at) {
      const int k = b / 4, j = b % 4;
      const int x = 2 * (k % 2) + j % 2, y = 2 * (k / 2) + j / 2;
      const TestBlock blk = Find(c.luma, b);
      PutBlock(&w, blk, Nc(counts, x, y), max_coeff);
      counts[y][x] = blk.tc;
      Place(blk, dst, at);
    };
    if (i16) {
      PutBlock(&w, c.luma_dc, 0, 16);
      Place(c.luma_dc, dc, Col4);
      expect_nnz[0] = static_cast<uint8_t>(c.luma_dc.tc);
      if (c.cbp & 15) {
        for (int b = 0; b < 16; ++b)
          luma_block(b, 15, luma + 16 * b, [](int i) { return Col4(i + 1); });
      }
    } else {
      for (int k = 0; k < 4; ++k) {
        if (!(c.cbp & (1 << k))) continue;
        for (int j = 0; j < 4; ++j) {
          if (t8) {
            luma_block(4 * k + j, 16, luma + 64 * k, [j](int i) { return Col8(4 * i + j); });
          } else {
            luma_block(4 * k + j, 16, luma + 16 * (4 * k + j), Col4);
          }
        }
      }
    }
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 4; ++x)
        expect_nnz[kNnz0 + x + 8 * y] = static_cast<uint8_t>(counts[y][x]);
    }
    if (t8) {
      // The 8x8 block's count, the sum of its four parts, sits at its first 4x4.
      for (int k = 0; k < 4; ++k) {
        if (!(c.cbp & (1 << k))) continue;
        const int x = 2 * (k % 2), y = 2 * (k / 2);
        expect_nnz[kNnz0 + x + 8 * y] = static_cast<uint8_t>(
            counts[y][x] + counts[y][x + 1] + counts[y + 1][x] + counts[y + 1][x + 1]);
      }
    }
    if (chroma) {
      for (int p = 0; p < 2; ++p) {
        PutBlock(&w, c.chroma_dc[p], -1, 4);
        Place(c.chroma_dc[p], cdc[p], [](int i) { return i; });
        expect_nnz[1 + p] = static_cast<uint8_t>(c.chroma_dc[p].tc);
      }
    }
    if (chroma == 2) {
      for (int p = 0; p < 2; ++p) {
        for (int b = 0; b < 4; ++b) {
          const int x = b % 2, y = b / 2;
          const TestBlock blk = Find(c.chroma_ac[p], b);
          PutBlock(&w, blk, Nc(ccounts[p], x, y), 15);
          ccounts[p][y][x] = blk.tc;
          expect_nnz[(p ? 66 : 48) + x + 8 * y] = static_cast<uint8_t>(blk.tc);
          Place(blk, chroma_ac + 16 * (4 * p + b), [](int i) { return Col4(i + 1); });
        }
      }
    }
    const int bits = w.bits;
    w.Trailing();
    EntropyRig rig(w.bytes, false, MbIsIntra(c.type) ? kSliceI : kSliceP);
    ResetCounts(rig.mb.nnz_cache);
    rig.mb.types[0] = c.type;
    rig.mb.cbp = c.cbp;
    auto qt = std::make_unique<H264D_QT_CTX>();
    H264D_CAVLC_CTX cavlc{&rig.bs};
    ASSERT_EQ(H264D_CAVLC_ParseResidual(&cavlc, &rig.mb, qt.get()), 1);
    EXPECT_EQ(rig.bs.pos, static_cast<uint32_t>(bits));
    for (int i = 0; i < 256; ++i) EXPECT_EQ(qt->coef_luma[i], luma[i]) << "luma " << i;
    for (int i = 0; i < 128; ++i) EXPECT_EQ(qt->coef_chroma[i], chroma_ac[i]) << "chroma " << i;
    if (i16) {
      for (int i = 0; i < 16; ++i) EXPECT_EQ(qt->dc_luma[i], dc[i]) << "luma DC " << i;
    }
    if (chroma) {
      for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(qt->dc_cb[i], cdc[0][i]) << "Cb DC " << i;
        EXPECT_EQ(qt->dc_cr[i], cdc[1][i]) << "Cr DC " << i;
      }
    }
    for (int i = 0; i < 80; ++i) EXPECT_EQ(rig.mb.nnz_cache[i], expect_nnz[i]) << "count " << i;
  }
}

TEST(H264DecCavlc, DamagedBlockStopsTheMacroblock) {
  struct Case {
    const char* name;
    uint16_t type, cbp;
    std::vector<std::pair<uint32_t, int>> codes;
  };
  const Case cases[] = {
      // An empty block 0, then sixteen zeros: no coeff_token.
      {"overlong coeff_token", MBT_INxN, 0x01, {{0x1, 1}, {0, 16}, {1, 1}}},
      // An empty DC block, then TotalCoeff 16 in a 15-coefficient AC block.
      {"TotalCoeff above the block's", MBT_I16x16, 0x01, {{0x1, 1}, {0x4, 16}}},
      // Empty chroma DC blocks and Cb AC block 0, then TotalCoeff 16 in Cb AC block 1.
      {"chroma AC TotalCoeff", MBT_P0_L0, 0x20, {{0x1, 2}, {0x1, 2}, {0x1, 1}, {0x4, 16}}},
      // The data ends after the sign of the Cb DC block's one coefficient.
      {"data ends", MBT_P0_L0, 0x10, {{0x1, 1}, {0x1, 1}}},
      // The last block reads as valid from the zeros past the end of the data:
      // only the end check refuses it.
      {"data ends inside the last block", MBT_I16x16, 0x10,
       {{0x1, 2}, {0, 1}, {0x3, 9}, {0x1, 2}, {0x1, 1}, {0x1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BitWriter w;
    for (const auto& [v, n] : c.codes) w.Put(v, n);
    EntropyRig rig(w.bytes, false, kSliceI);
    ResetCounts(rig.mb.nnz_cache);
    rig.mb.types[0] = c.type;
    rig.mb.cbp = c.cbp;
    auto qt = std::make_unique<H264D_QT_CTX>();
    H264D_CAVLC_CTX cavlc{&rig.bs};
    EXPECT_EQ(H264D_CAVLC_ParseResidual(&cavlc, &rig.mb, qt.get()), kDamaged);
  }
}

// level_prefix and level_suffix of clause 9.2.2.1 for levelCode `code`.
void PutLevelCode(BitWriter* w, int code, int suffix_length) {
  int prefix, suffix, size;
  if (suffix_length == 0 && code < 14) {
    prefix = code, suffix = 0, size = 0;
  } else if (suffix_length == 0 && code < 30) {
    prefix = 14, suffix = code - 14, size = 4;
  } else if (suffix_length > 0 && (code >> suffix_length) < 15) {
    prefix = code >> suffix_length, suffix = code & ((1 << suffix_length) - 1),
    size = suffix_length;
  } else {
    prefix = 15, suffix = code - (15 << suffix_length) - (suffix_length == 0 ? 15 : 0), size = 12;
  }
  w->Put(0, prefix);
  w->Put(1, 1);
  w->Put(static_cast<uint32_t>(suffix), size);
}

// levelVal from levelCode.
int LevelOf(int code) { return code % 2 == 0 ? (code + 2) >> 1 : (-code - 1) >> 1; }

// suffixLength after a level.
int NextSuffixLength(int sl, int level) {
  if (sl == 0) sl = 1;
  if (std::abs(level) > (3 << (sl - 1)) && sl < 6) ++sl;
  return sl;
}

// Levels on both sides of the 8/9-bit code length at every suffixLength, read
// as the last level of an Intra16x16 DC block (the only block of a macroblock
// with coded_block_pattern 0). suffixLength is reached by the levels before
// it; at 0 the level is the first after 0..3 trailing ones, and after fewer
// than three its levelCode is 2 higher.
TEST(H264DecCavlc, LevelCodesAroundTheEightBitBoundary) {
  const std::vector<int> kRamps[7] = {
      {}, {-2}, {4}, {4, -7}, {4, -7, 13}, {4, -7, 13, -25}, {4, -7, 13, -25, 49}};
  struct Case {
    int suffix_length, trailing_ones, prefix, suffix;
  };
  std::vector<Case> cases;
  for (int t1 = 0; t1 <= 3; ++t1) {
    for (int prefix = 6; prefix <= 9; ++prefix) cases.push_back({0, t1, prefix, 0});
  }
  for (int sl = 1; sl <= 6; ++sl) {
    for (int len : {7, 8, 9, 10}) {
      for (int odd : {0, 1}) cases.push_back({sl, 0, len - 1 - sl, (1 << sl) - 2 + odd});
    }
  }
  for (const Case& c : cases) {
    const std::vector<int>& ramp = kRamps[c.suffix_length];
    const int tc = c.trailing_ones + static_cast<int>(ramp.size()) + 1;
    SCOPED_TRACE(testing::Message()
                 << "suffixLength " << c.suffix_length << " trailing ones " << c.trailing_ones
                 << " prefix " << c.prefix << " suffix " << c.suffix);
    BitWriter w;
    PutToken(&w, 0, tc, c.trailing_ones);
    std::vector<int> levels;
    for (int i = 0; i < c.trailing_ones; ++i) {
      w.Put(i % 2, 1);
      levels.push_back(i % 2 ? -1 : 1);
    }
    int sl = 0;
    bool bonus = c.trailing_ones < 3;
    for (int v : ramp) {
      const int code = (v > 0 ? 2 * v - 2 : -2 * v - 1) - (bonus ? 2 : 0);
      PutLevelCode(&w, code, sl);
      levels.push_back(v);
      sl = NextSuffixLength(sl, v);
      bonus = false;
    }
    ASSERT_EQ(sl, c.suffix_length);
    w.Put(0, c.prefix);
    w.Put(1, 1);
    w.Put(static_cast<uint32_t>(c.suffix), c.suffix_length);
    levels.push_back(LevelOf((c.prefix << c.suffix_length) + c.suffix + (bonus ? 2 : 0)));
    w.Put(kTz0Bits[tc], kTz0Len[tc]);
    const int bits = w.bits;
    w.Trailing();

    EntropyRig rig(w.bytes, false, kSliceI);
    ResetCounts(rig.mb.nnz_cache);
    rig.mb.types[0] = MBT_I16x16;
    rig.mb.cbp = 0;
    auto qt = std::make_unique<H264D_QT_CTX>();
    H264D_CAVLC_CTX cavlc{&rig.bs};
    ASSERT_EQ(H264D_CAVLC_ParseResidual(&cavlc, &rig.mb, qt.get()), 1);
    EXPECT_EQ(rig.bs.pos, static_cast<uint32_t>(bits));
    EXPECT_EQ(rig.mb.nnz_cache[0], tc);
    // With no zeros, the first level read is the highest position.
    int16_t expect[16] = {};
    for (int i = 0; i < tc; ++i) expect[Col4(tc - 1 - i)] = static_cast<int16_t>(levels[i]);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(qt->dc_luma[i], expect[i]) << "position " << i;
  }
}

// --------------------------------------------------------------------------
// Residual kernels.

H264D_QT_KERNELS Kernels(bool vector) {
  H264D_QT_KERNELS k;
  H264D_QT_InstallPlain(&k);
  if (vector && (H264D_CPU_GetCPUFeature() & kCpuSse41)) H264D_QT_InstallSse41(&k);
  return k;
}

TEST(H264DecResidual, DcShortcutEqualsTheFullTransformOnBothKernelSets) {
  for (bool vec : {false, true}) {
    const H264D_QT_KERNELS k = Kernels(vec);
    for (int dc : {-4000, -700, -33, -1, 1, 31, 32, 95, 2000, 9000}) {
      alignas(16) uint8_t a[8 * 8], b[8 * 8];
      for (int i = 0; i < 64; ++i) a[i] = b[i] = static_cast<uint8_t>(i * 37);
      alignas(16) int16_t c[64] = {};
      c[0] = static_cast<int16_t>(dc);
      k.idct4x4_add(a, 8, c);
      k.dc4x4_add(b, 8, dc);
      EXPECT_EQ(std::memcmp(a, b, sizeof(a)), 0) << dc;
      c[0] = static_cast<int16_t>(dc);
      k.idct8x8_add(a, 8, c);
      k.dc8x8_add(b, 8, dc);
      EXPECT_EQ(std::memcmp(a, b, sizeof(a)), 0) << dc;
      for (int16_t v : c) EXPECT_EQ(v, 0);
    }
  }
}

TEST(H264DecResidual, VectorKernelsEqualThePlainOnes) {
  if (!(H264D_CPU_GetCPUFeature() & kCpuSse41)) GTEST_SKIP() << "no SSE4.1";
  const H264D_QT_KERNELS p = Kernels(false), v = Kernels(true);
  std::mt19937 rng(7);
  for (int iter = 0; iter < 2000; ++iter) {
    alignas(16) uint8_t a[16 * 8], b[16 * 8];
    for (int i = 0; i < 128; ++i) a[i] = b[i] = static_cast<uint8_t>(rng());
    alignas(16) int16_t ca[64], cb[64];
    const int qp = static_cast<int>(rng() % 52);
    // Levels small enough that every intermediate fits 16 bits.
    for (int i = 0; i < 64; ++i) ca[i] = cb[i] = rng() % 3 ? 0 : static_cast<int16_t>(rng() % 41) - 20;
    switch (iter % 4) {
      case 0:
        p.dq_idct4x4_add(a, 16, ca, H264D_DEQUANT4x4_SHIFT_TBL.v[qp % 30]);
        v.dq_idct4x4_add(b, 16, cb, H264D_DEQUANT4x4_SHIFT_TBL.v[qp % 30]);
        break;
      case 1:
        p.dq_idct8x8_add(a, 16, ca, H264D_DEQUANT8x8_SHIFT_TBL.v[qp % 30]);
        v.dq_idct8x8_add(b, 16, cb, H264D_DEQUANT8x8_SHIFT_TBL.v[qp % 30]);
        break;
      case 2:
        p.dq_idct4x4_add_dc(a, 16, ca, H264D_DEQUANT4x4_SHIFT_TBL.v[qp % 30], iter - 1000);
        v.dq_idct4x4_add_dc(b, 16, cb, H264D_DEQUANT4x4_SHIFT_TBL.v[qp % 30], iter - 1000);
        break;
      default:
        p.idct8x8_add(a, 16, ca);
        v.idct8x8_add(b, 16, cb);
        break;
    }
    ASSERT_EQ(std::memcmp(a, b, sizeof(a)), 0) << iter;
    ASSERT_EQ(std::memcmp(ca, cb, sizeof(ca)), 0) << iter;
  }
}

TEST(H264DecResidual, ClipsAtBothEnds) {
  const H264D_QT_KERNELS k = Kernels(false);
  uint8_t px[4 * 4];
  std::memset(px, 250, sizeof(px));
  k.dc4x4_add(px, 4, 64 * 20);
  for (uint8_t v : px) EXPECT_EQ(v, 255);
  std::memset(px, 5, sizeof(px));
  k.dc4x4_add(px, 4, -64 * 20);
  for (uint8_t v : px) EXPECT_EQ(v, 0);
}

// After whole pictures (intra, flat and scaled) the coefficient memory is
// zero again, and flat lists of 16 give the pictures of the flat path.
TEST(H264DecResidual, CoefficientsAreZeroBetweenMacroblocks) {
  SpsFields sps;
  sps.profile_idc = 100;
  TestDecoder dec(64, 64, 1, true);
  std::vector<uint8_t> au = BuildSps(sps);
  Append(&au, BuildPps(PpsFields()));
  Append(&au, BuildPcmSlice(SliceFields()));
  EXPECT_EQ(dec.Decode(au), 1);
  const H264D_QT_CTX* qt = static_cast<H264D_DECODER*>(dec.handle())->frame_ctx[0]->mb->qt;
  for (int16_t v : qt->coef_luma) EXPECT_EQ(v, 0);
  for (int16_t v : qt->coef_chroma) EXPECT_EQ(v, 0);
}

// --------------------------------------------------------------------------
// Intra prediction.

struct IntraRig {
  std::vector<uint8_t> status, work;
  H264D_INTRA_CTX* intra = nullptr;
  IntraRig() {
    uint64_t s, w;
    H264D_INTRA_GetMemSize(8, &s, &w);
    status.resize(s + 64);
    work.resize(w + 64);
    MemCarver cs(reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(status.data()) + 63) & ~uintptr_t{63}), s);
    MemCarver cw(reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(work.data()) + 63) & ~uintptr_t{63}), w);
    H264D_INTRA_Layout(&cs, &cw, 8, &intra);
    H264D_INTRA_InitFunc(0, intra);
  }
};

// Modes of an I_NxN macroblock coded as prev_intra4x4_pred_mode_flag 1 (all
// predicted) or with rem values.
int32_t ParseModes(IntraRig* r, H264D_MB_CTX* mb, const std::vector<int>& rems, int constrained) {
  BitWriter w;
  for (int rem : rems) {
    if (rem < 0) {
      w.Put(1, 1);
    } else {
      w.Put(0, 1);
      w.Put(rem, 3);
    }
  }
  w.Ue(0);  // intra_chroma_pred_mode DC
  w.Trailing();
  EntropyRig e(w.bytes, false, kSliceI);
  mb->ecd = e.ecd;
  return H264D_INTRA_ParsePredMode(r->intra, e.ecd, mb, 0, constrained, 0);
}

TEST(H264DecIntra, FirstMacroblockRewritesDcModes) {
  IntraRig r;
  H264D_MB_CTX mb{};
  mb.types[0] = MBT_INxN;
  ASSERT_EQ(ParseModes(&r, &mb, std::vector<int>(16, -1), 0), 1);
  const int8_t* mc = r.intra->mode_cache + kModeCache0;
  EXPECT_EQ(mc[0], 11);          // block 0: neither side
  EXPECT_EQ(mc[1], 9);           // top row: left samples only
  EXPECT_EQ(mc[3], 9);
  EXPECT_EQ(mc[8], 10);          // left column: top samples only
  EXPECT_EQ(mc[24], 10);
  EXPECT_EQ(mc[9], 2);           // inside: plain DC
  // Vertical on the top row needs the samples above.
  std::vector<int> rems(16, -1);
  rems[0] = 0;  // predicted 2, rem 0 gives mode 0
  EXPECT_EQ(ParseModes(&r, &mb, rems, 0), kDamaged);
  // Horizontal in the left column needs the samples to the left.
  mb.mb_y = 1;
  mb.types[2] = MBT_I16x16;
  rems.assign(16, -1);
  rems[2] = 1;  // block 2 (left column, second row): mode 1
  EXPECT_EQ(ParseModes(&r, &mb, rems, 0), kDamaged);
}

// Chroma modes that read samples outside the picture are refused.
TEST(H264DecIntra, ChromaModesNeedTheirNeighbourSamples) {
  struct Case {
    int x, y, mode;
    int32_t result;
  };
  for (const Case& c : {Case{0, 1, 1, kDamaged}, Case{1, 0, 2, kDamaged}, Case{0, 1, 3, kDamaged},
                        Case{1, 0, 3, kDamaged}, Case{1, 1, 3, 1}, Case{0, 1, 2, 1},
                        Case{1, 0, 1, 1}, Case{0, 0, 0, 1}}) {
    IntraRig r;
    H264D_MB_CTX mb{};
    mb.mb_x = c.x;
    mb.mb_y = c.y;
    mb.types[0] = MBT_I16x16;
    BitWriter w;
    w.Ue(c.mode);
    w.Trailing();
    EntropyRig e(w.bytes, false, kSliceI);
    // Intra 16x16 DC, which every position allows.
    EXPECT_EQ(H264D_INTRA_ParsePredMode(r.intra, e.ecd, &mb, 2, 0, 0), c.result)
        << c.x << "," << c.y << " mode " << c.mode;
  }
}

TEST(H264DecIntra, PredictedModeWithInterNeighbourAboveAndConstrainedIntra) {
  IntraRig r;
  H264D_MB_CTX mb{};
  mb.mb_x = 1;
  mb.mb_y = 1;
  mb.types[0] = MBT_INxN;
  mb.types[1] = MBT_INxN;  // left: I_NxN with horizontal-up modes saved
  mb.types[2] = 0x1001;    // above: inter
  mb.types[4] = MBT_INxN;
  std::memset(r.intra->intra_mode_row, 1, 8);  // column 0: the left macroblock's modes, all 1
  // Block 0 with rem 1: not constrained, the inter neighbour above counts as
  // DC and the predicted mode is min(1, 2) = 1, so rem 1 means mode 2;
  // constrained, it does not count, the predicted mode is 2 and rem 1 is 1.
  std::vector<int> rems(16, -1);
  rems[0] = 1;
  ASSERT_EQ(ParseModes(&r, &mb, rems, 0), 1);
  EXPECT_EQ(r.intra->mode_cache[kModeCache0], 2);
  ASSERT_EQ(ParseModes(&r, &mb, rems, 1), 1);
  EXPECT_EQ(r.intra->mode_cache[kModeCache0], 1);
}

TEST(H264DecIntra, DcFallBacksAndPlaneClipping) {
  IntraRig r;
  const H264D_INTRA_KERNELS& k = r.intra->k;
  alignas(16) uint8_t buf[24 * 24];
  uint8_t top[48];
  for (int i = 0; i < 48; ++i) top[i] = 200;
  uint8_t* dst = buf + 24 + 4;
  for (int y = 0; y < 16; ++y) dst[y * 24 - 1] = 100;
  struct Case {
    int flags;
    int value;
  };
  for (const Case& c : {Case{kPredLeft | kPredTop, 150}, Case{kPredLeft, 100}, Case{kPredTop, 200},
                        Case{0, 128}}) {
    k.pred16x16[2](dst, 24, top + 16, c.flags);
    EXPECT_EQ(dst[5 * 24 + 7], c.value);
    k.pred_chroma[0](dst, dst, 24, top + 16, top + 16, c.flags);
    EXPECT_EQ(dst[0], c.value);
  }
  // A steep plane overshoots at both ends and is clipped.
  for (int i = 0; i < 17; ++i) top[15 + i] = static_cast<uint8_t>(15 * i);
  for (int y = 0; y < 16; ++y) dst[y * 24 - 1] = static_cast<uint8_t>(240 - 16 * y);
  k.pred16x16[3](dst, 24, top + 16, 0);
  EXPECT_EQ(dst[15], 255);
  EXPECT_EQ(dst[15 * 24], 0);
  // Block 5 without the macroblock above-right: the 4th top sample repeats.
  uint8_t t4[12] = {9, 10, 20, 30, 40, 250, 250, 250, 250, 0, 0, 0};
  alignas(16) uint8_t b4[4 * 4];
  k.pred4x4[3](b4, 4, t4 + 1, 0);
  EXPECT_EQ(b4[3 * 4 + 3], 40);
}

TEST(H264DecIntra, VectorKernelsEqualThePlainOnes) {
  if (!(H264D_CPU_GetCPUFeature() & kCpuSse41)) GTEST_SKIP() << "no SSE4.1";
  H264D_INTRA_KERNELS p, v;
  H264D_INTRA_InstallPlain(&p);
  H264D_INTRA_InstallPlain(&v);
  H264D_INTRA_InstallSse41(&v);
  std::mt19937 rng(11);
  constexpr int kStride = 40;
  // Blocks at (8, 8) (luma, Cb) and (24, 8) (Cr), neighbours all around.
  auto run = [&](const H264D_INTRA_KERNELS& k, const std::vector<uint8_t>& pic, int mode,
                 int flags, bool chroma) {
    std::vector<uint8_t> out = pic;
    uint8_t* d = out.data() + 8 * kStride + 8;
    if (chroma) {
      k.pred_chroma[mode](d, d + 16, kStride, d - kStride, d + 16 - kStride, flags);
    } else {
      k.pred8x8[mode](d, kStride, d - kStride, flags);
    }
    return out;
  };
  for (int iter = 0; iter < 64; ++iter) {
    // Noise, or a steep ramp (clipping in the plane modes).
    std::vector<uint8_t> pic(kStride * 24);
    for (size_t i = 0; i < pic.size(); ++i) {
      pic[i] = iter % 2 ? static_cast<uint8_t>(rng())
                        : static_cast<uint8_t>((i % kStride) * 9 + (i / kStride) * 7 * (iter % 3));
    }
    for (int flags = 0; flags < 16; ++flags) {
      for (int mode = 0; mode < 12; ++mode) {
        ASSERT_EQ(run(p, pic, mode, flags, false), run(v, pic, mode, flags, false))
            << "8x8 mode " << mode << " flags " << flags;
        if (mode < 4) {
          ASSERT_EQ(run(p, pic, mode, flags, true), run(v, pic, mode, flags, true))
              << "chroma mode " << mode << " flags " << flags;
        }
      }
    }
  }
}

TEST(H264DecIntra, IpcmCopiesItsSamples) {
  uint8_t samples[384];
  for (int i = 0; i < 384; ++i) samples[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> y(32 * 16, 0), cb(16 * 8, 0), cr(16 * 8, 0);
  uint8_t* const planes[3] = {y.data(), cb.data(), cr.data()};
  const ptrdiff_t strides[3] = {32, 16, 16};
  H264D_INTRA_ProcessIpcm(strides, samples, planes);
  EXPECT_EQ(y[15 * 32 + 15], 255);
  EXPECT_EQ(y[16], 0);
  EXPECT_EQ(cb[7 * 16 + 7], static_cast<uint8_t>(256 + 63));
  EXPECT_EQ(cr[7 * 16 + 7], static_cast<uint8_t>(320 + 63));
  EXPECT_EQ(cr[8], 0);
}

}  // namespace
}  // namespace qv::h264test
