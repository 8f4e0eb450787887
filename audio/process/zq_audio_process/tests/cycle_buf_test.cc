/*
 * Tests the byte queue that holds audio between calls, and the small tools around it. Data goes in
 * with InputData and comes out either by a copying GetData, which consumes, or by a pointer from
 * GetData(n) followed by CommitRead. When an append does not fit, the queue first reuses consumed
 * space and only then grows, by the size of the append and up to kMaxBytes. The tool tests cover
 * frame updates, aligned memory and splitting stereo.
 */
#include "cycle_buf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "apm_tools.h"

namespace ZQ_APM {
namespace {

// Consecutive values starting at first, wrapping from 255 to 0, so a byte's value tells its
// position in the stream.
std::vector<uint8_t> Bytes(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

TEST(CycleBufTest, CompactsBeforeItGrows) {
  CycleBuf buf(100);
  const std::vector<uint8_t> a = Bytes(100, 0);
  ASSERT_EQ(buf.InputData(a.data(), 100), APM_OK);
  uint8_t sink[40];
  ASSERT_EQ(buf.GetData(sink, 40), APM_OK);
  EXPECT_EQ(sink[0], 0);
  EXPECT_EQ(buf.GetDataLen(), 60u);
  // 60 unread after 40 consumed: 40 more fit by compaction, no growth.
  const std::vector<uint8_t> b = Bytes(40, 100);
  ASSERT_EQ(buf.InputData(b.data(), 40), APM_OK);
  EXPECT_EQ(buf.GetCapacity(), 100u);
  // Only looks: the 100 bytes stay unread until CommitRead.
  const uint8_t* unread = buf.GetData(100);
  ASSERT_NE(unread, nullptr);
  EXPECT_EQ(unread[0], 40);
  // Index 60 is the first byte of the second append, directly behind the 60 bytes that were moved
  // to the front.
  EXPECT_EQ(unread[60], 100);
  // 50 more after 50 consumed: grows to the capacity plus the append.
  ASSERT_EQ(buf.CommitRead(50), APM_OK);
  const std::vector<uint8_t> c = Bytes(100, 7);
  ASSERT_EQ(buf.InputData(c.data(), 100), APM_OK);
  // 50 unread + 100 new = 150 do not fit in 100. The new capacity is 100 + 100 = 200, not the 150
  // actually needed.
  EXPECT_EQ(buf.GetCapacity(), 200u);
  EXPECT_EQ(buf.GetDataLen(), 150u);
}

TEST(CycleBufTest, TheCapacityFromTheEdgeCases) {
  CycleBuf buf(100);
  const std::vector<uint8_t> v = Bytes(100, 0);
  ASSERT_EQ(buf.InputData(v.data(), 100), APM_OK);
  ASSERT_EQ(buf.CommitRead(40), APM_OK);
  ASSERT_EQ(buf.InputData(v.data(), 50), APM_OK);
  // 60 unread + 50 new = 110 are too many for 100, so the capacity becomes 100 + 50 = 150.
  EXPECT_EQ(buf.GetCapacity(), 150u);
}

TEST(CycleBufTest, RefusesToGrowBeyondThreeMebibytes) {
  CycleBuf buf(102400);
  // Sized so that old capacity plus append is kMaxBytes + 1. The limit applies to that sum, not to
  // the stored bytes: 1000 + 3043329 would have fitted.
  std::vector<uint8_t> big(CycleBuf::kMaxBytes - 102400 + 1, 1);
  const std::vector<uint8_t> first = Bytes(1000, 3);
  ASSERT_EQ(buf.InputData(first.data(), 1000), APM_OK);
  EXPECT_EQ(buf.InputData(big.data(), static_cast<uint32_t>(big.size())), APM_ERR_OVERFLOW);
  EXPECT_EQ(buf.GetDataLen(), 1000u);
  EXPECT_EQ(buf.GetCapacity(), 102400u);
  // The queue is untouched by the refusal, down to its last byte: 1002 modulo 256 is 234.
  EXPECT_EQ(buf.GetData(1000)[999], static_cast<uint8_t>(3 + 999));
  // One byte less brings the sum to exactly kMaxBytes, which is still allowed.
  big.resize(big.size() - 1);
  EXPECT_EQ(buf.InputData(big.data(), static_cast<uint32_t>(big.size())), APM_OK);
  EXPECT_EQ(buf.GetCapacity(), CycleBuf::kMaxBytes);
}

TEST(CycleBufTest, FramesAndCodes) {
  CycleBuf buf(64);
  AudioFrame frame(16000, 1, 0);
  uint8_t dst[8];
  // Storage is allocated by the first successful InputData, so reading before that is a state
  // error and not "no data".
  EXPECT_EQ(buf.GetData(dst, 8), APM_ERR_STATE);  // no storage yet
  EXPECT_EQ(buf.GetData(&frame, 8), APM_ERR_STATE);
  EXPECT_EQ(buf.InputData(nullptr, 4), APM_ERR_PARAM);
  EXPECT_EQ(buf.InputData(dst, 0), APM_ERR_PARAM);
  // The cast picks the overload that takes a frame.
  EXPECT_EQ(buf.InputData(static_cast<const AudioFrame*>(nullptr)), APM_ERR_PARAM);
  EXPECT_EQ(buf.InputData(&frame), APM_ERR_PARAM);  // no data
  const std::vector<uint8_t> v = Bytes(20, 1);
  ASSERT_EQ(buf.InputData(v.data(), 20), APM_OK);
  EXPECT_EQ(buf.GetData(&frame, 0), APM_ERR_PARAM);
  EXPECT_EQ(buf.GetData(static_cast<AudioFrame*>(nullptr), 4), APM_ERR_PARAM);
  EXPECT_EQ(buf.GetData(static_cast<uint8_t*>(nullptr), 4), APM_ERR_PARAM);
  // A read of more than is queued takes nothing; there are no partial reads.
  EXPECT_EQ(buf.GetData(&frame, 21), APM_ERR_NO_DATA);
  EXPECT_EQ(buf.GetDataLen(), 20u);
  ASSERT_EQ(buf.GetData_Ex(&frame, 8), APM_OK);
  EXPECT_EQ(buf.GetDataLen(), 20u);  // GetData_Ex never consumes
  EXPECT_EQ(frame.GetFrameLen(), 8u);
  EXPECT_EQ(frame.GetData()[0], 1);
  ASSERT_EQ(buf.GetData(&frame, 8), APM_OK);
  EXPECT_EQ(buf.GetDataLen(), 12u);
  EXPECT_EQ(buf.GetData(13), nullptr);
  EXPECT_EQ(buf.CommitRead(13), APM_ERR_NO_DATA);
  // Free space includes what was already consumed: 64 - 12 unread = 52, of which 44 lie at the
  // tail and 8 at the front.
  EXPECT_EQ(buf.GetFreeBufLen(), 52u);
  // Resizing to the present capacity is refused, as is 0.
  EXPECT_EQ(buf.UpdateBuf(64), APM_ERR_PARAM);
  EXPECT_EQ(buf.UpdateBuf(0), APM_ERR_PARAM);
  buf.Reset();
  EXPECT_EQ(buf.GetDataLen(), 0u);
  CycleBuf none(0);
  EXPECT_EQ(none.InputData(v.data(), 4), APM_ERR_PARAM);
}

TEST(ApmToolsTest, FrameAlignedMemoryAndStereo) {
  AudioFrame frame(8000, 1, 10);
  uint8_t data[4] = {};
  EXPECT_EQ(frame.UpdataFrame(nullptr, 4, 0, 0), APM_ERR_PARAM);
  EXPECT_EQ(frame.UpdataFrame(data, 0, 0, 0), APM_ERR_PARAM);
  // A rate of 0 keeps the present one, so a caller can swap the data alone.
  EXPECT_EQ(frame.UpdataFrame(data, 4, 0, 0), APM_OK);
  EXPECT_EQ(frame.GetSamplerate(), 8000u);
  EXPECT_EQ(frame.UpdataFrame(data, 4, 16000, 0), APM_OK);
  EXPECT_EQ(frame.GetSamplerate(), 16000u);

  for (size_t align : {8u, 64u, 128u, 4096u}) {
    void* p = aligned_malloc(1000, align);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u);
    // Writes the full requested size, which must be usable behind the aligned start.
    std::memset(p, 0xAB, 1000);
    aligned_free(p);
  }
  EXPECT_EQ(aligned_malloc(16, 24), nullptr);  // not a power of two
  aligned_free(nullptr);

  const uint8_t stereo[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t left[4] = {}, right[4] = {};
  // The 8 bytes are two left/right pairs of 16-bit samples. The return value is the bytes per
  // channel, so each output needs room for half the input; empty or null input gives 0.
  EXPECT_EQ(StereoToMono(stereo, 8, left, right), 4);
  EXPECT_EQ(std::vector<uint8_t>(left, left + 4), (std::vector<uint8_t>{1, 2, 5, 6}));
  EXPECT_EQ(std::vector<uint8_t>(right, right + 4), (std::vector<uint8_t>{3, 4, 7, 8}));
  EXPECT_EQ(StereoToMono(stereo, 0, left, right), 0);
  EXPECT_EQ(StereoToMono(nullptr, 8, left, right), 0);
}

}  // namespace
}  // namespace ZQ_APM
