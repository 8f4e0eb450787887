// The render step's lens correction and enhancement region: the lens switch waits for the
// stream's parameters, the correction is made for each picture size, the corrected picture
// (judged by OpenCV, YV12 and NV12 pictures) reaches the back ends with its picture's record,
// and the enhancement rectangle of a picture becomes the region's source rectangle.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "intel_info.h"
#include "ldc_correct.h"
#include "playq7_log.h"
#include "qv_testing/judge.h"
#include "qv_testing/shell.h"
#include "sr_api.h"
#include "video_display.h"

namespace {

// The literal does not fit in a signed int, so it is cast once here to compare directly with the
// int results of the display's calls.
constexpr int kParameter = static_cast<int>(0x80000008);

// CollectLog is a plain function and cannot capture a fixture, so it finds the current Display's
// lines through this pointer. It is null while no Display exists, and CollectLog then drops the
// text. Only one Display can collect at a time, because a second constructor overwrites it.
std::vector<std::string>* g_lines = nullptr;
void CollectLog(int, int, int, const char* text, int) {
  if (g_lines != nullptr) g_lines->push_back(text);
}

// Keeps what each DisplayFrame was given: the bytes, the record and the source rectangle.
class Recorder : public IDisplay {
 public:
  // The address in data is kept for identity checks, to tell whether the decoder's buffer or the
  // corrected one was shown. The contents are copied into bytes, so they can still be compared
  // after the buffer has been rewritten.
  struct Frame {
    const uint8_t* data;
    std::vector<uint8_t> bytes;
    VIDEO_DIS rec;
    _MP_RECT_ src;
    bool region_on;
  };
  int InitPrivateRender() override { return 0; }
  int InitDisplay(void*, tagVRDisplayEffect, int) override { return 0; }
  // Both the node and the source rectangle are read without a null check, so the display has to
  // pass a source rectangle with every picture, also when no region is on.
  int DisplayFrame(DATA_NODE* node, _MP_RECT_* src, _MP_RECT_*, int, int) override {
    frames.push_back(Frame{node->pData,
                           std::vector<uint8_t>(node->pData, node->pData + node->nDataLength),
                           node->stRenderPara, *src, region_on});
    return 0;
  }
  // The flag is remembered here and stored with each later frame, so a Frame tells which state was
  // in force when it was drawn, not the state at the end of the test.
  int SetRegionFlag(bool on) override {
    region_on = on;
    return 0;
  }
  int SetRegionDSTFlag(bool) override { return 0; }
  int SetDecodeEngine(uint32_t) override { return 0; }
  int SetDirirOderuzObserver(DirirOderuzObserver*) override { return 0; }
  int SetRotateAngle(int) override { return 0; }
  int ReleaseDisplay() override { return 0; }
  std::vector<Frame> frames;
  bool region_on = false;
};

// The members back_end and lines are declared before d and are therefore destroyed after it. The
// back end is only borrowed: this struct never deletes it.
struct Display {
  int window = 0;
  Recorder* back_end = nullptr;
  uint32_t stamp = 0;
  std::vector<std::string> lines;
  struct Held : CVideoDisplay {
    Held() : CVideoDisplay(nullptr, 0, nullptr, 3) {}
    // The pictures live in vectors owned by the tests, so there is nothing to release when the
    // display gives a buffer back.
    void ReturnDecodedFrame(void*, uint8_t*, int) override {}
  } d;
  // The factory has to be in place before SetVideoWindow, since setting the window is what makes
  // the back end. The log callback comes first of all, so that lines written during the set-up are
  // collected too.
  Display() {
    g_lines = &lines;
    PLAYQ7_LOG::LogWrapper::GetInstance()->SetCallback(CollectLog, nullptr);
    PLAYQ7_LOG::LogWrapper::GetInstance()->SetLevelSwitch(0);
    d.SetBackEndFactory([this](int, _VIDEO_ENGINE_) { return back_end = new Recorder(); });
    EXPECT_EQ(d.SetVideoWindow(&window, 0), 0);
  }
  // This body runs before any member is destroyed, so the logger has let go of the callback before
  // lines disappears. Whatever d logs while it is torn down is not collected.
  ~Display() {
    PLAYQ7_LOG::LogWrapper::GetInstance()->SetCallback(nullptr, nullptr);
    g_lines = nullptr;
  }
  // Queues a picture (its stamp is returned); Render shows the head of the queue.
  uint32_t Queue(std::vector<uint8_t>& picture, uint32_t w, uint32_t h, uint32_t kind) {
    VIDEO_DIS r{};
    r.nDataKind = kind;
    r.nWidth = w;
    r.nHeight = h;
    // Stamps step by 40, the milliseconds of one picture at 25 per second: the first picture gets
    // stamp 40 and number 1, the second 80 and 2. No picture has stamp 0.
    r.nTimeStamp = stamp += 40;
    r.nFrameNum = stamp / 40;
    r.fFrameRate = 25;
    EXPECT_EQ(d.InputData(picture.data(), static_cast<uint32_t>(picture.size()), &r), 0);
    return r.nTimeStamp;
  }
  // RenderData takes the head of the queue, so the result belongs to this picture only if no
  // earlier one is still waiting. The reference points into the recorder's vector and may dangle
  // once another frame is drawn; copy what must last longer.
  const Recorder::Frame& Show(std::vector<uint8_t>& picture, uint32_t w, uint32_t h,
                              uint32_t kind) {
    Queue(picture, w, h, kind);
    EXPECT_EQ(d.RenderData(0), 0);
    return back_end->frames.back();
  }
  // The stamp in at ties the block to the queued picture that carries the same stamp. The copy
  // ends with this call, so the display has to take what it needs from the block before returning.
  int Send(uint32_t kind, const std::vector<uint8_t>& block, uint32_t at) {
    INTEL_OUTPUT_RECORD rec{0, kind, at, 0, 0, 0};
    std::vector<uint8_t> copy = block;
    return d.InputPrivateData(copy.data(), static_cast<uint32_t>(copy.size()), &rec);
  }
  // Searches everything collected since the fixture was made, so a negative answer covers the
  // whole test up to this point.
  bool Logged(const char* part) const {
    return std::any_of(lines.begin(), lines.end(),
                       [part](const std::string& l) { return l.find(part) != std::string::npos; });
  }
};

// Focal lengths and centre scale with the picture, which keeps the distortion alike at each size:
// 128 x 96 gives fx 121.6, fy 91.2 and the centre (64, 48).
ZQALDC_CAMERA Lens(int w, int h) {
  ZQALDC_CAMERA cam{};
  cam.fx = 0.95f * static_cast<float>(w), cam.fy = 0.95f * static_cast<float>(h);
  cam.cx = static_cast<float>(w) / 2, cam.cy = static_cast<float>(h) / 2;
  cam.k1 = -0.3f, cam.k2 = 0.1f, cam.k3 = -0.01f, cam.p1 = 0.001f, cam.p2 = -0.0015f;
  return cam;
}

// The block is the camera's bytes followed directly by the ratio's bytes. Anything left up to
// kLdcBlockBytes stays zero from the vector's construction.
std::vector<uint8_t> LensBlock(const ZQALDC_CAMERA& cam) {
  const ZQALDC_RATIO ratio{1.0f, {0, 0, 0}, 0};
  std::vector<uint8_t> b(kLdcBlockBytes);
  memcpy(b.data(), &cam, sizeof cam);
  memcpy(b.data() + sizeof cam, &ratio, sizeof ratio);
  return b;
}

// A YV12 picture with edges in luma and a different slope in each chroma plane.
std::vector<uint8_t> Picture(int w, int h, unsigned seed) {
  // Width and height must be even for the three planes to fill the buffer: 128 x 96 has 12288 luma
  // bytes and two chroma planes of 3072, 18432 in all.
  std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3 / 2);
  // The generator's sequence is fixed by the standard for a given seed, so a seed names the same
  // picture in each run, while different seeds give different noise.
  std::mt19937 rng(seed);
  for (int i = 0; i < h; ++i) {
    for (int j = 0; j < w; ++j) {
      // The largest sum is 120 + 99 + 29 = 248, so the noise is never flattened by the limit of
      // 255 below.
      const int v =
          ((j / 7 + i / 5) % 2) * 120 + (j * 255 / w + i) % 100 + static_cast<int>(rng() % 30);
      p[static_cast<size_t>(i) * w + j] = static_cast<uint8_t>(std::min(v, 255));
    }
  }
  uint8_t* second = p.data() + static_cast<size_t>(w) * h;
  uint8_t* third = second + static_cast<size_t>(w / 2) * (h / 2);
  for (int i = 0; i < h / 2; ++i) {
    for (int j = 0; j < w / 2; ++j) {
      // One plane rises and the other falls towards the lower right corner, so swapped chroma
      // planes cannot pass for each other. Both stay within a byte at the largest size used, 640 x
      // 360: the second reaches 20 + 498 / 4 = 144, the third goes down to 230 - 106 - 29 = 95.
      second[static_cast<size_t>(i) * (w / 2) + j] = static_cast<uint8_t>(20 + (i + j) / 4);
      third[static_cast<size_t>(i) * (w / 2) + j] = static_cast<uint8_t>(230 - j / 3 - i / 6);
    }
  }
  return p;
}

