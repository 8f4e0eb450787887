// qvplay's decode road held against outside judges on inputs a user plays: an MP4 of x264 with
// B pictures and AAC (the pictures of the decode callback against ffmpeg's, in display order,
// with their stamps), A-law sound in the files the player opens (the decoded WAV against
// ffmpeg's decode, byte for byte), and a 704x576 interlaced stream whose pictures the decode
// callback hands over deinterlaced (against ffmpeg's decode put through a model of the
// motion-adaptive deinterlacing written here).
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "legacy_test_util.h"
#include "qv_testing/judge.h"
#include "qv_testing/shell.h"

namespace {

using qv_testing::ReadFile;
using qv_testing::RunShell;

std::string Quote(const std::string& s) { return "'" + s + "'"; }

// A framemd5 file's lines of one stream: (pts in ms by the file's time base, md5).
struct Md5Line {
  long long ms;
  std::string md5;
};
std::vector<Md5Line> Md5Lines(const std::string& path, int stream) {
  std::vector<Md5Line> out;
  std::istringstream in(ReadFile(path));
  long long num = 0, den = 0;
  for (std::string line; std::getline(in, line);) {
    int s;
    long long a, b;
    if (sscanf(line.c_str(), "#tb %d: %lld/%lld", &s, &a, &b) == 3 && s == stream) num = a, den = b;
    if (line.empty() || line[0] == '#') continue;
    if (sscanf(line.c_str(), "%d, %lld, %lld", &s, &a, &b) != 3 || s != stream) continue;
    out.push_back({den > 0 ? b * 1000 * num / den : -1, line.substr(line.rfind(',') + 2)});
  }
  return out;
}

std::vector<int16_t> Samples(const std::string& bytes) {
  std::vector<int16_t> v(bytes.size() / 2);
  if (!v.empty()) memcpy(v.data(), bytes.data(), v.size() * 2);
  return v;
}

// The "fmt " fields and the "data" bytes of a RIFF WAVE file.
struct Wave {
  int channels = 0, rate = 0, bits = 0;
  std::string data;
};
Wave ReadWave(const std::string& path) {
  const std::string b = ReadFile(path);
  Wave w;
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return w;
  for (size_t at = 12; at + 8 <= b.size();) {
    uint32_t size;
    memcpy(&size, &b[at + 4], 4);
    const size_t n = std::min<size_t>(size, b.size() - at - 8);
    if (b.compare(at, 4, "fmt ") == 0 && n >= 16) {
      uint16_t ch, bits;
      uint32_t rate;
      memcpy(&ch, &b[at + 10], 2);
      memcpy(&rate, &b[at + 12], 4);
      memcpy(&bits, &b[at + 22], 2);
      w.channels = ch, w.rate = static_cast<int>(rate), w.bits = bits;
    }
    if (b.compare(at, 4, "data") == 0) w.data = b.substr(at + 8, n);
    at += 8 + n + (n & 1);
  }
  return w;
}

class QvplayJudge : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PROGRAM("ffmpeg");
    QV_REQUIRE_PROGRAM("ffprobe");
  }
  qv_testing::CommandResult Play(const std::string& in, const std::string& args) {
    return RunShell(std::string(QVPLAY_PATH) + " -i " + Quote(in) + " " + args + " 2>&1");
  }
  qv_testing::ScratchDir dir_;
};

