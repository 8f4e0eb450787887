// qvplay's snapshots against ffmpeg: an x264 stream made at test time, played through a port;
// every --bmp picture equals the integer YUV rule applied to one of ffmpeg's decoded pictures
// near its time stamp, every --jpeg picture (decoded by ffmpeg and djpeg) is within 32 dB luma
// PSNR of it, and --crop gives the block ffmpeg's crop filter cuts. --ldc corrects the view's
// picture as OpenCV's undistort does with the camera parameters the stream carries.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "private_stream.h"
#include "qv_testing/judge.h"
#include "qv_testing/shell.h"

namespace {

using qv_testing::RunShell;

std::string Header(uint16_t video) {
  std::string h(40, '\0');
  memcpy(&h[0], "IMQZ", 4);
  h[4] = 1, h[5] = 1;
  h[8] = 2;  // PS
  h[10] = static_cast<char>(video & 0xFF), h[11] = static_cast<char>(video >> 8);
  return h;
}

// Files of a folder by their time stamp (the name without its extension).
std::map<uint32_t, std::string> Snaps(const std::string& dir, const std::string& ext) {
  std::map<uint32_t, std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n.size() > ext.size() && n.compare(n.size() - ext.size(), ext.size(), ext) == 0) {
      out[static_cast<uint32_t>(std::stoul(n))] = dir + "/" + n;
    }
  }
  closedir(d);
  return out;
}

int32_t Le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return static_cast<int32_t>(v);
}

double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
  double se = 0;
  for (size_t i = 0; i < n; ++i) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * n / se);
}

class QvplaySnap : public ::testing::Test {
 protected:
  static constexpr int kW = 320, kH = 240, kFrames = 30;
  void SetUp() override {
    QV_REQUIRE_JUDGE(qv_testing::HaveProgram("ffmpeg"), "ffmpeg");
    QV_REQUIRE_JUDGE(qv_testing::HaveProgram("djpeg"), "djpeg");
    es_ = dir_.File("clip.264");
    ASSERT_EQ(
        RunShell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + std::to_string(kW) +
                 "x" + std::to_string(kH) + ":rate=25 -frames:v " + std::to_string(kFrames) +
                 " -pix_fmt yuv420p -c:v libx264 -bf 0 -x264-params keyint=15 -f h264 '" + es_ +
                 "'")
            .status,
        0);
    const std::string yuv = dir_.File("ref.yuv");
    ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -i '" + es_ +
                       "' -f rawvideo -pix_fmt yuv420p '" + yuv + "'")
                  .status,
              0);
    ref_ = qv_testing::ReadFile(yuv);
    ASSERT_EQ(ref_.size(), size_t{kFrames} * kW * kH * 3 / 2);
    const std::string ps = dir_.File("clip.ps");
    ASSERT_EQ(RunShell(std::string(PSMUX_PATH) + " '" + es_ + "' --quiet -o '" + ps + "'").status,
              0);
    in_ = dir_.File("in.mhps");
    ASSERT_TRUE(qv_testing::WriteFile(in_, Header(0x100) + qv_testing::ReadFile(ps)));
  }
  qv_testing::CommandResult Play(const std::string& args) {
    return RunShell(std::string(QVPLAY_PATH) + " -i '" + in_ + "' --no-audio " + args + " 2>&1");
  }
  const uint8_t* Frame(int k) const {
    return reinterpret_cast<const uint8_t*>(ref_.data()) + size_t(k) * kW * kH * 3 / 2;
  }
  // The frames whose index lies within two of the one the time stamp names.
  std::vector<int> Near(uint32_t ms) const {
    std::vector<int> out;
    const int k = static_cast<int>(ms / 40);
    for (int i = k - 2; i <= k + 2; ++i)
      if (i >= 0 && i < kFrames) out.push_back(i);
    return out;
  }
  // Every BMP equals the rule on one of ffmpeg's pictures within two of its name's stamp.
  void ExpectBmpsOfTheirStamps(const std::map<uint32_t, std::string>& bmps) const;
  qv_testing::ScratchDir dir_;
  std::string es_, in_, ref_;
};

