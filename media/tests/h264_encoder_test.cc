/*
 * Feeds synthetic moving pictures to the H.264 encoder and checks the units, key frames,
 * timestamps and error codes that come back through its delegate. Param and Frame build the input,
 * and Recorder copies each delivered unit. Output is asynchronous, so a test has to call
 * WaitUnits, or stop(), which completes pending frames, before it reads the units. Session
 * properties are read on the encoder's work queue, behind work already queued there. Injected
 * faults and the count of created sessions belong to the process, so a fault is set just before
 * the frames it should hit and counts are compared with a starting value.
 */
#include <gtest/gtest.h>
#include <stdio.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "media/qv_video_h264_encoder.h"
#include "media_test_support.h"
#include "platform/dispatch_queue.h"
#include "platform/video_encoder.h"
#include "qv_testing/judge.h"
#include "qv_testing/shell.h"

namespace {

using media_testing::LogCapture;

// An owned copy of one delegate call. The two flags record whether a parameter set was passed at
// all, which an empty vector could not tell apart from one of zero length.
struct Unit {
  std::vector<uint8_t> sps, pps, data;
  bool has_sps = false, has_pps = false;
  int64_t pts = 0;
  bool key = false;
};

class Recorder : public QVVideoH264EncoderDelegate {
 public:
  void encoderDidReceiveSPS(QVVideoH264Encoder*, QVDataView sps, QVDataView pps, QVDataView data,
                            int64_t pts, bool key) override {
    // The bytes are copied out of the views, so the unit can be read later without relying on the
    // views' memory. The unit is built before the mutex is taken, which keeps the locked part
    // short.
    Unit u;
    u.has_sps = static_cast<bool>(sps);
    u.has_pps = static_cast<bool>(pps);
    if (sps) u.sps.assign(sps.bytes, sps.bytes + sps.length);
    if (pps) u.pps.assign(pps.bytes, pps.bytes + pps.length);
    u.data.assign(data.bytes, data.bytes + data.length);
    u.pts = pts;
    u.key = key;
    std::lock_guard<std::mutex> g(mutex_);
    units_.push_back(std::move(u));
    cv_.notify_all();
  }
  void encoderDidReceiveError(QVVideoH264Encoder*, long code) override {
    std::lock_guard<std::mutex> g(mutex_);
    errors_.push_back(code);
    cv_.notify_all();
  }
  // Waits until `n` units have arrived (30 s at most).
  bool WaitUnits(size_t n) {
    std::unique_lock<std::mutex> l(mutex_);
    // The test is "at least n", so units that arrived before the call count too. A timeout returns
    // false.
    return cv_.wait_for(l, std::chrono::seconds(30), [&] { return units_.size() >= n; });
  }
  std::vector<Unit> units() const {
    // Returns a copy, so callers can index it while more units arrive. Every call makes a new
    // copy, so iterators or references from two calls must not be mixed.
    std::lock_guard<std::mutex> g(mutex_);
    return units_;
  }
  std::vector<long> errors() const {
    std::lock_guard<std::mutex> g(mutex_);
    return errors_;
  }
  // Annex-B of everything so far, parameter sets before each key-frame unit.
  std::vector<uint8_t> AnnexB() const {
    std::vector<uint8_t> out;
    static const uint8_t sc[4] = {0, 0, 0, 1};
    // units() does the locking. Taking the mutex here as well would deadlock, since it is not
    // recursive.
    for (const Unit& u : units()) {
      if (u.has_sps && u.has_pps) {
        out.insert(out.end(), sc, sc + 4);
        out.insert(out.end(), u.sps.begin(), u.sps.end());
        out.insert(out.end(), sc, sc + 4);
        out.insert(out.end(), u.pps.begin(), u.pps.end());
      }
      // Units arrive without a start code or length prefix, so a start code has to go in front of
      // each one for a decoder to find its beginning.
      out.insert(out.end(), sc, sc + 4);
      out.insert(out.end(), u.data.begin(), u.data.end());
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Unit> units_;
  std::vector<long> errors_;
};

// A width and height of 0 leave the size to the incoming pictures, and 0 fps makes the encoder use
// 15. The key-frame interval is in seconds, not frames.
std::shared_ptr<QVRTCVideoEncodeParam> Param(int w, int h, int fps, int bps, int interval) {
  auto p = std::make_shared<QVRTCVideoEncodeParam>();
  p->setPixelWidth(w);
  p->setPixelHeight(h);
  p->setFps(fps);
  p->setAverageBPS(bps);
  p->setEncodeKeyFrameInterval(interval);
  return p;
}

// A moving picture: a diagonal gradient sliding right, a bright square crossing it, and chroma
// bands; frame i at i / fps seconds.
std::shared_ptr<platform::SampleBuffer> Frame(int w, int h, int i, int fps = 15) {
  std::shared_ptr<platform::PixelBuffer> pb;
  EXPECT_EQ(platform::PixelBuffer::Create(w, h, platform::kPixelFormat420v, &pb), 0);
  pb->Lock(0);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = pb->BaseAddress(0) + y * pb->BytesPerRow(0);
    for (int x = 0; x < w; ++x) {
      // Texture that moves with the gradient, so the encoder has detail to lose.
      const uint32_t hash = static_cast<uint32_t>((x + 3 * i) * 73856093u ^ y * 19349663u);
      // The largest sum is 16 + 159 + 39 = 214, so the value stays within video range and below
      // the square's 235.
      int v = 16 + ((x + y + 3 * i) % 160) + static_cast<int>(hash % 40u);
      // The square moves 7 pixels a frame and wraps at the width. It has a side of w / 5 and is
      // cut off at the right edge while it crosses it.
      const int sx = (i * 7) % w, sy = h / 3;
      if (x >= sx && x < sx + w / 5 && y >= sy && y < sy + w / 5) v = 235;
      row[x] = static_cast<uint8_t>(v);
    }
  }
  for (int y = 0; y < h / 2; ++y) {
    uint8_t* row = pb->BaseAddress(1) + y * pb->BytesPerRow(1);
    for (int x = 0; x < w / 2; ++x) {
      // Cb takes 96, 112, 128 or 144 in bands 8 rows high that step with every frame. Cr, on the
      // next line, runs from 146 down to 110 in bands that stay still.
      row[2 * x] = static_cast<uint8_t>(128 + ((y / 8 + i) % 4) * 16 - 32);
      row[2 * x + 1] = static_cast<uint8_t>(128 - ((x / 8) % 4) * 12 + 18);
    }
  }
  pb->Unlock(0);
  std::shared_ptr<platform::FormatDescription> fd;
  platform::FormatDescription::CreateVideo(platform::kPixelFormat420v, w, h, &fd);
  std::shared_ptr<platform::SampleBuffer> s;
  // Frame i is shown at i / fps seconds, so at 15 fps frame 1 lies at 66.7 ms, which the encoder
  // reports as 66.
  const platform::SampleTimingInfo t{platform::MediaTime::Make(1, fps),
                                     platform::MediaTime::Make(i, fps),
                                     platform::MediaTime::Invalid()};
  EXPECT_EQ(platform::SampleBuffer::CreateForImage(pb, fd, t, &s), 0);
  return s;
}

// The rows of a picture as ffmpeg's nv12 raw video lays them out.
void AppendNv12(const platform::PixelBuffer& constpb, std::vector<uint8_t>* out) {
  auto& pb = const_cast<platform::PixelBuffer&>(constpb);
  pb.Lock(platform::kPixelBufferLockReadOnly);
  for (size_t p = 0; p < 2; ++p) {
    for (int y = 0; y < pb.PlaneHeight(p); ++y) {
      const uint8_t* row = pb.BaseAddress(p) + y * pb.BytesPerRow(p);
      // Only width() bytes of a row are taken, without its padding. This fits both planes, since
      // the chroma row holds width / 2 pairs. ffmpeg cuts raw video by size alone, 115200 bytes
      // for 320x240, so one extra byte would shift every later picture.
      out->insert(out->end(), row, row + pb.width());
    }
  }
  pb.Unlock(platform::kPixelBufferLockReadOnly);
}

std::string Scratch(const char* name) { return media_testing::ScratchHome() + "/" + name; }

// Returns -1 when there is no session or the property cannot be read, so a failed lookup cannot
// pass for an expected value. Running on the work queue keeps the session from changing during the
// read.
int64_t SessionInt(const std::shared_ptr<QVVideoH264Encoder>& e, const char* key) {
  int64_t v = -1;
  QVVideoH264Encoder::workQueue()->Sync([&] {
    platform::CompressionPropertyValue value;
    if (e->compressSession() && e->compressSession()->CopyProperty(key, &value) == 0) {
      v = std::get<int64_t>(value);
    }
  });
  return v;
}

// The list holds a byte count followed by the seconds it covers. An empty result means no session
// or no such property.
std::vector<int64_t> SessionLimits(const std::shared_ptr<QVVideoH264Encoder>& e) {
  std::vector<int64_t> v;
  QVVideoH264Encoder::workQueue()->Sync([&] {
    platform::CompressionPropertyValue value;
    if (e->compressSession() &&
        e->compressSession()->CopyProperty(platform::kVTCompressionPropertyKey_DataRateLimits,
                                           &value) == 0) {
      v = std::get<std::vector<int64_t>>(value);
    }
  });
  return v;
}

TEST(H264EncoderTest, SessionPropertiesFollowTheParameters) {
  // The expected key-frame interval is in frames, the rate times the seconds: 0 fps with 4 s gives
  // 15 * 4 = 60, and 10 fps with 3 s gives 30.
  struct Case {
    int fps, interval;
    int64_t rate, keyint;
  } cases[] = {{15, 2, 15, 30}, {0, 2, 15, 30}, {0, 4, 15, 60}, {10, 3, 10, 30}};
  for (const Case& c : cases) {
    auto rec = std::make_shared<Recorder>();
    auto e =
        QVVideoH264Encoder::initWithEncodeParam(Param(480, 640, c.fps, 655360, c.interval), rec);
    // The session is created by the first encode, so its properties can be read only after this
    // call.
    ASSERT_EQ(e->encode(Frame(480, 640, 0)), 0);
    EXPECT_TRUE(e->isRunning());
    EXPECT_EQ(SessionInt(e, platform::kVTCompressionPropertyKey_ExpectedFrameRate), c.rate);
    EXPECT_EQ(SessionInt(e, platform::kVTCompressionPropertyKey_MaxKeyFrameInterval), c.keyint);
    EXPECT_EQ(SessionInt(e, platform::kVTCompressionPropertyKey_AverageBitRate), 655360);
    // The default maximum is 1.5 times the average, 983040 bits a second. The session wants bytes,
    // and 983040 / 8 = 122880 for 1 second.
    EXPECT_EQ(SessionLimits(e), (std::vector<int64_t>{122880, 1}));
    // This is the average rate as first given, not the maximum derived from it.
    EXPECT_EQ(e->maxBPSAllowedOriginal(), 655360u);
    EXPECT_EQ(e->stop(), 0);
  }
}

TEST(H264EncoderTest, BitRateChangesRefuseValuesBelowOneAndKeepTheOldOnes) {
  auto rec = std::make_shared<Recorder>();
  auto e = QVVideoH264Encoder::initWithEncodeParam(Param(480, 640, 15, 655360, 2), rec);
  EXPECT_EQ(e->setAverageBPS(0), QVVideoEncoderErrorSetAverageBPS);
  EXPECT_EQ(e->setMaxBPS(-5), QVVideoEncoderErrorSetMaxBPS);
  EXPECT_EQ(e->averageTargetBPS(), 655360);
  EXPECT_EQ(e->maxBPSAllowed(), 983040);
  // Before the first frame only the stored values change; the next start applies them.
  EXPECT_EQ(e->setAverageBPS(300000), 0);
  EXPECT_EQ(e->setMaxBPS(400000), 0);
  ASSERT_EQ(e->encode(Frame(480, 640, 0)), 0);
  EXPECT_EQ(SessionInt(e, platform::kVTCompressionPropertyKey_AverageBitRate), 300000);
  // 400000 bits / 8 = 50000 bytes a second, so the stored maximum replaced the derived one when
  // the session started.
  EXPECT_EQ(SessionLimits(e), (std::vector<int64_t>{50000, 1}));
  // On a running session: the limit stays when only the average moves.
  EXPECT_EQ(e->setAverageBPS(200000), 0);
  EXPECT_EQ(SessionInt(e, platform::kVTCompressionPropertyKey_AverageBitRate), 200000);
  EXPECT_EQ(SessionLimits(e), (std::vector<int64_t>{50000, 1}));
  EXPECT_EQ(e->setAverageBPS(0), QVVideoEncoderErrorSetAverageBPS);
  EXPECT_EQ(SessionInt(e, platform::kVTCompressionPropertyKey_AverageBitRate), 200000);
  // The setters above leave this value at the rate the encoder was created with.
  EXPECT_EQ(e->maxBPSAllowedOriginal(), 655360u);
  // A null sample is refused with its own code even while a session is running.
  EXPECT_EQ(e->encode(nullptr), QVVideoEncoderErrorNoSample);
  e->stop();
}

TEST(H264EncoderTest, NoSizeAnywhereFailsToStart) {
  auto rec = std::make_shared<Recorder>();
  auto e = QVVideoH264Encoder::initWithEncodeParam(Param(0, 0, 15, 100000, 2), rec);
  // A sample without a picture has no size either.
  std::shared_ptr<platform::SampleBuffer> s;
  std::shared_ptr<platform::FormatDescription> fd;
  // The format does state 16x16, yet the start still fails: the size is taken from the picture,
  // not from the format description.
  platform::FormatDescription::CreateVideo(platform::kPixelFormat420v, 16, 16, &fd);
  auto block = platform::BlockBuffer::Copy("x", 1);
  ASSERT_EQ(platform::SampleBuffer::CreateReady(block, fd, {1}, {}, &s), 0);
  // The sample is not null, so the error is that of the start and not the no-sample code.
  EXPECT_EQ(e->encode(s), QVVideoEncoderErrorStart);
  EXPECT_FALSE(e->isRunning());
}

// Real frames through libx264, judged by ffmpeg: the units decode to every picture, close to
// the input; the first key frame's SEI is not delivered and every key-frame unit carries SPS and
// PPS while delta frames carry none.
TEST(H264EncoderTest, EncodedUnitsDecodeCloseToTheInput) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  const int w = 320, h = 240, n = 30;
  auto rec = std::make_shared<Recorder>();
  auto e = QVVideoH264Encoder::initWithEncodeParam(Param(w, h, 15, 600000, 1), rec);
  // The raw pictures are kept in the order they are encoded, as the reference for the comparison
  // at the end.
  std::vector<uint8_t> input;
  for (int i = 0; i < n; ++i) {
    auto f = Frame(w, h, i);
    AppendNv12(*f->image_buffer(), &input);
    // The force goes to the next frame the work queue takes. Without draining the queue first, a
    // waiting earlier frame could use it up and the key frame would land before 20.
    if (i == 20) {
      QVVideoH264Encoder::workQueue()->Sync([] {});  // frame 19 taken first
      e->forceNextKeyFrame();
    }
    ASSERT_EQ(e->encode(f), 0);
  }
  ASSERT_EQ(e->stop(), 0);  // completes every frame
  const auto units = rec->units();
  ASSERT_EQ(units.size(), static_cast<size_t>(n));  // one slice per picture, SEI skipped
  std::vector<int64_t> keys;
  for (size_t i = 0; i < units.size(); ++i) {
    const Unit& u = units[i];
    // The low five bits of the first byte are the NAL unit type: 5 is a key-frame slice, 6 SEI, 7
    // SPS and 8 PPS.
    EXPECT_NE(u.data[0] & 0x1F, 6);
    // Timestamps are whole milliseconds, rounded down: picture 1 gives 66 and picture 20 gives
    // 1333.
    EXPECT_EQ(u.pts, static_cast<int64_t>(i) * 1000 / 15);
    EXPECT_EQ(u.has_sps, u.key);
    EXPECT_EQ(u.has_pps, u.key);
    EXPECT_EQ((u.data[0] & 0x1F) == 5, u.key);
    if (u.key) {
      EXPECT_EQ(u.sps[0] & 0x1F, 7);
      EXPECT_EQ(u.pps[0] & 0x1F, 8);
      keys.push_back(static_cast<int64_t>(i));
    }
  }
  // One second at 15 fps puts a key frame at 15. The next periodic one would come at 30 at the
  // earliest, past the last picture, 29.
  EXPECT_EQ(keys, (std::vector<int64_t>{0, 15, 20}));  // interval 1 s, and the forced one
  EXPECT_EQ(e->NALUnitHeaderLength(), 4);

