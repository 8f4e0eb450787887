// The synchronous conversion (FC_InputSourceDataEx): single frames of a raw
// source and the caller's PCM converted on the caller's thread, every output
// handed to the callback before the call returns; judged by ffprobe and
// ffmpeg. Also the call-order rules of the synchronous run.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <qv_testing/shell.h>

#include <cmath>
#include <string>
#include <vector>

#include "fc_api.h"
#include "fc_judges.h"

namespace {

// What the callback was handed, appended in order (plain MP4: the index
// comes last and goes last).
struct Output {
  std::string bytes;
  std::vector<unsigned> types;
  void* handle = nullptr;
  uint32_t nested = 0xFFFFFFFFu;  // what a call on the own handle gave
};

void OnData(unsigned, unsigned type, unsigned char* data, unsigned length, void* user) {
  auto* out = static_cast<Output*>(user);
  if (out->handle != nullptr && out->nested == 0xFFFFFFFFu) {
    float progress = 0;
    out->nested = FC_GetProgress(out->handle, &progress);
  }
  if (data == nullptr || length == 0) return;
  out->types.push_back(type);
  out->bytes.append(reinterpret_cast<const char*>(data), length);
}

// A session on a raw source whose output goes to `out` as a plain MP4.
void* RawSession(const std::vector<uint8_t>& header, Output* out) {
  void* h = FC_CreateHandle();
  if (h == nullptr) return nullptr;
  std::vector<uint8_t> own(header);
  FC_SESSION_INFO_STRU s{FC_SESSION_MEDIAHDR, 40, own.data()};
  FC_MEDIA_INFO_STRU t{};
  t.enSysFormat = 5;
  t.nVideoNum = 1;
  t.nAudioNum = 1;
  t.stVideoInfo[0].enCodec = 0x100;
  t.stAudioInfo[0].enCodec = 0x2001;
  FC_EXTEND_INFO_STRU e{};
  e.nWord[11] = 1;  // index last
  if (FC_SetSourceSessionInfo(h, FC_PROTOCOL_MEDIAHDR, &s) != FC_OK ||
      FC_SetTargetMediaInfo(h, &t) != FC_OK || FC_SetExtendInfo(h, &e) != FC_OK ||
      FC_RegisterTargetDataCallback(h, OnData, out) != FC_OK) {
    FC_DestroyHandle(h);
    return nullptr;
  }
  return h;
}

struct Unit {
  std::string bytes;
  bool key = false;
};

// Access units of an Annex B stream whose every picture starts with an
// access unit delimiter.
std::vector<Unit> AccessUnits(const std::string& es) {
  std::vector<Unit> units;
  const std::string aud("\x00\x00\x00\x01\x09", 5);
  size_t at = es.find(aud);
  while (at != std::string::npos) {
    const size_t next = es.find(aud, at + aud.size());
    Unit u;
    u.bytes = es.substr(at, next == std::string::npos ? std::string::npos : next - at);
    for (size_t i = 0; i + 3 < u.bytes.size(); ++i) {
      if (u.bytes.compare(i, 3, std::string("\x00\x00\x01", 3)) == 0 &&
          (u.bytes[i + 3] & 0x1F) == 5) {
        u.key = true;
      }
    }
    units.push_back(u);
    at = next;
  }
  return units;
}

std::vector<std::string> AdtsFrames(const std::string& adts) {
  std::vector<std::string> frames;
  for (size_t at = 0; at + 7 <= adts.size();) {
    const auto* p = reinterpret_cast<const uint8_t*>(adts.data() + at);
    const size_t length = (p[3] & 3u) << 11 | p[4] << 3 | p[5] >> 5;
    if (p[0] != 0xFF || length < 7 || at + length > adts.size()) break;
    frames.push_back(adts.substr(at, length));
    at += length;
  }
  return frames;
}

uint32_t RawFrame(void* h, uint32_t type, const std::string& bytes, uint32_t number, uint32_t ms,
                  uint32_t info0, uint32_t info1, uint32_t info2) {
  FC_RAWFRAME_DATA r{};
  r.pData = reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data()));
  r.nDataLen = static_cast<uint32_t>(bytes.size());
  r.nFrameNum = number;
  r.nTimeStamp = ms;
  r.nInfo[0] = info0;
  r.nInfo[1] = info1;
  r.nInfo[2] = info2;
  return FC_InputSourceDataEx(h, type, reinterpret_cast<const unsigned char*>(&r), sizeof r);
}

