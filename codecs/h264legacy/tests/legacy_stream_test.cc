// Writer streams whose pictures are known without the decoder: flat and
// DC-offset intra pictures, predictions of known edges, copies and shifts
// of references, averages, direct vectors and made-up second fields.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "legacy_test_util.h"

namespace h264legacy_test {
namespace {

Mb Intra16(int mode, int16_t dc = 0) {
  Mb mb;
  mb.kind = Mb::kIntra16x16;
  mb.i16 = mode;
  if (dc != 0) {
    mb.cbp = 15;
    for (int b = 0; b < 16; ++b) mb.coef[16 * b] = dc;
  }
  return mb;
}

Picture IPicture(const Writer& w, const Mb& mb, uint32_t flags = 0) {
  Picture p;
  p.type = kI;
  p.flags = flags;
  p.mbs[0] = AllMbs(w, mb);
  return p;
}

TEST(LegacyStream, FlatAndDcOffsetIntraPictures) {
  Writer w(64, 48, false);
  LegacyDecoder dec(64, 48);
  ASSERT_TRUE(dec.ok());
  ASSERT_EQ(dec.Decode(w.Frame(IPicture(w, Intra16(0))), H264_BLOCK_I), H264_OK);
  const OutPicture& o = dec.out(0);
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 64; ++x) ASSERT_EQ(o.Y(x, y), 128) << x << "," << y;
  }
  for (int y = 0; y < 24; ++y) {
    for (int x = 0; x < 32; ++x) ASSERT_EQ(o.U(x, y), 128);
  }
  // Level 256 in every 4x4 block of intra 16x16 (levels enter unscaled):
  // (256 + 32) >> 6 = 4 over a DC prediction of the neighbours.
  ASSERT_EQ(dec.Decode(w.Frame(IPicture(w, Intra16(0, 256))), H264_BLOCK_I), H264_OK);
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 64; ++x) {
      ASSERT_EQ(o.Y(x, y), 128 + 4 * (1 + x / 16 + y / 16)) << x << "," << y;
    }
  }
  EXPECT_TRUE(o.GuardsIntact());
}

// An I picture of intra 4x4 DC blocks with random residual: texture for the
// references of the inter tests (its samples are read back, not predicted).
Picture TexturedI(const Writer& w, uint32_t seed, uint32_t flags = 0) {
  std::mt19937 rng(seed);
  Picture p;
  p.type = kI;
  p.flags = flags;
  p.qp = 20;
  for (int f = 0; f < 2; ++f) {
    for (int i = 0; i < w.mbs(); ++i) {
      Mb mb;
      mb.kind = Mb::kIntra4x4;
      mb.cbp = 15;
      for (int b = 0; b < 16; ++b) {
        mb.coef[16 * b] = static_cast<int16_t>(static_cast<int>(rng() % 9) - 4);
        mb.coef[16 * b + 4] = static_cast<int16_t>(static_cast<int>(rng() % 5) - 2);
        mb.coef[16 * b + 1] = static_cast<int16_t>(static_cast<int>(rng() % 5) - 2);
      }
      p.mbs[f].push_back(mb);
    }
  }
  return p;
}

Mb Inter(int vx, int vy) {
  Mb mb;
  mb.kind = Mb::kInter;
  mb.mv[0][0] = vx;
  mb.mv[0][1] = vy;
  return mb;
}

Picture PPicture(const Writer& w, const Mb& mb, uint32_t flags = 0) {
  Picture p;
  p.type = kP;
  p.flags = flags;
  p.mbs[0] = AllMbs(w, mb);
  p.mbs[1] = p.mbs[0];
  return p;
}

// A plane sample with the border replicated.
struct Plane {
  const uint8_t* data;
  int w, h;
  int at(int x, int y) const {
    return data[static_cast<size_t>(std::clamp(y, 0, h - 1)) * w + std::clamp(x, 0, w - 1)];
  }
};

// Expected luma of a whole-picture vector with the two-tap filter (even
// components; the 13.173 clamp per macroblock).
std::vector<uint8_t> TwoTapShift(const OutPicture& ref, int vx, int vy) {
  const Plane p{ref.y, ref.width, ref.height};
  std::vector<uint8_t> out(static_cast<size_t>(ref.width) * ref.height);
  for (int y = 0; y < ref.height; ++y) {
    for (int x = 0; x < ref.width; ++x) {
      const int mx = x & ~15, my = y & ~15;
      const int X = std::clamp(4 * mx + vx, -126, 4 * ref.width + 62) - 4 * mx;
      const int Y = std::clamp(4 * my + vy, -126, 4 * ref.height + 62) - 4 * my;
      const int ix = x + (X >> 2), iy = y + (Y >> 2);
      const bool hx = X & 2, hy = Y & 2;
      auto h = [&](int yy) { return hx ? (p.at(ix, yy) + p.at(ix + 1, yy) + 1) >> 1 : p.at(ix, yy); };
      out[static_cast<size_t>(y) * ref.width + x] =
          static_cast<uint8_t>(hy ? (h(iy) + h(iy + 1) + 1) >> 1 : h(iy));
    }
  }
  return out;
}

