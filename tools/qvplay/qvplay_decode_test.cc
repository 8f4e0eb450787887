// qvplay's decode road against ffmpeg: program streams made at test time
// (x264 / libx265 and AAC through tools/psmux, behind a media header), the
// pictures of the decode callback equal to ffmpeg's decode, the PCM within
// one step of ffmpeg's fixed-point AAC decoder.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qv_testing/judge.h"
#include "qv_testing/pictures.h"
#include "qv_testing/shell.h"
#include "svac_slice_writer.h"

namespace {

using qv_testing::PngRgb;
using qv_testing::Psnr;
using qv_testing::RunShell;

// The 40-byte media header of a program stream with this video and AAC.
std::string Header(uint16_t video, uint16_t audio) {
  std::string h(40, '\0');
  memcpy(&h[0], "IMQZ", 4);
  h[4] = 1, h[5] = 1;
  h[8] = 2;  // PS
  h[10] = static_cast<char>(video & 0xFF), h[11] = static_cast<char>(video >> 8);
  h[12] = static_cast<char>(audio & 0xFF), h[13] = static_cast<char>(audio >> 8);
  h[14] = 2, h[15] = 16;
  const uint32_t rate = 44100;
  memcpy(&h[16], &rate, 4);
  return h;
}

// The MD5 column of a framemd5 file, for one stream.
std::vector<std::string> Md5s(const std::string& path, char stream = '0') {
  std::vector<std::string> out;
  std::istringstream in(qv_testing::ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] != stream) continue;
    out.push_back(line.substr(line.rfind(',') + 2));
  }
  return out;
}

class QvplayDecode : public ::testing::Test {
 protected:
  void SetUp() override { QV_REQUIRE_JUDGE(qv_testing::HaveProgram("ffmpeg"), "ffmpeg"); }
  // An elementary stream of n pictures and its ffmpeg framemd5.
  bool Video(const std::string& codec, int w, int h, int n, const std::string& params,
             const std::string& es) {
    const std::string enc =
        codec == "hevc" ? "-c:v libx265 -x265-params log-level=0:bframes=0:" + params + " -f hevc"
                        : "-c:v libx264 -bf 0 -x264-params " + params + " -f h264";
    return RunShell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + std::to_string(w) +
                    "x" + std::to_string(h) + ":rate=25 -frames:v " + std::to_string(n) +
                    " -pix_fmt yuv420p " + enc + " '" + es + "'")
               .status == 0;
  }
  std::vector<std::string> Ref(const std::string& es) {
    const std::string f = dir_.File("ref.framemd5");
    if (RunShell("ffmpeg -nostdin -v error -y -i '" + es + "' -pix_fmt yuv420p -f framemd5 '" + f +
                 "'")
            .status != 0) {
      return {};
    }
    return Md5s(f);
  }
  // Packs the stream (and audio) into a program stream behind a header.
  bool Pack(const std::string& es, const std::string& aac, uint16_t video, uint16_t audio,
            const std::string& out, const std::string& mux = "") {
    const std::string ps = dir_.File("clip.ps");
    std::string cmd = std::string(PSMUX_PATH) + " '" + es + "' " + mux + " --quiet -o '" + ps + "'";
    if (!aac.empty()) cmd += " --audio '" + aac + "'";
    if (RunShell(cmd).status != 0) return false;
    return qv_testing::WriteFile(out, Header(video, audio) + qv_testing::ReadFile(ps));
  }
  qv_testing::CommandResult Play(const std::string& in, const std::string& args) {
    return RunShell(std::string(QVPLAY_PATH) + " -i '" + in + "' " + args + " 2>&1");
  }
  qv_testing::ScratchDir dir_;
};

