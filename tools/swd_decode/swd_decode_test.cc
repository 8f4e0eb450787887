// swd_decode end to end: x264 clips with B-frames in MP4, MPEG-TS and as a
// bare byte stream give ffmpeg's pictures (B deblocking as the decoder does
// it) at 1 and 4 threads with a holding display thread; legacy recordings
// give legacydec's pictures (and the values the writer put in); ffmpeg-made
// Motion JPEG gives ffmpeg's pictures; a plain x264 stream on the platform
// decoder gives ffmpeg's NV12 pictures; usage errors exit 2.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <qv_testing/video_judges.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>

#include "audio_codec_testing.h"
#include "legacy_test_util.h"

namespace {

using qv::acodec::testing::ReadBytes;
using qv::acodec::testing::RunCommand;
using qv::acodec::testing::TempDir;
using qv::acodec::testing::WriteBytes;

// The hash column of framemd5 lines.
std::string Hashes(const std::string& framemd5) {
  std::string out, line;
  std::istringstream in(framemd5);
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    out += line.substr(line.rfind(',') + 1) + "\n";
  }
  return out;
}

TEST(SwdDecodeTool, ContainersGiveFfmpegsPictures) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("x264");
  TempDir dir;
  const std::string src = dir.File("src.y4m"), mkv = dir.File("c.mkv"), es = dir.File("c.264");
  ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=176x144:rate=25 "
                       "-frames:v 30 -pix_fmt yuv420p " +
                       src),
            0);
  ASSERT_EQ(RunCommand("x264 --quiet --no-progress --bframes 3 --b-adapt 0 --b-pyramid normal "
                       "--keyint 12 --qp 28 -o " +
                       mkv + " " + src),
            0);
  ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -y -i " + mkv +
                       " -c copy -bsf:v h264_mp4toannexb -f h264 " + es),
            0);
  const std::string reference = Hashes(qv_testing::Capture(
      "ffmpeg -nostdin -v error -skip_loop_filter noref -i " + es + " -f framemd5 -"));
  ASSERT_FALSE(reference.empty());
  // The bare byte stream too: its pictures are put in order by their order
  // counts, as the demuxer's stamps follow the decoding order.
  for (const char* ext : {"mp4", "ts", "264"}) {
    const std::string clip = dir.File(std::string("c.") + ext);
    if (clip != es) {
      ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -y -i " + mkv + " -c copy " + clip), 0);
    }
    for (const char* args : {"--threads 1", "--threads 4 --hold 3"}) {
      SCOPED_TRACE(std::string(ext) + " " + args);
      const std::string out = dir.File("out.md5");
      EXPECT_EQ(RunCommand(std::string(SWD_DECODE_PATH) + " -i " + clip + " -f framemd5 --quiet " +
                           args + " -o " + out),
                0);
      EXPECT_EQ(Hashes(qv_testing::Capture("cat " + out)), reference);
    }
  }
  EXPECT_EQ(Hashes(qv_testing::Capture("cat " + es + " | " + SWD_DECODE_PATH +
                                       " -i - -f framemd5 --quiet --threads 2")),
            reference);
  EXPECT_EQ(RunCommand(std::string(SWD_DECODE_PATH) + " --threads 10 -i x 2>/dev/null"), 2);
  EXPECT_EQ(RunCommand(std::string(SWD_DECODE_PATH) + " -i " + dir.File("none") + " 2>/dev/null"),
            2);
}

// --hw on the libavcodec back end: a plain x264 byte stream, as x264 writes
// it (three-byte start codes before its SEI, IDR slice and any later
// slices), gives ffmpeg's NV12 pictures, with one slice a picture and four.
TEST(SwdDecodeTool, PlatformDecoderGivesFfmpegsPicturesOfAPlainX264Stream) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("x264");
  TempDir dir;
  const std::string src = dir.File("src.y4m"), es = dir.File("c.264"), out = dir.File("out.md5");
  ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=176x144:rate=25 "
                       "-frames:v 12 -pix_fmt yuv420p " +
                       src),
            0);
  for (const char* slices : {"1", "4"}) {
    SCOPED_TRACE(slices);
    ASSERT_EQ(
        RunCommand(std::string("x264 --quiet --no-progress --bframes 0 --keyint 6 --slices ") +
                   slices + " -o " + es + " " + src),
        0);
    const std::string reference = Hashes(
        qv_testing::Capture("ffmpeg -nostdin -v error -i " + es + " -pix_fmt nv12 -f framemd5 -"));
    ASSERT_EQ(std::count(reference.begin(), reference.end(), '\n'), 12);
    for (const char* args : {"--hw", "--hw --multi-slice"}) {
      SCOPED_TRACE(args);
      EXPECT_EQ(RunCommand("QV_HW_VIDEO_DECODER=libavcodec " + std::string(SWD_DECODE_PATH) +
                           " -i " + es + " -f framemd5 --quiet " + args + " -o " + out),
                0);
      EXPECT_EQ(Hashes(qv_testing::Capture("cat " + out)), reference);
    }
  }
}