// The same picture as NV12: luma, then (U, V) pairs, U being the third YV12 plane.
std::vector<uint8_t> ToNv12(const std::vector<uint8_t>& yv12, int w, int h) {
  const size_t luma = static_cast<size_t>(w) * h, q = luma / 4;
  std::vector<uint8_t> out(yv12.begin(), yv12.begin() + static_cast<long>(luma));
  out.resize(luma + 2 * q);
  for (size_t k = 0; k < q; ++k) {
    // For 128 x 96, luma is 12288 and q is 3072, so the first pair takes byte 15360 of the YV12
    // picture and then byte 12288.
    out[luma + 2 * k] = yv12[luma + q + k];
    out[luma + 2 * k + 1] = yv12[luma + k];
  }
  return out;
}

TEST(DisplayLens, TheSwitchWithoutParametersShowsThePictureAsItIsWithoutALogLine) {
  Display x;
  ASSERT_NE(x.back_end, nullptr);
  ASSERT_EQ(x.d.SetLDCFlag(1), 0);
  auto pic = Picture(128, 96, 1);
  const auto copy = pic;
  const auto& f = x.Show(pic, 128, 96, 3);
  EXPECT_EQ(f.data, pic.data()) << "the decoder's buffer itself";
  EXPECT_TRUE(f.bytes == copy);
  // The switch alone makes no correction object; that takes a parameter block, as the next test
  // shows.
  EXPECT_EQ(x.d.lens_correct(), nullptr);
  EXPECT_FALSE(x.Logged("tolmi")) << x.lines.size();
  EXPECT_EQ(x.d.ProcessTolmiLDCInner(nullptr), 0) << "nothing to do yet";
}