// The BGRA pixels the rule gives for a frame (planes Y, U, V).
std::vector<uint8_t> RuleBgra(const uint8_t* f, int w, int h) {
  std::vector<uint8_t> out(size_t(4) * w * h);
  const uint8_t* u = f + w * h;
  const uint8_t* v = u + w * h / 4;
  auto c = [](int x) { return static_cast<uint8_t>(x < 0 ? 0 : x > 255 ? 255 : x); };
  for (int i = 0; i < h; ++i) {
    for (int j = 0; j < w; ++j) {
      const int y = f[i * w + j], U = u[(i / 2) * (w / 2) + j / 2] - 128,
                V = v[(i / 2) * (w / 2) + j / 2] - 128;
      uint8_t* p = &out[4 * (size_t(i) * w + j)];
      p[2] = c(y + V + ((V * 103) >> 8));
      p[1] = c(y - ((U * 88) >> 8) - ((V * 183) >> 8));
      p[0] = c(y + U + ((U * 198) >> 8));
      p[3] = 255;
    }
  }
  return out;
}

void QvplaySnap::ExpectBmpsOfTheirStamps(const std::map<uint32_t, std::string>& bmps) const {
  std::vector<std::vector<uint8_t>> rule;
  for (int k = 0; k < kFrames; ++k) rule.push_back(RuleBgra(Frame(k), kW, kH));
  for (const auto& [ms, path] : bmps) {
    const std::string b = qv_testing::ReadFile(path);
    ASSERT_EQ(b.size(), size_t{54} + 4 * kW * kH) << path;
    EXPECT_EQ(b.substr(0, 2), "BM");
    EXPECT_EQ(Le32(b, 18), kW);
    EXPECT_EQ(Le32(b, 22), -kH);
    EXPECT_EQ(static_cast<uint8_t>(b[28]), 32);
    bool equal = false;
    for (int k : Near(ms)) {
      equal = equal || memcmp(b.data() + 54, rule[k].data(), rule[k].size()) == 0;
    }
    EXPECT_TRUE(equal) << path << ": no picture near " << ms << " ms gives these pixels";
  }
}

TEST_F(QvplaySnap, BmpsEqualTheRuleOnFfmpegsPicturesAndJpegsAreClose) {
  const std::string bmp = dir_.File("bmp"), jpg = dir_.File("jpg");
  ASSERT_EQ(mkdir(bmp.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(jpg.c_str(), 0700), 0);
  auto r = Play("--bmp '" + bmp + "' --jpeg '" + jpg + "' --quality 90 --snap-every 4");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("failed=0"), std::string::npos) << r.out;

  // Every fourth of the 30 pictures was due, each as BMP and JPEG; a due picture that the
  // screen left before its snapshot gives the file of a later one (a name may come twice).
  EXPECT_NE(r.out.find("written=16 "), std::string::npos) << r.out;
  const auto bmps = Snaps(bmp, ".bmp");
  ASSERT_GE(bmps.size(), size_t{2}) << r.out;
  ExpectBmpsOfTheirStamps(bmps);
  for (const auto& [ms, path] : bmps) {
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  const auto jpgs = Snaps(jpg, ".jpg");
  ASSERT_EQ(jpgs.size(), bmps.size());
  for (const auto& [ms, path] : jpgs) {
    // ffmpeg's decode (the planes as stored) and djpeg's luma.
    const std::string y_ff = dir_.File("ff.yuv"), y_dj = dir_.File("dj.pgm");
    ASSERT_EQ(
        RunShell("ffmpeg -nostdin -v error -y -i '" + path + "' -f rawvideo '" + y_ff + "'").status,
        0);
    ASSERT_EQ(RunShell("djpeg -grayscale -pnm -outfile '" + y_dj + "' '" + path + "'").status, 0);
    const std::string ff = qv_testing::ReadFile(y_ff), dj = qv_testing::ReadFile(y_dj);
    ASSERT_GE(ff.size(), size_t{kW} * kH);
    ASSERT_GE(dj.size(), size_t{kW} * kH);
    const auto* ffy = reinterpret_cast<const uint8_t*>(ff.data());
    const auto* djy = reinterpret_cast<const uint8_t*>(dj.data() + dj.size() - kW * kH);
    double best_ff = 0, best_dj = 0;
    for (int k : Near(ms)) {
      best_ff = std::max(best_ff, Psnr(ffy, Frame(k), size_t{kW} * kH));
      best_dj = std::max(best_dj, Psnr(djy, Frame(k), size_t{kW} * kH));
    }
    EXPECT_GE(best_ff, 32.0) << path;
    EXPECT_GE(best_dj, 32.0) << path;
  }
}

TEST_F(QvplaySnap, CropGivesFfmpegsCropFilterBlock) {
  const std::string jpg = dir_.File("crop"), bmp = dir_.File("cropbmp");
  ASSERT_EQ(mkdir(jpg.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(bmp.c_str(), 0700), 0);
  auto r = Play("--jpeg '" + jpg + "' --bmp '" + bmp + "' --quality 90 --crop 3,5,40,30 " +
                "--snap-every 6");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string crop = dir_.File("crop.yuv");
  ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -i '" + es_ +
                     "' -vf crop=32:16:2:4 -f rawvideo -pix_fmt yuv420p '" + crop + "'")
                .status,
            0);
  const std::string ref = qv_testing::ReadFile(crop);
  const size_t block = 32 * 16 * 3 / 2;
  ASSERT_EQ(ref.size(), block * kFrames);
  const auto jpgs = Snaps(jpg, ".jpg");
  ASSERT_FALSE(jpgs.empty()) << r.out;
  for (const auto& [ms, path] : jpgs) {
    const std::string y = dir_.File("c.yuv");
    ASSERT_EQ(
        RunShell("ffmpeg -nostdin -v error -y -i '" + path + "' -f rawvideo '" + y + "'").status,
        0);
    const std::string got = qv_testing::ReadFile(y);
    ASSERT_EQ(got.size(), block) << path << " is not 32 x 16";
    double best = 0;
    for (int k : Near(ms)) {
      best =
          std::max(best, Psnr(reinterpret_cast<const uint8_t*>(got.data()),
                              reinterpret_cast<const uint8_t*>(ref.data()) + k * block, 32 * 16));
    }
    EXPECT_GE(best, 32.0) << path;
  }
  // The BMP crop: exactly the rule on ffmpeg's cropped picture.
  const auto bmps = Snaps(bmp, ".bmp");
  ASSERT_EQ(bmps.size(), jpgs.size());
  for (const auto& [ms, path] : bmps) {
    const std::string b = qv_testing::ReadFile(path);
    ASSERT_EQ(b.size(), size_t{54} + 4 * 32 * 16) << path;
    bool equal = false;
    for (int k : Near(ms)) {
      const auto want = RuleBgra(reinterpret_cast<const uint8_t*>(ref.data()) + k * block, 32, 16);
      equal = equal || memcmp(b.data() + 54, want.data(), want.size()) == 0;
    }
    EXPECT_TRUE(equal) << path;
  }
}

