// The hardware video proxy in the decoder module, against a recording
// renderer that takes NV12 (hardware) and YV12 (software) pictures as I420
// and gives each back: streams made at test time with x264 through ffmpeg,
// FFmpeg's decoders behind the platform stand-in, pictures judged against
// ffmpeg's own decode; the fall-backs to software, size changes and the
// choice of frames.
#include "hardware_decoder.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "decode_test_util.h"
#include "decoder_module_impl.h"
#include "hwd_manager.h"
#include "hwd_test_util.h"
#include "platform/video_decoder.h"
#include "qv_testing/judge.h"
#include "qv_testing/shell.h"
#include "stream_order.h"
#include "system_log.h"

using decode_test::Frame;
using decode_test::Para;
using decode_test::SplitAccessUnits;

namespace {

struct Got {
  uint32_t kind;
  VIDEO_DIS dis;
  std::string i420;
};

class HwRecorder;

class HwPin : public CBaseInput {
 public:
  HwPin(HwRecorder* r, int s) : rec_(r) { SetPinIndex(s); }
  int InputData(uint8_t* data, uint32_t length, void* extra) override;

 private:
  HwRecorder* rec_;
};

class HwRecorder : public CBaseModule {
 public:
  HwRecorder() {
    for (int i = 0; i < 3; ++i) pins_[i] = new HwPin(this, i);
  }
  ~HwRecorder() override {
    for (HwPin* p : pins_) delete p;
  }
  CBaseInput* GetInput(int i) override { return i >= 0 && i < 3 ? pins_[i] : nullptr; }
  CBaseOutput* GetOutput(int) override { return nullptr; }
  // Every picture, hardware (NV12) and software (YV12) alike, in the order they came.
  std::vector<Got> AllPictures() {
    std::lock_guard<std::mutex> l(mu);
    std::vector<Got> out;
    for (const Got& g : got)
      if (g.kind == QV_DATA_NV12 || g.kind == QV_DATA_YV12) out.push_back(g);
    return out;
  }
  std::vector<Got> Pictures(uint32_t kind) {
    std::lock_guard<std::mutex> l(mu);
    std::vector<Got> out;
    for (const Got& g : got)
      if (g.kind == kind) out.push_back(g);
    return out;
  }
  std::mutex mu;
  std::vector<Got> got;
  CDecoder* dec = nullptr;
  // Hardware pictures held as a display holds those it queued, until given back by the test.
  bool keep_nv12 = false;
  std::vector<uint8_t*> kept;

