/*
 * Checks which sizes, codecs, properties and pictures a compression session refuses, then drives
 * one accepted session through its life. The order matters: properties are set, the encoder is
 * prepared, two frames go in, CompleteFrames drains them and Invalidate ends the session.
 * CountOutput is the session's output callback and g_outputs is the one thing it shares with the
 * test body.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "platform/video_encoder.h"

namespace platform {
namespace {

// Atomic because encoding is reported as asynchronous, so the callback may run on another thread
// than the test.
std::atomic<int> g_outputs{0};
void CountOutput(void*, void*, int32_t, uint32_t, const std::shared_ptr<SampleBuffer>&) {
  ++g_outputs;
}

std::shared_ptr<PixelBuffer> Picture(int w, int h) {
  std::shared_ptr<PixelBuffer> pb;
  // EXPECT rather than ASSERT, since a gtest ASSERT returns without a value and this function must
  // return one.
  EXPECT_EQ(PixelBuffer::Create(w, h, kPixelFormat420v, &pb), 0);
  return pb;
}

TEST(CompressionSessionTest, RefusesWhatItCannotDo) {
  std::shared_ptr<CompressionSession> s;
  EXPECT_EQ(CompressionSession::Create(15, 64, kVideoCodecH264, nullptr, CountOutput, nullptr, &s),
            kVTParameterErr);
  EXPECT_EQ(
      CompressionSession::Create(64, 4098, kVideoCodecH264, nullptr, CountOutput, nullptr, &s),
      kVTParameterErr);
  EXPECT_EQ(CompressionSession::Create(64, 64, kVideoCodecHEVC, nullptr, CountOutput, nullptr, &s),
            kVTCouldNotFindVideoEncoderErr);
  ASSERT_EQ(CompressionSession::Create(64, 64, kVideoCodecH264, nullptr, CountOutput, nullptr, &s),
            kVTNoErr);
  // The rows run in order on the same session, so the accepted last row leaves an expected rate of
  // 15 behind.
  struct Case {
    const char* key;
    CompressionPropertyValue value;
    int32_t status;
  } cases[] = {
      {kVTCompressionPropertyKey_RealTime, int64_t{1}, kVTPropertyNotSupportedErr},
      {"Quality", true, kVTPropertyNotSupportedErr},
      {kVTCompressionPropertyKey_ProfileLevel, std::string("H264_High_AutoLevel"), kVTParameterErr},
      {kVTCompressionPropertyKey_AverageBitRate, int64_t{0}, kVTParameterErr},
      {kVTCompressionPropertyKey_DataRateLimits, std::vector<int64_t>{1000}, kVTParameterErr},
      {kVTCompressionPropertyKey_DataRateLimits, std::vector<int64_t>{0, 1}, kVTParameterErr},
      {kVTCompressionPropertyKey_ExpectedFrameRate, int64_t{-1}, kVTParameterErr},
      {kVTCompressionPropertyKey_ExpectedFrameRate, int64_t{15}, kVTNoErr},
  };
  for (const Case& c : cases) EXPECT_EQ(s->SetProperty(c.key, c.value), c.status) << c.key;
  ASSERT_EQ(s->PrepareToEncodeFrames(), kVTNoErr);
  // The frame rate is fixed once the encoder runs; the bit rate is not.
  EXPECT_EQ(s->SetProperty(kVTCompressionPropertyKey_ExpectedFrameRate, int64_t{30}),
            kVTPropertyReadOnlyErr);
  EXPECT_EQ(s->SetProperty(kVTCompressionPropertyKey_AverageBitRate, int64_t{50000}), kVTNoErr);
  std::shared_ptr<PixelBuffer> bgra;
  ASSERT_EQ(PixelBuffer::Create(64, 64, kPixelFormatBGRA, &bgra), 0);
  EXPECT_EQ(
      s->EncodeFrame(bgra, MediaTime::Make(0, 15), MediaTime::Invalid(), false, nullptr, nullptr),
      kVTParameterErr);
  // Zeroed after the refused BGRA picture, so the count covers just the two frames below.
  g_outputs = 0;
  uint32_t flags = 0;
  ASSERT_EQ(s->EncodeFrame(Picture(64, 64), MediaTime::Make(0, 15), MediaTime::Invalid(), false,
                           nullptr, &flags),
            kVTNoErr);
  EXPECT_EQ(flags, kVTEncodeInfo_Asynchronous);
  // A picture of another size is scaled to the session's.
  ASSERT_EQ(s->EncodeFrame(Picture(128, 96), MediaTime::Make(1, 15), MediaTime::Invalid(), false,
                           nullptr, &flags),
            kVTNoErr);
  // The count is stable only after this call; read earlier, it could still be 0 or 1.
  ASSERT_EQ(s->CompleteFrames(MediaTime::Invalid()), kVTNoErr);
  EXPECT_EQ(g_outputs.load(), 2);
  s->Invalidate();
  EXPECT_EQ(s->EncodeFrame(Picture(64, 64), MediaTime::Make(2, 15), MediaTime::Invalid(), false,
                           nullptr, &flags),
            kVTInvalidSessionErr);
  EXPECT_EQ(s->PrepareToEncodeFrames(), kVTInvalidSessionErr);
  // Still 2: neither Invalidate nor the refused frame produced a further output.
  EXPECT_EQ(g_outputs.load(), 2);
}

}  // namespace
}  // namespace platform
