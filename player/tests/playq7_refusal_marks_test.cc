// Two things only visible from below, seen through calls wrapped at link time
// (the binary is linked with --wrap=MP_SetVideoEffect and --wrap=PSMUX_Process):
// a colour setting the handle refuses for one effect, and how the pre-record
// muxer marks the units of a key frame.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <mutex>
#include <utility>
#include <vector>

#include "manager_test_util.h"
#include "mp_api.h"
#include "playq7_api.h"
#include "prerecord.h"
#include "psmux.h"

extern "C" {
// With --wrap, the linker sends outside references to a function to its __wrap_ name and binds the
// __real_ name to the original, so the wrappers below must call these two to reach the true code.
int __real_MP_SetVideoEffect(void* handle, int effect, int value, int region, int stream);
int32_t __real_PSMUX_Process(void* handle, PSMUX_PROCESS_PARAM* frame);
}

namespace {

// Guards all four variables below, which the wrappers write and the test bodies read and reset.
std::mutex g_mu;
int g_refused_effect = -1;  // the effect the handle refuses, -1 none
std::vector<int> g_effects_asked;
std::vector<std::pair<int, int>> g_effects_set;  // effect and value the handle took
std::vector<PSMUX_PROCESS_PARAM> g_units;

}  // namespace

extern "C" {
// The lock is dropped around the real call, since a std::mutex cannot be taken again by a wrapped
// call made from inside it. Each request goes into g_effects_asked, but only one that returned
// MP_NOERROR goes into g_effects_set.
int __wrap_MP_SetVideoEffect(void* handle, int effect, int value, int region, int stream) {
  {
    std::lock_guard<std::mutex> g(g_mu);
    g_effects_asked.push_back(effect);
    if (effect == g_refused_effect) return static_cast<int>(0x80000004);
  }
  const int r = __real_MP_SetVideoEffect(handle, effect, value, region, stream);
  std::lock_guard<std::mutex> g(g_mu);
  if (r == MP_NOERROR) g_effects_set.emplace_back(effect, value);
  return r;
}

// Copies the parameter block before the real call, so the marks are kept as the muxer set them,
// whatever the callee later writes there.
int32_t __wrap_PSMUX_Process(void* handle, PSMUX_PROCESS_PARAM* frame) {
  {
    std::lock_guard<std::mutex> g(g_mu);
    g_units.push_back(*frame);
  }
  return __real_PSMUX_Process(handle, frame);
}
}

