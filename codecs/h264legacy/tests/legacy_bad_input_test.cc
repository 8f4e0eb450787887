// Damaged and hostile blocks: each fails with its code without reading or
// writing outside the caller's block, planes or the decoder's memory (the
// sanitizers watch), and the next I block decodes as on a fresh decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>

#include "legacy_test_util.h"

namespace h264legacy_test {
namespace {

// An inter macroblock with some luma and chroma residual.
Mb Coded(int vx, int vy, int dir = 0) {
  Mb mb = Inter(vx, vy, dir);
  mb.cbp = 31;
  mb.coef[5] = 3;
  mb.coef[256] = -2;
  return mb;
}

// Decodes `bytes` from a heap block of exactly their size.
int32_t DecodeExact(LegacyDecoder* dec, const Bytes& bytes, int type) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)]);
  std::copy(bytes.begin(), bytes.end(), exact.get());
  H264_BLOCK_INFO info{type, 0, 0};
  H264_DECODE_PARAM p{};
  for (int i = 0; i < 3; ++i) p.pictures[i] = dec->out(i).Planes();
  p.block = exact.get();
  p.block_size = static_cast<int32_t>(bytes.size());
  p.block_info = &info;
  return H264_Decode(dec->handle(), &p);
}

// After damage, an I block decodes exactly as on a fresh decoder.
void ExpectCleanRestart(LegacyDecoder* dec, const Writer& w, int width, int height, bool field) {
  const Bytes i = Writer(width, height, field).Frame(Textured(w, kI, 99));
  LegacyDecoder fresh(width, height, field);
  ASSERT_EQ(fresh.Decode(i, H264_BLOCK_I), H264_OK);
  ASSERT_EQ(dec->Decode(i, H264_BLOCK_I), H264_OK);
  EXPECT_EQ(dec->out(0).All(), fresh.out(0).All());
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(dec->out(k).GuardsIntact());
}

TEST(LegacyBadInput, TruncatedBlocksFailAndTheNextIDecodes) {
  Writer w(32, 32, false);
  LegacyDecoder dec(32, 32);
  ASSERT_EQ(dec.Decode(w.Frame(Textured(w, kI, 1)), H264_BLOCK_I), H264_OK);
  const Bytes block =
      w.Block({Uniform(w, kP, Coded(6, -3)), Uniform(w, kB, Coded(2, 2, 2)), Uniform(w, kB, Mb{})});
  ASSERT_EQ(dec.Decode(block, H264_BLOCK_TWO_B), H264_OK);
  for (size_t n = 0; n < block.size(); ++n) {
    ASSERT_EQ(DecodeExact(&dec, Bytes(block.begin(), block.begin() + n), H264_BLOCK_TWO_B),
              H264_E_PICTURE)
        << n;
  }
  ExpectCleanRestart(&dec, w, 32, 32, false);
}

TEST(LegacyBadInput, ForgedSizesAreRefusedBeforeReading) {
  Writer w(32, 352, true);
  LegacyDecoder dec(32, 352, true);
  Picture p = Textured(w, kI, 2);
  const Bytes good = w.Frame(p);
  const uint32_t payload = static_cast<uint32_t>(good.size() - 20);
  const struct {
    int64_t payload_size, field1_size;
  } kCases[] = {{payload + 1, -1}, {0xFFFFFFFFll, -1}, {0x80000000ll, -1},
                {-1, payload + 1}, {-1, 0xFFFFFFF0ll}, {-1, 0x80000000ll},
                {20, 30}};
  for (const auto& c : kCases) {
    p.forged_payload_size = c.payload_size;
    p.forged_field1_size = c.field1_size;
    EXPECT_EQ(DecodeExact(&dec, w.Frame(p), H264_BLOCK_I), H264_E_PICTURE)
        << c.payload_size << " " << c.field1_size;
  }
  // A block_size short of the frame the header announces.
  H264_BLOCK_INFO info{H264_BLOCK_I, 0, 0};
  H264_DECODE_PARAM d{};
  d.pictures[0] = dec.out(0).Planes();
  d.block = good.data();
  d.block_info = &info;
  for (int32_t size : {-5, 0, 19, 20, static_cast<int32_t>(good.size()) - 1}) {
    d.block_size = size;
    EXPECT_EQ(H264_Decode(dec.handle(), &d), H264_E_PICTURE) << size;
  }
  ExpectCleanRestart(&dec, w, 32, 352, true);
}