TEST(DisplayLens, EachPictureSizeInitialisesTheCorrectionAndTheCorrectedPictureIsShown) {
  Display x;
  ASSERT_NE(x.back_end, nullptr);
  ASSERT_EQ(x.d.SetLDCFlag(1), 0);
  // Stamp 0 matches no picture, yet the parameters serve all the pictures that follow: a lens
  // block is not tied to one picture as an enhancement rectangle is.
  ASSERT_EQ(x.Send(INTEL_KIND_LENS, LensBlock(Lens(128, 96)), 0), 0);
  // The pointer is fetched once and used for all sizes below, so a change of size has to
  // initialise this same object again rather than replace it.
  CLDCCorrect* lens = x.d.lens_correct();
  ASSERT_NE(lens, nullptr);
  EXPECT_EQ(lens->GetLDCInitFlag(), 0) << "made by the block, initialised by a picture";
  struct Case {
    uint32_t w, h, kind;
  };
  unsigned seed = 2;
  // The order matters: a change of format at the same size, a change to a larger size, then a
  // return to the first size, which must be initialised again and not taken as already done.
  for (const Case& c : {Case{128, 96, 3}, Case{128, 96, 5}, Case{160, 128, 3}, Case{128, 96, 5}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " kind " +
                 std::to_string(c.kind));
    auto yv12 = Picture(static_cast<int>(c.w), static_cast<int>(c.h), seed++);
    auto pic = c.kind == 5 ? ToNv12(yv12, static_cast<int>(c.w), static_cast<int>(c.h)) : yv12;
    const auto& f = x.Show(pic, c.w, c.h, c.kind);
    EXPECT_EQ(lens->GetLDCInitFlag(), 1);
    EXPECT_EQ(lens->last_width(), static_cast<int>(c.w));
    EXPECT_EQ(lens->last_height(), static_cast<int>(c.h));
    EXPECT_EQ(f.data, lens->GetTolmiLDCDataNode()->pData) << "the corrected picture is shown";
    EXPECT_EQ(f.bytes.size(), size_t{c.w} * c.h * 3 / 2);
    // It goes with its own picture's record: YV12 now, the picture's size and time stamp.
    EXPECT_EQ(f.rec.nDataKind, 3u);
    EXPECT_EQ(f.rec.nWidth, c.w);
    EXPECT_EQ(f.rec.nHeight, c.h);
    EXPECT_EQ(f.rec.nTimeStamp, x.stamp);
    EXPECT_FALSE(f.bytes == yv12) << "a lens of k1 -0.3 moves the picture";
    // NV12 is turned into the same YV12 picture in its own buffer first.
    EXPECT_TRUE(std::equal(yv12.begin(), yv12.end(), pic.begin()));
    // Refresh shows the corrected picture again.
    const size_t before = x.back_end->frames.size();
    ASSERT_EQ(x.d.Refresh(0), 0);
    ASSERT_EQ(x.back_end->frames.size(), before + 1);
    EXPECT_EQ(x.back_end->frames.back().data, lens->GetTolmiLDCDataNode()->pData);
  }
  EXPECT_FALSE(x.Logged("tolmi"));
  // Switched off: the picture as it is.
  ASSERT_EQ(x.d.SetLDCFlag(0), 0);
  // The parameters are still held at this point, so the unchanged address shows that the switch
  // alone decides whether a picture is corrected.
  auto pic = Picture(128, 96, 9);
  EXPECT_EQ(x.Show(pic, 128, 96, 3).data, pic.data());
}