std::string Probe(const std::string& path, const std::string& what) {
  return qv_testing::RunShell("ffprobe -v error " + what + " -of csv=p=0 '" + path + "'").out;
}

class FcSync : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PROGRAM("ffmpeg");
    QV_REQUIRE_PROGRAM("ffprobe");
    const std::string ff = "ffmpeg -nostdin -v error -y ";
    ASSERT_EQ(qv_testing::RunShell(ff +
                                   "-f lavfi -i testsrc=size=320x240:rate=25 -t 2 -c:v libx264 "
                                   "-g 12 -bf 0 -bsf:v h264_metadata=aud=insert -f h264 " +
                                   dir_.File("v.264"))
                  .status,
              0);
    ASSERT_EQ(qv_testing::RunShell(ff +
                                   "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 -ac 2 "
                                   "-c:a aac -f adts " +
                                   dir_.File("a.aac"))
                  .status,
              0);
    units_ = AccessUnits(qv_testing::ReadFile(dir_.File("v.264")));
    ASSERT_EQ(units_.size(), 50u);
    ASSERT_TRUE(units_[0].key);
  }
  std::string Keep(const Output& out, const char* name) {
    const std::string path = dir_.File(name);
    EXPECT_TRUE(qv_testing::WriteFile(path, out.bytes));
    return path;
  }

  qv_testing::ScratchDir dir_;
  std::vector<Unit> units_;
};

// The frames of a raw H.264 stream and its ADTS frames, a frame a call,
// make an MP4 whose video and audio packets are the source's.
TEST_F(FcSync, RawFramesPassThroughToMp4) {
  const auto audio = AdtsFrames(qv_testing::ReadFile(dir_.File("a.aac")));
  ASSERT_GT(audio.size(), 90u);
  Output out;
  void* h = RawSession(fc_testing::MediaHeader(0, 0x100, 0x2001, 2), &out);
  ASSERT_NE(h, nullptr);
  size_t a = 0;
  for (size_t v = 0; v < units_.size(); ++v) {
    const uint32_t ms = static_cast<uint32_t>(v * 40);
    ASSERT_EQ(RawFrame(h, 7, units_[v].bytes, v, ms, 320, 240, units_[v].key ? 0x1001 : 0x1003),
              FC_OK)
        << v;
    // Every call hands its output over before it returns.
    EXPECT_FALSE(out.bytes.empty());
    for (; a < audio.size() && a * 1024000 / 48000 < ms + 40; ++a) {
      ASSERT_EQ(
          RawFrame(h, 8, audio[a], a, static_cast<uint32_t>(a * 1024000 / 48000), 2, 48000, 16),
          FC_OK)
          << a;
    }
  }
  EXPECT_EQ(FC_InputSourceDataEx(h, 8, nullptr, 0), FC_OK) << "an empty type 8 call flushes";
  ASSERT_EQ(FC_Stop(h), FC_OK);
  EXPECT_EQ(out.types.back(), 7u) << "the plain index ends the file";
  FC_DestroyHandle(h);
  const std::string mp4 = Keep(out, "raw.mp4");
  EXPECT_EQ(qv_testing::RunShell("ffprobe -v error '" + mp4 + "' 2>&1").out, "");
  EXPECT_EQ(Probe(mp4, "-show_entries stream=codec_name,sample_rate,channels"),
            "h264\naac,48000,2\n");
  EXPECT_EQ(fc_testing::FrameHashes(mp4, "0:v", ""),
            fc_testing::FrameHashes(dir_.File("v.264"), "0:v", ""));
  const auto theirs =
      fc_testing::FrameHashes(dir_.File("a.aac"), "0:a", "-c copy -bsf:a aac_adtstoasc");
  const auto mine = fc_testing::FrameHashes(mp4, "0:a", "-c copy");
  ASSERT_EQ(mine.size(), a);
  EXPECT_TRUE(std::equal(mine.begin(), mine.end(), theirs.begin()));
}

