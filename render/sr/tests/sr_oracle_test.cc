// Pixels drawn by the library on Mesa's llvmpipe, judged by a numpy evaluation of the colour
// stage (yuv_model.py) and by ffmpeg's own BT.601 conversion of the same frame.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "gl_fixture.h"
#include "platform/gl_texture_cache.h"
#include "platform/pixel_buffer.h"
#include "qv_testing/judge.h"
#include "sr_api.h"

namespace {

// Planar 4:2:0 with no row padding: w * h luma bytes, then a quarter as many for U, then for V. At
// 320x240, U starts at byte 76800, V at 96000 and the data ends at 115200. The offsets hold for
// even sizes only.
struct Picture {
  int w = 0, h = 0;
  std::vector<uint8_t> i420;
  const uint8_t* y() const { return i420.data(); }
  const uint8_t* u() const { return i420.data() + w * h; }
  const uint8_t* v() const { return i420.data() + w * h * 5 / 4; }
};

// Collects standard output only and drops the exit status, so callers learn of a failed command
// from what it printed or left on disk.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  return out;
}

void WriteFile(const std::string& path, const void* data, size_t size) {
  std::ofstream(path, std::ios::binary).write(static_cast<const char*>(data), size);
}

// A file that can't be opened gives an empty vector, which the size check in Pattern then reports.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The defaults are the worst possible result, so a verdict that was never parsed also fails
// ExpectClose. over2 is a fraction: 0.01 means one percent.
struct Verdict {
  double max = 1e9, over2 = 1, psnr = 0;
};

class SrOracle : public GlTest {
 protected:
  void SetUp() override {
    QV_REQUIRE_PROGRAM("ffmpeg");
    QV_REQUIRE_JUDGE(system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0,
                     "python3-numpy");
    GlTest::SetUp();
    // mkdtemp overwrites the X characters in place, so this must be a writable array, not a
    // pointer to a literal.
    char pattern[] = "/tmp/render77_oracleXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // Set only once the directory exists; while it is empty, TearDown runs no rm.
    dir_ = pattern;
    handle_ = SR_CreateHandle();
    ASSERT_NE(handle_, nullptr);
  }
  // Runs even when SetUp stopped at a failed assertion, hence the two guards. The handle goes
  // before the base fixture, the reverse of SetUp. Setting SR_ORACLE_KEEP to any value, even an
  // empty one, leaves the files behind for inspection.
  void TearDown() override {
    if (handle_ != nullptr) SR_DestroyHandle(handle_);
    if (!dir_.empty() && getenv("SR_ORACLE_KEEP") == nullptr) Shell("rm -rf '" + dir_ + "'");
    GlTest::TearDown();
  }

  // A noisy ffmpeg test pattern in I420.
  Picture Pattern(int w, int h) {
    Picture p;
    p.w = w;
    p.h = h;
    const std::string path = dir_ + "/pattern.yuv";
    Shell("ffmpeg -v error -y -f lavfi -i 'testsrc2=size=" + std::to_string(w) + "x" +
          std::to_string(h) + ",noise=alls=8:allf=t' -frames:v 1 -pix_fmt yuv420p -f rawvideo '" +
          path + "'");
    p.i420 = ReadFile(path);
    // 1280x720 must give 1382400 bytes. The check is non-fatal because gtest's ASSERT macros can't
    // be used in a function that returns a value.
    EXPECT_EQ(p.i420.size(), static_cast<size_t>(w * h * 3 / 2));
    return p;
  }

