// The conversion's road through FFmpeg: its tables and time rules, the input
// role (a Matroska file described, read compressed and decoded) and the
// output role (FFmpeg's muxers and encoders), judged by ffmpeg and ffprobe;
// and, in every build, the refusal of what only that road reads or writes
// when it is not there.
#include "fc_ffproc.h"

#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <qv_testing/shell.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fc_api.h"
#include "fc_judges.h"
#include "fc_pull_thread.h"

#ifdef QV_FC_WITH_FFMPEG
extern "C" {
#include <libavcodec/avcodec.h>
}
#endif

namespace {

std::string Sh(const std::string& command) { return qv_testing::RunShell(command).out; }

bool Make(const std::string& command) {
  return qv_testing::RunShell("ffmpeg -nostdin -v error -y " + command + " >/dev/null 2>&1")
             .status == 0;
}

// Three seconds of 320x240 H.264 (a key frame every 12, no B frames) and
// 48 kHz stereo AAC.
const char kAv[] =
    "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
    "-t 3 -c:v libx264 -pix_fmt yuv420p -g 12 -bf 0 -c:a aac -ac 2 ";

FC_MEDIA_INFO_STRU Target(uint32_t format) {
  FC_MEDIA_INFO_STRU t{};
  t.enSysFormat = format;
  t.nVideoNum = 1;
  t.nAudioNum = 1;
  return t;
}

// A file converted through the FC_* API as a caller does it: the start's
// result, and the stop's in `stop`.
uint32_t Convert(const std::string& source, const std::string& target, const FC_MEDIA_INFO_STRU& t,
                 uint32_t* stop) {
  void* h = FC_CreateHandle();
  if (h == nullptr) return FC_E_RESOURCE;
  uint32_t r = FC_SetTargetMediaInfo(h, &t);
  if (r == FC_OK) r = FC_Start(h, source.c_str(), target.c_str());
  if (r == FC_OK) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    float p = 0;
    while (FC_GetProgress(h, &p) == FC_OK && p < 1.0f) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no end of " << source << " within 120 s";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    *stop = FC_Stop(h);
  }
  FC_DestroyHandle(h);
  return r;
}

uint32_t Convert(const std::string& source, const std::string& target, uint32_t format,
                 uint32_t* stop) {
  return Convert(source, target, Target(format), stop);
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class FfmpegOff : public ::testing::Test {
 protected:
  void SetUp() override { fc::ffproc_test::disabled = true; }
  void TearDown() override { fc::ffproc_test::disabled = false; }
};

}  // namespace

// Without the road (a build without it, or switched off here): an FLV file
// that only it reads and an ASF target that only it writes are refused at
// FC_Start with 0x80000006, and no target is left behind.
TEST_F(FfmpegOff, WhatOnlyFfmpegReadsOrWritesIsRefusedAtStart) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  EXPECT_FALSE(fc::FfmpegAvailable());
  qv_testing::ScratchDir dir;
  const std::string flv = dir.File("src.flv"), ts = dir.File("src.ts");
  ASSERT_TRUE(Make(std::string(kAv) + "'" + flv + "'"));
  ASSERT_TRUE(Make("-i '" + flv + "' -c copy '" + ts + "'"));
  struct Case {
    std::string source;
    uint32_t format;
    const char* target;
  };
  // The FLV file is refused by its inspection already (the own
  // extractor's code), the ASF target at the start.
  const Case cases[] = {{flv, 5, "a.mp4"}, {ts, 6, "b.asf"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    uint32_t stop = 0;
    const uint32_t r = Convert(c.source, dir.File(c.target), c.format, &stop);
    EXPECT_NE(r, FC_OK);
    if (c.format == 6) {
      EXPECT_EQ(r, FC_E_RESOURCE);
    }
    EXPECT_FALSE(Exists(dir.File(c.target)));
  }
  // Formats above 10 are no targets then.
  void* h = FC_CreateHandle();
  const FC_MEDIA_INFO_STRU mkv = Target(35);
  EXPECT_EQ(FC_SetTargetMediaInfo(h, &mkv), FC_E_SUPPORT);
  FC_DestroyHandle(h);
  // The same file is read once the road is there.
  fc::ffproc_test::disabled = false;
  if (fc::FfmpegAvailable()) {
    uint32_t stop = 0;
    EXPECT_EQ(Convert(flv, dir.File("c.mp4"), 5, &stop), FC_OK);
    EXPECT_EQ(qv_testing::RunShell("ffprobe -v error '" + dir.File("c.mp4") + "' 2>&1").out, "");
  }
}

#ifdef QV_FC_WITH_FFMPEG

TEST(FfprocTables, ContainersCodecsAndClocks) {
  EXPECT_EQ(fc::FormatOfDemuxer("matroska,webm"), 35u);
  EXPECT_EQ(fc::FormatOfDemuxer("mov,mp4,m4a,3gp,3g2,mj2"), 5u);
  EXPECT_EQ(fc::FormatOfDemuxer("mpeg"), 2u);
  EXPECT_EQ(fc::FormatOfDemuxer("flv"), 10u);
  EXPECT_EQ(fc::FormatOfDemuxer("wav"), 0u);
  struct Muxer {
    uint32_t format;
    const char* name;
  };
  for (const Muxer& m : {Muxer{2, "mpegps"}, Muxer{5, "mp4"}, Muxer{33, "mov"}, Muxer{34, "3gp"},
                         Muxer{35, "matroska"}, Muxer{36, "webm"}, Muxer{38, "rm"}}) {
    ASSERT_NE(fc::MuxerOfFormat(m.format), nullptr);
    EXPECT_STREQ(fc::MuxerOfFormat(m.format), m.name);
  }
  EXPECT_EQ(fc::MuxerOfFormat(0), nullptr);
  // Each FC code against libavcodec's own name of the codec it stands for.
  struct Named {
    uint32_t fc;
    const char* name;
  };
  const Named codecs[] = {
      {2, "mpeg2video"},      {3, "mpeg4"},           {4, "mjpeg"},
      {0x100, "h264"},        {0x803, "rv30"},        {0x804, "rv40"},
      {0x805, "msmpeg4v1"},   {0x806, "msmpeg4v2"},   {0x807, "msmpeg4v3"},
      {0x808, "wmv1"},        {0x809, "wmv2"},        {0x80A, "wmv3"},
      {0x80B, "flv1"},        {0x80C, "flashsv"},     {0x80D, "h263"},
      {0x80E, "mpeg1video"},  {0x80F, "msvideo1"},    {0x810, "vc1"},
      {0x811, "vp8"},         {0x813, "mxpeg"},       {0x2000, "mp2"},
      {0x2001, "aac"},        {0x7001, "pcm_s16le"},  {0x7110, "pcm_mulaw"},
      {0x7111, "pcm_alaw"},   {0x7221, "adpcm_g722"}, {0x7231, "g723_1"},
      {0x7262, "adpcm_g726"}, {0x7290, "g729"},       {0x8001, "mp3"},
      {0x8002, "cook"},       {0x8003, "amr_nb"},     {0x8004, "amr_wb"},
      {0x8005, "ac3"},        {0x8006, "dts"},        {0x8007, "vorbis"},
      {0x8008, "dvaudio"},    {0x8009, "wmav1"},      {0x800A, "wmav2"},
      {0x800B, "wmavoice"},   {0x800C, "wmapro"},     {0x800D, "wmalossless"},
      {0x800E, "flac"},
  };
  for (const Named& c : codecs) {
    SCOPED_TRACE(c.name);
    const int id = fc::AvCodecOf(c.fc);
    EXPECT_STREQ(avcodec_get_name(static_cast<AVCodecID>(id)), c.name);
    EXPECT_EQ(fc::FcCodecOf(id), c.fc);
  }
  EXPECT_EQ(fc::AvCodecOf(5), 0) << "H.265 is no row";
  EXPECT_EQ(fc::FcCodecOf(AV_CODEC_ID_HEVC), 0u);
  struct Clock {
    uint32_t codec, samples;
  };
  for (const Clock& c :
       {Clock{0x2000, 1152}, Clock{0x7110, 320}, Clock{0x7111, 320}, Clock{0x7262, 320},
        Clock{0x7221, 160}, Clock{0x8003, 160}, Clock{0x7231, 240}, Clock{0x7290, 80},
        Clock{0x800A, 2048}, Clock{0x2001, 1024}, Clock{0x8001, 1024}}) {
    EXPECT_EQ(fc::AudioClockSamples(c.codec), c.samples) << std::hex << c.codec;
  }
}

