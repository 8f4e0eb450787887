// The conference recorder judged by ffprobe and ffmpeg: an RTP recording of
// an x264 clip goes in a packet a call with a 440 Hz tone as mixed 10 ms PCM
// blocks beside it; the MP4 holds the clip's frames and the tone as AAC.
#include "tools/common/conference_recorder.h"

#include <gtest/gtest.h>
#include <math.h>
#include <qv_testing/judge.h>
#include <qv_testing/shell.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> Md5s(const std::string& input) {
  const auto out = qv_testing::RunShell("ffmpeg -nostdin -v error -i '" + input +
                                        "' -map 0:v -f framemd5 - 2>/dev/null")
                       .out;
  std::vector<std::string> md5;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    md5.push_back(line.substr(line.find_last_of(',') + 1));
  }
  return md5;
}

// The RTP packets of a recording: every packet behind its 4-byte length,
// the media header the first record.
std::vector<std::string> Records(const std::string& bytes) {
  std::vector<std::string> out;
  for (size_t at = 0; at + 4 <= bytes.size();) {
    uint32_t n;
    memcpy(&n, bytes.data() + at, 4);
    if (n > bytes.size() - at - 4) break;
    out.push_back(bytes.substr(at + 4, n));
    at += 4 + n;
  }
  return out;
}

TEST(ConferenceRecorder, VideoRtpAndMixedPcmBecomeAnMp4) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  QV_REQUIRE_PROGRAM("python3");
  qv_testing::ScratchDir dir;
  const std::string clip = dir.File("v.264");
  ASSERT_EQ(qv_testing::RunShell("ffmpeg -nostdin -v error -y -f lavfi -i "
                                 "testsrc2=size=320x240:rate=25 -t 4 -c:v libx264 -g 25 -bf 0 " +
                                 clip)
                .status,
            0);
  const std::string capture = dir.File("r.rtp");
  FILE* recorder = popen(("python3 " RTP_RECORDER_PATH " --port 0 --video 0x100 --idle 1 -o " +
                          capture + " 2>/dev/null")
                             .c_str(),
                         "r");
  ASSERT_NE(recorder, nullptr);
  unsigned port = 0;
  ASSERT_EQ(fscanf(recorder, "%u", &port), 1);
  EXPECT_EQ(qv_testing::RunShell("ffmpeg -nostdin -v error -i " + clip +
                                 " -c copy -pkt_size 600 -f rtp rtp://127.0.0.1:" +
                                 std::to_string(port) + " >/dev/null")
                .status,
            0);
  ASSERT_EQ(pclose(recorder), 0);
  const auto records = Records(qv_testing::ReadFile(capture));
  ASSERT_GT(records.size(), 100u);
  ASSERT_EQ(records[0].size(), 40u);

  const std::string out = dir.File("7.from9.mp4");
  constexpr uint32_t kRate = 48000;
  uint32_t blocks = 0;
  {
    qv::tools::ConferenceRecorder rec(out, reinterpret_cast<const uint8_t*>(records[0].data()),
                                      kRate);
    ASSERT_TRUE(rec.ok()) << std::hex << rec.error();
    // Blocks before the first picture are not recorded.
    std::vector<int16_t> pcm(kRate / 100);
    EXPECT_EQ(rec.InputPcm(pcm.data(), static_cast<uint32_t>(pcm.size())), 0x80000005u);
    // 4 s of pictures, 25 a second: four 10 ms blocks a picture.
    uint64_t sample = 0;
    int pictures = 0;
    for (size_t i = 1; i < records.size(); ++i) {
      const auto* p = reinterpret_cast<const uint8_t*>(records[i].data());
      ASSERT_EQ(rec.InputVideoRtp(p, static_cast<uint32_t>(records[i].size())), 0u) << i;
      if ((p[1] & 0x80) == 0) continue;  // the marker closes a picture
      if (++pictures == 2) {
        // The input runs far ahead of the conversion here; PCM is taken from
        // the first key frame on, so wait until that is demultiplexed.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (rec.frames() == 0 && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::yield();
        }
        ASSERT_GT(rec.frames(), 0u);
      }
      for (int b = 0; b < 4; ++b) {
        for (auto& s : pcm) {
          s = static_cast<int16_t>(8000 *
                                   sin(2 * M_PI * 440 * static_cast<double>(sample++) / kRate));
        }
        const uint32_t r = rec.InputPcm(pcm.data(), static_cast<uint32_t>(pcm.size()));
        ASSERT_TRUE(r == 0 || r == 0x80000005u) << std::hex << r;
        if (r == 0) ++blocks;
      }
    }
    EXPECT_EQ(rec.Stop(), 0u);
    EXPECT_EQ(rec.frames(), 100u);
    EXPECT_EQ(rec.refused(), 0u);
    // Input after the end is refused, not recorded.
    EXPECT_EQ(rec.InputPcm(pcm.data(), static_cast<uint32_t>(pcm.size())), 0x80000003u);
  }
  EXPECT_GT(blocks, 390u);
  EXPECT_EQ(qv_testing::RunShell("ffprobe -v error '" + out + "' 2>&1").out, "");
  EXPECT_EQ(qv_testing::RunShell("ffprobe -v error -show_entries "
                                 "stream=codec_name,sample_rate,channels -of csv=p=0 '" +
                                 out + "'")
                .out,
            "h264\naac,48000,1\n");
  EXPECT_EQ(Md5s(out), Md5s(clip));
  // The tone, decoded by ffmpeg: as long as the PCM given (± one AAC frame
  // and the encoder's delay) and at 440 Hz by its zero crossings.
  const std::string decoded =
      qv_testing::RunShell("ffmpeg -nostdin -v error -i '" + out +
                           "' -map 0:a -f s16le -ac 1 -ar 48000 - 2>/dev/null")
          .out;
  const double given = blocks * 480.0, got = decoded.size() / 2.0;
  EXPECT_NEAR(got, given, 2 * 1024.0);
  std::vector<int16_t> s(decoded.size() / 2);
  ASSERT_GT(s.size(), 2 * kRate);
  memcpy(s.data(), decoded.data(), s.size() * 2);
  int crossings = 0;
  for (size_t i = kRate / 4 + 1; i < kRate / 4 + kRate; ++i) {
    crossings += (s[i - 1] < 0) != (s[i] < 0);
  }
  EXPECT_NEAR(crossings / 2.0, 440.0, 5.0);
}

}  // namespace