// --hw where the coded size is cropped (1080 lines coded as 1088; 320x180
// coded as 320x192) and where B frames come out after later frames: the
// session is made at the cropping window, the pool picture keeps the coded
// size and the probe's window, and the pictures come in display order,
// every one of them: ffmpeg's NV12 framemd5. H.265 in MPEG-TS (its bare
// stream carries no display order for the tool's stamps).
TEST(SwdDecodeTool, PlatformDecoderGivesCroppedPicturesInDisplayOrder) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  struct Case {
    const char* size;
    const char* encode;
    const char* ext;
    int frames;
  };
  const Case cases[] = {
      {"1920x1080", "-c:v libx264 -preset ultrafast -bf 0", "264", 3},
      {"1920x1080", "-c:v libx264 -preset ultrafast -bf 2", "264", 6},
      {"320x180", "-c:v libx264 -bf 0", "264", 9},
      {"320x180", "-c:v libx264 -bf 2 -x264-params b-pyramid=none", "264", 9},
      {"320x240", "-c:v libx264 -bf 3 -x264-params b-pyramid=normal", "264", 9},
      {"320x180", "-c:v libx265 -x265-params log-level=none:bframes=3", "ts", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.size) + " " + c.encode);
    const std::string clip = dir.File(std::string("c.") + c.ext), out = dir.File("out.md5");
    ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" +
                         std::string(c.size) + ":rate=25 -frames:v " + std::to_string(c.frames) +
                         " -pix_fmt yuv420p " + c.encode + " " + clip),
              0);
    const std::string reference = Hashes(qv_testing::Capture("ffmpeg -nostdin -v error -i " + clip +
                                                             " -pix_fmt nv12 -f framemd5 -"));
    ASSERT_EQ(std::count(reference.begin(), reference.end(), '\n'), c.frames);
    EXPECT_EQ(RunCommand("QV_HW_VIDEO_DECODER=libavcodec " + std::string(SWD_DECODE_PATH) + " -i " +
                         clip + " -f framemd5 --quiet --hw -o " + out),
              0);
    EXPECT_EQ(Hashes(qv_testing::Capture("cat " + out)), reference);
  }
}

std::string Tool(const std::string& args) { return std::string(SWD_DECODE_PATH) + " " + args; }

