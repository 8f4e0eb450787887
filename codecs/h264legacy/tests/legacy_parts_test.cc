// The decoder's rules one by one: API and block codes, memory, reference
// refresh, fields, the slice header, the macroblock layer, dequantisation
// limits, interpolation, deblocking and de-flash.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "legacy_decoder.h"
#include "legacy_tables.h"
#include "legacy_test_util.h"

namespace h264legacy_test {
namespace {

using h264legacy::Decoder;

Decoder* Ctx(const LegacyDecoder& d) { return static_cast<Decoder*>(d.handle()); }

// ---- API and block codes ----

TEST(LegacyApi, RefusedBlockTypesLeaveTheOutputsAlone) {
  Writer w(32, 32, false);
  LegacyDecoder dec(32, 32);
  const Bytes block = w.Frame(Uniform(w, kI, Intra16(0)));
  for (int type : {0x1002, 0x1006, 0, 0x1000}) {
    int32_t count = -7;
    EXPECT_EQ(dec.Decode(block, type, &count), H264_E_BLOCK_TYPE) << type;
    EXPECT_EQ(count, -1);
    EXPECT_EQ(dec.out(0).Y(0, 0), 0x55);
    EXPECT_EQ(dec.out(0).U(5, 5), 0x55);
  }
}

TEST(LegacyApi, OutputPlanesMustBeThereAndAligned) {
  Writer w(32, 32, false);
  LegacyDecoder dec(32, 32);
  const Bytes block = w.Frame(Uniform(w, kI, Intra16(0)));
  H264_BLOCK_INFO info{H264_BLOCK_TWO_B, 0, 0};
  H264_DECODE_PARAM p{};
  for (int i = 0; i < 3; ++i) p.pictures[i] = dec.out(i).Planes();
  p.block = block.data();
  p.block_size = static_cast<int32_t>(block.size());
  p.block_info = &info;
  p.pictures[2].u += 8;  // slot 2 is needed by a block with two B pictures
  EXPECT_EQ(H264_Decode(dec.handle(), &p), H264_E_MEMORY);
  p.pictures[2].u -= 8;
  p.pictures[1].v = nullptr;
  EXPECT_EQ(H264_Decode(dec.handle(), &p), H264_E_MEMORY);
  info.block_type = H264_BLOCK_I;  // one slot only
  EXPECT_EQ(H264_Decode(dec.handle(), &p), H264_OK);
  p.block = nullptr;
  EXPECT_EQ(H264_Decode(dec.handle(), &p), H264_E_MEMORY);
  EXPECT_EQ(H264_Decode(nullptr, &p), H264_E_ARGUMENT);
  EXPECT_EQ(H264_Decode(dec.handle(), nullptr), H264_E_ARGUMENT);
  p.block_info = nullptr;
  EXPECT_EQ(H264_Decode(dec.handle(), &p), H264_E_ARGUMENT);
}

TEST(LegacyApi, CreateChecksSizesAndMemory) {
  int32_t field = 1;
  H264_DECODER_PARAM p{nullptr, 0, 352, 288, &field};
  EXPECT_EQ(H264_GetDecoderMemSize(&p), H264_E_RANGE);
  void* h = nullptr;
  std::vector<uint8_t> mem(1 << 20);
  p.buffer = mem.data();
  p.buffer_size = static_cast<int32_t>(mem.size());
  EXPECT_EQ(H264_CreateDecoder(&p, &h), H264_E_RANGE);
  field = 0;
  p.width = 350;
  EXPECT_EQ(H264_CreateDecoder(&p, &h), H264_E_RANGE);
  p.field_flag = nullptr;
  EXPECT_EQ(H264_GetDecoderMemSize(&p), H264_E_ARGUMENT);
  EXPECT_EQ(H264_CreateDecoder(&p, &h), H264_E_ARGUMENT);
  p.field_flag = &field;
  p.buffer = nullptr;
  p.width = 64;
  EXPECT_EQ(H264_CreateDecoder(&p, &h), H264_E_MEMORY);
  EXPECT_EQ(H264_GetVersion(), 0x0C442591);
  EXPECT_EQ(H264_SetBDeblock(nullptr, 1), H264_E_ARGUMENT);
  EXPECT_EQ(H264_SetDeflash(nullptr, 1), H264_E_ARGUMENT);
  EXPECT_EQ(H264_SetBDecodeNum(nullptr, 1), H264_E_ARGUMENT);
  EXPECT_EQ(H264_SetInterlace(nullptr, 1), H264_E_ARGUMENT);
  EXPECT_EQ(H264_SetDetectWatermark(nullptr, 1), H264_E_ARGUMENT);
}

TEST(LegacyApi, CreateFitsTheReportedSizeAndNotLess) {
  for (int field : {0, 1}) {
    int32_t flag = field;
    H264_DECODER_PARAM p{nullptr, 0, 720, 576, &flag};
    ASSERT_EQ(H264_GetDecoderMemSize(&p), H264_OK);
    const int32_t size = p.buffer_size;
    // An unaligned block: the context moves to the next 64-byte boundary
    // inside the first 1024 bytes.
    std::vector<uint8_t> mem(static_cast<size_t>(size) + 1);
    void* h = nullptr;
    p.buffer = mem.data() + 1;
    EXPECT_EQ(H264_CreateDecoder(&p, &h), H264_OK);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(h) % 64, 0u);
    EXPECT_LT(static_cast<uint8_t*>(h) - mem.data(), 1024 + 1);
    p.buffer_size = size - 2048;
    EXPECT_EQ(H264_CreateDecoder(&p, &h), H264_E_MEMORY);
    // An aligned block: the layout ends 1024 bytes before the reported size
    // and must stay below the block's end.
    std::unique_ptr<uint8_t, decltype(&std::free)> aligned(
        static_cast<uint8_t*>(std::aligned_alloc(64, OutPicture::Align(size))), &std::free);
    p.buffer = aligned.get();
    p.buffer_size = size - 1024;
    EXPECT_EQ(H264_CreateDecoder(&p, &h), H264_E_MEMORY);
    p.buffer_size = size - 1023;
    EXPECT_EQ(H264_CreateDecoder(&p, &h), H264_OK);
  }
}

TEST(LegacyApi, BDecodeNumZeroDecodesTheAnchorIntoSlotZero) {
  Writer w(32, 32, false);
  LegacyDecoder dec(32, 32);
  ASSERT_EQ(dec.Decode(w.Frame(Uniform(w, kI, Intra16(0))), H264_BLOCK_I), H264_OK);
  ASSERT_EQ(H264_SetBDecodeNum(dec.handle(), -3), H264_OK);
  EXPECT_EQ(Ctx(dec)->b_decode_num, 0);
  for (int i = 0; i < 3; ++i) dec.out(i).Reset(32, 32, 0x55);
  const Bytes block = w.Block(
      {Uniform(w, kP, Mb{}), Uniform(w, kB, Bi(0, 0, 0, 0)), Uniform(w, kB, Bi(0, 0, 0, 0))});
  int32_t count = 0;
  ASSERT_EQ(dec.Decode(block, H264_BLOCK_TWO_B, &count), H264_OK);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(dec.out(0).Y(3, 3), 128);
  EXPECT_EQ(dec.out(1).Y(3, 3), 0x55);
  EXPECT_EQ(dec.out(2).Y(3, 3), 0x55);
}

TEST(LegacyApi, SizesNotOfSixteenGoThroughTheInternalPicture) {
  Writer w(1920, 1080, false);
  LegacyDecoder dec(1920, 1080);
  ASSERT_TRUE(dec.ok());
  EXPECT_NE(Ctx(dec)->internal[0], nullptr);
  EXPECT_EQ(Ctx(dec)->H, 1088);
  H264_BLOCK_INFO info{H264_BLOCK_I, 0, 0};
  H264_DECODE_PARAM p{};
  p.pictures[0] = dec.out(0).Planes();
  // Flat but for the last macroblock row, whose first macroblock adds 4.
  Picture pic = Uniform(w, kI, Intra16(0));
  pic.mbs[0][67 * 120] = Intra16(0, 256);
  const Bytes block = w.Frame(pic);
  p.block = block.data();
  p.block_size = static_cast<int32_t>(block.size());
  p.block_info = &info;
  ASSERT_EQ(H264_Decode(dec.handle(), &p), H264_OK);
  EXPECT_EQ(p.out_width, 1920);
  EXPECT_EQ(p.out_height, 1080);
  const OutPicture& o = dec.out(0);
  // Rows 1072..1079 are the top half of the last macroblock row.
  EXPECT_EQ(o.Y(0, 1071), 128);
  EXPECT_EQ(o.Y(15, 1072), 132);
  EXPECT_EQ(o.Y(15, 1079), 132);
  EXPECT_EQ(o.Y(1919, 1079), 129);  // the DC of 132 on the left and 128 above settles at 129
  EXPECT_EQ(o.U(959, 539), 128);
  EXPECT_TRUE(o.GuardsIntact());
}

TEST(LegacyApi, WatermarkLongerThanTheBufferGivesNothing) {
  // 64x48: W * H / 256 * 4 - 8 = 40 payload bytes at most.
  Writer w(64, 48, false);
  for (int length : {40, 41}) {
    LegacyDecoder dec(64, 48);
    uint8_t* out = nullptr;
    EXPECT_EQ(H264_GetWatermark(dec.handle(), &out), 0);  // collection off
    ASSERT_EQ(H264_SetDetectWatermark(dec.handle(), 1), H264_OK);
    Bytes block = {'V', 'U', 'Z', 'A', static_cast<uint8_t>(length), 0};
    block.resize(48, 0x61);
    Picture p = Uniform(w, kI, Intra16(0));
    for (int i = 0; i < 12; ++i) SetParityBytes(&p.mbs[0][i], &block[4 * i]);
    ASSERT_EQ(dec.Decode(w.Frame(p), H264_BLOCK_I), H264_OK);
    EXPECT_EQ(H264_GetWatermark(dec.handle(), &out), length == 40 ? 40 : 0);
    EXPECT_EQ(H264_GetWatermark(dec.handle(), nullptr), H264_E_ARGUMENT);
  }
}

// ---- references ----

TEST(LegacyReferences, RefreshIOverwritesTheNewestSlotAndPRotates) {
  Writer w(32, 32, false);
  LegacyDecoder dec(32, 32);
  ASSERT_EQ(dec.Decode(w.Frame(Textured(w, kI, 1)), H264_BLOCK_I), H264_OK);
  const std::vector<uint8_t> i1 = dec.out(0).All();
  // An I picture with bit 6 takes slot 1 without moving the first picture
  // into slot 0 (still the empty, zeroed one).
  ASSERT_EQ(dec.Decode(w.Frame(Textured(w, kI, 2, 0x40)), H264_BLOCK_I), H264_OK);
  const std::vector<uint8_t> i2 = dec.out(0).All();
  const h264legacy::RefSet& set = Ctx(dec)->sets[0];
  const ptrdiff_t stride = 32 + 2 * h264legacy::kLumaPad;
  for (int y = 0; y < 32; ++y) {
    ASSERT_TRUE(
        std::equal(i2.begin() + 32 * y, i2.begin() + 32 * y + 32, set.slot[1][0] + y * stride));
    ASSERT_TRUE(std::all_of(set.slot[0][0] + y * stride, set.slot[0][0] + y * stride + 32,
                            [](uint8_t v) { return v == 0; }));
  }
  EXPECT_EQ(Ctx(dec)->keep_flag, 1);
  EXPECT_EQ(Ctx(dec)->refresh_stage, 2);
  // The P picture with bit 6 predicts from it (a skip copies slot 1), ends
  // the refresh and rotates: the B picture averages I2 and P.
  const Bytes block = w.Block({Uniform(w, kP, Mb{}, 0x40), Uniform(w, kB, Bi(0, 0, 0, 0))});
  ASSERT_EQ(dec.Decode(block, H264_BLOCK_ONE_B), H264_OK);
  EXPECT_EQ(dec.out(1).All(), i2);
  EXPECT_EQ(dec.out(0).All(), i2);
  EXPECT_EQ(Ctx(dec)->keep_flag, 0);
  EXPECT_EQ(Ctx(dec)->refresh_stage, 0);
  EXPECT_NE(i1, i2);
}

TEST(LegacyReferences, RefreshPWithoutKeepChangesNothing) {
  Writer w(32, 32, false);
  LegacyDecoder dec(32, 32);
  ASSERT_EQ(dec.Decode(w.Frame(Textured(w, kI, 3)), H264_BLOCK_I), H264_OK);
  ASSERT_EQ(dec.Decode(w.Frame(Uniform(w, kP, Mb{}, 0x40)), H264_BLOCK_P), H264_OK);
  EXPECT_EQ(Ctx(dec)->keep_flag, 0);
  EXPECT_EQ(Ctx(dec)->refresh_stage, 0);
}

// ---- fields ----

TEST(LegacyFields, SecondIFieldIsDecodedAndReportedAsP) {
  Writer w(32, 352, true);
  LegacyDecoder dec(32, 352, true);
  ASSERT_TRUE(dec.ok());
  Picture p = Textured(w, kI, 4);
  p.mbs[1] = AllMbs(w, Mb{});  // second field: one skip run, a copy of the first
  ASSERT_EQ(dec.Decode(w.Frame(p), H264_BLOCK_I), H264_OK);
  const OutPicture& o = dec.out(0);
  const size_t field = 32 * 176;
  EXPECT_TRUE(std::equal(o.y, o.y + field, o.y + field));
  EXPECT_TRUE(std::equal(o.u, o.u + field / 4, o.u + field / 4));
  EXPECT_EQ(Ctx(dec)->pic_types[1], h264legacy::kPicP);
  EXPECT_EQ(Ctx(dec)->pic_types[0], h264legacy::kPicP);
}

TEST(LegacyFields, FirstFieldSizeMustLeaveDataForTheSecond) {
  Writer w(32, 352, true);
  for (int64_t forged : {-2, -1, 1 << 20}) {
    LegacyDecoder dec(32, 352, true);
    Picture p = Textured(w, kI, 5);
    const Bytes good = w.Frame(p);
    const int64_t payload = static_cast<int64_t>(good.size()) - 20;
    p.forged_field1_size = forged == -2 ? payload : forged;  // -2: all of it
    if (forged == -1) continue;
    EXPECT_EQ(dec.Decode(w.Frame(p), H264_BLOCK_I), H264_E_PICTURE) << forged;
    // The next I picture decodes.
    EXPECT_EQ(dec.Decode(good, H264_BLOCK_I), H264_OK);
  }
}

TEST(LegacyFields, DisplayOptionKeepsSingleFieldPictures) {
  Writer w(32, 352, true);
  LegacyDecoder dec(32, 352, true);
  ASSERT_EQ(H264_SetInterlace(dec.handle(), 1), H264_OK);
  ASSERT_EQ(dec.Decode(w.Frame(Textured(w, kI, 6, 0x80)), H264_BLOCK_I), H264_OK);
  EXPECT_EQ(dec.out(0).Y(0, 176), 0x55);  // no second field made
  ASSERT_EQ(dec.Decode(w.Frame(Textured(w, kI, 7)), H264_BLOCK_I), H264_OK);
  EXPECT_EQ(Ctx(dec)->single_field, 1);
  EXPECT_EQ(dec.out(0).Y(0, 176), 0x55);  // nor decoded
}

// ---- slice header ----

// An I picture of the standard syntax: QP 26 + delta.
Picture StdI(const Writer& w, int delta, uint32_t frame_num, uint32_t poc) {
  Picture p = Uniform(w, kI, Intra16(0), 0x10);
  p.slice_qp_delta = delta;
  p.frame_num = frame_num;
  p.poc_lsb = poc;
  return p;
}

TEST(LegacySliceHeader, SliceTypesAndMarkingBits) {
  Writer w(32, 32, false);
  const struct {
    int slice_type;
    uint32_t frame_num;
    int delta;
  } kCases[] = {{2, 0, 3}, {7, 0, -5}, {2, 9, 7}, {7, 1, -2}};
  for (const auto& c : kCases) {
    LegacyDecoder dec(32, 32);
    Picture p = StdI(w, c.delta, c.frame_num, 20);
    p.slice_type = c.slice_type;
    ASSERT_EQ(dec.Decode(w.Frame(p), H264_BLOCK_I), H264_OK) << c.slice_type;
    // The QP delta is the header's last element: read right only when the
    // IDR id and marking bits were.
    EXPECT_EQ(Ctx(dec)->qp, 26 + c.delta);
    EXPECT_EQ(Ctx(dec)->syntax, 90);
    EXPECT_EQ(Ctx(dec)->deblock_mode, 2);
    EXPECT_EQ(Ctx(dec)->flags & 0x05u, 0x05u);
    EXPECT_EQ(Ctx(dec)->last_ref_frame_num, 10);
  }
  LegacyDecoder dec(32, 32);
  Picture bad = StdI(w, 0, 0, 0);
  bad.slice_type = 3;
  EXPECT_EQ(dec.Decode(w.Frame(bad), H264_BLOCK_I), H264_E_PICTURE);
}

TEST(LegacySliceHeader, PFrameNumberGoingBackFails) {
  Writer w(32, 32, false);
  LegacyDecoder dec(32, 32);
  ASSERT_EQ(dec.Decode(w.Frame(StdI(w, 0, 0, 10)), H264_BLOCK_I), H264_OK);
  Picture p = Uniform(w, kP, Mb{});
  p.poc_lsb = 14;
  ASSERT_EQ(dec.Decode(w.Frame(p), H264_BLOCK_P), H264_OK);
  EXPECT_EQ(Ctx(dec)->last_ref_frame_num, 7);
  p.poc_lsb = 12;  // frame number 6 after 7
  EXPECT_EQ(dec.Decode(w.Frame(p), H264_BLOCK_P), H264_E_PICTURE);
}

TEST(LegacySliceHeader, DirectScaleFactorOfTheBPictures) {
  Writer w(32, 32, false);
  LegacyDecoder dec(32, 32);
  ASSERT_EQ(dec.Decode(w.Frame(StdI(w, 0, 0, 0)), H264_BLOCK_I), H264_OK);
  Picture p = Uniform(w, kP, Mb{});
  p.poc_lsb = 6;
  Picture b1 = Uniform(w, kB, Bi(0, 0, 0, 0));
  b1.poc_lsb = 2;
  Picture b2 = b1;
  b2.poc_lsb = 4;
  ASSERT_EQ(dec.Decode(w.Block({p, b1}), H264_BLOCK_ONE_B), H264_OK);
  // dist 2 (one B), tb = 1 + 2 - 3 = 0: scale 0.
  EXPECT_EQ(Ctx(dec)->direct_scale, 0);
  p.poc_lsb = 12;
  b1.poc_lsb = 8;
  b2.poc_lsb = 10;
  ASSERT_EQ(dec.Decode(w.Block({p, b1, b2}), H264_BLOCK_TWO_B), H264_OK);
  // Second B: frame number 5, dist 3, last reference 6: tb = 2, td = 3,
  // tx = 16385 / 3 = 5461, (2 * 5461 + 32) >> 6 = 171.
  EXPECT_EQ(Ctx(dec)->direct_scale, 171);
}

TEST(LegacySliceHeader, BottomFieldKeepsTheReferenceDistance) {
  Writer w(32, 352, true);
  LegacyDecoder dec(32, 352, true);
  Picture i = Uniform(w, kI, Intra16(0), 0x10);
  i.mbs[1] = AllMbs(w, Mb{});
  i.poc_lsb = 8;
  ASSERT_EQ(dec.Decode(w.Frame(i), H264_BLOCK_I), H264_OK);
  Picture p = Uniform(w, kP, Mb{});
  p.poc_lsb = 14;
  p.poc_lsb_second = 2;  // frame number 1: refused were it checked
  ASSERT_EQ(dec.Decode(w.Frame(p), H264_BLOCK_P), H264_OK);
  // The top field took frame number 7; the bottom field changed nothing.
  EXPECT_EQ(Ctx(dec)->last_ref_frame_num, 7);
  EXPECT_EQ(Ctx(dec)->field_index, 1);
}

// ---- macroblock layer ----

TEST(LegacyMacroblocks, BCodesIntraAndInvalid) {
  Writer w(32, 32, false);
  LegacyDecoder dec(32, 32);
  ASSERT_EQ(dec.Decode(w.Frame(Uniform(w, kI, Intra16(0))), H264_BLOCK_I), H264_OK);
  Mb intra;
  intra.kind = Mb::kIntra4x4;  // code 23
  ASSERT_EQ(dec.Decode(w.Block({Uniform(w, kP, Mb{}), Uniform(w, kB, intra)}), H264_BLOCK_ONE_B),
            H264_OK);
  EXPECT_EQ(dec.out(0).Y(20, 20), 128);
  for (int code : {4, 22, 48}) {
    Mb bad;
    bad.forced_code = code;
    EXPECT_EQ(dec.Decode(w.Block({Uniform(w, kP, Mb{}), Uniform(w, kB, bad)}), H264_BLOCK_ONE_B),
              H264_E_PICTURE)
        << code;
  }
  Mb bad_p;
  bad_p.forced_code = 30;  // P type 31
  EXPECT_EQ(dec.Decode(w.Frame(Uniform(w, kP, bad_p)), H264_BLOCK_P), H264_E_PICTURE);
  Mb bad_i;
  bad_i.forced_code = 25;
  EXPECT_EQ(dec.Decode(w.Frame(Uniform(w, kI, bad_i)), H264_BLOCK_I), H264_E_PICTURE);
}

TEST(LegacyMacroblocks, IntraFourByFourScanFollowsTheQp) {
  // One level 1 at column 2, row 0 (index 8) of block 0: double-scan
  // position 2 below QP 24, single-scan position 5 from 24. The residual of
  // that coefficient is [v, -v, -v, v] across the columns.
  for (int qp : {23, 24}) {
    Writer w(16, 16, false);
    LegacyDecoder dec(16, 16);
    Picture p = Uniform(w, kI, Intra4x4Level(8, 1));
    p.qp = qp;
    ASSERT_EQ(dec.Decode(w.Frame(p), H264_BLOCK_I), H264_OK);
    const int q = qp + 8;
    const int v = (q % 6 == 1 ? 18 : 20) << (q / 6);  // compact s0 of q mod 6 = 1, 2
    const int plus = (v + 32) >> 6, minus = (-v + 32) >> 6;
    for (int y = 0; y < 4; ++y) {
      EXPECT_EQ(dec.out(0).Y(0, y), 128 + plus) << qp;
      EXPECT_EQ(dec.out(0).Y(1, y), 128 + minus) << qp;
      EXPECT_EQ(dec.out(0).Y(2, y), 128 + minus) << qp;
      EXPECT_EQ(dec.out(0).Y(3, y), 128 + plus) << qp;
    }
  }
}

TEST(LegacyMacroblocks, VectorsAreClampedToTheBorder) {
  Writer w(32, 32, false);
  LegacyDecoder dec(32, 32);
  ASSERT_EQ(dec.Decode(w.Frame(Uniform(w, kI, Intra16(0))), H264_BLOCK_I), H264_OK);
  // 40 pixels left of the picture: X = -160 becomes -126.
  Mb mb;
  mb.kind = Mb::kInter;
  mb.mv[0][0] = -160;
  mb.mv[0][1] = 4 * 32 + 64;  // below: Y above 4H + 61 becomes 4H + 62
  Picture p = Uniform(w, kP, Mb{});
  p.mbs[0][0] = mb;
  ASSERT_EQ(dec.Decode(w.Frame(p), H264_BLOCK_P), H264_OK);
  EXPECT_EQ(Ctx(dec)->sets[0].colocated[0], -126);
  EXPECT_EQ(Ctx(dec)->sets[0].colocated[1], 4 * 32 + 62);
}

TEST(LegacyMacroblocks, IntraSixteenCodeThirteenReadsItsPattern) {
  // Code 13 is vertical prediction with the luma pattern 15 in the table;
  // the pattern is read from the stream (0 here) all the same.
  Writer w(16, 32, false);
  LegacyDecoder dec(16, 32);
  Picture p = Uniform(w, kI, Intra16(0, 256));
  Mb vertical = Intra16(2);
  vertical.i16_code = 13;
  p.mbs[0][1] = vertical;
  ASSERT_EQ(dec.Decode(w.Frame(p), H264_BLOCK_I), H264_OK);
  EXPECT_EQ(dec.out(0).Y(7, 16), 132);
  EXPECT_EQ(dec.out(0).Y(7, 31), 132);
}

TEST(LegacyMacroblocks, DequantisationLimits) {
  Writer w(16, 16, false);
  const struct {
    uint32_t flags;
    int qp;
    int32_t result;
  } kCases[] = {
      {0, -1, H264_E_PICTURE}, {0, 0, H264_OK},          {0, 39, H264_OK}, {0, 40, H264_E_PICTURE},
      {4, 39, H264_OK},        {4, 40, H264_E_PICTURE},   // standard tables: q = qp + 12
      {4, -6, H264_OK},        {4, -7, H264_E_PICTURE},   // chroma q below 6
      {12, 0, H264_OK},        {12, -1, H264_E_PICTURE},  // 8x8 tables from q 12
  };
  for (const auto& c : kCases) {
    LegacyDecoder dec(16, 16);
    Picture p = Uniform(w, kI, Intra16(0), c.flags);
    p.qp = c.qp;
    EXPECT_EQ(dec.Decode(w.Frame(p), H264_BLOCK_I), c.result) << c.flags << " " << c.qp;
  }
}

// ---- interpolation ----

struct RefBlock {
  static constexpr int kStride = 64;
  std::vector<uint8_t> data = std::vector<uint8_t>(kStride * kStride);
  explicit RefBlock(uint32_t seed) {
    std::mt19937 rng(seed);
    for (uint8_t& v : data) v = static_cast<uint8_t>(rng());
  }
  const uint8_t* at(int x, int y) const { return data.data() + (24 + y) * kStride + 24 + x; }
};

TEST(LegacyInterpolation, TwoTapHalfSamplesOnly) {
  const RefBlock ref(1);
  uint8_t dst[256];
  std::fill(std::begin(dst), std::end(dst), 0x33);
  h264legacy::H264_luma_prediction_2tap_C(dst, ref.at(0, 0), 2, 0, RefBlock::kStride, 16);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      ASSERT_EQ(dst[16 * y + x], (*ref.at(x, y) + *ref.at(x + 1, y) + 1) >> 1);
    }
  }
  for (const auto& v : {std::pair{1, 0}, std::pair{0, 1}, std::pair{2, 3}, std::pair{-3, 0}}) {
    std::fill(std::begin(dst), std::end(dst), 0x33);
    h264legacy::H264_luma_prediction_2tap_C(dst, ref.at(0, 0), v.first, v.second, RefBlock::kStride,
                                            16);
    EXPECT_TRUE(std::all_of(std::begin(dst), std::end(dst), [](uint8_t b) { return b == 0x33; }));
  }
}

