// The decode engine a port reports while it plays (PLAYQ7_GetDecodeEngine: 2 hardware, 1
// software) is the one decoding: hardware where it was asked for and the platform decodes, and
// software where it was asked for but the platform has no decoder and the stream fell back; the
// renderer's refusal of colour effects follows the same engine. An
// x264 clip made and sent by ffmpeg's RTP muxer at test time.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <qv_testing/rtps_dump.h>
#include <qv_testing/shell.h>
#include <stdlib.h>

#include <atomic>

#include "hwd_test_util.h"
#include "platform/video_decoder.h"
#include "playq7_api.h"
#include "system_log.h"

namespace {

void OnDecoded(int32_t, char*, int32_t, FRAME_INFO* info, void* user, void*) {
  if (info != nullptr && info->nType != 101) ++*static_cast<std::atomic<int>*>(user);
}

TEST(PortEngine, TheEngineReportedIsTheOneDecoding) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  qv::hwd::SetSystemLogHookForTest([](const std::string&) {});
  qv_testing::ScratchDir dir;
  const std::string clip = dir.File("clip.mkv");
  qv_testing::RtpsDump dump;
  ASSERT_TRUE(qv_testing::MakeClip(clip, 320, 240, 2, false));
  ASSERT_TRUE(qv_testing::SendClip(clip, false, &dump));
  setenv("QV_HW_VIDEO_DECODER", "libavcodec", 1);
  // Colour effects are refused only while hardware decodes (its pictures take none).
  struct Case {
    bool platform_decoder;
    int reported;
    int color;
  } cases[] = {{true, 2, 0}, {false, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platform_decoder);
    platform::HardwareDecoderKnobs knobs;
    knobs.none = !c.platform_decoder;
    platform::SetHardwareDecoderKnobsForTest(&knobs);
    std::atomic<int> pictures{0};
    int32_t port = -1;
    ASSERT_EQ(PlayQ7_GetPort(&port), 1);
    ASSERT_EQ(PlayQ7_SetStreamOpenMode(port, 1), 1);
    ASSERT_EQ(PlayQ7_SetDecCallBackMend(port, OnDecoded, &pictures), 1);
    ASSERT_EQ(PlayQ7_OpenStream(port, dump.header.data(), 40, 2 << 20), 1);
    ASSERT_EQ(PlayQ7_SetDecodeEngine(port, 1), 1);
    EXPECT_EQ(PLAYQ7_GetDecodeEngine(port), 2) << "asked for, nothing decoded yet";
    ASSERT_EQ(PlayQ7_Play(port, nullptr), 1);
    for (const auto& p : dump.packets) {
      EXPECT_EQ(PlayQ7_InputData(port, p.data(), static_cast<uint32_t>(p.size())), 1);
    }
    EXPECT_TRUE(qv::hwd::testing::WaitFor([&] { return pictures >= 25; })) << pictures;
    EXPECT_EQ(PLAYQ7_GetDecodeEngine(port), c.reported);
    EXPECT_EQ(PlayQ7_SetColor(port, 0, 70, 64, 64, 0), c.color);
    EXPECT_EQ(PlayQ7_Stop(port), 1);
    EXPECT_EQ(PlayQ7_CloseStream(port), 1);
    EXPECT_EQ(PlayQ7_FreePort(port), 1);
  }
  platform::SetHardwareDecoderKnobsForTest(nullptr);
  unsetenv("QV_HW_VIDEO_DECODER");
  qv::hwd::SetSystemLogHookForTest(nullptr);
}

}  // namespace