// Who encodes a target's video, as both conversion threads ask it: the own
// encoders their codecs (H.264, MJPEG, H.265), FFmpeg's the other video
// codecs it knows, and nothing else (an audio or unknown code) is video.
// Switched off, FFmpeg encodes nothing.
TEST(FfprocTables, FfmpegEncodesTheOtherVideoCodecs) {
  struct Row {
    uint32_t codec;
    bool ffmpeg;
  };
  const Row rows[] = {{0x100, false},  {4, false},    {5, false},    {2, true},
                      {3, true},       {0x809, true}, {0x811, true}, {0x2001, false},
                      {0x800A, false}, {0, false},    {0x999, false}};
  for (const Row& r : rows) {
    EXPECT_EQ(fc::FfmpegEncodesVideo(r.codec), r.ffmpeg) << std::hex << r.codec;
  }
  fc::ffproc_test::disabled = true;
  for (const Row& r : rows) EXPECT_FALSE(fc::FfmpegEncodesVideo(r.codec)) << std::hex << r.codec;
  fc::ffproc_test::disabled = false;
}

TEST(FfprocTables, StandardBitRatesAndFrameRates) {
  struct Rate {
    int64_t bits;
    uint32_t standard;
  };
  for (const Rate& r : {Rate{7000, 0}, Rate{7001, 8000}, Rate{8999, 8000}, Rate{9000, 0},
                        Rate{44100, 44000}, Rate{46001, 48000}, Rate{128000, 128000},
                        Rate{131999, 128000}, Rate{132000, 0}, Rate{192000, 192000}, Rate{0, 0}}) {
    EXPECT_EQ(fc::StandardBitRate(r.bits), r.standard) << r.bits;
  }
  EXPECT_EQ(fc::StreamFrameRate(0, 0), 25.0f) << "0/0";
  EXPECT_EQ(fc::StreamFrameRate(25, 0), 25.0f);
  EXPECT_EQ(fc::StreamFrameRate(1, 16), 25.0f) << "exactly 0.0625";
  EXPECT_EQ(fc::StreamFrameRate(121, 1), 25.0f);
  EXPECT_EQ(fc::StreamFrameRate(120, 1), 120.0f);
  EXPECT_NEAR(fc::StreamFrameRate(30000, 1001), 29.97f, 0.001f);
  EXPECT_EQ(fc::StreamFrameRate(1, 10), 0.1f);
}

// Matroska and FLV times: from 0, t and t + 1 for a repeated video time, a
// restart of the source clock continues after what was written, and audio
// never repeats or goes back.
TEST(FfprocTables, TimeSmoothing) {
  fc::TimeSmoother video(false), audio(true);
  std::vector<uint32_t> v;
  for (uint32_t t : {20000u, 20040u, 20040u, 20120u, 40u, 80u}) v.push_back(video.Next(t));
  EXPECT_EQ(v, (std::vector<uint32_t>{0, 40, 41, 120, 160, 200}));
  std::vector<uint32_t> a;
  for (uint32_t t : {1000u, 1021u, 1021u, 1010u, 1064u}) a.push_back(audio.Next(t));
  EXPECT_EQ(a, (std::vector<uint32_t>{0, 21, 22, 23, 64}));
  // Below the base but no restart: after the last written, never negative.
  fc::TimeSmoother late(false);
  EXPECT_EQ(late.Next(20000), 0u);
  EXPECT_EQ(late.Next(20040), 40u);
  EXPECT_EQ(late.Next(19000), 41u);
}

class FfprocFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new qv_testing::ScratchDir;
    ok_ = qv_testing::HaveProgram("ffmpeg") && qv_testing::HaveProgram("ffprobe") &&
          Make(std::string(kAv) + "'" + F("src.mkv") + "'") &&
          Make("-i '" + F("src.mkv") + "' -c copy '" + F("src.mp4") + "'");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    QV_REQUIRE_PROGRAM("ffmpeg");
    QV_REQUIRE_PROGRAM("ffprobe");
    ASSERT_TRUE(ok_) << "the sources could not be made";
  }
  static std::string F(const std::string& name) { return dir_->File(name); }
  static std::string Probe(const std::string& path, const std::string& what) {
    return Sh("ffprobe -v error " + what + " -of csv=p=0 '" + path + "'");
  }
  static std::string Errors(const std::string& path) {
    return Sh("ffprobe -v error '" + path + "' 2>&1");
  }
  static qv_testing::ScratchDir* dir_;
  static bool ok_;
};

qv_testing::ScratchDir* FfprocFiles::dir_ = nullptr;
bool FfprocFiles::ok_ = false;