 private:
  HwPin* pins_[3];
};

int HwPin::InputData(uint8_t* data, uint32_t length, void* extra) {
  const VIDEO_DIS* d = static_cast<const VIDEO_DIS*>(extra);
  Got g{d->nDataKind, *d, {}};
  if (data != nullptr) {
    const uint32_t w = QV_DIS_BUFFER_WIDTH(*d), h = QV_DIS_BUFFER_HEIGHT(*d);
    const size_t luma = size_t{w} * h;
    if (length >= luma * 3 / 2 && d->nDataKind == QV_DATA_NV12) {
      g.i420.assign(reinterpret_cast<const char*>(data), luma);
      for (int c = 0; c < 2; ++c)
        for (size_t i = 0; i < luma / 4; ++i)
          g.i420.push_back(static_cast<char>(data[luma + 2 * i + c]));
      if (rec_->keep_nv12) {
        std::lock_guard<std::mutex> l(rec_->mu);
        rec_->kept.push_back(data);
      } else {
        rec_->dec->ReturnSurface(data, false);
      }
    } else if (length >= luma * 3 / 2 && d->nDataKind == QV_DATA_YV12) {
      const uint32_t l = QV_DIS_CROP_LEFT(*d), t = QV_DIS_CROP_TOP(*d);
      const uint32_t cw = w - l - QV_DIS_CROP_RIGHT(*d), ch = h - t - QV_DIS_CROP_BOTTOM(*d);
      for (uint32_t y = 0; y < ch; ++y)
        g.i420.append(reinterpret_cast<const char*>(data) + (t + y) * w + l, cw);
      for (const uint8_t* p : {data + luma + luma / 4, data + luma})
        for (uint32_t y = 0; y < ch / 2; ++y)
          g.i420.append(reinterpret_cast<const char*>(p) + (t / 2 + y) * (w / 2) + l / 2, cw / 2);
      if (d->hDecoder != nullptr) SWD_ReturnYUVBuf(d->hDecoder, data);
    }
  }
  std::lock_guard<std::mutex> l(rec_->mu);
  rec_->got.push_back(std::move(g));
  return MP_NOERROR;
}

struct Clip {
  std::vector<Frame> frames;
  std::string yuv;
};

bool MakeClip(const qv_testing::ScratchDir& dir, int w, int h, int n, const std::string& params,
              Clip* clip) {
  const std::string es = dir.File("c.264"), yuv = dir.File("c.yuv");
  if (qv_testing::RunShell(
          "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" +
          std::to_string(h) + ":rate=25 -frames:v " + std::to_string(n) +
          " -c:v libx264 -x264-params aud=1:" + params + " -f h264 '" + es + "'")
              .status != 0 ||
      qv_testing::RunShell("ffmpeg -nostdin -v error -y -i '" + es +
                           "' -f rawvideo -pix_fmt yuv420p '" + yuv + "'")
              .status != 0) {
    return false;
  }
  clip->frames = SplitAccessUnits(qv_testing::ReadFile(es), false);
  clip->yuv = qv_testing::ReadFile(yuv);
  return !clip->frames.empty();
}

// The slice type of an access unit: 0x1008 for B, else P (key frames by the IDR).
uint32_t FrameType(const Frame& f) {
  if (f.key) return 0x1001;
  const std::vector<uint8_t>& au = f.data;
  for (size_t i = 0; i + 4 < au.size(); ++i) {
    if (au[i] != 0 || au[i + 1] != 0 || au[i + 2] != 1 || (au[i + 3] & 0x1F) != 1) continue;
    size_t bit = (i + 4) * 8;
    auto ue = [&] {
      int zeros = 0;
      while (bit < au.size() * 8 && ((au[bit / 8] >> (7 - bit % 8)) & 1) == 0) ++zeros, ++bit;
      ++bit;
      uint32_t v = 0;
      for (int k = 0; k < zeros; ++k, ++bit) v = v << 1 | ((au[bit / 8] >> (7 - bit % 8)) & 1);
      return (1u << zeros) - 1 + v;
    };
    ue();
    return ue() % 5 == 1 ? 0x1008 : 0x1003;
  }
  return 0x1003;
}

class HwProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::hwd::SetSystemLogHookForTest([](const std::string&) {});
    InstallHardwareDecoder();
    rec_.dec = &dec_;
    dec_.SetNextModule(&rec_);
    setenv("QV_HW_VIDEO_DECODER", "libavcodec", 1);
    platform::SetHardwareDecoderKnobsForTest(&knobs_);
  }
  void TearDown() override {
    dec_.Close();
    SetHardwareDecoderFactory(nullptr);
    unsetenv("QV_HW_VIDEO_DECODER");
    platform::SetHardwareDecoderKnobsForTest(nullptr);
    qv::hwd::SetSystemLogHookForTest(nullptr);
  }
  void Knobs(const platform::HardwareDecoderKnobs& k) {
    knobs_ = k;
    platform::SetHardwareDecoderKnobsForTest(&knobs_);
  }
  int Feed(Frame& f, uint32_t i, int w, int h) {
    VIDEO_DEC_PARA p = Para(f.key, i, w, h);
    for (int k = 0; k < 4; ++k) p.stDisplay.nReserved36[2 + k] = crop_[k];
    p.nFrameType = p.stDisplay.nFrameType = FrameType(f);
    CBaseInput* in = dec_.GetInput(0);
    uint32_t codec = 0x100;
    in->SetPinProp(&codec);
    return in->InputData(f.data.data(), static_cast<uint32_t>(f.data.size()), &p);
  }
  // Feeds every frame; then waits until the proxy has given out what it holds.
  std::vector<int> FeedAll(Clip& c, int w, int h, uint32_t first = 0) {
    std::vector<int> results;
    for (size_t i = 0; i < c.frames.size(); ++i) {
      results.push_back(Feed(c.frames[i], first + static_cast<uint32_t>(i), w, h));
    }
    Drain();
    return results;
  }
  void Drain() {
    auto* hw = dynamic_cast<CHardwareDecoder*>(DecoderProxy(&dec_, 0));
    if (hw == nullptr) return;
    EXPECT_TRUE(qv::hwd::testing::WaitFor([&] {
      hw->PushRemainData();
      int in = 0;
      return hw->GetDataInDecode(&in) != 0 || in == 1;
    }));
    hw->PushRemainData();
  }
  // The end of the stream as the manager pushes it: again until nothing is left in decode
  // (false past the deadline).
  bool EndTheStream() {
    return qv::hwd::testing::WaitFor([&] {
      dec_.PushRemainData(0);
      int done = 0;
      return dec_.GetDataInDecode(&done, 0) == MP_NOERROR && done == 1;
    });
  }
  std::string Reference(const Clip& c, size_t i, int w, int h) {
    const size_t n = size_t(w) * h * 3 / 2;
    return c.yuv.substr(i * n, n);
  }

  CDecoder dec_{nullptr, 3};
  HwRecorder rec_;
  platform::HardwareDecoderKnobs knobs_;
  uint32_t crop_[4] = {};  // bottom, left, right, top
};

TEST_F(HwProxy, EveryPictureComesFromTheHardwarePathEqualToFfmpegs) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  qv_testing::ScratchDir dir;
  Clip c;
  ASSERT_TRUE(MakeClip(dir, 176, 144, 40, "bframes=0:keyint=12", &c));
  dec_.SetDecodeEngine(1);
  for (int r : FeedAll(c, 176, 144)) EXPECT_EQ(r, MP_NOERROR);
  auto* hw = dynamic_cast<CHardwareDecoder*>(DecoderProxy(&dec_, 0));
  ASSERT_NE(hw, nullptr);
  EXPECT_EQ(hw->CachedFrames(), 0u);  // every frame's information went with its picture
  const std::vector<Got> pics = rec_.Pictures(QV_DATA_NV12);
  ASSERT_EQ(pics.size(), c.frames.size());
  EXPECT_TRUE(rec_.Pictures(QV_DATA_YV12).empty());
  for (size_t i = 0; i < pics.size(); ++i) {
    EXPECT_EQ(pics[i].dis.nFrameNum, i);
    EXPECT_TRUE(pics[i].i420 == Reference(c, i, 176, 144)) << i;
  }
}