TEST_F(QvplayDecode, H264AndAacEqualFfmpegs) {
  const std::string es = dir_.File("clip.264"), aac = dir_.File("clip.aac");
  ASSERT_TRUE(Video("h264", 320, 240, 50, "keyint=25", es));
  ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=300:sample_rate=44100 "
                     "-t 2 -ac 2 -c:a aac -aac_pns 0 -f adts '" +
                     aac + "'")
                .status,
            0);
  const auto ref = Ref(es);
  ASSERT_EQ(ref.size(), 50u);
  const std::string in = dir_.File("in.mhps"), md5 = dir_.File("out.framemd5");
  const std::string wav = dir_.File("out.wav");
  ASSERT_TRUE(Pack(es, aac, 0x100, 0x2001, in));
  auto r = Play(in, "--framemd5 '" + md5 + "' --decoded-wav '" + wav + "'");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("qvplay: video=50 "), std::string::npos) << r.out;
  EXPECT_EQ(Md5s(md5), ref);
  // The PCM against ffmpeg's fixed-point decoder, sample by sample.
  const std::string ref_pcm = dir_.File("ref.s16"), got_pcm = dir_.File("got.s16");
  ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -c:a aac_fixed -i '" + aac +
                     "' -f s16le -ac 2 '" + ref_pcm + "'")
                .status,
            0);
  ASSERT_EQ(
      RunShell("ffmpeg -nostdin -v error -y -i '" + wav + "' -f s16le '" + got_pcm + "'").status,
      0);
  const std::string probe = RunShell(
                                "ffprobe -v error -show_entries stream=sample_rate,channels,"
                                "bits_per_sample -of csv=p=0 '" +
                                wav + "'")
                                .out;
  EXPECT_EQ(probe, "44100,2,16\n");
  // Noise substitution is off: both decoders then give the same samples
  // within one step (measured: at most 1 apart over the whole clip).
  const std::string a = qv_testing::ReadFile(got_pcm), b = qv_testing::ReadFile(ref_pcm);
  ASSERT_EQ(a.size(), b.size());
  ASSERT_GT(a.size(), 44100u * 2 * 2);
  const int16_t* x = reinterpret_cast<const int16_t*>(a.data());
  const int16_t* y = reinterpret_cast<const int16_t*>(b.data());
  size_t bad = 0;
  for (size_t i = 0; i < a.size() / 2; ++i) bad += std::abs(x[i] - y[i]) > 1;
  EXPECT_EQ(bad, 0u) << "samples more than 1 apart";
}

TEST_F(QvplayDecode, H265EqualsFfmpegs) {
  const std::string es = dir_.File("clip.265");
  ASSERT_TRUE(Video("hevc", 320, 240, 30, "keyint=15", es));
  const auto ref = Ref(es);
  ASSERT_EQ(ref.size(), 30u);
  const std::string in = dir_.File("in.mhps"), md5 = dir_.File("out.framemd5");
  ASSERT_TRUE(Pack(es, "", 5, 0, in));
  auto r = Play(in, "--framemd5 '" + md5 + "'");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Md5s(md5), ref);
}

// 120 lines are coded as 128: the decode callback's picture is the decode
// buffer with the 8 bottom rows cropped.
TEST_F(QvplayDecode, ACroppedPictureEqualsFfmpegs) {
  const std::string es = dir_.File("clip.264");
  ASSERT_TRUE(Video("h264", 176, 120, 20, "keyint=10", es));
  const auto ref = Ref(es);
  ASSERT_EQ(ref.size(), 20u);
  const std::string in = dir_.File("in.mhps"), md5 = dir_.File("out.framemd5");
  ASSERT_TRUE(Pack(es, "", 0x100, 0, in));
  auto r = Play(in, "--framemd5 '" + md5 + "'");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Md5s(md5), ref);
  EXPECT_NE(qv_testing::ReadFile(md5).find("#dimensions 0: 176x120"), std::string::npos);
}

TEST_F(QvplayDecode, KeyFramesOnlyWithAnIntervalPickKeyFramesOneFourSeven) {
  const std::string es = dir_.File("clip.264");
  ASSERT_TRUE(Video("h264", 160, 128, 80, "keyint=5:min-keyint=5:scenecut=0", es));
  const auto ref = Ref(es);
  ASSERT_EQ(ref.size(), 80u);
  const std::string in = dir_.File("in.mhps"), md5 = dir_.File("out.framemd5");
  ASSERT_TRUE(Pack(es, "", 0x100, 0, in));
  auto r = Play(in, "--decode-type 1 --key-interval 2 --framemd5 '" + md5 + "'");
  EXPECT_EQ(r.status, 0) << r.out;
  // Key frames are pictures 0, 5, 10 ...: the 1st, 4th, 7th ... of them.
  std::vector<std::string> want;
  for (size_t k = 0; k * 5 < ref.size(); k += 3) want.push_back(ref[k * 5]);
  EXPECT_EQ(Md5s(md5), want);
}

