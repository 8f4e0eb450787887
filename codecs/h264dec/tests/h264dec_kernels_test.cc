// Entropy decoding limits (CABAC with an encoder of clause 9.3.4 built here,
// CAVLC with hand-written codes), residual reconstruction (DC shortcuts,
// plain against vector kernels, flat against flat-list scaling, the
// all-zero invariant) and intra prediction (mode rewrites and fall-backs).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bitstream.h"
#include "cabac_tables.h"
#include "core.h"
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

// The arithmetic encoder of clause 9.3.4.2, with the decoder's initial states.
class CabacEncoder {
 public:
  CabacEncoder(int slice_type, int qp) {
    H264D_CABAC_CTX* c = new H264D_CABAC_CTX();
    H264D_CABAC_init_states(c, slice_type, qp, 0);
    std::memcpy(states_, c->states, sizeof(states_));
    delete c;
  }
  void Decision(int ctx, int bin) {
    const int s = states_[ctx], p = s >> 1, mps = s & 1;
    const int lps = kCabacRangeLps[p][(range_ >> 6) & 3];
    range_ -= lps;
    if (bin != mps) {
      low_ += range_;
      range_ = lps;
      states_[ctx] = static_cast<uint8_t>(p == 0 ? 1 - mps : 2 * kCabacTransLps[p] + mps);
    } else {
      states_[ctx] = static_cast<uint8_t>(2 * (p < 62 ? p + 1 : p) + mps);
    }
    Renorm();
  }
  void Bypass(int bin) {
    low_ <<= 1;
    if (bin) low_ += range_;
    if (low_ >= 1024) {
      PutBit(1);
      low_ -= 1024;
    } else if (low_ < 512) {
      PutBit(0);
    } else {
      low_ -= 512;
      outstanding_++;
    }
  }
  void Terminate(int bin) {
    range_ -= 2;
    if (bin) {
      low_ += range_;
      range_ = 2;
      Renorm();
      PutBit((low_ >> 9) & 1);
      out_.Put(((low_ >> 7) & 3) | 1, 2);
    } else {
      Renorm();
    }
  }
  // The bytes so far, the last byte padded with zeros.
  std::vector<uint8_t> Bytes() const { return out_.bytes; }
  BitWriter& writer() { return out_; }

 private:
  void Renorm() {
    while (range_ < 256) {
      if (low_ < 256) {
        PutBit(0);
      } else if (low_ >= 512) {
        low_ -= 512;
        PutBit(1);
      } else {
        low_ -= 256;
        outstanding_++;
      }
      range_ <<= 1;
      low_ <<= 1;
    }
  }
  void PutBit(int b) {
    if (first_) {
      first_ = false;
    } else {
      out_.Put(b, 1);
    }
    while (outstanding_ > 0) {
      out_.Put(1 - b, 1);
      outstanding_--;
    }
  }
  uint8_t states_[1024];
  uint32_t low_ = 0, range_ = 510;
  int outstanding_ = 0;
  bool first_ = true;
  BitWriter out_;
};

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
    std::memset(rig.mb.nnz_cache, 64, sizeof(rig.mb.nnz_cache));
    rig.mb.nnz_cache[kNnz0 - 8] = 5;  // only the upper neighbour, with 5
    ASSERT_EQ(H264D_ECD_ParseResidualBlock(rig.ecd, &rig.mb, kCatLuma4x4, kZigzag4x4T, 16, 0, coeff), 1);
    EXPECT_EQ(rig.mb.nnz_cache[kNnz0], 1);
    EXPECT_EQ(coeff[0], -1);
  }
  {
    EntropyRig rig(w.bytes, false, kSliceI);
    std::memset(rig.mb.nnz_cache, 64, sizeof(rig.mb.nnz_cache));
    ASSERT_EQ(H264D_ECD_ParseResidualBlock(rig.ecd, &rig.mb, kCatLuma4x4, kZigzag4x4T, 16, 0, coeff), 1);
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
  std::memset(rig.mb.nnz_cache, 64, sizeof(rig.mb.nnz_cache));
  int16_t coeff[16] = {};
  ASSERT_EQ(H264D_ECD_ParseResidualBlock(rig.ecd, &rig.mb, kCatLuma4x4, kZigzag4x4T, 16, 0, coeff), 1);
  // levelCode = 15 + 5 + 15 + (1 << 13) - 4096 + 2 = 4133: odd, so -2067.
  EXPECT_EQ(coeff[0], -2067);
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
