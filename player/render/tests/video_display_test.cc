// The video display's frame path with a recording back end: the timing rule, the input of
// pictures, the render step, the callbacks and the return of every picture buffer.
#include "video_display.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/documents.h"
#include "zqv_decoder.h"

namespace {

class RecordingDisplay : public IDisplay {
 public:
  int InitPrivateRender() override { return 0; }
  int InitDisplay(void* w, tagVRDisplayEffect, int) override {
    window = w;
    return 0;
  }
  int DisplayFrame(DATA_NODE* node, _MP_RECT_*, _MP_RECT_*, int, int) override {
    shown.push_back(node->stRenderPara.nTimeStamp);
    last_width = node->stRenderPara.nWidth;
    last_height = node->stRenderPara.nHeight;
    last_picture.assign(node->pData, node->pData + node->nDataLength);
    return 0;
  }
  int SetRegionFlag(bool) override { return 0; }
  int SetRegionDSTFlag(bool) override { return 0; }
  int SetDecodeEngine(uint32_t) override { return 0; }
  int SetDirirOderuzObserver(DirirOderuzObserver*) override { return 0; }
  int SetRotateAngle(int) override { return 0; }
  int ReleaseDisplay() override { return 0; }
  void* window = nullptr;
  std::vector<uint32_t> shown;
  uint32_t last_width = 0, last_height = 0;
  std::vector<uint8_t> last_picture;
};

// Counts every buffer handed back, by address and flag.
class CountingDisplay : public CVideoDisplay {
 public:
  CountingDisplay() : CVideoDisplay(nullptr, 0, nullptr, 0) {
    SetBackEndFactory([this](int, _VIDEO_ENGINE_) {
      auto* d = new RecordingDisplay();
      made.push_back(d);
      return d;
    });
  }
  void ReturnDecodedFrame(void*, uint8_t* buffer, int flag) override {
    returned.push_back(buffer);
    flags.push_back(flag);
  }
  std::vector<uint8_t*> returned;
  std::vector<int> flags;
  std::vector<RecordingDisplay*> made;  // owned by the display
};

VIDEO_DIS Record(uint32_t stamp, uint32_t frame, float rate = 25.0f) {
  VIDEO_DIS r{};
  r.nDataKind = 3;
  r.nWidth = 16;
  r.nHeight = 16;
  r.nTimeStamp = stamp;
  r.nFrameNum = frame;
  r.fFrameRate = rate;
  return r;
}

uint8_t g_pictures[2000][8];
uint8_t* Pic(int i) { return g_pictures[i]; }

// ---- the timing rule ----

struct Clock {
  VideoTimingState state;
  long long ticks = 0;
  // One tick of the display timer on the head picture; shows it on 1.
  int Tick(uint32_t stamp, uint32_t frame, uint32_t interval, int speed, bool reverse = false) {
    ++ticks;
    const int r = VideoTimingRule(&state, stamp, frame, &ticks, interval, speed, reverse);
    if (r == 1) state.last_stamp = stamp, state.last_frame = frame;
    return r;
  }
};

TEST(VideoTiming, TwentyFiveFpsOnAFortyMsTimerShowsOneEachTick) {
  for (bool reverse : {false, true}) {
    Clock c;
    const int step = reverse ? -1 : 1;
    for (int i = 0; i < 50; ++i) {
      const uint32_t frame = 1000 + step * i;
      EXPECT_EQ(c.Tick(40000 + step * 40 * i, frame, 40, 1, reverse), 1) << i << reverse;
    }
  }
}

TEST(VideoTiming, JumpsRebaseOrKeepTheClock) {
  for (bool reverse : {false, true}) {
    const int s = reverse ? -1 : 1;
    Clock c;
    c.Tick(100000, 500, 40, 1, reverse);
    c.Tick(100000 + s * 40, 500 + s, 40, 1, reverse);
    // 5,000 ms: a discontinuity, shown at once and the clock rebased.
    EXPECT_EQ(c.Tick(100000 + s * 5040, 500 + 2 * s, 40, 1, reverse), 1);
    EXPECT_EQ(c.ticks, 0);
    EXPECT_EQ(c.state.base_stamp, 100000u + s * 5040);
    // 1,900 ms (within 500 of 2,000): the clock is kept and the picture waits its time.
    const uint32_t next = 100000 + s * (5040 + 1900);
    int waited = 0;
    while (c.Tick(next, 500 + 3 * s, 40, 1, reverse) == 0) ++waited;
    EXPECT_GE(waited, 1900 / 40 - 2) << reverse;
    EXPECT_LE(waited, 1900 / 40 + 1) << reverse;
  }
}

TEST(VideoTiming, SpeedCodesAdvanceTheMediaClock) {
  struct Case {
    int speed;
    uint32_t interval;
  } cases[] = {{2, 20}, {-2, 80}, {1, 40}, {-4, 160}, {4, 10}};
  for (const Case& k : cases) {
    for (bool reverse : {false, true}) {
      Clock c;
      const int s = reverse ? -1 : 1;
      c.Tick(50000, 10, k.interval, k.speed, reverse);
      // Every tick moves the media clock by 40 ms, so 25 fps pictures are each due on time.
      for (int i = 1; i < 30; ++i) {
        EXPECT_EQ(c.Tick(50000 + s * 40 * i, 10 + s * i, k.interval, k.speed, reverse), 1)
            << k.speed << " " << i;
      }
    }
  }
}

TEST(VideoTiming, AheadAndBehindTheClock) {
  struct Case {
    int offset;  // how far the picture is ahead of the clock at the tick
    int answer;
  } cases[] = {{30, 0}, {15, 1}, {20, 1}, {21, 0}, {-25, -1}, {-20, 1}, {0, 1}};
  for (const Case& k : cases) {
    for (bool reverse : {false, true}) {
      Clock c;
      const int s = reverse ? -1 : 1;
      c.Tick(10000, 7, 40, 1, reverse);  // base 10000 at tick 0
      // At tick 1 the clock is at base + 40; the picture is `offset` ahead of that.
      ++c.ticks;
      const uint32_t stamp = 10000 + s * (40 + k.offset);
      EXPECT_EQ(VideoTimingRule(&c.state, stamp, 7 + s, &c.ticks, 40, 1, reverse), k.answer)
          << k.offset << " " << reverse;
    }
  }
}

TEST(VideoTiming, OutOfOrderOrNotConsecutiveRebases) {
  Clock c;
  c.Tick(1000, 1, 40, 1);
  c.ticks = 9;
  EXPECT_EQ(VideoTimingRule(&c.state, 900, 2, &c.ticks, 40, 1, false), 1);  // earlier stamp
  EXPECT_EQ(c.ticks, 0);
  c.ticks = 9;
  EXPECT_EQ(VideoTimingRule(&c.state, 5000, 9, &c.ticks, 40, 1, false), 1);  // frame gap
  EXPECT_EQ(c.state.base_stamp, 5000u);
}

// ---- input ----

TEST(VideoInput, FirstGroupPictureInForwardPlayGoesBack) {
  CountingDisplay d;
  auto w = reinterpret_cast<void*>(0x1000);
  ASSERT_EQ(d.SetVideoWindow(w, 0), 0);
  VIDEO_DIS r0 = Record(0, 0);
  r0.nFlags = 4;
  EXPECT_EQ(d.InputData(Pic(0), 8, &r0), 0);
  EXPECT_EQ(d.returned, std::vector<uint8_t*>{Pic(0)});
  VIDEO_DIS r1 = Record(40, 1);
  r1.nFlags = 4;
  EXPECT_EQ(d.InputData(Pic(1), 8, &r1), 0);
  EXPECT_EQ(d.RenderData(0), 0);
  ASSERT_EQ(d.made.size(), 1u);
  EXPECT_EQ(d.made[0]->shown, std::vector<uint32_t>{40});
  EXPECT_EQ(d.InputData(Pic(2), 8, nullptr), MP_E_PARAMETER);
}

TEST(VideoInput, OnePictureListInStreamModes) {
  for (int mode : {0, 1}) {
    CountingDisplay d;
    d.SetStreamMode(mode);
    d.SetBufferValue(MP_BUFFER_VIDEO_DISPLAY, 1);
    VIDEO_DIS a = Record(0, 0), b = Record(40, 1);
    ASSERT_EQ(d.InputData(Pic(0), 8, &a), 0);
    const int r = d.InputData(Pic(1), 8, &b);
    if (mode == 0) {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(d.returned, std::vector<uint8_t*>{Pic(1)});  // the newest is dropped
    } else {
      EXPECT_EQ(r, MP_E_BUF_FULL);
      EXPECT_TRUE(d.returned.empty());
    }
  }
  CountingDisplay d;
  EXPECT_EQ(d.SetBufferValue(3, 6), MP_E_PARAMETER);
  uint32_t v = 0;
  EXPECT_EQ(d.GetBufferValue(MP_BUFFER_VIDEO_DISPLAY, &v), MP_E_ORDER);  // no list yet
  for (uint32_t in : {15u, 1u, 7u}) {
    CountingDisplay e;
    e.SetBufferValue(MP_BUFFER_VIDEO_DISPLAY, in);
    VIDEO_DIS a = Record(0, 0);
    e.InputData(Pic(0), 8, &a);
    ASSERT_EQ(e.GetBufferValue(MP_BUFFER_VIDEO_DISPLAY, &v), 0);
    EXPECT_EQ(v, in == 7 ? 6u : in);
    ASSERT_EQ(e.GetBufferValue(MP_BUFFER_VIDEO_WAITING, &v), 0);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(e.GetBufferValue(MP_BUFFER_VIDEO_WAITING, nullptr), MP_E_PARAMETER);
  }
}

TEST(VideoInput, BackPlayListSizeByPictureLength) {
  struct Case {
    uint32_t length;
    uint32_t capacity;
  } cases[] = {{1843200, 25}, {1843199, 100}, {152065, 100}, {152064, 400}, {100, 400}};
  std::vector<uint8_t> big(1843200);
  for (const Case& c : cases) {
    CountingDisplay d;
    d.NotifyUseBacSample(1);
    VIDEO_DIS r = Record(0, 0);
    ASSERT_EQ(d.InputData(big.data(), c.length, &r), 0);
    EXPECT_EQ(d.back_list_capacity(), c.capacity) << c.length;
  }
}

TEST(VideoInput, KeyFrameReversesTheGroupNewestFirst) {
  CountingDisplay d;
  d.SetVideoWindow(reinterpret_cast<void*>(0x1000), 0);
  d.NotifyUseBacSample(1);
  // Group 1: frames 0..4, key frame first; the next key frame reverses it.
  for (int i = 0; i < 5; ++i) {
    VIDEO_DIS r = Record(40 * i, i);
    r.bKeyFrame = i == 0;
    ASSERT_EQ(d.InputData(Pic(i), 8, &r), 0);
  }
  VIDEO_DIS k = Record(200, 5);
  k.bKeyFrame = 1;
  ASSERT_EQ(d.InputData(Pic(5), 8, &k), 0);
  std::vector<uint32_t> order;
  while (d.GetOneFrameNeedDisplay() != 0) {
    ASSERT_EQ(d.RenderData(0), 0);
  }
  ASSERT_FALSE(d.made.empty());
  EXPECT_EQ(d.made[0]->shown, (std::vector<uint32_t>{160, 120, 80, 40, 0}));
}

TEST(VideoInput, FullBackPlayListDropsHalfAndThins) {
  CountingDisplay d;
  d.NotifyUseBacSample(1);
  d.SetBufferValue(MP_BUFFER_VIDEO_DISPLAY, 1);
  VIDEO_DIS first = Record(0, 0);
  first.bKeyFrame = 1;
  std::vector<uint8_t> big(1843200);
  ASSERT_EQ(d.InputData(big.data(), 1843200, &first), 0);  // a 25-picture list
  ASSERT_EQ(d.back_list_capacity(), 25u);
  // No key frame comes: the group grows until the list is full, then half is dropped.
  int refused = 0;
  for (int i = 1; i < 200 && d.thinning_exponent() == 0; ++i) {
    VIDEO_DIS r = Record(40 * i, i);
    if (d.InputData(Pic(i), 8, &r) != 0) ++refused;
  }
  EXPECT_GE(d.thinning_exponent(), 1);
  // Thinned: odd frame numbers go straight back.
  const size_t before = d.returned.size();
  VIDEO_DIS odd = Record(40 * 301, 301);
  EXPECT_EQ(d.InputData(Pic(301), 8, &odd), 0);
  EXPECT_EQ(d.returned.size(), before + 1);
  EXPECT_EQ(d.returned.back(), Pic(301));
}

TEST(VideoInput, EndOfStreamMarkerForgetsEverything) {
  CountingDisplay d;
  d.SetVideoWindow(reinterpret_cast<void*>(0x1000), 0);
  for (int i = 0; i < 3; ++i) {
    VIDEO_DIS r = Record(40 * i, i);
    ASSERT_EQ(d.InputData(Pic(i), 8, &r), 0);
  }
  ASSERT_EQ(d.RenderData(0), 0);  // picture 0 on the screen, kept
  EXPECT_EQ(d.InputData(nullptr, 0, nullptr), 0);
  uint32_t waiting = 9, spare = 0;
  ASSERT_EQ(d.GetNodeCount(&waiting, &spare), 0);
  EXPECT_EQ(waiting, 0u);
  EXPECT_EQ(d.frame_interval(), 0u);
  // The kept picture is forgotten: the next one shown does not hand it back.
  VIDEO_DIS r = Record(400, 10);
  ASSERT_EQ(d.InputData(Pic(10), 8, &r), 0);
  ASSERT_EQ(d.RenderData(0), 0);
  EXPECT_EQ(std::count(d.returned.begin(), d.returned.end(), Pic(0)), 0);
}

// ---- the render step ----

TEST(VideoRender, NoWindowNoCallbacksConsumesWithoutDrawing) {
  CountingDisplay d;
  VIDEO_DIS r = Record(0, 0);
  ASSERT_EQ(d.InputData(Pic(0), 8, &r), 0);
  EXPECT_EQ(d.RenderData(0), 0);
  EXPECT_TRUE(d.made.empty());
  EXPECT_EQ(d.returned, std::vector<uint8_t*>{Pic(0)});
  EXPECT_EQ(d.GetOneFrameNeedDisplay(), 0);
  EXPECT_EQ(d.RenderData(6), MP_E_NO_PROXY);
  CountingDisplay e;
  EXPECT_EQ(e.RenderData(0), MP_E_NO_PROXY);  // no list
}

struct CallbackLog {
  std::vector<_MP_FRAME_INFO_> frames;
  std::vector<std::vector<uint8_t>> pictures;  // what each display callback read
  std::vector<int> regions;
  std::vector<uint32_t> intervals;
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  std::vector<RTRenderFrameInfo> rates;
};

void OnDisplay(void*, _MP_FRAME_INFO_* info, void* user, int region) {
  static_cast<CallbackLog*>(user)->frames.push_back(*info);
  static_cast<CallbackLog*>(user)->pictures.emplace_back(
      info->pData, info->pData != nullptr ? info->pData + info->nDataLength : nullptr);
  static_cast<CallbackLog*>(user)->regions.push_back(region);
}
void OnInnerRate(void*, void* user, int, uint32_t interval) {
  static_cast<CallbackLog*>(user)->intervals.push_back(interval);
}
void OnDimension(void*, uint32_t w, uint32_t h, void* user) {
  static_cast<CallbackLog*>(user)->sizes.push_back({w, h});
}
void OnRate(void*, RTRenderFrameInfo* info, void* user) {
  static_cast<CallbackLog*>(user)->rates.push_back(*info);
}

TEST(VideoRender, DisplayCallbackGetsTheFrameRecord) {
  CountingDisplay d;
  CallbackLog log;
  ASSERT_EQ(d.RegisterDisplayCB(OnDisplay, &log, 0), 0);
  EXPECT_EQ(d.RegisterDisplayCB(OnDisplay, &log, 6), MP_E_PARAMETER);
  d.RegisterVideoDimensionCB(OnDimension, &log, 0);
  VIDEO_DIS r = Record(80, 2, 20.0f);
  r.nWidth = 32;
  r.nHeight = 18;
  const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  memcpy(Pic(0), bytes, sizeof bytes);
  ASSERT_EQ(d.InputData(Pic(0), 8, &r), 0);
  ASSERT_EQ(d.RenderData(0), 0);
  ASSERT_EQ(log.frames.size(), 1u);
  const _MP_FRAME_INFO_& f = log.frames[0];
  EXPECT_EQ(f.nKind, 3u);
  EXPECT_EQ(f.nFrameNum, 2u);
  EXPECT_EQ(f.nTimeStamp, 80u);
  EXPECT_EQ(f.nFrameInterval, 50u);
  EXPECT_EQ(f.nWidth, 32u);
  EXPECT_EQ(f.nHeight, 18u);
  EXPECT_EQ(f.nDataLength, 8u);
  EXPECT_EQ(log.pictures[0], std::vector<uint8_t>(bytes, bytes + 8));
  EXPECT_EQ(log.sizes, (std::vector<std::pair<uint32_t, uint32_t>>{{32, 18}}));
  uint32_t key = 0;
  ASSERT_EQ(d.GetLastKeyTimeStamp(&key), 0);
  EXPECT_EQ(key, 80u);  // the first picture when no key frame is known
  EXPECT_EQ(d.GetLastKeyTimeStamp(nullptr), MP_E_PARAMETER);
  memset(Pic(0), 0, 8);
}

// What the callbacks of one render step found: whether another thread got through the
// display's locks while they ran (a callback may call the player, which another thread may hold
// while it waits for the display), and how many pictures were drawn by then.
struct LockProbe {
  CountingDisplay* d = nullptr;
  std::vector<std::string> calls;
  std::vector<bool> passed;
  std::vector<size_t> drawn;
  std::vector<std::thread> threads;  // joined once the step is over

