/*
 * Pushes generated tones through the AAC and Opus encoders and checks what their delegates are
 * told: packet sizes, millisecond timestamps and error codes. There is no separate start call; the
 * first sample buffer starts a worker, which cuts the PCM into codec frames and calls the
 * delegate. A test therefore sets the delegate, pushes sound, polls until enough has come out, and
 * stops the encoder before it reads the sink's vectors. The Opus tests switch the process-wide
 * encode type and set AAC again at their end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#include "media/qv_audio_aac_encoder.h"
#include "media/qv_audio_opus_encoder.h"
#include "media/qv_media_session_utility.h"
#include "media_test_support.h"
#include "platform/block_buffer.h"
#include "platform/format_description.h"
#include "platform/sample_buffer.h"

namespace {

using media_testing::Eventually;
using media_testing::LogCapture;

const std::string& g_home = media_testing::ScratchHome();

// `bytes` is kept beside `data` because entries made before encoding record a size but no content.
struct Frame {
  size_t bytes;
  int64_t pts;
  std::vector<uint8_t> data;
};

// `will` holds the PCM frames about to be encoded and `did` the results. Tests lock `mutex`
// themselves to read the vectors; did_count() and error_count() take the same non-recursive mutex,
// so they must not be called while it is held.
class EncoderSink : public QVAudioEncoderDelegate {
 public:
  void audioEncoderWillEncodeData(QVAudioEncoder*, const uint8_t*, size_t size,
                                  int64_t pts) override {
    std::lock_guard<std::mutex> g(mutex);
    will.push_back({size, pts, {}});
  }
  void audioEncoderDidEncodedData(QVAudioEncoder*, std::shared_ptr<const std::vector<uint8_t>> f,
                                  int64_t pts) override {
    std::lock_guard<std::mutex> g(mutex);
    did.push_back({f->size(), pts, *f});
  }
  void audioEncoderDidReceiveError(QVAudioEncoder*, long code) override {
    std::lock_guard<std::mutex> g(mutex);
    errors.push_back(code);
  }
  size_t did_count() {
    std::lock_guard<std::mutex> g(mutex);
    return did.size();
  }
  size_t error_count() {
    std::lock_guard<std::mutex> g(mutex);
    return errors.size();
  }
  std::mutex mutex;
  std::vector<Frame> will, did;
  std::vector<long> errors;
};

// A PCM sample buffer of `frames` of a 500 Hz tone at `start_ms`.
std::shared_ptr<platform::SampleBuffer> Pcm(int rate, int64_t frames, int64_t start_ms) {
  std::vector<uint8_t> bytes(static_cast<size_t>(frames) * 2);
  for (int64_t i = 0; i < frames; ++i) {
    // The phase follows from the absolute position, not from the buffer's start, so buffers pushed
    // one after another join into one unbroken tone. At 16 kHz a buffer at 144 ms begins with
    // sample 2304, right after a first block of 2304.
    const auto s =
        static_cast<int16_t>(8000 * std::sin(2 * M_PI * 500 * (start_ms * rate / 1000 + i) / rate));
    // Low byte first: the sample -2 is 0xFFFE and becomes FE, FF.
    bytes[2 * i] = static_cast<uint8_t>(s);
    bytes[2 * i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8);
  }
  std::shared_ptr<platform::FormatDescription> fmt;
  // Mono 16-bit integer PCM: 2 bytes per packet and per frame, one frame per packet.
  platform::FormatDescription::CreateAudio(
      {static_cast<double>(rate), platform::kAudioFormatLinearPCM,
       platform::kAudioFormatFlagIsSignedInteger | platform::kAudioFormatFlagIsPacked, 2, 1, 2, 1,
       16, 0},
      &fmt);
  std::shared_ptr<platform::SampleBuffer> sb;
  platform::SampleBuffer::CreateAudio(platform::BlockBuffer::Own(std::move(bytes)), fmt, frames,
                                      platform::MediaTime::Make(start_ms, 1000), &sb);
  return sb;
}

// Stops its encoder from the encoder's own worker at the first frame, as a delegate may.
class StoppingSink : public EncoderSink {
 public:
  void audioEncoderDidEncodedData(QVAudioEncoder* enc,
                                  std::shared_ptr<const std::vector<uint8_t>> f,
                                  int64_t pts) override {
    // The base call records the frame and releases its mutex before the encoder is stopped. The
    // exchange lets a single call through, so later frames do not stop the encoder again.
    EncoderSink::audioEncoderDidEncodedData(enc, f, pts);
    if (!stopped.exchange(true)) enc->stopEncoding();
  }
  std::atomic<bool> stopped{false};
};

// A worker stopped from its own thread (the delegate) is still there when the next sample
// starts encoding again: the start joins it before the new one runs, and encoding goes on.
TEST(OpusEncoderTest, StartAfterAStopFromTheWorkerItself) {
  QVMediaSessionUtility::setAudioEncodeType(QVRTCAudioEncodeType_Opus);
  QVAudioOpusEncoder enc;
  auto first = std::make_shared<StoppingSink>();
  enc.setDelegate(first);
  ASSERT_EQ(enc.encodeSampleBuffer(Pcm(48000, 9216, 0)), 0);  // one start, several frames
  // `stopped` goes up just before stopEncoding() is called, so the test also waits for the running
  // flag to drop. Without that, the next sample could still join the old run.
  ASSERT_TRUE(Eventually([&] { return first->stopped.load() && !enc.isRuning(); }));
  auto second = std::make_shared<EncoderSink>();
  for (int k = 0; k < 4; ++k) {
    // 2304 samples at 48 kHz last 48 ms, so the four buffers follow each other without a gap.
    ASSERT_EQ(enc.encodeSampleBuffer(Pcm(48000, 2304, 1000 + 48 * k)), 0);
    enc.setDelegate(second);
  }
  ASSERT_TRUE(Eventually([&] { return second->did_count() >= 2; }));
  enc.stopEncoding();
  EXPECT_FALSE(enc.isRuning());
  QVMediaSessionUtility::setAudioEncodeType(QVRTCAudioEncodeType_AAC);
}

// Stopped and started at once, again and again: frames still flow from the last start.
TEST(AacEncoderTest, QuickStopAndStart) {
  QVAudioAACEncoder enc;
  auto sink = std::make_shared<EncoderSink>();
  // What these rounds encode is not checked, as a stop may come before the frame is done. They
  // must just keep accepting samples.
  for (int k = 0; k < 20; ++k) {
    enc.setDelegate(sink);
    ASSERT_EQ(enc.encodeSampleBuffer(Pcm(16000, 1024, 64 * k)), 0);
    enc.stopEncoding();
  }
  enc.setDelegate(sink);
  ASSERT_EQ(enc.encodeSampleBuffer(Pcm(16000, 9216, 5000)), 0);
  ASSERT_TRUE(Eventually([&] { return sink->did_count() >= 2; }));
  enc.stopEncoding();
  EXPECT_FALSE(enc.isRuning());
}

TEST(AacEncoderTest, AdtsHeaderForA200ByteFrame) {
  // The length field counts the 7 header bytes too: 207 for a 200-byte frame. Its 13 bits are
  // spread over three bytes: 207 >> 11 = 0 goes into the low bits of byte 3, 207 >> 3 = 0x19 is
  // byte 4, and 207 & 7 = 7 fills the top of byte 5, giving 0xFF.
  const auto h = QVAudioAACEncoder::adtsDataForPacketLength(200);
  EXPECT_EQ(std::vector<uint8_t>(h.begin(), h.end()),
            (std::vector<uint8_t>{0xFF, 0xF9, 0x60, 0x40, 0x19, 0xFF, 0xFC}));
  const auto big = QVAudioAACEncoder::adtsDataForPacketLength(4000);  // F = 4007 uses bits 12-11
  EXPECT_EQ(big[3], 0x40 + (4007 >> 11));
  EXPECT_EQ(big[4], (4007 >> 3) & 0xFF);
  EXPECT_EQ(big[5], ((4007 & 7) << 5) | 0x1F);
}

TEST(AacEncoderTest, FramesOf1024Samples64MsApartWithTheirOwnLength) {
  QVAudioAACEncoder enc;
  auto sink = std::make_shared<EncoderSink>();
  enc.setDelegate(sink);
  enc.setBitrate(128000);  // stored only: the converter stays at 32000 bit/s
  // Six blocks: under the one second the queue keeps.
  for (int k = 0; k < 6; ++k)
    ASSERT_EQ(enc.encodeSampleBuffer(Pcm(16000, 2304, 1000 + 144 * k)), 0);
  // 13824 samples make 13 frames of 1024, with half a frame left over.
  ASSERT_TRUE(Eventually([&] { return sink->did_count() >= 13; }));
  enc.stopEncoding();
  EXPECT_FALSE(enc.isRuning());
  EXPECT_EQ(enc.bitrate(), 128000);
  std::lock_guard<std::mutex> g(sink->mutex);
  size_t total = 0;
  for (size_t i = 0; i < 13; ++i) {
    const Frame& f = sink->did[i];
    // Times follow the samples and not the pushed blocks: frame 3 is due at 1192 ms, in the middle
    // of the second block, which began at 1144 ms.
    EXPECT_EQ(f.pts, 1000 + static_cast<int64_t>(i * 64)) << i;
    ASSERT_GE(f.bytes, 7u);
    EXPECT_EQ(f.data[0], 0xFF);
    EXPECT_EQ(f.data[1], 0xF9);
    EXPECT_EQ(f.data[2], 0x60);
    EXPECT_EQ(f.data[3] & 0xFC, 0x40);
    // Puts the length together again from the three header bytes; it must equal the size of the
    // whole frame, header included.
    EXPECT_EQ(static_cast<size_t>((f.data[3] & 3) << 11 | f.data[4] << 3 | f.data[5] >> 5),
              f.bytes);
    EXPECT_EQ(sink->will[i].bytes, 2048u);
    total += f.bytes;
  }
  // At most about 32000 bit/s whatever setBitrate said (a plain tone takes fewer).
  const double bps = total * 8 / (13 * 0.064);
  EXPECT_LT(bps, 45000);
}

TEST(AacEncoderTest, TwoSecondsPushedAtOnceKeepTheNewestSecond) {
  QVAudioAACEncoder enc;
  auto sink = std::make_shared<EncoderSink>();
  enc.setDelegate(sink);
  // 32000 samples are two seconds in a single call. The queue keeps one, so the first frame
  // encoded is stamped 5000 + 1000 ms.
  ASSERT_EQ(enc.encodeSampleBuffer(Pcm(16000, 32000, 5000)), 0);
  ASSERT_TRUE(Eventually([&] { return sink->did_count() >= 3; }));
  enc.stopEncoding();
  std::lock_guard<std::mutex> g(sink->mutex);
  EXPECT_EQ(sink->will[0].pts, 6000) << "the oldest second was dropped";
  EXPECT_EQ(sink->did[0].pts, 6000);
}

TEST(OpusEncoderTest, PacketsOf960Samples20MsApart) {
  QVMediaSessionUtility::setAudioEncodeType(QVRTCAudioEncodeType_Opus);
  QVAudioOpusEncoder enc;
  EXPECT_EQ(enc.bitrate(), 64000);
  auto sink = std::make_shared<EncoderSink>();
  enc.setDelegate(sink);
  // 7680 samples are exactly 8 packets of 960, although no block of 768 fills a packet alone.
  for (int k = 0; k < 10; ++k) ASSERT_EQ(enc.encodeSampleBuffer(Pcm(48000, 768, 2000 + 16 * k)), 0);
  ASSERT_TRUE(Eventually([&] { return sink->did_count() >= 8; }));
  enc.stopEncoding();
  // Stopping also gives up the library handle, not just the worker.
  EXPECT_FALSE(enc.hasHandle());
  std::lock_guard<std::mutex> g(sink->mutex);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(sink->will[i].bytes, 1920u);  // 960 samples
    EXPECT_EQ(sink->did[i].pts, 2000 + static_cast<int64_t>(20 * i));
    EXPECT_GT(sink->did[i].bytes, 1u);
  }
  QVMediaSessionUtility::setAudioEncodeType(QVRTCAudioEncodeType_AAC);
}

TEST(OpusEncoderTest, BitrateChangesWhileRunning) {
  QVMediaSessionUtility::setAudioEncodeType(QVRTCAudioEncodeType_Opus);
  LogCapture log;
  QVAudioOpusEncoder enc;
  auto sink = std::make_shared<EncoderSink>();
  enc.setDelegate(sink);
  // Exactly one packet of sound, so that the counts below can be compared for equality.
  ASSERT_EQ(enc.encodeSampleBuffer(Pcm(48000, 960, 0)), 0);
  ASSERT_TRUE(Eventually([&] { return sink->did_count() == 1; }));
  EXPECT_EQ(log.Count("Opus createHandle ret:1"), 1);
  enc.setBitrate(64000);  // unchanged: nothing logged, nothing made anew
  EXPECT_EQ(log.Count("Opus setBitrate"), 0);
  EXPECT_EQ(log.Count("Opus createHandle"), 1);
  enc.setBitrate(48000);  // refused by the library at 48 kHz: no handle
  EXPECT_FALSE(enc.hasHandle());
  // Two packets with no handle to encode them: each reports an error, and the worker keeps
  // running.
  ASSERT_EQ(enc.encodeSampleBuffer(Pcm(48000, 1920, 20)), 0);
  ASSERT_TRUE(Eventually([&] { return sink->error_count() == 2; }));
  EXPECT_EQ(sink->did_count(), 1u);
  // An accepted rate makes a handle again within the same run, without a stop.
  enc.setBitrate(32000);
  ASSERT_EQ(enc.encodeSampleBuffer(Pcm(48000, 960, 60)), 0);
  ASSERT_TRUE(Eventually([&] { return sink->did_count() == 2; }));
  enc.stopEncoding();
  std::lock_guard<std::mutex> g(sink->mutex);
  EXPECT_EQ(sink->errors, (std::vector<long>{30102, 30102}));
  // The two failed packets used up their 40 ms of sound, so the next one carries its own time, 60
  // ms, and not 20.
  EXPECT_EQ(sink->did[1].pts, 60);
  QVMediaSessionUtility::setAudioEncodeType(QVRTCAudioEncodeType_AAC);
}

TEST(OpusEncoderTest, BacklogOverOneSecondDropsTheOldestPcm) {
  QVMediaSessionUtility::setAudioEncodeType(QVRTCAudioEncodeType_Opus);
  LogCapture log;
  QVAudioOpusEncoder enc;
  auto sink = std::make_shared<EncoderSink>();
  enc.setDelegate(sink);
  ASSERT_EQ(enc.encodeSampleBuffer(Pcm(48000, 96000, 3000)), 0);
  ASSERT_TRUE(Eventually([&] { return sink->did_count() >= 2; }));
  enc.stopEncoding();
  // The second that is too much goes in one step: one warning, and the first packet starts at 3000
  // + 1000 ms.
  EXPECT_EQ(log.Count("Warning Audio Legency Decode"), 1);
  std::lock_guard<std::mutex> g(sink->mutex);
  EXPECT_EQ(sink->did[0].pts, 4000);
  QVMediaSessionUtility::setAudioEncodeType(QVRTCAudioEncodeType_AAC);
}

TEST(OpusEncoderTest, FailedCreationClearsRunning) {
  QVMediaSessionUtility::setAudioEncodeType(QVRTCAudioEncodeType_Opus);
  QVAudioOpusEncoder enc;
  enc.setBitrate(12345);  // not running: stored, made at the first sample, refused
  auto sink = std::make_shared<EncoderSink>();
  enc.setDelegate(sink);
  // The failure is returned by the call itself. The running flag must be down afterwards, or the
  // encoder would pass for started with nothing able to encode.
  EXPECT_EQ(enc.encodeSampleBuffer(Pcm(48000, 960, 0)), QVAudioEncoderErrorCreate);
  EXPECT_FALSE(enc.isRuning());
  QVMediaSessionUtility::setAudioEncodeType(QVRTCAudioEncodeType_AAC);
}

}  // namespace
