// media_camera judged by outside programs: ffmpeg makes the camera's y4m pictures (testsrc2,
// flat colours, noise), crops and scales them as the reference, applies lut3d with the tables
// read out of our resource images, reads our frames back to RGB and measures PSNR; djpeg reads
// the snapshot.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <qv_testing/shell.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/image_codec.h"

namespace {

using qv_testing::RunShell;
using qv_testing::ScratchDir;

// Both macros have to be string literals set by the build. The tool's path ends up inside single
// quotes on a shell line, and the resource folder is a plain prefix to which a slash and a file
// name are added.
const std::string kTool = MEDIA_CAMERA_PATH;
const std::string kResources = MEDIA_RESOURCES;

#define REQUIRE_JUDGES()          \
  do {                            \
    QV_REQUIRE_PROGRAM("ffmpeg"); \
    QV_REQUIRE_PROGRAM("djpeg");  \
  } while (0)

struct ToolRun {
  int status;
  std::string err;
};

// The arguments reach the shell as they are, so a caller puts its own quotes around file names.
// Standard error is merged into the captured output, so err also holds what the tool prints on
// standard output.
ToolRun Tool(const std::string& args) {
  const auto r = RunShell("'" + kTool + "' " + args + " 2>&1");
  return {r.status, r.out};
}

// One picture from an ffmpeg source as 4:2:0 y4m.
std::string Make(const ScratchDir& dir, const std::string& name, const std::string& lavfi,
                 int frames = 1) {
  const std::string path = dir.File(name);
  // The single quotes keep the semicolons and brackets of a filter graph away from the shell. With
  // yuv420p the chroma planes have half the width and height, so the sources here use even sides.
  const auto r = RunShell("ffmpeg -v error -y -f lavfi -i '" + lavfi + "' -frames:v " +
                          std::to_string(frames) + " -pix_fmt yuv420p '" + path + "' 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  return path;
}

// The first frame of `file` through `vf` as RGB bytes, converted by ffmpeg.
std::vector<uint8_t> Rgb(const ScratchDir& dir, const std::string& file,
                         const std::string& vf = "null") {
  // The scratch name is the same for each call and -y lets ffmpeg overwrite it; the bytes are in
  // the returned vector before the next call, so two results can be held side by side.
  const std::string raw = dir.File("rgb.raw");
  const auto r = RunShell("ffmpeg -v error -y -i '" + file + "' -vf '" + vf +
                          "' -frames:v 1 -f rawvideo -pix_fmt rgb24 '" + raw + "' 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  std::ifstream in(raw, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// ffmpeg's PSNR of the first frames of two pictures (y4m or PNG), after `vf` on the second.
double Psnr(const std::string& ours, const std::string& reference, const std::string& vf = "null") {
  // Our picture is input 0 and the reference input 1, and the filter touches input 1 alone. The
  // psnr filter prints its summary at info level on standard error, hence -v info here, where the
  // other calls use error, and 2>&1 to catch it.
  const auto r =
      RunShell("ffmpeg -v info -i '" + ours + "' -i '" + reference + "' -filter_complex '[1:v]" +
               vf + "[ref];[0:v][ref]psnr' -frames:v 1 -f null - 2>&1");
  const size_t at = r.out.find("average:");
  if (r.status != 0 || at == std::string::npos) {
    ADD_FAILURE() << r.out;
    return 0;
  }
  // The number starts 8 characters after the match, the length of "average:", and ends at the next
  // space: "average:47.12 min:..." gives "47.12". Identical pictures give "inf", turned into 99,
  // above the highest floor of 45.
  const std::string v = r.out.substr(at + 8, r.out.find(' ', at) - at - 8);
  return v == "inf" ? 99.0 : std::stod(v);
}

// Mean absolute difference per channel.
std::array<double, 3> MeanDiff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  std::array<double, 3> d{};
  EXPECT_EQ(a.size(), b.size());
  // Sizes that differ fail the test but do not stop it, so the sum runs over the whole pixels of
  // the shorter buffer. The bytes are promoted to int before the subtraction, so a negative
  // difference does not wrap.
  const size_t n = std::min(a.size(), b.size()) / 3;
  for (size_t i = 0; i < n * 3; ++i) d[i % 3] += std::abs(a[i] - b[i]);
  for (double& v : d) v /= std::max<size_t>(n, 1);
  return d;
}

// A lookup image as an ffmpeg .cube file: `levels` levels in tiles of `levels` pixels,
// `per_row` tiles a row, tile k holding blue level k, red along x, green along y.
std::string Cube(const ScratchDir& dir, const std::string& png, int levels, int per_row) {
  platform::RgbaPicture pic;
  std::string error;
  EXPECT_TRUE(platform::ReadPngFile(png, &pic, &error)) << error;
  const std::string path = dir.File("table.cube");
  std::ofstream out(path);
  out << "LUT_3D_SIZE " << levels << "\n";
  char line[64];
  // A .cube table lists its entries with red changing fastest and blue slowest, so the nesting of
  // these loops is part of the format.
  for (int b = 0; b < levels; ++b) {
    for (int g = 0; g < levels; ++g) {
      for (int r = 0; r < levels; ++r) {
        // Tile b sits in column b % per_row and row b / per_row. With 16 levels and 4 tiles a row,
        // blue 6 starts at x = 2 * 16 = 32, y = 1 * 16 = 16. The picture must therefore be at
        // least levels * per_row pixels wide: 64 here, 512 for 64 levels at 8 a row.
        const int x = (b % per_row) * levels + r, y = (b / per_row) * levels + g;
        const uint8_t* p = &pic.pixels[(static_cast<size_t>(y) * pic.width + x) * 4];
        snprintf(line, sizeof line, "%.6f %.6f %.6f\n", p[0] / 255.0, p[1] / 255.0, p[2] / 255.0);
        out << line;
      }
    }
  }
  return path;
}

constexpr const char* kFast = " --fps 60 --frames 2 --quiet";

TEST(MediaCameraTool, CropAndScaleAgainstFfmpeg) {
  REQUIRE_JUDGES();
  ScratchDir dir;
  const std::string in = Make(dir, "in.y4m", "testsrc2=size=480x640:rate=30");
  // 360x640 keeps the source's 640 rows, so it is checked against ffmpeg's centred crop, which
  // cuts 60 columns from each side; 240x320 keeps the 3:4 shape and is pure scaling.
  struct Case {
    const char* size;
    const char* vf;
    double min_db;
  } cases[] = {{"480x640", "null", 45},
               {"360x640", "crop=360:640", 40},
               {"240x320", "scale=240:320:flags=bilinear", 35}};
  for (const Case& c : cases) {
    const std::string out = dir.File(std::string("out_") + c.size + ".y4m");
    const ToolRun r = Tool("-i '" + in + "' --size " + c.size + " -o '" + out + "'" + kFast);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_GE(Psnr(out, in, c.vf), c.min_db) << c.size;
  }
}

TEST(MediaCameraTool, BeautyAtZeroLevelsAndRuddy) {
  REQUIRE_JUDGES();
  ScratchDir dir;
  const std::string in = Make(dir, "in.y4m", "testsrc2=size=240x320:rate=30");
  const std::string plain = dir.File("plain.y4m"), zero = dir.File("zero.y4m");
  ASSERT_EQ(Tool("-i '" + in + "' --size 240x320 -o '" + plain + "'" + kFast).status, 0);
  const ToolRun r = Tool("-i '" + in +
                         "' --size 240x320 --beauty --whiteness 0 --smoothness 0 "
                         "--ruddyness 0 -o '" +
                         zero + "'" + kFast);
  ASSERT_EQ(r.status, 0) << r.err;
  // Both pictures come out of the tool, so its own conversions cancel out and what is left is the
  // effect of the beauty path with each strength at 0.
  EXPECT_GE(Psnr(zero, plain), 40.0);

  // Flat colours side by side: red rises by 0.05 x 255 and stops at 255; green and blue stay.
  const char* colours[] = {"0x806040", "0xf0a080", "0xfcfcfc"};
  const std::string flat =
      Make(dir, "flat.y4m",
           std::string("color=c=") + colours[0] + ":size=64x64[a];color=c=" + colours[1] +
               ":size=64x64[b];color=c=" + colours[2] + ":size=64x64[c];[a][b][c]hstack=inputs=3");
  const std::string off = dir.File("off.y4m"), on = dir.File("on.y4m");
  ASSERT_EQ(Tool("-i '" + flat + "' --size 192x64 -o '" + off + "'" + kFast).status, 0);
  ASSERT_EQ(Tool("-i '" + flat +
                 "' --size 192x64 --beauty --whiteness 0 --smoothness 0 "
                 "--ruddyness 1 -o '" +
                 on + "'" + kFast)
                .status,
            0);
  const auto a = Rgb(dir, off), b = Rgb(dir, on);
  ASSERT_EQ(a.size(), 192u * 64 * 3);
  ASSERT_EQ(b.size(), a.size());
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(colours[k]);
    // Row 32, column 32 + 64 * k is the middle of square k, away from the seams: for k = 1 that is
    // pixel 6240, byte 18720.
    const size_t centre = (32 * 192 + 32 + 64 * k) * 3;
    // A red of 128 should become 140.75, while 252 would reach 264.75 and stops at 255. The start
    // value is measured in the run without beauty, not taken from the colour's name.
    const double want_red = std::min(255.0, a[centre] + 12.75);
    EXPECT_NEAR(b[centre], want_red, 2.5);
    EXPECT_NEAR(b[centre + 1], a[centre + 1], 2.0);
    EXPECT_NEAR(b[centre + 2], a[centre + 2], 2.0);
  }
}

TEST(MediaCameraTool, WhiteningAndLookupFollowFfmpegLut3d) {
  REQUIRE_JUDGES();
  ScratchDir dir;
  const std::string in = Make(dir, "in.y4m", "testsrc2=size=240x320:rate=30");
  const std::string plain = dir.File("plain.y4m");
  ASSERT_EQ(Tool("-i '" + in + "' --size 240x320 -o '" + plain + "'" + kFast).status, 0);
  const auto base = Rgb(dir, plain);

  struct Case {
    const char* name;
    std::string args;
    std::string table;
    int levels, per_row;
    double mix;
  } cases[] = {
      {"whitening 1", "--beauty --whiteness 1 --smoothness 0 --ruddyness 0",
       kResources + "/qvrtc_media_session_skin_lookup.png", 16, 4, 1.0},
      {"whitening 0.5", "--beauty --whiteness 0.5 --smoothness 0 --ruddyness 0",
       kResources + "/qvrtc_media_session_skin_lookup.png", 16, 4, 0.5},
      {"filter 3 at 1", "--filter 3 --intensity 1", kResources + "/6000003_image_1.png", 64, 8,
       1.0},
      {"filter 3 at 0", "--filter 3 --intensity 0", kResources + "/6000003_image_1.png", 64, 8,
       0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.File("out.y4m");
    const ToolRun r =
        Tool("-i '" + in + "' --size 240x320 " + c.args + " -o '" + out + "'" + kFast);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto got = Rgb(dir, out);
    // The reference: ffmpeg's own RGB of the unfiltered frame through lut3d, mixed.
    const std::string cube = Cube(dir, c.table, c.levels, c.per_row);
    const auto looked = Rgb(dir, plain, "format=rgb24,lut3d=file=" + cube + ":interp=trilinear");
    ASSERT_EQ(looked.size(), base.size());
    std::vector<uint8_t> want(base.size());
    for (size_t i = 0; i < want.size(); ++i) {
      // With base 100, looked 140 and mix 0.5 this gives 120. For a mix from 0 to 1 the result
      // stays between the two bytes, so it fits the cast.
      want[i] = static_cast<uint8_t>(std::lround(base[i] + (looked[i] - base[i]) * c.mix));
    }
    const auto d = MeanDiff(got, want);
    for (int ch = 0; ch < 3; ++ch) EXPECT_LE(d[ch], 3.0) << "channel " << ch;
  }
}

TEST(MediaCameraTool, SmoothingFlattensBlueBrightAreasOnly) {
  REQUIRE_JUDGES();
  ScratchDir dir;
  // Left: blue-bright (blue about 0.8); right: little blue (about 0.08); both with noise.
  const std::string in =
      Make(dir, "noisy.y4m",
           "color=c=0xa0a0d0:size=128x256,split[a][b];[b]lutrgb=b=20:r=200:g=150[c];"
           "[a][c]hstack,noise=alls=14:allf=0");
  const std::string off = dir.File("off.y4m"), on = dir.File("on.y4m");
  ASSERT_EQ(Tool("-i '" + in + "' --size 256x256 -o '" + off + "'" + kFast).status, 0);
  const ToolRun r = Tool("-i '" + in +
                         "' --size 256x256 --beauty --whiteness 0 --ruddyness 0 "
                         "--smoothness 1 -o '" +
                         on + "'" + kFast);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto a = Rgb(dir, off), b = Rgb(dir, on);
  ASSERT_EQ(a.size(), 256u * 256 * 3);
  ASSERT_EQ(b.size(), a.size());
  // Standard deviation of green in a patch away from the seam and the edges.
  auto spread = [](const std::vector<uint8_t>& p, int x0) {
    // The variance is the mean of the squares less the square of the mean, over 192 * 80 pixels.
    // The callers' x0 of 24 and 152 cover columns 24 to 103 and 152 to 231, which leaves 24
    // columns free towards the seam at 128 and towards the edges.
    double s = 0, s2 = 0;
    int n = 0;
    for (int y = 32; y < 224; ++y) {
      for (int x = x0; x < x0 + 80; ++x) {
        const double v = p[(y * 256 + x) * 3 + 1];
        s += v;
        s2 += v * v;
        ++n;
      }
    }
    return std::sqrt(s2 / n - (s / n) * (s / n));
  };
  // The limits are ratios against the run without beauty on the same noisy file: the left must
  // lose at least 30 percent of its spread, the right at most 5.
  EXPECT_LE(spread(b, 24), 0.7 * spread(a, 24)) << "blue-bright side";
  EXPECT_GE(spread(b, 152), 0.95 * spread(a, 152)) << "low-blue side";
}

TEST(MediaCameraTool, SnapshotAndPreview) {
  REQUIRE_JUDGES();
  ScratchDir dir;
  const std::string in = Make(dir, "in.y4m", "testsrc2=size=480x640:rate=30");
  const std::string out = dir.File("out.y4m"), jpg = dir.File("snap.jpg"),
                    png = dir.File("preview.png");
  const ToolRun r = Tool("-i '" + in + "' --size 360x640 --snapshot '" + jpg + "' --preview '" +
                         png + "' -o '" + out + "'" + kFast);
  ASSERT_EQ(r.status, 0) << r.err;
  // The status of a pipe is that of its last command, so a djpeg failure shows up as a missing
  // header in the check after the next.
  const auto header = RunShell("djpeg -pnm '" + jpg + "' | head -c 20");
  ASSERT_EQ(header.status, 0);
  // The snapshot is expected at the camera's full 480x640 although the output was asked for at
  // 360x640.
  EXPECT_EQ(header.out.rfind("P6\n480 640\n", 0), 0u) << header.out;
  // Every frame of a still picture is the same: the preview's last is the file's first.
  EXPECT_GE(Psnr(png, out, "format=rgb24"), 40.0);
}

TEST(MediaCameraTool, PatternsAndCameraSwitch) {
  ScratchDir dir;
  const std::string out = dir.File("out.y4m");
  const ToolRun r = Tool(
      "--pattern front --size 240x320 --fps 60 --frames 12 --switch-at 0.05 "
      "-o '" +
      out + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("12 out"), std::string::npos) << r.err;
}

TEST(MediaCameraTool, BadInputRefusedOrEndsAtTheDamage) {
  ScratchDir dir;
  auto write = [&](const std::string& name, const std::string& header, size_t bytes) {
    const std::string path = dir.File(name);
    std::ofstream f(path, std::ios::binary);
    f << header;
    f << std::string(bytes, '\x80');
    return path;
  };
  const size_t frame = 64 * 48 * 3 / 2;
  // A header with no pixels behind it is enough for the y4m refusals. 8194 is even, so that case
  // can fail for its size but not for an odd side.
  struct Case {
    const char* what;
    std::string header;
    size_t bytes;
    int status;
  } cases[] = {
      {"4:4:4", "YUV4MPEG2 W64 H48 F30:1 C444\n", 0, 2},
      {"odd size", "YUV4MPEG2 W63 H48 F30:1\n", 0, 2},
      {"zero size", "YUV4MPEG2 W0 H48 F30:1\n", 0, 2},
      {"above 8192", "YUV4MPEG2 W8194 H48 F30:1\n", 0, 2},
      {"not y4m", "RIFF....WAVE", 100, 2},
  };
  for (const Case& c : cases) {
    const std::string path = write("bad.y4m", c.header, c.bytes);
    const ToolRun r = Tool("-i '" + path + "' --size 64x48 -o '" + dir.File("o.y4m") + "'" + kFast);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find("media_camera:"), std::string::npos) << c.what;
  }
  // Three whole frames, then half of one: the capture ends there with what it wrote.
  std::string body = "YUV4MPEG2 W64 H48 F30:1 C420jpeg\n";
  for (int i = 0; i < 3; ++i) body += "FRAME\n" + std::string(frame, static_cast<char>(60 + i));
  body += "FRAME\n" + std::string(frame / 2, '\x10');
  const std::string cut = write("cut.y4m", body, 0);
  const std::string out = dir.File("cut_out.y4m");
  // Far more frames are asked for than the three whole ones in the file, so the damage is what
  // ends the run: exit 1 for a job partly done, not the 2 of a refused file.
  const ToolRun r = Tool("-i '" + cut + "' --size 64x48 --fps 60 --frames 100 -o '" + out + "'");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("cut short"), std::string::npos) << r.err;
  std::ifstream f(out, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(f)), {});
  size_t frames = 0;
  for (size_t at = written.find("FRAME"); at != std::string::npos;
       at = written.find("FRAME", at + 1))
    ++frames;
  // Just a range is asked for: something was written, and no more than the three whole frames that
  // went in.
  EXPECT_GE(frames, 1u);
  EXPECT_LE(frames, 3u);
}

}  // namespace