  void Probe(const char* call) {
    calls.push_back(call);
    drawn.push_back(d->made.empty() ? 0 : d->made[0]->shown.size());
    std::promise<void> through;
    std::future<void> done = through.get_future();
    threads.emplace_back([this, through = std::move(through)]() mutable {
      _MP_FRAME_INFO_ info{};
      d->GetCurrentFrameInfo(&info);                       // the render and data locks
      d->RegisterDisplayCB(OnDisplay, this, 0);            // the display lock
      d->RegisterVideoDimensionCB(OnDimension, this, 0);   // the callback lock
      d->RegisterRealTimeRenderFrameRateCB(OnRate, this);  // the rate lock
      through.set_value();
    });
    // Generous: when it fails, the thread gets through once the step has let go.
    passed.push_back(done.wait_for(std::chrono::seconds(20)) == std::future_status::ready);
  }
  static void OnDisplay(void*, _MP_FRAME_INFO_*, void* user, int) {
    static_cast<LockProbe*>(user)->Probe("display");
  }
  static void OnDimension(void*, uint32_t, uint32_t, void* user) {
    static_cast<LockProbe*>(user)->Probe("dimension");
  }
  static void OnRate(void*, RTRenderFrameInfo*, void* user) {
    static_cast<LockProbe*>(user)->Probe("rate");
  }
};

double g_fake_elapsed = 0;
double FakeTimeUse(const timeval&) { return g_fake_elapsed; }

TEST(VideoRender, CallbacksRunOutsideTheLocksAndThePictureIsDrawnAfterItsDisplayCallback) {
  CountingDisplay d;
  d.SetTimeUseForTest(&FakeTimeUse);
  g_fake_elapsed = 2000;  // every draw reports its rate
  d.SetVideoWindow(reinterpret_cast<void*>(0x1000), 0);
  LockProbe probe;
  probe.d = &d;
  ASSERT_EQ(d.RegisterDisplayCB(LockProbe::OnDisplay, &probe, 0), 0);
  ASSERT_EQ(d.RegisterVideoDimensionCB(LockProbe::OnDimension, &probe, 0), 0);
  ASSERT_EQ(d.RegisterRealTimeRenderFrameRateCB(LockProbe::OnRate, &probe), 0);
  VIDEO_DIS r = Record(40, 1);
  ASSERT_EQ(d.InputData(Pic(0), 8, &r), 0);
  ASSERT_EQ(d.RenderData(0), 0);
  for (std::thread& t : probe.threads) t.join();
  g_fake_elapsed = 0;
  EXPECT_EQ(probe.calls, (std::vector<std::string>{"display", "dimension", "rate"}));
  EXPECT_EQ(probe.passed, (std::vector<bool>{true, true, true})) << "a callback under a lock";
  // The display callback comes before the view draws its picture, the others after.
  EXPECT_EQ(probe.drawn, (std::vector<size_t>{0, 1, 1}));
  ASSERT_EQ(d.made.size(), 1u);
  EXPECT_EQ(d.made[0]->shown, std::vector<uint32_t>{40});
}

TEST(VideoRender, ExpectedFrameRateDrawsEverySecondPicture) {
  CountingDisplay d;
  d.SetVideoWindow(reinterpret_cast<void*>(0x1000), 0);
  EXPECT_EQ(d.SetExpectedFrameRate(0.5f, 1), MP_E_PARAMETER);
  EXPECT_EQ(d.SetExpectedFrameRate(1000, 1), MP_E_PARAMETER);
  ASSERT_EQ(d.SetExpectedFrameRate(10, 1), 0);
  for (int i = 0; i < 25; ++i) {
    VIDEO_DIS r = Record(40 * i, i, 25.0f);
    ASSERT_EQ(d.InputData(Pic(i), 8, &r), 0);
    ASSERT_EQ(d.RenderData(0), 0);
  }
  ASSERT_EQ(d.made.size(), 1u);
  EXPECT_GE(d.made[0]->shown.size(), 12u);
  EXPECT_LE(d.made[0]->shown.size(), 13u);
}

TEST(VideoRender, InnerFrameRateCallbackOnIntervalChanges) {
  CountingDisplay d;
  CallbackLog log;
  d.RegisterDisplayCB(OnDisplay, &log, 0);
  d.RegisterInnerFrameRateCB(reinterpret_cast<void*>(OnInnerRate), &log, 0);
  struct Case {
    float interval;  // of the rendered picture (its rate is 1000 / interval)
    bool fires;
  } cases[] = {{45.5f, true}, {36.5f, false}, {30.5f, true}};
  for (const Case& c : cases) {
    log.intervals.clear();
    // Queued at 25 fps: the stored interval is 40 when the other picture is rendered.
    VIDEO_DIS shown = Record(0, 0, 1000.0f / c.interval);
    ASSERT_EQ(d.InputData(Pic(0), 8, &shown), 0);
    VIDEO_DIS queued = Record(40, 1, 25.0f);
    ASSERT_EQ(d.InputData(Pic(1), 8, &queued), 0);
    ASSERT_EQ(d.frame_interval(), 40u);
    ASSERT_EQ(d.RenderData(0), 0);
    if (c.fires) {
      EXPECT_EQ(log.intervals, std::vector<uint32_t>{static_cast<uint32_t>(c.interval)});
    } else {
      EXPECT_TRUE(log.intervals.empty()) << c.interval;
    }
    d.ThrowOneFrameData();
  }
}

TEST(VideoRender, RealTimeRateReportOnceASecond) {
  CountingDisplay d;
  d.SetTimeUseForTest(&FakeTimeUse);
  d.SetVideoWindow(reinterpret_cast<void*>(0x1000), 0);
  CallbackLog log;
  d.RegisterRealTimeRenderFrameRateCB(OnRate, &log);
  int k = 0;  // pictures since the period began; each takes 40 ms of the fake clock
  for (int i = 0; i < 60; ++i) {
    g_fake_elapsed = 40.0 * k;
    const size_t reports = log.rates.size();
    VIDEO_DIS r = Record(40 * i, i, 25.0f);
    ASSERT_EQ(d.InputData(Pic(i), 8, &r), 0);
    ASSERT_EQ(d.RenderData(0), 0);
    k = log.rates.size() != reports ? 0 : k + 1;
  }
  ASSERT_EQ(log.rates.size(), 2u);
  EXPECT_EQ(log.rates[0].nFrameCount, 26u);  // the pictures shown before the second ended
  EXPECT_EQ(log.rates[0].nFrameRate, 25u);
  EXPECT_EQ(log.rates[0].nDecodeEngine, 1u);
  EXPECT_EQ(log.rates[0].nEngineKind, 4u);
  EXPECT_EQ(log.rates[0].nElapsedMs, 1040u);
}

TEST(VideoRender, ThousandPicturesNeverExhaustATenPicturePool) {
  CountingDisplay d;
  d.SetVideoWindow(reinterpret_cast<void*>(0x1000), 0);
  std::vector<uint8_t*> pool;
  for (int i = 0; i < 10; ++i) pool.push_back(Pic(1000 + i));
  std::map<uint8_t*, int> out;  // buffers the decoder has handed to the display
  size_t seen_returns = 0;
  auto collect = [&] {
    for (; seen_returns < d.returned.size(); ++seen_returns) {
      uint8_t* b = d.returned[seen_returns];
      ASSERT_EQ(out[b], 1) << "returned twice or never given";
      out[b] = 0;
      pool.push_back(b);
    }
  };
  int shown = 0;
  for (int i = 0; i < 1000; ++i) {
    collect();
    ASSERT_FALSE(pool.empty()) << "pool exhausted at picture " << i;
    uint8_t* b = pool.back();
    pool.pop_back();
    VIDEO_DIS r = Record(40 * i, i);
    int result;
    while ((result = d.InputData(b, 8, &r)) == MP_E_BUF_FULL) {
      ASSERT_EQ(d.RenderData(0), 0);
      ++shown;
      collect();
    }
    ASSERT_EQ(result, 0);
    out[b] = 1;
  }
  while (d.GetOneFrameNeedDisplay() != 0) d.RenderData(0), ++shown;
  collect();
  EXPECT_EQ(shown, 1000);
  int held = 0;
  for (auto& [b, n] : out) held += n;
  EXPECT_EQ(held, 1);  // only the picture on the screen
  EXPECT_EQ(d.made[0]->shown.size(), 1000u);
}

// A decode buffer of bw x bh whose every byte tells its plane (1 luma, 2 and 3 chroma), row
// and column, so that a shown byte names where it was taken from.
uint8_t Mark(int plane, int row, int col) {
  return static_cast<uint8_t>(plane * 64 + row * 7 + col);
}
std::vector<uint8_t> Buffer(int kind, int bw, int bh) {
  std::vector<uint8_t> b;
  for (int y = 0; y < bh; ++y)
    for (int x = 0; x < bw; ++x) b.push_back(Mark(1, y, x));
  if (kind == QV_DATA_NV12) {
    for (int y = 0; y < bh / 2; ++y)
      for (int x = 0; x < bw; ++x) b.push_back(Mark(2 + (x & 1), y, x / 2));
  } else {
    for (int p = 2; p <= 3; ++p)
      for (int y = 0; y < bh / 2; ++y)
        for (int x = 0; x < bw / 2; ++x) b.push_back(Mark(p, y, x));
  }
  return b;
}

TEST(VideoPostProcess, PaddedDecodeBuffersAreCutToTheirWindow) {
  struct Case {
    int kind, bw, bh, top, bottom, left, right;
    bool cut;  // false: shown as queued (nothing to cut, or a window the buffer cannot hold)
  } cases[] = {
      {QV_DATA_YV12, 32, 24, 0, 8, 0, 0, true},     // bottom rows only (1920 x 1088 -> 1080)
      {QV_DATA_YV12, 48, 16, 0, 0, 16, 0, true},    // rows from column 16, 8 in chroma
      {QV_DATA_YV12, 40, 28, 4, 6, 8, 2, true},     // padding on every side
      {QV_DATA_NV12, 40, 28, 4, 6, 8, 2, true},     // one plane of chroma pairs
      {QV_DATA_YV12, 32, 16, 0, 0, 0, 0, false},    // no crop values
      {QV_DATA_YV12, 32, 16, 0, 0, 20, 12, false},  // nothing left of the width
      {QV_DATA_YV12, 32, 16, 10, 8, 0, 0, false},   // more rows cut than there are
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.kind << " " << c.bw << "x" << c.bh << " t" << c.top << " b"
                                    << c.bottom << " l" << c.left << " r" << c.right);
    CountingDisplay d;
    d.SetVideoWindow(reinterpret_cast<void*>(0x1000), 0);
    CallbackLog log;
    d.RegisterDisplayCB(OnDisplay, &log, 0);
    std::vector<uint8_t> buf = Buffer(c.kind, c.bw, c.bh);
    const int w = c.cut ? c.bw - c.left - c.right : c.bw,
              h = c.cut ? c.bh - c.top - c.bottom : c.bh;
    VIDEO_DIS r = Record(0, 0);
    r.nDataKind = c.kind;
    r.nWidth = w;
    r.nHeight = h;
    QV_DIS_BUFFER_WIDTH(r) = c.bw;
    QV_DIS_BUFFER_HEIGHT(r) = c.bh;
    QV_DIS_CROP_TOP(r) = c.top;
    QV_DIS_CROP_BOTTOM(r) = c.bottom;
    QV_DIS_CROP_LEFT(r) = c.left;
    QV_DIS_CROP_RIGHT(r) = c.right;
    ASSERT_EQ(d.InputData(buf.data(), static_cast<uint32_t>(buf.size()), &r), 0);
    ASSERT_EQ(d.RenderData(0), 0);
    ASSERT_EQ(d.made.size(), 1u);
    const RecordingDisplay& v = *d.made[0];
    ASSERT_EQ(v.shown.size(), 1u);
    if (!c.cut) {
      EXPECT_EQ(v.last_picture, buf);
      EXPECT_TRUE(d.returned.empty());  // kept while on the screen
      continue;
    }
    EXPECT_EQ(v.last_width, static_cast<uint32_t>(w));
    EXPECT_EQ(v.last_height, static_cast<uint32_t>(h));
    // The decoder's buffer goes back at once: the copy is what stays on the screen.
    EXPECT_EQ(d.returned, std::vector<uint8_t*>{buf.data()});
    std::vector<uint8_t> want;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) want.push_back(Mark(1, c.top + y, c.left + x));
    if (c.kind == QV_DATA_NV12) {
      for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w; ++x)
          want.push_back(Mark(2 + (x & 1), c.top / 2 + y, c.left / 2 + x / 2));
    } else {
      for (int p = 2; p <= 3; ++p)
        for (int y = 0; y < h / 2; ++y)
          for (int x = 0; x < w / 2; ++x) want.push_back(Mark(p, c.top / 2 + y, c.left / 2 + x));
    }
    EXPECT_EQ(v.last_picture, want);
    ASSERT_EQ(log.frames.size(), 1u);
    EXPECT_EQ(log.frames[0].nWidth, static_cast<uint32_t>(w));
    EXPECT_EQ(log.frames[0].nDataLength, want.size());
    // Drawn again from the copy, though the decoder may have reused its buffer by now.
    std::fill(buf.begin(), buf.end(), 0);
    ASSERT_EQ(d.Refresh(0), 0);
    EXPECT_EQ(d.made[0]->last_picture, want);
  }
}