TEST(LegacyStream, PSkipCopiesTheNewestReference) {
  Writer w(64, 48, false);
  LegacyDecoder dec(64, 48);
  ASSERT_EQ(dec.Decode(w.Frame(TexturedI(w, 1)), H264_BLOCK_I), H264_OK);
  const std::vector<uint8_t> ref = dec.out(0).All();
  // One skip run over the whole picture, deblocked with the compact filter:
  // no strength anywhere, so nothing changes.
  Picture p = PPicture(w, Mb{});
  p.deblock = 0;
  dec.out(0).Reset(64, 48, 0x11);
  ASSERT_EQ(dec.Decode(w.Frame(p), H264_BLOCK_P), H264_OK);
  EXPECT_EQ(dec.out(0).All(), ref);
}

TEST(LegacyStream, IntegerAndHalfSampleVectorsShiftTheReference) {
  Writer w(64, 48, false);
  const struct {
    int vx, vy;
  } kCases[] = {{0, 0}, {8, 4}, {-12, 0}, {2, 0}, {0, 2}, {6, -10}, {-400, -400}, {400, 300}};
  for (const auto& c : kCases) {
    LegacyDecoder dec(64, 48);
    ASSERT_EQ(dec.Decode(w.Frame(TexturedI(w, 2)), H264_BLOCK_I), H264_OK);
    const OutPicture ref = dec.out(0).Clone();
    ASSERT_GT(std::set<uint8_t>(ref.y, ref.y + 64 * 48).size(), 40u);  // texture, not a flat area
    // Every macroblock wants (vx, vy); the writer codes each difference
    // against the decoder's prediction, clamped as the decoder clamps.
    const Picture p = PPicture(w, Inter(c.vx, c.vy));
    ASSERT_EQ(dec.Decode(w.Frame(p), H264_BLOCK_P), H264_OK) << c.vx << "," << c.vy;
    EXPECT_EQ(dec.out(0).Luma(), TwoTapShift(ref, c.vx, c.vy)) << c.vx << "," << c.vy;
  }
}

// A P picture of textured intra 4x4 macroblocks.
Picture TexturedP(const Writer& w, uint32_t seed) {
  Picture p = TexturedI(w, seed);
  p.type = kP;
  return p;
}

Mb Bi(int fx, int fy, int bx, int by) {
  Mb mb;
  mb.kind = Mb::kInter;
  mb.dir = 2;
  mb.mv[0][0] = fx;
  mb.mv[0][1] = fy;
  mb.mv[1][0] = bx;
  mb.mv[1][1] = by;
  return mb;
}

Picture BPicture(const Writer& w, const Mb& mb) {
  Picture p;
  p.type = kB;
  p.mbs[0] = AllMbs(w, mb);
  return p;
}

std::vector<uint8_t> Average(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  std::vector<uint8_t> out(a.size());
  for (size_t i = 0; i < a.size(); ++i) out[i] = static_cast<uint8_t>((a[i] + b[i] + 1) >> 1);
  return out;
}

TEST(LegacyStream, BiPredictionIsTheRoundedAverage) {
  Writer w(64, 48, false);
  LegacyDecoder dec(64, 48);
  ASSERT_EQ(dec.Decode(w.Frame(TexturedI(w, 3)), H264_BLOCK_I), H264_OK);
  const OutPicture older = dec.out(0).Clone();
  int32_t count = 0;
  ASSERT_EQ(dec.Decode(w.Block({TexturedP(w, 4), BPicture(w, Bi(0, 0, 0, 0))}), H264_BLOCK_ONE_B,
                       &count),
            H264_OK);
  EXPECT_EQ(count, 2);
  // The anchor goes behind the B picture in display order.
  EXPECT_EQ(dec.out(0).All(), Average(older.All(), dec.out(1).All()));
  EXPECT_NE(dec.out(1).All(), older.All());
}

TEST(LegacyStream, DirectVectorsScaleTheColocatedVector) {
  Writer w(64, 48, false);
  LegacyDecoder dec(64, 48);
  ASSERT_EQ(dec.Decode(w.Frame(TexturedI(w, 5)), H264_BLOCK_I), H264_OK);
  const OutPicture i_pic = dec.out(0).Clone();
  // col = (12, -24), two B pictures: dist 3, forward n col / 3, backward
  // (n - 3) col / 3; the second B is a direct macroblock with (zero)
  // residual rather than a skipped one.
  Mb direct;
  direct.kind = Mb::kDirect;
  const Bytes block = w.Block({PPicture(w, Inter(12, -24)), BPicture(w, Mb{}), BPicture(w, direct)});
  ASSERT_EQ(dec.Decode(block, H264_BLOCK_TWO_B), H264_OK);
  const OutPicture& p_pic = dec.out(2);
  EXPECT_EQ(p_pic.Luma(), TwoTapShift(i_pic, 12, -24));
  for (int n = 1; n <= 2; ++n) {
    const std::vector<uint8_t> fwd = TwoTapShift(i_pic, 12 * n / 3, -24 * n / 3);
    const std::vector<uint8_t> bwd = TwoTapShift(p_pic, 12 * (n - 3) / 3, -24 * (n - 3) / 3);
    EXPECT_EQ(dec.out(n - 1).Luma(), Average(fwd, bwd)) << "B picture " << n;
  }
}