TEST(DisplayLens, APictureLargerThanItsBytesIsNotCorrected) {
  Display x;
  ASSERT_EQ(x.d.SetLDCFlag(1), 0);
  ASSERT_EQ(x.Send(INTEL_KIND_LENS, LensBlock(Lens(128, 96)), 0), 0);
  for (uint32_t kind : {3u, 5u}) {
    SCOPED_TRACE(kind);
    // The record says 128 x 96; the node holds one byte less than that picture.
    auto pic = Picture(128, 96, 4);
    pic.pop_back();
    // NV12 is converted in place, so a length check made too late would already have changed the
    // buffer. The copy reveals that.
    const auto before = pic;
    const auto& f = x.Show(pic, 128, 96, kind);
    EXPECT_EQ(f.data, pic.data()) << "shown uncorrected";
    EXPECT_TRUE(pic == before) << "nothing rewritten";
    EXPECT_EQ(f.rec.nDataKind, kind);
    // Rendering succeeds either way and hides the reason, so the step is also called directly to
    // see its own result. The node claims 128 x 96, which needs 18432 bytes, and holds 18431.
    DATA_NODE node{};
    node.pData = pic.data();
    node.nDataLength = static_cast<uint32_t>(pic.size());
    node.stRenderPara.nDataKind = kind;
    node.stRenderPara.nWidth = 128;
    node.stRenderPara.nHeight = 96;
    EXPECT_EQ(x.d.ProcessTolmiLDCInner(&node), kParameter);
  }
}

// An NV12 picture in a longer decode buffer: the picture becomes YV12 in place, and the bytes of
// the buffer behind it are not touched (the step costs a picture, not a buffer).
TEST(DisplayLens, AnNv12PictureIsConvertedWithoutTouchingTheBufferBehindIt) {
  Display x;
  ASSERT_EQ(x.d.SetLDCFlag(1), 0);
  ASSERT_EQ(x.Send(INTEL_KIND_LENS, LensBlock(Lens(128, 96)), 0), 0);
  const auto yv12 = Picture(128, 96, 5);
  auto pic = ToNv12(yv12, 128, 96);
  // The node's length becomes 18432 + 4096 = 22528, so a conversion that took its plane sizes from
  // the length instead of from the record would write into the 0xA5 tail.
  pic.resize(pic.size() + 4096, 0xA5);
  const auto& f = x.Show(pic, 128, 96, 5);
  ASSERT_NE(x.d.lens_correct(), nullptr);
  EXPECT_EQ(f.data, x.d.lens_correct()->GetTolmiLDCDataNode()->pData) << "corrected";
  EXPECT_TRUE(std::equal(yv12.begin(), yv12.end(), pic.begin()));
  EXPECT_EQ(std::count(pic.begin() + static_cast<long>(yv12.size()), pic.end(), 0xA5), 4096);
}

