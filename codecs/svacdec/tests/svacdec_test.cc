// The SVAC decoder's units, bit reader and headers, its API and the
// per-call driver, on streams made by the test writer.
#include "svacdec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "svac_bitstream.h"
#include "svac_headers.h"
#include "svac_internal.h"
#include "svac_residual.h"
#include "svac_slice.h"
#include "svac_writer.h"

namespace {

using svac_test::Append;
using svac_test::Unit;

// Each input is cleaned in place and compared with the expected bytes. In the second case both 3s
// go, because the two zeros that follow the first removal form a new run of two.
TEST(SvacUnits, EmulationBytesGoAndTheZeroRunStartsOver) {
  struct Case {
    std::vector<uint8_t> in, out;
  };
  const Case cases[] = {
      {{0, 0, 3, 0}, {0, 0, 0}},
      {{0, 0, 3, 0, 0, 3, 1}, {0, 0, 0, 0, 1}},
      // After a removed byte one zero is not yet a run of two.
      {{0, 0, 3, 0, 3}, {0, 0, 0, 3}},
      {{0, 3, 0, 0, 2}, {0, 3, 0, 0, 2}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> v = c.in;
    // The return value is the number of bytes dropped, and the vector keeps its old size until it
    // is trimmed. For 0 0 3 0 that is 4 - 1 = 3 bytes.
    const size_t removed = svac::RemoveEmulation(v.data(), v.size());
    v.resize(v.size() - removed);
    EXPECT_EQ(v, c.out);
  }
}

TEST(SvacUnits, UnitsStopBitAndExpGolomb) {
  const uint8_t data[] = {9, 0, 0, 1, 0x1C, 1, 2, 0, 0, 1, 0x20, 7, 0, 0, 1};
  size_t start = 0;
  // The result is the unit's length with its start code, and start is the offset of that code.
  // Here the code sits at offset 1 and the next one at 7, so the length is 6.
  EXPECT_EQ(svac::NextUnit(data, sizeof data, &start), 6u);
  EXPECT_EQ(start, 1u);
  EXPECT_EQ(svac::NextUnit(data + 7, sizeof data - 7, &start), 5u);
  EXPECT_EQ(start, 0u);
  // The bytes 9, 0, 0 hold no complete start code, which also gives length 0.
  EXPECT_EQ(svac::NextUnit(data, 3, &start), 0u);
  EXPECT_EQ(svac::NextUnit(data + 11, 4, &start), 0u);  // a start code with nothing behind it
  const uint8_t t1[] = {0xFF, 0x80, 0, 0};
  // The count covers the stop bit and all zeros behind it: two zero bytes give 16 and the byte
  // 0x80 gives 8, together 24. In 0x0C the lowest set bit has two zeros below it, so 3. Bytes
  // without a set bit give 0.
  EXPECT_EQ(svac::TrailingBits(t1, sizeof t1), 24u);
  const uint8_t t2[] = {0x0C};
  EXPECT_EQ(svac::TrailingBits(t2, 1), 3u);
  EXPECT_EQ(svac::TrailingBits(t1 + 2, 2), 0u);
  svac_test::BitWriter w;
  // The values sit around a change of code length: 254 takes 15 bits and 255 takes 17. 70000 takes
  // 33 bits, more than one 32-bit word.
  const uint32_t values[] = {0, 1, 2, 254, 255, 256, 70000};
  for (uint32_t v : values) w.Ue(v);
  // Signed values are mapped to unsigned codes before writing: -3 becomes 6 and 4 becomes 7.
  w.Se(-3);
  w.Se(4);
  w.Ue(13 >> 2);  // 2nd-order code of 13: prefix 3, suffix 01
  w.Put(13 & 3, 2);
  const std::vector<uint8_t> bytes = w.Finish();
  svac::BitReader r;
  // The third argument is the number of payload bits, without the stop bit and its padding. That
  // is why left() is 0 after the last value has been read.
  r.Init(bytes.data(), bytes.size(),
         bytes.size() * 8 - svac::TrailingBits(bytes.data(), bytes.size()));
  for (uint32_t v : values) EXPECT_EQ(r.Ue(), v);
  EXPECT_EQ(r.Se(), -3);
  EXPECT_EQ(r.Se(), 4);
  // The second-order code is rebuilt as prefix times 4 plus the two-bit suffix: 3 * 4 + 1 = 13.
  EXPECT_EQ(r.UeK(2), 13u);
  EXPECT_EQ(r.left(), 0u);
  // Past the end the reader gives zeros and says so.
  EXPECT_EQ(r.Get(16), 0u);
  EXPECT_TRUE(r.Overrun());
}

// The frame scan of an n x n block walked along its anti-diagonals.
std::vector<int> ZigZag(int n) {
  std::vector<int> order;
  // sum is row + column. Even diagonals run from bottom left to top right and odd ones the other
  // way, so a 4 x 4 block starts 0, 1, 4, 8, 5, 2.
  for (int sum = 0; sum < 2 * n - 1; ++sum) {
    for (int k = 0; k <= sum; ++k) {
      const int row = sum % 2 == 0 ? sum - k : k, column = sum - row;
      // Past the main diagonal, part of the walk lies outside the block, and those positions are
      // skipped without taking a scan index.
      if (row < n && column < n) order.push_back(row * n + column);
    }
  }
  return order;
}

TEST(SvacResidual, PlacementScansAndDequantisation) {
  // Both tables are indexed with the column first: entry 4 * (column % 4) + row % 4. An 8 x 8
  // block repeats the 4 x 4 pattern in its quarters.
  const int d8_0[16] = {32, 30, 33, 30, 30, 28, 31, 28, 33, 31, 35, 31, 30, 28, 31, 28};
  const int d4_3[16] = {22, 23, 22, 23, 23, 24, 23, 24, 22, 23, 22, 23, 23, 24, 23, 24};
  const std::vector<int> field8 = {0,  8,  16, 1,  24, 32, 9,  17, 40, 48, 25, 2,  10, 56, 33, 18,
                                   3,  41, 49, 26, 11, 19, 4,  57, 34, 12, 42, 27, 20, 50, 35, 28,
                                   5,  13, 58, 43, 36, 21, 6,  29, 51, 44, 14, 22, 37, 59, 52, 30,
                                   45, 60, 38, 53, 46, 61, 54, 7,  62, 15, 23, 31, 39, 47, 55, 63};
  // A model: the pair decoded i-th lands at scan position (sum of run + 1
  // over it and every later pair) - 1.
  auto model = [](const std::vector<svac::LevelRun>& pairs, const std::vector<int>& scan, int side,
                  const int* d, int shift) {
    // The model works out every position from scratch, in quadratic time, so that it shares no
    // running state with the function it checks.
    std::vector<int32_t> out(size_t(side) * side, 0);
    for (size_t i = 0; i < pairs.size(); ++i) {
      int pos = -1;
      // Pairs are decoded from the highest frequency down, so a pair's place depends on the ones
      // after it. For the five pairs below, the last lands at 9, the ones before it at 10, 12 and
      // 17, and the first at 18.
      for (size_t j = i; j < pairs.size(); ++j) pos += pairs[j].run + 1;
      const int r = scan[size_t(pos)];
      out[size_t(r)] = pairs[i].level * d[4 * (r % side % 4) + (r / side % 4)] << shift;
    }
    return out;
  };
  const std::vector<svac::LevelRun> pairs = {{3, 0}, {-2, 4}, {1, 1}, {-7, 0}, {5, 9}};
  int32_t block[64];
  // The two flags select the 4 x 4 block and the field scan. The QPs in this test fit a period of
  // seven: 14 goes with the first table and shift 2, 24 with table 3 and shift 3, and 63 with the
  // first table and shift 9.
  ASSERT_TRUE(svac::PlaceCoefficients(pairs.data(), int(pairs.size()), false, false, 14, block));
  EXPECT_EQ(std::vector<int32_t>(block, block + 64), model(pairs, ZigZag(8), 8, d8_0, 2));
  ASSERT_TRUE(svac::PlaceCoefficients(pairs.data(), int(pairs.size()), false, true, 0, block));
  EXPECT_EQ(std::vector<int32_t>(block, block + 64), model(pairs, field8, 8, d8_0, 0));
  const std::vector<svac::LevelRun> small = {{2, 1}, {-1, 3}, {4, 0}};
  ASSERT_TRUE(svac::PlaceCoefficients(small.data(), 3, true, false, 24, block));
  EXPECT_EQ(std::vector<int32_t>(block, block + 16), model(small, ZigZag(4), 4, d4_3, 3));
  // An empty block; the last position of a block; one beyond fails and
  // leaves the block clear; a QP outside the tables fails.
  block[0] = 9;
  EXPECT_TRUE(svac::PlaceCoefficients(nullptr, 0, false, false, 20, block));
  EXPECT_EQ(block[0], 0);
  // A run of 63 puts a single coefficient on scan position 63, the last of an 8 x 8 block. With
  // one more pair after which that run follows, the first pair would need position 64. In a 4 x 4
  // block a run of 16 already passes the last position, 15.
  const svac::LevelRun last[] = {{1, 63}}, beyond[] = {{1, 0}, {1, 63}}, four[] = {{1, 16}};
  EXPECT_TRUE(svac::PlaceCoefficients(last, 1, false, false, 0, block));
  EXPECT_EQ(block[63], 28);
  EXPECT_FALSE(svac::PlaceCoefficients(beyond, 2, false, false, 0, block));
  EXPECT_EQ(std::count(block, block + 64, 0), 64);
  EXPECT_FALSE(svac::PlaceCoefficients(four, 1, true, false, 0, block));
  EXPECT_FALSE(svac::PlaceCoefficients(last, 1, false, false, -1, block));
  // Coefficients keep 32 bits (30000 x 32 and 30000 x 30, << 9 at QP 63)
  // and saturate only beyond them.
  const svac::LevelRun big[] = {{30000, 0}, {-30000, 0}};
  ASSERT_TRUE(svac::PlaceCoefficients(big, 2, false, false, 63, block));
  // The pair listed second lands first in scan order, so block[0] is -30000 * 32 * 512 and
  // block[1] is 30000 * 30 * 512.
  EXPECT_EQ(block[0], -491520000);
  EXPECT_EQ(block[1], 460800000);
  // With a level of 2^20 the product at position 0 has magnitude 2^20 * 32 * 512 = 2^34, beyond 32
  // bits, so both signs must clamp to the limits of int32_t.
  const svac::LevelRun huge[] = {{1 << 20, 0}, {-(1 << 20), 0}};
  ASSERT_TRUE(svac::PlaceCoefficients(huge, 2, false, false, 63, block));
  EXPECT_EQ(block[0], INT32_MIN);
  EXPECT_EQ(block[1], INT32_MAX);
}

// An instance for a w x h picture (the enhancement size with two layers).
class Decoder {
 public:
  // Creation takes two steps: the size query fills p.size, then the instance is created in a block
  // of that size supplied by the caller. The block is a member so that it lives as long as the
  // handle.
  explicit Decoder(int w = 64, int h = 48, int two_layer = 0) : two_(two_layer) {
    SVAC_DECODER_PARAM p{};
    p.width = w;
    p.height = h;
    p.two_layer = &two_;
    EXPECT_EQ(SVAC_GetDecoderMemSize(&p), SVAC_OK);
    block_.resize(size_t(p.size));
    p.buffer = block_.data();
    EXPECT_EQ(SVAC_CreateDecoder(&p, &handle_), SVAC_OK);
    const size_t luma = size_t(w) * h;
    // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding to 64. A
    // 64 x 48 picture needs 4608 bytes in 4:2:0, and 4672 are allocated.
    planes_ = static_cast<uint8_t*>(std::aligned_alloc(64, (luma * 3 / 2 + 63) / 64 * 64 + 64));
    Fill(0x5A);
    w_ = w;
    h_ = h;
  }
  ~Decoder() { std::free(planes_); }
  // Tests fill the planes with a known byte and look for it after a call to tell whether a picture
  // was written.
  void Fill(uint8_t v) { memset(planes_, v, size_t(w_ ? w_ : 64) * (h_ ? h_ : 48) * 3 / 2); }
  // The access unit is taken by value, so the decoder gets a writable buffer of its own and the
  // caller's vector stays unchanged.
  int32_t Decode(std::vector<uint8_t> au, SVAC_DECODE_EXT_INFO* ext = nullptr) {
    SVAC_DECODE_FRAME_PARAM f{};
    const size_t luma = size_t(w_) * h_;
    // The three planes lie back to back in one allocation. For 64 x 48, Cb starts at 3072 and Cr
    // at 3840.
    f.y = planes_;
    f.cb = planes_ + luma;
    f.cr = planes_ + luma + luma / 4;
    f.stream = au.data();
    f.stream_length = int32_t(au.size());
    f.field_flag = &field_;
    // Reset before the call, so that a -1 afterwards means the decoder did not report a field
    // flag.
    field_ = -1;
    const int32_t r = SVAC_DecodeOneFrame(handle_, &f, ext);
    // The size is copied whatever the result, because some failing calls still report it. It stays
    // 0 when the call sets nothing, as f starts zeroed.
    out_w_ = f.width;
    out_h_ = f.height;
    return r;
  }
  svac::Context* context() const { return svac::FromHandle(handle_); }
  void* handle() const { return handle_; }
  const uint8_t* planes() const { return planes_; }
  int32_t field_ = -1, out_w_ = 0, out_h_ = 0;
  int w_ = 0, h_ = 0;

 private:
  // The creation parameters hold a pointer to this value, so it is a member and not a local of the
  // constructor.
  int32_t two_;
  std::vector<uint8_t> block_;
  void* handle_ = nullptr;
  uint8_t* planes_ = nullptr;
};

// The default sequence is 4 x 3 macroblocks, or 64 x 48 pixels, which matches the default Decoder.
// A test that changes one size must change the other.
std::vector<uint8_t> SequenceUnit(const svac_test::Sequence& s = {}, bool encrypted = false) {
  return Unit(svac::kUnitSequence, svac_test::SequencePayload(s), encrypted);
}
std::vector<uint8_t> PpsUnit(const svac_test::Pps& p = {}) {
  return Unit(svac::kUnitPps, svac_test::PpsPayload(p));
}
std::vector<uint8_t> SliceUnit(const svac_test::SliceHeader& h = {}, bool encrypted = false) {
  // The unit type follows h.idr because the payload does too: an IDR slice carries one more code
  // in its header.
  return Unit(h.idr ? svac::kUnitIdrSlice : svac::kUnitSlice, svac_test::SlicePayload(h),
              encrypted);
}

TEST(SvacHeaders, SequenceHeadersAreStoredByIdRoundRobin) {
  Decoder d;
  svac::Context* c = d.context();
  // Runs the header parser directly on a payload, without a start code or unit header. The reader
  // points into the local vector p, so nothing may read from it after the lambda returns.
  auto parse = [&](int id, int width_mbs = 4) {
    svac_test::Sequence s;
    s.id = id;
    s.width_mbs = width_mbs;
    const std::vector<uint8_t> p = svac_test::SequencePayload(s);
    c->reader.Init(p.data(), p.size(), p.size() * 8 - svac::TrailingBits(p.data(), p.size()));
    return svac::ParseSequenceHeader(c, &c->reader);
  };
  // Ids 100 to 115 fill the sixteen entries, which puts id 105 in entry 5.
  for (int id = 0; id < 16; ++id) ASSERT_TRUE(parse(100 + id));
  EXPECT_EQ(c->sequence_count, 16);
  ASSERT_TRUE(parse(105));  // same id: in place
  EXPECT_EQ(c->active_sequence, &c->sequences[5]);
  ASSERT_TRUE(parse(200));  // the 17th id takes the first entry
  EXPECT_EQ(c->sequences[0].id, 200);
  EXPECT_EQ(c->sequences[1].id, 101);
  // Five macroblocks make 80 pixels, while the instance was created for 64.
  EXPECT_FALSE(parse(7, 5));  // another size than the instance's
  // A picture set naming a sequence never stored is refused.
  svac_test::Pps pps;
  pps.sequence_id = 9;
  std::vector<uint8_t> p = svac_test::PpsPayload(pps);
  c->reader.Init(p.data(), p.size(), p.size() * 8 - svac::TrailingBits(p.data(), p.size()));
  EXPECT_FALSE(svac::ParsePps(c, &c->reader));
  // Id 200 now sits in entry 0, so this succeeds only if the sequence is looked up by its id and
  // not by its index.
  pps.sequence_id = 200;
  p = svac_test::PpsPayload(pps);
  c->reader.Init(p.data(), p.size(), p.size() * 8 - svac::TrailingBits(p.data(), p.size()));
  EXPECT_TRUE(svac::ParsePps(c, &c->reader));
  EXPECT_EQ(c->pps[0].initial_qp, 30);
}

TEST(SvacHeaders, PictureSetsWithRegions) {
  Decoder d(64, 48, 0);
  svac_test::Sequence s;
  // This flag and p.roi must agree: the first announces the region fields to the parser, the
  // second makes the writer emit them.
  s.roi = 1;
  svac_test::Pps p;
  p.roi = 1;
  p.regions = {{0, 5}, {6, 11}};
  p.region_qp = 40;
  // This flag is written after the regions, so reading it back as 0 also shows that the region
  // list was consumed to its exact end.
  p.fixed_qp = 0;
  std::vector<uint8_t> au = SequenceUnit(s);
  Append(&au, PpsUnit(p));
  d.Decode(au);
  const svac::PictureParameterSet& e = d.context()->pps[0];
  EXPECT_EQ(e.region_count, 2);
  EXPECT_EQ(e.region_qp, 40);
  EXPECT_EQ(e.first_mb[1], 6);
  EXPECT_EQ(e.last_mb[1], 11);
  EXPECT_EQ(e.fixed_qp, 0);
  // Seventeen regions are refused: the picture set is not stored.
  svac_test::Pps many = p;
  many.id = 3;
  many.regions.assign(17, {0, 0});
  // The same context is used on purpose: it already holds the sequence with regions enabled that
  // this picture set refers to.
  svac::Context* c = d.context();
  const std::vector<uint8_t> bytes = svac_test::PpsPayload(many);
  c->reader.Init(bytes.data(), bytes.size(), bytes.size() * 8);
  EXPECT_FALSE(svac::ParsePps(c, &c->reader));
}

TEST(SvacHeaders, RegionMapsOfASlicesParameterSets) {
  // Regions overwrite earlier ones where they overlap; the field map holds
  // the even macroblock rows; counts are cumulative.
  {
    Decoder d;
    svac_test::Sequence s;
    s.roi = 1;
    s.frame_mbs_only = 0;
    svac_test::Pps p;
    p.roi = 1;
    // A region is a rectangle given by the addresses of its top left and bottom right macroblocks.
    // At four per row, 1 to 6 covers columns 1 and 2 of rows 0 and 1, and 5 to 10 the same columns
    // of rows 1 and 2.
    p.regions = {{1, 6}, {5, 10}};
    std::vector<uint8_t> au = SequenceUnit(s);
    Append(&au, PpsUnit(p));
    svac_test::SliceHeader h;
    h.frame_mbs_only = 0;
    Append(&au, SliceUnit(h));
    d.Decode(au);
    const svac::Context* c = d.context();
    const std::vector<int32_t> frame(c->base_map, c->base_map + 12);
    EXPECT_EQ(frame, (std::vector<int32_t>{0, 1, 1, 0, 0, 2, 2, 0, 0, 2, 2, 0}));
    const std::vector<int32_t> field(c->base_field_map, c->base_field_map + 8);
    EXPECT_EQ(field, (std::vector<int32_t>{0, 1, 1, 0, 0, 2, 2, 0}));
    // The counts use the full area of each rectangle, overlap included: 4, then 4 + 4 = 8. The
    // last entry equals the picture's 12 macroblocks.
    EXPECT_EQ(c->region_mbs[0], 4);
    EXPECT_EQ(c->region_mbs[1], 8);
    EXPECT_EQ(c->region_mbs[2], 12);
    // A last address before the first, or beyond the picture, is refused.
    for (const auto& bad : {std::pair<int, int>{6, 5}, std::pair<int, int>{0, 12}}) {
      // The bounds are changed in a copy, so the stored picture set stays valid for the next
      // round.
      svac::PictureParameterSet q = c->pps[0];
      q.first_mb[0] = bad.first;
      q.last_mb[0] = bad.second;
      EXPECT_FALSE(svac::BuildRegionMaps(d.context(), c->active_sequence, &q));
    }
  }
  {
    // Two layers: each base macroblock marks its 2x2 enhancement ones.
    Decoder d(64, 64, 1);
    svac_test::Sequence s;
    s.roi = 1;
    s.two_layer = 1;
    s.width_mbs = 2;
    s.height_mbs = 2;
    svac_test::Pps p;
    p.roi = 1;
    p.two_layer = 1;
    // The second flag is in the stream only when region_flag is 0 and there are two layers, so
    // region_flag keeps its default here.
    p.region_flag2 = 1;
    p.regions = {{1, 1}};
    std::vector<uint8_t> au = SequenceUnit(s);
    Append(&au, PpsUnit(p));
    Append(&au, SliceUnit({}));
    d.Decode(au);
    const svac::Context* c = d.context();
    const std::vector<int32_t> base(c->base_map, c->base_map + 4);
    EXPECT_EQ(base, (std::vector<int32_t>{0, 1, 0, 0}));
    const std::vector<int32_t> enh(c->enh_map, c->enh_map + 16);
    // Base macroblock 1 is column 1 of row 0, which becomes columns 2 and 3 of rows 0 and 1 in the
    // map four wide: entries 2, 3, 6 and 7.
    EXPECT_EQ(enh, (std::vector<int32_t>{0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(c->background_flag, 0);
    EXPECT_EQ(c->background_flag2, 1);
  }
}

TEST(SvacHeaders, SurveillanceExtensionItems) {
  // The writer is passed by value because Finish() appends the stop bit to it.
  auto parse = [](svac_test::BitWriter w, SVAC_DECODE_EXT_INFO* ext) {
    const std::vector<uint8_t> bytes = w.Finish();
    svac::BitReader r;
    r.Init(bytes.data(), bytes.size(),
           bytes.size() * 8 - svac::TrailingBits(bytes.data(), bytes.size()));
    return svac::ParseExtension(&r, ext);
  };
  {
    // Only a time item: the time is filled, the region count untouched.
    svac_test::BitWriter w;
    svac_test::TimeItem(&w, 13, 45, 59, 9999, true, 26, 12, 31);
    svac_test::EndItem(&w);
    SVAC_DECODE_EXT_INFO ext{};
    ext.region_count = 7;
    EXPECT_TRUE(parse(w, &ext));
    EXPECT_EQ(ext.region_count, 7);
    EXPECT_EQ(ext.hour, 13);
    EXPECT_EQ(ext.minute, 45);
    EXPECT_EQ(ext.second, 59);
    EXPECT_EQ(ext.fraction, 9999);
    EXPECT_EQ(ext.year, 26);
    EXPECT_EQ(ext.month, 12);
    EXPECT_EQ(ext.day, 31);
  }
  {
    svac_test::BitWriter w;
    svac_test::RegionItem(&w, {{1, 2, 3, 4}, {5, 6, 7, 8}});
    svac_test::UserDataItem(&w, 0x21, {0xDE, 0xAD});
    svac_test::EndItem(&w);
    SVAC_USER_DATA_BLOCK blocks[3]{};
    SVAC_DECODE_EXT_INFO ext{};
    for (int i = 0; i < 3; ++i) ext.user_data[i] = &blocks[i];
    EXPECT_TRUE(parse(w, &ext));
    EXPECT_EQ(ext.region_count, 2);
    // The array is indexed by coordinate first and region second, so region[0][1] is the first
    // value of the second rectangle.
    EXPECT_EQ(ext.region[0][1], 5);
    EXPECT_EQ(ext.region[3][1], 8);
    // The sub-code selects the block: 0x20 goes to the first and 0x21 to the second. The first
    // must therefore stay untouched.
    EXPECT_EQ(blocks[0].present, 0);
    ASSERT_EQ(blocks[1].present, 1);
    EXPECT_EQ(blocks[1].sub_code, 0x21);
    EXPECT_EQ(blocks[1].bytes[3], 0x13);
    EXPECT_EQ(blocks[1].numbers[0], 0x1234);
    EXPECT_EQ(blocks[1].numbers[1], 0x5678);
    EXPECT_EQ(blocks[1].count, 2);
    EXPECT_EQ(blocks[1].payload[1], 0xAD);
  }
  // Hostile user data: a count beyond the item, or beyond the unit, stops
  // the extension before anything is copied; so does an unknown sub-code
  // or item code.
  struct Hostile {
    int item_length, count, sub_code;
    bool end;
  };
  // An item of length 15 has room for 13 fixed bytes and 2 of payload, so a count of 3 is too
  // many. A length of 255 does admit a count of 200, but the unit ends after two payload bytes.
  for (const Hostile& h :
       {Hostile{15, 3, 0x20, true}, Hostile{255, 200, 0x20, false}, Hostile{15, 2, 0x23, true}}) {
    svac_test::BitWriter w;
    svac_test::UserDataItem(&w, h.sub_code, {1, 2}, h.item_length, h.count);
    if (h.end) {
      // A valid time item follows the bad one. That hour stays 0 shows that parsing stopped and
      // did not skip ahead to the next item.
      svac_test::TimeItem(&w, 1, 2, 3, 4, false);
      svac_test::EndItem(&w);
    }
    SVAC_USER_DATA_BLOCK block{};
    SVAC_DECODE_EXT_INFO ext{};
    ext.user_data[0] = &block;
    EXPECT_FALSE(parse(w, &ext));
    EXPECT_EQ(block.present, 0);
    EXPECT_EQ(ext.hour, 0);
  }
  svac_test::BitWriter w;
  w.Put(0x55, 8);
  SVAC_DECODE_EXT_INFO ext{};
  EXPECT_FALSE(parse(w, &ext));
}

TEST(SvacDecode, CallResultsWithoutDecodablePictures) {
  {
    Decoder d;
    EXPECT_EQ(d.Decode({0, 0, 1}), SVAC_E_NO_SEQUENCE);
    // A P picture before any IDR: nothing written.
    svac_test::SliceHeader p;
    // Clearing idr changes both the unit type and the header layout, and slice type 0 then makes
    // it a P slice.
    p.idr = false;
    p.slice_type = 0;
    std::vector<uint8_t> au = SequenceUnit();
    Append(&au, PpsUnit());
    Append(&au, SliceUnit(p));
    EXPECT_EQ(d.Decode(au), SVAC_E_PICTURE);
    EXPECT_EQ(d.planes()[0], 0x5A);
    EXPECT_EQ(d.planes()[64 * 48 * 3 / 2 - 1], 0x5A);
  }
  {
    Decoder d;
    svac_test::Sequence s;
    // Four macroblock rows make 64 lines, against the instance's 48. The next cases restore the
    // valid value first, so that one field at a time is at fault.
    s.height_mbs = 4;
    EXPECT_EQ(d.Decode(SequenceUnit(s)), SVAC_E_HEADER);
    s.height_mbs = 3;
    s.two_layer = 1;
    EXPECT_EQ(d.Decode(SequenceUnit(s)), SVAC_E_HEADER);
    s.two_layer = 0;
    // The second flag is written inside the optional vui part, so vui has to be set for it to
    // reach the stream.
    s.vui = 1;
    s.second_flag = 1;
    EXPECT_EQ(d.Decode(SequenceUnit(s)), SVAC_E_HEADER);
    // An enhancement IDR slice in a single-layer instance.
    std::vector<uint8_t> au = SequenceUnit();
    Append(&au, PpsUnit());
    Append(&au, Unit(svac::kUnitEnhIdrSlice, svac_test::SlicePayload({})));
    EXPECT_EQ(d.Decode(au), SVAC_E_HEADER);
    EXPECT_EQ(d.planes()[0], 0x5A);
  }
  {
    // Encrypted slices decode nothing: with a sequence header the stale
    // slot picture is written, without one nothing is.
    Decoder d;
    std::vector<uint8_t> au = SequenceUnit();
    Append(&au, PpsUnit());
    Append(&au, SliceUnit({}, true));
    EXPECT_EQ(d.Decode(au), SVAC_E_PICTURE);
    EXPECT_EQ(d.planes()[0], 0);
    EXPECT_EQ(d.out_w_, 64);
    EXPECT_EQ(d.out_h_, 48);
    d.Fill(0x5A);
    // The instance already stored a sequence header in the call before, yet a call that brings
    // none of its own still reports that there is no sequence.
    std::vector<uint8_t> slices = SliceUnit({}, true);
    EXPECT_EQ(d.Decode(slices), SVAC_E_NO_SEQUENCE);
    EXPECT_EQ(d.planes()[0], 0x5A);
  }
}

TEST(SvacDecode, AuthenticatedUnits) {
  // The sequence header inside an authenticated unit is read when the unit
  // ends in 0x80, and dropped when it does not, or when its authentication
  // length reaches beyond the unit.
  struct Case {
    int auth_length;
    uint8_t last;
    bool truncate;
    int32_t want;
  };
  for (const Case& c :
       {Case{4, 0x80, false, SVAC_E_PICTURE}, Case{4, 0x81, false, SVAC_E_NO_SEQUENCE},
        Case{250, 0x80, true, SVAC_E_NO_SEQUENCE}}) {
    Decoder d;
    std::vector<uint8_t> unit =
        Unit(svac::kUnitSequence, svac_test::SequencePayload({}), false, c.auth_length, c.last);
    if (c.truncate) {
      // Keep the length byte but cut the authentication data short.
      unit.erase(unit.end() - 200, unit.end() - 1);
    }
    EXPECT_EQ(d.Decode(unit), c.want) << c.auth_length << " " << int(c.last);
  }
}

TEST(SvacDecode, MonochromeChromaAndFieldFlag) {
  Decoder d;
  svac_test::Sequence s;
  s.chroma_format = 0;
  // The slice header must repeat this value, because the field bits are present only when
  // frame_mbs_only is 0.
  s.frame_mbs_only = 0;
  svac_test::SliceHeader h;
  h.frame_mbs_only = 0;
  h.field = 1;
  std::vector<uint8_t> au = SequenceUnit(s);
  Append(&au, PpsUnit());
  Append(&au, SliceUnit(h));
  EXPECT_EQ(d.Decode(au), SVAC_E_PICTURE);
  // The field flag is reported although the call itself returns an error.
  EXPECT_EQ(d.field_, 1);
  const uint8_t* chroma = d.planes() + 64 * 48;
  // Cb and Cr are adjacent, so one loop over 1536 bytes checks both for the neutral value 128.
  for (int i = 0; i < 64 * 48 / 2; ++i) ASSERT_EQ(chroma[i], 128) << i;
}

TEST(SvacDecode, ExtensionFailuresLeaveTheResult) {
  // Code 4 is a valid time item and 0x44 an unknown one. The call returns the same result for
  // both, and only the extension output differs.
  for (int code : {4, 0x44}) {
    Decoder d;
    std::vector<uint8_t> au = SequenceUnit();
    svac_test::BitWriter w;
    if (code == 4) {
      svac_test::TimeItem(&w, 1, 2, 3, 4, false);
    } else {
      w.Put(uint32_t(code), 8);
      w.Put(0, 32);
      w.Put(0, 8);
    }
    svac_test::EndItem(&w);
    Append(&au, Unit(svac::kUnitExtension, w.Finish()));
    SVAC_DECODE_EXT_INFO ext{};
    EXPECT_EQ(d.Decode(au, &ext), SVAC_E_PICTURE);
    EXPECT_EQ(ext.hour, code == 4 ? 1 : 0);
  }
}

TEST(SvacApi, ProbesFrameTypesAndReferencePictures) {
  // Sequence probe: sizes doubled for two layers, the frame rate.
  svac_test::Sequence s;
  s.two_layer = 1;
  s.vui = 1;
  s.timing = 1;
  s.num_units_in_tick = 2;
  s.time_scale = 50;
  std::vector<uint8_t> p = svac_test::SequencePayload(s);
  int32_t values[3] = {-1, -1, -1};
  SVAC_SEQUENCE_INFO info{0, 0, values};
  EXPECT_EQ(SVAC_InterpretSequenceHdr(p.data(), int32_t(p.size()), &info), SVAC_OK);
  // Four macroblocks of 16 pixels doubled give 128, and three give 96. The rate is time_scale /
  // num_units_in_tick = 50 / 2 = 25.
  EXPECT_EQ(info.width, 128);
  EXPECT_EQ(info.height, 96);
  EXPECT_EQ(values[0], 1);
  EXPECT_EQ(values[1], 25);
  EXPECT_EQ(values[2], 1);
  s.second_flag = 1;
  p = svac_test::SequencePayload(s);
  EXPECT_EQ(SVAC_InterpretSequenceHdr(p.data(), int32_t(p.size()), &info), 0);
  EXPECT_EQ(SVAC_InterpretSequenceHdr(nullptr, 4, &info), SVAC_E_MEMORY);
  info.info = nullptr;
  EXPECT_EQ(SVAC_InterpretSequenceHdr(p.data(), 4, &info), SVAC_E_ARGUMENT);

  // Frame types.
  int32_t type = -1;
  std::vector<uint8_t> sets = SequenceUnit();
  Append(&sets, PpsUnit());
  EXPECT_EQ(SVAC_GetFrameType(sets.data(), int32_t(sets.size()), &type), SVAC_E_PICTURE);
  struct Case {
    bool idr;
    int slice_type;
    int32_t want;
  };
  // An IDR slice of type 2 and a plain slice of type 5 both report 0, type 0 reports 1, and types
  // 1 and 9 report 2.
  for (const Case& c : {Case{true, 2, 0}, Case{false, 0, 1}, Case{false, 5, 0}, Case{false, 1, 2},
                        Case{false, 9, 2}}) {
    svac_test::SliceHeader h;
    h.idr = c.idr;
    h.slice_type = c.slice_type;
    // A first macroblock other than 0 shows that the probe reads past this field and does not need
    // the picture's first slice.
    h.first_mb = 3;
    std::vector<uint8_t> au = sets;
    Append(&au, SliceUnit(h));
    au.insert(au.end(), 8, 0x11);
    // Reset on each round, so that a type left from the previous case cannot pass.
    type = -1;
    EXPECT_EQ(SVAC_GetFrameType(au.data(), int32_t(au.size()), &type), SVAC_OK);
    EXPECT_EQ(type, c.want);
  }
  EXPECT_EQ(SVAC_GetFrameType(nullptr, 4, &type), SVAC_E_MEMORY);
  EXPECT_EQ(SVAC_GetDecoderVersion(), 0x013026ABu);

  // Reference pictures: size, save and update round trip; no base picture
  // of a single-layer stream.
  Decoder d;
  int32_t size = 0;
  ASSERT_EQ(SVAC_GetRefImageSize(d.handle(), &size), SVAC_OK);
  // The saved image is a 4:2:0 picture enlarged by 64 columns and 80 lines, followed by a 56-byte
  // tail: 128 * 128 * 3 / 2 + 56 = 24632.
  EXPECT_EQ(size, (64 + 64) * (48 + 80) * 3 / 2 + 56);
  std::vector<uint8_t> saved(size_t(size), 0), again(size_t(size), 0);
  for (size_t i = 0; i < saved.size(); ++i) saved[i] = uint8_t(i * 7);
  // The tail starts at size - 56. Its bytes 4 to 7 become 2, 0, 0, 0, a little-endian count of 2,
  // while the rest keeps the running pattern, so the comparison covers the whole image.
  for (int k = 1; k < 4; ++k) saved[size - 56 + k] = 0;  // beside the per-stream byte
  saved[size - 56 + 4] = 2;                              // reference count
  for (int k = 5; k < 8; ++k) saved[size - 56 + k] = 0;
  ASSERT_EQ(SVAC_UpdateRefImage(d.handle(), saved.data()), SVAC_OK);
  ASSERT_EQ(SVAC_SaveRefImage(d.handle(), again.data()), SVAC_OK);
  EXPECT_EQ(again, saved);
  EXPECT_EQ(SVAC_SaveRefImage(d.handle(), nullptr), SVAC_E_MEMORY);
  EXPECT_EQ(SVAC_UpdateRefImage(nullptr, saved.data()), SVAC_E_ARGUMENT);
  uint8_t plane[64];
  EXPECT_EQ(SVAC_GetBasicPic(d.handle(), plane, plane, plane, 0), 0);
  EXPECT_EQ(SVAC_GetBasicPic(d.handle(), nullptr, plane, plane, 0), SVAC_E_MEMORY);
  EXPECT_EQ(SVAC_SetDecoderBDeblock(nullptr, 0), SVAC_E_ARGUMENT);
  EXPECT_EQ(SVAC_SetDecoderBDeblock(d.handle(), 0), SVAC_OK);
}

TEST(SvacApi, MemoryAndArguments) {
  SVAC_DECODER_PARAM p{};
  EXPECT_EQ(SVAC_GetDecoderMemSize(nullptr), SVAC_E_ARGUMENT);
  p.width = 0;
  p.height = 48;
  EXPECT_EQ(SVAC_GetDecoderMemSize(&p), SVAC_E_MEMORY);
  p.width = 1920;
  p.height = 1088;
  ASSERT_EQ(SVAC_GetDecoderMemSize(&p), SVAC_OK);
  const int32_t need = p.size;
  std::vector<uint8_t> block(size_t(need) / 2);
  p.buffer = block.data();
  p.size = int32_t(block.size());
  // The handle starts as a non-null value, so the check below proves that a failed creation clears
  // it.
  void* h = reinterpret_cast<void*>(1);
  EXPECT_EQ(SVAC_CreateDecoder(&p, &h), SVAC_E_MEMORY);
  EXPECT_EQ(h, nullptr);
  p.buffer = nullptr;
  EXPECT_EQ(SVAC_CreateDecoder(&p, &h), SVAC_E_ARGUMENT);
  Decoder d;
  SVAC_DECODE_FRAME_PARAM f{};
  EXPECT_EQ(SVAC_DecodeOneFrame(nullptr, &f, nullptr), SVAC_E_ARGUMENT);
  EXPECT_EQ(SVAC_DecodeOneFrame(d.handle(), nullptr, nullptr), SVAC_E_ARGUMENT);
  alignas(16) uint8_t planes[64];
  uint8_t stream[8] = {0, 0, 1, 0x1C, 0, 0, 0, 0};
  f.y = planes;
  f.cb = planes;
  // One byte past a 16-byte boundary, so this plane pointer is misaligned while the other two are
  // aligned.
  f.cr = planes + 1;
  f.stream = stream;
  f.stream_length = 8;
  EXPECT_EQ(SVAC_DecodeOneFrame(d.handle(), &f, nullptr), SVAC_E_MEMORY);
}

}  // namespace