TEST_F(FfprocFiles, MatroskaIsDescribedAsFfprobeSeesIt) {
  CFFProc ff;
  FC_MEDIA_INFO_STRU m{};
  ASSERT_EQ(ff.InspectFileInfo(F("src.mkv").c_str(), &m), FC_OK);
  EXPECT_EQ(m.enSysFormat, 35u);
  ASSERT_EQ(m.nVideoNum, 1u);
  ASSERT_EQ(m.nAudioNum, 1u);
  EXPECT_EQ(Probe(F("src.mkv"), "-select_streams v -show_entries stream=codec_name,width,height"),
            "h264,320,240\n");
  EXPECT_EQ(m.stVideoInfo[0].enCodec, 0x100u);
  EXPECT_EQ(m.stVideoInfo[0].nWidth, 320);
  EXPECT_EQ(m.stVideoInfo[0].nHeight, 240);
  EXPECT_EQ(Probe(F("src.mkv"), "-select_streams v -show_entries stream=avg_frame_rate"), "25/1\n");
  EXPECT_EQ(m.stVideoInfo[0].fFrameRate, 25.0f);
  EXPECT_EQ(
      Probe(F("src.mkv"),
            "-select_streams a -show_entries stream=codec_name,sample_rate,channels,sample_fmt"),
      "aac,fltp,48000,2\n");
  EXPECT_EQ(m.stAudioInfo[0].enCodec, 0x2001u);
  EXPECT_EQ(m.stAudioInfo[0].nSampleRate, 48000u);
  EXPECT_EQ(m.stAudioInfo[0].nChannels, 2);
  EXPECT_EQ(m.stAudioInfo[0].nBitsPerSample, 32) << "planar float";
  EXPECT_EQ(m.stAudioInfo[0].nTrackID, 1u);
  FC_MEDIA_INFO_STRU mp4{};
  ASSERT_EQ(ff.InspectFileInfo(F("src.mp4").c_str(), &mp4), FC_OK);
  EXPECT_EQ(mp4.enSysFormat, 5u) << "the first row of the QuickTime family";
  // Bad arguments and what is no media file.
  EXPECT_EQ(ff.InspectFileInfo(nullptr, &m), FC_E_PARAMETER);
  EXPECT_EQ(ff.InspectFileInfo(F("src.mkv").c_str(), nullptr), FC_E_PARAMETER);
  ASSERT_TRUE(qv_testing::WriteFile(F("text.mkv"), std::string(4096, 'x')));
  EXPECT_EQ(ff.InspectFileInfo(F("text.mkv").c_str(), &m), FC_E_SUPPORT);
  EXPECT_EQ(ff.InspectFileInfo(F("missing.mkv").c_str(), &m), FC_E_SUPPORT);
  // A path is a file: FFmpeg's other protocols are not opened for it.
  EXPECT_EQ(ff.InspectFileInfo(("concat:" + F("src.mkv")).c_str(), &m), FC_E_SUPPORT);
  EXPECT_EQ(ff.InspectFileInfo(("file:" + F("src.mkv")).c_str(), &m), FC_OK);
}

// The decoded road gives ffmpeg's own pictures (planes Y, V, U) and, of
// planar stereo, its first channel as one channel; the end is 0x8000000D
// with the percentage at 100.
TEST_F(FfprocFiles, DecodedFramesAreFfmpegsDecode) {
  const std::string yuv = Sh("ffmpeg -nostdin -v error -i '" + F("src.mkv") +
                             "' -map 0:v -vsync passthrough -f rawvideo -pix_fmt yuv420p -");
  // ffmpeg's samples, interleaved as they are: the left one of each pair.
  const std::string both =
      Sh("ffmpeg -nostdin -v error -i '" + F("src.mkv") + "' -map 0:a -f f32le -");
  std::string left;
  for (size_t i = 0; i + 8 <= both.size(); i += 8) left.append(both, i, 4);
  const uint32_t start = static_cast<uint32_t>(
      std::lround(1000 * std::stod(Sh("ffprobe -v error -select_streams v -show_entries "
                                      "stream=start_time -of csv=p=0 '" +
                                      F("src.mkv") + "'"))));
  const size_t picture = 320 * 240 * 3 / 2, y = 320 * 240, c = y / 4;
  ASSERT_EQ(yuv.size(), 75 * picture);
  CFFProc ff;
  _FC_FRAME_INFO_ frame;
  EXPECT_EQ(ff.DmxDecProc(&frame), FC_E_CALLORDER) << "before set-up";
  const std::string src = F("src.mkv");
  const _FC_FFDMXDEC_PARAM_ param{src.c_str(), nullptr};
  ASSERT_EQ(ff.SetDmxDecParam(&param), FC_OK);
  size_t pictures = 0, mismatched = 0;
  std::vector<std::string> pcm;
  uint32_t last_ts = 0, result = FC_OK;
  float percent = -1;
  for (int guard = 0; guard < 2000; ++guard) {
    result = ff.DmxDecProc(&frame);
    if (result == FC_E_NODATA) break;
    if (result != FC_OK) continue;
    const VudevU::_DECODEDDATA_INFO_& d = frame.stDecoded;
    if (d.nDataType == VudevU::DD_YV12) {
      ASSERT_EQ(d.nDataLen, picture);
      ASSERT_LT(pictures, 75u);
      const std::string want = yuv.substr(pictures * picture, picture);
      const std::string got(reinterpret_cast<const char*>(d.pData), picture);
      // Ours is Y, V, U.
      if (got.compare(0, y, want, 0, y) != 0 || got.compare(y, c, want, y + c, c) != 0 ||
          got.compare(y + c, c, want, y, c) != 0) {
        ++mismatched;
      }
      EXPECT_EQ(frame.stPacket.stVideo.nTimeStamp, start + pictures * 40);
      EXPECT_EQ(frame.stPacket.stVideo.nFrameType, pictures % 12 == 0 ? 0x1001u : 0x1003u);
      ++pictures;
    } else {
      ASSERT_EQ(d.nDataType, static_cast<uint32_t>(VudevU::DD_PCMFLOAT));
      EXPECT_EQ(d.nWidth, 1u) << "planar stereo is reported as one channel";
      EXPECT_EQ(frame.stPacket.stAudio.nChannels, 1);
      EXPECT_EQ(d.nHeight, 48000u);
      pcm.emplace_back(reinterpret_cast<const char*>(d.pData), d.nDataLen);
      EXPECT_GE(frame.stPacket.stAudio.nTimeStamp, last_ts);
      last_ts = frame.stPacket.stAudio.nTimeStamp;
    }
  }
  EXPECT_EQ(result, FC_E_NODATA);
  EXPECT_EQ(pictures, 75u) << "the decoder's last pictures included";
  EXPECT_EQ(mismatched, 0u);
  // Audio from before the first picture is left out, so the decoder starts
  // a packet late: from its second frame on, ours is ffmpeg's left channel,
  // within float rounding (2e-4 of full scale; 9e-5 measured).
  ASSERT_GT(pcm.size(), 130u);
  std::vector<float> theirs(left.size() / 4), ours;
  memcpy(theirs.data(), left.data(), theirs.size() * 4);
  for (size_t i = 1; i < pcm.size(); ++i) {
    const size_t n = ours.size();
    ours.resize(n + pcm[i].size() / 4);
    memcpy(ours.data() + n, pcm[i].data(), pcm[i].size() / 4 * 4);
  }
  // ffmpeg's frames start with the one we left out and the decoder's first.
  const size_t at = 2 * 1024;
  ASSERT_LE(at + ours.size(), theirs.size());
  float worst = 0;
  for (size_t i = 0; i < ours.size(); ++i)
    worst = std::max(worst, std::fabs(ours[i] - theirs[at + i]));
  EXPECT_LT(worst, 2e-4f);
  EXPECT_EQ(at + ours.size(), theirs.size()) << "through the last frame";
  ASSERT_EQ(ff.GetDmxDecPercent(&percent), FC_OK);
  EXPECT_EQ(percent, 100.0f);
  EXPECT_EQ(ff.DmxDecProc(&frame), FC_E_NODATA);
}

