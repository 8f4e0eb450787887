// Screen captures of the video display (the 24-bit BMP of what the render library drew in an
// off-screen view): the size query, the capacity code, and the BMP read back by ffmpeg against
// ffmpeg's own RGB picture; NV12 pictures too, drawn after the display told the render library
// their format.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "intel_info.h"
#include "platform/dispatch_queue.h"
#include "platform/display_layer.h"
#include "platform/main_screen.h"
#include "qv_testing/judge.h"
#include "qv_testing/shell.h"
#include "sr_api.h"
#include "video_display.h"

namespace {

// The environment runs the main queue on its own thread for the whole test program. The tests
// below wait on that queue with Sync, so it must be started before the first of them and stopped
// after the last.
class MainQueueThread : public ::testing::Environment {
 public:
  void SetUp() override {
    // A scale of 1 keeps view units equal to pixels; the expected capture sizes below count one
    // pixel for each unit of width and height.
    platform::SetMainScreenScale(1.0);
    platform::MainQueue::Shared()->StartThread();
  }
  void TearDown() override { platform::MainQueue::Shared()->StopThread(); }
};
// Registration happens during static initialisation, before the tests run. GoogleTest takes
// ownership of the object, so it must not be deleted here.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new MainQueueThread);

// A file that cannot be opened gives an empty vector, which the callers' size checks then catch.
std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), {});
}

bool Shell(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// The loop runs over a's length, so b must be at least as long; callers compare sizes first. Equal
// inputs return 99 instead of dividing by zero. An error of 1 in every byte gives about 48 dB, and
// 30 dB corresponds to a mean square error near 65, or about 8 levels.
double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(a.size()) / se);
}

// ffmpeg's I420 with its two chroma planes swapped.
std::vector<uint8_t> Yv12(const std::vector<uint8_t>& i420, int w, int h) {
  std::vector<uint8_t> yv12(i420.size());
  const size_t luma = size_t(w) * h;
  memcpy(yv12.data(), i420.data(), luma);
  // For 320 x 240 luma ends at 76800 and the second chroma plane starts at 96000. Each plane has
  // 19200 bytes and changes places with the other.
  memcpy(yv12.data() + luma, i420.data() + luma * 5 / 4, luma / 4);
  memcpy(yv12.data() + luma * 5 / 4, i420.data() + luma, luma / 4);
  return yv12;
}

// Gives the display a picture (a copy it may keep) and shows it.
void ShowPicture(CVideoDisplay& d, std::vector<uint8_t>& picture, uint32_t kind, int w, int h,
                 uint32_t stamp) {
  VIDEO_DIS r{};
  r.nDataKind = kind;
  r.nWidth = static_cast<uint32_t>(w);
  r.nHeight = static_cast<uint32_t>(h);
  r.fFrameRate = 25;
  r.nTimeStamp = stamp;
  // At 25 frames a second a frame lasts 40 ms, so stamp 120 is frame 3.
  r.nFrameNum = stamp / 40;
  // This only hands the picture over; callers draw it with RenderData(0) afterwards. A failed
  // ASSERT leaves just this helper, and the calling test goes on.
  ASSERT_EQ(d.InputData(picture.data(), static_cast<uint32_t>(picture.size()), &r), 0);
}

// The 24-bit capture of a w x h view, as ffmpeg reads it back in RGB (empty on failure).
std::vector<uint8_t> CapturedRgb(CVideoDisplay& d, int w, int h, const std::string& name) {
  // The buffer is sized for four bytes a pixel although the 24-bit result uses three. The display
  // checks the capacity against the larger figure: 307254 bytes for 320 x 240, of which 230454 are
  // used.
  std::vector<uint8_t> bmp(size_t(4) * w * h + 54);
  uint32_t capacity = static_cast<uint32_t>(bmp.size());
  _MP_PICDATA_INFO_ info{2, 24, bmp.data(), &capacity};
  // EXPECT is used because ASSERT returns without a value, which does not compile in a function
  // that returns a vector.
  EXPECT_EQ(d.GetPictureData(&info, 0, 0, 0), 0);
  EXPECT_EQ(capacity, 3u * w * h + 54);
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before ffmpeg opens it.
  std::ofstream(name + ".bmp", std::ios::binary)
      .write(reinterpret_cast<const char*>(bmp.data()), capacity);
  if (!Shell("ffmpeg -y -i " + name + ".bmp -f rawvideo -pix_fmt rgb24 " + name + ".rgb"))
    return {};
  return ReadAll(name + ".rgb");
}