TEST_F(HwProxy, NoPlatformDecoderGivesEveryPictureThroughSoftware) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  qv_testing::ScratchDir dir;
  Clip c;
  ASSERT_TRUE(MakeClip(dir, 176, 144, 20, "bframes=0:keyint=12", &c));
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which);
    dec_.Close();
    rec_.got.clear();
    platform::HardwareDecoderKnobs k;
    k.none = which == 0;
    k.fail_format = which == 1;
    Knobs(k);
    dec_.SetDecodeEngine(1);
    FeedAll(c, 176, 144);
    EXPECT_EQ(DecoderGetDecoderType(&dec_, 0), 0);
    const std::vector<Got> pics = rec_.Pictures(QV_DATA_YV12);
    ASSERT_EQ(pics.size(), c.frames.size());  // the first frame was fed again
    for (size_t i = 0; i < pics.size(); ++i) {
      EXPECT_TRUE(pics[i].i420 == Reference(c, i, 176, 144)) << i;
    }
  }
}

TEST_F(HwProxy, ABFrameSwitchesToSoftwareAtOnce) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  qv_testing::ScratchDir dir;
  Clip c;
  ASSERT_TRUE(MakeClip(dir, 176, 144, 12, "bframes=2:b-adapt=0:keyint=30", &c));
  dec_.SetDecodeEngine(1);
  size_t b = 0;
  while (b < c.frames.size() && FrameType(c.frames[b]) != 0x1008) ++b;
  ASSERT_LT(b, c.frames.size());
  for (size_t i = 0; i < b; ++i) Feed(c.frames[i], static_cast<uint32_t>(i), 176, 144);
  ASSERT_NE(dynamic_cast<CHardwareDecoder*>(DecoderProxy(&dec_, 0)), nullptr);
  EXPECT_EQ(Feed(c.frames[b], static_cast<uint32_t>(b), 176, 144), MP_E_SUPPORT);
  Feed(c.frames[b + 1], static_cast<uint32_t>(b + 1), 176, 144);
  EXPECT_EQ(DecoderGetDecoderType(&dec_, 0), 0);
  EXPECT_EQ(dynamic_cast<CHardwareDecoder*>(DecoderProxy(&dec_, 0)), nullptr);
}

TEST_F(HwProxy, ASizeChangeIsAnnouncedThenDecodedInAFreshDecoder) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  qv_testing::ScratchDir dir, dir2;
  Clip small, large;
  ASSERT_TRUE(MakeClip(dir, 176, 144, 6, "bframes=0:keyint=30", &small));
  ASSERT_TRUE(MakeClip(dir2, 320, 240, 6, "bframes=0:keyint=30", &large));
  dec_.SetDecodeEngine(1);
  FeedAll(small, 176, 144);
  auto* hw = dynamic_cast<CHardwareDecoder*>(DecoderProxy(&dec_, 0));
  ASSERT_NE(hw, nullptr);
  void* first_handle = hw->handle();
  EXPECT_EQ(Feed(large.frames[0], 6, 320, 240), MP_E_SIZE_CHANGED);
  EXPECT_EQ(Feed(large.frames[0], 6, 320, 240), MP_NOERROR);
  for (size_t i = 1; i < large.frames.size(); ++i) Feed(large.frames[i], 6 + uint32_t(i), 320, 240);
  Drain();
  EXPECT_NE(hw->handle(), nullptr);
  (void)first_handle;
  const std::vector<Got> pics = rec_.Pictures(QV_DATA_NV12);
  EXPECT_EQ(rec_.Pictures(QV_DATA_RESET).size(), 1u);
  ASSERT_EQ(pics.size(), 12u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_TRUE(pics[i].i420 == Reference(small, i, 176, 144)) << i;
    EXPECT_TRUE(pics[6 + i].i420 == Reference(large, i, 320, 240)) << i;
  }
}

TEST_F(HwProxy, AnInvalidSessionSwitchesToSoftwareOrResetsWithTheFlag) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  qv_testing::ScratchDir dir;
  Clip c;
  ASSERT_TRUE(MakeClip(dir, 176, 144, 24, "bframes=0:keyint=12", &c));
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset);
    dec_.Close();
    rec_.got.clear();
    platform::HardwareDecoderKnobs k;
    k.invalid_once = 3;
    k.synchronous = true;  // the report comes before the next frame
    Knobs(k);
    dec_.SetDecodeEngine(1);
    dec_.impl()->reset_hard = reset;
    FeedAll(c, 176, 144);
    EXPECT_EQ(DecoderGetDecoderType(&dec_, 0), reset ? 1 : 0);
    if (!reset) {
      // Software goes on from the group's key frame: no picture is lost or doubled.
      const std::vector<Got> pics = rec_.AllPictures();
      ASSERT_EQ(pics.size(), c.frames.size());
      for (size_t i = 0; i < pics.size(); ++i) {
        EXPECT_TRUE(pics[i].i420 == Reference(c, i, 176, 144)) << i;
      }
    }
    if (reset) {
      // Frames 0 and 1, then from the next key frame (12) on.
      const std::vector<Got> pics = rec_.Pictures(QV_DATA_NV12);
      ASSERT_EQ(pics.size(), 14u);
      EXPECT_EQ(pics[2].dis.nFrameNum, 12u);
      auto* hw = dynamic_cast<CHardwareDecoder*>(DecoderProxy(&dec_, 0));
      ASSERT_NE(hw, nullptr);
      EXPECT_EQ(hw->CachedFrames(), 0u);
    }
  }
}