  // The picture in `format`'s memory layout, `stride` bytes per luma row (extra columns junk).
  static std::vector<uint8_t> Layout(const Picture& p, int format, int stride) {
    const int cw = p.w / 2, ch = p.h / 2, cs = stride / 2;
    // Bytes that no plane writes keep the 0x5a filler, so padding columns that reach the screen
    // differ from the picture the model is given.
    std::vector<uint8_t> out(static_cast<size_t>(stride) * p.h * 3 / 2 + stride, 0x5a);
    for (int r = 0; r < p.h; ++r)
      std::copy(p.y() + r * p.w, p.y() + (r + 1) * p.w, &out[r * stride]);
    uint8_t* second = out.data() + stride * p.h;
    // Placed by stride * h rather than by the rows written. With stride 1283 and height 720 the
    // second plane starts at 923760 and its 360 rows of 641 bytes end at 1154520, while this one
    // starts at 1154700.
    uint8_t* third = out.data() + stride * p.h * 5 / 4;
    for (int r = 0; r < ch; ++r) {
      for (int c = 0; c < cw; ++c) {
        const uint8_t u = p.u()[r * cw + c], v = p.v()[r * cw + c];
        // The planar formats step chroma rows by half the stride; the interleaved ones step by the
        // full stride, with two bytes per sample. A format not listed here would keep filler in
        // place of its chroma.
        switch (format) {
          case SR_PF_I420:
            second[r * cs + c] = u, third[r * cs + c] = v;
            break;
          case SR_PF_YV12:
            second[r * cs + c] = v, third[r * cs + c] = u;
            break;
          case SR_PF_NV12:
            second[r * stride + 2 * c] = u, second[r * stride + 2 * c + 1] = v;
            break;
          case SR_PF_NV21:
            second[r * stride + 2 * c] = v, second[r * stride + 2 * c + 1] = u;
            break;
        }
      }
    }
    return out;
  }

  // Draws `data` on a fresh sub-port into a window of ww x wh; returns the view's pixels.
  std::vector<uint8_t> Draw(int format, uint8_t* data, int w, int h, int ww, int wh,
                            bool render_to_target, tagSRCropInfo* crop = nullptr,
                            const std::function<void(int)>& tune = nullptr) {
    EXPECT_NE(View(ww, wh), nullptr);
    EXPECT_EQ(SR_Init(handle_, static_cast<tagSRPixelFormat>(format), SR_RE_OPENGLES), SR_OK);
    EXPECT_EQ(SR_SetRenderMode(handle_, 0, 0, render_to_target), SR_OK);
    int sub = -1;
    EXPECT_EQ(SR_AddSubPort(handle_, &sub, nullptr, 0), SR_OK);
    EXPECT_EQ(SR_SetWndResolution(handle_, sub, ww, wh), SR_OK);
    // Post-processing of render-to-target sub-ports acts on the conversion made at upload,
    // which exists after the first frame.
    EXPECT_EQ(SR_UpdateFrameData(handle_, data, w, h, crop, nullptr, &sub), SR_OK);
    // The same frame goes up a second time so that a conversion made at upload is redone with the
    // tuned settings. Without tune, one upload is enough.
    if (tune) {
      tune(sub);
      EXPECT_EQ(SR_UpdateFrameData(handle_, data, w, h, crop, nullptr, &sub), SR_OK);
    }
    // Bound just before the display call, so that the drawing lands in the view that Present reads
    // back.
    view_->Bind();
    EXPECT_EQ(SR_Display(handle_, sub), SR_OK);
    // Kept for tests that go on using the sub-port after Draw, for a further upload or a capture.
    sub_ = sub;
    return view_->Present();
  }

