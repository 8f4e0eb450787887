// A macroblock's CABAC residual in one call, against bins written from the
// standard's residual syntax and tables (h264_cabac_encoder.h):
// coded_block_flag contexts from the neighbouring blocks (left and upper
// macroblocks' edges, earlier blocks of this one), significance and last
// flags by scan position (frame and field contexts, the 8x8 tables), levels
// with their ones and above-one counts, the Exp-Golomb suffix of large
// levels and the signs; the coefficients land by the frame or field scan,
// the counts in the count cache. Field pictures of such macroblocks are
// judged by ffmpeg in h264dec_cabac_field_oracle_test.cc.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cabac_engine.h"
#include "ecd.h"
#include "h264_cabac_encoder.h"
#include "h264d_tables.h"
#include "h264d_types.h"
#include "residual.h"

namespace qv::h264test {
namespace {

// Scans as raster positions (y * width + x) by scan index.
constexpr int kZigzag4x4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
constexpr int kField4x4[16] = {0, 4, 1, 8, 12, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};

std::array<int, 64> Zigzag8x8() {
  std::array<int, 64> out{};
  int i = 0;
  for (int d = 0; d < 15; ++d) {
    const int lo = d < 8 ? 0 : d - 7, hi = d < 8 ? d : 7;
    for (int k = 0; k <= hi - lo; ++k) {
      const int x = d % 2 ? hi - k : lo + k;  // odd diagonals run down-left
      out[i++] = (d - x) * 8 + x;
    }
  }
  return out;
}

// A macroblock's residual: coefficients by block in raster order, which
// neighbouring blocks (left and upper macroblocks' edge blocks) are coded.
struct Macroblock {
  uint16_t type = 0;
  int cbp = 0;
  bool field = false;
  std::array<int, 16> dc_luma{};
  std::array<std::array<int, 64>, 16> luma{};  // 4x4 blocks by index, or 8x8 blocks 0-3
  std::array<std::array<int, 4>, 2> dc_chroma{};
  std::array<std::array<int, 16>, 8> chroma{};  // Cb 0-3, Cr 4-7
  // Edge blocks of the neighbours: [row or column], chroma [plane][row or column].
  std::array<bool, 4> left{}, top{};
  std::array<std::array<bool, 2>, 2> chroma_left{}, chroma_top{};
  std::array<bool, 3> dc_left{}, dc_top{};  // luma, Cb, Cr
};

// Position of 4x4 luma block b (in 8x8 quadrant order) in 4x4 units.
int BlockX(int b) { return 2 * ((b >> 2) & 1) + (b & 1); }
int BlockY(int b) { return 2 * (b >> 3) + ((b >> 1) & 1); }

int Count(const int* c, int n) {
  int k = 0;
  for (int i = 0; i < n; ++i) k += c[i] != 0;
  return k;
}

std::vector<int> Scanned(const int* raster, const int* scan, int first, int n) {
  std::vector<int> c;
  for (int i = first; i < first + n; ++i) c.push_back(raster[scan[i]]);
  return c;
}

std::array<int, 64> Scan8x8(bool field) {
  if (!field) return Zigzag8x8();
  std::array<int, 64> out{};
  for (int i = 0; i < 64; ++i) out[i] = h264d_tables::kField8x8Raster[i];
  return out;
}

// The bins of mb's residual in syntax order, then decisions `after` and the
// end of the slice.
std::vector<uint8_t> Write(const Macroblock& mb, const std::vector<std::pair<int, int>>& after) {
  CabacEncoder enc(kSliceI, 26);
  ResidualWriter w(&enc, mb.field);
  const int* scan4 = mb.field ? kField4x4 : kZigzag4x4;
  const std::array<int, 64> scan8 = Scan8x8(mb.field);
  // coded_block_flag of this macroblock's 4x4 luma blocks [y][x] and chroma
  // blocks [plane][y][x] written so far; the neighbours' edge blocks beyond.
  bool coded[4][4] = {}, chroma_coded[2][2][2] = {};
  auto luma_inc = [&](int x, int y) {
    const bool a = x > 0 ? coded[y][x - 1] : mb.left[y];
    const bool b = y > 0 ? coded[y - 1][x] : mb.top[x];
    return a + 2 * b;
  };
  if (mb.type == MBT_I16x16) {
    w.Block(kLumaDc, mb.dc_left[0] + 2 * mb.dc_top[0], Scanned(mb.dc_luma.data(), scan4, 0, 16));
    if (mb.cbp & 15) {
      for (int b = 0; b < 16; ++b) {
        const int x = BlockX(b), y = BlockY(b);
        const std::vector<int> c = Scanned(mb.luma[b].data(), scan4, 1, 15);
        w.Block(kLumaAc, luma_inc(x, y), c);
        coded[y][x] = Count(c.data(), 15) > 0;
      }
    }
  } else if (mb.type & MBT_T8x8) {
    for (int k = 0; k < 4; ++k) {
      if (!(mb.cbp & (1 << k))) continue;
      w.Block(kLuma8x8, 0, Scanned(mb.luma[k].data(), scan8.data(), 0, 64));
    }
  } else {
    for (int b = 0; b < 16; ++b) {
      if (!(mb.cbp & (1 << (b >> 2)))) continue;
      const int x = BlockX(b), y = BlockY(b);
      const std::vector<int> c = Scanned(mb.luma[b].data(), scan4, 0, 16);
      w.Block(kLuma4x4, luma_inc(x, y), c);
      coded[y][x] = Count(c.data(), 16) > 0;
    }
  }
  const int chroma = mb.cbp >> 4;
  if (chroma != 0) {
    for (int p = 0; p < 2; ++p) {
      const std::vector<int> c(mb.dc_chroma[p].begin(), mb.dc_chroma[p].end());
      w.Block(kChromaDc, mb.dc_left[1 + p] + 2 * mb.dc_top[1 + p], c);
    }
  }
  if (chroma == 2) {
    for (int p = 0; p < 2; ++p) {
      for (int b = 0; b < 4; ++b) {
        const int x = b & 1, y = b >> 1;
        const bool a = x > 0 ? chroma_coded[p][y][x - 1] : mb.chroma_left[p][y];
        const bool t = y > 0 ? chroma_coded[p][y - 1][x] : mb.chroma_top[p][x];
        const std::vector<int> c = Scanned(mb.chroma[4 * p + b].data(), scan4, 1, 15);
        w.Block(kChromaAc, a + 2 * t, c);
        chroma_coded[p][y][x] = Count(c.data(), 15) > 0;
      }
    }
  }
  for (const auto& [ctx, bin] : after) enc.Decision(ctx, bin);
  enc.Terminate(1);
  return enc.Bytes();
}

// Coefficients of a block in scan order: none, sparse small ones, dense
// ones up to the last position, or a few large ones.
std::vector<int> RandomLevels(int n, std::mt19937* rng, bool nonzero) {
  std::vector<int> c(n, 0);
  const int style = (*rng)() % 4;
  for (int i = 0; i < n; ++i) {
    int v = 0;
    if (style == 1 && (*rng)() % 5 == 0) v = 1 + ((*rng)() % 4 == 0 ? (*rng)() % 4 : 0);
    if (style == 2 && (*rng)() % 5 != 0) v = 1 + (*rng)() % 20;
    if (style == 3 && (*rng)() % 6 == 0) v = 14 + (*rng)() % 3000;
    c[i] = (*rng)() % 2 ? -v : v;
  }
  if (nonzero && Count(c.data(), n) == 0) c[(*rng)() % n] = 1;
  return c;
}

void Place(const std::vector<int>& c, const int* scan, int first, int* raster) {
  for (size_t i = 0; i < c.size(); ++i) raster[scan[first + i]] = c[i];
}

Macroblock RandomMacroblock(uint16_t type, int cbp, bool field, std::mt19937* rng) {
  Macroblock mb;
  mb.type = type;
  mb.cbp = cbp;
  mb.field = field;
  const int* scan4 = field ? kField4x4 : kZigzag4x4;
  const std::array<int, 64> scan8 = Scan8x8(field);
  Place(RandomLevels(16, rng, false), scan4, 0, mb.dc_luma.data());
  for (int b = 0; b < 16; ++b) {
    if (type == MBT_I16x16) {
      Place(RandomLevels(15, rng, false), scan4, 1, mb.luma[b].data());
    } else if (type & MBT_T8x8) {
      if (b < 4) Place(RandomLevels(64, rng, true), scan8.data(), 0, mb.luma[b].data());
    } else {
      Place(RandomLevels(16, rng, false), scan4, 0, mb.luma[b].data());
    }
  }
  for (int p = 0; p < 2; ++p) {
    const std::vector<int> dc = RandomLevels(4, rng, false);
    std::copy(dc.begin(), dc.end(), mb.dc_chroma[p].begin());
  }
  for (int b = 0; b < 8; ++b) Place(RandomLevels(15, rng, false), scan4, 1, mb.chroma[b].data());
  for (int i = 0; i < 4; ++i) {
    mb.left[i] = (*rng)() % 2;
    mb.top[i] = (*rng)() % 2;
  }
  for (int p = 0; p < 2; ++p) {
    for (int i = 0; i < 2; ++i) {
      mb.chroma_left[p][i] = (*rng)() % 2;
      mb.chroma_top[p][i] = (*rng)() % 2;
    }
  }
  for (int i = 0; i < 3; ++i) {
    mb.dc_left[i] = (*rng)() % 2;
    mb.dc_top[i] = (*rng)() % 2;
  }
  return mb;
}

// The residual arrays hold each block transposed (column after column).
int T4(int raster) { return (raster % 4) * 4 + raster / 4; }
int T8(int raster) { return (raster % 8) * 8 + raster / 8; }

// Count-cache positions of the blocks at (x, y): luma, Cb, Cr; the
// neighbours' edge blocks sit left of and above them.
int LumaAt(int x, int y) { return 12 + x + 8 * y; }
int ChromaAt(int p, int x, int y) { return (p ? 66 : 48) + x + 8 * y; }

void Check(const Macroblock& mb, const std::string& what) {
  const std::vector<std::pair<int, int>> after = {{60, 1}, {105, 0}, {227, 1}, {402, 1}, {62, 0}};
  const std::vector<uint8_t> bytes = Write(mb, after);
  std::unique_ptr<H264D_CABAC_CTX> c(new H264D_CABAC_CTX());
  ASSERT_EQ(H264D_CABAC_init_decoder(c.get(), bytes.data(), static_cast<int32_t>(bytes.size())), 1);
  H264D_CABAC_init_states(c.get(), kSliceI, 26, 0);
  c->field = mb.field;
  H264D_MB_CTX m{};
  m.types[0] = mb.type;
  m.cbp = static_cast<uint16_t>(mb.cbp);
  m.field = mb.field;
  for (int i = 0; i < 3; ++i) {
    m.cbp_left |= static_cast<uint16_t>(mb.dc_left[i] << (6 + i));
    m.cbp_top |= static_cast<uint16_t>(mb.dc_top[i] << (6 + i));
  }
  // Neighbours' counts: any non-zero count marks a coded block.
  for (int i = 0; i < 4; ++i) {
    m.nnz_cache[LumaAt(0, i) - 1] = mb.left[i] ? 3 : 0;
    m.nnz_cache[LumaAt(i, 0) - 8] = mb.top[i] ? 5 : 0;
  }
  for (int p = 0; p < 2; ++p) {
    for (int i = 0; i < 2; ++i) {
      m.nnz_cache[ChromaAt(p, 0, i) - 1] = mb.chroma_left[p][i] ? 2 : 0;
      m.nnz_cache[ChromaAt(p, i, 0) - 8] = mb.chroma_top[p][i] ? 7 : 0;
    }
  }
  std::unique_ptr<H264D_QT_CTX> qt(new H264D_QT_CTX());
  ASSERT_EQ(H264D_CABAC_ParseResidual(c.get(), &m, qt.get()), 1) << what;

  const bool i16 = mb.type == MBT_I16x16, t8 = (mb.type & MBT_T8x8) != 0;
  const int chroma = mb.cbp >> 4;
  if (i16) {
    for (int p = 0; p < 16; ++p)
      ASSERT_EQ(qt->dc_luma[T4(p)], mb.dc_luma[p]) << what << " DC " << p;
    EXPECT_EQ((m.cbp >> 6) & 1, Count(mb.dc_luma.data(), 16) > 0) << what;
  }
  for (int b = 0; b < 16; ++b) {
    const int x = BlockX(b), y = BlockY(b);
    const bool sent = i16 ? (mb.cbp & 15) != 0 : (mb.cbp >> (t8 ? b : b >> 2)) & 1;
    if (t8) {
      if (b >= 4) continue;
      for (int p = 0; p < 64; ++p) {
        ASSERT_EQ(qt->coef_luma[64 * b + T8(p)], sent ? mb.luma[b][p] : 0)
            << what << " 8x8 " << b << " at " << p;
      }
      const int n = sent ? Count(mb.luma[b].data(), 64) : 0;
      const int at = LumaAt(2 * (b & 1), 2 * (b >> 1));
      for (int d : {0, 1, 8, 9}) EXPECT_EQ(m.nnz_cache[at + d], n) << what << " 8x8 " << b;
      continue;
    }
    for (int p = 0; p < 16; ++p) {
      ASSERT_EQ(qt->coef_luma[16 * b + T4(p)], sent ? mb.luma[b][p] : 0)
          << what << " block " << b << " at " << p;
    }
    EXPECT_EQ(m.nnz_cache[LumaAt(x, y)], sent ? Count(mb.luma[b].data(), 16) : 0)
        << what << " block " << b;
  }
  for (int p = 0; p < 2; ++p) {
    const int16_t* dc = p ? qt->dc_cr : qt->dc_cb;
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(dc[i], chroma ? mb.dc_chroma[p][i] : 0) << what << " chroma DC " << p;
    }
    if (chroma) {
      EXPECT_EQ((m.cbp >> (7 + p)) & 1, Count(mb.dc_chroma[p].data(), 4) > 0) << what;
    }
    for (int b = 0; b < 4; ++b) {
      const std::array<int, 16>& want = mb.chroma[4 * p + b];
      for (int i = 0; i < 16; ++i) {
        ASSERT_EQ(qt->coef_chroma[16 * (4 * p + b) + T4(i)], chroma == 2 ? want[i] : 0)
            << what << " chroma " << p << " block " << b << " at " << i;
      }
      EXPECT_EQ(m.nnz_cache[ChromaAt(p, b & 1, b >> 1)], chroma == 2 ? Count(want.data(), 16) : 0)
          << what << " chroma " << p << " block " << b;
    }
  }
  // The engine stops right after the residual's last bin.
  CabacEngine<> e(c.get());
  for (const auto& [ctx, bin] : after) EXPECT_EQ(e.Decision(&c->states[ctx]), bin) << what;
  EXPECT_EQ(e.Terminate(), 1) << what;
}

TEST(H264DecCabacResidual, MacroblocksReadAsTheSyntaxWroteThem) {
  struct Case {
    const char* what;
    uint16_t type;
    int cbp;
    bool field;
  };
  const Case cases[] = {
      {"4x4, every block and chroma AC", MBT_INxN, 0x2F, false},
      {"4x4, 8x8 blocks 0 and 3, chroma DC only", MBT_INxN, 0x19, false},
      {"4x4, field scan and contexts", MBT_INxN, 0x2F, true},
      {"16x16 with AC, chroma AC", MBT_I16x16, 0x2F, false},
      {"16x16, DC only, no chroma", MBT_I16x16, 0x00, false},
      {"16x16 field, chroma DC", MBT_I16x16, 0x1F, true},
      {"8x8 transform, blocks 1 and 2, chroma AC", MBT_INxN | MBT_T8x8, 0x26, false},
      {"8x8 transform, field, every block", MBT_INxN | MBT_T8x8, 0x2F, true},
      {"4x4, luma none, chroma AC", MBT_INxN, 0x20, false},
  };
  for (const Case& k : cases) {
    for (uint32_t seed = 1; seed <= 40; ++seed) {
      std::mt19937 rng(seed);
      const Macroblock mb = RandomMacroblock(k.type, k.cbp, k.field, &rng);
      Check(mb, std::string(k.what) + ", seed " + std::to_string(seed));
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace qv::h264test