namespace {

// Effects: 0 brightness, 1 saturation, 2 contrast, 3 hue.
TEST(SetColor, OneRefusedEffectStillSetsTheOtherThree) {
  int32_t port = -1;
  ASSERT_EQ(PlayQ7_GetPort(&port), 1);
  ASSERT_EQ(PlayQ7_SetStreamOpenMode(port, 0), 1);
  const std::vector<uint8_t> header = mp_test::Header(2, 0x100, 0, 0, 0, 0);
  ASSERT_EQ(PlayQ7_OpenStream(port, header.data(), 40, 2 << 20), 1);
  ASSERT_EQ(PlayQ7_Play(port, nullptr), 1);
  // Round -1 refuses nothing and is the control; rounds 0 to 3 refuse one effect each.
  for (int refused = -1; refused < 4; ++refused) {
    SCOPED_TRACE(refused);
    {
      std::lock_guard<std::mutex> g(g_mu);
      g_refused_effect = refused;
      g_effects_asked.clear();
      g_effects_set.clear();
    }
    const int r = PlayQ7_SetColor(port, 0, 50, 60, 70, 80);
    if (refused < 0) {
      EXPECT_EQ(r, 1);
    } else {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(PlayQ7_GetLastError(port), 16);  // not supported
    }
    std::lock_guard<std::mutex> g(g_mu);
    // The four values are passed on in the order brightness, contrast, saturation, hue, hence 0,
    // 2, 1, 3. With effect 2 refused all four are still asked, and the set list is {0,50}, {1,70},
    // {3,80}.
    EXPECT_EQ(g_effects_asked, (std::vector<int>{0, 2, 1, 3}));
    // Every effect but the refused one reached the renderer and was taken, with its value.
    std::vector<std::pair<int, int>> wanted;
    for (const auto& ev : {std::pair{0, 50}, {2, 60}, {1, 70}, {3, 80}}) {
      if (ev.first != refused) wanted.push_back(ev);
    }
    EXPECT_EQ(g_effects_set, wanted);
  }
  {
    std::lock_guard<std::mutex> g(g_mu);
    g_refused_effect = -1;
  }
  PlayQ7_Stop(port);
  PlayQ7_CloseStream(port);
  PlayQ7_FreePort(port);
}

struct Pieces {
  std::vector<uint32_t> kinds;
  static void Keep(void*, const MP_RECORD_DATA_INFO* r, void* user, int) {
    static_cast<Pieces*>(user)->kinds.push_back(r->nKind);
  }
};

// Builds a four-byte start code, one header byte and n filler bytes, 5 + n in all. The filler 0x55
// can never look like another start code.
std::vector<uint8_t> Unit(uint8_t header, size_t n) {
  std::vector<uint8_t> b = {0, 0, 0, 1, header};
  b.resize(5 + n, 0x55);
  return b;
}

TEST(PreRecordMux, KeyFrameUnitsMarkedFirstAndLast) {
  Pieces pieces;
  MP_VIDEO_STREAM_RECORD video{0x100, {}};
  _MP_MEDIA_INFO_ info{0, 2, 1, 0, 0, &video, nullptr, nullptr};
  VIDEO_DEC_PARA key{};
  key.nFrameInterval = 40;
  key.nFrameType = key.stDisplay.nDataKind = 0x1001;
  key.stDisplay.nTimeStamp = 1000;
  key.stDisplay.nWidth = 176;
  key.stDisplay.nHeight = 144;
  key.stDisplay.fFrameRate = 25;
  CZQPSMux mux(nullptr, 0);
  mux.VEK_MUX_RegPreRecordCB(&Pieces::Keep, &pieces);
  // VEK_MUX_Init is given the decode parameters with the four-byte codec directly behind them;
  // memcpy is used because a byte array promises no alignment.
  uint8_t side[sizeof(VIDEO_DEC_PARA) + 4];
  const uint32_t codec = 0x100;
  memcpy(side, &key, sizeof key);
  memcpy(side + sizeof key, &codec, 4);
  ASSERT_EQ(mux.VEK_MUX_Init(&info, side, 0), 0);
  pieces.kinds.clear();  // the media header
  std::vector<uint8_t> frame;
  // In H.264 these header bytes are a sequence parameter set, a picture parameter set and an IDR
  // slice: 17 + 9 + 305 = 331 bytes in one buffer, which the muxer must split again.
  for (const auto& u : {Unit(0x67, 12), Unit(0x68, 4), Unit(0x65, 300)}) {
    frame.insert(frame.end(), u.begin(), u.end());
  }
  {
    std::lock_guard<std::mutex> g(g_mu);
    g_units.clear();
  }
  ASSERT_EQ(mux.PackVideoFrame(&key, frame.data(), static_cast<uint32_t>(frame.size())), 0);
  std::lock_guard<std::mutex> g(g_mu);
  // This has to be an ASSERT, because the loop below indexes three entries.
  ASSERT_EQ(g_units.size(), 3u);
  const uint32_t lengths[3] = {17, 9, 305};  // each unit with its start code
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(g_units[i].frame_start, i == 0 ? 1u : 0u);
    EXPECT_EQ(g_units[i].end_mark, i == 2 ? 1u : 0u);
    EXPECT_EQ(g_units[i].frame_type, static_cast<uint32_t>(PSMUX_FRAME_I));
    // The time stamp 1000 comes out as 45000, so the muxer counts 45 ticks for each unit of
    // nTimeStamp.
    EXPECT_EQ(g_units[i].pts, 45000u);
    EXPECT_EQ(g_units[i].frame_length, lengths[i]);
  }
  // Three units still give a single piece, which carries the kind of the frame.
  EXPECT_EQ(pieces.kinds, (std::vector<uint32_t>{0x1001}));
}

}  // namespace