  // Passes both images to the model script through files in dir_ and parses the one line it
  // prints. The reference is always the I420 picture, whatever layout was uploaded, so swapped U
  // and V show up as a colour error. options must describe to the model the same transform or
  // effect that was set on the library.
  Verdict Judge(const Picture& p, const std::vector<uint8_t>& drawn, int ww, int wh,
                const std::string& options = "", bool with_ffmpeg = false) {
    WriteFile(dir_ + "/ref.yuv", p.i420.data(), p.i420.size());
    WriteFile(dir_ + "/drawn.rgba", drawn.data(), drawn.size());
    std::string extra;
    // ffmpeg converts at the picture's own size, from limited to full range, so this reference
    // suits only drawings that are neither scaled nor transformed.
    if (with_ffmpeg) {
      Shell("ffmpeg -v error -y -f rawvideo -pix_fmt yuv420p -s " + std::to_string(p.w) + "x" +
            std::to_string(p.h) + " -i '" + dir_ +
            "/ref.yuv' -vf "
            "scale=in_color_matrix=bt601:in_range=tv:out_range=pc:flags=accurate_rnd+full_chroma_"
            "int -pix_fmt rgb24 -f "
            "rawvideo '" +
            dir_ + "/ffmpeg.rgb'");
      extra = " --ffmpeg-rgb '" + dir_ + "/ffmpeg.rgb'";
    }
    const std::string out =
        Shell("/usr/bin/python3 '" QV_SOURCE_DIR "/render/sr/tests/yuv_model.py' '" + dir_ +
              "/ref.yuv' " + std::to_string(p.w) + " " + std::to_string(p.h) + " '" + dir_ +
              "/drawn.rgba' " + std::to_string(ww) + " " + std::to_string(wh) + " " + options +
              extra + " 2>&1");
    Verdict v;
    // Two parsed fields are enough, because psnr may be missing and then stays 0. The script's
    // error output is merged into out, so a Python traceback ends up in the failure message.
    if (sscanf(out.c_str(), "max=%lf over2=%lf psnr=%lf", &v.max, &v.over2, &v.psnr) < 2) {
      ADD_FAILURE() << out;
    }
    return v;
  }

  std::string dir_;
  // Owned by the fixture. Tests replace it to start from a clean state, and TearDown destroys
  // whichever one is current.
  void* handle_ = nullptr;
  // Belongs to the handle that was current in the last Draw, so it means nothing once that handle
  // is replaced.
  int sub_ = -1;
};

// Both limits must hold: a maximum of 2.8 with 0.4% above 2 passes, while a single difference of
// 3.2 fails however rare it is.
void ExpectClose(const Verdict& v, const std::string& what) {
  EXPECT_LE(v.max, 3.0) << what;
  EXPECT_LE(v.over2, 0.01) << what;
}

TEST_F(SrOracle, FourLayoutsBothPathsMatchTheModelAndFfmpeg) {
  const Picture p = Pattern(1280, 720);
  for (int format : {SR_PF_YV12, SR_PF_I420, SR_PF_NV12, SR_PF_NV21}) {
    for (bool rtt : {true, false}) {
      // A new handle for each combination keeps the format and render mode of the previous one
      // from affecting the result.
      SR_DestroyHandle(handle_);
      handle_ = SR_CreateHandle();
      std::vector<uint8_t> data = Layout(p, format, p.w);
      const auto drawn = Draw(format, data.data(), p.w, p.h, p.w, p.h, rtt);
      const Verdict v = Judge(p, drawn, p.w, p.h, "", true);
      const std::string what = "format " + std::to_string(format) + (rtt ? " target" : " direct");
      ExpectClose(v, what);
      // Measured 40.5 dB: ffmpeg interpolates the chroma planes its own way.
      EXPECT_GE(v.psnr, 37.0) << what;
      printf("%s: max %.2f, %.4f%% above 2, %.2f dB against ffmpeg\n", what.c_str(), v.max,
             v.over2 * 100, v.psnr);
    }
  }
}