// The bridge's case on the caller's thread: video frames and 10 ms blocks of
// mixed PCM (data type 10) give an H.264 + AAC MP4 whose sound is the PCM.
TEST_F(FcSync, CallerPcmIsEncodedBesideTheVideo) {
  Output out;
  void* h = RawSession(fc_testing::MediaHeader(0, 0x100, 0x7001, 1), &out);
  ASSERT_NE(h, nullptr);
  std::vector<int16_t> block(480);
  size_t samples = 0;
  for (size_t v = 0; v < units_.size(); ++v) {
    const uint32_t ms = static_cast<uint32_t>(v * 40);
    ASSERT_EQ(RawFrame(h, 7, units_[v].bytes, v, ms, 320, 240, units_[v].key ? 0x1001 : 0x1003),
              FC_OK);
    for (int b = 0; b < 4; ++b) {
      for (size_t i = 0; i < block.size(); ++i, ++samples) {
        block[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * samples / 48000.0));
      }
      FC_DECODED_DATA d{};
      d.pData = reinterpret_cast<unsigned char*>(block.data());
      d.nDataLen = static_cast<uint32_t>(block.size() * 2);
      d.nFrameNum = static_cast<uint32_t>(v * 4 + b);
      d.nTimeStamp = ms + 10 * b;
      // Every other block through FC_InputSourceDataAndInfo, which takes the
      // same record.
      const auto* record = reinterpret_cast<const unsigned char*>(&d);
      const uint32_t r = b % 2 == 0 ? FC_InputSourceDataEx(h, 10, record, sizeof d)
                                    : FC_InputSourceDataAndInfo(h, 10, nullptr, record, sizeof d);
      ASSERT_TRUE(r == FC_OK || r == FC_E_NEEDMORE) << std::hex << r;
    }
  }
  ASSERT_EQ(FC_Stop(h), FC_OK);
  FC_DestroyHandle(h);
  const std::string mp4 = Keep(out, "pcm.mp4");
  EXPECT_EQ(qv_testing::RunShell("ffprobe -v error '" + mp4 + "' 2>&1").out, "");
  EXPECT_EQ(Probe(mp4, "-show_entries stream=codec_name,sample_rate,channels"),
            "h264\naac,48000,1\n");
  EXPECT_EQ(fc_testing::FrameHashes(mp4, "0:v", ""),
            fc_testing::FrameHashes(dir_.File("v.264"), "0:v", ""));
  // The decoded sound is as long as the PCM given, within an AAC frame and
  // the encoder's delay.
  const std::string pcm = dir_.File("pcm.s16");
  ASSERT_EQ(qv_testing::RunShell("ffmpeg -nostdin -v error -y -i '" + mp4 +
                                 "' -map 0:a -f s16le -ac 1 " + pcm)
                .status,
            0);
  const long decoded = static_cast<long>(qv_testing::ReadFile(pcm).size() / 2);
  EXPECT_NEAR(decoded, static_cast<long>(samples), 2048);
}