VudevU::_DECODEDDATA_INFO_ Decoded(uint32_t type, std::vector<uint8_t>* bytes, uint32_t width,
                                   uint32_t height) {
  VudevU::_DECODEDDATA_INFO_ d{};
  d.nDataType = type;
  d.pData = bytes->data();
  d.nDataLen = static_cast<uint32_t>(bytes->size());
  d.nWidth = width;
  d.nHeight = height;
  return d;
}

// With B frames the decoder holds pictures back: the last ones come at the
// end of the file, and every picture carries its own display time, not the
// time of the packet that completed it.
TEST_F(FfprocFiles, PicturesHeldByTheDecoderAndTheirTimes) {
  const std::string mkv = F("bframes.mkv");
  ASSERT_TRUE(
      Make("-f lavfi -i testsrc=size=176x144:rate=25 -t 2 -c:v mpeg4 -bf 2 -g 12 '" + mkv + "'"));
  const std::string times =
      Sh("ffprobe -v error -select_streams v -show_entries "
         "frame=best_effort_timestamp -of csv=p=0 '" +
         mkv + "'");
  std::vector<uint32_t> want;
  for (size_t at = 0; at < times.size();) {
    const size_t end = times.find('\n', at);
    want.push_back(static_cast<uint32_t>(std::stoul(times.substr(at, end - at))));
    at = end == std::string::npos ? times.size() : end + 1;
  }
  ASSERT_EQ(want.size(), 50u);
  CFFProc ff;
  const _FC_FFDMXDEC_PARAM_ param{mkv.c_str(), nullptr};
  ASSERT_EQ(ff.SetDmxDecParam(&param), FC_OK);
  EXPECT_FALSE(ff.CanPassPackets());
  std::vector<uint32_t> got;
  _FC_FRAME_INFO_ frame;
  for (int guard = 0; guard < 1000; ++guard) {
    const uint32_t r = ff.DmxDecProc(&frame);
    if (r == FC_E_NODATA) break;
    if (r == FC_OK && frame.stDecoded.nDataType == VudevU::DD_YV12) {
      got.push_back(frame.stPacket.stVideo.nTimeStamp);
    }
  }
  EXPECT_EQ(got, want) << "Matroska's times are milliseconds";
}

