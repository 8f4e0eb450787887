// The decoder module with its proxies, against a recording renderer and a
// fake hardware proxy; streams made at test time with x264 through ffmpeg,
// pictures judged against ffmpeg's own decode.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "decode_test_util.h"
#include "decoder_module_impl.h"
#include "fake_hardware_proxy.h"
#include "frame_select.h"
#include "mp_manager.h"
#include "mp_manager_link.h"
#include "platform/documents.h"
#include "platform/video_decoder.h"
#include "qv_testing/judge.h"
#include "qv_testing/shell.h"
#include "zqa_decoder.h"
#include "zqv_decoder.h"

using namespace decode_test;

namespace {

class Module : public ::testing::Test {
 protected:
  void SetUp() override { dec_.SetNextModule(&rec_); }
  void TearDown() override {
    dec_.Close();
    SetHardwareDecoderFactory(nullptr);
    SetHardwareHandBack(nullptr);
    g_fake_fallback_at = 0;
    platform::SetSystemVersion("16.0");
  }
  int Feed(int stream, uint32_t codec, uint8_t* data, uint32_t length, void* para) {
    CBaseInput* in = dec_.GetInput(stream);
    in->SetPinProp(&codec);
    return in->InputData(data, length, para);
  }
  CDecoder dec_{nullptr, 3};
  Recorder rec_;
};

// An H.264 elementary stream (one access unit per picture) and ffmpeg's
// decode of it as I420.
struct Clip {
  std::vector<Frame> frames;
  std::string yuv;
};

// With `hevc`, an H.265 stream by libx265 (`extra` its parameters) in clip.265.
bool MakeH264(const qv_testing::ScratchDir& dir, const std::string& src, int n, Clip* clip,
              const std::string& extra = "", bool hevc = false) {
  const std::string es = dir.File(hevc ? "clip.265" : "clip.264"), yuv = dir.File("clip.yuv");
  const std::string encoder =
      hevc ? " -c:v libx265 -x265-params log-level=0:aud=1" + extra + " -f hevc '"
           : " -c:v libx264 -bf 0 -x264-params aud=1" + extra + " -f h264 '";
  if (qv_testing::RunShell("ffmpeg -nostdin -v error -y " + src + " -frames:v " +
                           std::to_string(n) + encoder + es + "'")
              .status != 0 ||
      qv_testing::RunShell("ffmpeg -nostdin -v error -y -i '" + es +
                           "' -f rawvideo -pix_fmt yuv420p '" + yuv + "'")
              .status != 0) {
    return false;
  }
  clip->frames = SplitAccessUnits(qv_testing::ReadFile(es), hevc);
  clip->yuv = qv_testing::ReadFile(yuv);
  return !clip->frames.empty();
}

std::string Lavfi(int w, int h) {
  return "-f lavfi -i testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=25";
}

TEST_F(Module, FlagWordMovesAndRefusesBadValues) {
  CDecoder::Impl* d = dec_.impl();
  EXPECT_EQ(d->flags[0], 0x23u);
  EXPECT_EQ(dec_.SetDecodeType(16, 0), MP_NOERROR);
  EXPECT_EQ(d->flags[0], 0x223u);
  EXPECT_EQ(dec_.SetDecodeType(2, 0), MP_NOERROR);
  EXPECT_EQ(d->flags[0], 0x23u);
  EXPECT_EQ(dec_.SetDecodeType(19, 0), MP_E_PARAMETER);
  EXPECT_EQ(dec_.SetDecodeType(2, 3), MP_E_PARAMETER);
  EXPECT_EQ(d->flags[0], 0x23u);
  EXPECT_EQ(dec_.SetDecodeThreadNumber(9), MP_E_PARAMETER);
  EXPECT_EQ(dec_.SetBufferValue(0, 3), MP_E_PARAMETER);
  EXPECT_EQ(dec_.SetBufferValue(4, 3), MP_E_PARAMETER);
  EXPECT_EQ(dec_.SetMaxHDSize(-1, 5), MP_E_PARAMETER);
}

TEST_F(Module, BackPlayChecksTheStreamFirst) {
  EXPECT_EQ(DecoderDoBackPlay(&dec_, 3, 1), MP_E_PARAMETER);
  EXPECT_EQ(DecoderDoBackPlay(&dec_, -1, 1), MP_E_PARAMETER);
  EXPECT_EQ(dec_.impl()->reverse_requested, 0) << "nothing was touched";
  EXPECT_EQ(DecoderDoBackPlay(&dec_, 0, 1), MP_NOERROR);
  EXPECT_EQ(dec_.impl()->reverse_pending, 1);
}

TEST_F(Module, SettingsModeMakesAndReplacesProxiesByCode) {
  VIDEO_DEC_PARA v = Para(true, 0, 320, 240);
  AUDIO_DEC_PARA a = {};
  struct Case {
    uint32_t codec;
    int stream;
    const char* kind;
  } cases[] = {
      {1, 0, "video"},      {2, 0, "video"},        {3, 0, "video"},      {4, 0, "video"},
      {5, 0, "video"},      {6, 0, "video"},        {0x100, 0, "video"},  {0x1011, 1, "audio"},
      {0x1012, 1, "audio"}, {0x1013, 1, "audio"},   {0x2000, 1, "audio"}, {0x2001, 1, "audio"},
      {0x2002, 1, "audio"}, {0x3000, 1, "audio"},   {0x3002, 1, "audio"}, {0x7000, 1, "audio"},
      {0x7001, 1, "audio"}, {0x7110, 1, "audio"},   {0x7111, 1, "audio"}, {0x7221, 1, "audio"},
      {0x7231, 1, "audio"}, {0x7260, 1, "audio"},   {0x7261, 1, "audio"}, {0x7262, 1, "audio"},
      {0x7290, 1, "audio"}, {0xBDBF, 2, "private"}, {7, 0, "none"},       {0x8000, 0, "none"},
      {0x7112, 1, "none"}};
  for (const Case& c : cases) {
    dec_.Close();
    void* para = c.stream == 0 ? static_cast<void*>(&v) : c.stream == 1 ? &a : nullptr;
    IDecoder* p = DecoderGetProxy(&dec_, c.codec, c.stream, para);
    const std::string kind = p == nullptr                               ? "none"
                             : dynamic_cast<CZQVDecoder*>(p) != nullptr ? "video"
                             : dynamic_cast<CZQADecoder*>(p) != nullptr ? "audio"
                                                                        : "private";
    EXPECT_EQ(kind, c.kind) << std::hex << c.codec;
    if (p == nullptr) {
      EXPECT_EQ(Feed(c.stream, c.codec, v.stDisplay.nWidth ? nullptr : nullptr, 0, para),
                MP_E_ORDER);
    } else {
      EXPECT_EQ(dec_.impl()->codec[c.stream], c.codec);
    }
  }
}

struct Reports {
  std::vector<MP_RUNTIME_INFO> seen;
  std::vector<int> streams;
};

void OnRunTime(void*, MP_RUNTIME_INFO* info, void* user, int stream) {
  static_cast<Reports*>(user)->seen.push_back(*info);
  static_cast<Reports*>(user)->streams.push_back(stream);
}

TEST_F(Module, ACodecChangeMakesANewProxyAndOneReport) {
  Reports r;
  dec_.RegisterRunTimeInfoCB(OnRunTime, &r, 1);
  AUDIO_DEC_PARA a = {};
  IDecoder* first = DecoderGetProxy(&dec_, 0x7111, 1, &a);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(DecoderGetProxy(&dec_, 0x7111, 1, &a), first) << "same code, same proxy";
  EXPECT_TRUE(r.seen.empty());
  IDecoder* second = DecoderGetProxy(&dec_, 0x2001, 1, &a);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(dec_.impl()->codec[1], 0x2001u);
  ASSERT_EQ(r.seen.size(), 1u);
  EXPECT_EQ(r.seen[0].nModule, 2u);
  EXPECT_EQ(r.seen[0].nKind, 1u);
  EXPECT_EQ(r.seen[0].nCode, 0u);
  EXPECT_EQ(r.seen[0].nByte, 2u) << "stream + 1";
  EXPECT_EQ(r.streams[0], 1);
}

TEST_F(Module, EngineOneFallsBackToSoftwareWhereHardwareCannot) {
  SetHardwareDecoderFactory(MakeFake);
  struct Case {
    uint32_t codec;
    const char* version;
    uint32_t interlace;
    bool hardware;
  } cases[] = {
      {0x100, "16.0", 0, true}, {5, "16.0", 0, true},      {5, "10.3", 0, false},
      {0x100, "7.1", 0, false}, {0x100, "16.0", 1, false}, {3, "16.0", 0, false},
      {6, "16.0", 0, false},    {2, "16.0", 0, false},
  };
  for (const Case& c : cases) {
    dec_.Close();
    platform::SetSystemVersion(c.version);
    dec_.SetDecodeEngine(1);
    VIDEO_DEC_PARA v = Para(true, 0, 320, 240);
    v.bInterlaced = c.interlace;
    IDecoder* p = DecoderGetProxy(&dec_, c.codec, 0, &v);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(dynamic_cast<FakeHardware*>(p) != nullptr, c.hardware)
        << std::hex << c.codec << " " << c.version;
    EXPECT_EQ(dec_.impl()->engine, c.hardware ? 1u : 0u);
  }
}

TEST_F(Module, G729HasAProxyButItsFirstFrameIsRefused) {
  AUDIO_DEC_PARA a = {};
  uint8_t frame[10] = {1, 2, 3};
  EXPECT_EQ(Feed(1, 0x7290, frame, sizeof frame, &a), MP_E_PARAMETER);
  EXPECT_NE(DecoderProxy(&dec_, 1), nullptr);
}

TEST_F(Module, EndOfDataCallsSendOutOnThePrivateStreamOnly) {
  EXPECT_EQ(Feed(2, 0xBDBF, nullptr, 0, nullptr), MP_NOERROR);
  EXPECT_EQ(Feed(0, 0x100, nullptr, 0, nullptr), MP_E_ORDER);
  EXPECT_EQ(Feed(1, 0x2001, nullptr, 0, nullptr), MP_E_ORDER);
}

TEST_F(Module, ParameterCheckRefusesAndRoundsSizes) {
  struct Bad {
    uint32_t w, h, type, span;
  } bad[] = {{95, 240, 0x1001, 0},
             {320, 63, 0x1001, 0},
             {320, 240, 0x1024, 0},
             {320, 240, 0x1000, 0},
             {320, 240, 0x1001, 3}};
  uint8_t junk[64] = {0, 0, 0, 1, 0x65};
  for (const Bad& b : bad) {
    CZQVDecoder v(&dec_, 0, 0x100, 0);
    VIDEO_DEC_PARA p = Para(true, 0, b.w, b.h);
    p.nFrameType = b.type;
    p.nSpanCount = b.span;
    EXPECT_EQ(v.DecodeFrame(junk, sizeof junk, &p), MP_E_PARAMETER);
  }
  struct Size {
    uint32_t codec, w, h, want_w, want_h;
  } sizes[] = {{3, 1920, 1088, 1920, 1080},
               {3, 1088, 720, 1080, 720},
               {0x100, 1920, 1080, 1920, 1088},
               {2, 1920, 1080, 1920, 1080}};
  for (const Size& s : sizes) {
    CZQVDecoder v(&dec_, 0, s.codec, 0);
    VIDEO_DEC_PARA p = Para(true, 0, s.w, s.h);
    v.DecodeFrame(junk, sizeof junk, &p);
    EXPECT_EQ(v.last_width(), static_cast<int>(s.want_w)) << s.codec;
    EXPECT_EQ(v.last_height(), static_cast<int>(s.want_h)) << s.codec;
  }
}

// A record's parameter-data length is taken only within its frame: one past the frame (on the
// key frame, or on every frame that says it carries parameter data) is not read, and every frame
// decodes; one that makes a P frame's bytes the parameter data does not keep the next key frame
// (which carries its own) from decoding. Every picture equals ffmpeg's.
TEST_F(Module, AParameterDataLengthPastTheFrameIsNotRead) {
  QV_REQUIRE_JUDGE(qv_testing::HaveProgram("ffmpeg"), "ffmpeg");
  qv_testing::ScratchDir dir;
  Clip c;
  ASSERT_TRUE(MakeH264(dir, Lavfi(160, 128), 8, &c, ":keyint=4:min-keyint=4:scenecut=0"));
  ASSERT_TRUE(c.frames[4].key);
  struct Case {
    const char* name;
    bool every_frame;  // with the parameter-data flag on every frame, else on the first key frame
    uint32_t past;     // added to the frame's length; UINT32_MAX: the length is UINT32_MAX
    bool within;       // the length is the frame's own (a P frame's bytes taken as parameter data)
  } cases[] = {
      {"one past the key frame", false, 1, false},
      {"the largest length on the key frame", false, UINT32_MAX, false},
      {"one past every frame", true, 1, false},
      {"a P frame's whole length", true, 0, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    dec_.Close();
    rec_.got[0].clear();
    for (uint32_t i = 0; i < c.frames.size(); ++i) {
      Frame& f = c.frames[i];
      const uint32_t length = static_cast<uint32_t>(f.data.size());
      VIDEO_DEC_PARA p = Para(f.key, i, 160, 128);
      if (k.every_frame || i == 0) {
        if (k.every_frame) p.stDisplay.nFlags |= 8;
        if (k.within) {
          if (!f.key) p.stDisplay.nParamSetLength = length;
        } else {
          p.stDisplay.nParamSetLength = k.past == UINT32_MAX ? UINT32_MAX : length + k.past;
        }
      }
      EXPECT_EQ(Feed(0, 0x100, f.data.data(), length, &p), MP_NOERROR) << "frame " << i;
    }
    dec_.PushRemainData(0);
    const auto pics = rec_.Pictures();
    ASSERT_EQ(pics.size(), c.frames.size());
    std::string got;
    for (const Received& r : pics) got += std::string(r.bytes.begin(), r.bytes.end());
    EXPECT_TRUE(got == c.yuv) << "pictures differ from ffmpeg's";
  }
}

TEST_F(Module, PoolAndThreadsFollowTheRules) {
  struct Case {
    uint32_t codec;
    int requested, hint;
    bool reverse;
    uint32_t w, h;
    int threads;
    uint32_t pool;
  } cases[] = {
      {0x100, 4, 0, false, 640, 480, 4, 10},  {1, 4, 0, false, 640, 480, 4, 13},
      {0x100, 4, 0, true, 1920, 1080, 4, 33}, {5, 0, 3, false, 1920, 1080, 6, 9},
      {0x100, 0, 0, false, 1920, 1080, 2, 8}, {0x100, 0, 0, false, 640, 480, 1, 6},
      {2, 0, 0, false, 720, 576, 1, 6},       {5, 4, 0, false, 1280, 720, 4, 11},
      {5, 0, 9, false, 1280, 720, 9, 8},      {0x100, 2, 0, true, 320, 240, 2, 406},
  };
  for (const Case& c : cases) {
    CZQVDecoder v(&dec_, 0, c.codec, 0);
    v.SetBufferValue(6);
    v.set_requested_threads(c.requested);
    v.set_hevc_hint(c.hint);
    if (c.reverse) v.DoBackPlay(1);
    int t = 0;
    uint32_t pool = 0;
    v.PlanInit(c.w, c.h, &t, &pool);
    EXPECT_EQ(t, c.threads) << c.codec << " " << c.w;
    EXPECT_EQ(pool, c.pool) << c.codec << " " << c.w;
  }
}

TEST_F(Module, KeyFrameIntervalOnlyInKeyFrameMode) {
  CZQVDecoder v(&dec_, 0, 0x100, 0);
  EXPECT_EQ(v.SetIFrameDecInterval(2), MP_E_ORDER) << "decode mode 0";
  v.SetDecodeType(0x27);
  EXPECT_EQ(v.decode_mode(), 1);
  EXPECT_EQ(v.SetIFrameDecInterval(65), MP_E_PARAMETER);
  EXPECT_EQ(v.SetIFrameDecInterval(64), MP_NOERROR);
  v.SetDecodeType(0x103);
  EXPECT_EQ(v.decode_mode(), 6);
  v.SetDecodeType(0x22);
  EXPECT_EQ(v.decode_mode(), 2);
  v.SetDecodeType(0x23);
  EXPECT_EQ(v.decode_mode(), 0);
  EXPECT_EQ(v.need_key_frame(), 1) << "after mode 2 the decoder waits for a key frame";
}

TEST_F(Module, SelectionByIntervalLayersAndSpeed) {
  uint8_t data[32] = {0, 0, 0, 1, 0x41};
  {
    CZQVDecoder v(&dec_, 0, 0x100, 0);
    v.SetDecodeType(0x27);
    v.SetIFrameDecInterval(2);
    std::vector<int> picked;
    for (int i = 1; i <= 10; ++i) {
      uint32_t n = sizeof data;
      if (v.Select(data, &n, Para(true, i, 320, 240))) picked.push_back(i);
      uint32_t m = sizeof data;
      EXPECT_FALSE(v.Select(data, &m, Para(false, i, 320, 240)));
    }
    EXPECT_EQ(picked, (std::vector<int>{1, 4, 7, 10}));
  }
  {
    // Layered-reference stream in key-frame-only mode: refresh types.
    CZQVDecoder v(&dec_, 0, 0x100, 0);
    v.SetDecodeType(0x27);
    VIDEO_DEC_PARA first = Para(true, 0, 320, 240);
    first.stDisplay.nFlags = 4;
    v.DecodeFrame(data, sizeof data, &first);  // takes the layered flag
    struct Case {
      uint32_t type;
      bool yes;
    } cases[] = {{1, true}, {2, false}, {3, true}};
    for (const Case& c : cases) {
      VIDEO_DEC_PARA p = Para(false, 1, 320, 240);
      p.stDisplay.nFlags = 4;
      p.stDisplay.nSvcClass = c.type;
      uint32_t n = sizeof data;
      EXPECT_EQ(v.Select(data, &n, p), c.yes) << c.type;
    }
  }
  {
    CZQVDecoder v(&dec_, 0, 0x100, 0);
    v.SetPlaySpeed(8);
    v.SetDecodeType(0x23);
    v.set_need_key_frame(0);  // as after a decoded key frame
    uint32_t n = sizeof data;
    EXPECT_FALSE(v.Select(data, &n, Para(false, 1, 2560, 1440, 25))) << "speed 8: key frames only";
    EXPECT_TRUE(v.Select(data, &n, Para(true, 2, 2560, 1440, 25)));
    EXPECT_TRUE(v.Select(data, &n, Para(false, 1, 1280, 720, 25))) << "not above 2,000,000 pixels";
    v.SetDecodeType(0x103);
    EXPECT_TRUE(v.Select(data, &n, Para(false, 3, 2560, 1440, 25))) << "mode 6 decodes all";
  }
}

// A whole H.264 clip through the module equals ffmpeg's decode, and a size
// change in mid-stream is answered once and then decoded after a reset
// marker.
TEST_F(Module, H264PicturesEqualFfmpegsAcrossASizeChange) {
  QV_REQUIRE_JUDGE(qv_testing::HaveProgram("ffmpeg"), "ffmpeg");
  qv_testing::ScratchDir dir;
  Clip a, b;
  ASSERT_TRUE(MakeH264(dir, Lavfi(320, 240), 12, &a, ":keyint=6"));
  ASSERT_TRUE(MakeH264(dir, Lavfi(352, 288), 10, &b, ":keyint=5"));
  uint32_t i = 0;
  for (Frame& f : a.frames) {
    VIDEO_DEC_PARA p = Para(f.key, i++, 320, 240);
    ASSERT_EQ(Feed(0, 0x100, f.data.data(), static_cast<uint32_t>(f.data.size()), &p), MP_NOERROR);
  }
  const int resets = rec_.Count(0, QV_DATA_RESET);
  bool answered = false;
  for (Frame& f : b.frames) {
    VIDEO_DEC_PARA p = Para(f.key, i++, 352, 288);
    int r = Feed(0, 0x100, f.data.data(), static_cast<uint32_t>(f.data.size()), &p);
    if (r == MP_E_SIZE_CHANGED) {
      EXPECT_FALSE(answered) << "once";
      answered = true;
      r = Feed(0, 0x100, f.data.data(), static_cast<uint32_t>(f.data.size()), &p);
    }
    ASSERT_EQ(r, MP_NOERROR);
  }
  EXPECT_TRUE(answered);
  EXPECT_GE(rec_.Count(0, QV_DATA_RESET), resets + 1) << "a reset marker before the new size";
  dec_.PushRemainData(0);
  const auto pics = rec_.Pictures();
  ASSERT_EQ(pics.size(), a.frames.size() + b.frames.size());
  std::string got;
  for (const Received& r : pics) got += std::string(r.bytes.begin(), r.bytes.end());
  EXPECT_TRUE(got == a.yuv + b.yuv) << "pictures differ from ffmpeg's";
}

TEST_F(Module, ARendererThatIsFullIsRetriedUntilStopped) {
  QV_REQUIRE_JUDGE(qv_testing::HaveProgram("ffmpeg"), "ffmpeg");
  qv_testing::ScratchDir dir;
  Clip c;
  ASSERT_TRUE(MakeH264(dir, Lavfi(160, 128), 6, &c, ":keyint=3"));
  {
    std::lock_guard<std::mutex> g(rec_.mu);
    rec_.full_answers = 3;
  }
  VIDEO_DEC_PARA p0 = Para(true, 0, 160, 128);
  ASSERT_EQ(
      Feed(0, 0x100, c.frames[0].data.data(), static_cast<uint32_t>(c.frames[0].data.size()), &p0),
      MP_NOERROR);
  EXPECT_EQ(rec_.Pictures().size(), 1u) << "taken after three full answers";
  EXPECT_EQ(rec_.asked, 1 + 3 + 0 + rec_.Count(0, QV_DATA_RESET));
  // Always full: the wait ends when the stop flag rises.
  {
    std::lock_guard<std::mutex> g(rec_.mu);
    rec_.full_answers = -1;
  }
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    VIDEO_DEC_PARA p = Para(false, 1, 160, 128);
    Feed(0, 0x100, c.frames[1].data.data(), static_cast<uint32_t>(c.frames[1].data.size()), &p);
    done = true;
  });
  const int before = rec_.asked;
  EXPECT_TRUE(rec_.WaitFor([&] { return rec_.asked >= before + 3; }));
  EXPECT_FALSE(done.load());
  dec_.StopFlag(0, 1);
  feeder.join();
  EXPECT_TRUE(done.load());
  dec_.StopFlag(0, 0);
  // Always full again: ResetDecode ends the wait, and decoding resumes at
  // the next key frame.
  done = false;
  std::thread feeder2([&] {
    VIDEO_DEC_PARA p = Para(false, 2, 160, 128);
    Feed(0, 0x100, c.frames[2].data.data(), static_cast<uint32_t>(c.frames[2].data.size()), &p);
    done = true;
  });
  const int before2 = rec_.asked;
  EXPECT_TRUE(rec_.WaitFor([&] { return rec_.asked >= before2 + 3; }));
  dec_.ResetDecode(0);
  feeder2.join();
  {
    std::lock_guard<std::mutex> g(rec_.mu);
    rec_.full_answers = 0;
  }
  const size_t shown = rec_.Pictures().size();
  VIDEO_DEC_PARA p4 = Para(false, 4, 160, 128);
  Feed(0, 0x100, c.frames[4].data.data(), static_cast<uint32_t>(c.frames[4].data.size()), &p4);
  EXPECT_EQ(rec_.Pictures().size(), shown) << "a P frame after the reset waits";
  VIDEO_DEC_PARA p3 = Para(true, 3, 160, 128);
  ASSERT_TRUE(c.frames[3].key);
  Feed(0, 0x100, c.frames[3].data.data(), static_cast<uint32_t>(c.frames[3].data.size()), &p3);
  EXPECT_EQ(rec_.Pictures().size(), shown + 1);
}