TEST_F(QvplayDecode, ASizeChangeInMidStreamGivesEveryPictureOfBothParts) {
  const std::string a = dir_.File("a.264"), b = dir_.File("b.264"), ab = dir_.File("ab.264");
  ASSERT_TRUE(Video("h264", 320, 240, 20, "keyint=10", a));
  ASSERT_TRUE(Video("h264", 352, 288, 20, "keyint=10", b));
  ASSERT_TRUE(qv_testing::WriteFile(ab, qv_testing::ReadFile(a) + qv_testing::ReadFile(b)));
  auto ref = Ref(a);
  const auto ref_b = Ref(b);
  ref.insert(ref.end(), ref_b.begin(), ref_b.end());
  ASSERT_EQ(ref.size(), 40u);
  const std::string in = dir_.File("in.mhps"), md5 = dir_.File("out.framemd5");
  ASSERT_TRUE(Pack(ab, "", 0x100, 0, in));
  auto r = Play(in, "--framemd5 '" + md5 + "'");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Md5s(md5), ref);
}

// The pictures of two I420 files of w x h: the largest difference of a
// sample and the lowest PSNR of a picture (all three planes).
struct Closeness {
  size_t pictures = 0;
  int max_diff = 0;
  double min_psnr = 1e9;
};
Closeness Compare(const std::string& a, const std::string& b, int w, int h) {
  Closeness c;
  const size_t frame = static_cast<size_t>(w) * h * 3 / 2;
  if (a.size() != b.size() || a.size() % frame != 0) return c;
  c.pictures = a.size() / frame;
  for (size_t i = 0; i < a.size(); ++i) {
    c.max_diff =
        std::max(c.max_diff, std::abs(static_cast<uint8_t>(a[i]) - static_cast<uint8_t>(b[i])));
  }
  for (size_t f = 0; f < c.pictures; ++f) {
    c.min_psnr = std::min(c.min_psnr, Psnr(a.substr(f * frame, frame), b.substr(f * frame, frame)));
  }
  return c;
}

// MPEG-2, MPEG-4 part 2 (both with B pictures) and MJPEG made by ffmpeg,
// packed by psmux behind a media header, through the road. JPEG pictures
// equal ffmpeg's (full-range planes, taken as they are); the MPEG decoders'
// inverse transforms differ from every ffmpeg one in the last bit, so their
// pictures are held at what was measured on these clips: at most 2 apart,
// per-picture PSNR at least 69.0 dB (MPEG-2) and 56.2 dB (MPEG-4, the error
// grows over the P pictures of a group). A picture out of display order is
// far from its own.
TEST_F(QvplayDecode, MpegTwoMpegFourAndMjpegThroughTheRoad) {
  struct Case {
    const char* name;
    const char* encoder;
    const char* format;
    const char* suffix;
    uint16_t code;
    const char* ref_pix_fmt;
    int max_diff;  // 0: bit-exact
    double min_psnr;
  };
  const Case cases[] = {
      {"MPEG-2", "mpeg2video -bf 2", "mpeg2video", "m2v", 2, "yuv420p", 2, 69.0},
      {"MPEG-4", "mpeg4 -bf 2", "m4v", "m4v", 3, "yuv420p", 2, 56.2},
      {"MJPEG", "mjpeg -pix_fmt yuvj420p", "mjpeg", "mjpeg", 4, "yuvj420p", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string es = dir_.File(std::string("clip.") + c.suffix);
    ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 "
                       "-frames:v 30 -pix_fmt yuv420p -g 10 -c:v " +
                       std::string(c.encoder) + " -f " + c.format + " '" + es + "'")
                  .status,
              0);
    const std::string in = dir_.File("in.mhps"), md5 = dir_.File("out.framemd5");
    const std::string got = dir_.File("got.yuv"), ref = dir_.File("ref.yuv");
    ASSERT_TRUE(Pack(es, "", c.code, 0, in));
    auto r = Play(in, "--framemd5 '" + md5 + "' --yuv '" + got + "'");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("qvplay: video=30 "), std::string::npos) << r.out;
    EXPECT_NE(qv_testing::ReadFile(md5).find("#dimensions 0: 320x240"), std::string::npos);
    ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -i '" + es + "' -pix_fmt " + c.ref_pix_fmt +
                       " -f rawvideo '" + ref + "'")
                  .status,
              0);
    const Closeness k = Compare(qv_testing::ReadFile(got), qv_testing::ReadFile(ref), 320, 240);
    EXPECT_EQ(k.pictures, 30u);
    EXPECT_LE(k.max_diff, c.max_diff);
    if (c.max_diff > 0) {
      EXPECT_GE(k.min_psnr, c.min_psnr);
    } else {
      ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -i '" + es + "' -pix_fmt " + c.ref_pix_fmt +
                         " -f framemd5 '" + dir_.File("ref.framemd5") + "'")
                    .status,
                0);
      EXPECT_EQ(Md5s(md5), Md5s(dir_.File("ref.framemd5")));
    }
  }
}

