// The arithmetic the legacy decoder shares with the standard, checked
// against the main decoder (whose pictures ffmpeg judges): six-tap luma and
// bilinear chroma interpolation, the 4x4 and 8x8 inverse transforms with
// the standard tables, the macroblock deblocking filter with the standard
// tables, CAVLC residual blocks of an x264 stream, standard intra 4x4
// prediction.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "audio_codec_testing.h"
// The main decoder's modules.
#include "bitstream.h"
#include "deblock.h"
#include "ecd.h"
#include "h264d_tables.h"
#include "h264d_types.h"
#include "inter.h"
#include "intra.h"
#include "residual.h"
// The legacy decoder's.
#include "legacy_cavlc.h"
#include "legacy_decoder.h"
#include "legacy_tables.h"
#include "legacy_test_util.h"

namespace h264legacy_test {
namespace {

using namespace h264legacy;

// ---- interpolation ----

TEST(LegacyCrossCheck, SixTapLumaAndBilinearChromaMatchTheMainDecoder) {
  QV_JUDGED_BY_LIBRARY("the main H.264 decoder's interpolation kernels");
  constexpr int kSize = 64;
  std::mt19937 rng(1);
  // Planes are laid out as 4:2:0: luma 64x64, both chroma planes 32x32.
  std::vector<uint8_t> planes[3];
  for (int p = 0; p < 3; ++p) {
    const int n = p ? kSize / 2 : kSize;
    planes[p].resize(static_cast<size_t>(n) * n);
    // Smooth areas and edges both: random steps over a random walk.
    int v = 128;
    for (uint8_t& s : planes[p]) {
      // Each step is -10..10 and clamped. One sample in eight is replaced by a raw random byte
      // without touching v, so the walk goes on smoothly after the spike.
      v = std::clamp(v + static_cast<int>(rng() % 21) - 10, 0, 255);
      s = static_cast<uint8_t>(rng() % 8 == 0 ? rng() : v);
    }
  }
  auto ctx = std::make_unique<H264D_INTER_CTX>();
  H264D_INTER_InstallPlain(&ctx->k);
  uint8_t* const refs[3] = {planes[0].data(), planes[1].data(), planes[2].data()};
  for (int round = 0; round < 200; ++round) {
    // Vectors are in quarter samples, so -24..24 is at most 6 whole samples. With x and y at 16 or
    // 24 the six-tap filter reads from 16 - 6 - 2 = 8 up to 24 + 15 + 6 + 3 = 48, inside the
    // 64-sample plane. The legacy luma call gets a bare pointer and no plane size, so wider ranges
    // here would read outside the buffer.
    const int mvx = static_cast<int>(rng() % 49) - 24, mvy = static_cast<int>(rng() % 49) - 24;
    const int x = 16 + 8 * static_cast<int>(rng() % 2), y = 16 + 8 * static_cast<int>(rng() % 2);
    alignas(16) uint8_t main_luma[256], main_cb[64], main_cr[64];
    H264D_MC_BLOCK b{};
    b.ref = refs;
    b.dst[0] = main_luma;
    b.dst[1] = main_cb;
    b.dst[2] = main_cr;
    b.src_stride[0] = kSize;
    b.src_stride[1] = kSize / 2;
    b.dst_stride[0] = 16;
    b.dst_stride[1] = 8;
    b.plane_w = b.plane_h = kSize;
    b.x = x;
    b.y = y;
    b.mvx = mvx;
    b.mvy = mvy;
    // Frame prediction: chroma uses the luma vector unchanged, with no field parity offset.
    b.chroma_mvy = mvy;
    ctx->k.luma_put[kMc16x16](ctx.get(), &b);
    ctx->k.chroma_put[kMc16x16](ctx.get(), &b);
    ASSERT_EQ(b.edge, 0);
    uint8_t luma[256], cb[64], cr[64];
    // The legacy luma call takes a pointer already moved to the block, while the chroma calls take
    // the block position in chroma samples and the plane's base.
    H264_luma_prediction_6tap_C(luma, planes[0].data() + y * kSize + x, mvx, mvy, kSize, 16);
    H264_chroma_prediction_C(x / 2, y / 2, kSize / 2, 8, cb, mvx, mvy, planes[1].data());
    H264_chroma_prediction_C(x / 2, y / 2, kSize / 2, 8, cr, mvx, mvy, planes[2].data());
    ASSERT_EQ(0, std::memcmp(luma, main_luma, 256)) << mvx << "," << mvy;
    ASSERT_EQ(0, std::memcmp(cb, main_cb, 64)) << mvx << "," << mvy;
    ASSERT_EQ(0, std::memcmp(cr, main_cr, 64)) << mvx << "," << mvy;
  }
}

// ---- inverse transforms ----

// The main decoder's dequantisation rows of flat scaling lists: 4x4 by
// k & 7 = 4 (u & 1) + v, 8x8 by k & 31 = 8 (u & 3) + v.
void MainDq4x4(int q, int16_t dq[8]) {
  // For q = 28 the row is 28 % 6 = 4 and the shift 28 / 6 = 4; entry k = 5 has v = 1 and u = 1, so
  // it is H264D_Norm4x4(4, 1, 1) << 4.
  for (int k = 0; k < 8; ++k)
    dq[k] = static_cast<int16_t>(H264D_Norm4x4(q % 6, k & 3, k >> 2) << (q / 6));
}
void MainDq8x8(int q, int16_t dq[32]) {
  // Four rows of eight are enough because the 8x8 factors repeat every four rows. Entry k = 13 is
  // row 1, column 5.
  for (int k = 0; k < 32; ++k)
    dq[k] = static_cast<int16_t>(H264D_Norm8x8(q % 6, k & 7, k >> 3) << (q / 6));
}

TEST(LegacyCrossCheck, InverseTransformsMatchTheMainDecoder) {
  QV_JUDGED_BY_LIBRARY("the main H.264 decoder's inverse transforms");
  H264D_QT_KERNELS main{};
  H264D_QT_InstallPlain(&main);
  std::mt19937 rng(2);
  for (int round = 0; round < 400; ++round) {
    // Even rounds test 4x4 and odd rounds 8x8. With flat lists the standard's 8x8 scaling amounts
    // to level * norm * 2^(q / 6) / 4, which is exact from q 12 on, so rounding in the
    // dequantisation plays no part at these values.
    const bool eight = round % 2;
    const int q = eight ? 12 + static_cast<int>(rng() % 40) : static_cast<int>(rng() % 52);
    const int n = eight ? 64 : 16;
    // Both arrays have 64 entries even in a 4x4 round; the unused 48 stay zero, which the final
    // check relies on.
    alignas(16) int16_t mine[64] = {}, theirs[64] = {};
    // Sparse levels kept where the 8x8 path's 16-bit intermediates do not
    // wrap (the main decoder computes in 32 bits).
    const int16_t* table = eight ? H264_DEQUANT_STD8x8.q[q] : H264_DEQUANT_STD4x4.q[q];
    // Positions may repeat; a later draw then overwrites the level in both arrays, so they stay
    // equal and a block has at most six levels.
    for (int i = 0; i < 6; ++i) {
      const int at = static_cast<int>(rng() % n);
      // The legacy 8x8 table is grouped by column class: class 0 for columns 0 and 4, class 1 for
      // odd ones, class 2 for 2 and 6, with the row inside each class. Position 18 (row 2, column
      // 2) reads 8 * 2 + 2 = 18. The 4x4 table needs only the row's parity: position 6 (row 1,
      // column 2) reads 4 + 2 = 6.
      const int scale = eight ? table[8 * ((at & 1) ? 1 : ((at & 3) == 0 ? 0 : 2)) + at / 8]
                              : table[((at >> 2) & 1) * 4 + (at & 3)];
      // Keeps level times scale within about 1500: a scale of 100 gives levels -15..15. A scale
      // above 1500 still allows -1..1, so that high q is not tested with empty blocks.
      const int limit = std::max(1, 1500 / scale);
      mine[at] = theirs[at] =
          static_cast<int16_t>(static_cast<int>(rng() % (2 * limit + 1)) - limit);
    }
    alignas(16) uint8_t a[8 * 8], b[8 * 8];
    for (int i = 0; i < 64; ++i) a[i] = b[i] = static_cast<uint8_t>(rng());
    if (eight) {
      int16_t dq[32];
      MainDq8x8(q, dq);
      // Both functions take undequantised levels plus their own form of the factors, so this
      // compares the scaling and the transform together.
      H264_luma_idct8x8_C(a, nullptr, mine, table, 8);
      main.dq_idct8x8_add(b, 8, theirs, dq);
    } else {
      int16_t dq[8];
      MainDq4x4(q, dq);
      H264_luma_idct_C(a, nullptr, mine, table, 8);
      main.dq_idct4x4_add(b, 8, theirs, dq);
    }
    // All 64 bytes are compared in 4x4 rounds too, so a write outside the 4x4 block also fails.
    ASSERT_EQ(0, std::memcmp(a, b, sizeof(a))) << "q " << q << (eight ? " 8x8" : " 4x4");
    // The legacy transforms must leave the coefficient block zeroed, ready for the next block.
    ASSERT_TRUE(std::all_of(std::begin(mine), std::end(mine), [](int16_t v) { return v == 0; }));
  }
}

// ---- deblocking ----

TEST(LegacyCrossCheck, MacroblockFilterWithStandardTablesMatchesTheMainDecoder) {
  QV_JUDGED_BY_LIBRARY("the main H.264 decoder's loop filter");
  H264D_LPF_KERNELS main{};
  H264D_LPF_InstallPlain(&main);
  std::mt19937 rng(3);
  constexpr int kStride = 48;  // a macroblock with one of context on each side
  int filtered = 0;
  for (int round = 0; round < 300; ++round) {
    // The standard's alpha is 0 below index 16, where no line would be filtered, so indices run
    // over 16..51.
    const int index = 16 + static_cast<int>(rng() % 36);
    // Chroma has its own index, mapped from the luma one, and so its own alpha, beta and clip
    // entries.
    const int cindex = H264_QP_SCALE_CR_JM90[index];
    std::vector<uint8_t> luma(kStride * kStride), cb(24 * 24), cr(24 * 24);
    // Nearly flat 4x4 blocks with steps of every size between them: lines
    // pass the filter's tests and its clips bind.
    for (auto* plane : {&luma, &cb, &cr}) {
      const int w = plane == &luma ? kStride : 24;
      std::vector<int> level((w / 4) * (w / 4));
      // Levels of 80..139 plus noise of 0..2 end at 141 at most, so the samples need no clamp.
      for (int& l : level) l = 80 + static_cast<int>(rng() % 60);
      for (int y = 0; y < w; ++y) {
        for (int x = 0; x < w; ++x) {
          (*plane)[y * w + x] = static_cast<uint8_t>(level[(y / 4) * (w / 4) + x / 4] + rng() % 3);
        }
      }
    }
    // Entries 0..3 are the vertical edges from left to right and 4..7 the horizontal ones from top
    // to bottom. Each holds four strengths, one byte per four-line segment, the first segment in
    // the low byte.
    uint32_t s[8];
    for (int e = 0; e < 8; ++e) {
      const bool mb_edge = e == 0 || e == 4;
      // Strength 4 belongs to macroblock edges only, and there to all four segments at once; inner
      // edges get 0..3.
      if (mb_edge && rng() % 3 == 0) {
        s[e] = 0x04040404;
      } else {
        s[e] = 0;
        // Draws of 2, 0, 3, 1 give 0x01030002.
        for (int i = 0; i < 4; ++i) s[e] |= static_cast<uint32_t>(rng() % 4) << (8 * i);
      }
    }
    // Copies must be taken before the legacy call, which filters its planes in place.
    std::vector<uint8_t> ml = luma, mcb = cb, mcr = cr;
    const std::vector<uint8_t> before = luma;
    // The pointers address the middle macroblock. Filtering its left and top edges also changes
    // samples of the neighbours before it, which is why the planes carry context.
    H264_DeblockMb_jm61e_C(
        luma.data() + 16 * kStride + 16, cb.data() + 8 * 24 + 8, cr.data() + 8 * 24 + 8, s, kStride,
        H264_ALPHA_TABLE_JM61E[index], H264_BETA_TABLE_JM61E[index], H264_CLIP_TAB_JM61E[index],
        H264_ALPHA_TABLE_JM61E[cindex], H264_BETA_TABLE_JM61E[cindex], H264_CLIP_TAB_JM61E[cindex]);
    // The main decoder, edge by edge in the same order (indices + 12: no
    // offsets).
    auto bs = [&](int e, uint8_t out[4]) {
      // Unpacks low byte first, the reverse of the packing: 0x01030002 gives 2, 0, 3, 1.
      for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(s[e] >> (8 * i));
    };
    uint8_t b[4];
    uint8_t* l0 = ml.data() + 16 * kStride + 16;
    // All vertical edges go before any horizontal one, and from left to right, because each edge
    // reads samples that the earlier ones may have changed. Another order gives other pictures.
    for (int e = 0; e < 4; ++e) {
      bs(e, b);
      main.filter_ver_luma(b, kStride, index + 12, index + 12, l0 + 4 * e);
    }
    for (int e = 0; e < 4; ++e) {
      bs(4 + e, b);
      main.filter_hor_luma(b, kStride, index + 12, index + 12, l0 + 4 * e * kStride);
    }
    for (auto* plane : {&mcb, &mcr}) {
      uint8_t* c0 = plane->data() + 8 * 24 + 8;
      // An 8x8 chroma block has edges at samples 0 and 4 only. They lie on luma edges 0 and 8, so
      // they take strength entries 0 and 2, and 4 and 6 for the horizontal direction.
      bs(0, b);
      main.filter_ver_chroma(b, 24, cindex + 12, cindex + 12, c0);
      bs(2, b);
      main.filter_ver_chroma(b, 24, cindex + 12, cindex + 12, c0 + 4);
      bs(4, b);
      main.filter_hor_chroma(b, 24, cindex + 12, cindex + 12, c0);
      bs(6, b);
      main.filter_hor_chroma(b, 24, cindex + 12, cindex + 12, c0 + 4 * 24);
    }
    // Whole planes are compared, so a change outside the samples the filter may touch fails as
    // well.
    ASSERT_EQ(luma, ml) << "index " << index;
    ASSERT_EQ(cb, mcb) << "index " << index;
    ASSERT_EQ(cr, mcr) << "index " << index;
    filtered += luma != before;
  }
  EXPECT_GT(filtered, 200);  // the rounds filter, not only compare
}

// ---- intra 4x4 prediction ----

TEST(LegacyCrossCheck, StandardIntraFourByFourMatchesTheMainDecoder) {
  QV_JUDGED_BY_LIBRARY("the main H.264 decoder's intra predictors");
  H264D_INTRA_KERNELS main{};
  H264D_INTRA_InstallPlain(&main);
  std::mt19937 rng(4);
  constexpr int kStride = 16;
  for (int round = 0; round < 200; ++round) {
    // The block sits at row 2, column 4 of a 16x8 area. That leaves the row above with its corner
    // and above-right samples, and the left column, all inside the array.
    uint8_t area[kStride * 8];
    for (uint8_t& v : area) v = static_cast<uint8_t>(rng());
    const bool top_right = rng() % 2;
    // Modes 0..8 with every neighbour there but maybe the above-right.
    for (int mode = 0; mode < 9; ++mode) {
      uint8_t mine[sizeof(area)], theirs[sizeof(area)];
      std::memcpy(mine, area, sizeof(area));
      std::memcpy(theirs, area, sizeof(area));
      uint8_t* dm = mine + 2 * kStride + 4;
      uint8_t* dt = theirs + 2 * kStride + 4;
      // Bit 4 of the mask stands for the above-right samples. Without them the predictors that
      // need them must repeat the last sample above the block, so both cases are drawn.
      H264_JM90_Intra4x4Prediction(dm, nullptr, mode, kStride, 1 | 2 | 8 | (top_right ? 4 : 0));
      // The main decoder takes the row above as its own pointer and is told only about the
      // above-right samples; other missing neighbours are separate entries of its table.
      main.pred4x4[mode](dt, kStride, dt - kStride, top_right ? kPredTopRight : 0);
      ASSERT_EQ(0, std::memcmp(mine, theirs, sizeof(area))) << "mode " << mode;
    }
    // DC with one side or none: the main decoder's DC variants.
    const struct { int avail, main_mode; } kDc[] = {{2, 9}, {1, 10}, {0, 11}};
    for (const auto& c : kDc) {
      uint8_t mine[sizeof(area)], theirs[sizeof(area)];
      std::memcpy(mine, area, sizeof(area));
      std::memcpy(theirs, area, sizeof(area));
      uint8_t* dm = mine + 2 * kStride + 4;
      uint8_t* dt = theirs + 2 * kStride + 4;
      // The legacy function stays at mode 2 and picks the DC variant from the mask, where the main
      // decoder has entries 9, 10 and 11.
      H264_JM90_Intra4x4Prediction(dm, nullptr, 2, kStride, c.avail);
      main.pred4x4[c.main_mode](dt, kStride, dt - kStride, 0);
      ASSERT_EQ(0, std::memcmp(mine, theirs, sizeof(area))) << "DC " << c.avail;
    }
  }
}

// ---- CAVLC residual blocks of an x264 stream ----

// NAL units of an Annex B stream, emulation prevention removed.
std::vector<Bytes> RbspUnits(const Bytes& s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      starts.push_back(i + 3);
      // With the loop's own increment this steps past the three start code bytes.
      i += 2;
    }
  }
  std::vector<Bytes> out;
  for (size_t k = 0; k < starts.size(); ++k) {
    // The unit ends where the next 00 00 01 begins. Zeros before that are dropped: they are the
    // extra byte of a four-byte start code or padding, since a NAL unit does not end in a zero
    // byte.
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
    while (end > starts[k] && s[end - 1] == 0) --end;
    Bytes rbsp;
    for (size_t i = starts[k]; i < end; ++i) {
      // Looks at the source bytes, not at the output, and not before the unit's start: 00 00 03 01
      // becomes 00 00 01.
      if (i >= starts[k] + 2 && s[i] == 3 && s[i - 1] == 0 && s[i - 2] == 0) continue;
      rbsp.push_back(s[i]);
    }
    out.push_back(rbsp);
  }
  return out;
}