TEST_F(SrOracle, HardwareFramesComeThroughTheTextureCache) {
  const Picture p = Pattern(640, 360);
  std::shared_ptr<platform::PixelBuffer> buffer;
  ASSERT_EQ(platform::PixelBuffer::Create(p.w, p.h, platform::kPixelFormat420v, &buffer), 0);
  ASSERT_EQ(buffer->Lock(0), 0);
  // Copied row by row because the buffer chooses its own bytes per row, which may exceed the
  // width.
  for (int r = 0; r < p.h; ++r) {
    std::copy(p.y() + r * p.w, p.y() + (r + 1) * p.w,
              buffer->BaseAddress(0) + r * buffer->BytesPerRow(0));
  }
  for (int r = 0; r < p.h / 2; ++r) {
    uint8_t* row = buffer->BaseAddress(1) + r * buffer->BytesPerRow(1);
    for (int c = 0; c < p.w / 2; ++c) {
      // r * p.w / 2 is evaluated from the left, giving r * 320 here; it is exact because the width
      // is even. The second plane holds U and V interleaved, U first.
      row[2 * c] = p.u()[r * p.w / 2 + c];
      row[2 * c + 1] = p.v()[r * p.w / 2 + c];
    }
  }
  ASSERT_EQ(buffer->Unlock(0), 0);
  for (bool rtt : {true, false}) {
    SR_DestroyHandle(handle_);
    handle_ = SR_CreateHandle();
    // For SR_PF_HARD the data pointer is the PixelBuffer object itself, not its pixels. buffer
    // stays in scope to the end of the test, covering the later uploads too.
    const auto drawn =
        Draw(SR_PF_HARD, reinterpret_cast<uint8_t*>(buffer.get()), p.w, p.h, p.w, p.h, rtt);
    ExpectClose(Judge(p, drawn, p.w, p.h), rtt ? "256 target" : "256 direct");
  }
  // Continues on the last handle, which has already shown a frame. A failed upload must also make
  // that older frame unavailable, so Display reports SR_ERR_ORDER; the same sub-port must then
  // recover. The switch is static, so it has to be turned off again before other tests run, and
  // the non-fatal checks in between ensure that line is reached.
  platform::GlTextureCache::FailTexturesForTesting(true);
  int sub = sub_;
  EXPECT_EQ(SR_UpdateFrameData(handle_, reinterpret_cast<uint8_t*>(buffer.get()), p.w, p.h, nullptr,
                               nullptr, &sub),
            SR_ERR_SUPPORT);
  EXPECT_EQ(SR_Display(handle_, sub), SR_ERR_ORDER);
  platform::GlTextureCache::FailTexturesForTesting(false);
  EXPECT_EQ(SR_UpdateFrameData(handle_, reinterpret_cast<uint8_t*>(buffer.get()), p.w, p.h, nullptr,
                               nullptr, &sub),
            SR_OK);
  EXPECT_EQ(SR_Display(handle_, sub), SR_OK);
}

TEST_F(SrOracle, OddWidthsAreCopiedAndCropsCut) {
  const Picture p = Pattern(1280, 720);
  // 1283 wide in memory: only the first 1280 columns are shown.
  std::vector<uint8_t> wide = Layout(p, SR_PF_YV12, 1283);
  // The frame width passed is the full 1283, while the window is 1280, so the picture should
  // appear unscaled with the last three columns cut off.
  auto drawn = Draw(SR_PF_YV12, wide.data(), 1283, 720, 1280, 720, true);
  ExpectClose(Judge(p, drawn, 1280, 720), "1283 wide");

  // A crop of 1248 x 704 at (16, 8) of the full picture.
  SR_DestroyHandle(handle_);
  handle_ = SR_CreateHandle();
  std::vector<uint8_t> full = Layout(p, SR_PF_I420, 1280);
  // The values are full width, full height, bottom (8 + 704 = 712), left, right (16 + 1248 = 1264)
  // and top.
  tagSRCropInfo crop{1280, 720, 712, 16, 1264, 8};
  drawn = Draw(SR_PF_I420, full.data(), 1248, 704, 1248, 704, false, &crop);
  // The expected picture is cut out by hand on the CPU, so the model needs no notion of cropping.
  Picture cut;
  cut.w = 1248;
  cut.h = 704;
  cut.i420.resize(1248 * 704 * 3 / 2);
  for (int r = 0; r < 704; ++r) {
    std::copy(p.y() + (r + 8) * 1280 + 16, p.y() + (r + 8) * 1280 + 16 + 1248, &cut.i420[r * 1248]);
  }
  for (int r = 0; r < 352; ++r) {
    for (int plane = 0; plane < 2; ++plane) {
      // Chroma has half the resolution, so the luma offset (16, 8) becomes (8, 4) in rows of 640,
      // and each row gives 624 samples. Odd crop offsets would not map to whole chroma samples.
      const uint8_t* src = (plane == 0 ? p.u() : p.v()) + (r + 4) * 640 + 8;
      std::copy(src, src + 624, &cut.i420[1248 * 704 + plane * 1248 * 704 / 4 + r * 624]);
    }
  }
  ExpectClose(Judge(cut, drawn, 1248, 704), "crop");
}