TEST(LegacyBadInput, OverlongCodesAndDataPastTheEnd) {
  Writer w(32, 32, false);
  LegacyDecoder dec(32, 32);
  const struct {
    int frame_type;
    uint32_t flags;
    Bytes payload;
  } kCases[] = {
      {0x1003, 0, Bytes(40, 0x00)},     // ue with 320 leading zeros
      {0x1003, 0x10, Bytes(3, 0x00)},   // slice header past the data
      {0x1003, 0, {0x00, 0x00, 0x40}},  // a 37-bit word
      {0x1004, 0, {0x00, 0x01}},        // a skip run of 8191 past the data
      {0x1004, 0, {0x00, 0x04, 0x00}},  // ue of 25 bits, then nothing
      {0x1005, 0, {}},                  // empty payload
  };
  for (const auto& c : kCases) {
    Bytes frame;
    PutFrameHeader(&frame, c.frame_type, 0, 0, c.flags, 20, 0,
                   static_cast<uint32_t>(c.payload.size()));
    frame.insert(frame.end(), c.payload.begin(), c.payload.end());
    EXPECT_EQ(DecodeExact(&dec, frame, H264_BLOCK_I), H264_E_PICTURE) << c.frame_type;
  }
  ExpectCleanRestart(&dec, w, 32, 32, false);
}

TEST(LegacyBadInput, VectorsAtTheClampLimitsStayInsideTheReferences) {
  // Every filter, every fraction, vectors far outside on all sides (code
  // words of at most 25 bits: differences up to 4095), direct vectors
  // scaled from them, and the chroma offset of a second I field.
  for (uint32_t filter : {0u, 1u, 2u}) {
    for (bool field : {false, true}) {
      const int height = field ? 352 : 48;
      Writer w(48, height, field);
      LegacyDecoder dec(48, height, field);
      ASSERT_EQ(dec.Decode(w.Frame(Textured(w, kI, 3, filter)), H264_BLOCK_I), H264_OK);
      for (int fx = 0; fx < 4; ++fx) {
        for (int fy = 0; fy < 4; ++fy) {
          Picture p = Uniform(w, kP, Mb{}, filter);
          for (int i = 0; i < w.mbs(); ++i) {
            const int sx = (i % 2) ? 1 : -1, sy = (i / 3 % 2) ? 1 : -1;
            p.mbs[0][i] = p.mbs[1][i] = Coded(sx * 2000 + fx, sy * 2000 + fy);
          }
          const Bytes block = w.Block(
              {p, Uniform(w, kB, Mb{}, filter), Uniform(w, kB, Coded(2000, -2000, 2), filter)});
          ASSERT_EQ(dec.Decode(block, H264_BLOCK_TWO_B), H264_OK) << filter << fx << fy;
        }
      }
      if (field) {
        // The second field of an I picture predicts from the first, its
        // chroma two eighths lower: vectors at the bottom limit.
        Picture i = Textured(w, kI, 4, 0x10 | filter);
        i.mbs[1] = AllMbs(w, Coded(3, 2000));
        ASSERT_EQ(dec.Decode(w.Frame(i), H264_BLOCK_I), H264_OK);
      }
      for (int k = 0; k < 3; ++k) EXPECT_TRUE(dec.out(k).GuardsIntact());
    }
  }
}

TEST(LegacyBadInput, RandomDamageNeverEscapes) {
  Writer w(48, 32, false);
  const Bytes i = w.Frame(Textured(w, kI, 5, 0x08 | 0x04));
  const Bytes pb = w.Block({Uniform(w, kP, Coded(5, 7), 1), Uniform(w, kB, Coded(-3, 2, 2), 1),
                            Uniform(w, kB, Mb{}, 1)});
  std::mt19937 rng(6);
  LegacyDecoder dec(48, 32);
  ASSERT_EQ(H264_SetDeflash(dec.handle(), 1), H264_OK);
  ASSERT_EQ(H264_SetDetectWatermark(dec.handle(), 1), H264_OK);
  for (int round = 0; round < 300; ++round) {
    const bool is_i = round % 3 == 0;
    Bytes b = is_i ? i : pb;
    const int flips = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < flips; ++k) {
      // Mostly payload bytes; sometimes the headers too.
      const size_t at = rng() % 8 == 0 ? rng() % b.size() : 20 + rng() % (b.size() - 20);
      b[at] ^= static_cast<uint8_t>(1 + rng() % 255);
    }
    const int32_t r = DecodeExact(&dec, b, is_i ? H264_BLOCK_I : H264_BLOCK_TWO_B);
    ASSERT_TRUE(r == H264_OK || r == H264_E_PICTURE) << r;
    uint8_t* wm = nullptr;
    ASSERT_GE(H264_GetWatermark(dec.handle(), &wm), 0);
  }
  ASSERT_EQ(H264_SetDeflash(dec.handle(), 0), H264_OK);  // a fresh decoder has no past picture
  ExpectCleanRestart(&dec, w, 48, 32, false);
}

