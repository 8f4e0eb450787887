/*
 * Tests the media value types and buffers: time arithmetic, audio samples over borrowed memory,
 * pixel buffers with their own or foreign planes, the pixel buffer pool and H.264 format
 * descriptions. Refused arguments are checked beside the accepted ones. Ownership is observed from
 * outside, through a release callback, a use count or the address of a recycled buffer, so the
 * scopes and resets in the test bodies are part of what is tested.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/block_buffer.h"
#include "platform/format_description.h"
#include "platform/media_time.h"
#include "platform/pixel_buffer.h"
#include "platform/sample_buffer.h"

namespace platform {
namespace {

// A frame is one 16-bit sample, two bytes, so 768 frames take the 1536 bytes expected below.
AudioStreamBasicDescription Pcm16Mono(double rate) {
  return {rate,
          kAudioFormatLinearPCM,
          kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked,
          2,
          1,
          2,
          1,
          16,
          0};
}

// 6,000,000 is the least common multiple of 1,000,000 and 48,000. There the operands are 5,016,000
// x 6 = 30,096,000 and 768 x 125 = 96,000, and their difference is exactly 5 s.
TEST(MediaTimeTest, ArithmeticInACommonTimescale) {
  // Latest-sample time in microseconds minus a backlog in 48 kHz frames.
  const MediaTime latest = MediaTime::Make(5'016'000, 1'000'000);
  const MediaTime backlog = MediaTime::Make(768, 48000);
  const MediaTime t = MediaTimeSubtract(latest, backlog);
  EXPECT_EQ(t.timescale, 6'000'000);
  EXPECT_EQ(t.value, 30'000'000);
  EXPECT_EQ(t.milliseconds(), 5000);
  EXPECT_EQ(MediaTimeCompare(MediaTimeAdd(t, backlog), latest), 0);
  EXPECT_FALSE(MediaTimeSubtract(latest, MediaTime::Invalid()).valid());
  EXPECT_EQ(MediaTime::Make(1, 3).ConvertScale(1000).value, 333);
  // -666.67 becomes -667; plain integer division would cut it to -666.
  EXPECT_EQ(MediaTime::Make(-2, 3).ConvertScale(1000).value, -667);
}

TEST(SampleBufferTest, AudioWrapsTheCallersMemoryAndCarriesItsTimes) {
  std::vector<int16_t> pcm(768, 5);
  bool released = false;
  std::shared_ptr<FormatDescription> fmt;
  ASSERT_EQ(FormatDescription::CreateAudio(Pcm16Mono(48000), &fmt), kMediaBufferNoErr);
  {
    // The inner scope makes the block and the sample let go of the memory before released is
    // checked. The callback writes to released, which therefore has to be declared outside.
    auto block =
        BlockBuffer::WithMemory(pcm.data(), pcm.size() * 2, [&](void*) { released = true; });
    std::shared_ptr<SampleBuffer> sb;
    ASSERT_EQ(SampleBuffer::CreateAudio(block, fmt, 768, MediaTime::Make(2, 1), &sb), 0);
    uint8_t* p = nullptr;
    size_t total = 0;
    ASSERT_EQ(sb->data_buffer()->GetDataPointer(0, nullptr, &total, &p), 0);
    EXPECT_EQ(p, reinterpret_cast<uint8_t*>(pcm.data())) << "no copy";
    EXPECT_EQ(total, 1536u);
    EXPECT_EQ(sb->duration().value, 768);
    EXPECT_EQ(sb->duration().timescale, 48000);
    EXPECT_EQ(sb->presentation_time().seconds(), 2.0);
    // An offset equal to the length is already out of range, not an empty tail.
    EXPECT_EQ(sb->data_buffer()->GetDataPointer(1536, nullptr, nullptr, &p),
              kMediaBufferErrBadOffset);
    // More samples than bytes: refused.
    std::shared_ptr<SampleBuffer> bad;
    // 769 frames need 1538 bytes, two more than the block has.
    EXPECT_EQ(SampleBuffer::CreateAudio(block, fmt, 769, MediaTime::Make(0, 1), &bad),
              kMediaBufferErrParam);
  }
  EXPECT_TRUE(released);
  AudioStreamBasicDescription broken = Pcm16Mono(16000);
  // Three bytes contradict a single 16-bit channel.
  broken.bytes_per_frame = 3;
  EXPECT_EQ(FormatDescription::CreateAudio(broken, &fmt), kMediaBufferErrBadFormat);
}

// Odd sizes round up in the chroma plane: 481x641 gives 241x321 pairs, and 241 pairs need 482
// bytes a row.
TEST(PixelBufferTest, PlanesStridesAndLock) {
  std::shared_ptr<PixelBuffer> pb;
  ASSERT_EQ(PixelBuffer::Create(481, 641, kPixelFormat420v, &pb), 0);
  ASSERT_EQ(pb->plane_count(), 2u);
  EXPECT_EQ(pb->PlaneWidth(1), 241);
  EXPECT_EQ(pb->PlaneHeight(1), 321);
  EXPECT_EQ(pb->BytesPerRow(0) % 64, 0u);
  EXPECT_GE(pb->BytesPerRow(1), 482u);
  EXPECT_EQ(pb->BaseAddress(0), nullptr) << "not locked";
  ASSERT_EQ(pb->Lock(kPixelBufferLockReadOnly), 0);
  // A new video-range buffer starts out black: luma 16, chroma 128.
  EXPECT_EQ(pb->BaseAddress(0)[0], 16);
  EXPECT_EQ(pb->BaseAddress(1)[0], 128);
  EXPECT_EQ(pb->Unlock(kPixelBufferLockReadOnly), 0);
  // The one lock was given back on the line before, so a second unlock is an error.
  EXPECT_EQ(pb->Unlock(0), kMediaBufferErrNotLocked);
  EXPECT_EQ(PixelBuffer::Create(0, 10, kPixelFormatBGRA, &pb), kMediaBufferErrParam);
  EXPECT_EQ(PixelBuffer::Create(10, 10, FourCC("abcd"), &pb), kMediaBufferErrParam);
}

// A buffer over planes that live elsewhere shows them (behind the lock, like its own), holds
// their owner until it goes, and refuses what could not be read as NV12 of its size.
TEST(PixelBufferTest, PlanesThatLiveElsewhere) {
  // Sized by stride, not by width: 99x5 has 5 luma rows and 3 chroma rows of 128 bytes each.
  std::vector<uint8_t> y(128 * 5, 0x40), uv(128 * 3, 0x80);
  uint8_t* const planes[2] = {y.data(), uv.data()};
  const size_t strides[2] = {128, 128};
  auto owner = std::make_shared<int>(7);
  std::shared_ptr<PixelBuffer> pb;
  ASSERT_EQ(
      PixelBuffer::CreateWithPlanarBytes(99, 5, kPixelFormat420f, planes, strides, owner, &pb),
      kMediaBufferNoErr);
  // One count is the test's own, the other is held by the buffer; it falls back to 1 after
  // pb.reset().
  EXPECT_EQ(owner.use_count(), 2);
  EXPECT_EQ(pb->PlaneWidth(1), 50);
  EXPECT_EQ(pb->PlaneHeight(1), 3);
  EXPECT_EQ(pb->BytesPerRow(1), 128u);
  EXPECT_EQ(pb->DataSize(), 128u * 5 + 128u * 3);
  EXPECT_EQ(pb->BaseAddress(0), nullptr) << "not locked";
  ASSERT_EQ(pb->Lock(kPixelBufferLockReadOnly), kMediaBufferNoErr);
  EXPECT_EQ(pb->BaseAddress(0), y.data());
  EXPECT_EQ(pb->BaseAddress(1), uv.data());
  pb->Unlock(kPixelBufferLockReadOnly);
  pb.reset();
  EXPECT_EQ(owner.use_count(), 1);
  // Each row breaks one rule and keeps the others, so a refusal can be put down to that rule.
  // Width 129 needs 65 pairs, and its chroma stride of 130 is just enough; width 99 needs 50
  // pairs, and 99 is one byte short of 100.
  struct Bad {
    const char* why;
    int32_t w, h;
    uint32_t format;
    bool null_plane;
    size_t y_stride, uv_stride;
  } bad[] = {
      {"a luma stride below the width", 129, 5, kPixelFormat420f, false, 128, 130},
      {"a chroma stride below its pairs", 99, 5, kPixelFormat420f, false, 128, 99},
      {"no chroma plane", 99, 5, kPixelFormat420f, true, 128, 128},
      {"not NV12", 99, 5, kPixelFormatBGRA, false, 512, 128},
      {"no size", 0, 5, kPixelFormat420f, false, 128, 128},
  };
  for (const Bad& b : bad) {
    uint8_t* const p[2] = {y.data(), b.null_plane ? nullptr : uv.data()};
    const size_t s[2] = {b.y_stride, b.uv_stride};
    EXPECT_EQ(PixelBuffer::CreateWithPlanarBytes(b.w, b.h, b.format, p, s, owner, &pb),
              kMediaBufferErrParam)
        << b.why;
  }
}

// A pool hands a buffer out again only once every holder let go of it, keeps at most `keep`
// waiting, never gives back one whose locks fail or that is still locked, and its buffers
// outlive it.
TEST(PixelBufferPoolTest, ABufferIsHandedOutAgainOnlyOnceFree) {
  PixelBufferPool pool(64, 32, kPixelFormat420f, 2);
  std::shared_ptr<PixelBuffer> a, b, c;
  ASSERT_EQ(pool.Create(&a), kMediaBufferNoErr);
  ASSERT_EQ(pool.Create(&b), kMediaBufferNoErr);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a->width(), 64);
  EXPECT_EQ(a->height(), 32);
  EXPECT_EQ(a->format(), kPixelFormat420f);
  // Kept as a bare address to recognise the buffer later without holding it.
  PixelBuffer* first = a.get();
  std::shared_ptr<PixelBuffer> copy = a;
  a.reset();
  EXPECT_EQ(pool.Waiting(), 0u);  // a copy still holds it
  ASSERT_EQ(pool.Create(&c), kMediaBufferNoErr);
  EXPECT_NE(c.get(), first);
  copy.reset();
  EXPECT_EQ(pool.Waiting(), 1u);
  // The one waiting buffer is taken before a new one is made, so the same address returns and none
  // is left waiting.
  ASSERT_EQ(pool.Create(&a), kMediaBufferNoErr);
  EXPECT_EQ(a.get(), first);
  EXPECT_EQ(pool.Waiting(), 0u);
  // Locked or unable to lock: not handed out again.
  ASSERT_EQ(a->Lock(0), kMediaBufferNoErr);
  // Two ways to be unfit for reuse: a goes back while locked, b goes back unlocked but with
  // failing locks. Neither joins the waiting ones.
  b->FailLocksForTest();
  a.reset();
  b.reset();
  EXPECT_EQ(pool.Waiting(), 0u);
  // At most `keep` wait.
  std::vector<std::shared_ptr<PixelBuffer>> many(4);
  for (auto& m : many) ASSERT_EQ(pool.Create(&m), kMediaBufferNoErr);
  // Four buffers and then c are let go, five in all, yet the pool keeps two.
  many.clear();
  c.reset();
  EXPECT_EQ(pool.Waiting(), 2u);
  std::shared_ptr<PixelBuffer> outlives;
  {
    // The pool dies at the end of this scope while its buffer is still held. The buffer must go on
    // working, and its release further down must not depend on the pool.
    PixelBufferPool gone(16, 16, kPixelFormat420v, 1);
    ASSERT_EQ(gone.Create(&outlives), kMediaBufferNoErr);
  }
  ASSERT_EQ(outlives->Lock(0), kMediaBufferNoErr);
  EXPECT_NE(outlives->BaseAddress(0), nullptr);
  outlives->Unlock(0);
  outlives.reset();
  // The constructor has no way to report a bad size, so the first Create does.
  PixelBufferPool bad(0, 16, kPixelFormat420v, 1);
  EXPECT_EQ(bad.Create(&a), kMediaBufferErrParam);
}

TEST(FormatDescriptionTest, H264ParameterSets) {
  std::shared_ptr<FormatDescription> fmt;
  const std::vector<uint8_t> sps = {0x67, 0x42, 0xC0, 0x1E}, pps = {0x68, 0xCE, 0x3C, 0x80};
  ASSERT_EQ(FormatDescription::CreateH264({sps, pps}, 4, 640, 480, &fmt), 0);
  size_t count = 0, size = 0;
  int nal = 0;
  const uint8_t* p = nullptr;
  // Index 1 is the second set in the order given; the same call also reports how many sets there
  // are and the NAL length size.
  ASSERT_EQ(fmt->GetH264ParameterSet(1, &p, &size, &count, &nal), 0);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(nal, 4);
  EXPECT_EQ(std::vector<uint8_t>(p, p + size), pps);
  EXPECT_EQ(fmt->GetH264ParameterSet(2, &p, &size, &count, &nal), kMediaBufferErrParam);
  // A single set is not enough, and a NAL length size of 3 is refused where 4 was accepted.
  EXPECT_EQ(FormatDescription::CreateH264({sps}, 4, 640, 480, &fmt), kMediaBufferErrParam);
  EXPECT_EQ(FormatDescription::CreateH264({sps, pps}, 3, 640, 480, &fmt), kMediaBufferErrParam);
}

}  // namespace
}  // namespace platform