TEST(VideoPostProcess, ATooShortBufferIsShownUncut) {
  CountingDisplay d;
  d.SetVideoWindow(reinterpret_cast<void*>(0x1000), 0);
  std::vector<uint8_t> buf = Buffer(QV_DATA_YV12, 32, 24);
  VIDEO_DIS r = Record(0, 0);
  r.nWidth = 32;
  r.nHeight = 16;
  QV_DIS_BUFFER_WIDTH(r) = 32;
  QV_DIS_BUFFER_HEIGHT(r) = 24;
  QV_DIS_CROP_BOTTOM(r) = 8;
  const uint32_t short_length = static_cast<uint32_t>(buf.size() - 1);
  ASSERT_EQ(d.InputData(buf.data(), short_length, &r), 0);
  ASSERT_EQ(d.RenderData(0), 0);
  EXPECT_EQ(d.made[0]->last_picture, std::vector<uint8_t>(buf.begin(), buf.begin() + short_length));
  EXPECT_TRUE(d.returned.empty());
}

TEST(VideoRender, ClearBufferAndReset) {
  CountingDisplay d;
  EXPECT_EQ(d.ClearBuffer(MP_BUFFER_VIDEO_DISPLAY), MP_E_ORDER);
  VIDEO_DIS r = Record(0, 0);
  ASSERT_EQ(d.InputData(Pic(0), 8, &r), 0);
  EXPECT_EQ(d.ClearBuffer(3), MP_E_PARAMETER);
  EXPECT_EQ(d.ClearBuffer(MP_BUFFER_VIDEO_DISPLAY), 0);
  EXPECT_EQ(d.GetOneFrameNeedDisplay(), 0);
  EXPECT_EQ(d.ResetModual(), 0);
  EXPECT_EQ(d.SetVideoWindow(nullptr, 2), MP_E_ORDER);  // region 0 has no window
  EXPECT_EQ(d.SetVideoWindow(nullptr, 6), MP_E_PARAMETER);
  EXPECT_EQ(d.SetVideoEngine(5), MP_E_SUPPORT);
  EXPECT_EQ(d.SetDecodeEngine(2), MP_E_PARAMETER);
  EXPECT_EQ(d.Refresh(7), MP_E_PARAMETER);
  EXPECT_EQ(d.Refresh(0), MP_E_ORDER);
  EXPECT_EQ(d.DirectPlay(nullptr, 8, nullptr, 0, &r), MP_E_PARAMETER);
}

}  // namespace