TEST(LegacyStream, MissingSecondFieldIsTheLineAverage) {
  Writer w(64, 352, true);
  LegacyDecoder dec(64, 352, true);
  ASSERT_TRUE(dec.ok());
  Picture one = TexturedI(w, 6, 0x80);
  ASSERT_EQ(dec.Decode(w.Frame(one), H264_BLOCK_I), H264_OK);
  const OutPicture& o = dec.out(0);
  const int H = 176;
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < 64; ++x) {
      const int want = y + 1 < H ? (o.Y(x, y) + o.Y(x, y + 1) + 1) >> 1 : o.Y(x, y);
      ASSERT_EQ(o.Y(x, H + y), want) << x << "," << y;
    }
  }
  for (int y = 0; y < H / 2; ++y) {
    for (int x = 0; x < 32; ++x) {
      const int want = y + 1 < H / 2 ? (o.U(x, y) + o.U(x, y + 1) + 1) >> 1 : o.U(x, y);
      ASSERT_EQ(o.U(x, H / 2 + y), want);
    }
  }
  // The next I picture codes both fields again.
  const Picture both = TexturedI(w, 7);
  ASSERT_EQ(dec.Decode(w.Frame(both), H264_BLOCK_I), H264_OK);
  bool averaged = true;
  for (int x = 0; x < 64 && averaged; ++x) {
    averaged = o.Y(x, H) == ((o.Y(x, 0) + o.Y(x, 1) + 1) >> 1);
  }
  EXPECT_FALSE(averaged);
}

TEST(LegacyStream, WatermarkPayloadComesBack) {
  Writer w(64, 48, false);
  LegacyDecoder dec(64, 48);
  ASSERT_EQ(H264_SetDetectWatermark(dec.handle(), 1), H264_OK);
  const std::string payload = "legacy69";
  Bytes block = {'Z', 'W', 'M', 'I', static_cast<uint8_t>(payload.size()), 0};
  block.insert(block.end(), payload.begin(), payload.end());
  block.resize((block.size() + 3) & ~size_t{3}, 0);
  Picture p = IPicture(w, Intra16(0));
  for (size_t i = 0; i < block.size() / 4; ++i) SetParityBytes(&p.mbs[0][i], &block[4 * i]);
  ASSERT_EQ(dec.Decode(w.Frame(p), H264_BLOCK_I), H264_OK);
  uint8_t* out = nullptr;
  ASSERT_EQ(H264_GetWatermark(dec.handle(), &out), static_cast<int32_t>(payload.size()));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), payload.size()), payload);
  // B pictures and macroblocks without chroma AC add nothing: a block of an
  // anchor without chroma and a B picture full of parity bytes leaves the
  // buffer empty.
  Picture b = BPicture(w, Bi(0, 0, 0, 0));
  for (Mb& mb : b.mbs[0]) SetParityBytes(&mb, &block[0]);
  ASSERT_EQ(dec.Decode(w.Block({PPicture(w, Mb{}), b}), H264_BLOCK_ONE_B), H264_OK);
  EXPECT_EQ(H264_GetWatermark(dec.handle(), &out), 0);
}

TEST(LegacyStream, RestoredReferenceImageDecodesTheSameP) {
  Writer w(64, 48, false);
  LegacyDecoder a(64, 48), b(64, 48);
  const Picture p = PPicture(w, Inter(6, -2));
  ASSERT_EQ(a.Decode(w.Frame(TexturedI(w, 8)), H264_BLOCK_I), H264_OK);
  int32_t size = 0;
  ASSERT_EQ(H264_GetRefImageSize(a.handle(), &size), H264_OK);
  EXPECT_EQ(size, (48 + 64) * (3 * 64 + 192) / 2 + 64);
  std::vector<uint8_t> image(size);
  ASSERT_EQ(H264_SaveRefImage(a.handle(), image.data()), H264_OK);
  ASSERT_EQ(a.Decode(w.Frame(p), H264_BLOCK_P), H264_OK);
  const std::vector<uint8_t> want = a.out(0).All();
  // Another decoder with another reference, then the saved one restored.
  ASSERT_EQ(b.Decode(w.Frame(TexturedI(w, 9)), H264_BLOCK_I), H264_OK);
  ASSERT_EQ(H264_UpdateRefImage(b.handle(), image.data()), H264_OK);
  ASSERT_EQ(b.Decode(w.Frame(p), H264_BLOCK_P), H264_OK);
  EXPECT_EQ(b.out(0).All(), want);
  EXPECT_EQ(H264_SaveRefImage(a.handle(), nullptr), H264_E_MEMORY);
  EXPECT_EQ(H264_UpdateRefImage(nullptr, image.data()), H264_E_ARGUMENT);
}

}  // namespace
}  // namespace h264legacy_test