TEST(LegacyInterpolation, BicubicOneDirectionRoundings) {
  const RefBlock ref(2);
  uint8_t dst[256];
  h264legacy::H264_luma_prediction_bicubic_C(dst, ref.at(0, 0), 1, 0, RefBlock::kStride, 16);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      const int s = -4 * *ref.at(x - 1, y) + 53 * *ref.at(x, y) + 18 * *ref.at(x + 1, y) -
                    3 * *ref.at(x + 2, y);
      ASSERT_EQ(dst[16 * y + x], std::clamp((s + 31) >> 6, 0, 255)) << x << "," << y;
    }
  }
  h264legacy::H264_luma_prediction_bicubic_C(dst, ref.at(0, 0), 0, 1, RefBlock::kStride, 16);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      const int s = -4 * *ref.at(x, y - 1) + 53 * *ref.at(x, y) + 18 * *ref.at(x, y + 1) -
                    3 * *ref.at(x, y + 2);
      ASSERT_EQ(dst[16 * y + x], std::clamp((s + 32) >> 6, 0, 255)) << x << "," << y;
    }
  }
}

TEST(LegacyInterpolation, SixTapCentreAndBiAverage) {
  const RefBlock ref(3);
  uint8_t dst[256];
  // (6, 6): one sample right and down, then position j.
  h264legacy::H264_luma_prediction_6tap_C(dst, ref.at(0, 0), 6, 6, RefBlock::kStride, 16);
  auto tap = [](const int* v) { return v[0] - 5 * v[1] + 20 * v[2] + 20 * v[3] - 5 * v[4] + v[5]; };
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      int rows[6];
      for (int k = 0; k < 6; ++k) {
        int row[6];
        for (int i = 0; i < 6; ++i) row[i] = *ref.at(1 + x - 2 + i, 1 + y - 2 + k);
        rows[k] = tap(row);
      }
      ASSERT_EQ(dst[16 * y + x], std::clamp((tap(rows) + 512) >> 10, 0, 255));
    }
  }
  uint8_t a[256], b[256], out[16 * 20];
  std::fill(std::begin(a), std::end(a), 10);
  std::fill(std::begin(b), std::end(b), 11);
  h264legacy::H264_luma_mb_average_C(out, 20, a, b);
  EXPECT_EQ(out[0], 11);
  EXPECT_EQ(out[15 * 20 + 15], 11);
}