// At 16 times the speed the screen moves on faster than the snapshots are taken, so most due
// pictures are gone when their turn comes: each file still carries the stamp of its picture.
TEST_F(QvplaySnap, NamesAreTheSnappedPicturesWhenTheScreenOutrunsTheSnapshots) {
  const std::string bmp = dir_.File("fast");
  ASSERT_EQ(mkdir(bmp.c_str(), 0700), 0);
  auto r = Play("--bmp '" + bmp + "' --snap-every 1 --speed 4");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("failed=0"), std::string::npos) << r.out;
  const auto bmps = Snaps(bmp, ".bmp");
  ASSERT_FALSE(bmps.empty()) << r.out;
  ExpectBmpsOfTheirStamps(bmps);
}

// A counter of a summary line ("key=N"); ~0 when it is missing.
uint64_t Field(const std::string& out, const std::string& line_start, const std::string& key) {
  const size_t line = out.rfind(line_start);
  if (line == std::string::npos) return ~0ull;
  const size_t at = out.find(" " + key + "=", line);
  if (at == std::string::npos || at > out.find('\n', line)) return ~0ull;
  return strtoull(out.c_str() + at + key.size() + 2, nullptr, 10);
}

// The meter (--stats, --png) and the snapshots both take the pictures the port shows: each
// gets every one of them, neither takes them from the other.
TEST_F(QvplaySnap, PngsAndStatsStayCompleteBesideSnapshots) {
  const std::string png = dir_.File("png"), bmp = dir_.File("both");
  ASSERT_EQ(mkdir(bmp.c_str(), 0700), 0);
  auto r = Play("--png '" + png + "' --every 1 --stats --bmp '" + bmp + "' --snap-every 3");
  ASSERT_EQ(r.status, 0) << r.out;

  const std::string meter = "qvplay: video decoded=", snaps = "qvplay: snapshots shown=";
  const uint64_t shown = Field(r.out, meter, "shown");
  EXPECT_EQ(Field(r.out, meter, "decoded"), uint64_t{kFrames}) << r.out;
  ASSERT_GT(shown, 0u) << r.out;
  ASSERT_LE(shown, uint64_t{kFrames}) << r.out;
  EXPECT_EQ(Field(r.out, meter, "errors"), 0u) << r.out;
  // The snapshots saw the same pictures and took every third.
  EXPECT_EQ(Field(r.out, snaps, "shown"), shown) << r.out;
  EXPECT_EQ(Field(r.out, snaps, "written"), (shown + 2) / 3) << r.out;
  EXPECT_EQ(Field(r.out, snaps, "failed"), 0u) << r.out;
  EXPECT_EQ(Field(r.out, meter, "snapshots"), Field(r.out, snaps, "written")) << r.out;
  const auto bmps = Snaps(bmp, ".bmp");
  ASSERT_FALSE(bmps.empty()) << r.out;
  ExpectBmpsOfTheirStamps(bmps);

  // A PNG of every picture shown, numbered from 0, each ffmpeg's picture near its stamp.
  const std::string ref_rgb =
      RunShell("ffmpeg -nostdin -v error -i '" + es_ + "' -pix_fmt rgb24 -f rawvideo -").out;
  const size_t frame = size_t{kW} * kH * 3;
  ASSERT_EQ(ref_rgb.size(), frame * kFrames);
  std::vector<std::string> names;
  if (DIR* d = opendir(png.c_str())) {
    while (const dirent* e = readdir(d)) {
      if (strstr(e->d_name, ".png") != nullptr) names.push_back(e->d_name);
    }
    closedir(d);
  }
  ASSERT_EQ(names.size(), shown) << r.out;
  std::vector<bool> seen(shown, false);
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    unsigned long k = 0, ms = 0;
    ASSERT_EQ(sscanf(n.c_str(), "pic%lu_%lums.png", &k, &ms), 2);
    ASSERT_LT(k, shown);
    seen[k] = true;
    const auto rgb = RunShell("ffmpeg -nostdin -v error -i '" + png + "/" + n +
                              "' -pix_fmt rgb24 -f rawvideo -");
    ASSERT_EQ(rgb.status, 0);
    ASSERT_EQ(rgb.out.size(), frame);
    double best = 0;
    for (int i : Near(static_cast<uint32_t>(ms))) {
      best =
          std::max(best, Psnr(reinterpret_cast<const uint8_t*>(rgb.out.data()),
                              reinterpret_cast<const uint8_t*>(ref_rgb.data()) + i * frame, frame));
    }
    EXPECT_GE(best, 30.0);
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), static_cast<long>(shown));
  // The per-second lines count the shown pictures too (the last one comes after the play).
  const size_t line = r.out.rfind("\nt=");
  ASSERT_NE(line, std::string::npos) << r.out;
  const size_t at = r.out.find(" shown=", line);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_GT(strtoull(r.out.c_str() + at + 7, nullptr, 10), 0u) << r.out;
}