// Writes raw bytes without a header; the picture size reaches the script through params.txt. The
// stream closes on return, so the file is complete before the script starts.
void Dump(const std::string& path, const uint8_t* data, size_t n) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
}

TEST(DisplayLensOracle, TheCorrectedPictureOnTheScreenFollowsOpenCv) {
  QV_REQUIRE_JUDGE(
      qv_testing::RunShell("/usr/bin/python3 -c 'import cv2, numpy' 2>/dev/null").status == 0,
      "python3-opencv");
  constexpr int W = 640, H = 360;
  const size_t luma = static_cast<size_t>(W) * H;
  const ZQALDC_CAMERA cam = Lens(W, H);
  for (uint32_t kind : {3u, 5u}) {
    SCOPED_TRACE(kind);
    Display x;
    ASSERT_EQ(x.d.SetLDCFlag(1), 0);
    ASSERT_EQ(x.Send(INTEL_KIND_LENS, LensBlock(cam), 0), 0);
    const auto yv12 = Picture(W, H, 7);
    auto pic = kind == 5 ? ToNv12(yv12, W, H) : yv12;
    // The bytes are copied out of the recorder's frame, so they do not depend on its vector.
    const std::vector<uint8_t> out = x.Show(pic, W, H, kind).bytes;
    ASSERT_NE(x.d.lens_correct(), nullptr);
    ASSERT_EQ(x.d.lens_correct()->last_width(), W) << "corrected";
    ASSERT_EQ(out.size(), luma * 3 / 2);
    qv_testing::ScratchDir dir;
    std::ofstream params(dir.File("params.txt"));
    char line[512];
    // Nine significant digits are enough to restore a float exactly, so the judge computes with
    // the same camera values as the display.
    std::snprintf(line, sizeof(line),
                  "%d %d %d %d %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g\n", W, H, W, H,
                  cam.fx, cam.fy, cam.cx, cam.cy, cam.k1, cam.k2, cam.k3, cam.p1, cam.p2, 1.0);
    params << line;
    // Closing flushes the line to disk; the script is started while this stream object still
    // exists.
    params.close();
    // The YV12 source is the input for both kinds, since an NV12 picture is turned into exactly
    // that before correction. The planes start at 0, 230400 and 288000, the last being luma * 5 /
    // 4.
    Dump(dir.File("in_y.u8"), yv12.data(), luma);
    Dump(dir.File("out_y.u8"), out.data(), luma);
    Dump(dir.File("in_c1.u8"), yv12.data() + luma, luma / 4);
    Dump(dir.File("out_c1.u8"), out.data() + luma, luma / 4);
    Dump(dir.File("in_c2.u8"), yv12.data() + luma * 5 / 4, luma / 4);
    Dump(dir.File("out_c2.u8"), out.data() + luma * 5 / 4, luma / 4);
    // Standard error is merged into the output, so a failing script's message appears in the
    // assertion below.
    const auto r = qv_testing::RunShell("/usr/bin/python3 " QV_SOURCE_DIR
                                        "/render/ldc/tests/zqaldc_judge.py " +
                                        dir.path() + " 2>&1");
    std::printf("kind %u: %s", kind, r.out.c_str());
    EXPECT_EQ(r.status, 0) << r.out;
  }
}

// The enhancement rectangle of the picture at `at`: x, y, width, height.
std::vector<uint8_t> VistrelBlock(int32_t x, int32_t y, int32_t w, int32_t h) {
  // The block carries a width and a height, not right and bottom edges, as four 32-bit values in
  // the machine's own byte order, 16 bytes in all.
  const int32_t v[4] = {x, y, w, h};
  std::vector<uint8_t> b(sizeof v);
  memcpy(b.data(), v, sizeof v);
  return b;
}