// ---- deblocking ----

TEST(LegacyDeblocking, CompactFilterAtQpSevenChangesNothing) {
  Writer w(48, 32, false);
  Picture p = Uniform(w, kI, Intra16(0, 256));
  LegacyDecoder plain(48, 32), filtered(48, 32);
  ASSERT_EQ(plain.Decode(w.Frame(p), H264_BLOCK_I), H264_OK);
  p.deblock = 0;
  p.qp = 7;
  ASSERT_EQ(filtered.Decode(w.Frame(p), H264_BLOCK_I), H264_OK);
  EXPECT_EQ(filtered.out(0).All(), plain.out(0).All());
  p.qp = 8;  // alpha 4 > the steps of 4 ... not below: still nothing
  p.qp = 20;
  ASSERT_EQ(filtered.Decode(w.Frame(p), H264_BLOCK_I), H264_OK);
  EXPECT_NE(filtered.out(0).All(), plain.out(0).All());
}

// Two intra macroblocks side by side with a step of `step` at their edge.
uint8_t FilteredEdge(int step) {
  LegacyDecoder dec(32, 16);
  Decoder* d = Ctx(dec);
  OutPicture pic(32, 16);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 32; ++x)
      pic.y[32 * y + x] = static_cast<uint8_t>(x < 16 ? 100 : 100 + step);
  }
  d->cur[0] = pic.y;
  d->cur[1] = pic.u;
  d->cur[2] = pic.v;
  d->mb[0].type = d->mb[1].type = h264legacy::kMbIntra4x4;
  d->flags = 0;
  d->qp = 26;
  d->syntax = h264legacy::kCompact;
  d->deblock_mode = 2;
  h264legacy::H264_init_functions(d);
  d->k.deblock(d);
  return pic.Y(15, 0);
}