// The pictures of an MP4 (x264 with B pictures, AAC beside them) as the decode callback hands
// them: each equal to ffmpeg's in display order, stamped with ffmpeg's presentation time. The
// software decoder leaves non-reference B pictures unfiltered (the speed choice of its decode
// manager: those B pictures differ from plain ffmpeg's, the others do not), so ffmpeg skips the
// loop filter on them too. The sound: the AAC decode within one step of ffmpeg's fixed-point
// decoder, after the encoder's 1024 priming samples, which the file's edit list leaves out for
// ffmpeg and the player plays.
TEST_F(QvplayJudge, AnMp4WithBPicturesEqualsFfmpegsPicturesInDisplayOrder) {
  struct Case {
    const char* name;
    const char* x264;
  } cases[] = {
      {"3 B, no pyramid", "-bf 3 -x264-params b-pyramid=none:keyint=25"},
      {"8 B, pyramid", "-bf 8 -x264-params b-pyramid=normal:keyint=25"},
      {"2 B, short groups", "-bf 2 -x264-params keyint=12:min-keyint=12"},
      // More B pictures in a row than the decoder's pool holds while they wait to be put in
      // order (it asked for pictures for good and got none: one picture of 75, exit 0).
      {"16 B in a row", "-bf 16 -x264-params b-adapt=0:b-pyramid=none:ref=1:keyint=50"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mp4 = dir_.File("b.mp4"), md5 = dir_.File("got.framemd5"),
                      wav = dir_.File("got.wav"), ref = dir_.File("ref.framemd5"),
                      plain = dir_.File("plain.framemd5");
    ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f "
                       "lavfi -i sine=frequency=300:sample_rate=48000 -t 3 -c:v libx264 " +
                       std::string(c.x264) + " -pix_fmt yuv420p -c:a aac -aac_pns 0 -ac 2 -f mp4 " +
                       Quote(mp4))
                  .status,
              0);
    const auto types = RunShell(
        "ffprobe -v error -select_streams v -show_entries frame=pict_type "
        "-of csv=p=0 " +
        Quote(mp4));
    ASSERT_NE(types.out.find('B'), std::string::npos) << "no B pictures: " << types.out;
    ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -skip_loop_filter noref -i " + Quote(mp4) +
                       " -map 0:v -pix_fmt yuv420p -f framemd5 " + Quote(ref))
                  .status,
              0);
    ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -i " + Quote(mp4) +
                       " -map 0:v -pix_fmt yuv420p -f framemd5 " + Quote(plain))
                  .status,
              0);
    const auto want = Md5Lines(ref, 0);
    ASSERT_EQ(want.size(), 75u);
    auto r = Play(mp4, "--framemd5 " + Quote(md5) + " --decoded-wav " + Quote(wav));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("qvplay: video=75 "), std::string::npos) << r.out;
    const auto got = Md5Lines(md5, 0);
    ASSERT_EQ(got.size(), want.size()) << r.out;
    const auto unfiltered = Md5Lines(plain, 0);
    size_t differ_plain = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].md5, want[i].md5) << "picture " << i << " (display order)";
      EXPECT_EQ(got[i].ms, want[i].ms) << "picture " << i;
      differ_plain += got[i].md5 != unfiltered[i].md5;
    }
    // The judge's choice shows: some B pictures do differ from plain ffmpeg's.
    EXPECT_GT(differ_plain, 0u);

    const Wave w = ReadWave(wav);
    EXPECT_EQ(w.channels, 2);
    EXPECT_EQ(w.rate, 48000);
    EXPECT_EQ(w.bits, 16);
    const std::string pcm = dir_.File("ref.s16");
    ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -c:a aac_fixed -i " + Quote(mp4) +
                       " -map 0:a -f s16le " + Quote(pcm))
                  .status,
              0);
    const auto a = Samples(w.data), b = Samples(ReadFile(pcm));
    constexpr size_t kPriming = 1024 * 2;
    ASSERT_EQ(a.size(), b.size() + kPriming);
    ASSERT_GT(b.size(), 48000u * 2 * 2);
    size_t apart = 0;
    for (size_t i = 0; i < b.size(); ++i) apart += std::abs(a[i + kPriming] - b[i]) > 1;
    EXPECT_EQ(apart, 0u) << "samples more than 1 apart";
  }
}

// A-law sound (8 kHz mono, a tone with noise so that every block is its own) beside x264 video
// in the files the player opens: the WAV of the decode callback's PCM holds ffmpeg's decode of
// the sound byte for byte, as 8 kHz mono 16-bit. In the MOV file the sound is in chunks of 1024
// samples but the last, of 640.
TEST_F(QvplayJudge, ALawInAFileDecodesToFfmpegsSamplesByteForByte) {
  for (const char* format : {"avi", "mov"}) {
    SCOPED_TRACE(format);
    const std::string in = dir_.File(std::string("alaw.") + format), wav = dir_.File("got.wav"),
                      pcm = dir_.File("ref.s16");
    ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x120:rate=25 -f "
                       "lavfi -i \"aevalsrc='0.3*sin(2*PI*440*t)+0.05*(random(0)-0.5)':s=8000\" "
                       "-t 2 -c:v libx264 -preset veryfast -bf 0 -g 25 -pix_fmt yuv420p "
                       "-c:a pcm_alaw -ac 1 -f " +
                       std::string(format) + " " + Quote(in))
                  .status,
              0);
    ASSERT_EQ(
        RunShell("ffmpeg -nostdin -v error -y -i " + Quote(in) + " -map 0:a -f s16le " + Quote(pcm))
            .status,
        0);
    const std::string want = ReadFile(pcm);
    ASSERT_EQ(want.size(), 16000u * 2);
    auto r = Play(in, "--decoded-wav " + Quote(wav));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("audio_blocks=0 "), std::string::npos) << r.out;
    const Wave w = ReadWave(wav);
    EXPECT_EQ(w.channels, 1);
    EXPECT_EQ(w.rate, 8000);
    EXPECT_EQ(w.bits, 16);
    ASSERT_EQ(w.data.size(), want.size());
    EXPECT_TRUE(w.data == want) << "the decoded sound differs from ffmpeg's";
  }
}

