// The result mapping, the message-mask rule and the record lengths.
#include <gtest/gtest.h>
#include <stddef.h>

#include "fc_api.h"

namespace {

// Pins the numeric codes themselves, since callers may compare against the raw values.
TEST(FcRecords, VudevuResultsMapToFcCodes) {
  struct Case {
    int result;
    uint32_t code;
  };
  // The codes do not follow the order of the results (-10001 gives 6 in the low byte, -10008 gives
  // 2), so the mapping cannot be computed by an offset. The last four rows, just outside -10001 to
  // -10008 or near zero, share the catch-all 0x800000FF.
  const Case cases[] = {{0, 0},
                        {-10001, 0x80000006},
                        {-10002, 0x80000001},
                        {-10003, 0x80000005},
                        {-10004, 0x8000000D},
                        {-10005, 0x80000007},
                        {-10006, 0x80000003},
                        {-10007, 0x80000004},
                        {-10008, 0x80000002},
                        {-10009, 0x800000FF},
                        {-10000, 0x800000FF},
                        {1, 0x800000FF},
                        {-1, 0x800000FF}};
  for (const Case& c : cases) EXPECT_EQ(MediaErrorToFCError(c.result), c.code) << c.result;
}

TEST(FcRecords, MessageMaskAllowsOnlyTheSentBits) {
  // 0x3CF is bits 0 to 3 and 6 to 9.
  EXPECT_EQ(FC_CheckMsgMask(0x3CF), 0u);
  for (int mask : {0x1, 0x200, 0x100, 0x80 | 0x40}) EXPECT_EQ(FC_CheckMsgMask(mask), 0u) << mask;
  // An empty mask is refused, and so is one foreign bit among allowed ones: 0x3CF | 0x10 fails
  // although 0x3CF passes.
  for (int mask : {0, -1, static_cast<int>(0x80000001u), 0x10, 0x20, 0x400, 0x3CF | 0x10}) {
    EXPECT_EQ(FC_CheckMsgMask(mask), FC_E_PARAMETER) << mask;
  }
}

// Lengths must match exactly, neither shorter nor longer. Each record's length is also tried on
// the other's check: 32 as a raw frame, 88 as decoded data.
TEST(FcRecords, LengthsAndLayout) {
  EXPECT_EQ(FC_CheckRawFrameLength(88), 0u);
  EXPECT_EQ(FC_CheckDecodedLength(32), 0u);
  for (uint32_t bad : {0u, 32u, 87u, 89u}) EXPECT_EQ(FC_CheckRawFrameLength(bad), FC_E_PARAMETER);
  for (uint32_t bad : {0u, 31u, 33u, 88u}) EXPECT_EQ(FC_CheckDecodedLength(bad), FC_E_PARAMETER);
  // Offsets that peers fill by hand.
  EXPECT_EQ(offsetof(FC_MEDIA_INFO_STRU, stVideoInfo), 16u);
  // Inserting, resizing or reordering an earlier field shifts the offsets after it and fails here.
  EXPECT_EQ(offsetof(FC_MEDIA_INFO_STRU, stAudioInfo), 176u);
  EXPECT_EQ(offsetof(FC_MEDIA_INFO_STRU, stPrivtInfo), 336u);
  EXPECT_EQ(offsetof(FC_MEDIA_INFO_STRU, nStreamFlags), 400u);
  EXPECT_EQ(offsetof(FC_RAWFRAME_DATA, nInfo), 32u);
  EXPECT_EQ(offsetof(FC_DECODED_DATA, pstGlobalTime), 24u);
  EXPECT_EQ(offsetof(FC_VENC_INIT_PARAM_STRU, enCodecType), 80u);
  EXPECT_EQ(offsetof(FC_VENC_RESET_PARAM_STRU, nBitRate), 16u);
  EXPECT_EQ(offsetof(FC_DETAILED_CB_INFO_STRU, pData), 48u);
  EXPECT_EQ(offsetof(FC_DETAILED_CB_INFO_STRU, nDataType), 64u);
}

}  // namespace