// The hardware engine hands the display NV12 pictures, the software one YV12 pictures of the
// same decode: every snapshot of a picture, whole or cropped, is the same JPEG either way, on
// the port's plain road and on the video display behind a view.
TEST_F(QvplaySnap, HardwareAndSoftwareEnginesGiveTheSameJpegs) {
  struct Case {
    const char* name;
    const char* args;
  };
  const Case cases[] = {
      {"whole", ""},
      {"crop", " --crop 3,5,40,30"},
      {"view_whole", " --view 320x240"},
      {"view_crop", " --view 320x240 --crop 3,5,40,30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<uint32_t, std::string> jpgs[2];
    for (int hw = 0; hw < 2; ++hw) {
      const std::string dir = dir_.File(std::string(c.name) + (hw ? "_hw" : "_sw"));
      ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
      auto r = Play(std::string("--engine ") + (hw ? "hw" : "sw") + " --jpeg '" + dir +
                    "' --quality 90 --snap-every 1" + c.args);
      ASSERT_EQ(r.status, 0) << r.out;
      EXPECT_NE(r.out.find("failed=0"), std::string::npos) << r.out;
      // The hardware road really gave NV12 pictures, the software one YV12.
      EXPECT_NE(r.out.find(hw ? "engine=hw nv12=30 yv12=0" : "engine=sw nv12=0 yv12=30"),
                std::string::npos)
          << r.out;
      jpgs[hw] = Snaps(dir, ".jpg");
    }
    // Either run may miss pictures the screen left before their turn; the ones both took match.
    int both = 0;
    for (const auto& [ms, path] : jpgs[1]) {
      const auto sw = jpgs[0].find(ms);
      if (sw == jpgs[0].end()) continue;
      ++both;
      EXPECT_EQ(qv_testing::ReadFile(path), qv_testing::ReadFile(sw->second)) << ms << " ms";
    }
    EXPECT_GE(both, 2) << jpgs[0].size() << " software, " << jpgs[1].size() << " hardware";
  }
}

// Several inputs at once, one of them in a view: the port without a view still takes every
// snapshot, on either engine and whichever input comes first, as it does alone.
TEST_F(QvplaySnap, APortWithoutAViewSnapsBesideAPortWithOne) {
  struct Case {
    const char* name;
    bool view_first;
    const char* engine;
  };
  for (const Case& c : {Case{"sw_after", false, "sw"}, Case{"hw_after", false, "hw"},
                        Case{"hw_before", true, "hw"}}) {
    SCOPED_TRACE(c.name);
    const std::string bmp = dir_.File(c.name);
    ASSERT_EQ(mkdir(bmp.c_str(), 0700), 0);
    const std::string bare = std::string("--engine ") + c.engine + " --bmp '" + bmp +
                             "' --snap-every 5",
                      shown = "--view 320x240 -i '" + in_ + "' --no-audio";
    const auto r = c.view_first ? Play(shown + " " + bare)
                                : Play(bare + " -i '" + in_ + "' --no-audio --view 320x240");
    EXPECT_EQ(r.status, 0) << r.out;
    const uint64_t written = Field(r.out, "qvplay: snapshots shown=", "written");
    EXPECT_EQ(Field(r.out, "qvplay: snapshots shown=", "failed"), 0u) << r.out;
    EXPECT_EQ(written, uint64_t{kFrames / 5}) << r.out;
    const auto bmps = Snaps(bmp, ".bmp");
    ASSERT_FALSE(bmps.empty()) << r.out;
    ExpectBmpsOfTheirStamps(bmps);
  }
}

TEST_F(QvplaySnap, BadSnapshotOptionsAreUsageErrors) {
  for (const char* bad : {"--quality 101", "--quality x", "--crop 1,2,3", "--snap-every 0"}) {
    auto r = Play(std::string("--jpeg /tmp ") + bad);
    EXPECT_EQ(r.status, 2) << bad << r.out;
  }
}

// The camera parameters of a lens block: pinhole, radial and tangential terms, then the ratio
// of the corrected picture (1: it fills the output).
struct Lens {
  float fx, fy, cx, cy, k1, k2, k3, p1, p2;
};

std::string LensBlock(const Lens& l) {
  std::string b(88, '\0');
  memcpy(&b[0], &l, sizeof l);
  const float ratio = 1.0f;
  memcpy(&b[68], &ratio, sizeof ratio);
  return b;
}

// Judges the two view pictures (plain, corrected) with OpenCV: the expected corrected picture
// is cv2.undistort of the plain one, its new camera matrix cv2.getOptimalNewCameraMatrix at
// alpha 0.38 (a blend between the picture's inner and outer undistorted boxes). Luma PSNR (the
// correction takes the nearest chroma sample, OpenCV blends colours), on the pixels whose
// source lies well inside the picture. Prints "ldc=<dB> plain=<dB> judged=<part>".
constexpr char kUndistortJudge[] = R"(
import sys
import cv2
import numpy as np
fx, fy, cx, cy, k1, k2, k3, p1, p2 = (float(np.float32(x)) for x in sys.argv[1:10])
plain = cv2.imread(sys.argv[10])
ldc = cv2.imread(sys.argv[11])
H, W = plain.shape[:2]
K = np.array([[fx, 0, cx], [0, fy, cy], [0, 0, 1]], np.float64)
D = np.array([k1, k2, p1, p2, k3], np.float64)
Kn, _ = cv2.getOptimalNewCameraMatrix(K, D, (W, H), 0.38)
want = cv2.undistort(plain, K, D, None, Kn)
mx, my = cv2.initUndistortRectifyMap(K, D, None, Kn, (W, H), cv2.CV_32FC1)
inside = ((mx >= 2) & (my >= 2) & (mx < W - 3) & (my < H - 3)).astype(np.uint8)
inside = cv2.erode(inside, np.ones((5, 5), np.uint8)).astype(bool)
gray = lambda p: cv2.cvtColor(p, cv2.COLOR_BGR2GRAY).astype(np.float64)
def psnr(a):
    se = ((gray(a) - gray(want)) ** 2)[inside].mean()
    return 99.0 if se == 0 else 10 * np.log10(255.0 ** 2 / se)
print("ldc=%.2f plain=%.2f judged=%.3f" % (psnr(ldc), psnr(plain), inside.mean()))
)";