// SVAC has no outside decoder: a stream of the SVAC test writer in both
// entropy modes (two groups of an intra picture with a coefficient in every
// block and four P pictures of moved and skipped macroblocks, loop filter
// on) through the road gives the pictures the svacdec tool gives.
std::string SvacStream(bool arithmetic) {
  using namespace svac_test;
  Sequence seq;
  seq.width_mbs = 8;  // 128x96: the decoder takes nothing below 96x64
  seq.height_mbs = 6;
  Pps pps;
  pps.arithmetic = arithmetic;
  pps.initial_qp = 28;
  std::vector<uint8_t> s;
  for (int group = 0; group < 2; ++group) {
    Append(&s, Unit(7, SequencePayload(seq)));
    Append(&s, Unit(8, PpsPayload(pps)));
    SliceData intra;
    intra.mbw = 8, intra.mbh = 6, intra.arithmetic = arithmetic;
    for (int k = 0; k < 48; ++k) {
      Mb m;
      m.modes.assign(4, {1, 0});
      m.cbp = 0x3F;
      for (int i = 0; i < 6; ++i) {
        const int level = (k * 7 + i * 3 + group * 5) % 11 - 5;
        m.blocks.push_back({{level == 0 ? 2 : level, 0}});
      }
      intra.mbs.push_back(m);
    }
    SliceHeader h;
    h.slice_type = 2;
    Append(&s, Unit(2, SlicePayload(h, intra)));
    for (int p = 1; p <= 4; ++p) {
      SliceData d;
      d.mbw = 8, d.mbh = 6, d.p_loop = true, d.arithmetic = arithmetic;
      for (int k = 0; k < 48; ++k) {
        Mb m;
        if ((k + p) % 3 == 0) {
          m.p_type = 2;
          m.mvd = {{p % 2 ? 4 : -4, 2}};
          m.cbp = 1;
          m.blocks = {{{p, 0}}};
        } else {
          m.skip = true;
        }
        d.mbs.push_back(m);
      }
      SliceHeader ph;
      ph.idr = false, ph.slice_type = 0, ph.distance = p;
      Append(&s, Unit(1, SlicePayload(ph, d)));
    }
  }
  return std::string(s.begin(), s.end());
}

TEST_F(QvplayDecode, SvacThroughTheRoadEqualsTheSvacdecTool) {
  for (const bool arithmetic : {false, true}) {
    SCOPED_TRACE(arithmetic);
    const std::string es = dir_.File("clip.svac"), ref = dir_.File("ref.framemd5");
    ASSERT_TRUE(qv_testing::WriteFile(es, SvacStream(arithmetic)));
    auto t =
        RunShell(std::string(SVACDEC_PATH) + " -i '" + es + "' -f framemd5 -o '" + ref + "' 2>&1");
    ASSERT_EQ(t.status, 0) << t.out;
    ASSERT_NE(t.out.find("10 pictures 128x96 written of 10 access units, 0 damaged"),
              std::string::npos)
        << t.out;
    const auto want = Md5s(ref);
    ASSERT_EQ(want.size(), 10u);
    EXPECT_EQ(std::set<std::string>(want.begin(), want.end()).size(), 10u);  // all differ
    const std::string in = dir_.File("in.mhps"), md5 = dir_.File("out.framemd5");
    ASSERT_TRUE(Pack(es, "", 6, 0, in));
    auto r = Play(in, "--framemd5 '" + md5 + "'");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Md5s(md5), want);
    EXPECT_NE(qv_testing::ReadFile(md5).find("#dimensions 0: 128x96"), std::string::npos);
  }
}