// The motion-adaptive deinterlacing at level 3 (the decoder's setting) of one I420 frame of
// w x h whose fields are woven (field 0 the even lines, field 1 the odd ones) or, with `halves`,
// stored one after the other in each plane. The result is woven. `history` is the previous
// frame's field 1 luma; empty for the first frame, whose odd lines come from the 5-tap filter of
// the frame's own fields. The history is then this frame's field 1.
std::string Deinterlaced(const std::string& frame, int w, int h, bool halves,
                         std::string* history) {
  const int half = h / 2;
  // Where line k of a field starts in a plane at `at` of `lines` lines of `width` bytes.
  const auto line = [&](size_t at, int width, int lines, int field, int k) {
    return at + size_t(halves ? field * (lines / 2) + k : 2 * k + field) * width;
  };
  const auto px = [&](const std::string& s, size_t at) { return static_cast<int>(uint8_t(s[at])); };
  const auto top = [&](int k, int x) { return px(frame, line(0, w, h, 0, k) + x); };
  const auto bottom = [&](int k, int x) { return px(frame, line(0, w, h, 1, k) + x); };
  const auto old = [&](int k, int x) { return px(*history, size_t(k) * w + x); };
  const auto clamp = [](int v) { return std::min(255, std::max(0, v)); };
  const auto mid = [](int a, int b, int c) {
    return a + b + c - std::min({a, b, c}) - std::max({a, b, c});
  };
  std::string out(frame.size(), '\0');
  const auto put = [&](int at, int x, int v) { out[size_t(at) * w + x] = char(v); };
  for (int x = 0; x < w; ++x) {
    for (int k = 0; k < half; ++k) put(2 * k, x, top(k, x));
    put(1, x, bottom(0, x));
    put(h - 1, x, bottom(half - 1, x));
    for (int k = 1; k + 1 < half; ++k) {
      int v;
      if (history->empty()) {
        // The last pair of lines is copied, as the first is.
        if (2 * k >= h - 2) break;
        v = clamp((10 * bottom(k, x) + 8 * (top(k, x) + top(k + 1, x)) -
                   5 * (bottom(k - 1, x) + bottom(k + 1, x))) >>
                  4);
      } else {
        const int change = std::abs(bottom(k, x) - old(k, x));
        const int around =
            std::abs(bottom(k - 1, x) - old(k - 1, x)) + std::abs(bottom(k + 1, x) - old(k + 1, x));
        const int motion = std::min(((change + ((around + 1) >> 1) + 1) >> 1) >> 1, 15);
        const int detail = (old(k, x) - ((old(k - 1, x) + old(k + 1, x) + 1) >> 1)) * 4;
        const int estimate = clamp((detail >> motion) + ((top(k, x) + top(k + 1, x) + 1) >> 1));
        v = mid(bottom(k, x), estimate, mid(old(k, x), top(k, x), top(k + 1, x)));
      }
      put(2 * k + 1, x, v);
    }
  }
  // Chroma: field 0's lines, each twice.
  const size_t luma = size_t(w) * h, cw = w / 2;
  for (size_t plane = 0; plane < 2; ++plane) {
    const size_t at = luma + plane * luma / 4;
    for (int i = 0; i < h / 2; ++i) {
      out.replace(at + i * cw, cw, frame, line(at, int(cw), h / 2, 0, i / 2), cw);
    }
  }
  history->clear();
  for (int k = 0; k < half; ++k) history->append(frame, line(0, w, h, 1, k), w);
  return out;
}

