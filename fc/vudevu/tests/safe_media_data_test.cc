// The locked input buffer: length prefixes, refusal while lent, recovery from
// a full buffer and the argument checks.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "vudevu_media_data.h"
#include "vudevu_result.h"

namespace {

using VudevU::CSafeMediaData;

std::vector<unsigned char> Bytes(size_t n, unsigned char first = 0) {
  std::vector<unsigned char> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

TEST(SafeMediaData, RtpFormatKeepsEachInputsLength) {
  CSafeMediaData buffer;
  EXPECT_EQ(buffer.SetFormatType(4), 0);
  auto data = Bytes(100, 7);
  ASSERT_EQ(buffer.InputData(data.data(), 100), 0);
  EXPECT_EQ(buffer.GetDataLen(), 104u);
  unsigned char* region = nullptr;
  unsigned length = 0;
  ASSERT_EQ(buffer.LockBuf(&region, &length), 0);
  ASSERT_EQ(length, 104u);
  EXPECT_EQ(std::vector<unsigned char>(region, region + 4),
            (std::vector<unsigned char>{100, 0, 0, 0}));
  EXPECT_EQ(std::vector<unsigned char>(region + 4, region + 104), data);
  EXPECT_EQ(buffer.UnlockBuf(104), 0);
  EXPECT_EQ(buffer.GetDataLen(), 0u);
  // The prefix stays once set.
  buffer.SetFormatType(3);
  buffer.InputData(data.data(), 1);
  EXPECT_EQ(buffer.GetDataLen(), 5u);
}

TEST(SafeMediaData, RefusesWhileLentAndRecoversOnUnlock) {
  CSafeMediaData buffer;
  ASSERT_EQ(buffer.SetBufSize(1000), 0);
  auto data = Bytes(600);
  ASSERT_EQ(buffer.InputData(data.data(), 600), 0);
  unsigned char* region = nullptr;
  unsigned length = 0;
  ASSERT_EQ(buffer.LockBuf(&region, &length), 0);
  ASSERT_EQ(buffer.UnlockBuf(500), 0);  // 100 unread at 500
  ASSERT_EQ(buffer.LockBuf(&region, &length), 0);
  EXPECT_EQ(region[0], data[500]);
  // Compaction would make room, but the region is lent: refused, kept.
  EXPECT_EQ(buffer.InputData(data.data(), 500), VudevU::MX_E_OVERFLOW);
  EXPECT_EQ(buffer.GetDataLen(), 100u);
  EXPECT_EQ(region[99], data[599]);
  ASSERT_EQ(buffer.UnlockBuf(0), 0);  // the refusal compacts
  ASSERT_EQ(buffer.InputData(data.data(), 500), 0);
  ASSERT_EQ(buffer.LockBuf(&region, &length), 0);
  ASSERT_EQ(length, 600u);
  EXPECT_EQ(region[0], data[500]);
  EXPECT_EQ(region[100], data[0]);
  EXPECT_EQ(buffer.UnlockBuf(600), 0);
}

TEST(SafeMediaData, ReaderStuckAtAFullBufferDropsIt) {
  CSafeMediaData buffer;
  ASSERT_EQ(buffer.SetBufSize(256), 0);
  auto data = Bytes(256);
  ASSERT_EQ(buffer.InputData(data.data(), 256), 0);
  EXPECT_EQ(buffer.InputData(data.data(), 1), VudevU::MX_E_OVERFLOW);
  unsigned char* region = nullptr;
  unsigned length = 0;
  ASSERT_EQ(buffer.LockBuf(&region, &length), 0);
  ASSERT_EQ(buffer.UnlockBuf(0), 0);
  EXPECT_EQ(buffer.GetDataLen(), 0u);
  EXPECT_EQ(buffer.InputData(data.data(), 10), 0);
}

// A reader that hands out a frame it already holds uses none of the
// region: the full buffer behind it is kept, and dropped only when the
// reader then sees it and cannot use it.
TEST(SafeMediaData, FullBufferIsKeptWhileTheReaderHandsOutFrames) {
  CSafeMediaData buffer;
  ASSERT_EQ(buffer.SetBufSize(256), 0);
  auto data = Bytes(256);
  ASSERT_EQ(buffer.InputData(data.data(), 256), 0);
  EXPECT_EQ(buffer.InputData(data.data(), 1), VudevU::MX_E_OVERFLOW);
  unsigned char* region = nullptr;
  unsigned length = 0;
  for (int frame = 0; frame < 3; ++frame) {
    ASSERT_EQ(buffer.LockBuf(&region, &length), 0);
    ASSERT_EQ(buffer.UnlockBufAfterFrame(0), 0);
    EXPECT_EQ(buffer.GetDataLen(), 256u) << frame;
  }
  // Then it takes bytes: compaction makes room for the next input.
  ASSERT_EQ(buffer.LockBuf(&region, &length), 0);
  ASSERT_EQ(buffer.UnlockBufAfterFrame(100), 0);
  EXPECT_EQ(buffer.InputData(data.data(), 100), 0);
  ASSERT_EQ(buffer.LockBuf(&region, &length), 0);
  ASSERT_EQ(length, 256u);
  EXPECT_EQ(region[0], data[100]);
  EXPECT_EQ(region[156], data[0]);
  ASSERT_EQ(buffer.UnlockBuf(0), 0);
  // Stuck for real: a refusal, then a turn without a frame and without use.
  EXPECT_EQ(buffer.InputData(data.data(), 1), VudevU::MX_E_OVERFLOW);
  ASSERT_EQ(buffer.LockBuf(&region, &length), 0);
  ASSERT_EQ(buffer.UnlockBufAfterFrame(0), 0);
  EXPECT_EQ(buffer.GetDataLen(), 256u);
  ASSERT_EQ(buffer.LockBuf(&region, &length), 0);
  ASSERT_EQ(buffer.UnlockBuf(0), 0);
  EXPECT_EQ(buffer.GetDataLen(), 0u);
}

TEST(SafeMediaData, ArgumentChecks) {
  CSafeMediaData buffer;
  EXPECT_EQ(buffer.SetBufSize(0x3200001), VudevU::MX_E_PARAMETER);
  EXPECT_EQ(buffer.GetBufSize(), 0x200000u);
  EXPECT_EQ(buffer.SetBufSize(0x3200000), 0);
  EXPECT_EQ(buffer.SetBufSize(64), 0);
  unsigned char byte = 1;
  EXPECT_EQ(buffer.InputData(nullptr, 4), VudevU::MX_E_PARAMETER);
  EXPECT_EQ(buffer.InputData(&byte, 0), VudevU::MX_E_PARAMETER);
  unsigned char* region = &byte;
  unsigned length = 9;
  EXPECT_EQ(buffer.LockBuf(nullptr, &length), VudevU::MX_E_PARAMETER);
  ASSERT_EQ(buffer.LockBuf(&region, &length), 0);  // nothing allocated yet
  EXPECT_EQ(region, nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(buffer.UnlockBuf(0), 0);

  ASSERT_EQ(buffer.InputData(&byte, 1), 0);
  EXPECT_EQ(buffer.SetBufSize(1024), 0);
  EXPECT_EQ(buffer.GetBufSize(), 64u);  // fixed once allocated
  ASSERT_EQ(buffer.LockBuf(&region, &length), 0);
  ASSERT_EQ(buffer.UnlockBuf(1), 0);  // read = write = 1
  std::vector<unsigned char> fill(54, 5);
  ASSERT_EQ(buffer.InputData(fill.data(), 10), 0);
  ASSERT_EQ(buffer.LockBuf(&region, &length), 0);
  EXPECT_EQ(buffer.UnlockBuf(11), VudevU::MX_E_PARAMETER);  // more than unread
  // Still lent, so the 54 bytes that compaction would make room for are refused.
  EXPECT_EQ(buffer.InputData(fill.data(), 54), VudevU::MX_E_OVERFLOW);
  EXPECT_EQ(buffer.UnlockBuf(0), 0);
  EXPECT_EQ(buffer.InputData(fill.data(), 54), 0);
  EXPECT_EQ(buffer.GetDataLen(), 64u);
  EXPECT_EQ(buffer.ClearBuf(), 0);
  EXPECT_EQ(buffer.GetDataLen(), 0u);
}

}  // namespace