// The macroblock at (col, row) predicts only replicated border samples:
// every luma sample equals the picture corner it points past, and so does
// every chroma sample.
void ExpectCornerBlock(const OutPicture& got, size_t field_offset, int col, int row,
                       const OutPicture& ref, int cx, int cy) {
  const int w = got.width;
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      const size_t at = field_offset + static_cast<size_t>(16 * row + y) * w + 16 * col + x;
      ASSERT_EQ(got.y[at], ref.Y(cx, cy)) << x << "," << y;
    }
  }
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      const size_t at = field_offset / 4 + static_cast<size_t>(8 * row + y) * (w / 2) + 8 * col + x;
      ASSERT_EQ(got.u[at], ref.U(cx / 2, cy / 2)) << x << "," << y;
    }
  }
}

TEST(LegacyBadInput, ClampedVectorsSeeOnlyTheReplicatedBorder) {
  // Half and quarter positions at the clamp limits reach two samples past a
  // 32-sample border (six-tap), one (bicubic): the references keep 36.
  for (uint32_t filter : {1u, 2u}) {
    for (int frac : {2, 3}) {
      Writer w(48, 48, false);
      LegacyDecoder dec(48, 48);
      ASSERT_EQ(dec.Decode(w.Frame(Textured(w, kI, 7, filter)), H264_BLOCK_I), H264_OK);
      const OutPicture ref = dec.out(0).Clone();
      Picture p = Uniform(w, kP, Mb{}, filter);
      Mb up_left = Coded(-2000 + frac, -2000 + frac), down_right = Coded(2000 + frac, 2000 + frac);
      up_left.cbp = down_right.cbp = 0;
      p.mbs[0][0] = up_left;
      p.mbs[0][8] = down_right;
      ASSERT_EQ(dec.Decode(w.Frame(p), H264_BLOCK_P), H264_OK);
      ExpectCornerBlock(dec.out(0), 0, 0, 0, ref, 0, 0);
      ExpectCornerBlock(dec.out(0), 0, 2, 2, ref, 47, 47);
    }
  }
  // The second field of an I picture predicts from the first with its
  // chroma two eighths lower: at the bottom limit one row past a 16-row
  // chroma border.
  Writer w(32, 352, true);
  LegacyDecoder dec(32, 352, true);
  Picture i = Textured(w, kI, 8, 0x10);
  i.slice_qp_delta = -14;  // QP 12: the standard filter's alpha is 0
  i.mbs[1] = AllMbs(w, Mb{});
  Mb down = Coded(-2000, 2000);
  down.cbp = 0;
  i.mbs[1][w.mbs() - 2] = down;
  ASSERT_EQ(dec.Decode(w.Frame(i), H264_BLOCK_I), H264_OK);
  ExpectCornerBlock(dec.out(0), 32 * 176, 0, 10, dec.out(0), 0, 175);
}

TEST(LegacyBadInput, ChromaDcRunsWrapInsideThePlane) {
  // One intra 16x16 macroblock with chroma DC only; the Cr run holds four
  // symbols of run 3 (long 2x2 words): positions 3, 7, 11, 15 wrap to 3.
  BitWriter bw;
  bw.Ue(3);   // intra 16x16, DC, patterns 0
  bw.Ue(16);  // coded_block_pattern 16 (intra column)
  bw.Se(0);
  bw.Word(0, 0);                              // Cb: end of block
  for (int i = 0; i < 4; ++i) bw.Word(3, 6);  // level 1, run 3
  const Bytes payload = bw.Finish();
  Bytes frame;
  PutFrameHeader(&frame, 0x1003, 0, 0, 0, 20, 7, static_cast<uint32_t>(payload.size()));
  frame.insert(frame.end(), payload.begin(), payload.end());
  LegacyDecoder dec(16, 16);
  ASSERT_EQ(DecodeExact(&dec, frame, H264_BLOCK_I), H264_OK);
  // Cr block 3 got the level: the DC transform spreads it over the plane.
  EXPECT_NE(dec.out(0).V(0, 0), 128);
  EXPECT_EQ(dec.out(0).U(0, 0), 128);
}