TEST(VideoDisplayCapture, SizeQueryCapacityAndAPictureFfmpegReads) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  constexpr int kW = 320, kH = 240;
  char tmpl[] = "/tmp/qv_capture_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // The generated pattern is the same on each run, so the YUV input and the RGB reference come
  // from one identical frame.
  const std::string src = "testsrc2=size=320x240";
  ASSERT_TRUE(Shell("ffmpeg -y -f lavfi -i " + src + " -frames:v 1 -f rawvideo -pix_fmt yuv420p " +
                    dir + "/pic.yuv"));
  // Chroma interpolated as the display's shader does.
  ASSERT_TRUE(Shell("ffmpeg -y -f lavfi -i " + src +
                    " -frames:v 1 -sws_flags bicubic+full_chroma_int+accurate_rnd+full_chroma_inp"
                    " -f rawvideo -pix_fmt rgb24 " +
                    dir + "/ref.rgb"));
  const auto i420 = ReadAll(dir + "/pic.yuv");
  const auto ref = ReadAll(dir + "/ref.rgb");
  ASSERT_EQ(i420.size(), size_t{kW} * kH * 3 / 2);
  ASSERT_EQ(ref.size(), size_t{kW} * kH * 3);
  std::vector<uint8_t> yv12 = Yv12(i420, kW, kH);

  auto window = platform::View::Create({0, 0, double(kW), double(kH)});
  {
    // The display lives in an inner block and the window outside it, so the display is destroyed
    // first and the window is still there for work left on the main queue.
    CVideoDisplay display(nullptr, 0, nullptr, 0);
    ASSERT_EQ(display.SetVideoWindow(window.get(), 0), 0);
    // An empty job run synchronously serves as a barrier: when it returns, jobs queued earlier by
    // SetVideoWindow have run.
    ASSERT_TRUE(platform::MainQueue::Shared()->Sync([] {}));
    VIDEO_DIS r{};
    r.nDataKind = 3;
    r.nWidth = kW;
    r.nHeight = kH;
    r.fFrameRate = 25;
    ASSERT_EQ(display.InputData(yv12.data(), static_cast<uint32_t>(yv12.size()), &r), 0);
    ASSERT_EQ(display.RenderData(0), 0);

    uint32_t size = 0;
    // A null buffer turns the call into a size query.
    ASSERT_EQ(display.GetBMPPicData(0, nullptr, &size, 0, 0), 0);
    EXPECT_EQ(size, 4u * kW * kH + 54) << "bytes + 54";
    EXPECT_EQ(display.GetBMPPicData(1, nullptr, &size, 0, 0), MP_E_ORDER) << "no second region";
    std::vector<uint8_t> bmp(4 * kW * kH + 54);
    // One byte less than the size just reported must be refused, even though the 24-bit picture
    // itself would fit.
    uint32_t capacity = 4 * kW * kH + 53;
    EXPECT_EQ(display.GetBMPPicData(0, bmp.data(), &capacity, 0, 0), MP_E_BUF_SMALL);
    capacity = static_cast<uint32_t>(bmp.size());
    _MP_PICDATA_INFO_ info{2, 24, bmp.data(), &capacity};
    ASSERT_EQ(display.GetPictureData(&info, 0, 0, 0), 0);
    ASSERT_EQ(capacity, 3u * kW * kH + 54);
    // Byte 28 of a BMP holds the bits per pixel.
    EXPECT_EQ(bmp[28], 24);
    std::ofstream(dir + "/cap.bmp", std::ios::binary)
        .write(reinterpret_cast<const char*>(bmp.data()), capacity);
  }
  // A second barrier lets jobs that the display's destruction may have queued finish while the
  // window still exists.
  ASSERT_TRUE(platform::MainQueue::Shared()->Sync([] {}));
  ASSERT_TRUE(
      Shell("ffmpeg -y -i " + dir + "/cap.bmp -f rawvideo -pix_fmt rgb24 " + dir + "/cap.rgb"));
  const auto got = ReadAll(dir + "/cap.rgb");
  // The sizes must agree before the comparison, which reads both vectors by the first one's
  // length.
  ASSERT_EQ(got.size(), ref.size());
  EXPECT_GE(Psnr(got, ref), 30.0);
  Shell("rm -rf " + dir);
}

