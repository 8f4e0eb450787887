// The conversion API's handle pool and the refusals of the recording road;
// the MP4 files themselves are judged by ffprobe and ffmpeg in fc_session_test
// and qvplay's tests.
#include "fc_api.h"

#include <gtest/gtest.h>
#include <qv_testing/shell.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "fc_ffproc.h"

namespace {

// Builds the 40-byte source header, with words in little-endian order: video 0x100 becomes 0x00,
// 0x01 at bytes 10 and 11. Only the low byte of `system` is stored. Bytes 4 and 5 stay 0, though
// headers the library returns carry 2 and 1 there; the session call accepts this one all the same.
std::vector<uint8_t> Header(uint16_t system = 4, uint16_t video = 0x100, uint16_t audio = 0x2001) {
  std::vector<uint8_t> h(40, 0);
  h[0] = 'I', h[1] = 'M', h[2] = 'Q', h[3] = 'Z';
  h[8] = system & 0xFF;
  h[10] = video & 0xFF, h[11] = video >> 8;
  h[12] = audio & 0xFF, h[13] = audio >> 8;
  h[14] = 1, h[15] = 16, h[17] = 0xBB;  // 48000
  return h;
}

// The braces zero each field not set here, and the API takes a target whose size, rates and
// channels are 0. Tests alter their own copies.
FC_MEDIA_INFO_STRU Mp4Target() {
  FC_MEDIA_INFO_STRU t{};
  t.enSysFormat = 5;
  t.nVideoNum = 1;
  t.nAudioNum = 1;
  t.stVideoInfo[0].enCodec = 0x100;
  t.stAudioInfo[0].enCodec = 0x2001;
  return t;
}

// Needs the whole pool free: a handle still held by another test in the process would make the
// loop fail before its last round.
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
  // Only one slot is free at this point, so the new handle must have the old address. That also
  // keeps `handles` valid for the final loop, which destroys each entry once.
  EXPECT_EQ(FC_CreateHandle(), freed);
  // Addresses that are no slot.
  char* inside = static_cast<char*>(handles[5]) + 1;
  // One byte into a slot lies within the pool's memory, so a plain range check would accept it;
  // the address must be the start of a slot.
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
  // The path is a usable one, so the missing target is what gets the call refused.
  EXPECT_EQ(FC_Start(h, nullptr, "/tmp/x.mp4"), FC_E_CALLORDER) << "no target yet";
  EXPECT_EQ(FC_InputSourceData(h, 0, header.data(), 40), FC_E_CALLORDER);
  // Session records that are not a 40-byte media header.
  for (uint32_t length : {39u, 41u}) {
    FC_SESSION_INFO_STRU wrong{1, length, header.data()};
    EXPECT_EQ(FC_SetSourceSessionInfo(h, 1, &wrong), FC_E_PARAMETER) << length;
  }
  EXPECT_EQ(FC_SetSourceSessionInfo(h, 2, &session), FC_E_PARAMETER) << "RTSP wants SDP";
  EXPECT_EQ(FC_SetSourceSessionInfo(h, 7, &session), FC_E_PARAMETER);
  EXPECT_EQ(FC_SetSourceSessionInfo(h, 1, nullptr), FC_E_PARAMETER);
  // The same record that type 2 refused passes as type 1, and the refusals above leave the handle
  // usable.
  ASSERT_EQ(FC_SetSourceSessionInfo(h, 1, &session), FC_OK);
  FC_MEDIA_INFO_STRU source{};
  ASSERT_EQ(FC_GetSourceMediaInfo(h, &source), FC_OK);
  EXPECT_EQ(source.enSysFormat, 4u);
  EXPECT_EQ(source.stVideoInfo[0].enCodec, 0x100u);
  ASSERT_EQ(FC_SetTargetMediaInfo(h, &target), FC_OK);
  // Without a target path a callback is needed.
  EXPECT_EQ(FC_Start(h, nullptr, nullptr), FC_E_CALLORDER);
  // The folder does not exist, so no file can be created there.
  EXPECT_EQ(FC_Start(h, nullptr, "/nonexistent/dir/x.mp4"), FC_E_NODATA);
  EXPECT_EQ(FC_Start(h, nullptr, "/tmp/no_extension"), FC_E_NODATA) << "no side-file name";
  qv_testing::ScratchDir dir;
  // A target only the FFmpeg path writes is refused at once when that path
  // is not there, and nothing runs.
  FC_MEDIA_INFO_STRU asf = target;
  asf.enSysFormat = 6;
  ASSERT_EQ(FC_SetTargetMediaInfo(h, &asf), FC_OK);
  // This switch is global to the process. Nothing between setting and clearing it may leave the
  // test early, so the check there is an EXPECT; an ASSERT that failed would leave the path
  // disabled for later tests.
  fc::ffproc_test::disabled = true;
  EXPECT_EQ(FC_Start(h, nullptr, dir.File("x.asf").c_str()), FC_E_RESOURCE);
  fc::ffproc_test::disabled = false;
  EXPECT_NE(access(dir.File("x.asf").c_str(), F_OK), 0);
  EXPECT_EQ(FC_Stop(h), FC_E_CALLORDER) << "not running";
  // The handle still holds the ASF target, so the MP4 one is set again before the starts below.
  ASSERT_EQ(FC_SetTargetMediaInfo(h, &target), FC_OK);
  // The dot of a folder does not name the side file: "rec.d/call" has none.
  ASSERT_EQ(mkdir(dir.File("rec.d").c_str(), 0700), 0);
  EXPECT_EQ(FC_Start(h, nullptr, dir.File("rec.d/call").c_str()), FC_E_NODATA);
  // Cutting at the last dot of the whole path would turn "rec.d/call" into "rec.fctmp" beside the
  // folder.
  EXPECT_NE(access(dir.File("rec.fctmp").c_str(), F_OK), 0);
  const std::string path = dir.File("empty.mp4");
  // The side file takes the target's name with its extension replaced: empty.mp4 gives
  // empty.fctmp, present as soon as the start returns.
  ASSERT_EQ(FC_Start(h, nullptr, path.c_str()), FC_OK);
  EXPECT_EQ(FC_Start(h, nullptr, path.c_str()), FC_E_CALLORDER) << "a second start";
  EXPECT_EQ(access(dir.File("empty.fctmp").c_str(), F_OK), 0) << "the side file";
  EXPECT_EQ(FC_InputSourceData(h, 5, header.data(), 40), FC_E_SUPPORT) << "data type 5";
  const uint8_t junk[30] = {0x80, 96};
  // The exact result for junk is left open; it must only not be blamed on the handle. The input
  // must not count as recorded either, as the stop below expects no data.
  EXPECT_NE(FC_InputSourceData(h, 0, junk, sizeof junk), FC_E_HANDLE);
  EXPECT_EQ(FC_InputSourceData(h, 0, nullptr, 10), FC_E_INPUT);
  EXPECT_EQ(FC_Pause(h, 0), FC_E_CALLORDER) << "resume while running";
  EXPECT_EQ(FC_Pause(h, 2), FC_E_PARAMETER);
  // The error tells that nothing was recorded, yet the recording does end: the next stop finds
  // nothing running.
  EXPECT_EQ(FC_Stop(h), FC_E_NODATA) << "nothing was recorded";
  EXPECT_NE(access(dir.File("empty.fctmp").c_str(), F_OK), 0) << "an empty side file goes";
  EXPECT_EQ(FC_Stop(h), FC_E_CALLORDER) << "stop twice";
  EXPECT_EQ(FC_DestroyHandle(h), FC_OK);
}

