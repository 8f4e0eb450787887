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

TEST(LegacyStream, FlatAndDcOffsetIntraPictures) {
  Writer w(64, 48, false);
  LegacyDecoder dec(64, 48);
  ASSERT_TRUE(dec.ok());
  ASSERT_EQ(dec.Decode(w.Frame(Uniform(w, kI, Intra16(0))), H264_BLOCK_I), H264_OK);
  const OutPicture& o = dec.out(0);
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 64; ++x) ASSERT_EQ(o.Y(x, y), 128) << x << "," << y;
  }
  for (int y = 0; y < 24; ++y) {
    for (int x = 0; x < 32; ++x) ASSERT_EQ(o.U(x, y), 128);
  }
  // Level 256 in every 4x4 block of intra 16x16 (levels enter unscaled):
  // (256 + 32) >> 6 = 4 over a DC prediction of the neighbours.
  ASSERT_EQ(dec.Decode(w.Frame(Uniform(w, kI, Intra16(0, 256))), H264_BLOCK_I), H264_OK);
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 64; ++x) {
      ASSERT_EQ(o.Y(x, y), 128 + 4 * (1 + x / 16 + y / 16)) << x << "," << y;
    }
  }
  EXPECT_TRUE(o.GuardsIntact());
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
      auto h = [&](int yy) {
        return hx ? (p.at(ix, yy) + p.at(ix + 1, yy) + 1) >> 1 : p.at(ix, yy);
      };
      out[static_cast<size_t>(y) * ref.width + x] =
          static_cast<uint8_t>(hy ? (h(iy) + h(iy + 1) + 1) >> 1 : h(iy));
    }
  }
  return out;
}

TEST(LegacyStream, PSkipCopiesTheNewestReference) {
  Writer w(64, 48, false);
  LegacyDecoder dec(64, 48);
  ASSERT_EQ(dec.Decode(w.Frame(Textured(w, kI, 1)), H264_BLOCK_I), H264_OK);
  const std::vector<uint8_t> ref = dec.out(0).All();
  // One skip run over the whole picture, deblocked with the compact filter:
  // no strength anywhere, so nothing changes.
  Picture p = Uniform(w, kP, Mb{});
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
    ASSERT_EQ(dec.Decode(w.Frame(Textured(w, kI, 2)), H264_BLOCK_I), H264_OK);
    const OutPicture ref = dec.out(0).Clone();
    ASSERT_GT(std::set<uint8_t>(ref.y, ref.y + 64 * 48).size(), 40u);  // texture, not a flat area
    // Every macroblock wants (vx, vy); the writer codes each difference
    // against the decoder's prediction, clamped as the decoder clamps.
    const Picture p = Uniform(w, kP, Inter(c.vx, c.vy));
    ASSERT_EQ(dec.Decode(w.Frame(p), H264_BLOCK_P), H264_OK) << c.vx << "," << c.vy;
    EXPECT_EQ(dec.out(0).Luma(), TwoTapShift(ref, c.vx, c.vy)) << c.vx << "," << c.vy;
  }
}

std::vector<uint8_t> Average(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  std::vector<uint8_t> out(a.size());
  for (size_t i = 0; i < a.size(); ++i) out[i] = static_cast<uint8_t>((a[i] + b[i] + 1) >> 1);
  return out;
}

TEST(LegacyStream, TwoTapQuarterVectorsTakeTheHalfSampleTowardZero) {
  // The two-tap filter writes nothing at a quarter position; a stream with
  // odd components must still give pictures made of decoded samples only,
  // not of what the output planes or the prediction scratch held. Two runs
  // over memory filled with different bytes give the same pictures.
  Writer w(64, 48, false);
  std::vector<uint8_t> runs[2];
  for (int fill : {0x00, 0xFF}) {
    LegacyDecoder dec(64, 48, false, fill);
    std::vector<uint8_t>& all = runs[fill & 1];
    ASSERT_EQ(dec.Decode(w.Frame(Textured(w, kI, 2)), H264_BLOCK_I), H264_OK);
    const OutPicture intra = dec.out(0).Clone();
    ASSERT_EQ(dec.Decode(w.Frame(Uniform(w, kP, Inter(5, -3))), H264_BLOCK_P), H264_OK);
    const OutPicture p = dec.out(0).Clone();
    EXPECT_EQ(p.Luma(), TwoTapShift(intra, 4, -2)) << fill;
    // Then an anchor of new texture with a bi-predicted and a forward B.
    int32_t count = 0;
    ASSERT_EQ(dec.Decode(w.Block({Textured(w, kP, 4), Uniform(w, kB, Bi(1, 3, -5, 7)),
                                  Uniform(w, kB, Inter(-7, 1, 0))}),
                         H264_BLOCK_TWO_B, &count),
              H264_OK);
    ASSERT_EQ(count, 3);
    const OutPicture& anchor = dec.out(2);
    EXPECT_EQ(dec.out(0).Luma(), Average(TwoTapShift(p, 0, 2), TwoTapShift(anchor, -4, 6))) << fill;
    EXPECT_EQ(dec.out(1).Luma(), TwoTapShift(p, -6, 0)) << fill;
    all = p.All();
    for (int i = 0; i < 3; ++i) {
      const std::vector<uint8_t> picture = dec.out(i).All();
      all.insert(all.end(), picture.begin(), picture.end());
    }
  }
  EXPECT_EQ(runs[0], runs[1]);
}

