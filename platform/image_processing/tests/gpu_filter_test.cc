#include "platform/gpu_filter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/host_clock.h"

namespace platform::gpu {
namespace {

// Uploads an RGBA picture and hands it on, as a picture source of the framework does.
class PictureSource : public ImageSource {
 public:
  void Push(const std::vector<uint8_t>& rgba, int w, int h, MediaTime t = MediaTime::Make(1, 30)) {
    ProcessingContext& ctx = ProcessingContext::Shared();
    ctx.RunSync([&] {
      ASSERT_TRUE(ctx.UseProcessingContext()) << ctx.context_error();
      auto fb = ctx.framebuffer_cache().Fetch(Size{static_cast<double>(w), static_cast<double>(h)});
      ASSERT_TRUE(fb);
      glBindTexture(GL_TEXTURE_2D, fb->texture());
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
      glBindTexture(GL_TEXTURE_2D, 0);
      DeliverFramebuffer(fb, t);
    });
  }
};

std::vector<uint8_t> Flat(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> v(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < v.size(); i += 4) {
    v[i] = r;
    v[i + 1] = g;
    v[i + 2] = b;
    v[i + 3] = 255;
  }
  return v;
}

// Reads a captured BGRA buffer's pixel (x, y) as RGB.
std::array<int, 3> PixelOf(const std::shared_ptr<PixelBuffer>& pb, int x, int y) {
  pb->Lock(kPixelBufferLockReadOnly);
  const uint8_t* p = pb->BaseAddress(0) + y * pb->BytesPerRow(0) + 4 * x;
  std::array<int, 3> rgb{p[2], p[1], p[0]};
  pb->Unlock(kPixelBufferLockReadOnly);
  return rgb;
}

constexpr const char* kScale = R"(
precision highp float;
varying vec2 textureCoordinate;
uniform sampler2D inputImageTexture;
uniform float gain;
void main() { gl_FragColor = vec4(texture2D(inputImageTexture, textureCoordinate).rgb * gain, 1.0); }
)";

constexpr const char* kAverage = R"(
precision highp float;
varying vec2 textureCoordinate;
varying vec2 textureCoordinate2;
uniform sampler2D inputImageTexture;
uniform sampler2D inputImageTexture2;
void main() {
  gl_FragColor = (texture2D(inputImageTexture, textureCoordinate) +
                  texture2D(inputImageTexture2, textureCoordinate2)) * 0.5;
}
)";

// Records the processing sizes it is set up for.
class SizedFilter : public Filter {
 public:
  SizedFilter() : Filter(kPassthroughFragmentShader) {}
  std::vector<Size> sizes;

 protected:
  void SetupFilterForSize(Size size) override { sizes.push_back(size); }
};

TEST(GpuFilterTest, SourceThroughAFilterIntoAPixelBuffer) {
  auto source = std::make_shared<PictureSource>();
  auto filter = std::make_shared<Filter>(kScale);
  ASSERT_TRUE(filter->ok()) << filter->error();
  source->AddTarget(filter);
  // Set from this thread, written at the next draw.
  filter->SetFloat("gain", 0.5f);
  filter->UseNextFrameForImageCapture();
  std::vector<uint8_t> rgba = Flat(6, 4, 200, 100, 50);
  rgba[(1 * 6 + 2) * 4] = 0;  // one dark pixel: the rows keep their order
  source->Push(rgba, 6, 4);
  auto out = filter->NewPixelBufferFromCurrentlyProcessedOutput(kPixelFormatBGRA);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->width(), 6);
  EXPECT_EQ(out->height(), 4);
  EXPECT_EQ(PixelOf(out, 0, 0), (std::array<int, 3>{100, 50, 25}));
  EXPECT_EQ(PixelOf(out, 2, 1)[0], 0);
  // The same as 420v: the colour's BT.601 video-range values.
  filter->UseNextFrameForImageCapture();
  source->Push(Flat(6, 4, 255, 0, 0), 6, 4);
  auto nv12 = filter->NewPixelBufferFromCurrentlyProcessedOutput(kPixelFormat420v);
  ASSERT_TRUE(nv12);
  nv12->Lock(kPixelBufferLockReadOnly);
  EXPECT_NEAR(nv12->BaseAddress(0)[0], 16 + 0.5 * (81 - 16), 1);
  nv12->Unlock(kPixelBufferLockReadOnly);
  EXPECT_EQ(filter->frames(), 2u);
}