// A 704x576 stream of field pictures (tools/h264enc: an outside encoder makes none that the
// decoder takes, x264's interlaced coding being MBAFF) behind a media header: the demultiplexer
// marks its pictures interlaced, and the decode callback hands each over deinterlaced. Each
// equals the model's deinterlacing of ffmpeg's decode of the stream, the history running
// through the pictures in order; the stream holds still and moving parts (a test pattern with a
// moving bar over a fixed background).
TEST_F(QvplayJudge, AnInterlacedStreamReachesTheDecodeCallbackDeinterlaced) {
  constexpr int kW = 704, kH = 576, kFrames = 12;
  constexpr size_t kFrame = size_t(kW) * kH * 3 / 2;
  const std::string src = dir_.File("src.yuv"), es = dir_.File("field.264"),
                    ps = dir_.File("field.ps"), in = dir_.File("field.mhps"),
                    ref = dir_.File("ref.yuv"), got = dir_.File("got.yuv");
  ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=704x576:rate=25 "
                     "-frames:v " +
                     std::to_string(kFrames) + " -f rawvideo -pix_fmt yuv420p " + Quote(src))
                .status,
            0);
  auto e = RunShell(std::string(H264ENC_PATH) + " -i " + Quote(src) +
                    " -s 704x576 --fps 25 --kbps 4000 --gop 6 --field -o " + Quote(es) + " 2>&1");
  ASSERT_EQ(e.status, 0) << e.out;
  ASSERT_EQ(RunShell(std::string(PSMUX_PATH) + " " + Quote(es) + " --quiet -o " + Quote(ps)).status,
            0);
  std::string header(40, '\0');
  memcpy(&header[0], "IMQZ", 4);
  header[4] = header[5] = 1;
  header[8] = 2;   // program stream
  header[11] = 1;  // video 0x100, no sound
  ASSERT_TRUE(qv_testing::WriteFile(in, header + ReadFile(ps)));
  ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -i " + Quote(es) +
                     " -f rawvideo -pix_fmt yuv420p " + Quote(ref))
                .status,
            0);
  const std::string woven = ReadFile(ref);
  ASSERT_EQ(woven.size(), kFrame * kFrames);
  auto r = Play(in, "--yuv " + Quote(got));
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string pictures = ReadFile(got);
  ASSERT_EQ(pictures.size(), woven.size()) << r.out;
  std::string history;
  for (int f = 0; f < kFrames; ++f) {
    const std::string want =
        Deinterlaced(woven.substr(f * kFrame, kFrame), kW, kH, false, &history);
    const std::string have = pictures.substr(f * kFrame, kFrame);
    size_t differ = 0;
    int largest = 0;
    for (size_t i = 0; i < kFrame; ++i) {
      const int d = std::abs(int(uint8_t(want[i])) - int(uint8_t(have[i])));
      differ += d != 0;
      largest = std::max(largest, d);
    }
    EXPECT_EQ(differ, 0u) << "picture " << f << ": largest difference " << largest;
    EXPECT_NE(have, woven.substr(f * kFrame, kFrame)) << "picture " << f << " not deinterlaced";
  }
}

// The legacy codec's field pictures are stored as the two fields one after the other in each
// plane: a recording of the legacy writer's 704x576 field pictures (no outside encoder or
// decoder knows the format) reaches the decode callback deinterlaced from that layout. Each
// picture equals the model's deinterlacing of the legacy decoder's own (legacydec), the history
// running through the pictures.
TEST_F(QvplayJudge, LegacyFieldPicturesReachTheDecodeCallbackDeinterlaced) {
  using namespace h264legacy_test;
  constexpr int kW = 704, kH = 576;
  constexpr size_t kFrame = size_t(kW) * kH * 3 / 2;
  Writer w(kW, kH, true);
  std::vector<ContainerBlock> blocks;
  blocks.push_back({H264_BLOCK_I, w.Frame(Textured(w, kI, 1))});
  blocks.push_back({H264_BLOCK_P, w.Frame(Uniform(w, kP, Inter(5, -3)))});
  blocks.push_back({H264_BLOCK_P, w.Frame(Textured(w, kP, 2))});
  blocks.push_back({H264_BLOCK_P, w.Frame(Uniform(w, kP, Inter(-30, 20)))});
  blocks.push_back({H264_BLOCK_P, w.Frame(Uniform(w, kP, Mb{}))});
  const std::string in = dir_.File("fields.vek"), ref = dir_.File("ref.yuv"),
                    got = dir_.File("got.yuv");
  const Bytes container = LegacyContainer(kW, kH, blocks);
  ASSERT_TRUE(qv_testing::WriteFile(in, std::string(container.begin(), container.end())));
  auto d = RunShell(std::string(LEGACYDEC_PATH) + " -i " + Quote(in) + " --quiet -f yuv -o " +
                    Quote(ref) + " 2>&1");
  ASSERT_EQ(d.status, 0) << d.out;
  const std::string fields = ReadFile(ref);
  ASSERT_EQ(fields.size(), kFrame * blocks.size());
  auto r = Play(in, "--yuv " + Quote(got));
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string pictures = ReadFile(got);
  ASSERT_EQ(pictures.size(), fields.size()) << r.out;
  std::string history;
  for (size_t f = 0; f < blocks.size(); ++f) {
    const std::string want =
        Deinterlaced(fields.substr(f * kFrame, kFrame), kW, kH, true, &history);
    const std::string have = pictures.substr(f * kFrame, kFrame);
    size_t differ = 0;
    for (size_t i = 0; i < kFrame; ++i) differ += want[i] != have[i];
    EXPECT_EQ(differ, 0u) << "picture " << f;
    EXPECT_NE(have, fields.substr(f * kFrame, kFrame)) << "picture " << f << " not deinterlaced";
  }
}

}  // namespace