// Walks the I slices of a baseline stream with the legacy library's
// readers and reads every residual block a second time with the main
// decoder's reader from the same position with the same nC.
class CavlcWalk {
 public:
  CavlcWalk(int mb_cols, int mb_rows)
      : legacy_(16 * mb_cols, 16 * mb_rows), mb_(std::make_unique<H264D_MB_CTX>()) {
    // The pointer borrows the decoder that legacy_ owns, so it must not outlive this object.
    d_ = static_cast<Decoder*>(legacy_.handle());
  }
  Decoder* d() { return d_; }
  int blocks() const { return blocks_; }
  int coefficients() const { return coefficients_; }

  // One block of at most max_coeff coefficients with nC from (a, b): the
  // legacy readers first, then the main decoder's.
  void Block(int max_coeff, int nc, int a, int b, int16_t* dst, int* count) {
    // The position is saved first because the legacy reader moves it; the second read starts from
    // here.
    const uint64_t at = d_->br.pos;
    ASSERT_TRUE(readCoeff4x4_CAVLC(d_, max_coeff, nc, dst, count)) << "block " << blocks_;
    H264D_BITSTREAM bs;
    H264D_UVLC_InitBitstream(&bs, d_->br.start, static_cast<int32_t>(d_->br.length),
                             static_cast<int32_t>(d_->br.length * 8));
    bs.pos = static_cast<uint32_t>(at);
    H264D_CAVLC_CTX ctx{&bs};
    // The main decoder works out nC itself from the counts left of (pos - 1) and above (pos - 8)
    // the first block. Only those two are set, with 64 for a missing neighbour. Counts 3 and 4
    // mean nC = (3 + 4 + 1) >> 1 = 4, and the legacy value passed as nc has to lead to the same
    // code table.
    std::memset(mb_->nnz_cache, 0, sizeof(mb_->nnz_cache));
    const int pos = H264D_NNZ_SCAN[0];
    mb_->nnz_cache[pos - 1] = static_cast<uint8_t>(a == kNnzUnavailable ? 64 : a);
    mb_->nnz_cache[pos - 8] = static_cast<uint8_t>(b == kNnzUnavailable ? 64 : b);
    int16_t theirs[16] = {};
    static constexpr uint8_t kRaster[4] = {0, 1, 2, 3};
    // A block of 15 has no DC, so its scan starts at the second zigzag position and leaves
    // coefficient 0 alone. Chroma DC is stored in plain order.
    const uint8_t* scan =
        max_coeff == 4 ? kRaster : (max_coeff == 15 ? kZigzag4x4T + 1 : kZigzag4x4T);
    ASSERT_EQ(H264D_CAVLC_ParseResidualBlock(&ctx, mb_.get(), scan, max_coeff, 0, theirs),
              H264D_OK);
    // Equal end positions show that both read the same code lengths; a difference would put every
    // later block out of step.
    ASSERT_EQ(bs.pos, d_->br.pos) << "block " << blocks_;
    // The stored count is compared for blocks of 15 and 16 coefficients only.
    ASSERT_EQ(mb_->nnz_cache[pos], max_coeff == 4 ? mb_->nnz_cache[pos] : *count);
    // Compares the zeros as well, so the caller must clear dst before each call.
    ASSERT_EQ(0, std::memcmp(theirs, dst, (max_coeff == 4 ? 4 : 16) * sizeof(int16_t)))
        << "block " << blocks_;
    ++blocks_;
    coefficients_ += *count;
  }