// The view's last picture, shown by the video display through the port, against ffmpeg's own
// RGB of the clip's last frame in a view of the same size, at 1:1 and scaled. 180 rows are
// decoded into a 192-row buffer, which the display cuts. The decode callback goes on beside
// the view: its framemd5 equals ffmpeg's. Every decoded picture is shown, in order and with
// the stream's own frame numbers (counted from the first), with the display's default queue
// and with a one-picture queue.
TEST_F(QvplayDecode, TheViewsLastPictureMatchesFfmpegs) {
  constexpr int kFrames = 25;
  const std::string es = dir_.File("clip.264"), in = dir_.File("in.mhps");
  ASSERT_TRUE(Video("h264", 320, 180, kFrames, "keyint=10", es));
  // Frames numbered from 3 in the pack headers: the display gets them counted from the first.
  ASSERT_TRUE(Pack(es, "", 0x100, 0, in, "--first-frame 3"));
  const auto md5s = Ref(es);
  ASSERT_EQ(md5s.size(), static_cast<size_t>(kFrames));
  struct Case {
    int w, h;
    const char* more;
  } cases[] = {{320, 180, ""}, {480, 270, " --buffers 1"}};
  for (const Case& c : cases) {
    const std::string size = std::to_string(c.w) + "x" + std::to_string(c.h);
    const std::string png = dir_.File("view.png"), ref = dir_.File("ref.rgb");
    const std::string md5 = dir_.File("view.framemd5");
    const std::string shown = dir_.File("shown.txt");
    auto r = Play(in, "--view " + size + " --view-png '" + png + "' --framemd5 '" + md5 +
                          "' --shown '" + shown + "'" + c.more);
    ASSERT_EQ(r.status, 0) << size << ": " << r.out;
    EXPECT_NE(r.out.find("qvplay: video=25 "), std::string::npos) << r.out;
    EXPECT_EQ(Md5s(md5), md5s) << size;
    std::vector<int> decoded_stamps;
    {
      std::istringstream lines(qv_testing::ReadFile(md5));
      for (std::string l; std::getline(lines, l);) {
        int stamp;
        if (sscanf(l.c_str(), "0, %d,", &stamp) == 1) decoded_stamps.push_back(stamp);
      }
    }
    std::vector<int> shown_stamps;
    std::istringstream lines(qv_testing::ReadFile(shown));
    long long previous_ms = 0;
    for (std::string l; std::getline(lines, l);) {
      int stamp, frame;
      long long ms;
      ASSERT_EQ(sscanf(l.c_str(), "%d %d %lld", &stamp, &frame, &ms), 3) << l;
      EXPECT_EQ(frame, static_cast<int>(shown_stamps.size())) << l;
      EXPECT_GE(ms, previous_ms) << l;
      previous_ms = ms;
      shown_stamps.push_back(stamp);
    }
    EXPECT_EQ(shown_stamps, decoded_stamps) << size << c.more;
    // Chroma interpolated as the display's shader does, as in the display's own judge.
    ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -i '" + es +
                       "' -sws_flags bicubic+full_chroma_int+accurate_rnd+full_chroma_inp -vf "
                       "scale=" +
                       std::to_string(c.w) + ":" + std::to_string(c.h) +
                       ",format=rgb24 -f rawvideo '" + ref + "'")
                  .status,
              0);
    const std::string a = PngRgb(png), all = qv_testing::ReadFile(ref);
    const size_t n = static_cast<size_t>(c.w) * c.h * 3;
    ASSERT_EQ(a.size(), n) << size;
    ASSERT_EQ(all.size(), n * kFrames) << size;
    const double psnr = Psnr(a, all.substr(n * (kFrames - 1)));
    printf("view %s: last picture PSNR %.2f dB\n", size.c_str(), psnr);
    // Measured 38.1 dB (320x180) and 38.6 dB (480x270), as the display fed directly; the
    // shader's chroma filter and rounding are what is left.
    EXPECT_GE(psnr, 37.0) << size;
  }
  // A PNG without a view is refused.
  auto r = Play(in, "--view-png '" + dir_.File("x.png") + "'");
  EXPECT_EQ(r.status, 2) << r.out;
}

TEST_F(QvplayDecode, BadInputGivesAnErrorNotSuccess) {
  const std::string junk = dir_.File("junk.mhps");
  ASSERT_TRUE(qv_testing::WriteFile(junk, Header(0x100, 0) + std::string(5000, '\x47')));
  auto r = Play(junk, "--framemd5 '" + dir_.File("j.framemd5") + "'");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("nothing was decoded"), std::string::npos) << r.out;
  r = Play(dir_.File("missing"), "--decode-type 1");
  EXPECT_EQ(r.status, 2) << r.out;
  r = Play(junk, "--speed 9");
  EXPECT_EQ(r.status, 2) << r.out;
}

}  // namespace
