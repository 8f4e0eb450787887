// The capturer: frames re-rendered or cropped with their timing, frames dropped while one is in
// processing, preview regions and transforms, the wrong-state and failure codes, in-app screen
// capture.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <numbers>
#include <vector>

#include "media/qv_media_capture.h"
#include "media/qv_video_talk_log.h"
#include "media/qvrtc_media_session_defines.h"
#include "platform/host_clock.h"
#include "platform/microphone.h"

namespace {

using platform::gpu::ProcessingContext;

// Keeps what the capturer delivers so a test can inspect it after the fact. Both callbacks append
// under the one mutex and wake the condition variable, so a test can wait in WaitFor for a sample
// or an error in the same way.
class Recorder : public QVMediaCaptureDelegate {
 public:
  void capturerDidReceivedMediaData(QVMediaCapture*,
                                    const std::shared_ptr<platform::SampleBuffer>& s,
                                    uint64_t type) override {
    std::lock_guard<std::mutex> g(mutex);
    // The shared pointer is stored, so the sample and its picture outlive the callback, and the
    // type stays paired with the sample it came with.
    samples.emplace_back(s, type);
    cv.notify_all();
  }
  void capturerDidReceivedError(QVMediaCapture*, long code) override {
    std::lock_guard<std::mutex> g(mutex);
    errors.push_back(code);
    cv.notify_all();
  }
  // Waits (host time, at most 10 s) until `pred` holds under the lock.
  template <typename P>
  bool WaitFor(P pred) {
    // The predicate runs with the mutex held: it may read samples and errors directly but must not
    // lock the mutex again. A timeout shows up as a false result, which is why callers assert on
    // it.
    std::unique_lock<std::mutex> lock(mutex);
    return platform::WaitUntilHostTime(cv, lock, platform::HostTimeNs() + 10'000'000'000LL, pred);
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::shared_ptr<platform::SampleBuffer>, uint64_t>> samples;
  std::vector<long> errors;
};

// A 420v camera frame whose luma is x + y (mod 256), chroma flat.
std::shared_ptr<platform::SampleBuffer> CameraFrame(int w, int h, int64_t pts_ns) {
  std::shared_ptr<platform::PixelBuffer> pb;
  EXPECT_EQ(platform::PixelBuffer::Create(w, h, platform::kPixelFormat420v, &pb), 0);
  pb->Lock(0);
  for (int y = 0; y < h; ++y) {
    // Rows are reached through BytesPerRow because a row may be longer than the picture is wide.
    // The sum wraps at 256, so x = 300, y = 0 stores 44.
    for (int x = 0; x < w; ++x) pb->BaseAddress(0)[y * pb->BytesPerRow(0) + x] = (x + y) & 0xff;
  }
  // The second plane has half the rows but still w bytes in each: Cb and Cr alternate, w / 2 pairs
  // a row. 128 is neutral for both.
  for (int y = 0; y < h / 2; ++y) memset(pb->BaseAddress(1) + y * pb->BytesPerRow(1), 128, w);
  pb->Unlock(0);
  std::shared_ptr<platform::FormatDescription> format;
  platform::FormatDescription::CreateVideo(platform::kPixelFormat420v, w, h, &format);
  std::shared_ptr<platform::SampleBuffer> s;
  // The duration is 1/30 s and the presentation time counts nanoseconds, so a test can compare the
  // raw value it passed in. The last time is left invalid.
  platform::SampleBuffer::CreateForImage(
      pb, format,
      {platform::MediaTime::Make(1, 30), platform::MediaTime::Make(pts_ns, 1'000'000'000),
       platform::MediaTime::Invalid()},
      &s);
  return s;
}

// Reads one luma byte under a read-only lock. The coordinates are not range-checked, so callers
// must stay inside the picture.
uint8_t LumaAt(const std::shared_ptr<platform::PixelBuffer>& pb, int x, int y) {
  pb->Lock(platform::kPixelBufferLockReadOnly);
  const uint8_t v = pb->BaseAddress(0)[y * pb->BytesPerRow(0) + x];
  pb->Unlock(platform::kPixelBufferLockReadOnly);
  return v;
}

// Gives every test its own delegate and capturer, set to a 480x640 output. Tests that feed frames
// of another size set the output size again first.
class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    delegate = std::make_shared<Recorder>();
    capturer = QVMediaCapture::initWithDelegate(delegate);
    capturer->setPixelWidth(480);
    capturer->setPixelHeigth(640);
  }
  // The camera environment is shared by the whole process. A failure count left over from one test
  // would make a later test's camera fail to open, so it is cleared here even when a test ended
  // early.
  void TearDown() override {
    capturer->stopAllCatpure();
    std::lock_guard<std::mutex> g(platform::CameraEnvironment::Shared().mutex);
    platform::CameraEnvironment::Shared().fail_inputs = 0;
  }
  std::shared_ptr<Recorder> delegate;
  std::shared_ptr<QVMediaCapture> capturer;
};

TEST_F(CaptureTest, FramesReRenderedOrCroppedWithTheirTiming) {
  // x_offset is the number of columns cut from the left: a 360-wide output from a 480-wide frame
  // loses 120 columns, 60 on either side.
  struct Case {
    int out_w, out_h, x_offset;
  };
  for (const Case& c : {Case{480, 640, 0}, Case{360, 640, 60}}) {
    SCOPED_TRACE(c.out_w);
    // Without this the wait below would be satisfied at once by the first case's sample, and the
    // second case would check the wrong picture.
    delegate->samples.clear();
    capturer->setPixelWidth(c.out_w);
    capturer->setPixelHeigth(c.out_h);
    const auto in = CameraFrame(480, 640, 123'456'789);
    // The camera callback is called by hand with null for its other two arguments, so no camera
    // session has to run.
    capturer->CaptureOutputDidOutputSampleBuffer(nullptr, in, nullptr);
    ASSERT_TRUE(delegate->WaitFor([&] { return delegate->samples.size() == 1; }));
    const auto& [out, type] = delegate->samples[0];
    EXPECT_EQ(type, QVMediaTypeVideo);
    ASSERT_TRUE(out->image_buffer());
    // This holds in the 480x640 case too, where the size already fits and passing the input
    // through would look the same in the pixels.
    EXPECT_NE(out->image_buffer(), in->image_buffer()) << "a new buffer";
    EXPECT_EQ(out->image_buffer()->format(), platform::kPixelFormat420v);
    EXPECT_EQ(out->image_buffer()->width(), c.out_w);
    EXPECT_EQ(out->image_buffer()->height(), c.out_h);
    EXPECT_EQ(out->presentation_time().value, 123'456'789);
    EXPECT_EQ(out->duration().value, 1);
    EXPECT_EQ(out->duration().timescale, 30);
    EXPECT_TRUE(out->Attachment("DisplayImmediately"));
    // The centred region, pixel for pixel.
    for (auto [x, y] : {std::pair{0, 0}, std::pair{100, 37}, std::pair{c.out_w - 1, c.out_h - 1}}) {
      // Exact equality shows that the picture was cut and not scaled. In the 360-wide case (100,
      // 37) must read 100 + 60 + 37 = 197, and the last pixel (359, 639) gives 1058, which wraps
      // to 34.
      EXPECT_EQ(LumaAt(out->image_buffer(), x, y), (x + c.x_offset + y) & 0xff) << x << "," << y;
    }
  }
}

// While one frame is in processing later ones are dropped, none queued.
TEST_F(CaptureTest, FramesArrivingDuringProcessingAreDropped) {
  capturer->setPixelWidth(64);
  capturer->setPixelHeigth(64);
  std::promise<void> release;
  // A shared future can be copied, so the block on the processing queue holds its own handle to
  // the gate.
  std::shared_future<void> gate = release.get_future().share();
  // The processing queue is held, so the first frame stays in processing.
  ProcessingContext::Shared().RunAsync([gate] { gate.wait(); });
  // These calls have to return while the queue is still held, or the loop would never reach the
  // release. The timestamps 0 to 3 tell later which frame got through.
  for (int i = 0; i < 4; ++i) {
    capturer->CaptureOutputDidOutputSampleBuffer(nullptr, CameraFrame(64, 64, i), nullptr);
  }
  release.set_value();
  ASSERT_TRUE(delegate->WaitFor([&] { return delegate->samples.size() == 1; }));
  // An empty block run through the same queue returns after the work queued ahead of it. A second
  // frame that had been queued by mistake would therefore have been delivered before the counts
  // are read.
  ProcessingContext::Shared().RunSync([] {});
  const auto s = capturer->stats();
  EXPECT_EQ(s.frames_in, 4u);
  EXPECT_EQ(s.dropped_busy, 3u);
  EXPECT_EQ(delegate->samples.size(), 1u);
  // Timestamp 0 shows that the frame kept is the first to arrive, not the latest.
  EXPECT_EQ(delegate->samples[0].first->presentation_time().value, 0);
  // The next frame is taken again.
  capturer->CaptureOutputDidOutputSampleBuffer(nullptr, CameraFrame(64, 64, 9), nullptr);
  // A second sample can arrive only if finishing the first one cleared the busy state.
  ASSERT_TRUE(delegate->WaitFor([&] { return delegate->samples.size() == 2; }));
}

TEST_F(CaptureTest, PreviewRegionsAndScaleTypes) {
  // Region 7 has no view yet, so there is no preview layer to scale and the call is refused. The
  // same refusal is expected at the end, once the view has been taken away.
  EXPECT_EQ(capturer->setScaleType(QVRTCVideoScaleType_Fill, 7), QVMediaCaptureErrorWrongState);
  auto view = platform::View::Create({0, 0, 320, 240});
  auto other = platform::Layer::Create();
  // A sublayer that is already at index 0 makes the position meaningful: the preview has to be
  // placed beneath it.
  view->layer()->InsertSublayer(other, 0);
  EXPECT_EQ(capturer->setLocalView(view, 7), 0);
  const auto layers = view->layer()->sublayers();
  ASSERT_EQ(layers.size(), 2u);
  EXPECT_EQ(layers[0]->name(), kQVConfSelfPreviewLayer) << "the bottom sublayer";
  EXPECT_EQ(layers[0]->frame().width, 320);
  auto preview = std::dynamic_pointer_cast<platform::SampleBufferDisplayLayer>(layers[0]);
  ASSERT_TRUE(preview);
  // The bare type 5 is expected to give the same gravity as ResizeAspectFill.
  const struct {
    int64_t type;
    const char* gravity;
  } gravities[] = {
      {QVRTCVideoScaleType_Fill, platform::kLayerVideoGravityResize},
      {QVRTCVideoScaleType_ResizeAspectFill, platform::kLayerVideoGravityResizeAspectFill},
      {5, platform::kLayerVideoGravityResizeAspectFill},
      {QVRTCVideoScaleType_ResizeAspectFit, platform::kLayerVideoGravityResizeAspect}};
  for (const auto& g : gravities) {
    EXPECT_EQ(capturer->setScaleType(g.type, 7), 0);
    EXPECT_EQ(preview->video_gravity(), g.gravity) << g.type;
  }
  // Set again: the same layer moves back to the bottom.
  EXPECT_EQ(capturer->setLocalView(view, 7), 0);
  // The count staying at 2 rules out a second preview layer being added for the same region.
  EXPECT_EQ(view->layer()->sublayers().size(), 2u);
  EXPECT_EQ(view->layer()->sublayers()[0], preview);
  // A frame reaches it on the main queue; a failed layer is flushed and fed again.
  capturer->setPixelWidth(64);
  capturer->setPixelHeigth(64);
  // The layer is put into its failed state before the frame arrives, so the rendering status
  // checked below can only come from a recovery on the way.
  preview->FailRendering("decoder lost");
  capturer->CaptureOutputDidOutputSampleBuffer(nullptr, CameraFrame(64, 64, 1), nullptr);
  ASSERT_TRUE(delegate->WaitFor([&] { return delegate->samples.size() == 1; }));
  // The delegate's sample does not prove that the preview was fed. That happens on the main queue,
  // which is run from here until one frame has been enqueued or 10 s have passed.
  ASSERT_TRUE(platform::MainQueue::Shared()->RunUntil(
      [&] { return preview->frames_enqueued() == 1; }, 10'000'000'000LL));
  EXPECT_EQ(preview->status(), platform::SampleBufferDisplayLayer::Status::kRendering);
  // Nil removes the region and detaches the layer.
  EXPECT_EQ(capturer->setLocalView(nullptr, 7), 0);
  EXPECT_FALSE(capturer->localView(7));
  EXPECT_FALSE(preview->superlayer());
  // Only the capturer's own layer goes; the sublayer that the test inserted stays in place.
  EXPECT_EQ(view->layer()->sublayers(), std::vector<std::shared_ptr<platform::Layer>>{other});
  EXPECT_EQ(capturer->setScaleType(QVRTCVideoScaleType_Fill, 7), QVMediaCaptureErrorWrongState);
}

TEST(CapturePreviewTransform, RotationsAndTheFrontMirror) {
  constexpr double kPi = std::numbers::pi;
  // Quarter turns have opposite signs for the front and back cameras, while the half turn is the
  // same for both. Equal codes mean no turn, and so do the last two rows although their codes
  // differ.
  struct Case {
    int64_t camera, interface;
    double front, back;  // rotation angles
  } cases[] = {{3, 4, kPi, kPi},
               {3, 1, -kPi / 2, kPi / 2},
               {1, 4, -kPi / 2, kPi / 2},
               {1, 3, kPi / 2, -kPi / 2},
               {1, 1, 0, 0},
               {3, 3, 0, 0},
               {2, 4, 0, 0},
               {4, 1, 0, 0}};
  for (const Case& c : cases) {
    for (bool back : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.camera << "/" << c.interface << " back " << back);
      const double angle = back ? c.back : c.front;
      const auto t = QVMediaCapture::previewTransform(c.camera, c.interface, back);
      // Where the unit x and y vectors go: rotated, and x first flipped for the front camera.
      const double mx = back ? 1 : -1;
      // a and b are where the unit x vector lands, c and d where y lands, so the mirror changes
      // the sign of the first pair alone. For codes 3 and 1 the front angle is -90 degrees, giving
      // a = 0, b = 1, c = 1, d = 0. The tolerance is needed because cos(kPi / 2) is not exactly 0
      // in floating point.
      EXPECT_NEAR(t.a, mx * std::cos(angle), 1e-9);
      EXPECT_NEAR(t.b, mx * std::sin(angle), 1e-9);
      EXPECT_NEAR(t.c, -std::sin(angle), 1e-9);
      EXPECT_NEAR(t.d, std::cos(angle), 1e-9);
    }
  }
}

// Collects the media-session log.
struct LogLines {
  LogLines() {
    auto log = QVVideoTalkLog::sharedInstance();
    log->setIsShowLog(true);
    // The block captures this object's address, so the object must stay where it is until the
    // destructor clears the block.
    log->setLogCallbackBlock([this](const std::string& line) {
      std::lock_guard<std::mutex> g(mutex);
      lines.push_back(line);
    });
  }
  ~LogLines() { QVVideoTalkLog::sharedInstance()->setLogCallbackBlock(nullptr); }
  // Matches the text anywhere in any line gathered since construction. Lines are not cleared
  // between steps, so a text that an earlier step could have logged proves nothing about a later
  // one.
  bool Has(const std::string& text) {
    std::lock_guard<std::mutex> g(mutex);
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST_F(CaptureTest, CameraStartSwitchAndTheirFailures) {
  LogLines log;
  // A back camera chosen while stopped is only recorded; the next start uses it.
  capturer->selectBackCamera(true);
  // Choosing a camera must not create a session by itself.
  EXPECT_FALSE(capturer->captureSession());
  EXPECT_TRUE(capturer->cameraParam()->isBackCameraSeleced());
  ASSERT_EQ(capturer->configVideoCapture(true), 0);
  ASSERT_TRUE(capturer->isVideoEnabled());
  ASSERT_EQ(capturer->captureSession()->inputs().size(), 1u);
  EXPECT_EQ(capturer->captureSession()->inputs()[0]->device()->position(),
            platform::CapturePosition::kBack);
  EXPECT_TRUE(log.Has("captureSession init ret 0"));
  // A camera that cannot be opened for the switch: 20200 logged, the session left stopped.
  {
    // The braces release the environment's mutex before the capturer is called. The count of 1
    // covers a single open, which is why the retry further down succeeds without a reset.
    std::lock_guard<std::mutex> g(platform::CameraEnvironment::Shared().mutex);
    platform::CameraEnvironment::Shared().fail_inputs = 1;
  }
  capturer->selectBackCamera(false);
  EXPECT_FALSE(capturer->isVideoEnabled());
  // The session object survives the failed switch but no longer runs, unlike after a failed first
  // start, which leaves none.
  EXPECT_TRUE(capturer->captureSession());
  EXPECT_TRUE(log.Has("Error Ret : 20200 in Domain:QVMediaSessionCaptureErrorDomain"));
  // Stop, then a start that cannot open its camera: 20100 and no session.
  capturer->configVideoCapture(false);
  // A new capturer has had no session so far, so the check after its failed start really shows
  // that none was left behind.
  auto fresh = QVMediaCapture::initWithDelegate(delegate);
  {
    std::lock_guard<std::mutex> g(platform::CameraEnvironment::Shared().mutex);
    platform::CameraEnvironment::Shared().fail_inputs = 1;
  }
  EXPECT_EQ(fresh->configVideoCapture(true), QVMediaCaptureErrorInitError);
  EXPECT_FALSE(fresh->captureSession());
  EXPECT_TRUE(log.Has("configVideoCapture open:1 ret:QVMediaCaptureErrorInitError"));
  // Opened on the next try.
  EXPECT_EQ(fresh->configVideoCapture(true), 0);
  EXPECT_TRUE(fresh->isVideoEnabled());
  // The fixture's TearDown stops only its own capturer, so this one has to be stopped here.
  fresh->configVideoCapture(false);
}

TEST_F(CaptureTest, MicrophoneTwiceIsTheWrongState) {
  // The microphone is process-wide state, so it is reset before the test and again after it. A
  // generated tone stands in for a real device.
  platform::Microphone::Reset();
  platform::Microphone::SetSource({platform::MicrophoneSource::Kind::kTone, "", 440, -20});
  EXPECT_EQ(capturer->configAudioCapture(false), QVMediaCaptureErrorWrongState);
  EXPECT_EQ(capturer->configAudioCapture(true), 0);
  EXPECT_TRUE(capturer->isAudioEnabled());
  EXPECT_EQ(capturer->configAudioCapture(true), QVMediaCaptureErrorWrongState);
  // The refused second start must leave the first one running, or this stop would be refused as
  // well.
  EXPECT_EQ(capturer->configAudioCapture(false), 0);
  platform::Microphone::Reset();
}

TEST_F(CaptureTest, InAppScreenCapture) {
  platform::ScreenRecorder& screen = platform::ScreenRecorder::Shared();
  screen.Configure(64, 96, 60);
  std::vector<long> results;
  // The results are compared right after the calls with no waiting, so the test relies on the
  // block having run by the time configScreenShareCapture returns.
  auto result = [&](long code) { results.push_back(code); };
  capturer->configScreenShareCapture(false, result);
  capturer->configScreenShareCapture(true, result);
  capturer->configScreenShareCapture(true, result);
  EXPECT_EQ(results,
            (std::vector<long>{QVMediaCaptureErrorWrongState, 0, QVMediaCaptureErrorWrongState}));
  // Frames arrive on their own once recording has started, in a number the test cannot know, so it
  // looks at the type of the latest one.
  ASSERT_TRUE(delegate->WaitFor([&] {
    return !delegate->samples.empty() && delegate->samples.back().second == QVMediaTypeScreen;
  }));
  // A failure in mid-stream belongs to no pending call, so it is reported to the delegate and not
  // through a result block.
  screen.InjectStreamError("stream lost");
  ASSERT_TRUE(delegate->WaitFor([&] { return !delegate->errors.empty(); }));
  EXPECT_EQ(delegate->errors[0], QVMediaCaptureErrorScreenStream);
  screen.FailNextStop("stop refused");
  capturer->configScreenShareCapture(false, result);
  EXPECT_EQ(results.back(), QVMediaCaptureErrorScreenStop);
  screen.FailNextStart("no permission");
  capturer->configScreenShareCapture(true, result);
  // Getting the start error here, and not the wrong-state code, shows that the capturer counts
  // itself as stopped even after the refused stop.
  EXPECT_EQ(results.back(), QVMediaCaptureErrorScreenStart);
  EXPECT_FALSE(screen.IsRecording());
}

// The two conversions the screen-share path uses: a sample cropped to a size keeps its timing,
// its not-sync mark and the attachments set to travel (not the others); a pixel buffer fitted
// inside a maximum size and turned for the recorder's orientation codes.
TEST_F(CaptureTest, CropSampleAndTargetPixelBuffer) {
  auto frame = CameraFrame(480, 640, 2'000'000'000);
  frame->SetAttachment(platform::kSampleAttachmentNotSync, true);
  frame->SetBufferAttachment("Travels", 7, true);
  frame->SetBufferAttachment("Stays", 9, false);
  const auto crop = capturer->createCropSampleFromSample(frame, 360, 640);
  ASSERT_TRUE(crop);
  ASSERT_EQ(crop->image_buffer()->width(), 360);
  ASSERT_EQ(crop->image_buffer()->height(), 640);
  EXPECT_EQ(LumaAt(crop->image_buffer(), 0, 0), 60);  // the centred columns
  // 100 + 60 cut columns + 10 = 170.
  EXPECT_EQ(LumaAt(crop->image_buffer(), 100, 10), 170);
  EXPECT_EQ(platform::MediaTimeCompare(crop->presentation_time(), frame->presentation_time()), 0);
  EXPECT_EQ(platform::MediaTimeCompare(crop->duration(), frame->duration()), 0);
  EXPECT_TRUE(crop->Attachment(platform::kSampleAttachmentNotSync));
  // The input never had this mark; the crop adds it.
  EXPECT_TRUE(crop->Attachment("DisplayImmediately"));
  int64_t v = 0;
  EXPECT_TRUE(crop->BufferAttachment("Travels", &v));
  EXPECT_EQ(v, 7);
  EXPECT_FALSE(crop->BufferAttachment("Stays", nullptr));
  EXPECT_FALSE(capturer->createCropSampleFromSample(nullptr, 360, 640));

  // 480x640 inside 240x240: 0.375 of it, 180x240; codes 3 and 4 swap the sides.
  const auto& pb = frame->image_buffer();
  // The tighter side decides the scale: 240 / 640 = 0.375 against 240 / 480 = 0.5, so the width
  // becomes 480 * 0.375 = 180.
  const auto up = capturer->createTargetPixelBufferFrom(pb, 240, 240, 1);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->width(), 180);
  EXPECT_EQ(up->height(), 240);
  // Pixel centres are mapped back to the source: x = 20 lies at 20.5 / 0.375 - 0.5 = 54.17 and y =
  // 50 at 134.17. Luma is x + y, so about 188.3 is expected, with some room for filtering and
  // rounding.
  EXPECT_NEAR(LumaAt(up, 20, 50), (20 + 0.5) / 0.375 - 0.5 + (50 + 0.5) / 0.375 - 0.5, 1.5);
  const auto right = capturer->createTargetPixelBufferFrom(pb, 240, 240, 4);
  const auto left = capturer->createTargetPixelBufferFrom(pb, 240, 240, 3);
  ASSERT_TRUE(right && left);
  EXPECT_EQ(right->width(), 240);
  EXPECT_EQ(right->height(), 180);
  EXPECT_EQ(left->width(), 240);
  EXPECT_EQ(left->height(), 180);
  // Right is a quarter turn clockwise: the top-left corner goes to the top right.
  for (const auto& [x, y] : {std::pair{10, 20}, std::pair{200, 150}, std::pair{120, 5}}) {
    // Each turned picture is compared with the upright one. For the right turn (10, 20) comes from
    // (20, 229) of the upright picture, and for the left turn from (159, 10).
    EXPECT_NEAR(LumaAt(right, x, y), LumaAt(up, y, 239 - x), 2) << x << "," << y;
    EXPECT_NEAR(LumaAt(left, x, y), LumaAt(up, 179 - y, x), 2) << x << "," << y;
  }
  EXPECT_FALSE(capturer->createTargetPixelBufferFrom(nullptr, 240, 240, 1));
  EXPECT_FALSE(capturer->createTargetPixelBufferFrom(pb, 0, 240, 1));
}

// A snapshot with no camera running hands the block nothing (and is not kept waiting).
TEST_F(CaptureTest, SnapshotWithoutACameraGivesNil) {
  std::promise<std::shared_ptr<QVSnapshotImage>> got;
  capturer->localScreenShotWithBlock(
      [&](std::shared_ptr<QVSnapshotImage> image) { got.set_value(std::move(image)); });
  // Taking the future after the call is fine even if the block has already run, because the
  // promise keeps the value.
  auto f = got.get_future();
  // The bounded wait turns a block that is never called into a failure. Calling get() directly
  // would hang the test.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), nullptr);
}

}  // namespace
