/*
 * Drives a media session through its public calls and checks what reaches the delegate. Camera
 * samples, microphone audio or hand-made encoder units go in, and a sink collects the encoded
 * units and errors under a lock so that tests can wait for output from other threads. Encoding has
 * to be started before units flow, and that start fixes the base time from which their stamps
 * count. Other tests read return codes, bit rates, thumbnail size, rotation and the audio route
 * directly. The audio session, microphone and utility settings are shared by the whole process, so
 * the fixture resets them around the tests.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "media/qvrtc_media_session.h"
#include "media_test_support.h"
#include "platform/audio_session.h"
#include "platform/host_clock.h"
#include "platform/microphone.h"

namespace {

using media_testing::LogCapture;

// One delegate call, with the bytes copied out so that a test can compare them after the session
// has let go of its buffer.
struct Delivered {
  std::vector<uint8_t> data;
  int64_t pts;
  uint64_t type;
};

// Delegate that records what it is given. The vectors are touched only under mutex_, because
// encoder callbacks may come from another thread than the test's.
class Sink : public QVRTCMediaSessionDelegate {
 public:
  void mediaSessionDidReceivedEncodedData(QVRTCMediaSession*,
                                          std::shared_ptr<const std::vector<uint8_t>> data,
                                          int64_t pts, uint64_t type) override {
    std::lock_guard<std::mutex> g(mutex_);
    out_.push_back({*data, pts, type});
    cv_.notify_all();
  }
  void mediaSessionDidReceivedError(QVRTCMediaSession*, long code) override {
    std::lock_guard<std::mutex> g(mutex_);
    errors_.push_back(code);
  }
  // Blocks until at least n units of this type have arrived since the sink was made, or returns
  // false after 20 seconds. Units already recorded count, so a call that comes after the delivery
  // returns at once.
  bool WaitType(uint64_t type, size_t n) {
    std::unique_lock<std::mutex> l(mutex_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return Count(type) >= n; });
  }
  // Returns a copy, so the test can go through it without the lock while more units arrive.
  std::vector<Delivered> out() const {
    std::lock_guard<std::mutex> g(mutex_);
    return out_;
  }
  std::vector<long> errors() const {
    std::lock_guard<std::mutex> g(mutex_);
    return errors_;
  }

 private:
  // The caller must hold mutex_. The wait predicate runs with it held, and taking this
  // non-recursive mutex a second time here would deadlock.
  size_t Count(uint64_t type) const {
    size_t n = 0;
    // The comparison is a bool and adds 1 or 0.
    for (const auto& d : out_) n += d.type == type;
    return n;
  }
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Delivered> out_;
  std::vector<long> errors_;
};

class MediaSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    media_testing::ScratchHome();
    // Comes before the session is made, because making the session configures the shared audio
    // session and one test checks that result from a fresh state.
    platform::AudioSession::Shared().Reset();
    // A static setting, so a codec chosen by an earlier test could otherwise still be in force.
    // The bit rate and ADTS checks count on AAC.
    QVMediaSessionUtility::setAudioEncodeType(QVRTCAudioEncodeType_AAC);
    sink_ = std::make_shared<Sink>();
    session_ = QVRTCMediaSession::initWithDelegate(sink_);
  }
  void TearDown() override {
    // Stops the session first, while the audio session and microphone it may be using are still
    // set up.
    session_->stop();
    platform::AudioSession::Shared().Reset();
    // Drops the tone source and speed that the audio test installs.
    platform::Microphone::Reset();
  }
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<QVRTCMediaSession> session_;
};

// A camera-sized picture stamped at `ns` of host time.
std::shared_ptr<platform::SampleBuffer> CameraSample(int w, int h, int64_t ns) {
  std::shared_ptr<platform::PixelBuffer> pb;
  // EXPECT rather than ASSERT, since a fatal assertion returns without a value and so compiles
  // only in a void function.
  EXPECT_EQ(platform::PixelBuffer::Create(w, h, platform::kPixelFormat420v, &pb), 0);
  std::shared_ptr<platform::FormatDescription> fd;
  platform::FormatDescription::CreateVideo(platform::kPixelFormat420v, w, h, &fd);
  std::shared_ptr<platform::SampleBuffer> s;
  // Only the middle stamp is valid. Its timescale is one billion, so an ns of 99'000'000'000 means
  // 99 s.
  const platform::SampleTimingInfo t{platform::MediaTime::Invalid(),
                                     platform::MediaTime::Make(ns, 1'000'000'000),
                                     platform::MediaTime::Invalid()};
  EXPECT_EQ(platform::SampleBuffer::CreateForImage(pb, fd, t, &s), 0);
  return s;
}

// Lets a byte list be passed to a test macro: the call's parentheses keep the preprocessor from
// splitting the list at its commas.
std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> b) { return b; }

TEST_F(MediaSessionTest, SamplesWaitForStartEncodingAndAreStampedFromIt) {
  // Set before the session starts, so that the base time taken from the host clock is known
  // exactly.
  platform::TestClock clock(100'000'000'000);  // 100 s
  // The thumbnail encoder takes camera samples without starting the camera.
  ASSERT_EQ(session_->enableThumbnailCatpure(true), 0);
  auto encoder = session_->thumbnailEncoder();
  session_->capturerDidReceivedMediaData(session_->capture().get(),
                                         CameraSample(160, 120, 99'000'000'000), 2);
  EXPECT_FALSE(encoder->isRunning());  // dropped: not even a session was made
  EXPECT_EQ(session_->startEncoding(), 0);
  // The base lies 2000 ms before the start: 100 s is 100000 ms, which gives 98000. The sample at
  // 100.5 s below is then stamped 100500 - 98000 = 2500.
  EXPECT_EQ(session_->basePTS(), 100'000 - 2000);
  session_->capturerDidReceivedMediaData(session_->capture().get(),
                                         CameraSample(160, 120, 100'500'000'000), 2);
  // Encoding may finish on another thread, so the output is read only after this wait.
  ASSERT_TRUE(sink_->WaitType(QVMediaTypeSmallVideo, 1));
  const auto out = sink_->out();
  EXPECT_EQ(out[0].pts, 2500);
  EXPECT_EQ(out[0].type, QVMediaTypeSmallVideo);
  // A key frame: start code, SPS, start code, PPS, start code, IDR slice.
  const auto& d = out[0].data;
  ASSERT_GT(d.size(), 20u);
  EXPECT_EQ(std::vector<uint8_t>(d.begin(), d.begin() + 5), Bytes({0, 0, 0, 1, 0x67}));
  // Screen samples without a screen encoder are dropped with a log line.
  LogCapture log;
  session_->capturerDidReceivedMediaData(session_->capture().get(),
                                         CameraSample(160, 120, 100'600'000'000), 16);
  EXPECT_EQ(log.Count("Error Receiving Screen Share Data"), 1);
}

// Plays the encoder's part by calling its callback directly, so the bytes are fully known. No
// samples are fed in, so the sink holds nothing but these units.
TEST_F(MediaSessionTest, EveryKeyFrameUnitCarriesTheParameterSets) {
  ASSERT_EQ(session_->enableThumbnailCatpure(true), 0);
  session_->startEncoding();
  // The low five bits of the first byte give the H.264 unit type: 0x67 is 7 (SPS), 0x68 is 8
  // (PPS), 0x65 is 5 (IDR slice) and 0x41 is 1 (other slice).
  const uint8_t sps[] = {0x67, 1, 2}, pps[] = {0x68, 3}, s1[] = {0x65, 9, 9}, s2[] = {0x65, 8},
                delta[] = {0x41, 7};
  auto* thumb = session_->thumbnailEncoder().get();
  const int64_t base = session_->basePTS();
  session_->encoderDidReceiveSPS(thumb, {sps, 3}, {pps, 2}, {s1, 3}, base + 10, true);
  // A second slice with the same stamp. It must come out as a unit of its own with SPS and PPS
  // repeated, neither merged with the first nor sent bare.
  session_->encoderDidReceiveSPS(thumb, {sps, 3}, {pps, 2}, {s2, 2}, base + 10, true);
  session_->encoderDidReceiveSPS(thumb, {}, {}, {delta, 2}, base + 76, false);
  // Not the main, thumbnail or screen encoder: main video.
  session_->encoderDidReceiveSPS(nullptr, {}, {}, {delta, 2}, base + 80, false);
  const auto out = sink_->out();
  // Read without a wait, so this also requires that delivery is done before encoderDidReceiveSPS
  // returns.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].data,
            Bytes({0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 9, 9}));
  EXPECT_EQ(out[1].data, Bytes({0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 8}));
  EXPECT_EQ(out[2].data, Bytes({0, 0, 0, 1, 0x41, 7}));
  // Stamps are handed out relative to the base: (base + 10) - base = 10.
  EXPECT_EQ(out[0].pts, 10);
  EXPECT_EQ(out[2].pts, 76);
  EXPECT_EQ(out[0].type, QVMediaTypeSmallVideo);
  EXPECT_EQ(out[3].type, QVMediaTypeVideo);
}

// Checks the answers for repeated, early and unsupported requests. The order matters, as each
// answer depends on what the calls before it switched on or left off.
TEST_F(MediaSessionTest, SwitchesAndCommandsAnswerTheirCodes) {
  EXPECT_EQ(session_->enableThumbnailCatpure(false), QVRTCMediaSessionErrorSameState);
  EXPECT_EQ(session_->enableThumbnailCatpure(true), 0);
  EXPECT_EQ(session_->enableThumbnailCatpure(true), QVRTCMediaSessionErrorSameState);
  EXPECT_EQ(session_->enableThumbnailCatpure(false), 0);

  std::vector<long> codes;
  session_->enableScreenShareCapture(true, [&](long c) { codes.push_back(c); });
  // Answers SameState because the refused enable above left screen sharing off.
  session_->enableScreenShareCapture(false, [&](long c) { codes.push_back(c); });
  // The codes are compared right after the calls, so the blocks must have run before
  // enableScreenShareCapture returned.
  EXPECT_EQ(codes, (std::vector<long>{QVRTCMediaSessionErrorNotEncoding,
                                      QVRTCMediaSessionErrorSameState}));
  EXPECT_EQ(session_->screenEncoder(), nullptr);
  session_->enableScreenShareCapture(true, nullptr);  // a nil block is allowed

  EXPECT_EQ(session_->setAverageBPSForMedia(64000, QVMediaTypeAudio),
            QVRTCMediaSessionErrorNoEncoder);
  EXPECT_EQ(session_->setAverageBPSForMedia(64000, 32), QVRTCMediaSessionErrorNoEncoder);
  EXPECT_EQ(session_->setAverageBPSForMedia(64000, QVMediaTypeVideo),
            QVRTCMediaSessionErrorNoEncoder);
  EXPECT_EQ(session_->setMaxBPS(100000), QVRTCMediaSessionErrorNoEncoder);
  // The audio figure needs no encoder. It follows the chosen codec, 32000 for AAC and 64000 for
  // Opus, while main video without an encoder answers 0.
  EXPECT_EQ(session_->originalMaxBPSForMedia(QVMediaTypeAudio), 32000u);
  session_->setAudioEncodeType(QVRTCAudioEncodeType_Opus);
  EXPECT_EQ(session_->originalMaxBPSForMedia(QVMediaTypeAudio), 64000u);
  EXPECT_EQ(session_->originalMaxBPSForMedia(QVMediaTypeVideo), 0u);
  EXPECT_EQ(session_->originalMaxBPSForMedia(32), 0u);
  session_->setAudioEncodeType(QVRTCAudioEncodeType_AAC);

  ASSERT_EQ(session_->enableThumbnailCatpure(true), 0);
  EXPECT_EQ(session_->originalMaxBPSForMedia(QVMediaTypeSmallVideo), 65536u);
  EXPECT_EQ(session_->setAverageBPSForMedia(50000, QVMediaTypeSmallVideo), 0);
  // A rate of zero is refused and the 50000 set before stays in force, as the next check shows.
  // The original maximum does not move with the average either.
  EXPECT_EQ(session_->setAverageBPSForMedia(0, QVMediaTypeSmallVideo), 40105);
  EXPECT_EQ(session_->thumbnailEncoder()->averageTargetBPS(), 50000);
  EXPECT_EQ(session_->originalMaxBPSForMedia(QVMediaTypeSmallVideo), 65536u);
}

// The thumbnail takes its shape from the main capture size and is worked out again when that
// changes. Upright, the height is the limit: 480 * 120 / 640 = 90 wide.
TEST_F(MediaSessionTest, ThumbnailKeepsTheCaptureAspectInsideTheSmallPreset) {
  auto main = std::make_shared<QVRTCVideoEncodeParam>();
  main->setPixelWidth(480);
  main->setPixelHeight(640);
  main->setFps(15);
  session_->setVideoEncodeParam(main);
  auto small = session_->actualSmallVideoEncodeParam();
  EXPECT_EQ(small->pixelWidth(), 96);  // 90 x 120, each up to a multiple of 16
  EXPECT_EQ(small->pixelHeight(), 128);
  // The process-wide preset is not changed by it.
  EXPECT_EQ(QVMediaSessionUtility::smallVideoEncodeParam()->pixelWidth(), 160);
  // Turned on its side, the width is the limit instead: 480 * 160 / 640 = 120 high, which then
  // rises to 128.
  main->setPixelWidth(640);
  main->setPixelHeight(480);
  session_->setVideoEncodeParam(main);
  small = session_->actualSmallVideoEncodeParam();
  EXPECT_EQ(small->pixelWidth(), 160);
  EXPECT_EQ(small->pixelHeight(), 128);  // 160 x 120
}

// The third argument of rotationFor picks the back camera when true. Where a turn is needed the
// two cameras' angles add up to 360, as with 270 and 90. Equal orientations, and the pairs here
// with 0 or 2 in them, give 0.
TEST_F(MediaSessionTest, RotationFollowsTheTable) {
  EXPECT_EQ(session_->rotationOfVideo(), 0);  // no preview frame yet
  struct Case {
    int64_t camera, ui, back, front;
  } cases[] = {{3, 4, 180, 180}, {3, 1, 270, 90}, {1, 4, 90, 270}, {1, 3, 270, 90},
               {1, 1, 0, 0},     {3, 3, 0, 0},    {1, 0, 0, 0},    {2, 4, 0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(QVRTCMediaSession::rotationFor(c.camera, c.ui, true), c.back) << c.camera << c.ui;
    EXPECT_EQ(QVRTCMediaSession::rotationFor(c.camera, c.ui, false), c.front) << c.camera << c.ui;
  }
}

TEST_F(MediaSessionTest, RouteFollowsDevicesAndTheSpeakerWish) {
  auto& as = platform::AudioSession::Shared();
  // Made on a fresh audio session: play-and-record, voice chat, the speaker.
  EXPECT_EQ(as.category(), platform::AudioSessionCategory::kPlayAndRecord);
  EXPECT_EQ(as.categoryOptions(), 0x25u);
  EXPECT_EQ(as.mode(), platform::AudioSessionMode::kVoiceChat);
  EXPECT_EQ(as.outputOverride(), platform::AudioPortOverride::kSpeaker);
  // The speaker is wanted only when sound would go to the built-in receiver and the speaker is
  // forced. With headphones or Bluetooth connected the wish is ignored.
  struct Case {
    const char* output;
    bool force;
    platform::AudioPortOverride want;
  } cases[] = {
      {platform::kAudioPortBuiltInReceiver, true, platform::AudioPortOverride::kSpeaker},
      {platform::kAudioPortBuiltInReceiver, false, platform::AudioPortOverride::kNone},
      {platform::kAudioPortHeadphones, true, platform::AudioPortOverride::kNone},
      {platform::kAudioPortBluetoothA2DP, true, platform::AudioPortOverride::kNone},
      {platform::kAudioPortBluetoothLE, true, platform::AudioPortOverride::kNone},
      {platform::kAudioPortBluetoothHFP, true, platform::AudioPortOverride::kNone},
  };
  for (const Case& c : cases) {
    // Set before the override is cleared, so that the value checked at the end comes from
    // autoConfigCurrentRoute and not from this setter.
    session_->setForceToSpeaker(c.force);
    // A device change clears an override to the speaker, as plugging in a headset does.
    as.OverrideOutputAudioPort(platform::AudioPortOverride::kNone);
    as.SetDeviceRoute({{platform::kAudioPortBuiltInMic}, {c.output}});
    session_->autoConfigCurrentRoute();
    EXPECT_EQ(as.outputOverride(), c.want) << c.output << " " << c.force;
  }
  // The secondary-audio hint leaves the route alone.
  as.SetDeviceRoute({{platform::kAudioPortBuiltInMic}, {platform::kAudioPortBuiltInReceiver}});
  // Receiver plus forced speaker would give kSpeaker by the table above, so the kNone expected
  // below can only come from the hint.
  session_->setForceToSpeaker(true);
  as.OverrideOutputAudioPort(platform::AudioPortOverride::kNone);
  as.SetSecondaryAudioHint(true);
  LogCapture log;
  session_->autoConfigCurrentRoute();
  EXPECT_EQ(as.outputOverride(), platform::AudioPortOverride::kNone);
  EXPECT_EQ(log.Count("Route Change secondaryAudioShouldBeSilencedHint"), 1);
  // A failing call is logged with its description and otherwise ignored.
  as.InjectError(platform::AudioSession::Op::kOverrideOutput, 561017449, "busy");
  session_->overrideOutputToSpeaker();
  EXPECT_EQ(log.Count("Route Change Error Desc : Error In overrideOutputToSpeaker"), 1);
}

// The audio encoder outlives stop (which lets go of its delegate): enabling audio again makes
// the session its delegate again, so encoded audio flows after the next startEncoding.
TEST_F(MediaSessionTest, AudioFlowsAgainAfterStopAndReEnable) {
  // Set before audio is enabled, so the capture finds the tone as its source from the beginning.
  platform::Microphone::SetSource({platform::MicrophoneSource::Kind::kTone, "", 440, -20});
  platform::Microphone::SetSpeed(20);
  ASSERT_EQ(session_->enableAudioCatpure(true), 0);
  auto encoder = session_->audioEncoder();
  ASSERT_NE(encoder, nullptr);
  session_->startEncoding();
  ASSERT_TRUE(sink_->WaitType(QVMediaTypeAudio, 2));
  session_->stop();
  // A new sink, because the old one already holds two audio units and a wait on it would succeed
  // without any new audio.
  auto second = std::make_shared<Sink>();
  session_->setDelegate(second);
  ASSERT_EQ(session_->enableAudioCatpure(true), 0);
  EXPECT_EQ(session_->audioEncoder(), encoder);  // kept, not made anew
  session_->startEncoding();
  ASSERT_TRUE(second->WaitType(QVMediaTypeAudio, 2));
  const auto out = second->out();
  // The first byte of the ADTS sync word, which shows that AAC frames arrive with their headers.
  EXPECT_EQ(out[0].data[0], 0xFF);  // ADTS
}

}  // namespace