// --ldc with the stream's lens block after every picture: the view shows OpenCV's undistort of
// the picture it shows without --ldc; without the block --ldc leaves the picture as it is.
TEST(QvplayLdc, TheViewShowsOpenCvsUndistortOfThePicture) {
  QV_REQUIRE_JUDGE(qv_testing::HaveProgram("ffmpeg"), "ffmpeg");
  QV_REQUIRE_JUDGE(RunShell("/usr/bin/python3 -c 'import cv2, numpy'").status == 0,
                   "python3-opencv");
  constexpr int kW = 320, kH = 240, kFrames = 25;
  qv_testing::ScratchDir dir;
  // A still picture with straight edges everywhere (one source frame repeated).
  const std::string es = dir.File("still.264");
  ASSERT_EQ(
      RunShell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=1,fps=25 "
               "-frames:v " +
               std::to_string(kFrames) +
               " -pix_fmt yuv420p -c:v libx264 -bf 0 -x264-params keyint=25 -f h264 '" + es + "'")
          .status,
      0);
  // A wide-angle lens: barrel distortion that moves the corners by several pixels.
  const Lens lens{0.9f * kW, 0.9f * kH, kW / 2.0f, kH / 2.0f, -0.3f,
                  0.05f,     0.001f,    0.001f,    -0.001f};
  auto stream = [&](const std::string& name, bool with_block) {
    std::string priv;
    for (uint32_t i = 0; i < kFrames && with_block; ++i) {
      priv += qvplay_test::After(i, qvplay_test::PrivateFrame(0x1005, 0x1004, LensBlock(lens)));
    }
    const std::string priv_file = dir.File(name + ".priv"), ps = dir.File(name + ".ps");
    EXPECT_TRUE(qv_testing::WriteFile(priv_file, priv));
    EXPECT_EQ(RunShell(std::string(PSMUX_PATH) + " '" + es + "'" +
                       (with_block ? " --private '" + priv_file + "'" : std::string()) +
                       " --quiet -o '" + ps + "'")
                  .status,
              0);
    const std::string in = dir.File(name + ".mhps");
    EXPECT_TRUE(qv_testing::WriteFile(in, qvplay_test::Header() + qv_testing::ReadFile(ps)));
    return in;
  };
  const std::string lensed = stream("lens", true), bare = stream("bare", false);
  auto shown = [&](const std::string& in, const std::string& name, const std::string& args) {
    const std::string png = dir.File(name + ".png");
    const auto r =
        RunShell(std::string(QVPLAY_PATH) + " -i '" + in +
                 "' --no-audio --view 320x240 --view-png '" + png + "' " + args + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    return png;
  };
  const std::string plain = shown(lensed, "plain", ""), ldc = shown(lensed, "ldc", "--ldc"),
                    unset = shown(bare, "unset", "--ldc");
  const std::string judge = dir.File("judge.py");
  ASSERT_TRUE(qv_testing::WriteFile(judge, kUndistortJudge));
  char args[256];
  snprintf(args, sizeof args, "%.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g", lens.fx, lens.fy,
           lens.cx, lens.cy, lens.k1, lens.k2, lens.k3, lens.p1, lens.p2);
  auto judged = [&](const std::string& corrected) {
    const auto r = RunShell("/usr/bin/python3 '" + judge + "' " + args + " '" + plain + "' '" +
                            corrected + "' 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    double ldc_db = 0, plain_db = 0, part = 0;
    EXPECT_EQ(sscanf(r.out.c_str(), "ldc=%lf plain=%lf judged=%lf", &ldc_db, &plain_db, &part), 3)
        << r.out;
    printf("%s: %s", corrected.c_str(), r.out.c_str());
    return std::vector<double>{ldc_db, plain_db, part};
  };
  const auto with = judged(ldc);
  // Measured 31.2 dB, the uncorrected picture 17.2 dB.
  EXPECT_GE(with[0], 30.0);
  // The lens moves the picture enough that the uncorrected picture is far from OpenCV's.
  EXPECT_LE(with[1], 20.0);
  EXPECT_GE(with[2], 0.5);
  // No lens block: --ldc shows the picture as decoded.
  const auto without = judged(unset);
  EXPECT_LE(without[0], 20.0);
  const auto r =
      RunShell("ffmpeg -nostdin -i '" + plain + "' -i '" + unset + "' -lavfi psnr -f null - 2>&1");
  EXPECT_NE(r.out.find("average:inf"), std::string::npos) << r.out;
}

}  // namespace