// The PCM residue holds 64 KiB: more unread PCM than that, with no chunk
// completed, is refused; whole chunks are encoded.
TEST_F(FfprocFiles, EncodersTakePicturesAndPcm) {
  FC_MEDIA_INFO_STRU t = Target(35);
  t.stVideoInfo[0] = {3, 0, 400, 25, 320, 240};
  t.stAudioInfo[0] = {0x2001, 0, 2, 16, 48000, 128000};
  CFFProc ff;
  const _FC_FFENCMUX_PARAM_ param{nullptr, &t};
  EXPECT_EQ(ff.SetEncMuxParam(&param, false, false, false), FC_E_PARAMETER);
  ASSERT_EQ(ff.SetEncMuxParam(&param, true, true, false), FC_OK);
  std::vector<uint8_t> pcm(65538, 0);
  VudevU::_DECODEDDATA_INFO_ d = Decoded(VudevU::DD_PCM16, &pcm, 2, 48000);
  unsigned char* out = nullptr;
  uint32_t length = 0, count = 0, key = 0;
  EXPECT_EQ(ff.EncodeFrame(&d, &out, &length, &count, &key), FC_E_OVERFLOW);
  d.nHeight = 44100;
  d.nDataLen = 4096;
  EXPECT_EQ(ff.EncodeFrame(&d, &out, &length, &count, &key), FC_E_PARAMETER) << "another rate";
  d.nHeight = 48000;
  uint32_t produced = 0;
  for (int i = 0; i < 10 && produced == 0; ++i) {
    ASSERT_EQ(ff.EncodeFrame(&d, &out, &length, &count, &key), FC_OK);
    if (count != 0) produced = length;
  }
  EXPECT_GT(produced, 0u) << "AAC out of whole 1024-sample chunks";
  // A picture of the target's size (planes Y, V, U) makes an MPEG-4 key frame.
  std::vector<uint8_t> yv12(320 * 240 * 3 / 2, 128);
  VudevU::_DECODEDDATA_INFO_ p = Decoded(VudevU::DD_YV12, &yv12, 320, 240);
  ASSERT_EQ(ff.EncodeFrame(&p, &out, &length, &count, &key), FC_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(key, 1u);
  EXPECT_GT(length, 0u);
  p.nWidth = 160;
  EXPECT_EQ(ff.EncodeFrame(&p, &out, &length, &count, &key), FC_E_PARAMETER);
}

// H.264 given to FFmpeg's muxer waits for a key frame with its parameter
// sets before the header is written: without one nothing is recorded, and
// the end says so rather than leave an empty file as a recording.
TEST_F(FfprocFiles, NoHeaderIsNoRecording) {
  const std::string mkv = F("never.mkv");
  FC_MEDIA_INFO_STRU t = Target(35);
  t.nAudioNum = 0;
  t.stVideoInfo[0].enCodec = 0x100;
  t.stVideoInfo[0].nWidth = 320;
  t.stVideoInfo[0].nHeight = 240;
  t.stVideoInfo[0].fFrameRate = 25;
  CFFProc ff;
  const _FC_FFENCMUX_PARAM_ param{mkv.c_str(), &t};
  ASSERT_EQ(ff.SetEncMuxParam(&param, false, false, true), FC_OK);
  // A key frame holding a slice only.
  uint8_t slice[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33};
  VudevU::_PACKET_INFO_ packet{};
  packet.pData = slice;
  packet.nDataLen = sizeof slice;
  packet.stVideo.nFrameType = 0x1001;
  EXPECT_EQ(ff.MuxFrame(&packet), FC_E_NEEDMORE);
  EXPECT_EQ(ff.EndMux(), FC_E_NODATA);
}

// Two video packets with the same time written into FLV come out at t and
// t + 1 (ffprobe's packet times).
TEST_F(FfprocFiles, RepeatedFlvTimesAreApartByOne) {
  CFFProc in;
  const std::string src = F("src.mkv");
  const _FC_FFDMXDEC_PARAM_ read{src.c_str(), nullptr};
  ASSERT_EQ(in.SetDmxDecParam(&read), FC_OK);
  ASSERT_TRUE(in.CanPassPackets());
  FC_MEDIA_INFO_STRU t = Target(10);
  t.nAudioNum = 0;
  t.stVideoInfo[0] = {0x100, 0, 512, 25, 320, 240};
  CFFProc out;
  const std::string flv = F("same.flv");
  const _FC_FFENCMUX_PARAM_ write{flv.c_str(), &t};
  ASSERT_EQ(out.SetEncMuxParam(&write, false, false, true), FC_OK);
  int videos = 0;
  for (int guard = 0; guard < 400 && videos < 3; ++guard) {
    VudevU::_PACKET_INFO_ packet;
    ASSERT_EQ(in.DmxProc(&packet), FC_OK);
    if (packet.nCodec != 0x100) continue;
    packet.reserved1[0] = 0;
    packet.stVideo.nTimeStamp = videos == 2 ? 1040 : 1000;
    ASSERT_EQ(out.MuxFrame(&packet), FC_OK);
    ++videos;
  }
  ASSERT_EQ(out.EndMux(), FC_OK);
  out.Release();
  EXPECT_EQ(Errors(flv), "");
  EXPECT_EQ(Probe(flv, "-select_streams v -show_entries packet=pts"), "0\n1\n40\n");
}

// A Matroska source converted to MP4: its H.264 passes through (pictures
// equal to ffmpeg's decode of the source) and its AAC packets are the
// source's; MP4 into Matroska, MOV and 3GP, which FFmpeg's muxers write,
// likewise. ffprobe reads every result silently.
TEST_F(FfprocFiles, MatroskaAndQuickTimeFilesConvertBothWays) {
  const auto video = fc_testing::FrameHashes(F("src.mkv"), "0:v", "");
  const auto audio = fc_testing::FrameHashes(F("src.mkv"), "0:a", "-c copy");
  ASSERT_EQ(video.size(), 75u);
  struct Case {
    const char* source;
    uint32_t format;
    const char* target;
    const char* brand;  // ffprobe's major brand of a MOV or 3GP file
  };
  const Case cases[] = {
      {"src.mkv", 5, "a.mp4", ""},      {"src.mp4", 35, "b.mkv", ""},
      {"src.mp4", 33, "c.mov", "qt  "}, {"src.mp4", 34, "d.3gp", "3gp"},
      {"src.mkv", 6, "e.asf", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string out = F(c.target);
    uint32_t stop = 0xFFFFFFFF;
    ASSERT_EQ(Convert(F(c.source), out, c.format, &stop), FC_OK);
    EXPECT_EQ(Errors(out), "");
    const std::string format =
        Sh("ffprobe -v error -show_entries format=format_name -of default=nw=1:nk=1 '" + out + "'");
    const std::string brand =
        Sh("ffprobe -v error -show_entries format_tags=major_brand -of "
           "default=nw=1:nk=1 '" +
           out + "'");
    switch (c.format) {
      case 35:
        EXPECT_EQ(format, "matroska,webm\n");
        break;
      case 6:
        EXPECT_EQ(format, "asf\n");
        break;
      default:
        EXPECT_EQ(format, "mov,mp4,m4a,3gp,3g2,mj2\n");
        EXPECT_EQ(brand.substr(0, strlen(c.brand)), c.brand) << brand;
    }
    EXPECT_EQ(Probe(out, "-show_entries stream=codec_name"), "h264\naac\n");
    EXPECT_EQ(fc_testing::FrameHashes(out, "0:v", ""), video);
    const auto ours = fc_testing::FrameHashes(out, "0:a", "-c copy");
    ASSERT_GT(ours.size(), 130u);
    ASSERT_LE(ours.size(), audio.size());
    EXPECT_TRUE(std::equal(ours.begin(), ours.end(), audio.end() - ours.size()));
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// H.264 with B frames (pictures stored out of display order) copied into
// the containers FFmpeg's muxers write: every picture arrives, as ffmpeg
// decodes the same pictures from the result as from the source.
TEST_F(FfprocFiles, PicturesWithBFramesAreAllCopied) {
  const std::string source = F("bframes.mp4");
  ASSERT_TRUE(
      Make("-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
           "sine=frequency=440:sample_rate=48000 -t 3 -c:v libx264 -pix_fmt yuv420p -g 12 -bf 2 "
           "-c:a aac -ac 2 '" +
           source + "'"));
  // The source really holds pictures out of order: some decode time
  // differs from its display time.
  const std::string times = Probe(source, "-select_streams v -show_entries packet=pts,dts");
  bool reordered = false;
  std::istringstream lines(times);
  for (std::string line; std::getline(lines, line);) {
    const size_t comma = line.find(',');
    if (comma != std::string::npos && line.substr(0, comma) != line.substr(comma + 1)) {
      reordered = true;
    }
  }
  ASSERT_TRUE(reordered) << times;
  const auto video = fc_testing::FrameHashes(source, "0:v", "");
  ASSERT_EQ(video.size(), 75u);
  struct Case {
    uint32_t format;
    const char* target;
  };
  const Case cases[] = {{35, "bf.mkv"}, {33, "bf.mov"}, {34, "bf.3gp"}, {6, "bf.asf"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string out = F(c.target);
    uint32_t stop = 0xFFFFFFFF;
    ASSERT_EQ(Convert(source, out, c.format, &stop), FC_OK);
    EXPECT_EQ(stop, FC_OK);
    EXPECT_EQ(Errors(out), "");
    EXPECT_EQ(fc_testing::FrameHashes(out, "0:v", ""), video);
  }
}

// More than 8 channels of planar audio (10-channel Vorbis): the source is
// read without touching memory it does not own, and the conversion ends
// either converted or with a named refusal.
TEST_F(FfprocFiles, TenChannelAudioIsReadSafely) {
  const std::string mkv = F("ten.mkv"), mp4 = F("ten.mp4");
  std::string tones = "sin(440*2*PI*t)";
  for (int ch = 1; ch < 10; ++ch) tones += "|sin(440*2*PI*t)";
  ASSERT_TRUE(Make("-f lavfi -i testsrc=size=176x144:rate=25 -f lavfi -i 'aevalsrc=" + tones +
                   ":s=48000' -t 2 -c:v libvpx -c:a libvorbis '" + mkv + "'"));
  ASSERT_EQ(Probe(mkv, "-select_streams a -show_entries stream=channels"), "10\n");
  // The decoded road directly: every channel of every frame is taken.
  CFFProc ff;
  const _FC_FFDMXDEC_PARAM_ param{mkv.c_str(), nullptr};
  ASSERT_EQ(ff.SetDmxDecParam(&param), FC_OK);
  int audio_frames = 0;
  for (int guard = 0; guard < 5000; ++guard) {
    _FC_FRAME_INFO_ frame{};
    const uint32_t r = ff.DmxDecProc(&frame);
    if (r == FC_E_NODATA) break;
    if (r != FC_OK) continue;
    const uint8_t* pcm = nullptr;
    uint32_t channels = 0;
    if (ff.InterleavedPcm(&pcm, &channels) > 0) {
      EXPECT_EQ(channels, 10u);
      ++audio_frames;
    }
  }
  EXPECT_GT(audio_frames, 0);
  // Through the API.
  uint32_t stop = 0xFFFFFFFF;
  const uint32_t r = Convert(mkv, mp4, 5, &stop);
  if (r == FC_OK && stop == FC_OK) {
    EXPECT_EQ(Errors(mp4), "");
    EXPECT_EQ(Probe(mp4, "-count_frames -select_streams v -show_entries stream=nb_read_frames"),
              "50\n");
  } else {
    EXPECT_EQ((r == FC_OK ? stop : r) & 0xFFFF0000u, 0x80000000u) << std::hex << r << " " << stop;
  }
}

// Sound the target cannot take is left out of the recording: 10 channels,
// where the AAC encoder takes at most 2, or 8-bit PCM, a codec the own stack
// has no name for (read by FFmpeg from Matroska, by the own demultiplexer
// from AVI). fc_convert counts and names it as a warning and exits 1, and
// every picture is still converted.
TEST_F(FfprocFiles, SoundLeftOutIsAWarning) {
  std::string tones = "sin(440*2*PI*t)";
  for (int ch = 1; ch < 10; ++ch) tones += "|sin(440*2*PI*t)";
  const std::string u8 =
      "-f lavfi -i 'sine=frequency=440:sample_rate=8000' -c:v libx264 "
      "-pix_fmt yuv420p -c:a pcm_u8";
  const struct {
    const char* name;
    std::string sound;  // ffmpeg's input and codec options for the sound
  } cases[] = {
      {"ten_left.mkv", "-f lavfi -i 'aevalsrc=" + tones + ":s=48000' -c:v libvpx -c:a libvorbis"},
      {"u8.mkv", u8},
      {"u8.avi", u8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = F(c.name), mp4 = F(std::string(c.name) + ".mp4");
    ASSERT_TRUE(
        Make("-f lavfi -i testsrc=size=176x144:rate=25 " + c.sound + " -t 2 '" + src + "'"));
    const auto run = qv_testing::RunShell(std::string(FC_CONVERT_PATH) + " -i '" + src + "' -o '" +
                                          mp4 + "' 2>&1");
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find(" warnings=1\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("detail 4: the source's audio left out"), std::string::npos) << run.out;
    EXPECT_EQ(Errors(mp4), "");
    EXPECT_EQ(Probe(mp4, "-count_frames -show_entries stream=codec_name,nb_read_frames"),
              "h264,50\n");
  }
}

// What this road is not given: WebM targets (no codec of the target table
// goes in one) and H.265, which its codec table lacks, as a target of
// FFmpeg's muxers or as a source only FFmpeg reads. Each is refused at once
// with 0x80000001 and no target is written; H.264 and AAC into Matroska, the
// row beside them, are taken.
TEST_F(FfprocFiles, WebmTargetsAndH265OnThisRoadAreRefused) {
  struct Case {
    uint32_t format, video, audio, result;
  };
  const Case cases[] = {
      {36, 0, 0, FC_E_SUPPORT},          {36, 0x100, 0x2001, FC_E_SUPPORT},
      {36, 0x811, 0x8007, FC_E_SUPPORT}, {35, 5, 0x2001, FC_E_SUPPORT},
      {33, 5, 0, FC_E_SUPPORT},          {35, 0x100, 0x2001, FC_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.format << " " << std::hex << c.video << " " << c.audio);
    void* h = FC_CreateHandle();
    ASSERT_NE(h, nullptr);
    FC_MEDIA_INFO_STRU t = Target(c.format);
    t.stVideoInfo[0].enCodec = c.video;
    t.stAudioInfo[0].enCodec = c.audio;
    EXPECT_EQ(FC_SetTargetMediaInfo(h, &t), c.result);
    FC_DestroyHandle(h);
  }
  const std::string mkv = F("h265.mkv"), mp4 = F("h265.mp4");
  ASSERT_TRUE(
      Make("-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=sample_rate=48000 -t 2 "
           "-c:v libx265 -x265-params log-level=none -c:a aac '" +
           mkv + "'"));
  ASSERT_EQ(Probe(mkv, "-show_entries stream=codec_name"), "hevc\naac\n");
  uint32_t stop = 0;
  EXPECT_EQ(Convert(mkv, mp4, 5, &stop), FC_E_SUPPORT);
  EXPECT_FALSE(Exists(mp4));
  const auto run = qv_testing::RunShell(std::string(FC_CONVERT_PATH) + " -i '" + mkv + "' -o '" +
                                        mp4 + "' 2>&1");
  EXPECT_EQ(run.status, 2) << run.out;
  EXPECT_NE(run.out.find("0x80000001"), std::string::npos) << run.out;
  EXPECT_FALSE(Exists(mp4));
}

// ffmpeg's level (dB) and zero-crossing rate of a file's first channel.
std::pair<double, double> SoundStats(const std::string& path) {
  const std::string out =
      Sh("ffmpeg -nostdin -i '" + path + "' -map 0:a -af astats=metadata=0 -f null - 2>&1");
  auto value = [&](const std::string& name) {
    const size_t at = out.find(name + ": ");
    return at == std::string::npos ? -1000.0 : std::stod(out.substr(at + name.size() + 2));
  };
  return {value("RMS level dB"), value("Zero crossings rate")};
}

// Codecs the own decoders lack (VP8, Vorbis) are decoded by FFmpeg and
// encoded again by the own H.264 and AAC encoders: every picture, close to
// the source (PSNR 46.6 dB measured), and the sound at its level and pitch.
TEST_F(FfprocFiles, WebmIsDecodedAndEncodedAgain) {
  const std::string webm = F("vp8.webm"), mp4 = F("vp8.mp4");
  ASSERT_TRUE(
      Make("-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
           "sine=frequency=440:sample_rate=48000 -t 3 -c:v libvpx -g 12 -b:v 500k "
           "-c:a libvorbis -ac 2 '" +
           webm + "'"));
  uint32_t stop = 0xFFFFFFFF;
  ASSERT_EQ(Convert(webm, mp4, 5, &stop), FC_OK);
  EXPECT_EQ(Errors(mp4), "");
  EXPECT_EQ(Probe(mp4, "-show_entries stream=codec_name,channels"), "h264\naac,2\n");
  EXPECT_EQ(Probe(mp4, "-count_frames -select_streams v -show_entries stream=nb_read_frames"),
            "75\n");
  EXPECT_GT(fc_testing::Psnr("-i '" + webm + "' -i '" + mp4 + "'", "[0:v][1:v]psnr"), 45.0);
  const auto theirs = SoundStats(webm), ours = SoundStats(mp4);
  EXPECT_NEAR(ours.first, theirs.first, 0.5);
  EXPECT_NEAR(ours.second, theirs.second, theirs.second * 0.05);
}

// Codecs only FFmpeg's encoders make: WMV2 into ASF, from H.264 that the
// own decoder reads and from VP8 that FFmpeg decodes (PSNR 42.2 and 42.5 dB
// measured).
TEST_F(FfprocFiles, PicturesEncodedByFfmpeg) {
  const std::string webm = F("vp8only.webm");
  ASSERT_TRUE(
      Make("-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
           "sine=frequency=440:sample_rate=48000 -t 3 -c:v libvpx -g 12 -b:v 500k "
           "-c:a libvorbis -ac 2 '" +
           webm + "'"));
  for (const std::string& source : {F("src.mkv"), webm}) {
    SCOPED_TRACE(source);
    const std::string asf = source + ".asf";
    FC_MEDIA_INFO_STRU t = Target(6);
    t.stVideoInfo[0].enCodec = 0x809;
    t.stVideoInfo[0].nBitRate = 1024;
    uint32_t stop = 0xFFFFFFFF;
    ASSERT_EQ(Convert(source, asf, t, &stop), FC_OK);
    EXPECT_EQ(stop, FC_OK);
    EXPECT_EQ(Errors(asf), "");
    EXPECT_EQ(Probe(asf, "-show_entries stream=codec_name"), "wmv2\naac\n");
    EXPECT_EQ(Probe(asf, "-count_frames -select_streams v -show_entries stream=nb_read_frames"),
              "75\n");
    EXPECT_GT(fc_testing::Psnr("-i '" + source + "' -i '" + asf + "'", "[0:v][1:v]psnr"), 41.5);
  }
}

// How many samples of its first audio stream ffmpeg decodes from a file.
size_t DecodedSamples(const std::string& path) {
  return Sh("ffmpeg -nostdin -v error -i '" + path + "' -map 0:a:0 -ac 1 -f s16le -").size() / 2;
}

// The strongest tone (Hz, within 300 to 600) of half a second of a file's
// sound from its 0.5 s mark, as ffmpeg decodes it (mono, at `rate`): python
// scans the band in 5 Hz steps, then 0.25 Hz steps around the best.
double Tone(const std::string& path, int rate) {
  static const char kScan[] =
      "import sys,struct,math\n"
      "d=sys.stdin.buffer.read();r=int(sys.argv[1])\n"
      "x=struct.unpack('<%dh'%(len(d)//2),d)[r//2:r]\n"
      "def g(f):\n"
      " c=2*math.cos(2*math.pi*f/r);a=b=0.0\n"
      " for v in x: a,b=v+c*a-b,a\n"
      " return a*a+b*b-c*a*b\n"
      "f=max(range(300,601,5),key=g)\n"
      "print(max([f+i*0.25 for i in range(-20,21)],key=g))\n";
  const std::string out =
      Sh("ffmpeg -nostdin -v error -i '" + path + "' -map 0:a:0 -ac 1 -ar " + std::to_string(rate) +
         " -f s16le - | python3 -c \"" + kScan + "\" " + std::to_string(rate));
  return out.empty() ? -1 : std::stod(out);
}

// The source's sound reaches the target whole, each 440 Hz tone judged by
// ffmpeg's decode: as many samples as the source's at the target's rate
// within one frame of the target's codec, the tone at 440 Hz, the level
// near the source's.
//  - WMA 2 that FFmpeg's encoder makes keeps its end: what the encoder holds
//    and the last part-frame are written at the stop (576 samples short
//    measured, 2624 before).
//  - AAC that FFmpeg reads as packets, to a target that takes WMA 2 only
//    (32 kHz mono): decoded, mixed down and resampled (682 short measured,
//    none at all before), while the pictures still pass through.
//  - 32 kHz mono Vorbis, decoded by FFmpeg, to AAC at 48 kHz stereo:
//    resampled and copied to both channels (864 short measured); 8 kHz FLAC
//    likewise, its long frames handed on in pieces the encoder takes.
// The resampler's filter passes 0.85 of the level (its own tests pin it):
// 1.5 dB below the source measured where it works.
TEST_F(FfprocFiles, SoundReachesTheTargetWhole) {
  QV_REQUIRE_PROGRAM("python3");
  const std::string mono = F("mono32k.mkv");
  ASSERT_TRUE(
      Make("-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
           "sine=frequency=440:sample_rate=32000 -t 3 -c:v libx264 -pix_fmt yuv420p -g 12 -bf 0 "
           "-c:a libvorbis -ac 1 '" +
           mono + "'"));
  // FLAC's frames of 4608 samples, six times as many at 48 kHz.
  const std::string flac = F("flac8k.mkv");
  ASSERT_TRUE(
      Make("-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
           "sine=frequency=440:sample_rate=8000 -t 3 -c:v libx264 -pix_fmt yuv420p -g 12 -bf 0 "
           "-c:a flac -frame_size 4608 -ac 1 '" +
           flac + "'"));
  struct Case {
    std::string source;
    uint32_t format, codec, rate, channels, bits;
    const char* target;
    const char* stream;  // ffprobe's codec, rate and channels of the target's sound
    double tolerance;    // samples: one frame
    bool passes;         // the pictures pass through
  };
  const Case cases[] = {
      {mono, 6, 0x800A, 0, 0, 0, "wma.asf", "wmav2,32000,1\n", 2048, false},
      {F("src.mkv"), 6, 0x800A, 0, 0, 0, "aac_to_wma.asf", "wmav2,32000,1\n", 2048, true},
      {mono, 5, 0x2001, 48000, 2, 64000, "stereo48k.mp4", "aac,48000,2\n", 1024, false},
      {flac, 5, 0x2001, 48000, 2, 64000, "flac48k.mp4", "aac,48000,2\n", 1024, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string out = F(c.target);
    FC_MEDIA_INFO_STRU t = Target(c.format);
    t.stVideoInfo[0].enCodec = 0x100;
    t.stAudioInfo[0].enCodec = c.codec;
    t.stAudioInfo[0].nSampleRate = c.rate;
    t.stAudioInfo[0].nChannels = static_cast<uint16_t>(c.channels);
    t.stAudioInfo[0].nBitRate = c.bits;
    uint32_t stop = 0xFFFFFFFF;
    ASSERT_EQ(Convert(c.source, out, t, &stop), FC_OK);
    EXPECT_EQ(stop, FC_OK);
    EXPECT_EQ(Errors(out), "");
    const std::string stream =
        Probe(out, "-select_streams a -show_entries stream=codec_name,sample_rate,channels");
    EXPECT_EQ(stream, c.stream);
    if (c.passes) {
      EXPECT_EQ(fc_testing::FrameHashes(out, "0:v", ""),
                fc_testing::FrameHashes(c.source, "0:v", ""));
    }
    const int from =
        std::stoi(Probe(c.source, "-select_streams a -show_entries stream=sample_rate"));
    const int to = std::stoi(stream.substr(stream.find(',') + 1));
    const double theirs = static_cast<double>(DecodedSamples(c.source)) * to / from;
    const double ours = static_cast<double>(DecodedSamples(out));
    ASSERT_GT(theirs, to * 2.9);
    EXPECT_NEAR(ours, theirs, c.tolerance) << "samples";
    EXPECT_NEAR(Tone(out, to), 440, 1);
    EXPECT_NEAR(SoundStats(out).first, SoundStats(c.source).first, 2.0);
  }
}

// Video that FFmpeg's encoder makes into a container the own muxer writes
// (MPEG-4 Part 2 and MPEG-2 into MP4, TS, PS and AVI): what the encoder holds
// at the end is written too, one frame after the picture before it, so every
// picture of the source is in the target; so is the one picture of a
// recording the encoder held whole until the end.
TEST_F(FfprocFiles, FfmpegEncodedVideoIntoOwnMuxerKeepsItsEnd) {
  const std::string one = F("one.mkv");
  ASSERT_TRUE(
      Make("-f lavfi -i testsrc=size=320x240:rate=25 -frames:v 1 -c:v libx264 -pix_fmt yuv420p '" +
           one + "'"));
  struct Case {
    std::string source;
    uint32_t format, codec;
    const char* target;
    const char* name;  // ffprobe's codec name
    size_t pictures;
  };
  const std::string src = F("src.mkv");
  const Case cases[] = {
      {src, 5, 3, "m4v.mp4", "mpeg4", 75},        {src, 3, 2, "m2v.ts", "mpeg2video", 75},
      {src, 3, 3, "m4v.ts", "mpeg4", 75},         {src, 2, 2, "m2v.ps", "mpeg2video", 75},
      {src, 7, 3, "m4v.avi", "mpeg4", 75},        {one, 3, 2, "one_m2v.ts", "mpeg2video", 1},
      {one, 2, 2, "one_m2v.ps", "mpeg2video", 1}, {one, 7, 3, "one_m4v.avi", "mpeg4", 1},
      {one, 5, 3, "one_m4v.mp4", "mpeg4", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string out = F(c.target);
    FC_MEDIA_INFO_STRU t = Target(c.format);
    t.nAudioNum = 0;
    t.stVideoInfo[0].enCodec = c.codec;
    uint32_t stop = 0xFFFFFFFF;
    ASSERT_EQ(Convert(c.source, out, t, &stop), FC_OK);
    EXPECT_EQ(stop, FC_OK);
    EXPECT_EQ(Errors(out), "");
    EXPECT_EQ(
        Probe(out, "-select_streams v:0 -show_entries stream=codec_name").substr(0, strlen(c.name)),
        c.name);
    EXPECT_EQ(fc_testing::FrameHashes(out, "0:v", "").size(), c.pictures);
    if (c.pictures < 2) continue;
    std::istringstream times(
        Probe(out, "-select_streams v:0 -show_entries frame=best_effort_timestamp_time"));
    std::vector<double> t_s;
    for (std::string line; std::getline(times, line);) {
      if (!line.empty()) t_s.push_back(std::stod(line));
    }
    ASSERT_GE(t_s.size(), 2u);
    EXPECT_NEAR(t_s[t_s.size() - 1] - t_s[t_s.size() - 2], 0.04, 0.002) << "the last picture";
  }
}

// When the own muxer refuses what FFmpeg's encoders give at the end, the
// stop says that the recording is not whole.
TEST_F(FfprocFiles, ARefusedEndIsAFailedStop) {
  fc::pull_test::refuse_drained = true;
  FC_MEDIA_INFO_STRU t = Target(3);
  t.nAudioNum = 0;
  t.stVideoInfo[0].enCodec = 2;
  uint32_t stop = 0xFFFFFFFF;
  const uint32_t start = Convert(F("src.mkv"), F("refused.ts"), t, &stop);
  fc::pull_test::refuse_drained = false;
  ASSERT_EQ(start, FC_OK);
  EXPECT_EQ(stop, FC_E_NODATA);
}

// Pictures of odd sides lose their last column and row: every picture is
// converted.
TEST_F(FfprocFiles, OddPictureSidesAreConverted) {
  const std::string webm = F("odd.webm"), mp4 = F("odd.mp4");
  ASSERT_TRUE(Make("-f lavfi -i testsrc=size=175x143:rate=25 -t 2 -c:v libvpx '" + webm + "'"));
  uint32_t stop = 0xFFFFFFFF;
  ASSERT_EQ(Convert(webm, mp4, 5, &stop), FC_OK);
  EXPECT_EQ(stop, FC_OK);
  EXPECT_EQ(Errors(mp4), "");
  EXPECT_EQ(Probe(mp4, "-count_frames -show_entries stream=codec_name,nb_read_frames"),
            "h264,50\n");
}

// fc_convert reads a Matroska file through FFmpeg: its pictures pass (ffmpeg
// decodes the same pictures from both files) and its AAC packets are the
// source's. Damaged files end with exit 1 or 2, a refusal naming its code,
// and what was converted plays.
TEST_F(FfprocFiles, FcConvertReadsMatroskaAndSurvivesDamage) {
  const std::string mkv = qv_testing::ReadFile(F("src.mkv"));
  ASSERT_GT(mkv.size(), 10000u);
  std::string head = mkv, middle = mkv;
  for (size_t i = 0; i < 200; ++i) head[i] = static_cast<char>(i * 31);
  for (size_t i = 0; i < 3000; ++i) middle[mkv.size() / 2 + i] = static_cast<char>(i * 7919);
  struct Case {
    const char* name;
    std::string bytes;
    int worst_status;
  };
  const Case cases[] = {
      {"whole", mkv, 0},
      {"head", head, 2},
      {"middle", middle, 1},
      {"cut", mkv.substr(0, mkv.size() * 6 / 10), 1},
  };
  const auto video = fc_testing::FrameHashes(F("src.mkv"), "0:v", "");
  const auto audio = fc_testing::FrameHashes(F("src.mkv"), "0:a", "-c copy");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = F(std::string(c.name) + ".mkv"), out = F(std::string(c.name) + ".mp4");
    ASSERT_TRUE(qv_testing::WriteFile(in, c.bytes));
    const auto run = qv_testing::RunShell(std::string(FC_CONVERT_PATH) + " -i '" + in + "' -o '" +
                                          out + "' 2>&1");
    if (c.worst_status == 2) {
      EXPECT_EQ(run.status, 2) << run.out;
      EXPECT_NE(run.out.find(" 0x8000000"), std::string::npos) << run.out;
      continue;
    }
    EXPECT_LE(run.status, c.worst_status) << run.out;
    EXPECT_NE(run.out.find("summary: "), std::string::npos) << run.out;
    EXPECT_EQ(Errors(out), "");
    const auto ours = fc_testing::FrameHashes(out, "0:v", "");
    if (c.worst_status == 0) {
      EXPECT_EQ(ours, video);
      const auto sound = fc_testing::FrameHashes(out, "0:a", "-c copy");
      ASSERT_GT(sound.size(), 130u);
      ASSERT_LE(sound.size(), audio.size());
      EXPECT_TRUE(std::equal(sound.begin(), sound.end(), audio.end() - sound.size()));
      EXPECT_NE(run.out.find(" video=75 "), std::string::npos) << run.out;
    } else {
      EXPECT_GT(ours.size(), 20u);
      EXPECT_LT(ours.size(), video.size());
    }
  }
}

#endif  // QV_FC_WITH_FFMPEG