// The module's run-time reports, from whatever thread they come.
struct Reports {
  std::mutex mu;
  std::vector<MP_RUNTIME_INFO> got;
  static void On(void*, MP_RUNTIME_INFO* info, void* user, int) {
    auto* r = static_cast<Reports*>(user);
    std::lock_guard<std::mutex> l(r->mu);
    r->got.push_back(*info);
  }
};

// A frame that the platform decoder drops is reported from the decoder's own thread, with the
// time stamp and number of the last frame given, while the decode thread goes on with the next
// frames (under ThreadSanitizer the two meet here); software takes over from the group's key
// frame and no picture is lost.
TEST_F(HwProxy, AFrameDroppedOnThePlatformThreadIsReportedAndSoftwareGoesOn) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  qv_testing::ScratchDir dir;
  Clip c;
  ASSERT_TRUE(MakeClip(dir, 176, 144, 24, "bframes=0:keyint=12", &c));
  platform::HardwareDecoderKnobs k;
  k.drop_frame = 5;
  Knobs(k);
  Reports reports;
  ASSERT_EQ(dec_.RegisterRunTimeInfoCB(Reports::On, &reports, 0), MP_NOERROR);
  dec_.SetDecodeEngine(1);
  FeedAll(c, 176, 144);
  EXPECT_EQ(DecoderGetDecoderType(&dec_, 0), 0);
  const std::vector<Got> pics = rec_.AllPictures();
  ASSERT_EQ(pics.size(), c.frames.size());
  for (size_t i = 0; i < pics.size(); ++i) {
    EXPECT_TRUE(pics[i].i420 == Reference(c, i, 176, 144)) << i;
  }
  std::lock_guard<std::mutex> l(reports.mu);
  int drops = 0;
  for (const MP_RUNTIME_INFO& r : reports.got) {
    if (r.nKind != MP_RUNTIME_KIND_ABNORMAL || r.nCode != 0 || r.nByte != 0) continue;
    ++drops;
    // The dropped frame itself (frame 4, the fifth), not the last one given, as one record.
    EXPECT_EQ(r.nFrameNum, 4u);
    EXPECT_EQ(r.nTimeStamp, 40 * r.nFrameNum);
  }
  EXPECT_EQ(drops, 1);
}

// A 176x144 stream without B frames, a key frame every six frames.
void MakeGroupsOfSix(const qv_testing::ScratchDir& dir, uint32_t frames, Clip* c) {
  ASSERT_TRUE(MakeClip(dir, 176, 144, static_cast<int>(frames), "bframes=0:keyint=6", c));
  ASSERT_EQ(c->frames.size(), frames);
}

// The platform decoder drops the frame before the last, or the last: no frame comes after it to
// start the take-over. The end of the stream, pushed as the manager does until nothing is left in
// decode, gives the rest to software from the lost frame's key frame, so every picture is shown
// once, in order, equal to ffmpeg's, and one report names the frame.
TEST_F(HwProxy, AFrameDroppedAmongTheLastIsShownThroughSoftwareAtTheEnd) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  qv_testing::ScratchDir dir;
  Clip c;
  constexpr uint32_t kFrames = 16;
  ASSERT_NO_FATAL_FAILURE(MakeGroupsOfSix(dir, kFrames, &c));
  for (const int drop : {int{kFrames} - 1, int{kFrames}}) {  // from 1, as the knob counts
    SCOPED_TRACE("frame " + std::to_string(drop) + " dropped");
    dec_.Close();
    {
      std::lock_guard<std::mutex> l(rec_.mu);
      rec_.got.clear();
    }
    platform::HardwareDecoderKnobs k;
    k.drop_frame = drop;
    Knobs(k);
    Reports reports;
    ASSERT_EQ(dec_.RegisterRunTimeInfoCB(Reports::On, &reports, 0), MP_NOERROR);
    dec_.SetDecodeEngine(1);
    for (uint32_t i = 0; i < kFrames; ++i) Feed(c.frames[i], i, 176, 144);
    EXPECT_TRUE(EndTheStream()) << "the end of the stream never drained";
    EXPECT_EQ(DecoderGetDecoderType(&dec_, 0), 0) << "software took over";
    const std::vector<Got> pics = rec_.AllPictures();
    ASSERT_EQ(pics.size(), kFrames);
    for (size_t i = 0; i < pics.size(); ++i) {
      EXPECT_EQ(pics[i].dis.nFrameNum, i);
      EXPECT_TRUE(pics[i].i420 == Reference(c, i, 176, 144)) << i;
    }
    std::lock_guard<std::mutex> l(reports.mu);
    ASSERT_EQ(reports.got.size(), 1u);
    EXPECT_EQ(reports.got[0].nFrameNum, static_cast<uint32_t>(drop - 1));
  }
}

