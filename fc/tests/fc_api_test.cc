// The conversion API's handle pool and the refusals of the recording road;
// the MP4 files themselves are judged by ffprobe and ffmpeg in qvplay's tests.
#include "fc_api.h"

#include <gtest/gtest.h>
#include <qv_testing/shell.h>
#include <unistd.h>

#include <vector>

namespace {

std::vector<uint8_t> Header(uint16_t system = 4, uint16_t video = 0x100, uint16_t audio = 0x2001) {
  std::vector<uint8_t> h(40, 0);
  h[0] = 'I', h[1] = 'M', h[2] = 'Q', h[3] = 'Z';
  h[8] = system & 0xFF;
  h[10] = video & 0xFF, h[11] = video >> 8;
  h[12] = audio & 0xFF, h[13] = audio >> 8;
  h[14] = 1, h[15] = 16, h[17] = 0xBB;  // 48000
  return h;
}

FC_MEDIA_INFO_STRU Mp4Target() {
  FC_MEDIA_INFO_STRU t{};
  t.enSysFormat = 5;
  t.nVideoNum = 1;
  t.nAudioNum = 1;
  t.stVideoInfo[0].enCodec = 0x100;
  t.stAudioInfo[0].enCodec = 0x2001;
  return t;
}

TEST(FcPool, TenTwentyFourHandlesThenNoneAndAFreedSlotComesBack) {
  std::vector<void*> handles;
  for (int i = 0; i < FC_MAX_HANDLES; ++i) {
    void* h = FC_CreateHandle();
    ASSERT_NE(h, nullptr) << i;
    handles.push_back(h);
  }
  EXPECT_EQ(FC_CreateHandle(), nullptr) << "the 1025th";
  void* freed = handles[100];
  ASSERT_EQ(FC_DestroyHandle(freed), FC_OK);
  EXPECT_EQ(FC_DestroyHandle(freed), FC_E_HANDLE) << "twice";
  EXPECT_EQ(FC_Stop(freed), FC_E_HANDLE);
  EXPECT_EQ(FC_CreateHandle(), freed);
  // Addresses that are no slot.
  char* inside = static_cast<char*>(handles[5]) + 1;
  EXPECT_EQ(FC_Stop(inside), FC_E_HANDLE);
  EXPECT_EQ(FC_Stop(nullptr), FC_E_HANDLE);
  int local = 0;
  EXPECT_EQ(FC_Stop(&local), FC_E_HANDLE);
  for (void* h : handles) EXPECT_EQ(FC_DestroyHandle(h), FC_OK);
  EXPECT_EQ(FC_GetSDKVersion(), 0x04010607u);
}

TEST(FcRecording, RefusesWhatItCannotRecordAndCallsOutOfOrder) {
  void* h = FC_CreateHandle();
  ASSERT_NE(h, nullptr);
  std::vector<uint8_t> header = Header();
  FC_SESSION_INFO_STRU session{1, 40, header.data()};
  const FC_MEDIA_INFO_STRU target = Mp4Target();
  EXPECT_EQ(FC_SetTargetMediaInfo(h, &target), FC_E_CALLORDER) << "no source yet";
  EXPECT_EQ(FC_Start(h, nullptr, "/tmp/x.mp4"), FC_E_CALLORDER);
  EXPECT_EQ(FC_InputSourceData(h, 0, header.data(), 40), FC_E_CALLORDER);
  // Session records that are not a 40-byte RTP media header.
  FC_SESSION_INFO_STRU short_one{1, 39, header.data()};
  EXPECT_EQ(FC_SetSourceSessionInfo(h, 1, &short_one), FC_E_PARAMETER);
  EXPECT_EQ(FC_SetSourceSessionInfo(h, 2, &session), FC_E_PARAMETER);
  EXPECT_EQ(FC_SetSourceSessionInfo(h, 1, nullptr), FC_E_PARAMETER);
  std::vector<uint8_t> ps = Header(2);
  FC_SESSION_INFO_STRU ps_session{1, 40, ps.data()};
  EXPECT_EQ(FC_SetSourceSessionInfo(h, 1, &ps_session), FC_E_SUPPORT);
  std::vector<uint8_t> hevc = Header(4, 5);
  FC_SESSION_INFO_STRU hevc_session{1, 40, hevc.data()};
  EXPECT_EQ(FC_SetSourceSessionInfo(h, 1, &hevc_session), FC_E_SUPPORT);
  ASSERT_EQ(FC_SetSourceSessionInfo(h, 1, &session), FC_OK);
  FC_MEDIA_INFO_STRU ts = target;
  ts.enSysFormat = 3;
  EXPECT_EQ(FC_SetTargetMediaInfo(h, &ts), FC_E_SUPPORT);
  ASSERT_EQ(FC_SetTargetMediaInfo(h, &target), FC_OK);
  EXPECT_EQ(FC_Start(h, "/tmp/source.rtp", "/tmp/x.mp4"), FC_E_SUPPORT) << "files are not read";
  EXPECT_EQ(FC_Start(h, nullptr, "/nonexistent/dir/x.mp4"), FC_E_RESOURCE);
  qv_testing::ScratchDir dir;
  const std::string path = dir.File("empty.mp4");
  ASSERT_EQ(FC_Start(h, nullptr, path.c_str()), FC_OK);
  EXPECT_EQ(access(dir.File("empty.fctmp").c_str(), F_OK), 0) << "the side file";
  EXPECT_EQ(FC_InputSourceData(h, 0, header.data(), 40), FC_OK) << "the header again";
  std::vector<uint8_t> other = Header(4, 0x100, 0);
  EXPECT_EQ(FC_InputSourceData(h, 0, other.data(), 40), FC_E_SUPPORT) << "another stream";
  const uint8_t junk[30] = {0x80, 96};
  EXPECT_NE(FC_InputSourceData(h, 0, junk, sizeof junk), FC_E_HANDLE);
  EXPECT_EQ(FC_InputSourceData(h, 0, nullptr, 10), FC_E_PARAMETER);
  EXPECT_EQ(FC_Stop(h), FC_E_NODATA) << "nothing was recorded";
  EXPECT_NE(access(dir.File("empty.fctmp").c_str(), F_OK), 0) << "the side file is gone";
  EXPECT_EQ(FC_Stop(h), FC_E_CALLORDER);
  EXPECT_EQ(FC_DestroyHandle(h), FC_OK);
}

}  // namespace