TEST(LegacyDeblocking, StandardTablesInCompactSyntaxUseIndexPlusTwelve) {
  // qp 26 + 12: alpha 63. A step of 62 is filtered, 63 is not.
  EXPECT_NE(FilteredEdge(62), 100);
  EXPECT_EQ(FilteredEdge(63), 100);
}

TEST(LegacyDeblocking, EightByEightTransformDropsTheFourSampleEdges) {
  LegacyDecoder dec(32, 32);
  Decoder* d = Ctx(dec);
  d->set = &d->sets[0];
  d->pic_type = h264legacy::kPicP;
  for (int i = 0; i < 4; ++i) {
    d->mb[i].type = 1;
    d->mb[i].mask = 0xFFFF;
  }
  uint32_t s[8];
  d->flags = 0;
  h264legacy::H264_GetBs(d, s, 1, 1);
  for (int e = 0; e < 8; ++e) EXPECT_EQ(s[e], 0x02020202u) << e;
  d->flags = H264_FLAG_8X8;
  h264legacy::H264_GetBs(d, s, 1, 1);
  for (int e : {1, 3, 5, 7}) EXPECT_EQ(s[e], 0u) << e;
  for (int e : {0, 2, 4, 6}) EXPECT_EQ(s[e], 0x02020202u) << e;
  d->mb[3].type = h264legacy::kMbIntra16x16;
  h264legacy::H264_GetBs(d, s, 1, 1);
  EXPECT_EQ(s[0], 0x04040404u);
  EXPECT_EQ(s[2], 0x03030303u);
  EXPECT_EQ(s[1], 0u);
}