namespace {

TEST(VideoDump, OnlyWhileSwitchedOnAndOwnerOnly) {
  char tmpl[] = "/tmp/qv_vd_dump_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  platform::SetDocumentDirectory(tmpl);
  const std::string path =
      std::string(tmpl) + "/ZozoruDIV/Render/ZozoruDIV_VideoRenderer_YUV_Channel07.yuv";
  const mode_t old_mask = umask(0);  // the file's own mode decides, not the process's mask
  {
    CVideoDisplay d(nullptr, 0, nullptr, 7);
    d.SetNeedDisplay(0, 1);
    std::vector<uint8_t> pic(16 * 16 * 3 / 2, 0x55);
    auto show = [&](int i) {
      VIDEO_DIS r = Record(40 * i, i);
      ASSERT_EQ(d.InputData(pic.data(), static_cast<uint32_t>(pic.size()), &r), 0);
      ASSERT_EQ(d.RenderData(0), 0);
    };
    show(0);
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0);  // switched off: no file
    d.SwitchToWriteData(1, 3);
    show(1);
    show(2);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    d.SwitchToWriteData(0, 3);
    show(3);  // closes the file
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(2 * pic.size()));
  }
  umask(old_mask);
  platform::SetDocumentDirectory("");
  std::string rm = std::string("rm -rf ") + tmpl;
  ASSERT_EQ(system(rm.c_str()), 0);
}

}  // namespace