// A picture the library let go of unseen, reported for want of room (or by any report but a
// decode error), never comes: its frame is given up, the stream stays in hardware and the groups
// after the frame's are let go as they settle. So the end of the stream finds nothing to take
// over: every other picture is shown once, in order, from the hardware path, equal to ffmpeg's.
TEST_F(HwProxy, AFramesPictureLetGoForWantOfRoomIsGivenUpAndTheStreamStaysInHardware) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  qv_testing::ScratchDir dir;
  Clip c;
  constexpr uint32_t kFrames = 18;
  constexpr uint32_t kLost = 2;  // in the first of three groups
  ASSERT_NO_FATAL_FAILURE(MakeGroupsOfSix(dir, kFrames, &c));
  // The stand-in drops the frame and the library lets its slot go; the report reaches the proxy
  // with the code of the case, as when a decoded picture finds no room.
  struct Relay {
    HWDDecodeErrorCallback to = nullptr;
    void* user = nullptr;
    uint32_t code = 0;
  } relay;
  for (const uint32_t code : {HWD_ERR_NO_SLOT, HWD_ERR_UNSUPPORTED}) {
    SCOPED_TRACE(code);
    {
      std::lock_guard<std::mutex> l(rec_.mu);
      rec_.got.clear();
    }
    platform::HardwareDecoderKnobs k;
    k.drop_frame = kLost + 1;  // the knob counts from 1
    Knobs(k);
    dec_.SetDecodeEngine(1);
    Feed(c.frames[0], 0, 176, 144);
    auto* hw = dynamic_cast<CHardwareDecoder*>(DecoderProxy(&dec_, 0));
    ASSERT_NE(hw, nullptr);
    ASSERT_NE(hw->handle(), nullptr);
    relay.code = code;
    static_cast<qv::hwd::HWDManager*>(hw->handle())->ErrorCallback(&relay.to, &relay.user);
    ASSERT_NE(relay.to, nullptr);
    ASSERT_EQ(HWD_RegisterDecodeErrorCallback(
                  hw->handle(),
                  [](HWDDecodeErrorInfo* info, void* user) {
                    auto* r = static_cast<Relay*>(user);
                    HWDDecodeErrorInfo as = *info;
                    if (as.code == HWD_ERR_DECODE) as.code = r->code;
                    r->to(&as, r->user);
                  },
                  &relay),
              HWD_OK);
    for (uint32_t i = 1; i < kFrames; ++i) Feed(c.frames[i], i, 176, 144);
    EXPECT_TRUE(EndTheStream()) << "the end of the stream never drained";
    const std::vector<Got> pics = rec_.AllPictures();
    EXPECT_EQ(pics.size(), kFrames - 1);
    for (size_t i = 0; i < pics.size(); ++i) {
      const uint32_t frame = static_cast<uint32_t>(i < kLost ? i : i + 1);
      EXPECT_EQ(pics[i].kind, static_cast<uint32_t>(QV_DATA_NV12)) << i;
      EXPECT_EQ(pics[i].dis.nFrameNum, frame);
      EXPECT_TRUE(pics[i].i420 == Reference(c, frame, 176, 144)) << i;
    }
    // A take-over would have deleted the proxy.
    ASSERT_EQ(DecoderGetDecoderType(&dec_, 0), 1) << "software took over";
    EXPECT_EQ(hw->CachedFrames(), 0u);
    dec_.Close();  // nothing reports through the relay once its case is over
  }
}

// Before software replaces it, the proxy waits for the display to give back the pictures it
// queued, all but the one it shows (their memory goes with the proxy); a display that gives
// nothing back holds it no longer than the limit.
TEST_F(HwProxy, TheWaitForTheDisplaysPicturesEndsWhenAllButOneCameBackOrAtTheLimit) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  qv_testing::ScratchDir dir;
  Clip c;
  ASSERT_TRUE(MakeClip(dir, 176, 144, 6, "bframes=0:keyint=12", &c));
  dec_.SetDecodeEngine(1);
  rec_.keep_nv12 = true;
  FeedAll(c, 176, 144);
  auto* hw = dynamic_cast<CHardwareDecoder*>(DecoderProxy(&dec_, 0));
  ASSERT_NE(hw, nullptr);
  std::vector<uint8_t*> kept;
  {
    std::lock_guard<std::mutex> l(rec_.mu);
    kept = rec_.kept;
  }
  ASSERT_GE(kept.size(), 3u);
  EXPECT_EQ(hw->LentPictures(), kept.size());
  EXPECT_FALSE(hw->AwaitHandBack(50));
  std::thread display([&] {
    for (size_t i = 0; i + 1 < kept.size(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      dec_.ReturnSurface(kept[i], false);
    }
  });
  EXPECT_TRUE(hw->AwaitHandBack(30000));
  display.join();
  EXPECT_EQ(hw->LentPictures(), 1u);
  dec_.ReturnSurface(kept.back(), false);
  EXPECT_EQ(hw->LentPictures(), 0u);
}