TEST_F(SrOracle, RectanglesRotationsAndFlipsPlaceThePicture) {
  const Picture p = Pattern(320, 240);
  std::vector<uint8_t> data = Layout(p, SR_PF_I420, p.w);
  // tune receives the handle as an argument because every case runs on a new one. Quarter turns
  // use a 240x320 window, so the turned picture fills it without scaling.
  struct Case {
    const char* what;
    int ww, wh;
    std::function<void(void*, int)> tune;
    std::string options;
  } cases[] = {
      {"source rectangle", 160, 120,
       [](void* h, int s) {
         // The middle half in each direction is 160x120, exactly the window size, so it is shown
         // unscaled.
         tagSRRectF r{0.25f, 0.75f, 0.25f, 0.75f};
         EXPECT_EQ(SR_SetDisplayRect(h, s, &r, SR_RT_SOURCE), SR_OK);
       },
       "--src 0.25,0.75,0.25,0.75"},
      {"destination rectangle", 640, 480,
       [](void* h, int s) {
         // Half of 640x480 in each direction is 320x240, so the picture fills one quarter of the
         // window unscaled.
         tagSRRectF r{0.5f, 1.f, 0.f, 0.5f};
         EXPECT_EQ(SR_SetDisplayRect(h, s, &r, SR_RT_DESTINATION), SR_OK);
       },
       "--dst 0.5,1,0,0.5"},
      {"rotation 90", 240, 320,
       [](void* h, int s) { EXPECT_EQ(SR_SetRenderState(h, s, SR_RST_ROTATE, 90), SR_OK); },
       "--rotate 90"},
      {"rotation 180", 320, 240,
       [](void* h, int s) { EXPECT_EQ(SR_SetRenderState(h, s, SR_RST_ROTATE, 180), SR_OK); },
       "--rotate 180"},
      {"rotation 270", 240, 320,
       [](void* h, int s) { EXPECT_EQ(SR_SetRenderState(h, s, SR_RST_ROTATE, 270), SR_OK); },
       "--rotate 270"},
      {"horizontal flip", 320, 240,
       [](void* h, int s) { EXPECT_EQ(SR_SetRenderState(h, s, SR_RST_HORIZONTAL_FLIP, 1), SR_OK); },
       "--flip h"},
      {"vertical flip", 320, 240,
       [](void* h, int s) { EXPECT_EQ(SR_SetRenderState(h, s, SR_RST_VERTICAL_FLIP, 1), SR_OK); },
       "--flip v"},
      // Mipmaps need the converted picture: the frame is converted first, then shown.
      {"antialiased", 320, 240,
       [](void* h, int s) { EXPECT_EQ(SR_SetAntialias(h, s, true), SR_OK); }, ""},
  };
  for (const Case& c : cases) {
    SR_DestroyHandle(handle_);
    handle_ = SR_CreateHandle();
    void* h = handle_;
    const auto drawn = Draw(SR_PF_I420, data.data(), p.w, p.h, c.ww, c.wh, true, nullptr,
                            [&](int s) { c.tune(h, s); });
    ExpectClose(Judge(p, drawn, c.ww, c.wh, c.options), c.what);
  }
}