// ---- de-flash ----

TEST(LegacyDeflash, Thresholds) {
  const struct {
    int qp;
    uint16_t t[3];
  } kCases[] = {{7, {8, 16, 32}},      {14, {96, 192, 384}},  {15, {120, 240, 480}},
                {19, {176, 352, 704}}, {20, {224, 448, 896}}, {51, {720, 1440, 2880}}};
  for (const auto& c : kCases) {
    uint16_t t[3];
    h264legacy::SetMaxNoise(t, c.qp);
    EXPECT_EQ(t[0], c.t[0]) << c.qp;
    EXPECT_EQ(t[1], c.t[1]) << c.qp;
    EXPECT_EQ(t[2], c.t[2]) << c.qp;
  }
}

// P pictures of zero-vector macroblocks adding level 1 to every 4x4 DC
// (compact QP 20: +6).
Picture Brighter(const Writer& w, int qp) {
  Mb mb;
  mb.kind = Mb::kInter;
  mb.cbp = 15;
  for (int b = 0; b < 16; ++b) mb.coef[16 * b] = 1;
  Picture p = Uniform(w, kP, mb);
  p.qp = qp;
  return p;
}

TEST(LegacyDeflash, StillBlocksBlendWithThePastPicture) {
  Writer w(32, 32, false);
  LegacyDecoder dec(32, 32);
  ASSERT_EQ(H264_SetDeflash(dec.handle(), 1), H264_OK);
  Picture i = Uniform(w, kI, Intra16(0));
  i.qp = 20;
  ASSERT_EQ(dec.Decode(w.Frame(i), H264_BLOCK_I), H264_OK);
  EXPECT_EQ(dec.out(0).Y(9, 9), 128);  // the first blocks fall to level 0
  ASSERT_EQ(dec.Decode(w.Frame(Brighter(w, 20)), H264_BLOCK_P), H264_OK);
  EXPECT_EQ(dec.out(0).Y(9, 9), 134);  // the map still holds the first noise
  ASSERT_EQ(dec.Decode(w.Frame(Brighter(w, 20)), H264_BLOCK_P), H264_OK);
  // noise 36 around: s = 8 * 36 = 288, between T1 224 and T2 448: level 2,
  // (3 * 134 + 140 + 2) >> 2.
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) ASSERT_EQ(dec.out(0).Y(x, y), 136) << x << "," << y;
  }
  EXPECT_EQ(dec.out(0).U(3, 3), 128 + 0);  // chroma untouched (no chroma residual)
  // A moving macroblock (vector (4, 0)) keeps its pixels and marks T3.
  Mb moving;
  moving.kind = Mb::kInter;
  moving.mv[0][0] = 4;
  ASSERT_EQ(dec.Decode(w.Frame(Uniform(w, kP, moving)), H264_BLOCK_P), H264_OK);
  EXPECT_EQ(dec.out(0).Y(9, 9), 140);
  const Decoder* d = Ctx(dec);
  EXPECT_EQ(d->sets[0].noise_map[(1 + 2) * (32 / 4 + 2) + 1 + 2], 896);
}