// Code 1: recordings of the legacy writer (I, P, one-B and two-B blocks, frame
// and field pictures, vectors of every filter position and past the picture's
// edges, with each luma filter) come out as legacydec writes them, and ffmpeg
// reads our y4m to the same checksums. Both tools run over heap memory filled
// with different bytes (under AddressSanitizer): a picture that took anything
// the decoder never wrote would differ between the fills.
TEST(SwdDecodeTool, LegacyRecordingsGiveLegacydecsPictures) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  using namespace h264legacy_test;
  TempDir dir;
  struct Case {
    int width, height;
    bool field;
    uint32_t filter;  // luma interpolation: 0 two-tap, six-tap or bicubic
  };
  const Case cases[] = {{64, 48, false, 0},
                        {64, 48, false, H264_FLAG_SIX_TAP},
                        {64, 48, false, H264_FLAG_BICUBIC},
                        {32, 352, true, 0}};
  for (const Case c : cases) {
    SCOPED_TRACE(std::string(c.field ? "field" : "frame") + " filter " + std::to_string(c.filter));
    Writer w(c.width, c.height, c.field);
    const uint32_t f = c.filter;
    std::vector<ContainerBlock> blocks;
    blocks.push_back({H264_BLOCK_I, w.Frame(Textured(w, kI, 1, f))});
    blocks.push_back({H264_BLOCK_P, w.Frame(Uniform(w, kP, Inter(5, -3), f))});
    blocks.push_back(
        {H264_BLOCK_ONE_B, w.Block({Textured(w, kP, 2, f), Uniform(w, kB, Bi(1, 3, -5, 7), f)})});
    blocks.push_back({H264_BLOCK_TWO_B, w.Block({Uniform(w, kP, Inter(-70, 90), f),
                                                 Uniform(w, kB, Bi(-9, 11, 6, -2), f),
                                                 Uniform(w, kB, Inter(-7, 1, 1), f)})});
    blocks.push_back({H264_BLOCK_P, w.Frame(Uniform(w, kP, Inter(300, -250), f))});
    blocks.push_back({H264_BLOCK_P, w.Frame(Uniform(w, kP, Mb{}, f))});
    const std::string in = dir.File("in.vek");
    WriteBytes(in, LegacyContainer(c.width, c.height, blocks));
    std::string first;
    for (const char* fill : {"0", "201", "190"}) {
      SCOPED_TRACE(std::string("heap fill ") + fill);
      const std::string env = std::string("ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}") +
                              "malloc_fill_byte=" + fill + ":max_malloc_fill_size=268435456 ";
      const std::string legacy = dir.File("legacy.md5"), ours = dir.File("ours.y4m");
      ASSERT_EQ(
          RunCommand(env + LEGACYDEC_PATH + " -i " + in + " --quiet -f framemd5 -o " + legacy), 0);
      const std::string reference = Hashes(qv_testing::Capture("cat " + legacy));
      EXPECT_EQ(std::count(reference.begin(), reference.end(), '\n'), 9);  // 6 anchors, 3 B
      if (first.empty()) first = reference;
      EXPECT_EQ(reference, first);
      for (const char* args : {"--threads 1", "--hold 2"}) {
        SCOPED_TRACE(args);
        ASSERT_EQ(RunCommand(env + Tool("-i " + in + " --quiet " + args + " -o " + ours)), 0);
        EXPECT_EQ(
            Hashes(qv_testing::Capture("ffmpeg -nostdin -v error -i " + ours + " -f framemd5 -")),
            reference);
      }
    }
  }
  // Values the writer put in: an I picture of DC steps, a skipped P, then a
  // P of other steps with a B picture halfway between.
  constexpr int kW = 48, kH = 32;
  Writer w(kW, kH, false);
  const std::vector<ContainerBlock> blocks = {
      {H264_BLOCK_I, w.Frame(Uniform(w, kI, Intra16(0, 256)))},
      {H264_BLOCK_P, w.Frame(Uniform(w, kP, Mb{}))},
      {H264_BLOCK_ONE_B,
       w.Block({Uniform(w, kP, Intra16(0, -256)), Uniform(w, kB, Bi(0, 0, 0, 0))})}};
  WriteBytes(dir.File("steps.vek"), LegacyContainer(kW, kH, blocks));
  ASSERT_EQ(RunCommand(Tool("-i " + dir.File("steps.vek") + " --quiet -f yuv -o " +
                            dir.File("steps.yuv"))),
            0);
  const Bytes yuv = ReadBytes(dir.File("steps.yuv"));
  ASSERT_EQ(yuv.size(), 4u * kW * kH * 3 / 2);
  auto at = [&](int picture, int x, int y) {
    return yuv[static_cast<size_t>(picture) * kW * kH * 3 / 2 + static_cast<size_t>(y) * kW + x];
  };
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const int i = 128 + 4 * (1 + x / 16 + y / 16), p = 128 - 4 * (1 + x / 16 + y / 16);
      ASSERT_EQ(at(0, x, y), i);
      ASSERT_EQ(at(1, x, y), i);
      ASSERT_EQ(at(2, x, y), (i + p + 1) >> 1);
      ASSERT_EQ(at(3, x, y), p);
    }
  }
}