// The call-order and record rules of the synchronous run, and a callback
// that calls its own handle (refused, not a wait for ever).
TEST_F(FcSync, CallOrderAndRecordsAreChecked) {
  Output out;
  void* h = RawSession(fc_testing::MediaHeader(0, 0x100, 0x2001, 2), &out);
  ASSERT_NE(h, nullptr);
  const unsigned char byte = 0;
  EXPECT_EQ(FC_InputSourceDataEx(h, 0, nullptr, 0), FC_E_PARAMETER);
  EXPECT_EQ(FC_InputSourceDataEx(h, 7, nullptr, 88), FC_E_PARAMETER);
  out.handle = h;
  ASSERT_EQ(RawFrame(h, 7, units_[0].bytes, 0, 0, 320, 240, 0x1001), FC_OK);
  EXPECT_EQ(out.nested, FC_E_CALLORDER) << "a call on the own handle from its callback";
  FC_RAWFRAME_DATA r{};
  r.pData = reinterpret_cast<unsigned char*>(const_cast<char*>(units_[1].bytes.data()));
  r.nDataLen = static_cast<uint32_t>(units_[1].bytes.size());
  const auto* rec = reinterpret_cast<const unsigned char*>(&r);
  struct Case {
    uint32_t type;
    const unsigned char* data;
    uint32_t length;
    uint32_t result;
  };
  const Case cases[] = {
      {7, rec, 87, FC_E_PARAMETER}, {7, rec, 89, FC_E_PARAMETER}, {8, rec, 32, FC_E_PARAMETER},
      {9, rec, 32, FC_E_SUPPORT},   {10, rec, 32, FC_E_SUPPORT},  {3, &byte, 1, FC_E_SUPPORT},
      {8, nullptr, 0, FC_OK},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FC_InputSourceDataEx(h, c.type, c.data, c.length), c.result)
        << "type " << c.type << " length " << c.length;
  }
  EXPECT_EQ(FC_Start(h, nullptr, dir_.File("x.mp4").c_str()), FC_E_CALLORDER);
  const char key[16] = {1};
  EXPECT_EQ(FC_SetDecryptKey(h, 1, key, 128), FC_E_CALLORDER) << "keys only while stopped";
  EXPECT_EQ(FC_Stop(h), FC_OK);
  EXPECT_EQ(FC_InputSourceDataEx(h, 7, rec, 88), FC_E_CALLORDER) << "after the stop";
  FC_DestroyHandle(h);

  // FC_InputSourceDataAndInfo: decoded input of a raw source while it runs.
  Output pcm_out;
  void* pcm = RawSession(fc_testing::MediaHeader(0, 0x100, 0x7001, 1), &pcm_out);
  ASSERT_NE(pcm, nullptr);
  FC_RAW_INFO_STRU size{320, 240};
  EXPECT_EQ(FC_InputSourceDataAndInfo(pcm, 10, nullptr, rec, 32), FC_E_CALLORDER) << "stopped";
  ASSERT_EQ(RawFrame(pcm, 7, units_[0].bytes, 0, 0, 320, 240, 0x1001), FC_OK);
  const Case info_cases[] = {
      {10, nullptr, 32, FC_E_INPUT},
      {9, rec, 32, FC_E_SUPPORT},  // not a picture source
      {3, rec, 32, FC_E_SUPPORT},
      {10, rec, 31, FC_E_PARAMETER},
  };
  for (const Case& c : info_cases) {
    EXPECT_EQ(FC_InputSourceDataAndInfo(pcm, c.type, nullptr, c.data, c.length), c.result)
        << "type " << c.type << " length " << c.length;
  }
  EXPECT_EQ(FC_InputSourceDataAndInfo(pcm, 9, &size, rec, 32), FC_E_SUPPORT);
  FC_Stop(pcm);
  FC_DestroyHandle(pcm);

  // Without a data or detailed callback there is nowhere to deliver.
  void* quiet = FC_CreateHandle();
  ASSERT_NE(quiet, nullptr);
  auto header = fc_testing::MediaHeader(0, 0x100, 0x2001, 2);
  FC_SESSION_INFO_STRU s{FC_SESSION_MEDIAHDR, 40, header.data()};
  ASSERT_EQ(FC_SetSourceSessionInfo(quiet, FC_PROTOCOL_MEDIAHDR, &s), FC_OK);
  EXPECT_EQ(FC_InputSourceDataEx(quiet, 7, rec, 88), FC_E_CALLORDER);
  FC_DestroyHandle(quiet);

  // A session started with FC_Start is refused for good.
  void* threaded = RawSession(fc_testing::MediaHeader(3, 0x100, 0x2001, 2), &out);
  ASSERT_NE(threaded, nullptr);
  ASSERT_EQ(FC_Start(threaded, nullptr, nullptr), FC_OK);
  EXPECT_EQ(FC_InputSourceDataEx(threaded, 0, &byte, 1), FC_E_CALLORDER);
  FC_Stop(threaded);
  EXPECT_EQ(FC_InputSourceDataEx(threaded, 0, &byte, 1), FC_E_CALLORDER);
  FC_DestroyHandle(threaded);
}

