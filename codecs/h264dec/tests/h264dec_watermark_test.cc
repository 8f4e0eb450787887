// Watermark extraction: blocks carried by the 4x4 prediction modes of I
// pictures round-trip through AVC_GetDecoderWatermark; the Part's cases (no
// magic, a block longer than the capacity, extraction disabled, P slices and
// I_16x16 macroblocks adding nothing, argument codes).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "avc_decoder.h"
#include "h264_test_util.h"
#include "h264_wm_writer.h"

namespace qv::h264test {
namespace {

constexpr int32_t kNull = static_cast<int32_t>(0x80000001);
constexpr int32_t kParam = static_cast<int32_t>(0x80000003);

std::vector<uint8_t> Payload(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> p(n);
  for (auto& b : p) b = static_cast<uint8_t>(rng());
  return p;
}

// 8x6 macroblocks: 35 eligible, so 29 payload bytes fit.
TEST(H264DecWatermark, BlocksRoundTrip) {
  for (const char* magic : {"ZWMI", "VUZA"}) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{20}, size_t{29}}) {
      TestDecoder dec(128, 96, 1, true);
      ASSERT_EQ(AVC_SetDecWatermark(dec.handle(), 1), 1);
      WmPictureFields f;
      f.bytes = WmBlock(magic, Payload(n, static_cast<uint32_t>(n)));
      f.seed = static_cast<uint32_t>(n + 7);
      ASSERT_EQ(dec.Decode(WmPicture(f)), 1);
      ASSERT_EQ(dec.pictures().back().result, 1);
      uint8_t* out = nullptr;
      ASSERT_EQ(AVC_GetDecoderWatermark(dec.handle(), nullptr, &out), static_cast<int32_t>(n + 6))
          << magic << " " << n;
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(std::vector<uint8_t>(out, out + n + 6), f.bytes) << magic << " " << n;
    }
  }
}

TEST(H264DecWatermark, CasesAndCodes) {
  uint8_t sentinel = 0;
  uint8_t* const kUntouched = &sentinel;
  struct Case {
    const char* what;
    bool enable;
    std::vector<uint8_t> bytes;
    bool p_slice, i16x16;
    int32_t result;
    bool out_null;  // out after the call: null, or the block
  };
  const Case cases[] = {
      {"no magic: finished at six bytes", true, WmBlock("ZWMJ", Payload(4, 1)), false, false, 0,
       true},
      {"longer than the capacity", true, WmBlock("ZWMI", Payload(29, 2), 30), false, false, 0,
       false},
      {"empty block", true, WmBlock("ZWMI", {}), false, false, 6, false},
      {"P slice adds nothing", true, WmBlock("ZWMI", Payload(3, 3)), true, false, kParam, false},
      {"I_16x16 adds nothing", true, {}, false, true, kParam, false},
  };
  for (const Case& c : cases) {
    TestDecoder dec(128, 96, 1, true);
    ASSERT_EQ(AVC_SetDecWatermark(dec.handle(), c.enable ? 1 : 0), 1);
    if (c.p_slice) {
      WmPictureFields idr;
      idr.i16x16 = true;
      ASSERT_EQ(dec.Decode(WmPicture(idr)), 1);
    }
    WmPictureFields f;
    f.bytes = c.bytes;
    f.p_slice = c.p_slice;
    f.i16x16 = c.i16x16;
    f.idr = !c.p_slice;
    f.frame_num = c.p_slice ? 1 : 0;
    ASSERT_EQ(dec.Decode(WmPicture(f)), 1) << c.what;
    ASSERT_EQ(dec.pictures().back().result, 1) << c.what;
    uint8_t* out = kUntouched;
    EXPECT_EQ(AVC_GetDecoderWatermark(dec.handle(), nullptr, &out), c.result) << c.what;
    if (c.result == kParam) {
      EXPECT_EQ(out, kUntouched) << c.what;
    } else if (c.out_null) {
      EXPECT_EQ(out, nullptr) << c.what;
    } else {
      ASSERT_TRUE(out != nullptr && out != kUntouched) << c.what;
      EXPECT_EQ(std::vector<uint8_t>(out, out + 6),
                std::vector<uint8_t>(c.bytes.begin(), c.bytes.begin() + 6))
          << c.what;
    }
  }
  // Disabled: 0 and out untouched, even after a watermarked picture.
  TestDecoder dec(128, 96, 1, true);
  WmPictureFields f;
  f.bytes = WmBlock("ZWMI", Payload(5, 4));
  ASSERT_EQ(dec.Decode(WmPicture(f)), 1);
  uint8_t* out = kUntouched;
  EXPECT_EQ(AVC_GetDecoderWatermark(dec.handle(), nullptr, &out), 0);
  EXPECT_EQ(out, kUntouched);
  EXPECT_EQ(AVC_GetDecoderWatermark(nullptr, nullptr, &out), kNull);
  EXPECT_EQ(AVC_GetDecoderWatermark(dec.handle(), nullptr, nullptr), kNull);
}

// The block handed out is a copy: the next picture, which collects into the
// frame context's own buffer again, does not change it unless it finishes a
// block of its own.
TEST(H264DecWatermark, LastFinishedBlockStaysUntilTheNextOne) {
  TestDecoder dec(128, 96, 1, true);
  ASSERT_EQ(AVC_SetDecWatermark(dec.handle(), 1), 1);
  WmPictureFields first;
  first.bytes = WmBlock("ZWMI", Payload(10, 5));
  ASSERT_EQ(dec.Decode(WmPicture(first)), 1);
  uint8_t* out = nullptr;
  ASSERT_EQ(AVC_GetDecoderWatermark(dec.handle(), nullptr, &out), 16);
  const uint8_t* kept = out;
  // An I picture without eligible content stays collecting.
  WmPictureFields plain;
  plain.i16x16 = true;
  ASSERT_EQ(dec.Decode(WmPicture(plain)), 1);
  ASSERT_EQ(AVC_GetDecoderWatermark(dec.handle(), nullptr, &out), 16);
  EXPECT_EQ(out, kept);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 16), first.bytes);
  WmPictureFields second;
  second.bytes = WmBlock("VUZA", Payload(2, 6));
  ASSERT_EQ(dec.Decode(WmPicture(second)), 1);
  ASSERT_EQ(AVC_GetDecoderWatermark(dec.handle(), nullptr, &out), 8);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 8), second.bytes);
}

}  // namespace
}  // namespace qv::h264test