TEST(LegacyStream, BiPredictionIsTheRoundedAverage) {
  Writer w(64, 48, false);
  LegacyDecoder dec(64, 48);
  ASSERT_EQ(dec.Decode(w.Frame(Textured(w, kI, 3)), H264_BLOCK_I), H264_OK);
  const OutPicture older = dec.out(0).Clone();
  int32_t count = 0;
  ASSERT_EQ(dec.Decode(w.Block({Textured(w, kP, 4), Uniform(w, kB, Bi(0, 0, 0, 0))}),
                       H264_BLOCK_ONE_B, &count),
            H264_OK);
  EXPECT_EQ(count, 2);
  // The anchor goes behind the B picture in display order.
  EXPECT_EQ(dec.out(0).All(), Average(older.All(), dec.out(1).All()));
  EXPECT_NE(dec.out(1).All(), older.All());
}

TEST(LegacyStream, DirectVectorsScaleTheColocatedVector) {
  Writer w(64, 48, false);
  LegacyDecoder dec(64, 48);
  ASSERT_EQ(dec.Decode(w.Frame(Textured(w, kI, 5)), H264_BLOCK_I), H264_OK);
  const OutPicture i_pic = dec.out(0).Clone();
  // col = (12, -24), two B pictures: dist 3, forward n col / 3, backward
  // (n - 3) col / 3; the second B is a direct macroblock with (zero)
  // residual rather than a skipped one.
  Mb direct;
  direct.kind = Mb::kDirect;
  const Bytes block =
      w.Block({Uniform(w, kP, Inter(12, -24)), Uniform(w, kB, Mb{}), Uniform(w, kB, direct)});
  ASSERT_EQ(dec.Decode(block, H264_BLOCK_TWO_B), H264_OK);
  const OutPicture& p_pic = dec.out(2);
  EXPECT_EQ(p_pic.Luma(), TwoTapShift(i_pic, 12, -24));
  for (int n = 1; n <= 2; ++n) {
    const std::vector<uint8_t> fwd = TwoTapShift(i_pic, 12 * n / 3, -24 * n / 3);
    const std::vector<uint8_t> bwd = TwoTapShift(p_pic, 12 * (n - 3) / 3, -24 * (n - 3) / 3);
    EXPECT_EQ(dec.out(n - 1).Luma(), Average(fwd, bwd)) << "B picture " << n;
  }
}

TEST(LegacyStream, DirectVectorsBeyondTheBorderAreClamped) {
  // Every P macroblock points as far right as the clamp lets it: col =
  // 4W + 62 - 4x. The backward direct vector of the first of two B
  // pictures, (1 - 3) col / 3 rounded to even, points past the left
  // border for the first column and is clamped like a coded vector.
  Writer w(48, 32, false);
  LegacyDecoder dec(48, 32);
  ASSERT_EQ(dec.Decode(w.Frame(Textured(w, kI, 10)), H264_BLOCK_I), H264_OK);
  const OutPicture i_pic = dec.out(0).Clone();
  const Bytes block =
      w.Block({Uniform(w, kP, Inter(2000, 0)), Uniform(w, kB, Mb{}), Uniform(w, kB, Mb{})});
  ASSERT_EQ(dec.Decode(block, H264_BLOCK_TWO_B), H264_OK);
  const OutPicture& p_pic = dec.out(2);
  for (int mbx = 0; mbx < 3; ++mbx) {
    const int col = 4 * 48 + 62 - 64 * mbx;
    const int fwd = col / 3 - (col / 3) % 2, bwd = -2 * col / 3 - (-2 * col / 3) % 2;
    const std::vector<uint8_t> f = TwoTapShift(i_pic, fwd, 0), b = TwoTapShift(p_pic, bwd, 0);
    for (int y = 0; y < 32; ++y) {
      for (int x = 16 * mbx; x < 16 * mbx + 16; ++x) {
        const size_t at = static_cast<size_t>(y) * 48 + x;
        ASSERT_EQ(dec.out(0).y[at], (f[at] + b[at] + 1) >> 1) << mbx << " " << x << "," << y;
      }
    }
  }
}