TEST(LegacyBadInput, FailedSecondFieldKeepsTheFieldReferences) {
  // While the second field of an I picture is decoded its reference is
  // the first field's; a second field refused at set-up gives it back.
  Writer w(32, 352, true);
  LegacyDecoder dec(32, 352, true);
  ASSERT_EQ(dec.Decode(w.Frame(Textured(w, kI, 9, 0x10)), H264_BLOCK_I), H264_OK);
  const OutPicture first = dec.out(0).Clone();
  Picture bad = Textured(w, kI, 10, 0x10);
  bad.slice_qp_delta_second = 40;  // QP 66: no tables
  bad.frame_num = 3;
  EXPECT_EQ(dec.Decode(w.Frame(bad), H264_BLOCK_I), H264_E_PICTURE);
  Picture skip = Uniform(w, kP, Mb{});
  skip.poc_lsb = 2;
  ASSERT_EQ(dec.Decode(w.Frame(skip), H264_BLOCK_P), H264_OK);
  const size_t field = 32 * 176;
  EXPECT_TRUE(std::equal(first.y + field, first.y + 2 * field, dec.out(0).y + field));
}

TEST(LegacyBadInput, CompactPicturesAfterStandardFieldsHaveNoChromaOffset) {
  Writer w(32, 352, true);
  LegacyDecoder dec(32, 352, true);
  Picture standard = Textured(w, kI, 11, 0x10);
  standard.mbs[1] = AllMbs(w, Mb{});  // a P field: offset 2 while it decodes
  ASSERT_EQ(dec.Decode(w.Frame(standard), H264_BLOCK_I), H264_OK);
  ASSERT_EQ(dec.Decode(w.Frame(Textured(w, kI, 12)), H264_BLOCK_I), H264_OK);
  const OutPicture ref = dec.out(0).Clone();
  Mb still = Coded(0, 0);
  still.cbp = 0;
  ASSERT_EQ(dec.Decode(w.Frame(Uniform(w, kP, still)), H264_BLOCK_P), H264_OK);
  EXPECT_EQ(dec.out(0).All(), ref.All());
}

TEST(LegacyBadInput, CompactDeblockingTablesHoldTheirIndex) {
  // A standard-syntax P picture may pick the compact tables (mode 0 or 1)
  // at a QP above their 39: the index stays at 39.
  Writer w(32, 32, false);
  for (int mode : {0, 1}) {
    LegacyDecoder dec(32, 32);
    ASSERT_EQ(dec.Decode(w.Frame(Textured(w, kI, 13, 0x10)), H264_BLOCK_I), H264_OK);
    Picture p = Textured(w, kP, 14, 0x04);
    p.deblock = mode;
    p.slice_qp_delta = 25;  // QP 51
    p.poc_lsb = 2;
    ASSERT_EQ(dec.Decode(w.Frame(p), H264_BLOCK_P), H264_OK) << mode;
  }
}

TEST(LegacyBadInput, DeflashOfPicturesNotOfSixteenStaysInTheirPlanes) {
  // Planes of exactly width x height (the sanitizer sees a step past them):
  // the filter covers the rows the caller has, not the decoded 16-row ones.
  for (bool field : {false, true}) {
    const int width = 32, height = field ? 360 : 40;
    Writer w(width, height, field);
    LegacyDecoder dec(width, height, field);
    ASSERT_EQ(H264_SetDeflash(dec.handle(), 1), H264_OK);
    std::vector<std::unique_ptr<uint8_t, decltype(&std::free)>> planes;
    H264_DECODE_PARAM p{};
    for (int i = 0; i < 2; ++i) {
      for (int k = 0; k < 3; ++k) {
        const size_t bytes = k == 0 ? width * height : width * height / 4;  // multiples of 64
        planes.emplace_back(static_cast<uint8_t*>(std::aligned_alloc(64, bytes)), &std::free);
        std::memset(planes.back().get(), 0, bytes);
      }
      p.pictures[i] = {planes[3 * i].get(), planes[3 * i + 1].get(), planes[3 * i + 2].get()};
    }
    auto decode = [&](const Bytes& b, int type) {
      H264_BLOCK_INFO info{type, 0, 0};
      p.block = b.data();
      p.block_size = static_cast<int32_t>(b.size());
      p.block_info = &info;
      return H264_Decode(dec.handle(), &p);
    };
    ASSERT_EQ(decode(w.Frame(Textured(w, kI, 15)), H264_BLOCK_I), H264_OK);
    // Still macroblocks that change a little: every filter level is met.
    Mb still = Coded(0, 0);
    still.cbp = 1;
    still.coef = {};
    for (int k = 0; k < 6; ++k) {
      still.coef[0] = static_cast<int16_t>(k % 2 ? 1 : -1);
      ASSERT_EQ(decode(w.Block({Uniform(w, kP, still), Uniform(w, kB, Mb{})}), H264_BLOCK_ONE_B),
                H264_OK);
    }
  }
}

}  // namespace
}  // namespace h264legacy_test