 private:
  LegacyDecoder legacy_;
  Decoder* d_;
  std::unique_ptr<H264D_MB_CTX> mb_;
  int blocks_ = 0;
  int coefficients_ = 0;
};

// Counts of the neighbours of luma block (r, c) / chroma block (r, c) of
// plane p, as the legacy prediction reads them.
void LumaNeighbours(const Decoder* d, int r, int c, int* a, int* b) {
  // A macroblock has 24 counts: 16 luma in raster order, then 4 for each chroma plane. Row 0 is
  // the current macroblock row and row 1 the one above. Block (1, 0) has its left neighbour at
  // cur[-24 + 7], the right column of the previous macroblock; block (0, c) looks at the bottom
  // row, above[12 + c].
  const uint8_t* cur = d->nnz_row[0] + 24 * d->mb_col;
  const uint8_t* above = d->nnz_row[1] + 24 * d->mb_col;
  *a = c > 0 ? cur[4 * r + c - 1] : cur[-24 + 4 * r + 3];
  *b = r > 0 ? cur[4 * (r - 1) + c] : above[12 + c];
}

void ChromaNeighbours(const Decoder* d, int p, int r, int c, int* a, int* b) {
  // The same scheme with 2x2 blocks: plane 1 starts at offset 20, and the neighbour across a
  // macroblock border is column 1 or row 1.
  const uint8_t* cur = d->nnz_row[0] + 24 * d->mb_col + 16 + 4 * p;
  const uint8_t* above = d->nnz_row[1] + 24 * d->mb_col + 16 + 4 * p;
  *a = c > 0 ? cur[2 * r + c - 1] : cur[-24 + 2 * r + 1];
  *b = r > 0 ? cur[2 * (r - 1) + c] : above[2 + c];
}