TEST(VideoDisplayCapture, AnNv12PictureIsDrawnWithFfmpegsColours) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  constexpr int kW = 320, kH = 240;
  qv_testing::ScratchDir dir;
  const std::string src = "-f lavfi -i testsrc2=size=320x240 -frames:v 1";
  ASSERT_TRUE(Shell("ffmpeg -y " + src + " -f rawvideo -pix_fmt nv12 " + dir.File("pic.nv12")));
  ASSERT_TRUE(Shell("ffmpeg -y " + src + " -f rawvideo -pix_fmt yuv420p " + dir.File("pic.yuv")));
  // Chroma interpolated as the display's shader does.
  ASSERT_TRUE(Shell("ffmpeg -y " + src +
                    " -sws_flags bicubic+full_chroma_int+accurate_rnd+full_chroma_inp"
                    " -f rawvideo -pix_fmt rgb24 " +
                    dir.File("ref.rgb")));
  const auto nv12 = ReadAll(dir.File("pic.nv12"));
  const auto i420 = ReadAll(dir.File("pic.yuv"));
  const auto ref = ReadAll(dir.File("ref.rgb"));
  ASSERT_EQ(nv12.size(), size_t{kW} * kH * 3 / 2);
  ASSERT_EQ(i420.size(), nv12.size());
  ASSERT_EQ(ref.size(), size_t{kW} * kH * 3);
  const std::vector<uint8_t> yv12 = Yv12(i420, kW, kH);

  struct Step {
    uint32_t kind;
    const std::vector<uint8_t>* picture;
  };
  // NV12 first (the first picture a view draws), then YV12, then NV12 again.
  const Step steps[] = {{5, &nv12}, {3, &yv12}, {5, &nv12}};
  auto window = platform::View::Create({0, 0, double(kW), double(kH)});
  {
    CVideoDisplay display(nullptr, 0, nullptr, 0);
    ASSERT_EQ(display.SetVideoWindow(window.get(), 0), 0);
    ASSERT_TRUE(platform::MainQueue::Shared()->Sync([] {}));
    uint32_t stamp = 0;
    int n = 0;
    for (const Step& s : steps) {
      SCOPED_TRACE(s.kind);
      // InputData takes a mutable pointer while the steps point to const vectors, so each round
      // passes its own copy. It stays alive until the capture is done.
      std::vector<uint8_t> picture = *s.picture;
      ShowPicture(display, picture, s.kind, kW, kH, stamp += 40);
      ASSERT_EQ(display.RenderData(0), 0);
      // Numbered names give each step its own files, so a failed step cannot read an earlier
      // step's capture.
      const auto got = CapturedRgb(display, kW, kH, dir.File("cap" + std::to_string(n++)));
      ASSERT_EQ(got.size(), ref.size());
      const double db = Psnr(got, ref);
      std::printf("kind %u: %.2f dB\n", s.kind, db);
      EXPECT_GE(db, 30.0);
    }
  }
  ASSERT_TRUE(platform::MainQueue::Shared()->Sync([] {}));
}