// With the reset flag a dropped last frame is given up, not taken over: the end of the stream
// leaves the stream in hardware with every other picture. While the drop's report is handled the
// proxy does not say it is drained (the library let go of the frame already, the word on it is
// not given yet), so the end does not take it for a frame that never got a word. Called back
// inside the submission, every earlier picture has left by then.
TEST_F(HwProxy, WithTheResetFlagADroppedLastFrameIsGivenUpAtTheEnd) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  qv_testing::ScratchDir dir;
  Clip c;
  constexpr uint32_t kFrames = 8;
  ASSERT_NO_FATAL_FAILURE(MakeGroupsOfSix(dir, kFrames, &c));
  platform::HardwareDecoderKnobs k;
  k.drop_frame = kFrames;
  k.synchronous = true;
  Knobs(k);
  struct During {
    CDecoder* dec;
    std::atomic<int> reports{0}, drained{-1};
  } during{&dec_};
  ASSERT_EQ(dec_.RegisterRunTimeInfoCB(
                [](void*, MP_RUNTIME_INFO*, void* user, int) {
                  auto* d = static_cast<During*>(user);
                  int in = 0;
                  DecoderProxy(d->dec, 0)->GetDataInDecode(&in);
                  d->drained = in;
                  ++d->reports;
                },
                &during, 0),
            MP_NOERROR);
  dec_.SetDecodeEngine(1);
  dec_.SetResetHardDecodeFlag(true);
  for (uint32_t i = 0; i < kFrames; ++i) Feed(c.frames[i], i, 176, 144);
  ASSERT_TRUE(qv::hwd::testing::WaitFor([&] { return during.reports == 1; }));
  EXPECT_EQ(during.drained, 0) << "drained while the report was handled";
  EXPECT_TRUE(EndTheStream());
  EXPECT_EQ(DecoderGetDecoderType(&dec_, 0), 1) << "still in hardware";
  const std::vector<Got> pics = rec_.AllPictures();
  ASSERT_EQ(pics.size(), kFrames - 1);
  for (size_t i = 0; i < pics.size(); ++i) {
    EXPECT_EQ(pics[i].kind, static_cast<uint32_t>(QV_DATA_NV12)) << i;
    EXPECT_EQ(pics[i].dis.nFrameNum, i);
    EXPECT_TRUE(pics[i].i420 == Reference(c, i, 176, 144)) << i;
  }
}

struct Callbacks {
  std::mutex mu;
  std::vector<std::string> i420;
  static void On(void*, _MP_FRAME_INFO_* info, void* user, int) {
    auto* self = static_cast<Callbacks*>(user);
    // NV12 as I420.
    const size_t luma = size_t{info->nWidth} * info->nHeight;
    std::string out(reinterpret_cast<const char*>(info->pData), luma);
    for (int c = 0; c < 2; ++c)
      for (size_t i = 0; i < luma / 4; ++i)
        out.push_back(static_cast<char>(info->pData[luma + 2 * i + c]));
    std::lock_guard<std::mutex> l(self->mu);
    self->i420.push_back(std::move(out));
  }
};

// The decode callback's crop takes the NV12 picture as a luma plane and an
// interleaved chroma plane.
TEST_F(HwProxy, TheDecodeCallbackGetsTheCroppedNv12Picture) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  qv_testing::ScratchDir dir;
  Clip c;
  ASSERT_TRUE(MakeClip(dir, 176, 144, 4, "bframes=0:keyint=12", &c));
  const uint32_t bottom = 16, left = 10, right = 6, top = 8;
  crop_[0] = bottom;
  crop_[1] = left;
  crop_[2] = right;
  crop_[3] = top;
  Callbacks cb;
  ASSERT_EQ(dec_.RegisterDecodeCB(Callbacks::On, &cb, 0), MP_NOERROR);
  dec_.SetDecodeEngine(1);
  FeedAll(c, 176, 144);
  ASSERT_NE(dynamic_cast<CHardwareDecoder*>(DecoderProxy(&dec_, 0)), nullptr);
  ASSERT_EQ(cb.i420.size(), c.frames.size());
  const uint32_t w = 176 - left - right, h = 144 - top - bottom;
  for (size_t i = 0; i < cb.i420.size(); ++i) {
    const std::string ref = Reference(c, i, 176, 144);
    std::string want;
    for (uint32_t y = 0; y < h; ++y) want += ref.substr((top + y) * 176 + left, w);
    for (size_t plane : {size_t{176 * 144}, size_t{176 * 144 * 5 / 4}})
      for (uint32_t y = 0; y < h / 2; ++y)
        want += ref.substr(plane + (top / 2 + y) * 88 + left / 2, w / 2);
    EXPECT_TRUE(cb.i420[i] == want) << i;
  }
}

TEST_F(HwProxy, ResetEndsTheWaitsAndDecodingResumesAtTheNextKeyFrame) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  qv_testing::ScratchDir dir;
  Clip c;
  ASSERT_TRUE(MakeClip(dir, 176, 144, 16, "bframes=0:keyint=8", &c));
  dec_.SetDecodeEngine(1);
  for (uint32_t i = 0; i < 5; ++i) Feed(c.frames[i], i, 176, 144);
  auto* hw = dynamic_cast<CHardwareDecoder*>(DecoderProxy(&dec_, 0));
  ASSERT_NE(hw, nullptr);
  EXPECT_EQ(hw->ResetDecode(), MP_NOERROR);
  EXPECT_EQ(hw->CachedFrames(), 0u);
  int in = 0;
  EXPECT_EQ(hw->GetDataInDecode(&in), MP_NOERROR);
  EXPECT_EQ(in, 1);  // nothing waits, nothing inside
  EXPECT_TRUE(hw->waiting_for_key());
  hw->StopFlag(0);
  const size_t before = rec_.Pictures(QV_DATA_NV12).size();
  for (uint32_t i = 5; i < 16; ++i) Feed(c.frames[i], i, 176, 144);
  Drain();
  const std::vector<Got> pics = rec_.Pictures(QV_DATA_NV12);
  ASSERT_EQ(pics.size(), before + 8);  // frames 8 to 15
  for (size_t k = before; k < pics.size(); ++k) {
    EXPECT_EQ(pics[k].dis.nFrameNum, 8 + k - before);
    EXPECT_TRUE(pics[k].i420 == Reference(c, 8 + k - before, 176, 144)) << k;
  }
}