// A hardware proxy that falls back gets every frame of the group it was given
// (from the key frame on) re-fed to the software proxy, which then goes on
// without waiting for another key frame: no picture is lost. A stream that
// reached the hardware proxy without its key frame has nothing to re-feed: a
// fall-back from the third frame on has the software decoder wait for the next
// key frame (the frames it is given lack their references).
TEST_F(Module, AFallBackReFeedsTheWholeGroup) {
  QV_REQUIRE_JUDGE(qv_testing::HaveProgram("ffmpeg"), "ffmpeg");
  qv_testing::ScratchDir dir;
  Clip c;
  ASSERT_TRUE(MakeH264(dir, Lavfi(160, 128), 5, &c, ":keyint=30"));
  SetHardwareDecoderFactory(MakeFake);
  struct Case {
    int first;           // the clip's frame the stream starts at (0: its key frame)
    int fallback_frame;  // the frame the software proxy first sees, counted from 1
    size_t pictures;
    int need_second;
  } cases[] = {{0, 2, 2, 0}, {0, 3, 3, 0}, {0, 4, 4, 0}, {1, 2, 0, 0}, {1, 3, 0, 1}, {1, 4, 0, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE("from frame " + std::to_string(k.first) + ", software at " +
                 std::to_string(k.fallback_frame));
    dec_.Close();
    rec_.got[0].clear();
    g_fake_fallback_at = k.fallback_frame - 1;
    dec_.SetDecodeEngine(1);
    for (int i = k.first; i < k.first + k.fallback_frame; ++i) {
      VIDEO_DEC_PARA p = Para(c.frames[i].key, i, 160, 128);
      Feed(0, 0x100, c.frames[i].data.data(), static_cast<uint32_t>(c.frames[i].data.size()), &p);
    }
    CZQVDecoder* v = dynamic_cast<CZQVDecoder*>(DecoderProxy(&dec_, 0));
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(rec_.Pictures().size(), k.pictures);
    EXPECT_EQ(v->need_second_key(), k.need_second);
    if (k.pictures != 0) {
      EXPECT_EQ(rec_.Pictures()[0].dis.nFrameNum, 0u) << "the kept first frame";
    }
  }
  g_fake_fallback_at = 0;
}

// A hardware proxy with a scripted platform decoder behind: it hands on the picture of each
// frame (ffmpeg's, as YV12) a few frames after the frame went in, in order, and tells the module
// so as the real proxy does. One frame is lost on the platform thread, and the loss is reported
// only once a later frame went in (after the next key frame, or two): then frames after the lost
// one may still be handed on, and software is asked for.
struct Script {
  const std::string* yuv = nullptr;  // ffmpeg's decode, I420
  uint32_t w = 0, h = 0;
  uint32_t lag = 0;   // frames in flight before a picture comes out
  uint32_t lost = 0;  // the frame (from 0) the platform decoder loses
  // The frame during whose submission the loss is reported; past the last frame: when the
  // stream's end drains the decoder.
  uint32_t reported_at = 0;
  uint32_t shown_after = 0;  // pictures after the lost frame handed on before software takes over
  bool silent = false;       // the loss is never reported: the frame just has no word
};
Script g_script;

class ScriptedHardware : public FakeHardware {
 public:
  explicit ScriptedHardware(CDecoder* m) : FakeHardware(m), module_(m) {}
  int DecodeFrame(uint8_t*, uint32_t, void* para) override {
    const auto* p = static_cast<const VIDEO_DEC_PARA*>(para);
    if (!connected_) {
      _PIN_PROP_ prop = 3;
      module_->ConnectPin(0, &prop);
      connected_ = true;
    }
    if (p->nFrameType == 0x1001) ++group_, index_ = 0;
    inside_.push_back({group_, index_++, p->stDisplay.nFrameNum});
    const uint32_t n = p->stDisplay.nFrameNum;
    if (n == g_script.reported_at) {
      Lose();
      return MP_NOERROR;
    }
    // Nothing passes the lost frame before its report.
    while (inside_.size() > g_script.lag && inside_.front().number != g_script.lost) HandOn();
    return MP_NOERROR;
  }
  // The end of the stream: every frame still inside comes out, and a loss not reported yet is.
  int PushRemainData() override {
    while (!inside_.empty() && inside_.front().number != g_script.lost) HandOn();
    if (!inside_.empty()) Lose();
    return MP_NOERROR;
  }
  int GetDataInDecode(int* flag) override {
    *flag = inside_.empty() ? 1 : 0;
    return MP_NOERROR;
  }

 private:
  struct Inside {
    uint32_t group, index, number;
  };
  // The lost frame's report, then the pictures after it that came out before the switch; a
  // silent loss hands on every picture after it and asks for nothing.
  void Lose() {
    while (inside_.front().number != g_script.lost) HandOn();
    inside_.pop_front();
    if (g_script.silent) {
      while (!inside_.empty()) HandOn();
      return;
    }
    DecoderReport(module_, 0, 0, 40 * g_script.lost, g_script.lost, 0);
    for (uint32_t i = 0; i < g_script.shown_after && !inside_.empty(); ++i) HandOn();
    DecoderSwitchEngine(module_, 0);
  }
  void HandOn() {
    const Inside f = inside_.front();
    inside_.pop_front();
    const size_t y = size_t{g_script.w} * g_script.h, size = y * 3 / 2;
    const std::string& i420 = *g_script.yuv;
    // YV12: the V plane before the U plane.
    std::vector<uint8_t> pic(i420.begin() + f.number * size, i420.begin() + f.number * size + y);
    pic.insert(pic.end(), i420.begin() + f.number * size + y + y / 4,
               i420.begin() + (f.number + 1) * size);
    pic.insert(pic.end(), i420.begin() + f.number * size + y,
               i420.begin() + f.number * size + y + y / 4);
    VIDEO_DIS d = Para(f.index == 0, f.number, g_script.w, g_script.h).stDisplay;
    d.nDataKind = QV_DATA_YV12;
    QV_DIS_BUFFER_WIDTH(d) = g_script.w;
    QV_DIS_BUFFER_HEIGHT(d) = g_script.h;
    ASSERT_EQ(module_->DoOutput(0, pic.data(), static_cast<uint32_t>(pic.size()), &d), MP_NOERROR);
    DecoderNoteHardwareFrame(module_, f.group, f.index, true);
  }
  CDecoder* module_;
  bool connected_ = false;
  uint32_t group_ = 0, index_ = 0;
  std::deque<Inside> inside_;
};
IDecoder* MakeScripted(CDecoder* m, int, uint32_t, int) { return new ScriptedHardware(m); }

// A 160x128 stream with a key frame every six frames.
void MakeGroupsOfSix(const qv_testing::ScratchDir& dir, uint32_t frames, Clip* c) {
  ASSERT_TRUE(MakeH264(dir, Lavfi(160, 128), frames, c, ":keyint=6:min-keyint=6:scenecut=0"));
  ASSERT_EQ(c->frames.size(), frames);
  for (uint32_t i = 0; i < frames; ++i) ASSERT_EQ(c->frames[i].key, i % 6 == 0) << i;
}

// Every frame's picture shown once (in frame order where asked), equal to ffmpeg's.
void ExpectEveryPictureOnce(Recorder& rec, const std::string& yuv, uint32_t frames, uint32_t w,
                            uint32_t h, bool in_order) {
  const size_t size = size_t{w} * h * 3 / 2;
  std::vector<int> seen(frames, 0);
  std::vector<uint32_t> order;
  for (const Received& r : rec.Pictures()) {
    const uint32_t n = r.dis.nFrameNum;
    ASSERT_LT(n, frames);
    ++seen[n];
    order.push_back(n);
    EXPECT_TRUE(std::string(r.bytes.begin(), r.bytes.end()) == yuv.substr(n * size, size))
        << "frame " << n << " differs from ffmpeg's";
  }
  for (uint32_t n = 0; n < frames; ++n) EXPECT_EQ(seen[n], 1) << "pictures of frame " << n;
  if (in_order) {
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "out of order";
  }
}

// A frame lost on the platform thread and reported late, after one or two later key frames went
// in: software is given again every frame from the lost frame's key frame, so every picture of
// the stream is shown once, as ffmpeg decodes it, whatever the hardware path handed on already.
TEST_F(Module, ALossReportedAfterTheNextKeyFrameLosesNoPicture) {
  QV_REQUIRE_JUDGE(qv_testing::HaveProgram("ffmpeg"), "ffmpeg");
  qv_testing::ScratchDir dir;
  Clip c;
  constexpr uint32_t kFrames = 24;
  ASSERT_NO_FATAL_FAILURE(MakeGroupsOfSix(dir, kFrames, &c));
  SetHardwareDecoderFactory(MakeScripted);
  const struct Case {
    const char* name;
    uint32_t lag, lost, reported_at, shown_after;
  } cases[] = {
      {"in its own group", 2, 8, 10, 0},
      {"after the next key frame", 3, 9, 12, 0},
      {"after the next key frame, later pictures shown", 3, 9, 12, 2},
      {"after two key frames", 6, 10, 19, 0},
      {"after two key frames, later pictures shown", 6, 10, 19, 5},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    dec_.Close();
    rec_.got[0].clear();
    g_script = {&c.yuv, 160, 128, k.lag, k.lost, k.reported_at, k.shown_after};
    dec_.SetDecodeEngine(1);
    for (uint32_t i = 0; i < kFrames; ++i) {
      VIDEO_DEC_PARA p = Para(c.frames[i].key, i, 160, 128);
      Feed(0, 0x100, c.frames[i].data.data(), static_cast<uint32_t>(c.frames[i].data.size()), &p);
    }
    ASSERT_NE(dynamic_cast<CZQVDecoder*>(DecoderProxy(&dec_, 0)), nullptr) << "software took over";
    dec_.PushRemainData(0);
    ExpectEveryPictureOnce(rec_, c.yuv, kFrames, 160, 128, false);
  }
}

// A frame lost in the last frames of the stream, with no frame after it to start the take-over:
// the end of the stream does, whether the loss is reported then, was reported during the last
// frame, or never is (the hardware path has nothing left inside and the frame no word). Every
// picture is shown once, as ffmpeg decodes it, and in order unless the hardware path handed on
// pictures after the lost one.
TEST_F(Module, ALossInTheLastFramesIsTakenOverAtTheEnd) {
  QV_REQUIRE_JUDGE(qv_testing::HaveProgram("ffmpeg"), "ffmpeg");
  qv_testing::ScratchDir dir;
  Clip c;
  constexpr uint32_t kFrames = 24, kAtEnd = kFrames;
  ASSERT_NO_FATAL_FAILURE(MakeGroupsOfSix(dir, kFrames, &c));
  SetHardwareDecoderFactory(MakeScripted);
  const struct Case {
    const char* name;
    uint32_t lag, lost, reported_at, shown_after;
    bool silent;
  } cases[] = {
      {"frame N-2 lost, reported at the end", 2, kFrames - 2, kAtEnd, 0, false},
      {"frame N-2 lost, the last picture handed on", 2, kFrames - 2, kAtEnd, 1, false},
      {"the last frame lost, reported at the end", 2, kFrames - 1, kAtEnd, 0, false},
      {"reported during the last frame", 3, kFrames - 3, kFrames - 1, 1, false},
      {"lost before the last key frame", 6, 17, kAtEnd, 3, false},
      {"frame N-2 lost without a word", 2, kFrames - 2, kAtEnd, 0, true},
      {"the last frame lost without a word", 2, kFrames - 1, kAtEnd, 0, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    dec_.Close();
    rec_.got[0].clear();
    g_script = {&c.yuv, 160, 128, k.lag, k.lost, k.reported_at, k.shown_after, k.silent};
    dec_.SetDecodeEngine(1);
    for (uint32_t i = 0; i < kFrames; ++i) {
      VIDEO_DEC_PARA p = Para(c.frames[i].key, i, 160, 128);
      Feed(0, 0x100, c.frames[i].data.data(), static_cast<uint32_t>(c.frames[i].data.size()), &p);
    }
    ASSERT_NE(dynamic_cast<ScriptedHardware*>(DecoderProxy(&dec_, 0)), nullptr);
    dec_.PushRemainData(0);
    EXPECT_NE(dynamic_cast<CZQVDecoder*>(DecoderProxy(&dec_, 0)), nullptr) << "software took over";
    // In order where the hardware path handed on no picture after the lost frame.
    ExpectEveryPictureOnce(rec_, c.yuv, kFrames, 160, 128, k.shown_after == 0 && !k.silent);
  }
  g_script = {};
}

// A hardware path that hands nothing on for longer than the module keeps frames: the oldest
// groups' bytes go past 300 frames, and at the take-over one run-time report names the first
// frame lost and how many; software is given every group still kept, from its key frame.
TEST_F(Module, PastTheBoundATakeOverReportsWhatIsLost) {
  QV_REQUIRE_JUDGE(qv_testing::HaveProgram("ffmpeg"), "ffmpeg");
  qv_testing::ScratchDir dir;
  Clip c;
  constexpr uint32_t kFrames = 332, kKeyInt = 30;
  ASSERT_TRUE(MakeH264(dir, Lavfi(96, 64), kFrames, &c, ":keyint=30:min-keyint=30:scenecut=0"));
  ASSERT_EQ(c.frames.size(), kFrames);
  SetHardwareDecoderFactory(MakeFake);
  Reports reports;
  dec_.RegisterRunTimeInfoCB(OnRunTime, &reports, 0);
  dec_.SetDecodeEngine(1);
  g_fake_fallback_at = kFrames - 1;  // software decodes the last frame
  for (uint32_t i = 0; i < kFrames; ++i) {
    ASSERT_EQ(c.frames[i].key, i % kKeyInt == 0) << i;
    if (i + 1 == kFrames) {
      auto* in = static_cast<CDecoderInput*>(dec_.GetInput(0));
      EXPECT_EQ(in->kept_frames(), (kFrames - 1) % kKeyInt);
    }
    VIDEO_DEC_PARA p = Para(c.frames[i].key, i, 96, 64);
    Feed(0, 0x100, c.frames[i].data.data(), static_cast<uint32_t>(c.frames[i].data.size()), &p);
  }
  g_fake_fallback_at = 0;
  dec_.PushRemainData(0);
  // 331 frames kept by the time software takes over: the first two groups went past 300.
  constexpr uint32_t kLost = 2 * kKeyInt;
  ASSERT_EQ(reports.seen.size(), 1u);
  EXPECT_EQ(reports.seen[0].nModule, 2u);
  EXPECT_EQ(reports.seen[0].nKind, 1u);
  EXPECT_EQ(reports.seen[0].nCode, 0u);
  EXPECT_EQ(reports.seen[0].nFrameNum, 0u) << "the first frame lost";
  EXPECT_EQ(reports.seen[0].nTimeStamp, 0u);
  EXPECT_EQ(reports.seen[0].nByte, kLost) << "how many";
  const auto pics = rec_.Pictures();
  ASSERT_EQ(pics.size(), kFrames - kLost);
  const size_t size = 96 * 64 * 3 / 2;
  for (size_t k = 0; k < pics.size(); ++k) {
    const uint32_t n = static_cast<uint32_t>(k) + kLost;
    EXPECT_EQ(pics[k].dis.nFrameNum, n);
    EXPECT_TRUE(std::string(pics[k].bytes.begin(), pics[k].bytes.end()) ==
                c.yuv.substr(n * size, size))
        << "frame " << n << " differs from ffmpeg's";
  }
}

// A hardware proxy that notes the callbacks it is given; while the module sets it up (after it
// was given the callbacks, before it is published) another thread registers a callback, as a
// port thread may at any time.
std::function<void()> g_during_setup;
class NotingFake : public FakeHardware {
 public:
  using FakeHardware::FakeHardware;
  int SetDecodeType(uint32_t) override {
    if (g_during_setup) std::thread(g_during_setup).join();
    return 0;
  }
  int RegisterDecodeCB(MP_DECODE_CB cb, void* user) override {
    decode_cb = cb, decode_user = user;
    return 0;
  }
  int RegisterRunTimeInfoCB(MP_RUNTIME_INFO_CB cb, void* user) override {
    runtime_cb = cb, runtime_user = user;
    return 0;
  }
  MP_DECODE_CB decode_cb = nullptr;
  void* decode_user = nullptr;
  MP_RUNTIME_INFO_CB runtime_cb = nullptr;
  void* runtime_user = nullptr;
};
IDecoder* MakeNotingFake(CDecoder* m, int, uint32_t, int) { return new NotingFake(m); }
void OldDecodeCB(void*, _MP_FRAME_INFO_*, void*, int) {}
void NewDecodeCB(void*, _MP_FRAME_INFO_*, void*, int) {}
void OldRunTimeCB(void*, MP_RUNTIME_INFO*, void*, int) {}
void NewRunTimeCB(void*, MP_RUNTIME_INFO*, void*, int) {}

TEST_F(Module, ACallbackRegisteredWhileAProxyIsMadeReachesIt) {
  SetHardwareDecoderFactory(MakeNotingFake);
  int user = 0;
  for (const bool runtime : {false, true}) {
    SCOPED_TRACE(runtime ? "run-time callback" : "decode callback");
    dec_.Close();
    dec_.SetDecodeEngine(1);
    dec_.RegisterDecodeCB(OldDecodeCB, nullptr, 0);
    dec_.RegisterRunTimeInfoCB(OldRunTimeCB, nullptr, 0);
    g_during_setup = [&] {
      if (runtime) {
        EXPECT_EQ(dec_.RegisterRunTimeInfoCB(NewRunTimeCB, &user, 0), MP_NOERROR);
      } else {
        EXPECT_EQ(dec_.RegisterDecodeCB(NewDecodeCB, &user, 0), MP_NOERROR);
      }
    };
    VIDEO_DEC_PARA p = Para(true, 0, 320, 240);
    auto* proxy = dynamic_cast<NotingFake*>(DecoderGetProxy(&dec_, 0x100, 0, &p));
    g_during_setup = nullptr;
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->decode_cb, runtime ? OldDecodeCB : NewDecodeCB);
    EXPECT_EQ(proxy->decode_user, runtime ? nullptr : &user);
    EXPECT_EQ(proxy->runtime_cb, runtime ? NewRunTimeCB : OldRunTimeCB);
    EXPECT_EQ(proxy->runtime_user, runtime ? &user : nullptr);
  }
}

// A decode callback that holds the decoding thread (and the decoder's lock it runs under)
// until the test lets it go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, open = false;
};
void WaitAtGate(void*, _MP_FRAME_INFO_*, void* user, int) {
  Gate* g = static_cast<Gate*>(user);
  std::unique_lock<std::mutex> l(g->mu);
  g->inside = true;
  g->cv.notify_all();
  g->cv.wait(l, [g] { return g->open; });
}