// A picture's enhancement rectangle on region 0 (switched on) is what the view shows: a view of
// the rectangle's size shows it 1:1, against ffmpeg's crop of the same picture.
TEST(VideoDisplayCapture, AnEnhancementRectangleIsTheRegionShown) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  // These numbers must match the crop filter below, whose order is width, height, x, y.
  constexpr int kW = 320, kH = 240, kX = 80, kY = 60, kRW = 160, kRH = 120;
  qv_testing::ScratchDir dir;
  const std::string src = "-f lavfi -i testsrc2=size=320x240 -frames:v 1";
  ASSERT_TRUE(Shell("ffmpeg -y " + src + " -f rawvideo -pix_fmt yuv420p " + dir.File("pic.yuv")));
  ASSERT_TRUE(Shell("ffmpeg -y " + src + " -vf crop=160:120:80:60" +
                    " -sws_flags bicubic+full_chroma_int+accurate_rnd+full_chroma_inp"
                    " -f rawvideo -pix_fmt rgb24 " +
                    dir.File("ref.rgb")));
  const auto i420 = ReadAll(dir.File("pic.yuv"));
  const auto ref = ReadAll(dir.File("ref.rgb"));
  ASSERT_EQ(i420.size(), size_t{kW} * kH * 3 / 2);
  ASSERT_EQ(ref.size(), size_t{kRW} * kRH * 3);
  const std::vector<uint8_t> yv12 = Yv12(i420, kW, kH);
  // The view has exactly the rectangle's size. Any other size would bring in scaling, which the
  // reference does not have.
  auto window = platform::View::Create({0, 0, double(kRW), double(kRH)});
  std::vector<uint8_t> got;
  {
    CVideoDisplay display(nullptr, 0, nullptr, 0);
    ASSERT_EQ(display.SetVideoWindow(window.get(), 0), 0);
    ASSERT_TRUE(platform::MainQueue::Shared()->Sync([] {}));
    ASSERT_EQ(display.ConfigureVistrelEffect(0, 1, 0), 0);
    std::vector<uint8_t> picture = yv12;
    ShowPicture(display, picture, 3, kW, kH, 40);
    // The stream's rectangle is x, y, width, height, not edges: it covers columns 80 to 240 and
    // rows 60 to 180.
    int32_t rect[4] = {kX, kY, kRW, kRH};
    // The 40 repeats the stamp passed to ShowPicture, so the record belongs to that picture. It is
    // sent before RenderData so that the draw can use it.
    INTEL_OUTPUT_RECORD rec{0, INTEL_KIND_VISTREL, 40, 0, 0, 0};
    ASSERT_EQ(display.InputPrivateData(reinterpret_cast<uint8_t*>(rect), sizeof rect, &rec), 0);
    ASSERT_EQ(display.RenderData(0), 0);
    got = CapturedRgb(display, kRW, kRH, dir.File("cap"));
  }
  ASSERT_TRUE(platform::MainQueue::Shared()->Sync([] {}));
  ASSERT_EQ(got.size(), ref.size());
  const double db = Psnr(got, ref);
  std::printf("enhancement rectangle: %.2f dB\n", db);
  EXPECT_GE(db, 30.0);
}

// An image post-processing value reaches region 0's render handle (read back from the render
// library); without region 0's back end or its render handle the display says so.
TEST(VideoDisplayCapture, ImagePostProcessingValuesReachTheRenderHandle) {
  // A display that never got a window has no back end for region 0, which must give an error
  // instead of a silent success.
  CVideoDisplay none(nullptr, 0, nullptr, 0);
  EXPECT_EQ(none.SetImagePostProcessParameter(SR_PPT_BRIGHTNESS, 0.5f), MP_E_ORDER);
  constexpr int kW = 64, kH = 64;
  auto window = platform::View::Create({0, 0, double(kW), double(kH)});
  {
    CVideoDisplay display(nullptr, 0, nullptr, 0);
    ASSERT_EQ(display.SetVideoWindow(window.get(), 0), 0);
    ASSERT_TRUE(platform::MainQueue::Shared()->Sync([] {}));
    // The content does not matter here. A picture is drawn because the render handle is needed
    // below.
    std::vector<uint8_t> picture(size_t{kW} * kH * 3 / 2, 128);
    ShowPicture(display, picture, 3, kW, kH, 40);
    ASSERT_EQ(display.RenderData(0), 0);
    // The handle belongs to the display and is used only inside this block.
    void* handle = display.back_end(0)->GetRenderHandle();
    ASSERT_NE(handle, nullptr);
    struct Case {
      tagSRPostProcType type;
      float value;
    };
    for (const Case& c : {Case{SR_PPT_BRIGHTNESS, 0.25f}, Case{SR_PPT_CONTRAST, 0.75f},
                          Case{SR_PPT_SATURATION, 0.6f}}) {
      SCOPED_TRACE(c.type);
      EXPECT_EQ(display.SetImagePostProcessParameter(c.type, c.value), 0);
      // The start value of -1 matches none of the cases, so a getter that leaves it untouched
      // fails the comparison.
      float got = -1;
      ASSERT_EQ(SR_GetImagePostProcess(handle, 0, c.type, &got), SR_OK);
      EXPECT_FLOAT_EQ(got, c.value);
    }
  }
  ASSERT_TRUE(platform::MainQueue::Shared()->Sync([] {}));
}