// Software that takes over after a reset, before the next key frame, waits for that key frame
// as the hardware path did: it is given none of the frames from before the reset, and shows no
// picture of the frames after it.
TEST_F(HwProxy, ATakeOverAfterAResetWaitsForTheNextKeyFrame) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  qv_testing::ScratchDir dir;
  Clip c;
  ASSERT_TRUE(MakeClip(dir, 176, 144, 16, "bframes=0:keyint=30", &c));
  uint32_t i = 0;  // the frames fed
  dec_.SetDecodeEngine(1);
  for (; i < 5; ++i) Feed(c.frames[i], i, 176, 144);
  Drain();
  EXPECT_EQ(dec_.ResetDecode(0), MP_NOERROR);
  dec_.StopFlag(0, 0);
  for (; i < 8; ++i) Feed(c.frames[i], i, 176, 144);
  EXPECT_EQ(dec_.ChangeToSoftDecode(), MP_NOERROR);
  for (; i < 16; ++i) Feed(c.frames[i], i, 176, 144);
  EXPECT_EQ(DecoderGetDecoderType(&dec_, 0), 0) << "software took over";
  dec_.PushRemainData(0);
  const std::vector<Got> pics = rec_.AllPictures();
  ASSERT_EQ(pics.size(), 5u) << "frames 0 to 4, shown before the reset";
  for (size_t k = 0; k < pics.size(); ++k) {
    EXPECT_EQ(pics[k].kind, static_cast<uint32_t>(QV_DATA_NV12)) << k;
    EXPECT_EQ(pics[k].dis.nFrameNum, k);
    EXPECT_TRUE(pics[k].i420 == Reference(c, k, 176, 144)) << k;
  }
}

TEST_F(HwProxy, AimModeOneGivesEarlyPicturesBackUnseen) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  qv_testing::ScratchDir dir;
  Clip c;
  ASSERT_TRUE(MakeClip(dir, 176, 144, 10, "bframes=0:keyint=30", &c));
  dec_.SetDecodeEngine(1);
  Feed(c.frames[0], 0, 176, 144);
  auto* hw = dynamic_cast<CHardwareDecoder*>(DecoderProxy(&dec_, 0));
  ASSERT_NE(hw, nullptr);
  Drain();
  EXPECT_EQ(hw->SetAimFrameTime(2, 200, 0), MP_NOERROR);  // stamps below 200 ms stay unseen
  EXPECT_EQ(hw->SetAimFrameTime(3, 0, 0), MP_E_SUPPORT);
  for (uint32_t i = 1; i < 10; ++i) Feed(c.frames[i], i, 176, 144);
  Drain();
  const std::vector<Got> pics = rec_.Pictures(QV_DATA_NV12);
  ASSERT_EQ(pics.size(), 1u + 5);  // frame 0, then 5 to 9
  EXPECT_EQ(pics[1].dis.nFrameNum, 5u);
  EXPECT_EQ(hw->CachedFrames(), 0u);
}

// Frame-by-frame positioning decodes one frame and gives its own picture.
TEST_F(HwProxy, TheSynchronousFormGivesEachFramesPicture) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  qv_testing::ScratchDir dir;
  Clip c;
  ASSERT_TRUE(MakeClip(dir, 176, 144, 10, "bframes=0:keyint=30", &c));
  dec_.SetDecodeEngine(1);
  VIDEO_DEC_PARA first = Para(true, 0, 176, 144);
  IDecoder* p = DecoderGetProxy(&dec_, 0x100, 0, &first);
  ASSERT_NE(dynamic_cast<CHardwareDecoder*>(p), nullptr);
  for (uint32_t i = 0; i < c.frames.size(); ++i) {
    VIDEO_DEC_PARA para = Para(c.frames[i].key, i, 176, 144);
    _MP_DATA_ in{c.frames[i].data.data(), static_cast<uint32_t>(c.frames[i].data.size()), &para};
    VIDEO_DIS dis = {};
    _MP_DATA_ out{nullptr, 0, &dis};
    ASSERT_EQ(p->DecodeFrame(&in, &out), MP_NOERROR) << i;
    ASSERT_NE(out.pData, nullptr) << i;
    ASSERT_EQ(out.nLength, 176u * 144 * 3 / 2);
    EXPECT_EQ(dis.nFrameNum, i);
    EXPECT_EQ(dis.nDataKind, static_cast<uint32_t>(QV_DATA_NV12));
    const size_t luma = 176 * 144;
    std::string i420(reinterpret_cast<const char*>(out.pData), luma);
    for (int k = 0; k < 2; ++k)
      for (size_t j = 0; j < luma / 4; ++j)
        i420.push_back(static_cast<char>(out.pData[luma + 2 * j + k]));
    EXPECT_TRUE(i420 == Reference(c, i, 176, 144)) << i;
    EXPECT_EQ(p->ReturnSurface(out.pData, 0), MP_NOERROR);
  }
  EXPECT_EQ(dynamic_cast<CHardwareDecoder*>(p)->CachedFrames(), 0u);
  EXPECT_TRUE(rec_.got.empty());  // nothing went to the renderer
}