// One I macroblock of the standard CAVLC syntax; false at I_PCM (x264 does
// not make them at these rates).
void WalkMacroblock(CavlcWalk* walk) {
  Decoder* d = walk->d();
  BitReader* br = &d->br;
  uint8_t* counts = CurrentCounts(d);
  const uint32_t mb_type = H264_read_linfo(br);
  ASSERT_LT(mb_type, 25u);
  const bool i16 = mb_type > 0;
  // The prediction modes lie between mb_type and the coded block pattern, and nothing else here
  // reads them, so this call is needed to keep the bit position right.
  ASSERT_TRUE(H264_JM90_SetIntra4x4PredMode(d, i16 ? kMbIntra16x16 : kMbIntra4x4));
  int cbp;
  if (i16) {
    // An Intra 16x16 type carries its pattern: mb_type 18 gives 17 / 12 = 1, so luma 15, and (17 /
    // 4) % 3 = 1, so chroma 1, together 31.
    cbp = ((mb_type - 1) / 12 ? 15 : 0) | (((mb_type - 1) / 4) % 3) << 4;
  } else {
    cbp = H264_read_linfo_cbp(br, 0);
    ASSERT_GE(cbp, 0);
  }
  // mb_qp_delta is present only in these cases. Its value is dropped because the walk compares
  // levels before any scaling.
  if (cbp > 0 || i16) H264_read_linfo_signed(br);
  int16_t block[16];
  int count, a, b;
  if (i16) {
    std::fill(std::begin(block), std::end(block), 0);
    // The DC block uses the neighbours of luma block 0. Its count is not stored, as only the
    // counts of the 4x4 blocks serve later predictions.
    LumaNeighbours(d, 0, 0, &a, &b);
    walk->Block(16, luma_prednnz(d, 0, 0), a, b, block, &count);
  }
  for (int i = 0; i < 16; ++i) {
    // luma4x4BlkIdx order.
    const int r = 2 * (i >> 3) + ((i >> 1) & 1), c = 2 * ((i >> 2) & 1) + (i & 1);
    // Written before the test below, so a block without coded levels counts as 0 for its
    // neighbours. Each pattern bit covers the four blocks of one 8x8 quarter.
    counts[4 * r + c] = 0;
    if (!(cbp & (1 << (i >> 2)))) continue;
    std::fill(std::begin(block), std::end(block), 0);
    LumaNeighbours(d, r, c, &a, &b);
    walk->Block(i16 ? 15 : 16, luma_prednnz(d, r, c), a, b, block, &count);
    counts[4 * r + c] = static_cast<uint8_t>(count);
  }
  // Cleared even when no chroma AC follows, since later macroblocks read these counts.
  std::fill(counts + 16, counts + 24, 0);
  if (cbp >> 4) {
    for (int p = 0; p < 2; ++p) {
      std::fill(std::begin(block), std::end(block), 0);
      // Chroma DC has a code table of its own, chosen by nC = -1, so the neighbour counts do not
      // matter. Both planes' DC blocks come before any AC block.
      walk->Block(4, -1, 0, 0, block, &count);
    }
  }
  // Chroma pattern 1 means DC only and 2 means DC and AC.
  if (cbp >> 4 == 2) {
    for (int p = 0; p < 2; ++p) {
      for (int k = 0; k < 4; ++k) {
        std::fill(std::begin(block), std::end(block), 0);
        ChromaNeighbours(d, p, k >> 1, k & 1, &a, &b);
        walk->Block(15, chroma_prednnz(d, p, k >> 1, k & 1), a, b, block, &count);
        counts[16 + 4 * p + k] = static_cast<uint8_t>(count);
      }
    }
  }
}