// Code 4: ffmpeg's Motion JPEG in AVI. 4:2:0 decodes to ffmpeg's pictures
// exactly; 4:2:2 gives ffmpeg's luma and, as 4:2:0, the rounded mean of each
// pair of ffmpeg's chroma rows (measured: no sample apart).
TEST(SwdDecodeTool, MotionJpegGivesFfmpegsPictures) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  constexpr size_t kW = 176, kH = 144, kLuma = kW * kH, kFrames = 6;
  for (const char* sampling : {"yuvj420p", "yuvj422p"}) {
    SCOPED_TRACE(sampling);
    const bool s422 = std::string(sampling) == "yuvj422p";
    const std::string avi = dir.File("m.avi"), ref = dir.File("ref.yuv"), ours = dir.File("o.yuv");
    ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=176x144:rate=25 "
                         "-frames:v 6 -c:v mjpeg -q:v 3 -pix_fmt " +
                         std::string(sampling) + " " + avi),
              0);
    ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -y -i " + avi + " -f rawvideo " + ref), 0);
    ASSERT_EQ(RunCommand(Tool("-i " + avi + " --quiet -f yuv -o " + ours)), 0);
    const std::vector<uint8_t> r = ReadBytes(ref), o = ReadBytes(ours);
    const size_t chroma_rows = s422 ? kH : kH / 2;
    const size_t ref_frame = kLuma + 2 * chroma_rows * (kW / 2), our_frame = kLuma * 3 / 2;
    ASSERT_EQ(r.size(), kFrames * ref_frame);
    ASSERT_EQ(o.size(), kFrames * our_frame);
    for (size_t f = 0; f < kFrames; ++f) {
      const uint8_t* rf = r.data() + f * ref_frame;
      const uint8_t* of = o.data() + f * our_frame;
      ASSERT_TRUE(std::equal(rf, rf + kLuma, of)) << "luma of picture " << f;
      for (size_t plane = 0; plane < 2; ++plane) {
        const uint8_t* rp = rf + kLuma + plane * chroma_rows * (kW / 2);
        const uint8_t* op = of + kLuma + plane * (kLuma / 4);
        for (size_t y = 0; y < kH / 2; ++y) {
          for (size_t x = 0; x < kW / 2; ++x) {
            const int want =
                s422 ? (rp[2 * y * (kW / 2) + x] + rp[(2 * y + 1) * (kW / 2) + x] + 1) >> 1
                     : rp[y * (kW / 2) + x];
            ASSERT_EQ(op[y * (kW / 2) + x], want)
                << "picture " << f << " plane " << plane << " at " << x << "," << y;
          }
        }
      }
    }
  }
}

// Codes 2 and 3 on ffmpeg-made streams with B-frames: the MPEG-2 bare
// stream and transport stream, the MPEG-4 AVI and MP4 files (bare stream and
// AVI stamps follow the decoding order), with and without a display thread
// that holds pictures. Every picture equals m2vdec's or m4vdec's, and is
// nearest to ffmpeg's picture of the same display position.
TEST(SwdDecodeTool, MpegTwoAndFourComeOutInDisplayOrder) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  constexpr size_t kW = 176, kH = 144, kLuma = kW * kH, kFrames = 20;
  const std::string src = dir.File("src.y4m");
  ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=176x144:rate=25 "
                       "-frames:v 20 -pix_fmt yuv420p " +
                       src),
            0);
  struct Case {
    const char* codec;
    const char* file;
    const char* tool;
    const char* args;
  };
  for (const Case& c :
       {Case{"mpeg2video", "c.m2v", M2VDEC_PATH, ""},
        Case{"mpeg2video", "c.ts", M2VDEC_PATH, "--hold 3"},
        Case{"mpeg4", "c.avi", M4VDEC_PATH, "--hold 3"}, Case{"mpeg4", "c.mp4", M4VDEC_PATH, ""}}) {
    SCOPED_TRACE(c.file);
    const std::string clip = dir.File(c.file), ff_yuv = dir.File("ff.yuv"),
                      tool_yuv = dir.File("t.yuv"), yuv = dir.File("o.yuv");
    ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -y -i " + src + " -c:v " + c.codec +
                         " -bf 2 -g 8 -q:v 4 " + clip),
              0);
    ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -y -i " + clip + " -f rawvideo " + ff_yuv), 0);
    ASSERT_EQ(RunCommand(std::string(c.tool) + " -i " + clip + " -f yuv --quiet -o " + tool_yuv),
              0);
    ASSERT_EQ(RunCommand(Tool("-i " + clip + " -f yuv --quiet " + c.args + " -o " + yuv)), 0);
    const std::vector<uint8_t> ff = ReadBytes(ff_yuv), t = ReadBytes(tool_yuv), o = ReadBytes(yuv);
    ASSERT_EQ(ff.size(), kFrames * kLuma * 3 / 2);
    ASSERT_EQ(o.size(), ff.size());
    EXPECT_TRUE(o == t);
    auto distance = [&](size_t a, size_t b) {
      const uint8_t* x = o.data() + a * kLuma * 3 / 2;
      const uint8_t* y = ff.data() + b * kLuma * 3 / 2;
      double sum = 0;
      for (size_t i = 0; i < kLuma; ++i) sum += std::abs(int(x[i]) - int(y[i]));
      return sum / kLuma;
    };
    for (size_t f = 0; f < kFrames; ++f) {
      const double own = distance(f, f);
      EXPECT_LT(own, 1.0) << "picture " << f;
      if (f > 0) {
        EXPECT_LT(own, distance(f, f - 1)) << "picture " << f;
      }
      if (f + 1 < kFrames) {
        EXPECT_LT(own, distance(f, f + 1)) << "picture " << f;
      }
    }
  }
}

}  // namespace