TEST(LegacyStream, MissingSecondFieldIsTheLineAverage) {
  Writer w(64, 352, true);
  LegacyDecoder dec(64, 352, true);
  ASSERT_TRUE(dec.ok());
  Picture one = Textured(w, kI, 6, 0x80);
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
  const Picture both = Textured(w, kI, 7);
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
  Picture p = Uniform(w, kI, Intra16(0));
  for (size_t i = 0; i < block.size() / 4; ++i) SetParityBytes(&p.mbs[0][i], &block[4 * i]);
  ASSERT_EQ(dec.Decode(w.Frame(p), H264_BLOCK_I), H264_OK);
  uint8_t* out = nullptr;
  ASSERT_EQ(H264_GetWatermark(dec.handle(), &out), static_cast<int32_t>(payload.size()));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), payload.size()), payload);
  // B pictures and macroblocks without chroma AC add nothing: a block of an
  // anchor without chroma and a B picture full of parity bytes leaves the
  // buffer empty.
  Picture b = Uniform(w, kB, Bi(0, 0, 0, 0));
  for (Mb& mb : b.mbs[0]) SetParityBytes(&mb, &block[0]);
  ASSERT_EQ(dec.Decode(w.Block({Uniform(w, kP, Mb{}), b}), H264_BLOCK_ONE_B), H264_OK);
  EXPECT_EQ(H264_GetWatermark(dec.handle(), &out), 0);
}

TEST(LegacyStream, RestoredReferenceImageDecodesTheSameP) {
  Writer w(64, 48, false);
  LegacyDecoder a(64, 48), b(64, 48);
  const Picture p = Uniform(w, kP, Inter(6, -2));
  ASSERT_EQ(a.Decode(w.Frame(Textured(w, kI, 8)), H264_BLOCK_I), H264_OK);
  int32_t size = 0;
  ASSERT_EQ(H264_GetRefImageSize(a.handle(), &size), H264_OK);
  EXPECT_EQ(size, (48 + 64) * (3 * 64 + 192) / 2 + 64);
  std::vector<uint8_t> image(size);
  ASSERT_EQ(H264_SaveRefImage(a.handle(), image.data()), H264_OK);
  ASSERT_EQ(a.Decode(w.Frame(p), H264_BLOCK_P), H264_OK);
  const std::vector<uint8_t> want = a.out(0).All();
  // Another decoder with another reference, then the saved one restored.
  ASSERT_EQ(b.Decode(w.Frame(Textured(w, kI, 9)), H264_BLOCK_I), H264_OK);
  ASSERT_EQ(H264_UpdateRefImage(b.handle(), image.data()), H264_OK);
  ASSERT_EQ(b.Decode(w.Frame(p), H264_BLOCK_P), H264_OK);
  EXPECT_EQ(b.out(0).All(), want);
  EXPECT_EQ(H264_SaveRefImage(a.handle(), nullptr), H264_E_MEMORY);
  EXPECT_EQ(H264_UpdateRefImage(nullptr, image.data()), H264_E_ARGUMENT);
}