TEST(LegacyCrossCheck, CavlcReadersMatchTheMainDecoderOnAnX264Stream) {
  QV_REQUIRE_PROGRAM("x264");
  constexpr int kWidth = 96, kHeight = 64, kFrames = 3;
  qv::acodec::testing::TempDir dir;
  // Texture with detail at every scale, so that coefficients of every size
  // and count (escapes included at the low QP) appear.
  std::mt19937 rng(5);
  Bytes yuv;
  for (int f = 0; f < kFrames; ++f) {
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        // The remainder is taken before the exclusive or, which flips bit 6 in every other 8x8
        // square: x = 8, y = 0, f = 0 gives 56 ^ 0x40 = 120.
        const int v = (x * 7 + y * 3 + f * 11) % 256 ^ ((x / 8 + y / 8) % 2 ? 0x40 : 0);
        yuv.push_back(static_cast<uint8_t>(rng() % 4 == 0 ? rng() : v));
      }
    }
    // Both chroma planes at once, a quarter of the luma size each, as pure noise.
    for (int i = 0; i < kWidth * kHeight / 2; ++i) yuv.push_back(static_cast<uint8_t>(rng()));
  }
  qv::acodec::testing::WriteBytes(dir.File("in.yuv"), yuv);
  int blocks = 0, coefficients = 0;
  for (int qp : {8, 26, 40}) {
    const std::string out = dir.File("intra" + std::to_string(qp) + ".264");
    ASSERT_EQ(
        qv::acodec::testing::RunCommand(
            "x264 --quiet --profile baseline --no-cabac --keyint 1 --qp " + std::to_string(qp) +
            " --input-res " + std::to_string(kWidth) + "x" + std::to_string(kHeight) +
            " --frames " + std::to_string(kFrames) + " -o " + out + " " + dir.File("in.yuv")),
        0);
    // These live outside the loop because the slice headers need what the parameter sets before
    // them said.
    int log2_frame_num = 4, poc_type = 0, log2_poc = 4;
    bool deblock_present = false, bottom_poc = false;
    int slices = 0;
    for (const Bytes& unit : RbspUnits(qv::acodec::testing::ReadBytes(out))) {
      const int type = unit[0] & 31;
      // A new walk for every unit, so its totals are those of one slice when they are added up
      // below.
      CavlcWalk walk(kWidth / 16, kHeight / 16);
      BitReader br;
      br.Init(unit.data() + 1, static_cast<uint32_t>(unit.size() - 1));
      if (type == 7) {
        // profile_idc, the constraint flags and level_idc. A baseline SPS goes straight from its
        // id to the frame number size, with no chroma format fields.
        read_n_bits(&br, 24);
        H264_read_linfo(&br);
        log2_frame_num = static_cast<int>(H264_read_linfo(&br)) + 4;
        poc_type = static_cast<int>(H264_read_linfo(&br));
        if (poc_type == 0) log2_poc = static_cast<int>(H264_read_linfo(&br)) + 4;
        // Type 1 would put further fields into the slice header that are not read here.
        ASSERT_NE(poc_type, 1);
      } else if (type == 8) {
        H264_read_linfo(&br);
        H264_read_linfo(&br);
        ASSERT_EQ(read_n_bits(&br, 1), 0u);  // CAVLC
        bottom_poc = read_n_bits(&br, 1) != 0;
        ASSERT_EQ(H264_read_linfo(&br), 0u);  // one slice group
        H264_read_linfo(&br);
        H264_read_linfo(&br);
        // The weighted prediction fields, then the two initial quantisers and the chroma offset.
        // They are read only to reach the deblocking flag, which decides the slice header's
        // layout.
        read_n_bits(&br, 3);
        H264_read_linfo_signed(&br);
        H264_read_linfo_signed(&br);
        H264_read_linfo_signed(&br);
        deblock_present = read_n_bits(&br, 1) != 0;
      } else if (type == 5) {
        Decoder* d = walk.d();
        d->br = br;
        ASSERT_EQ(H264_read_linfo(&d->br), 0u);  // first_mb_in_slice
        // Slice types 2 and 7 both mean I.
        ASSERT_EQ(H264_read_linfo(&d->br) % 5, 2u);
        H264_read_linfo(&d->br);
        read_n_bits(&d->br, log2_frame_num);
        H264_read_linfo(&d->br);  // idr_pic_id
        if (poc_type == 0) {
          read_n_bits(&d->br, log2_poc);
          if (bottom_poc) H264_read_linfo_signed(&d->br);
        }
        read_n_bits(&d->br, 2);  // no_output_of_prior_pics, long_term_reference
        H264_read_linfo_signed(&d->br);
        // The two filter offsets are absent when the filter is switched off by the value 1.
        if (deblock_present && H264_read_linfo(&d->br) != 1) {
          H264_read_linfo_signed(&d->br);
          H264_read_linfo_signed(&d->br);
        }
        // The count rows as the macroblock loop keeps them.
        std::swap(d->nnz_row[0], d->nnz_row[1]);
        std::memset(d->nnz_row[0], kNnzUnavailable, 24 * d->mb_cols);
        for (d->mb_row = 0; d->mb_row < d->mb_rows; ++d->mb_row) {
          std::swap(d->nnz_row[0], d->nnz_row[1]);
          std::memset(d->nnz_row[0], 0, 24 * d->mb_cols);
          for (d->mb_col = 0; d->mb_col < d->mb_cols; ++d->mb_col) {
            WalkMacroblock(&walk);
            // A failed ASSERT leaves only the function it stands in, so the test has to stop here
            // itself.
            if (HasFatalFailure()) return;
          }
        }
        // The slice ends with its stop bit: every element was read.
        ASSERT_EQ(d->br.Read(1), 1u);
        ASSERT_LE(d->br.pos, static_cast<uint64_t>(d->br.length) * 8);
        blocks += walk.blocks();
        coefficients += walk.coefficients();
        ++slices;
      }
    }
    EXPECT_EQ(slices, kFrames) << "qp " << qp;
  }
  // The 24 macroblocks of 3 frames at 3 quantisers have at most 27 blocks each (1 + 16 + 2 + 8),
  // 5832 in all. The limits keep the test from passing on nearly empty pictures.
  EXPECT_GT(blocks, 3000);
  EXPECT_GT(coefficients, 10000);
}

}  // namespace
}  // namespace h264legacy_test