  const std::string in = Scratch("enc_in.nv12"), out = Scratch("enc_out.h264");
  // Both files are written from memory: the decoder reads the Annex-B stream, and the raw pictures
  // serve as the second input.
  const auto annexb = rec->AnnexB();
  qv_testing::WriteFile(in, std::string(input.begin(), input.end()));
  qv_testing::WriteFile(out, std::string(annexb.begin(), annexb.end()));
  const std::string probe =
      qv_testing::RunShell(
          "ffprobe -v error -select_streams v:0 -show_entries stream=profile,width,height,"
          "has_b_frames -count_frames -show_entries stream=nb_read_frames -of default=nw=1 '" +
          out + "'")
          .out;
  EXPECT_NE(probe.find("profile=Constrained Baseline"), std::string::npos) << probe;
  EXPECT_NE(probe.find("width=320"), std::string::npos) << probe;
  EXPECT_NE(probe.find("height=240"), std::string::npos) << probe;
  EXPECT_NE(probe.find("has_b_frames=0"), std::string::npos) << probe;
  EXPECT_NE(probe.find("nb_read_frames=30"), std::string::npos) << probe;
  // Both numbered from 0, so the filter pairs picture i with picture i.
  const std::string psnr =
      qv_testing::RunShell("ffmpeg -v error -nostats -i '" + out +
                           "' -f rawvideo -pix_fmt nv12 -s 320x240 -i '" + in +
                           "' -lavfi '[0:v]settb=1/15,setpts=N[a];[1:v]settb=1/15,setpts=N[b];"
                           "[a][b]psnr=stats_file=-' -f null - 2>&1")
          .out;
  // Every frame's own PSNR; the lowest is held (measured about 40 dB at this rate).
  double lowest = 1e9;
  int frames = 0;
  for (size_t at = psnr.find("psnr_avg:"); at != std::string::npos;
       at = psnr.find("psnr_avg:", at + 1)) {
    // The offset 9 is the length of "psnr_avg:". atof stops at the first character that is not
    // part of the number, so the rest of the line does no harm.
    lowest = std::min(lowest, atof(psnr.c_str() + at + 9));
    ++frames;
  }
  // If ffmpeg printed no statistics, lowest would still be 1e9 and pass the next check, so the
  // number of matches is verified first.
  EXPECT_EQ(frames, n) << psnr;
  EXPECT_GE(lowest, 36.0) << psnr;
}

// Only a key frame tells the size of the length prefixes: output before any is dropped (logged)
// rather than walked with a prefix of 0.
TEST(H264EncoderTest, OutputBeforeTheFirstKeyFrameIsDropped) {
  LogCapture log;
  auto rec = std::make_shared<Recorder>();
  auto e = QVVideoH264Encoder::initWithEncodeParam(Param(160, 128, 15, 100000, 2), rec);
  // Marks one coming output as not a key frame, so the very first unit arrives without parameter
  // sets.
  platform::CompressionSession::InjectNotSyncForTest(1);
  ASSERT_EQ(e->encode(Frame(160, 128, 0)), 0);
  QVVideoH264Encoder::workQueue()->Sync([] {});  // the force applies to the next frame
  e->forceNextKeyFrame();
  ASSERT_EQ(e->encode(Frame(160, 128, 1)), 0);
  ASSERT_EQ(e->encode(Frame(160, 128, 2)), 0);
  ASSERT_EQ(e->stop(), 0);
  const auto units = rec->units();
  // The captured log goes into the failure message, because the count alone would not say why a
  // unit is missing.
  std::string lines;
  for (const auto& l : log.lines()) lines += l;
  ASSERT_EQ(units.size(), 2u) << lines;
  EXPECT_TRUE(units[0].key);
  // 1000 / 15 = 66 ms is frame 1, so the unit lost was frame 0 and delivery begins with the forced
  // key frame.
  EXPECT_EQ(units[0].pts, 66);
  EXPECT_FALSE(units[1].key);
  EXPECT_EQ(log.Count("H.264 output before the first key frame dropped"), 1);
}

TEST(H264EncoderTest, ANewSizeRestartsTheSessionAndAFixedSizeScales) {
  auto rec = std::make_shared<Recorder>();
  auto e = QVVideoH264Encoder::initWithEncodeParam(Param(0, 0, 15, 300000, 2), rec);
  // The counter runs for the whole process and other tests add to it, so only the difference from
  // this value means anything.
  const int64_t made = platform::CompressionSession::CreatedCountForTest();
  ASSERT_EQ(e->encode(Frame(320, 240, 0)), 0);
  ASSERT_EQ(e->encode(Frame(320, 240, 1)), 0);
  // Two frames of one size must share a session.
  EXPECT_EQ(platform::CompressionSession::CreatedCountForTest(), made + 1);
  ASSERT_EQ(e->encode(Frame(160, 128, 2)), 0);  // a new size: a new session of that size
  EXPECT_EQ(platform::CompressionSession::CreatedCountForTest(), made + 2);
  QVVideoH264Encoder::workQueue()->Sync([&] {
    EXPECT_EQ(e->compressSession()->width(), 160);
    EXPECT_EQ(e->compressSession()->height(), 128);
  });
  // After stop the next frame starts a session again, beginning with a key frame.
  ASSERT_EQ(e->stop(), 0);
  EXPECT_FALSE(e->isRunning());
  // Three frames in and three units out: changing the session for the new size lost none of the
  // frames given to the old one.
  ASSERT_EQ(rec->units().size(), 3u);
  EXPECT_TRUE(rec->units()[2].key);
  ASSERT_EQ(e->encode(Frame(160, 128, 3)), 0);
  EXPECT_TRUE(e->isRunning());
  // Waiting, and not stopping, checks that the restarted session delivers while it is still
  // running.
  ASSERT_TRUE(rec->WaitUnits(4));
  EXPECT_TRUE(rec->units()[3].key);
  EXPECT_EQ(e->stop(), 0);
  EXPECT_EQ(e->stop(), 0);  // no session: nothing to do

  // An encode size in the parameters: pictures of other sizes are scaled to it.
  auto rec2 = std::make_shared<Recorder>();
  // 480x640 and 96x128 have the same 3:4 shape, so this covers scaling without a change of aspect.
  auto fixed = QVVideoH264Encoder::initWithEncodeParam(Param(96, 128, 15, 100000, 2), rec2);
  ASSERT_EQ(fixed->encode(Frame(480, 640, 0)), 0);
  ASSERT_EQ(fixed->encode(Frame(480, 640, 1)), 0);
  QVVideoH264Encoder::workQueue()->Sync([&] {
    EXPECT_EQ(fixed->compressSession()->width(), 96);
    EXPECT_EQ(fixed->compressSession()->height(), 128);
  });
  ASSERT_EQ(fixed->stop(), 0);
  EXPECT_EQ(rec2->units().size(), 2u);
}

TEST(H264EncoderTest, AnInvalidSessionIsRestartedFromTheMainQueue) {
  LogCapture log;
  auto rec = std::make_shared<Recorder>();
  auto e = QVVideoH264Encoder::initWithEncodeParam(Param(160, 128, 15, 100000, 2), rec);
  ASSERT_EQ(e->encode(Frame(160, 128, 0)), 0);
  ASSERT_TRUE(rec->WaitUnits(1));
  // Read after the first unit has arrived, so the first session is already counted and one more
  // means the restart.
  const int64_t made = platform::CompressionSession::CreatedCountForTest();
  // Set only now that frame 0 is finished, so the single injected status hits frame 1.
  platform::CompressionSession::InjectEncodeStatusForTest(platform::kVTInvalidSessionErr, 1);
  // The call still returns 0: the failure shows up later, not in the return value.
  ASSERT_EQ(e->encode(Frame(160, 128, 1)), 0);
  // The restart waits for the main queue.
  ASSERT_TRUE(platform::MainQueue::Shared()->RunUntil(
      [&] { return platform::CompressionSession::CreatedCountForTest() == made + 1; },
      30'000'000'000));
  EXPECT_TRUE(e->isRunning());
  ASSERT_EQ(e->encode(Frame(160, 128, 2)), 0);
  // Frame 1 was lost with the invalid session, so the second unit is frame 2.
  ASSERT_TRUE(rec->WaitUnits(2));
  EXPECT_TRUE(rec->units()[1].key);    // the new session's first picture
  EXPECT_TRUE(rec->errors().empty());  // healed, not reported

  // Any other encode status reaches the delegate; a dropped frame is only logged.
  platform::CompressionSession::InjectEncodeStatusForTest(platform::kVTVideoEncoderMalfunctionErr,
                                                          1);
  ASSERT_EQ(e->encode(Frame(160, 128, 3)), 0);
  platform::CompressionSession::InjectDroppedFramesForTest(1);
  ASSERT_EQ(e->encode(Frame(160, 128, 4)), 0);
  ASSERT_EQ(e->encode(Frame(160, 128, 5)), 0);
  ASSERT_EQ(e->stop(), 0);
  // The one entry is the malfunction; neither the healed session nor the dropped frame adds
  // another.
  EXPECT_EQ(rec->errors(), (std::vector<long>{platform::kVTVideoEncoderMalfunctionErr}));
  // Six frames went in. One was lost to the invalid session, one to the malfunction and one was
  // dropped, which leaves three.
  EXPECT_EQ(rec->units().size(), 3u);
  EXPECT_EQ(log.Count("QVVideoEncoder Error : kVTEncodeInfo_FrameDropped"), 1);
}

}  // namespace