// A push of the decoder while nothing is held in it answers at once, even while the decoding
// thread is inside a decode callback.
TEST_F(Module, APushWithNothingHeldTakesNoDecodeLock) {
  QV_REQUIRE_JUDGE(qv_testing::HaveProgram("ffmpeg"), "ffmpeg");
  qv_testing::ScratchDir dir;
  Clip c;
  ASSERT_TRUE(MakeH264(dir, Lavfi(160, 128), 2, &c));
  Gate gate;
  dec_.RegisterDecodeCB(WaitAtGate, &gate, 0);
  std::thread reader([&] {
    VIDEO_DEC_PARA p = Para(true, 0, 160, 128);
    Feed(0, 0x100, c.frames[0].data.data(), static_cast<uint32_t>(c.frames[0].data.size()), &p);
  });
  bool inside;
  {
    std::unique_lock<std::mutex> l(gate.mu);
    inside = gate.cv.wait_for(l, std::chrono::seconds(30), [&] { return gate.inside; });
  }
  std::atomic<bool> pushed{false};
  std::atomic<int> result{-1};
  std::thread pusher;
  if (inside) {
    pusher = std::thread([&] {
      result = dec_.PushDecoder(0);
      pushed = true;
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pushed && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  const bool answered = pushed;
  {
    std::lock_guard<std::mutex> l(gate.mu);
    gate.open = true;
  }
  gate.cv.notify_all();
  reader.join();
  if (pusher.joinable()) pusher.join();
  ASSERT_TRUE(inside) << "no picture reached the decode callback";
  EXPECT_TRUE(answered) << "the push waited for the decode callback";
  EXPECT_EQ(result.load(), MP_NOERROR);
}

// The play state the decoder module's manager reports.
std::atomic<int> g_play_state{2};
int ReportState(CMPManager*) { return g_play_state.load(); }

// A decoder module on a manager that reports g_play_state, its pictures going to `rec`; the
// frames of a clip of `n` pictures are offered as the splitter does.
struct StatedDecoder {
  StatedDecoder(Recorder* rec, int n, const std::string& extra = "", bool h265 = false)
      : hevc(h265), ready(MakeH264(dir, Lavfi(160, 128), n, &c, extra, h265)) {
    calls.GetCurrentStatus = ReportState;
    MPSetManagerCalls(&calls);
    dec.SetNextModule(rec);
    in = dec.GetInput(0);
    uint32_t codec = hevc ? 5 : 0x100;
    in->SetPinProp(&codec);
  }
  ~StatedDecoder() { MPSetManagerCalls(nullptr); }
  int Offer(uint32_t i) {
    VIDEO_DEC_PARA p = Para(c.frames[i].key, i, 160, 128);
    if (!stamps.empty()) p.stDisplay.nTimeStamp = stamps[i];
    if (!b_types.empty() && b_types[i]) {
      p.nFrameType = p.stDisplay.nDataKind = p.stDisplay.nFrameType = 0x1008;
    }
    return in->InputData(c.frames[i].data.data(), static_cast<uint32_t>(c.frames[i].data.size()),
                         &p);
  }

  // The elementary stream and its format for ffmpeg.
  std::string Es() const { return dir.File(hevc ? "clip.265" : "clip.264"); }
  const char* Format() const { return hevc ? "hevc" : "h264"; }

  qv_testing::ScratchDir dir;
  Clip c;
  bool hevc;
  bool ready;
  std::vector<uint32_t> stamps;  // each frame's, when not Para's
  std::vector<bool> b_types;     // frames whose records say B (as a demuxer's do); else I or P
  MPManagerCalls calls{};
  int manager_stand_in = 0;
  CDecoder dec{reinterpret_cast<CMPManager*>(&manager_stand_in), 3};
  CBaseInput* in = nullptr;
};

// Every picture of the clip reached `rec`, equal to ffmpeg's decode.
void ExpectTheClip(Recorder& rec, const Clip& c) {
  const auto pics = rec.Pictures();
  ASSERT_EQ(pics.size(), c.frames.size());
  std::string got;
  for (const Received& r : pics) got += std::string(r.bytes.begin(), r.bytes.end());
  EXPECT_TRUE(got == c.yuv) << "pictures differ from ffmpeg's";
}

// Each picture carries its own frame's stamp and number as they were offered (Para: i, 40 ms
// apart; the clip has no B pictures, so pictures come in the order of the frames).
void ExpectEachFramesRecord(Recorder& rec, const Clip& c) {
  const auto pics = rec.Pictures();
  ASSERT_EQ(pics.size(), c.frames.size());
  for (uint32_t i = 0; i < pics.size(); ++i) {
    EXPECT_EQ(pics[i].dis.nFrameNum, i) << "picture " << i;
    EXPECT_EQ(pics[i].dis.nTimeStamp, 40u * i) << "picture " << i;
  }
}

// While a stepping port's renderer is full, the decoder holds its picture and keeps the next
// frame; one more frame is refused with 0x80000007 and not taken, so that its sender keeps it and
// offers it again. Every picture of the clip comes out, equal to ffmpeg's decode.
TEST_F(Module, AFrameOfferedWhileOneWaitsIsRefusedAsFullAndTakenLater) {
  QV_REQUIRE_JUDGE(qv_testing::HaveProgram("ffmpeg"), "ffmpeg");
  StatedDecoder sd(&rec_, 6);
  ASSERT_TRUE(sd.ready);
  const Clip& c = sd.c;
  g_play_state = 5;  // stepping: the decoder does not wait for room
  {
    std::lock_guard<std::mutex> g(rec_.mu);
    rec_.full_answers = -1;
  }
  EXPECT_EQ(sd.Offer(0), MP_E_LIST_FULL) << "decoded, its picture held";
  EXPECT_EQ(sd.Offer(1), MP_E_LIST_FULL) << "kept";
  const int refused = sd.Offer(2);
  EXPECT_EQ(refused, MP_E_BUF_FULL) << "one frame waits already";
  EXPECT_TRUE(rec_.Pictures().empty());
  g_play_state = 2;
  {
    std::lock_guard<std::mutex> g(rec_.mu);
    rec_.full_answers = 0;
  }
  EXPECT_EQ(sd.dec.PushDecoder(0), MP_NOERROR);
  EXPECT_EQ(rec_.Pictures().size(), 2u) << "the held picture and the kept frame's";
  for (uint32_t i = refused == MP_E_BUF_FULL ? 2 : 3; i < c.frames.size(); ++i) {
    EXPECT_EQ(sd.Offer(i), MP_NOERROR) << i;
  }
  sd.dec.PushRemainData(0);
  sd.dec.Close();
  ExpectTheClip(rec_, c);
}

// On a paused port whose renderer keeps every picture it queued, offers the frames as the
// splitter does: a frame kept ("full") is not offered again, one refused with 0x80000007 is, after
// a push. `next` ends at the refused one. A wait for a buffer would not return: the offers run on
// a thread of their own, under a deadline.
void OfferWhilePaused(StatedDecoder& sd, Recorder* rec, uint32_t* next, std::vector<int>* answers) {
  g_play_state = 3;
  rec->keep_buffers = true;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (*next < sd.c.frames.size()) {
      answers->push_back(sd.Offer(*next));
      if (answers->back() == MP_E_BUF_FULL) break;
      ++*next;
    }
    done = true;
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!done) {
    ADD_FAILURE() << "the decoder waits for a picture buffer while the port is paused";
    fflush(stdout);
    std::_Exit(1);
  }
  reader.join();
}

// Offers the clip to the end and closes the decoder; with `pause`, first while paused with every
// picture buffer kept (OfferWhilePaused), then playing on once the buffers are back.
void PlayTheClip(StatedDecoder& sd, Recorder* rec, bool pause) {
  uint32_t next = 0;
  if (pause) {
    std::vector<int> answers;
    OfferWhilePaused(sd, rec, &next, &answers);
    EXPECT_EQ(answers.back(), MP_E_BUF_FULL) << "the pool never ran out";
    g_play_state = 2;
    rec->keep_buffers = false;
    rec->ReturnKeptBuffers();
    EXPECT_EQ(sd.dec.PushDecoder(0), MP_NOERROR);
  }
  for (uint32_t i = next; i < sd.c.frames.size(); ++i) EXPECT_EQ(sd.Offer(i), MP_NOERROR) << i;
  sd.dec.PushRemainData(0);
  sd.dec.Close();
}

// ffprobe's display order of the clip's frames as stamps 40 ms apart, by frame in decoding order
// (each shown frame's packet is found by its byte offset in the stream), and which are B pictures.
bool DisplayStamps(const StatedDecoder& sd, std::vector<uint32_t>* stamps,
                   std::vector<bool>* b_types = nullptr) {
  const auto r = qv_testing::RunShell(
      "ffprobe -v error -show_frames -show_entries frame=pkt_pos,pict_type "
      "-of csv=p=0 -f " +
      std::string(sd.Format()) + " '" + sd.Es() + "'");
  if (r.status != 0) return false;
  std::vector<size_t> offsets;
  size_t at = 0;
  for (const Frame& f : sd.c.frames) offsets.push_back(at), at += f.data.size();
  stamps->assign(offsets.size(), UINT32_MAX);
  std::vector<bool> b(offsets.size(), false);
  std::istringstream lines(r.out);
  uint32_t shown = 0;
  for (std::string line; std::getline(lines, line);) {
    // Side data (libx265's SEI) comes on lines of its own.
    if (line.empty() || line[0] < '0' || line[0] > '9') continue;
    const size_t pos = std::stoul(line);
    auto it = std::find(offsets.begin(), offsets.end(), pos);
    // ffmpeg's H.265 parser leaves the first zero of a four-byte start code to the packet before.
    if (it == offsets.end() && sd.hevc) it = std::find(offsets.begin(), offsets.end(), pos - 1);
    if (it == offsets.end()) return false;
    (*stamps)[it - offsets.begin()] = 40 * shown++;
    b[it - offsets.begin()] = line.find(",B") != std::string::npos;
  }
  if (b_types != nullptr) *b_types = b;
  return shown == offsets.size();
}

// As below, with B pictures: the decoder keeps pictures to put them in order, and takes them out
// when it needs their buffers. The frame that then finds no buffer goes in again once the port
// plays, with its own record: each picture carries the stamp of its frame (ffprobe's order).
TEST_F(Module, AFrameGivenBackWhilePausedGoesInAgainWithItsOwnRecord) {
  QV_REQUIRE_JUDGE(qv_testing::HaveProgram("ffmpeg"), "ffmpeg");
  QV_REQUIRE_JUDGE(qv_testing::HaveProgram("ffprobe"), "ffprobe");
  StatedDecoder sd(&rec_, 40, ":bframes=3:b-adapt=0:b-pyramid=none");
  ASSERT_TRUE(sd.ready);
  ASSERT_TRUE(DisplayStamps(sd, &sd.stamps));
  const Clip& c = sd.c;
  PlayTheClip(sd, &rec_, true);
  const auto pics = rec_.Pictures();
  ASSERT_EQ(pics.size(), c.frames.size());
  for (uint32_t j = 0; j < pics.size(); ++j) {
    EXPECT_EQ(pics[j].dis.nTimeStamp, 40u * j) << "picture " << j;
    EXPECT_EQ(pics[j].dis.nWidth, 160u) << "picture " << j;
  }
}

// Each picture of a B-picture clip equals ffmpeg's in its place (display order), whether the port
// plays straight through or is paused with the renderer keeping every buffer and then resumed, on
// one decode thread, the automatic count or up to 8; with B frames typed as P in their records (a
// stream that says nothing) and as B (a demuxer's); H.264 and H.265 pyramids. The H.264 decoder
// leaves non-reference B pictures unfiltered (a speed choice), so ffmpeg skips the loop filter
// there too; the H.265 decoder filters every picture.
TEST_F(Module, BPicturesEqualFfmpegsInDisplayOrderThroughPlayAndAPause) {
  QV_REQUIRE_JUDGE(qv_testing::HaveProgram("ffmpeg"), "ffmpeg");
  QV_REQUIRE_JUDGE(qv_testing::HaveProgram("ffprobe"), "ffprobe");
  struct Case {
    const char* x264;
    bool pause;
    int threads;        // 0: the automatic count
    bool b_typed;       // B frames' records say B, as a demuxer's do
    bool hevc = false;  // libx265 with these parameters (a pyramid by default) instead of x264
  } cases[] = {
      {":bframes=2", false, 1, false},
      {":bframes=2", false, 0, false},
      {":bframes=2", false, 4, false},
      {":bframes=2", true, 1, false},
      {":bframes=2", true, 0, false},
      {":bframes=2", true, 4, false},
      {":bframes=2", false, 8, false},
      {":bframes=2", true, 8, false},
      {":bframes=3:b-adapt=0:b-pyramid=none", false, 4, false},
      {":bframes=3:b-adapt=0:b-pyramid=none", true, 0, false},
      {":bframes=3:b-adapt=0:b-pyramid=none", true, 4, false},
      {":bframes=8", false, 1, false},
      {":bframes=8", true, 1, false},
      {":bframes=8", false, 0, false},
      {":bframes=8", true, 8, false},
      {":bframes=8", false, 1, true},
      {":bframes=8", true, 1, true},
      {":bframes=8", false, 8, true},
      {":bframes=8", true, 8, true},
      {":bframes=3:b-adapt=0:b-pyramid=none", true, 4, true},
      {":bframes=8", false, 1, false, true},
      {":bframes=8", true, 1, false, true},
      {":bframes=8", false, 4, false, true},
      {":bframes=8", true, 4, false, true},
      {":bframes=8", false, 1, true, true},
      {":bframes=8", true, 1, true, true},
      {":bframes=8", false, 4, true, true},
      {":bframes=8", true, 4, true, true},
      {":bframes=8", false, 8, true, true},
      {":bframes=8", true, 8, true, true},
      {":bframes=8", false, 0, true, true},
      {":bframes=8", true, 0, true, true},
      {":bframes=8", false, 8, false, true},
      {":bframes=8", true, 8, false, true},
      {":bframes=16:b-adapt=0", true, 1, true, true},
      {":bframes=16:b-adapt=0", false, 4, false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.x264) + (k.pause ? " paused" : " played") + " threads " +
                 std::to_string(k.threads) + (k.b_typed ? " B typed" : "") +
                 (k.hevc ? " H.265" : ""));
    g_play_state = 2;
    Recorder rec;
    StatedDecoder sd(&rec, 40, k.x264, k.hevc);
    ASSERT_TRUE(sd.ready);
    std::vector<bool> b_types;
    ASSERT_TRUE(DisplayStamps(sd, &sd.stamps, &b_types));
    if (k.b_typed) sd.b_types = b_types;
    const std::string yuv = sd.dir.File("noref.yuv");
    ASSERT_EQ(qv_testing::RunShell(std::string("ffmpeg -nostdin -v error -y -skip_loop_filter ") +
                                   (k.hevc ? "none" : "noref") + " -i '" + sd.Es() +
                                   "' -f rawvideo -pix_fmt yuv420p '" + yuv + "'")
                  .status,
              0);
    const std::string want = qv_testing::ReadFile(yuv);
    const Clip& c = sd.c;
    if (k.threads != 0) {
      ASSERT_EQ(sd.dec.SetDecodeThreadNumber(k.threads), MP_NOERROR);
    }
    PlayTheClip(sd, &rec, k.pause);
    const auto pics = rec.Pictures();
    ASSERT_EQ(pics.size(), c.frames.size());
    const size_t size = want.size() / c.frames.size();
    std::string differ;
    for (size_t j = 0; j < pics.size(); ++j) {
      const std::string got(pics[j].bytes.begin(), pics[j].bytes.end());
      if (got != want.substr(j * size, size)) differ += " " + std::to_string(j);
      EXPECT_EQ(pics[j].dis.nTimeStamp, 40u * j) << "picture " << j;
    }
    EXPECT_EQ(differ, "") << "pictures (in display order) that differ from ffmpeg's";
  }
}

// A paused port whose renderer keeps every picture it queued in the decoder's pool: once the pool
// is out, the decoder gives the frame back as "full, come back" rather than wait for a buffer
// (which holds the read step, and the locks it keeps, until the port plays again), and takes it
// again when pushed after playing on. Every picture of the clip comes out, equal to ffmpeg's.
TEST_F(Module, APausedPortWithEveryPictureBufferQueuedGetsFullAndLosesNoFrame) {
  QV_REQUIRE_JUDGE(qv_testing::HaveProgram("ffmpeg"), "ffmpeg");
  StatedDecoder sd(&rec_, 40);
  ASSERT_TRUE(sd.ready);
  const Clip& c = sd.c;
  uint32_t next = 0;
  std::vector<int> answers;
  OfferWhilePaused(sd, &rec_, &next, &answers);
  ASSERT_GE(answers.size(), 3u);
  ASSERT_EQ(answers.back(), MP_E_BUF_FULL) << "the pool never ran out";
  // The frame that found no buffer is given back as "full"; the next is kept, the one after
  // refused.
  const std::vector<int> tail(answers.end() - 3, answers.end());
  EXPECT_EQ(tail, (std::vector<int>{MP_E_LIST_FULL, MP_E_LIST_FULL, MP_E_BUF_FULL}));
  const size_t queued = rec_.Pictures().size();
  EXPECT_LT(queued, c.frames.size());
  g_play_state = 2;
  rec_.keep_buffers = false;
  rec_.ReturnKeptBuffers();
  EXPECT_EQ(sd.dec.PushDecoder(0), MP_NOERROR);
  EXPECT_GT(rec_.Pictures().size(), queued);
  for (uint32_t i = next; i < c.frames.size(); ++i) EXPECT_EQ(sd.Offer(i), MP_NOERROR) << i;
  sd.dec.PushRemainData(0);
  sd.dec.Close();
  ExpectTheClip(rec_, c);
  // The frame given back went in again with its own record, not that of a picture taken out
  // meanwhile.
  ExpectEachFramesRecord(rec_, c);
}

// A take-over from the hardware proxy waits for the pictures the display queued only while the
// display shows them: a paused or stepping one gives none back, and the wait would keep the read
// step (and the splitter's demux lock its caller holds) to its end.
std::atomic<int> g_hand_backs{0};
void HandBackNever(IDecoder*) {
  // A display that gives nothing back: the wait runs to its limit.
  ++g_hand_backs;
  std::this_thread::sleep_for(std::chrono::seconds(3));
}

TEST_F(Module, ATakeOverWhileTheDisplayHoldsDoesNotWaitForItsPictures) {
  QV_REQUIRE_JUDGE(qv_testing::HaveProgram("ffmpeg"), "ffmpeg");
  SetHardwareDecoderFactory(MakeFake);
  SetHardwareHandBack(HandBackNever);
  struct Case {
    int state;
    int hand_backs;
  } cases[] = {{MP_STATE_PLAYING, 1}, {MP_STATE_PAUSED, 0}, {MP_STATE_STEP_FORWARD, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE("play state " + std::to_string(k.state));
    g_play_state = k.state;
    g_hand_backs = 0;
    Recorder rec;
    StatedDecoder sd(&rec, 4);
    ASSERT_TRUE(sd.ready);
    sd.dec.SetDecodeEngine(1);
    g_fake_fallback_at = 2;  // software is asked for during the second frame
    sd.Offer(0);
    sd.Offer(1);
    ASSERT_EQ(DecoderGetDecoderType(&sd.dec, 0), 1);
    const auto start = std::chrono::steady_clock::now();
    sd.Offer(2);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(DecoderGetDecoderType(&sd.dec, 0), 0) << "software took over";
    EXPECT_EQ(g_hand_backs.load(), k.hand_backs);
    if (k.hand_backs == 0) {
      EXPECT_LT(took, std::chrono::milliseconds(1500)) << "the take-over waited";
    }
    EXPECT_EQ(rec.Pictures().size(), 3u) << "the re-fed frames and the third";
  }
  g_play_state = MP_STATE_PLAYING;
}

// The engines a module tells its manager, in order.
std::vector<uint32_t> g_told_engines;
int TellEngine(CMPManager*, uint32_t engine) {
  g_told_engines.push_back(engine);
  return MP_NOERROR;
}

// The manager hears which engine decodes once a proxy is made for it: hardware, then software
// after a fall-back; software at once where hardware was asked for but cannot serve.
TEST_F(Module, TheManagerIsToldTheEngineInUse) {
  SetHardwareDecoderFactory(MakeFake);
  MPManagerCalls calls{};
  calls.NoteDecodeEngine = TellEngine;
  MPSetManagerCalls(&calls);
  int manager_stand_in = 0;
  struct Case {
    uint32_t codec;
    int fallback_at;  // the fake proxy's frame that asks for software
    std::vector<uint32_t> told;
  } cases[] = {
      {0x100, 0, {1}},
      {0x100, 2, {1, 0}},
      {3, 0, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec);
    g_told_engines.clear();
    g_fake_fallback_at = c.fallback_at;
    CDecoder dec(reinterpret_cast<CMPManager*>(&manager_stand_in), 3);
    dec.SetDecodeEngine(1);
    uint8_t frame[64] = {0, 0, 0, 1, 0x65};
    for (uint32_t i = 0; i < 4; ++i) {
      VIDEO_DEC_PARA p = Para(i == 0, i, 320, 240);
      DecoderGetProxy(&dec, c.codec, 0, &p);
      if (IDecoder* proxy = DecoderProxy(&dec, 0); dynamic_cast<FakeHardware*>(proxy) != nullptr) {
        proxy->DecodeFrame(frame, sizeof frame, &p);
      }
    }
    EXPECT_EQ(g_told_engines, c.told);
    EXPECT_EQ(dec.impl()->engine, c.told.back());
  }
  g_fake_fallback_at = 0;
  MPSetManagerCalls(nullptr);
}

struct Heard {
  std::vector<_MP_FRAME_INFO_> blocks;
};
void OnDecoded(void*, _MP_FRAME_INFO_* info, void* user, int) {
  static_cast<Heard*>(user)->blocks.push_back(*info);
}

TEST_F(Module, AudioBlocksAreDescribedAndSentAsTheRulesSay) {
  Heard heard;
  dec_.RegisterDecodeCB(OnDecoded, &heard, 1);
  std::vector<uint8_t> alaw(160, 0xD5);
  AUDIO_DEC_PARA a = {1, 16, 0, 0, 80, 20};
  ASSERT_EQ(Feed(1, 0x7111, alaw.data(), 160, &a), MP_NOERROR);
  ASSERT_EQ(rec_.got[1].size(), 1u);
  const MP_WAVE_FORMAT& w = rec_.got[1][0].wave;
  EXPECT_EQ(w.wFormatTag, 1);
  EXPECT_EQ(w.nSamplesPerSec, 8000u);
  EXPECT_EQ(w.nChannels, 1);
  EXPECT_EQ(w.wBitsPerSample, 16);
  EXPECT_EQ(w.nBlockAlign, 2);
  EXPECT_EQ(w.nAvgBytesPerSec, 16000u);
  EXPECT_EQ(w.nTimeStamp, 80u);
  EXPECT_EQ(rec_.got[1][0].bytes.size(), 320u);
  uint32_t ms = 0;
  EXPECT_EQ(dec_.GetTimePerFrame(&ms, 1), MP_NOERROR);
  EXPECT_EQ(ms, 20u) << "320 bytes x 500 / 8000";
  ASSERT_EQ(heard.blocks.size(), 1u);
  EXPECT_EQ(heard.blocks[0].nKind, 101u);
  EXPECT_EQ(heard.blocks[0].nFrameNum, 0xFFFFFFFFu);
  // Too long a frame: refused, nothing out.
  std::vector<uint8_t> big(8193, 0xD5);
  EXPECT_EQ(Feed(1, 0x7111, big.data(), 8193, &a), MP_E_DECODE);
  EXPECT_EQ(rec_.got[1].size(), 1u);
  EXPECT_EQ(heard.blocks.size(), 1u);
  // Full renderer: 0x8000000F, then a call without data sends the same block.
  {
    std::lock_guard<std::mutex> g(rec_.mu);
    rec_.full_answers = 1;
  }
  std::vector<uint8_t> other(160, 0x55);
  EXPECT_EQ(Feed(1, 0x7111, other.data(), 160, &a), MP_E_LIST_FULL_EX);
  EXPECT_EQ(dec_.PushDecoder(1), MP_NOERROR);
  ASSERT_EQ(rec_.got[1].size(), 2u);
  EXPECT_EQ(rec_.got[1][1].bytes,
            std::vector<uint8_t>(heard.blocks.back().pData, heard.blocks.back().pData + 320));
  // Bit 0x80: the callback sees the block, the renderer none.
  dec_.SetDecodeType(11, 1);
  EXPECT_EQ(Feed(1, 0x7111, alaw.data(), 160, &a), MP_NOERROR);
  EXPECT_EQ(rec_.got[1].size(), 2u);
  EXPECT_EQ(heard.blocks.size(), 3u);
  // Decode type 5 drops audio altogether.
  dec_.SetDecodeType(5, 1);
  EXPECT_EQ(Feed(1, 0x7111, alaw.data(), 160, &a), MP_NOERROR);
  EXPECT_EQ(heard.blocks.size(), 3u);
}

TEST_F(Module, AacStereoTakesTheDecodersRateAndChannels) {
  QV_REQUIRE_JUDGE(qv_testing::HaveProgram("ffmpeg"), "ffmpeg");
  qv_testing::ScratchDir dir;
  const std::string adts = dir.File("a.aac");
  ASSERT_EQ(qv_testing::RunShell("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:"
                                 "sample_rate=44100 -t 0.5 -ac 2 -c:a aac -f adts '" +
                                 adts + "'")
                .status,
            0);
  const std::string s = qv_testing::ReadFile(adts);
  size_t at = 0;
  int frames = 0;
  while (at + 7 <= s.size()) {
    const uint8_t* h = reinterpret_cast<const uint8_t*>(s.data() + at);
    const size_t len = ((h[3] & 3) << 11) | (h[4] << 3) | (h[5] >> 5);
    if (len < 7 || at + len > s.size()) break;
    std::vector<uint8_t> f(h, h + len);
    AUDIO_DEC_PARA a = {2, 16, 8000, 0, static_cast<uint32_t>(frames * 23), 23};
    const int r = Feed(1, 0x2001, f.data(), static_cast<uint32_t>(len), &a);
    EXPECT_TRUE(r == MP_NOERROR || r == MP_E_DECODE) << std::hex << r;
    at += len;
    ++frames;
  }
  ASSERT_FALSE(rec_.got[1].empty());
  const MP_WAVE_FORMAT& w = rec_.got[1].back().wave;
  EXPECT_EQ(w.nSamplesPerSec, 44100u) << "the decoder's rate, not the record's";
  EXPECT_EQ(w.nChannels, 2);
  EXPECT_EQ(w.wBitsPerSample, 16);
}

}  // namespace

namespace {

// Debug dumps: nothing is written while they are off; switched on, the
// decoders write their input and PCM to files of the owner alone, named by
// the port.
TEST_F(Module, DumpsOnlyWhileSwitchedOnAndPrivate) {
  qv_testing::ScratchDir dir;
  platform::SetDocumentDirectory(dir.path());
  const std::string folder = dir.path() + "/ZozoruDIV/Decode/";
  std::vector<uint8_t> alaw(160, 0xD5);
  AUDIO_DEC_PARA a = {1, 16, 0, 0, 0, 20};
  uint8_t video[64] = {0, 0, 0, 1, 0x65, 0x88};
  VIDEO_DEC_PARA v = Para(true, 0, 320, 240);
  Feed(1, 0x7111, alaw.data(), 160, &a);
  Feed(0, 0x100, video, sizeof video, &v);
  const char* names[] = {"ZozoruDIV_VideoDecoder_Video_Channel03.raw",
                         "ZozoruDIV_AudioDecoder_EncodedData_Channel03.mp4",
                         "ZozoruDIV_AudioDecoder_PCM_Channel03.pcm"};
  for (const char* n : names) {
    struct stat st;
    EXPECT_NE(stat((folder + n).c_str(), &st), 0) << n << " written while off";
  }
  dec_.SwitchToWriteData(1, 2);
  Feed(1, 0x7111, alaw.data(), 160, &a);
  Feed(0, 0x100, video, sizeof video, &v);
  const size_t sizes[] = {sizeof video, 160, 320};
  for (int i = 0; i < 3; ++i) {
    struct stat st;
    ASSERT_EQ(stat((folder + names[i]).c_str(), &st), 0) << names[i];
    EXPECT_EQ(st.st_mode & 0777, 0600u) << names[i];
    EXPECT_EQ(static_cast<size_t>(st.st_size), sizes[i]) << names[i];
  }
  dec_.SwitchToWriteData(0, 2);
  Feed(1, 0x7111, alaw.data(), 160, &a);
  struct stat st;
  ASSERT_EQ(stat((folder + names[2]).c_str(), &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), 320u) << "nothing appended once off";
  platform::SetDocumentDirectory("");
}

}  // namespace