// A two-input filter draws once both inputs have a frame; targets get the index they were
// added at.
TEST(GpuFilterTest, TwoInputFilterWaitsForBothInputs) {
  auto a = std::make_shared<PictureSource>(), b = std::make_shared<PictureSource>();
  auto avg = std::make_shared<TwoInputFilter>(kAverage);
  ASSERT_TRUE(avg->ok()) << avg->error();
  a->AddTarget(avg, 0);
  b->AddTarget(avg, 1);
  avg->UseNextFrameForImageCapture();
  a->Push(Flat(4, 4, 200, 0, 0), 4, 4);
  EXPECT_EQ(avg->frames(), 0u);
  b->Push(Flat(4, 4, 0, 100, 0), 4, 4);
  EXPECT_EQ(avg->frames(), 1u);
  auto out = avg->NewPixelBufferFromCurrentlyProcessedOutput(kPixelFormatBGRA);
  ASSERT_TRUE(out);
  const auto px = PixelOf(out, 1, 1);
  EXPECT_NEAR(px[0], 100, 1);
  EXPECT_NEAR(px[1], 50, 1);
}

// A forced size is the processing size, told to the size hook once per change; a group hands
// frames to its initial filters and targets to its terminal one, and forces every filter.
TEST(GpuFilterTest, ForcedSizesAndGroups) {
  auto source = std::make_shared<PictureSource>();
  auto first = std::make_shared<SizedFilter>();
  auto last = std::make_shared<SizedFilter>();
  auto group = std::make_shared<FilterGroup>();
  group->AddFilter(first);
  group->AddFilter(last);
  first->AddTarget(last);
  group->SetInitialFilters({first});
  group->SetTerminalFilter(last);
  source->AddTarget(group);
  auto tail = std::make_shared<Filter>(Filter::kPassthroughFragmentShader);
  group->AddTarget(tail);
  ASSERT_EQ(last->Targets().size(), 1u);
  source->Push(Flat(8, 6, 10, 20, 30), 8, 6);
  source->Push(Flat(8, 6, 10, 20, 30), 8, 6);
  ASSERT_EQ(first->sizes.size(), 1u);
  EXPECT_EQ(first->sizes[0], (Size{8, 6}));
  group->ForceProcessingAtSize(Size{4, 3});
  tail->UseNextFrameForImageCapture();
  source->Push(Flat(8, 6, 10, 20, 30), 8, 6);
  ASSERT_EQ(last->sizes.size(), 2u);
  EXPECT_EQ(last->sizes[1], (Size{4, 3}));
  auto out = tail->NewPixelBufferFromCurrentlyProcessedOutput(kPixelFormatBGRA);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->width(), 4);
  EXPECT_EQ(out->height(), 3);
  EXPECT_EQ(PixelOf(out, 3, 2), (std::array<int, 3>{10, 20, 30}));
  group->RemoveAllTargets();
  EXPECT_TRUE(last->Targets().empty());
}

// Asked for a frame that never comes, the read-back gives up after three seconds of host
// time.
TEST(GpuFilterTest, CaptureWithoutAFrameGivesNothingAfterTheWait) {
  auto filter = std::make_shared<Filter>(Filter::kPassthroughFragmentShader);
  filter->UseNextFrameForImageCapture();
  TestClock clock;
  std::shared_ptr<PixelBuffer> out;
  ASSERT_EQ(PixelBuffer::Create(2, 2, kPixelFormat420v, &out), 0);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    out = filter->NewPixelBufferFromCurrentlyProcessedOutput(kPixelFormat420v);
    done = true;
  });
  // The reader takes its deadline when it starts waiting, which may be after any one advance:
  // the clock moves on until it has given up.
  while (!done) {
    clock.Advance(kCaptureWaitNs + 1'000'000);
    std::this_thread::yield();
  }
  reader.join();
  EXPECT_TRUE(done);
  EXPECT_FALSE(out);
}

}  // namespace
}  // namespace platform::gpu
