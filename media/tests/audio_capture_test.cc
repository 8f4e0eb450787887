/*
 * Drives the audio capture classes with a simulated microphone and checks the sizes and timestamps
 * of the PCM they hand on. Most tests use a test clock: advancing it by 10 ms yields one slice of
 * sound, and the recorder gathers slices into blocks for its delegate. Delivery happens on worker
 * threads, so sinks lock and tests poll with Eventually before they look at results. The encode
 * type and the gain settings are process-wide, so a test that changes them puts them back for the
 * next one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "media/qv_audio_agc_encoder.h"
#include "media/qv_media_session_utility.h"
#include "media/qvadut_audio_recorder.h"
#include "media/qvaq_audio_recorder.h"
#include "media_test_support.h"
#include "platform/app_home.h"
#include "platform/host_clock.h"
#include "platform/microphone.h"

namespace {

using media_testing::Eventually;
using media_testing::LogCapture;

// Nothing below reads the name. The call matters: it runs during static initialisation, ahead of
// the test bodies.
const std::string& g_home = media_testing::ScratchHome();
// The test clock counts nanoseconds, so this is one millisecond; `t0 / 1000` further down turns
// clock time into microseconds.
constexpr int64_t kMs = 1'000'000;

// A copy of one delivery, so that tests can compare blocks after the recorder has stopped and its
// buffers are gone.
struct Block {
  platform::MediaTime pts;
  int64_t frames;
  std::vector<int16_t> pcm;
};

// Keeps every block; can hold the recorder's thread inside the first delivery.
class Sink : public QVAUAudioRecorderDelegate {
 public:
  // Runs on the recorder's thread. The block is stored before the wait, so count() already
  // includes it while the thread is held here.
  void recorderDidReceivedAudioData(QVADUTAudioRecorder*,
                                    const std::shared_ptr<platform::SampleBuffer>& s) override {
    std::unique_lock<std::mutex> lock(mutex_);
    uint8_t* p = nullptr;
    size_t n = 0;
    // `n` comes back in bytes; the samples are 16-bit, hence `n / 2` as the end of the copy below.
    s->data_buffer()->GetDataPointer(0, nullptr, &n, &p);
    const auto* pcm = reinterpret_cast<const int16_t*>(p);
    blocks_.push_back(
        {s->presentation_time(), s->num_samples(), std::vector<int16_t>(pcm, pcm + n / 2)});
    // Waiting releases the mutex, so the test can still call count() and Hold() while the
    // recorder's thread is stuck here. With `hold_` down the wait returns at once.
    cv_.wait(lock, [&] { return !hold_; });
  }
  void recorderDidReceivedError(QVADUTAudioRecorder*, long code) override {
    std::lock_guard<std::mutex> g(mutex_);
    errors_.push_back(code);
  }
  void Hold(bool on) {
    std::lock_guard<std::mutex> g(mutex_);
    hold_ = on;
    cv_.notify_all();
  }
  size_t count() {
    std::lock_guard<std::mutex> g(mutex_);
    return blocks_.size();
  }
  // Returns a copy, so the caller can walk the blocks without holding the lock against the
  // recorder's thread.
  std::vector<Block> blocks() {
    std::lock_guard<std::mutex> g(mutex_);
    return blocks_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool hold_ = false;
  std::vector<Block> blocks_;
  std::vector<long> errors_;
};

// Gain control is switched off for these tests because it regroups samples into its own frame
// size, which would change the block lengths they expect. The one test that needs it switches it
// on again; TearDown restores gain control on and AAC.
class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Microphone::Reset();
    platform::Microphone::SetSource({platform::MicrophoneSource::Kind::kTone, "", 440, -20});
    QVMediaSessionUtility::setAgcEncode(false);
  }
  void TearDown() override {
    platform::Microphone::Reset();
    QVMediaSessionUtility::setAgcEncode(true);
    QVMediaSessionUtility::setAudioEncodeType(QVRTCAudioEncodeType_AAC);
  }
  // The encode type is set before the recorder is created, since the tests expect the capture rate
  // to follow from it: 48 kHz for Opus, 16 kHz for AAC. Each call also makes a fresh sink, so
  // counts start at zero when a test builds a second recorder.
  std::shared_ptr<QVADUTAudioRecorder> Make(uint32_t type) {
    QVMediaSessionUtility::setAudioEncodeType(type);
    sink_ = std::make_shared<Sink>();
    return QVADUTAudioRecorder::initWithDelegate(sink_);
  }
  std::shared_ptr<Sink> sink_;
};

TEST_F(RecorderTest, BlocksOfTheCaptureRateStampedWithTheirFirstSample) {
  for (uint32_t type : {QVRTCAudioEncodeType_Opus, QVRTCAudioEncodeType_AAC}) {
    platform::TestClock clock;
    auto rec = Make(type);
    ASSERT_TRUE(rec->hasAudioUnit());
    const int64_t t0 = clock.Now();
    const int64_t rate = type == QVRTCAudioEncodeType_Opus ? 48000 : 16000;
    const int64_t frames = rate == 48000 ? 768 : 2304;
    ASSERT_EQ(rec->start(), 0);
    // The first block is held in the delegate while 200 ms more arrive: the next blocks still
    // carry the times of their own first samples, not the time they were taken.
    sink_->Hold(true);
    // The check at i == 15 comes after 160 ms. That is 2560 frames at 16 kHz, enough for the
    // longer block of 2304, so at either rate the thread is inside its first delivery before the
    // rest arrives.
    for (int i = 0; i < 30; ++i) {
      clock.Advance(10 * kMs);
      if (i == 15) {
        ASSERT_TRUE(Eventually([&] { return sink_->count() >= 1; }));
      }
    }
    // Waits until the microphone has produced all 30 slices, so the backlog is complete before the
    // delegate lets go.
    ASSERT_TRUE(Eventually([&] { return platform::Microphone::Status().slices == 30; }));
    sink_->Hold(false);
    // 300 ms give 14400 frames at 48 kHz, 18 blocks of 768 with 576 left over, and 4800 frames at
    // 16 kHz, 2 blocks of 2304 with 192 left over. The remainder is not delivered.
    const size_t expected = static_cast<size_t>(30 * rate / 100 / frames);
    ASSERT_TRUE(Eventually([&] { return sink_->count() == expected; })) << sink_->count();
    EXPECT_EQ(rec->stop(), 0);
    const auto blocks = sink_->blocks();
    for (size_t k = 0; k < blocks.size(); ++k) {
      EXPECT_EQ(blocks[k].frames, frames);
      // Multiplies before dividing, as 768 / 48000 would be 0 in integers. Block 1 is due 16000 µs
      // after the start for Opus and 144000 µs for AAC.
      const platform::MediaTime want = platform::MediaTime::Make(
          t0 / 1000 + static_cast<int64_t>(k) * frames * 1'000'000 / rate, 1'000'000);
      EXPECT_EQ(platform::MediaTimeCompare(blocks[k].pts, want), 0)
          << "rate " << rate << " block " << k << ": " << blocks[k].pts.seconds() << " vs "
          << want.seconds();
    }
  }
}

TEST_F(RecorderTest, StartTwiceAndStopTwice) {
  LogCapture log;
  auto rec = Make(QVRTCAudioEncodeType_AAC);
  ASSERT_EQ(rec->start(), 0);
  // The refused second start must leave the first run alone: the stop that follows still returns
  // 0.
  EXPECT_EQ(rec->start(), QVAudioRecorderErrorInitError);
  EXPECT_EQ(log.Count("Catch QVAudioRecorderErrorInitError: 10102"), 1);
  EXPECT_EQ(rec->stop(), 0);
  EXPECT_EQ(rec->stop(), QVAudioRecorderErrorNotRunning);
  EXPECT_EQ(log.Count("Error Ret : 10102 in Domain:QVMediaSessionAudioRecordErrorDomain"), 1);
  // A device that refuses to start.
  platform::MicrophoneFaults f;
  // One start fails, and the next on the same recorder must succeed, so a failed start may not
  // leave it looking as if it ran.
  f.fail_starts = 1;
  platform::Microphone::SetFaults(f);
  EXPECT_EQ(rec->start(), QVAudioRecorderErrorInitError);
  EXPECT_FALSE(rec->isRunning());
  EXPECT_EQ(rec->start(), 0);
  EXPECT_EQ(rec->stop(), 0);
}

TEST_F(RecorderTest, SliceLargerThanTheFreeSpaceIsDroppedWhole) {
  platform::TestClock clock;
  LogCapture log;
  platform::MicrophoneFaults f;
  f.burst_slice = 0;
  f.burst_slices = 1100;  // 11 s of 16 kHz: more than the ring's 10 s
  platform::Microphone::SetFaults(f);
  auto rec = Make(QVRTCAudioEncodeType_AAC);
  const int64_t t0 = clock.Now();
  ASSERT_EQ(rec->start(), 0);
  // One step delivers the whole burst: 176000 frames against a ring of 160000. The overflow is
  // awaited before normal slices follow, so the two cannot mix.
  clock.Advance(11'000 * kMs);
  ASSERT_TRUE(
      Eventually([&] { return log.Count("QVADUTAudioRecorder Buffer Overflow Error") == 1; }));
  // 150 ms are 2400 frames: one block of 2304 and 96 frames that stay behind.
  for (int i = 0; i < 15; ++i) clock.Advance(10 * kMs);
  ASSERT_TRUE(Eventually([&] { return sink_->count() == 1; }));
  rec->stop();
  // Nothing of the burst reached the ring: the first block starts right after it.
  const auto blocks = sink_->blocks();
  // The dropped 11 s still count as elapsed time, so later sound keeps its true position instead
  // of moving up to the start.
  EXPECT_EQ(platform::MediaTimeCompare(
                blocks[0].pts, platform::MediaTime::Make(t0 / 1000 + 11'000'000, 1'000'000)),
            0)
      << blocks[0].pts.seconds();
}

TEST_F(RecorderTest, LatencyWarningWhenTheThreadWakesToMoreThan200Ms) {
  platform::TestClock clock;
  LogCapture log;
  platform::MicrophoneFaults f;
  f.burst_slice = 0;
  f.burst_slices = 30;
  platform::Microphone::SetFaults(f);
  auto rec = Make(QVRTCAudioEncodeType_Opus);
  ASSERT_EQ(rec->start(), 0);
  // The thread must already be asleep when the burst comes; otherwise it might not meet all 300 ms
  // in one wake-up, and the logged figure would differ.
  ASSERT_TRUE(Eventually([&] { return rec->condition().waiting() == 1; }));
  clock.Advance(300 * kMs);
  // 14400 frames make 18 blocks of 768. The warning is still expected once, for the wake-up and
  // not per block.
  ASSERT_TRUE(Eventually([&] { return sink_->count() == 18; }));
  rec->stop();
  EXPECT_EQ(log.Count("Warning Audio Legency Record:0.300000"), 1);
}

TEST_F(RecorderTest, StopEndsAWaitingThreadWithoutAPartialBlock) {
  platform::TestClock clock;
  LogCapture log;
  auto rec = Make(QVRTCAudioEncodeType_AAC);
  ASSERT_EQ(rec->start(), 0);
  for (int i = 0; i < 10; ++i) clock.Advance(10 * kMs);  // 1600 of a block's 2304 frames
  // Both conditions are needed: all slices taken, and the thread back in its wait, which is the
  // state stop() has to end.
  ASSERT_TRUE(Eventually([&] {
    return platform::Microphone::Status().slices == 10 && rec->condition().waiting() == 1;
  }));
  EXPECT_EQ(rec->stop(), 0);
  // Checked without polling, so the thread must have logged its end by the time stop() returns.
  EXPECT_EQ(log.Count("Audio Record Process Thread Ended"), 1);
  EXPECT_EQ(sink_->count(), 0u);
}

TEST_F(RecorderTest, GainControlOnDeliversFramesOfTheGainLibrary) {
  QVMediaSessionUtility::setAgcEncode(true);
  platform::TestClock clock;
  auto rec = Make(QVRTCAudioEncodeType_Opus);
  ASSERT_TRUE(rec->hasAudioProcess());
  const int64_t t0 = clock.Now();
  ASSERT_EQ(rec->start(), 0);
  for (int i = 0; i < 10; ++i) clock.Advance(10 * kMs);  // 4800 frames: four 1024-sample frames
  ASSERT_TRUE(Eventually([&] { return sink_->count() == 4; }));
  rec->stop();
  const auto blocks = sink_->blocks();
  for (size_t k = 0; k < blocks.size(); ++k) {
    EXPECT_EQ(blocks[k].frames, 1024);
    // A frame of 1024 samples lasts 21333.33 µs, which is no whole number of microseconds. The
    // offset is therefore added in units of 1/48000 s, and the comparison stays exact.
    EXPECT_EQ(
        platform::MediaTimeCompare(
            blocks[k].pts, platform::MediaTimeAdd(
                               platform::MediaTime::Make(t0 / 1000, 1'000'000),
                               platform::MediaTime::Make(1024 * static_cast<int64_t>(k), 48000))),
        0);
  }
}

TEST(AgcEncoderTest, ThreeBlocksOf768MakeTwoFramesAndKeep256) {
  QVMediaSessionUtility::setAudioEncodeType(QVRTCAudioEncodeType_Opus);
  QVAudioAgcEncoder agc;
  ASSERT_EQ(agc.ret(), 1);
  std::mutex m;
  std::vector<std::pair<platform::MediaTime, uint32_t>> frames;
  // The block is called on the gain stage's worker, hence the mutex around `frames`.
  agc.setQVAGCEncoderBlock([&](const int16_t*, platform::MediaTime t, uint32_t n) {
    std::lock_guard<std::mutex> g(m);
    frames.emplace_back(t, n);
  });
  agc.setRunning(true);
  std::vector<int16_t> block(768, 100);
  const platform::MediaTime t0 = platform::MediaTime::Make(5'000'000, 1'000'000);
  for (int k = 0; k < 3; ++k) {
    agc.encoder(block.data(), platform::MediaTimeAdd(t0, platform::MediaTime::Make(768 * k, 48000)),
                768);
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> g(m);
    return frames.size() == 2;
  }));
  // The 256 samples left over and these 768 make exactly one more frame. It starts at sample 2048,
  // inside the third block, so its time must be worked out from that block's time.
  agc.encoder(block.data(), platform::MediaTimeAdd(t0, platform::MediaTime::Make(768 * 3, 48000)),
              768);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> g(m);
    return frames.size() == 3;
  }));
  // Stopped before `m` is taken: a worker still inside the callback needs that mutex to finish.
  agc.setRunning(false);
  std::lock_guard<std::mutex> g(m);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(frames[k].second, 1024u);
    // 1024 samples: 21.33 ms apart, each the time of its own first sample.
    EXPECT_EQ(platform::MediaTimeCompare(
                  frames[k].first,
                  platform::MediaTimeAdd(t0, platform::MediaTime::Make(1024 * k, 48000))),
              0);
  }
  QVMediaSessionUtility::setAudioEncodeType(QVRTCAudioEncodeType_AAC);
}

// Stopped and started again at once, many times: each start waits for the worker told to end,
// so one worker runs and the frames come out as from one start.
TEST(AgcEncoderTest, QuickStopAndStartKeepsOneWorker) {
  QVMediaSessionUtility::setAudioEncodeType(QVRTCAudioEncodeType_Opus);
  QVAudioAgcEncoder agc;
  ASSERT_EQ(agc.ret(), 1);
  std::atomic<int> frames{0};
  agc.setQVAGCEncoderBlock([&](const int16_t*, platform::MediaTime, uint32_t) { ++frames; });
  agc.setRunning(true);
  for (int k = 0; k < 50; ++k) {
    agc.setRunning(false);
    agc.setRunning(true);
  }
  EXPECT_TRUE(agc.isRunning());
  std::vector<int16_t> block(768, 100);
  for (int k = 0; k < 4; ++k)
    agc.encoder(block.data(), platform::MediaTime::Make(768 * k, 48000), 768);
  // Four blocks are 3072 samples, exactly three frames of 1024 with nothing left over.
  ASSERT_TRUE(Eventually([&] { return frames == 3; }));
  agc.setRunning(false);
  QVMediaSessionUtility::setAudioEncodeType(QVRTCAudioEncodeType_AAC);
}

TEST(AgcEncoderTest, RefusedSetUpPassesBlocksThrough) {
  LogCapture log;
  QVMediaSessionUtility::setAgcLevel(99);  // out of the library's range
  QVAudioAgcEncoder agc;
  // The level has done its work once the constructor has run, so it is put back at once for the
  // tests that follow.
  QVMediaSessionUtility::setAgcLevel(24);
  EXPECT_NE(agc.ret(), 1);
  EXPECT_EQ(log.Count("QVAudioAgcEncoder VEK_AGC_SetConfig VEK_AGC_GAIN_LEVEL 81f00004"), 1);
  std::vector<int16_t> block(2304, 7);
  const int16_t* seen = nullptr;
  platform::MediaTime seen_time;
  agc.setQVAGCEncoderBlock([&](const int16_t* pcm, platform::MediaTime t, uint32_t n) {
    seen = pcm;
    seen_time = t;
    EXPECT_EQ(n, 2304u);
  });
  const platform::MediaTime t = platform::MediaTime::Make(77, 1000);
  agc.encoder(block.data(), t, 2304);  // at once, on this thread, unchanged
  // Comparing the pointers shows that the samples were handed on without a copy. The callback uses
  // no lock because it runs inside the encoder() call.
  EXPECT_EQ(seen, block.data());
  EXPECT_EQ(platform::MediaTimeCompare(seen_time, t), 0);
}

class AqSink : public QVAQAudioRecorderDelegate {
 public:
  void recorderDidReceivedAudioData(QVAQAudioRecorder*,
                                    const std::shared_ptr<platform::SampleBuffer>& s) override {
    std::lock_guard<std::mutex> g(mutex);
    times.push_back(s->presentation_time());
  }
  void recorderDidReceivedError(QVAQAudioRecorder*, long) override {}
  std::mutex mutex;
  std::vector<platform::MediaTime> times;
};

TEST(AqRecorderTest, QueueBuffersBecomeSampleBuffersAndTheRawFile) {
  platform::TestClock clock;
  platform::Microphone::Reset();
  auto sink = std::make_shared<AqSink>();
  QVAQAudioRecorder rec(sink);
  ASSERT_EQ(rec.start(), 0);
  // 3200 frames fill three queue buffers of 1024 and part of a fourth.
  clock.Advance(200 * kMs);  // 3200 frames at 16 kHz
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> g(sink->mutex);
    return sink->times.size() >= 3;
  }));
  EXPECT_EQ(rec.stop(), 0);
  std::lock_guard<std::mutex> g(sink->mutex);
  // Times here count frames from zero, not clock time: the second buffer starts at frame 1024.
  EXPECT_EQ(sink->times[1].value, 1024);
  EXPECT_EQ(sink->times[1].timescale, 16000);
  FILE* f = fopen(rec.streamFilePath().c_str(), "rb");
  ASSERT_NE(f, nullptr);
  fseek(f, 0, SEEK_END);
  // Read after stop(). A buffer is 1024 frames of 2 bytes, so the raw file must hold 2048 bytes
  // for each buffer delivered.
  EXPECT_EQ(ftell(f), static_cast<long>(sink->times.size()) * 2048);
  fclose(f);
}

}  // namespace