namespace {

// The caller's PCM beside a stream: taken only for a 0x7001 source whose own
// audio is dropped (extended word 8), as 32-byte records.
TEST(ConferenceRecorder, CallerPcmIsRefusedWhereTheConversionCannotTakeIt) {
  qv_testing::ScratchDir dir;
  struct Case {
    uint16_t audio;
    uint32_t word8;
    uint32_t record_length;
    uint32_t expected;
    bool video = true;     // the target has a video track
    uint32_t bytes = 960;  // the block's nDataLen
  } cases[] = {
      {0x3002, 1, 32, 0x80000001u},           // the source's audio is not PCM
      {0x7001, 0, 32, 0x80000001u},           // the stream's own audio is not dropped
      {0x7001, 1, 32, 0x80000004u, true, 0},  // an empty block
      {0x7001, 1, 88, 0x80000004u},           // not an FC_DECODED_DATA record
      {0x7001, 1, 32, 0x80000005u},           // before the first key frame
      // An audio-only target takes blocks at once; a length near 4 GiB would
      // wrap the ring node's size.
      {0x7001, 1, 32, 0u, false},
      {0x7001, 1, 32, 0x80000004u, false, 0xFFFFFFFEu},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    uint8_t header[40] = {'I', 'M', 'Q', 'Z', 0x02, 0x01, 0, 0, 4, 0, 0x00, 0x01};
    header[12] = c.audio & 0xFF;
    header[13] = c.audio >> 8;
    header[14] = 1;
    header[15] = 16;
    header[16] = 0x80;
    header[17] = 0xBB;  // 48000
    void* h = FC_CreateHandle();
    ASSERT_NE(h, nullptr);
    FC_SESSION_INFO_STRU session{FC_SESSION_MEDIAHDR, 40, header};
    ASSERT_EQ(FC_SetSourceSessionInfo(h, FC_PROTOCOL_MEDIAHDR, &session), 0u);
    FC_MEDIA_INFO_STRU target{};
    target.enSysFormat = 5;
    target.nVideoNum = c.video ? 1 : 0;
    target.nAudioNum = 1;
    target.stVideoInfo[0].enCodec = 0x100;
    target.stAudioInfo[0].enCodec = 0x2001;
    target.stAudioInfo[0].nSampleRate = 48000;
    target.stAudioInfo[0].nChannels = 1;
    ASSERT_EQ(FC_SetTargetMediaInfo(h, &target), 0u);
    FC_EXTEND_INFO_STRU extend{};
    extend.nWord[8] = c.word8;
    ASSERT_EQ(FC_SetExtendInfo(h, &extend), 0u);
    const std::string out = dir.File("x" + std::to_string(n++) + ".mp4");
    ASSERT_EQ(FC_Start(h, nullptr, out.c_str()), 0u);
    std::vector<int16_t> pcm(480);
    unsigned char record[88] = {};
    FC_DECODED_DATA block{};
    block.pData = reinterpret_cast<unsigned char*>(pcm.data());
    block.nDataLen = c.bytes;
    memcpy(record, &block, sizeof block);
    EXPECT_EQ(FC_InputSourceData(h, 10, record, c.record_length), c.expected);
    FC_Stop(h);
    EXPECT_EQ(FC_DestroyHandle(h), 0u);
  }
}

}  // namespace