TEST(LegacyDeflash, LowQpAndTwoIPicturesAreNotFiltered) {
  Writer w(32, 32, false);
  for (int qp : {6, 20}) {
    LegacyDecoder on(32, 32), off(32, 32);
    ASSERT_EQ(H264_SetDeflash(on.handle(), 1), H264_OK);
    Picture i = Uniform(w, kI, Intra16(0));
    i.qp = qp;
    for (LegacyDecoder* d : {&on, &off}) {
      ASSERT_EQ(d->Decode(w.Frame(i), H264_BLOCK_I), H264_OK);
      ASSERT_EQ(d->Decode(w.Frame(Brighter(w, qp)), H264_BLOCK_P), H264_OK);
      ASSERT_EQ(d->Decode(w.Frame(Brighter(w, qp)), H264_BLOCK_P), H264_OK);
    }
    EXPECT_EQ(on.out(0).All() == off.out(0).All(), qp == 6) << qp;
  }
  // I after I: not filtered, but the past picture becomes the new one.
  LegacyDecoder on(32, 32);
  ASSERT_EQ(H264_SetDeflash(on.handle(), 1), H264_OK);
  Picture i = Uniform(w, kI, Intra16(0));
  i.qp = 20;
  ASSERT_EQ(on.Decode(w.Frame(i), H264_BLOCK_I), H264_OK);
  Picture brighter = Uniform(w, kI, Intra16(0, 256));
  brighter.qp = 20;
  ASSERT_EQ(on.Decode(w.Frame(brighter), H264_BLOCK_I), H264_OK);
  EXPECT_EQ(on.out(0).Y(0, 0), 132);
  EXPECT_EQ(Ctx(on)->sets[0].past[0], 132);
}

}  // namespace
}  // namespace h264legacy_test