bool SameRect(const _MP_RECT_& a, const _MP_RECT_& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

TEST(DisplayVistrel, TheSwitchRules) {
  Display x;
  struct Case {
    int region, on, keep, want;
  };
  // The rows run in order on one display and each depends on the state left by those before.
  // Region 0 cannot be switched off before it is on, nor on twice. Region 1 has its own state, so
  // switching it on and off leaves region 0 on for the last row.
  const Case cases[] = {
      {2, 1, 0, static_cast<int>(0x80000004)},
      {-1, 1, 0, static_cast<int>(0x80000004)},
      {0, 0, 0, static_cast<int>(0x80000005)},
      {0, 1, 0, 0},
      {0, 1, 0, static_cast<int>(0x80000005)},
      {1, 1, 0, 0},
      {1, 0, 0, 0},
      {0, 0, 1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(x.d.ConfigureVistrelEffect(c.region, c.on, c.keep), c.want)
        << c.region << " " << c.on << " " << c.keep;
  }
  EXPECT_EQ(x.d.ApplyVistrelEffect(nullptr, 0), kParameter);
}

TEST(DisplayVistrel, APicturesRectangleBecomesTheSourceAndOffWithKeepLeavesIt) {
  struct Case {
    int keep;
    bool on_after;
    _MP_RECT_ rect_after;
  };
  // The block sent below holds 10, 20, 100, 50, and the display turns it into edges: right 10 +
  // 100 = 110, bottom 20 + 50 = 70.
  const _MP_RECT_ rect{10, 20, 10 + 100, 20 + 50};
  for (const Case& c : {Case{1, true, rect}, Case{0, false, _MP_RECT_{}}}) {
    SCOPED_TRACE(c.keep);
    Display x;
    ASSERT_NE(x.back_end, nullptr);
    // The display is given the address of each vector's bytes, so all three pictures stay in scope
    // until the last one has been shown.
    auto a = Picture(160, 96, 1), b = Picture(160, 96, 2), d = Picture(160, 96, 3);
    // Off: a marked picture leaves the region as it is.
    const uint32_t s0 = x.Queue(a, 160, 96, 3);
    // The block is sent after its picture is queued and before it is rendered, with that picture's
    // stamp.
    ASSERT_EQ(x.Send(INTEL_KIND_VISTREL, VistrelBlock(1, 2, 3, 4), s0), 0);
    ASSERT_EQ(x.d.RenderData(0), 0);
    // Starts as true so that the check for false below proves region_rect wrote it.
    bool on = true;
    EXPECT_TRUE(SameRect(x.d.region_rect(0, &on), _MP_RECT_{}));
    EXPECT_FALSE(on);
    // On: the marked picture's rectangle is the source rectangle it is shown with.
    ASSERT_EQ(x.d.ConfigureVistrelEffect(0, 1, 0), 0);
    const uint32_t s1 = x.Queue(b, 160, 96, 3);
    ASSERT_EQ(x.Send(INTEL_KIND_VISTREL, VistrelBlock(10, 20, 100, 50), s1), 0);
    ASSERT_EQ(x.d.RenderData(0), 0);
    EXPECT_TRUE(SameRect(x.back_end->frames.back().src, rect));
    EXPECT_TRUE(x.back_end->frames.back().region_on);
    EXPECT_TRUE(SameRect(x.d.region_rect(0, &on), rect));
    EXPECT_TRUE(on);
    // Off, keeping it or not; the next picture is shown accordingly.
    ASSERT_EQ(x.d.ConfigureVistrelEffect(0, 0, c.keep), 0);
    EXPECT_TRUE(SameRect(x.d.region_rect(0, &on), c.rect_after));
    EXPECT_EQ(on, c.on_after);
    // This picture has no block of its own, so the rectangle it is shown with can only be what the
    // switch-off left behind.
    const auto& f = x.Show(d, 160, 96, 3);
    EXPECT_TRUE(SameRect(f.src, c.rect_after));
    EXPECT_EQ(f.region_on, c.on_after);
  }
}

TEST(DisplayImagePostProcessing, ABackEndWithoutARenderHandle) {
  Display x;
  ASSERT_NE(x.back_end, nullptr);
  // Recorder does not override GetRenderHandle, unlike the back end of the window tests, and the
  // parameter is refused with 0x80000001 although a window is set.
  EXPECT_EQ(x.d.SetImagePostProcessParameter(SR_PPT_HUE, 0.5f), static_cast<int>(0x80000001));
}

}  // namespace