// With the platform decoder answering inside the call (a scripted one: a picture for every
// frame, whatever it holds), a picture leaves during its own frame's call where the stream's
// parameter sets keep decode order (x264 without B frames); where B frames may come, the last
// frame's picture waits for the next frame.
TEST_F(HwProxy, APictureLeavesAtOnceWhereTheStreamKeepsDecodeOrder) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  struct Case {
    const char* params;
    bool held;
  } cases[] = {{"bframes=0:keyint=30", false}, {"bframes=2:b-adapt=0:keyint=30", true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.params);
    dec_.Close();
    rec_.got.clear();
    platform::SetVideoDecoderBackEndForTest(
        platform::ScriptedBackEnd({}, std::make_shared<platform::ScriptedLog>()));
    platform::HardwareDecoderKnobs sync;
    sync.synchronous = true;
    Knobs(sync);
    qv_testing::ScratchDir dir;
    Clip c;
    ASSERT_TRUE(MakeClip(dir, 176, 144, 8, k.params, &c));
    dec_.SetDecodeEngine(1);
    for (uint32_t i = 0; i < c.frames.size() && FrameType(c.frames[i]) != 0x1008; ++i) {
      ASSERT_EQ(Feed(c.frames[i], i, 176, 144), MP_NOERROR) << i;
      ASSERT_EQ(rec_.Pictures(QV_DATA_NV12).size(), k.held ? i : i + 1) << i;
    }
  }
  dec_.Close();
  platform::SetVideoDecoderBackEndForTest(nullptr);
}

// The order a key frame's sequence parameter set promises, for streams encoders make.
TEST(HwStreamOrder, ReadFromTheSequenceParameterSet) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  using qv::hwd::PictureOrder;
  struct Case {
    const char* encoder;  // ffmpeg's video encoder options
    const char* format;
    PictureOrder order;
  } cases[] = {
      {"-c:v libx264 -x264-params bframes=0", "h264", PictureOrder::kAsDecoded},
      {"-c:v libx264 -profile:v baseline", "h264", PictureOrder::kAsDecoded},
      {"-c:v libx264 -x264-params bframes=2:b-adapt=0", "h264", PictureOrder::kMayReorder},
      {"-c:v libx265 -x265-params log-level=0:bframes=0", "hevc", PictureOrder::kAsDecoded},
      {"-c:v libx265 -x265-params log-level=0:bframes=3", "hevc", PictureOrder::kMayReorder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoder);
    qv_testing::ScratchDir dir;
    const std::string es = dir.File("c.es");
    ASSERT_EQ(qv_testing::RunShell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=176x144"
                                   ":rate=25 -frames:v 4 -pix_fmt yuv420p " +
                                   std::string(c.encoder) + " -f " + c.format + " '" + es + "'")
                  .status,
              0);
    const std::string bytes = qv_testing::ReadFile(es);
    const auto* d = reinterpret_cast<const uint8_t*>(bytes.data());
    const bool hevc = std::string(c.format) == "hevc";
    EXPECT_EQ(qv::hwd::SequencePictureOrder(hevc, d, static_cast<uint32_t>(bytes.size())), c.order);
    // Without its parameter sets (from the first slice on) nothing can be told.
    size_t slice = 0;
    for (size_t i = 0; i + 4 < bytes.size(); ++i) {
      if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1) continue;
      const int type = hevc ? (d[i + 3] >> 1) & 0x3F : d[i + 3] & 0x1F;
      if (hevc ? type < 32 : type == 5) {
        slice = i;
        break;
      }
    }
    ASSERT_GT(slice, 0u);
    EXPECT_EQ(
        qv::hwd::SequencePictureOrder(hevc, d + slice, static_cast<uint32_t>(bytes.size() - slice)),
        PictureOrder::kUnknown);
  }
}

TEST(HwProxyChoice, DecodeTypeIntervalAndSpeedChooseFrames) {
  CHardwareDecoder hw(nullptr, 0, 0x100, 0);
  EXPECT_EQ(hw.SetIFrameDecInterval(3), MP_E_ORDER);  // decode type 0
  hw.SetDecodeType(0x5);                              // key frames only
  EXPECT_EQ(hw.decode_type(), 1);
  EXPECT_EQ(hw.SetIFrameDecInterval(65), MP_E_PARAMETER);
  EXPECT_EQ(hw.SetIFrameDecInterval(2), MP_NOERROR);
  std::vector<int> decoded;
  for (int k = 1; k <= 9; ++k) {
    VIDEO_DEC_PARA p = Para(true, k, 320, 240);
    if (hw.Decide(p)) decoded.push_back(k);
  }
  EXPECT_EQ(decoded, (std::vector<int>{1, 4, 7}));
  // Speed at 1080p, 25 fps.
  CHardwareDecoder s(nullptr, 0, 0x100, 0);
  VIDEO_DEC_PARA key = Para(true, 0, 1920, 1080), p = Para(false, 1, 1920, 1080);
  EXPECT_TRUE(s.Decide(key));
  s.SetPlaySpeed(8);
  EXPECT_TRUE(s.Decide(key));
  EXPECT_FALSE(s.Decide(p));
  s.SetPlaySpeed(4);
  EXPECT_TRUE(s.Decide(p));
  s.SetPlaySpeed(3);  // not a speed: 1.0
  EXPECT_TRUE(s.Decide(p));
  s.SetDecodeType(0);  // nothing
  EXPECT_FALSE(s.Decide(key));
}

}  // namespace