// Pictures of a raw I420 source (0x802) given one by one as type 9 are
// encoded to H.264: 25 pictures of 320x240 that ffmpeg decodes cleanly and
// that match the source outside the rectangle drawn over its top-left
// corner (PSNR; 42.9 dB measured), the corner red; the caller's pictures are
// left as they were (the rectangle is drawn into a copy).
TEST(FcSyncPictures, RawPicturesAreEncodedAndLeftUnchanged) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  qv_testing::ScratchDir dir;
  const std::string raw = dir.File("src.yuv");
  ASSERT_EQ(qv_testing::RunShell("ffmpeg -nostdin -v error -y -f lavfi -i "
                                 "testsrc2=size=320x240:rate=25 -frames:v 25 -pix_fmt yuv420p "
                                 "-f rawvideo '" +
                                 raw + "'")
                .status,
            0);
  const std::string pictures = qv_testing::ReadFile(raw);
  const size_t size = 320 * 240 * 3 / 2;
  ASSERT_EQ(pictures.size(), 25 * size);
  void* h = FC_CreateHandle();
  ASSERT_NE(h, nullptr);
  FC_MEDIA_INFO_STRU source{};
  source.nVideoNum = 1;
  source.stVideoInfo[0] = FC_VIDEO_INFO_STRU{0x802, 0, 0, 25, 320, 240};
  FC_SESSION_INFO_STRU s{FC_SESSION_MEDIAINFO, sizeof source,
                         reinterpret_cast<unsigned char*>(&source)};
  ASSERT_EQ(FC_SetSourceSessionInfo(h, FC_PROTOCOL_NULL, &s), FC_OK);
  FC_MEDIA_INFO_STRU t{};
  t.enSysFormat = 5;
  t.nVideoNum = 1;
  t.stVideoInfo[0].enCodec = 0x100;
  ASSERT_EQ(FC_SetTargetMediaInfo(h, &t), FC_OK);
  FC_EXTEND_INFO_STRU e{};
  e.nWord[11] = 1;  // index last: the pieces concatenate to the file
  ASSERT_EQ(FC_SetExtendInfo(h, &e), FC_OK);
  Output out;
  ASSERT_EQ(FC_RegisterTargetDataCallback(h, OnData, &out), FC_OK);
  FC_OVERLAY_RECT_PARAM_STRU rect{0, 0, 250, 250, 255, 0, 0, 0, 1, 1};
  ASSERT_EQ(FC_SetPostProcInfoEx(h, 2, &rect, sizeof rect), FC_OK);
  std::string given = pictures;
  for (uint32_t i = 0; i < 25; ++i) {
    FC_DECODED_DATA d{};
    d.pData = reinterpret_cast<unsigned char*>(given.data() + i * size);
    d.nDataLen = static_cast<uint32_t>(size);
    d.nFrameNum = i;
    d.nTimeStamp = i * 40;
    ASSERT_EQ(FC_InputSourceDataEx(h, 9, reinterpret_cast<const unsigned char*>(&d), sizeof d),
              FC_OK)
        << i;
  }
  ASSERT_EQ(FC_Stop(h), FC_OK);
  ASSERT_EQ(FC_DestroyHandle(h), FC_OK);
  EXPECT_TRUE(given == pictures) << "the caller's pictures were changed";
  const std::string mp4 = dir.File("out.mp4");
  ASSERT_TRUE(qv_testing::WriteFile(mp4, out.bytes));
  EXPECT_EQ(qv_testing::RunShell("ffprobe -v error '" + mp4 + "' 2>&1").out, "");
  EXPECT_EQ(qv_testing::RunShell("ffprobe -v error -count_frames -show_entries "
                                 "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" +
                                 mp4 + "'")
                .out,
            "h264,320,240,25\n");
  EXPECT_TRUE(fc_testing::DecodesCleanly(mp4));
  EXPECT_GT(fc_testing::Psnr(
                "-i '" + mp4 + "' -f rawvideo -pix_fmt yuv420p -s 320x240 -r 25 -i '" + raw + "'",
                "[0:v]crop=240:180:80:60[a];[1:v]crop=240:180:80:60[b];[a][b]psnr"),
            35.0);
  const std::string corner =
      qv_testing::RunShell("ffmpeg -nostdin -v error -i '" + mp4 +
                           "' -frames:v 1 -vf crop=40:30:20:15 -f rawvideo -pix_fmt rgb24 -")
          .out;
  ASSERT_EQ(corner.size(), 40u * 30u * 3u);
  double red = 0, green = 0;
  for (size_t i = 0; i < corner.size(); i += 3) {
    red += static_cast<uint8_t>(corner[i]);
    green += static_cast<uint8_t>(corner[i + 1]);
  }
  EXPECT_GT(red / (40 * 30), 200);
  EXPECT_LT(green / (40 * 30), 60);
}

}  // namespace