// Rectangles from the stream that are not inside the picture, or smaller than a region may be,
// leave the last good one shown: the view keeps drawing (its capture is the good rectangle's).
TEST(VideoDisplayCapture, AStreamRectangleTheViewCannotShowIsNotTaken) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  constexpr int kW = 320, kH = 240;
  qv_testing::ScratchDir dir;
  ASSERT_TRUE(
      Shell("ffmpeg -y -f lavfi -i testsrc2=size=320x240 -frames:v 1 -f rawvideo "
            "-pix_fmt yuv420p " +
            dir.File("pic.yuv")));
  const std::vector<uint8_t> yv12 = Yv12(ReadAll(dir.File("pic.yuv")), kW, kH);
  ASSERT_EQ(yv12.size(), size_t{kW} * kH * 3 / 2);
  // The first entry of the list below as edges: 80 + 160 = 240 and 60 + 120 = 180.
  const _MP_RECT_ good{80, 60, 240, 180};
  // Each bad entry fails differently: empty, far outside, 1 x 1 and so too small, one column too
  // wide, or fitting in width but shifted by one so that it ends at 321. With the largest int32
  // values x + width is 4294967294, which overflows a 32-bit signed sum and could look like a
  // valid edge.
  const int32_t rects[][4] = {{80, 60, 160, 120},  // the good one
                              {0, 0, 0, 0},
                              {300, 200, 1000, 1000},
                              {0, 0, 2147483647, 2147483647},
                              {2147483647, 2147483647, 2147483647, 2147483647},
                              {10, 10, 1, 1},
                              {0, 0, 321, 240},
                              {1, 0, 320, 16}};
  auto window = platform::View::Create({0, 0, 160, 120});
  {
    CVideoDisplay display(nullptr, 0, nullptr, 0);
    ASSERT_EQ(display.SetVideoWindow(window.get(), 0), 0);
    ASSERT_TRUE(platform::MainQueue::Shared()->Sync([] {}));
    ASSERT_EQ(display.ConfigureVistrelEffect(0, 1, 0), 0);
    // Pictures from earlier rounds are kept. When the outer vector grows it moves the inner ones
    // without moving their bytes, so pointers already given to the display stay valid during the
    // loop.
    std::vector<std::vector<uint8_t>> pictures;
    std::vector<uint8_t> first;
    uint32_t stamp = 0;
    for (const auto& rc : rects) {
      SCOPED_TRACE(std::to_string(rc[0]) + "," + std::to_string(rc[1]) + "," +
                   std::to_string(rc[2]) + "," + std::to_string(rc[3]));
      pictures.push_back(yv12);
      ShowPicture(display, pictures.back(), 3, kW, kH, stamp += 40);
      int32_t rect[4] = {rc[0], rc[1], rc[2], rc[3]};
      // The stamp was already advanced in the ShowPicture call above, so the record carries the
      // current picture's stamp.
      INTEL_OUTPUT_RECORD rec{0, INTEL_KIND_VISTREL, stamp, 0, 0, 0};
      // A rectangle that is not taken still returns 0. The refusal shows only in the region and
      // the capture checked below.
      ASSERT_EQ(display.InputPrivateData(reinterpret_cast<uint8_t*>(rect), sizeof rect, &rec), 0);
      ASSERT_EQ(display.RenderData(0), 0);
      bool on = false;
      const _MP_RECT_ r = display.region_rect(0, &on);
      // A bad rectangle must not switch the region off either.
      EXPECT_TRUE(on);
      EXPECT_EQ(r.left, good.left);
      EXPECT_EQ(r.top, good.top);
      EXPECT_EQ(r.right, good.right);
      EXPECT_EQ(r.bottom, good.bottom);
      const auto got = CapturedRgb(display, 160, 120, dir.File("cap"));
      ASSERT_EQ(got.size(), size_t{160} * 120 * 3);
      // The first round, with the good rectangle, supplies the reference and compares with itself.
      // Later rounds draw the same picture the same way, so the limit of 40 dB is tighter than the
      // 30 dB used against ffmpeg.
      if (first.empty()) first = got;
      EXPECT_GE(Psnr(got, first), 40.0);
    }
  }
  ASSERT_TRUE(platform::MainQueue::Shared()->Sync([] {}));
}

}  // namespace