TEST(LegacyStream, PredictionsOfKnownEdges) {
  // 3x3 macroblocks: a DC-offset top row (132, 136, 140), then vertical,
  // plane, horizontal; vertical, vertical, DC.
  Writer w(48, 48, false);
  LegacyDecoder dec(48, 48);
  Picture p = Uniform(w, kI, Intra16(0, 256));
  p.mbs[0][3] = Intra16(2);
  p.mbs[0][4] = Intra16(3);
  p.mbs[0][5] = Intra16(1);
  p.mbs[0][6] = Intra16(2);
  p.mbs[0][7] = Intra16(2);
  p.mbs[0][8] = Intra16(0);
  ASSERT_EQ(dec.Decode(w.Frame(p), H264_BLOCK_I), H264_OK);
  const OutPicture& o = dec.out(0);
  // The plane of macroblock (1, 1): above 136 with 132 at the corner, left
  // 132: H = 8 * (136 - 132) = 32, V = 0, b = (5 * 32 + 32) >> 6 = 3.
  auto plane = [](int x, int y) {
    const int a = 16 * (136 + 132), b = 3, c = 0;
    return std::clamp((a + b * (x - 7) + c * (y - 7) + 16) >> 5, 0, 255);
  };
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      ASSERT_EQ(o.Y(x, y), 132);
      ASSERT_EQ(o.Y(16 + x, y), 136);
      ASSERT_EQ(o.Y(32 + x, y), 140);
      ASSERT_EQ(o.Y(x, 16 + y), 132);
      ASSERT_EQ(o.Y(16 + x, 16 + y), plane(x, y)) << x << "," << y;
      ASSERT_EQ(o.Y(32 + x, 16 + y), plane(15, y));
      ASSERT_EQ(o.Y(x, 32 + y), 132);
      ASSERT_EQ(o.Y(16 + x, 32 + y), plane(x, 15));
      ASSERT_EQ(o.Y(32 + x, 32 + y), plane(15, 15));
    }
  }
  EXPECT_NE(plane(0, 0), plane(15, 0));
}

TEST(LegacyStream, IntraFourByFourModesByRank) {
  // One macroblock: block 0 DC with level 1 (compact QP 20: +6 over 128),
  // the rest of row 0 horizontal, block (1, 0) vertical, block (1, 1) a
  // diagonal mode without a predictor, which keeps what the picture held.
  Writer w(16, 16, false);
  LegacyDecoder dec(16, 16);
  Mb mb = Intra4x4Level(0, 1);
  const int modes[16] = {0, 4, 4, 4, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::copy(std::begin(modes), std::end(modes), mb.modes);
  Picture p = Uniform(w, kI, mb);
  ASSERT_EQ(dec.Decode(w.Frame(p), H264_BLOCK_I), H264_OK);
  const OutPicture& o = dec.out(0);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 16; ++x) EXPECT_EQ(o.Y(x, y), 134) << x << "," << y;
    for (int x = 0; x < 4; ++x) {
      EXPECT_EQ(o.Y(x, 4 + y), 134);       // vertical
      EXPECT_EQ(o.Y(4 + x, 4 + y), 0x55);  // no predictor: the slot's old content
    }
  }
  // An intra macroblock beside an inter one predicts from its pixels.
  Writer w2(32, 16, false);
  LegacyDecoder dec2(32, 16);
  ASSERT_EQ(dec2.Decode(w2.Frame(Textured(w2, kI, 20)), H264_BLOCK_I), H264_OK);
  const OutPicture i_pic = dec2.out(0).Clone();
  Picture q = Uniform(w2, kP, Inter(0, 0));
  q.mbs[0][1] = Intra16(1);  // horizontal
  ASSERT_EQ(dec2.Decode(w2.Frame(q), H264_BLOCK_P), H264_OK);
  for (int y = 0; y < 16; ++y) {
    for (int x = 16; x < 32; ++x) EXPECT_EQ(dec2.out(0).Y(x, y), i_pic.Y(15, y));
  }
}

TEST(LegacyStream, LongWordsOfAllThreeSymbolTables) {
  Writer w(32, 32, false);
  LegacyDecoder dec(32, 32);
  // Intra 4x4 at QP 20 (double scan, intra symbols): DC level 10 is a long
  // word; compact s0 = 25 << 4 = 400, (10 * 400 + 32) >> 6 = 63.
  Mb intra;
  intra.kind = Mb::kIntra4x4;
  intra.cbp = 1 | 16;
  intra.coef[0] = 10;
  // Chroma DC level 5 of Cb block 0 (a long 2x2 word): chroma QP 19 + 8,
  // s0 = 22 << 4 = 352; each block's DC becomes 5 * 352 / 2 = 880: +14.
  intra.coef[256] = 5;
  Picture i = Uniform(w, kI, Intra16(0));
  i.qp = 20;
  i.mbs[0][0] = intra;
  ASSERT_EQ(dec.Decode(w.Frame(i), H264_BLOCK_I), H264_OK);
  const OutPicture& o = dec.out(0);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) EXPECT_EQ(o.Y(x, y), 128 + 63);
  }
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      EXPECT_EQ(o.U(x, y), 142);
      EXPECT_EQ(o.V(x, y), 128);
    }
  }
  // An inter macroblock with DC level 5 (a long inter word): +31.
  Mb inter = Inter(0, 0);
  inter.cbp = 1;
  inter.coef[0] = 5;
  Picture p = Uniform(w, kP, Mb{});
  p.qp = 20;
  p.mbs[0][3] = inter;
  const OutPicture ref = o.Clone();
  ASSERT_EQ(dec.Decode(w.Frame(p), H264_BLOCK_P), H264_OK);
  EXPECT_EQ(o.Y(16, 16), ref.Y(16, 16) + 31);
  EXPECT_EQ(o.Y(20, 16), ref.Y(20, 16));
}