TEST_F(SrOracle, PostProcessingMatchesTheModel) {
  const Picture noisy = Pattern(320, 240);
  // The sampler filters 8-bit planes to 8 bits, half a level off the exact blend between two
  // chroma samples; contrast 1 (x11) and sharpness 1 (x9) magnify that to several levels, so
  // those cases and the hue turn are judged on a picture whose chroma is flat.
  Picture flat = noisy;
  // U becomes 100 and V 160 throughout while the noisy luma stays, so filtering between chroma
  // samples has nothing to round.
  std::fill(flat.i420.begin() + flat.w * flat.h, flat.i420.begin() + flat.w * flat.h * 5 / 4, 100);
  std::fill(flat.i420.begin() + flat.w * flat.h * 5 / 4, flat.i420.end(), 160);
  // flat selects the picture for both the upload and the model, so the two always work from the
  // same input.
  struct Case {
    int type;
    float value;
    bool flat;
    std::string options;
  } cases[] = {
      {SR_PPT_BRIGHTNESS, 0.5f, false, "--post --brightness 0.5"},
      {SR_PPT_BRIGHTNESS, -0.5f, false, "--post --brightness -0.5"},
      {SR_PPT_CONTRAST, 1.f, true, "--post --contrast 1"},
      {SR_PPT_CONTRAST, -1.f, false, "--post --contrast -1"},
      {SR_PPT_SATURATION, -1.f, false, "--post --saturation -1"},
      {SR_PPT_HUE, 0.5f, true, "--post --hue 0.5"},
      {SR_PPT_SHARPNESS, 1.f, true, "--post --sharpness 1 --margin 2"},
      {SR_PPT_BLUR, 1.f, false, "--blur 1 --margin 3"},
      {SR_PPT_BLUR, 2.f, false, "--blur 2 --margin 3"},
      {SR_PPT_BLUR, 3.f, false, "--blur 3 --margin 3"},
      {SR_PPT_BLUR, 4.f, false, "--blur 4 --margin 3"},
  };
  for (const Case& c : cases) {
    const Picture& p = c.flat ? flat : noisy;
    std::vector<uint8_t> data = Layout(p, SR_PF_NV12, p.w);
    // Each effect must match the same model output on both paths, whether the frame is converted
    // at upload or drawn directly.
    for (bool rtt : {true, false}) {
      SR_DestroyHandle(handle_);
      handle_ = SR_CreateHandle();
      void* h = handle_;
      const auto drawn =
          Draw(SR_PF_NV12, data.data(), p.w, p.h, p.w, p.h, rtt, nullptr, [&](int s) {
            EXPECT_EQ(SR_SetImagePostProcess(h, s, static_cast<tagSRPostProcType>(c.type), c.value),
                      SR_OK);
          });
      const Verdict v = Judge(p, drawn, p.w, p.h, c.options);
      printf("%s %s: max %.2f, %.4f%% above 2\n", c.options.c_str(), rtt ? "target" : "direct",
             v.max, v.over2 * 100);
      ExpectClose(v, c.options + (rtt ? " target" : " direct"));
    }
  }
}

TEST_F(SrOracle, CaptureGivesWhatTheDisplayShowed) {
  const Picture p = Pattern(320, 240);
  std::vector<uint8_t> data = Layout(p, SR_PF_I420, p.w);
  const auto shown = Draw(SR_PF_I420, data.data(), p.w, p.h, p.w, p.h, true);
  int w = 0, h = 0, bytes = 0;
  ASSERT_EQ(SR_GetCaptureSize(handle_, sub_, &w, &h, &bytes), SR_OK);
  ASSERT_EQ(w, p.w);
  ASSERT_EQ(h, p.h);
  // The library reports the size in bytes, so the buffer is allocated from that and not computed
  // from w and h.
  std::vector<uint8_t> captured(bytes);
  ASSERT_EQ(SR_CaptureScreen(handle_, sub_, captured.data()), SR_OK);
  // Must match byte for byte, and the vector comparison covers the length as well.
  EXPECT_EQ(captured, shown);
  // Equality alone would also hold if display and capture were wrong in the same way, so the
  // captured pixels are judged against the model too.
  ExpectClose(Judge(p, captured, w, h), "capture");
}

}  // namespace