TEST(FcRecording, ConfigLogLimitsAndCallsWithoutAHandle) {
  FC_LOG_CONFIG_STRU config{};
  config.nFileSizeLimit = 0x40000000;
  config.nLevel = 7;
  EXPECT_EQ(FC_ConfigLogInfo(&config), FC_OK);
  config.nFileSizeLimit = 0x40000001;
  EXPECT_EQ(FC_ConfigLogInfo(&config), FC_E_PARAMETER);
  // The size goes back under its limit so that level 8 alone is out of range. Both limits are
  // inclusive: 0x40000000 and 7 pass above.
  config.nFileSizeLimit = 0;
  config.nLevel = 8;
  EXPECT_EQ(FC_ConfigLogInfo(&config), FC_E_PARAMETER);
  EXPECT_EQ(FC_ConfigLogInfo(nullptr), FC_E_PARAMETER);
}

// Target checks and adaptation, as a table of targets and their results.
TEST(FcTarget, ValidationTable) {
  // Rows are filled by position, so a new field needs its value at the same place in each row. A 0
  // leaves that property unset.
  struct Case {
    const char* name;
    uint32_t format, video, audio, channels, rate, bit_rate;
    uint16_t width;
    float fps;
    uint32_t want;
  };
  // Some rows are near pairs: MPEG-2 is refused in format 5 but taken in format 3, and there at 25
  // frames per second but not at 23.9.
  const Case cases[] = {
      {"mp4 h264 aac", 5, 0x100, 0x2001, 0, 0, 0, 0, 0, FC_OK},
      {"aac 3 channels", 5, 0x100, 0x2001, 3, 0, 0, 0, 0, FC_E_SUPPORT},
      {"g711 stereo", 5, 0x100, 0x7110, 2, 8000, 0, 0, 0, FC_E_PARAMETER},
      {"g711 mono", 5, 0x100, 0x7110, 1, 8000, 64000, 0, 0, FC_OK},
      {"mp4 mpeg2", 5, 2, 0, 0, 0, 0, 0, 0, FC_E_SUPPORT},
      {"ts mpeg2 23.9", 3, 2, 0, 0, 0, 0, 0, 23.9f, FC_E_PARAMETER},
      {"ts mpeg2 25", 3, 2, 0, 0, 0, 0, 0, 25, FC_OK},
      {"width 1918", 5, 0x100, 0, 0, 0, 0, 1918, 0, FC_E_PARAMETER},
      {"width 90", 5, 0x100, 0, 0, 0, 0, 90, 0, FC_E_PARAMETER},
      {"flv g711", 10, 0x100, 0x7110, 1, 0, 0, 0, 0, FC_E_SUPPORT},
      {"format 8", 8, 0x100, 0, 0, 0, 0, 0, 0, FC_E_SUPPORT},
  };
  void* h = FC_CreateHandle();
  ASSERT_NE(h, nullptr);
  // One handle serves all rows, so a refused target must not affect the verdict on the next.
  for (const Case& c : cases) {
    FC_MEDIA_INFO_STRU t{};
    t.enSysFormat = c.format;
    t.nVideoNum = 1;
    t.stVideoInfo[0].enCodec = c.video;
    t.stVideoInfo[0].nWidth = c.width;
    t.stVideoInfo[0].fFrameRate = c.fps;
    // Audio codec 0 means no audio record at all, not a record with codec 0.
    t.nAudioNum = c.audio != 0;
    t.stAudioInfo[0].enCodec = c.audio;
    t.stAudioInfo[0].nChannels = static_cast<uint16_t>(c.channels);
    t.stAudioInfo[0].nSampleRate = c.rate;
    t.stAudioInfo[0].nBitRate = c.bit_rate;
    EXPECT_EQ(FC_SetTargetMediaInfo(h, &t), c.want) << c.name;
  }
  FC_MEDIA_INFO_STRU many{};
  many.enSysFormat = 5;
  many.nVideoNum = 9;
  many.nAudioNum = 1;
  EXPECT_EQ(FC_SetTargetMediaInfo(h, &many), FC_E_SUPPORT) << "more than 8 records";
  // The target's media header.
  const FC_MEDIA_INFO_STRU target = Mp4Target();
  ASSERT_EQ(FC_SetTargetMediaInfo(h, &target), FC_OK);
  // Length and pointer start empty because the call fills in both; the test does not free the
  // buffer.
  FC_SESSION_INFO_STRU out{1, 0, nullptr};
  ASSERT_EQ(FC_GetTargetSessionInfo(h, 1, &out), FC_OK);
  // An ASSERT, since the checks below read through the pointer and rely on 40 bytes being there.
  ASSERT_EQ(out.nDataLen, 40u);
  EXPECT_EQ(memcmp(out.pData, "IMQZ\x02\x01", 6), 0);
  EXPECT_EQ(out.pData[8], 5);
  EXPECT_EQ(out.pData[12] | out.pData[13] << 8, 0x2001);
  EXPECT_EQ(FC_GetTargetSessionInfo(h, 0, &out), FC_E_SUPPORT);
  // Every byte, with the audio fields filled: little-endian words, the rest 0.
  FC_MEDIA_INFO_STRU full = Mp4Target();
  full.stAudioInfo[0].nChannels = 2;
  full.stAudioInfo[0].nBitsPerSample = 16;
  full.stAudioInfo[0].nSampleRate = 48000;
  full.stAudioInfo[0].nBitRate = 128000;
  ASSERT_EQ(FC_SetTargetMediaInfo(h, &full), FC_OK);
  ASSERT_EQ(FC_GetTargetSessionInfo(h, 1, &out), FC_OK);
  // 48000 is 0xBB80, stored as 80 BB 00 00 from byte 16; 128000 is 0x1F400, stored as 00 F4 01 00
  // from byte 20. Channels and bits per sample take one byte each, at 14 and 15.
  const uint8_t want[40] = {'I',  'M',  'Q', 'Z', 0x02, 0x01, 0, 0, 0x05, 0,    0x00, 0x01,
                            0x01, 0x20, 2,   16,  0x80, 0xBB, 0, 0, 0x00, 0xF4, 0x01, 0};
  EXPECT_EQ(memcmp(out.pData, want, 40), 0);
  // Only the count changes; the audio record keeps its values, so the header must go by the count
  // and not by what the record holds.
  full.nAudioNum = 0;
  ASSERT_EQ(FC_SetTargetMediaInfo(h, &full), FC_OK);
  ASSERT_EQ(FC_GetTargetSessionInfo(h, 1, &out), FC_OK);
  const uint8_t video_only[40] = {'I', 'M', 'Q', 'Z', 0x02, 0x01, 0, 0, 0x05, 0, 0x00, 0x01};
  EXPECT_EQ(memcmp(out.pData, video_only, 40), 0) << "no audio: its fields stay 0";
  EXPECT_EQ(FC_DestroyHandle(h), FC_OK);
}

}  // namespace