TEST(LegacyStream, EightByEightTransformAndIntraModes) {
  Writer w(32, 32, false);
  LegacyDecoder dec(32, 32);
  // Intra 8x8 DC blocks at QP 30 (single scan, inter symbols) with DC level
  // 1 in block 0: standard 8x8 q = 30 + 12 = 42, s0 = 20 << 5 = 640, the
  // 8x8 transform of a DC d is d everywhere: (640 + 32) >> 6 = 10.
  const Mb mb = Intra4x4Level(0, 1);
  Picture p = Uniform(w, kI, mb, 0x04 | 0x08);
  p.qp = 30;
  ASSERT_EQ(dec.Decode(w.Frame(p), H264_BLOCK_I), H264_OK);
  const OutPicture& o = dec.out(0);
  // Block 0 of each macroblock: DC of its neighbours + 10; the other three
  // blocks predict DC from them.
  EXPECT_EQ(o.Y(0, 0), 138);
  EXPECT_EQ(o.Y(7, 7), 138);
  EXPECT_EQ(o.Y(8, 0), 138);  // DC from the left block only
  EXPECT_EQ(o.Y(8, 8), 138);
  // Vertical and horizontal 8x8 modes copy their neighbours.
  Mb modes;
  modes.kind = Mb::kIntra4x4;
  modes.modes[0] = 0;
  modes.modes[1] = 4;  // horizontal: the left block
  modes.modes[2] = 2;  // vertical: the block above
  modes.modes[3] = 0;
  Picture q = Uniform(w, kI, Intra16(0), 0x04 | 0x08);
  q.qp = 30;
  q.mbs[0][0] = mb;
  q.mbs[0][0].cbp = 1;
  q.mbs[0][1] = modes;
  ASSERT_EQ(dec.Decode(w.Frame(q), H264_BLOCK_I), H264_OK);
  for (int y = 0; y < 8; ++y) {
    EXPECT_EQ(o.Y(16 + 8, y), o.Y(16 + 7, y));
    EXPECT_EQ(o.Y(16 + 3, 8 + y), o.Y(16 + 3, 7));
  }
}

TEST(LegacyStream, StandardSyntaxPictures) {
  // Syntax 90: a slice header opens each picture. The I picture uses the
  // standard tables and the macroblock filter: at QP 26 - 20 = 6 alpha is 0.
  Writer w(64, 48, false);
  LegacyDecoder dec(64, 48);
  Picture i = Uniform(w, kI, Intra16(0, 256), 0x10);
  i.slice_qp_delta = -20;
  ASSERT_EQ(dec.Decode(w.Frame(i), H264_BLOCK_I), H264_OK);
  const OutPicture& o = dec.out(0);
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 64; ++x) ASSERT_EQ(o.Y(x, y), 128 + 4 * (1 + x / 16 + y / 16));
  }
  const OutPicture ref = o.Clone();
  Picture p = Uniform(w, kP, Inter(-6, 10));
  p.poc_lsb = 2;
  ASSERT_EQ(dec.Decode(w.Frame(p), H264_BLOCK_P), H264_OK);
  EXPECT_EQ(o.Luma(), TwoTapShift(ref, -6, 10));
  // B skips of this syntax take the coded vectors, zero here, where the
  // compact syntax would scale the anchor's (8, 0): the plain average of
  // the two references.
  const OutPicture shifted = o.Clone();
  Picture b = Uniform(w, kB, Mb{});
  b.poc_lsb = 4;
  Picture anchor = Uniform(w, kP, Inter(8, 0));
  anchor.poc_lsb = 6;
  ASSERT_EQ(dec.Decode(w.Block({anchor, b}), H264_BLOCK_ONE_B), H264_OK);
  EXPECT_EQ(dec.out(1).Luma(), TwoTapShift(shifted, 8, 0));
  EXPECT_EQ(dec.out(0).Luma(), Average(shifted.Luma(), dec.out(1).Luma()));
}

}  // namespace
}  // namespace h264legacy_test
