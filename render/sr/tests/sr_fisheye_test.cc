// The back end's fisheye steps through the SR_* API: the parameter manager made by the first
// fisheye sub-port, the window sub-port, hostile parameters, the cut flag and capture sizes.
#include <gtest/gtest.h>
#include <math.h>

#include <limits>
#include <vector>

#include "gl_fixture.h"
#include "sr_api.h"

namespace {

// Fixture with an initialised I420 handle, plus helpers that add a sub-port, show a test picture
// and build a circle. The helpers work on handle_, so a test can point them at another handle by
// swapping that member, as long as it puts the first one back for TearDown.
class SrFisheye : public GlTest {
 protected:
  void SetUp() override {
    GlTest::SetUp();
    handle_ = SR_CreateHandle();
    ASSERT_NE(handle_, nullptr);
    ASSERT_EQ(SR_Init(handle_, SR_PF_I420, SR_RE_OPENGLES), SR_OK);
  }
  void TearDown() override {
    SR_DestroyHandle(handle_);
    GlTest::TearDown();
  }
  // Returns the new sub-port's number or the error code through one int, so callers compare with
  // the exact value they expect.
  int Add(int effect) {
    int sub = -1;
    const int r = SR_AddSubPort(handle_, &sub, nullptr, effect);
    return r == SR_OK ? sub : r;
  }
  // A smooth frame uploaded to `sub`, shown into a fresh view; the view's pixels.
  std::vector<uint8_t> Show(int sub, int w, int h, int ww, int wh) {
    std::vector<uint8_t> frame(static_cast<size_t>(w) * h * 3 / 2);
    // Luma runs from 40 to 209, so it is never black itself: at x = 10, y = 5 it is 40 + (70 + 15)
    // % 170 = 125. Black in the output therefore comes from the drawing and not from dark luma in
    // the frame.
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x)
        frame[y * w + x] = static_cast<uint8_t>(40 + (x * 7 + y * 3) % 170);
    }
    for (size_t i = static_cast<size_t>(w) * h; i < frame.size(); ++i) {
      // Both chroma planes are filled in one run with values from 90 to 149.
      frame[i] = static_cast<uint8_t>(90 + i % 60);
    }
    EXPECT_EQ(SR_SetWndResolution(handle_, sub, ww, wh), SR_OK);
    View(ww, wh);
    EXPECT_EQ(SR_UpdateFrameData(handle_, frame.data(), w, h, nullptr, nullptr, &sub), SR_OK);
    // Bound after the upload and right before the draw, so GL state left by the upload does not
    // decide where the picture goes.
    view_->Bind();
    EXPECT_EQ(SR_Display(handle_, sub), SR_OK);
    return view_->Present();
  }
  // Builds an update of kind 1, which sets the circle's bounds as fractions of the picture. The
  // other fields stay zero.
  static tagSRFishParam Circle(float l, float r, float t, float b, bool black = false) {
    tagSRFishParam p{};
    p.nUpdateType = 1;
    p.fRXLeft = l, p.fRXRight = r, p.fRYTop = t, p.fRYBottom = b;
    p.bBlack = black;
    return p;
  }

  void* handle_ = nullptr;
};

// An ordinary sub-port with effect 0 does not create the fisheye parameters, so calls that need
// them give SR_ERR_ORDER. Numbers 32 and -1 still give SR_ERR_PARAM, so the range check comes
// first.
TEST_F(SrFisheye, NoManagerBeforeTheFirstFisheyeSubPort) {
  ASSERT_EQ(Add(0), 0);
  tagSRFishParam p = Circle(0.1f, 0.9f, 0.1f, 0.9f);
  tagSRColorF colour{};
  int picked = -1;
  EXPECT_EQ(SR_SetFishParam(handle_, 0, &p), SR_ERR_ORDER);
  EXPECT_EQ(SR_SetFishParam(handle_, 32, &p), SR_ERR_PARAM);
  EXPECT_EQ(SR_GetFishParam(handle_, 0, &p), SR_ERR_ORDER);
  EXPECT_EQ(SR_GetFishParam(handle_, -1, &p), SR_ERR_PARAM);
  EXPECT_EQ(SR_SetPTZPort(handle_, 0), SR_ERR_ORDER);
  EXPECT_EQ(SR_GetPTZPort(handle_, 0.5f, 0.5f, &picked), SR_ERR_ORDER);
  EXPECT_EQ(SR_GetPTZColor(handle_, 0, &colour), SR_ERR_ORDER);
  EXPECT_EQ(SR_SetPTZColor(handle_, 0, &colour), SR_ERR_ORDER);
  EXPECT_EQ(SR_Set3DModelParam(handle_, 0, 1, 1), SR_ERR_ORDER);
  // The display mode is the exception: it is accepted before any fisheye sub-port exists.
  EXPECT_EQ(SR_SetPTZDisplayMode(handle_, 2), SR_OK);
}

TEST_F(SrFisheye, OneWindowSubPortAndTheFirstIsKept) {
  // Effect 1 takes the one window place, so 5 and 9, window effects too, are turned away.
  ASSERT_EQ(Add(1), 0);
  EXPECT_EQ(Add(5), SR_ERR_SUPPORT);
  EXPECT_EQ(Add(9), SR_ERR_SUPPORT);
  // The refused numbers are free again and the window sub-port still answers.
  EXPECT_EQ(Add(2), 1);
  tagSRFishParam p{};
  EXPECT_EQ(SR_GetFishParam(handle_, 0, &p), SR_OK);
  // Ceiling placement: floor effects are refused until every mounted sub-port is gone.
  EXPECT_EQ(Add(3), SR_ERR_SUPPORT);
  EXPECT_EQ(SR_DelSubPort(handle_, 1), SR_OK);
  // Effect 3 was refused while effect 2 was there and is accepted, under the same number, once
  // that is gone.
  EXPECT_EQ(Add(3), 1);
  tagSRColorF colour{};
  // Colours exist for numbers without a sub-port: 12 was never added and still reads back an
  // opaque grey.
  EXPECT_EQ(SR_GetPTZColor(handle_, 12, &colour), SR_OK);
  EXPECT_FLOAT_EQ(colour.fR, 0.375f);
  EXPECT_FLOAT_EQ(colour.fG, 0.375f);
  EXPECT_FLOAT_EQ(colour.fB, 0.375f);
  EXPECT_FLOAT_EQ(colour.fA, 1.f);
  // After the window sub-port is deleted another window effect may take its place.
  EXPECT_EQ(SR_DelSubPort(handle_, 0), SR_OK);
  // Effect 3 is still open as sub-port 1, so a new window effect needs only the window place to be
  // empty.
  EXPECT_EQ(Add(7), 0);
}

// Sets good values, takes snapshots, sends bad updates and compares. Sub-port 0 is a panorama and
// sub-port 1 a PTZ view, because some kinds of update are valid on only one of them.
TEST_F(SrFisheye, HostileParametersGetTheirCodesAndChangeNothing) {
  ASSERT_EQ(Add(5), 0);
  ASSERT_EQ(Add(2), 1);
  tagSRFishParam circle = Circle(0.1f, 0.9f, 0.05f, 0.95f);
  ASSERT_EQ(SR_SetFishParam(handle_, 0, &circle), SR_OK);
  // An update of kind 4 moves the PTZ view. Setting it gives the snapshot a real position that a
  // faulty update could overwrite.
  tagSRFishParam position{};
  position.nUpdateType = 4;
  position.fPTZX = 0.4f, position.fPTZY = 0.4f;
  ASSERT_EQ(SR_SetFishParam(handle_, 1, &position), SR_OK);
  tagSRFishParam before_window{}, before_ptz{};
  ASSERT_EQ(SR_GetFishParam(handle_, 0, &before_window), SR_OK);
  ASSERT_EQ(SR_GetFishParam(handle_, 1, &before_ptz), SR_OK);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    int sub;
    tagSRFishParam param;
    int code;
  };
  // Spreads the same four numbers over the fields of several kinds, and nUpdateType decides which
  // of them count. For example kind(3, 0.61f, 0, 0, 0) tests the range 0.61, while fRXLeft also
  // holds 0.61 but plays no part.
  auto kind = [](int k, float a, float b, float c, float d) {
    tagSRFishParam p{};
    p.nUpdateType = k;
    p.fRXLeft = a, p.fRXRight = b, p.fRYTop = c, p.fRYBottom = d;
    p.fWideScanAngle = a;
    p.fPTZRange = a;
    p.fPTZX = a, p.fPTZY = b;
    return p;
  };
  // The circle limits are open: a left bound of exactly 0.4 or a right bound of exactly 0.6 is
  // already refused. For positions, (0.5, 0) lies 0.5 from the centre (0.5, 0.5) and (0.9, 0.9)
  // about 0.57, both refused, while the (0.4, 0.4) set above lies about 0.14 away. Sub-port 7 was
  // never added, so a valid range there is an order error.
  const Case cases[] = {
      {"circle NaN", 0, kind(1, nan, 0.9f, 0.1f, 0.9f), SR_ERR_PARAM},
      {"circle infinite", 0, kind(1, 0.1f, inf, 0.1f, 0.9f), SR_ERR_PARAM},
      {"circle bound 0.4 open", 0, kind(1, 0.4f, 1, 0, 1), SR_ERR_PARAM},
      {"circle bound 0.6 open", 0, kind(1, 0, 0.6f, 0, 1), SR_ERR_PARAM},
      {"angle NaN", 0, kind(2, nan, 0, 0, 0), SR_ERR_PARAM},
      {"angle on a PTZ view", 1, kind(2, 1, 0, 0, 0), SR_ERR_SUPPORT},
      {"range below", 1, kind(3, 0.0000099f, 0, 0, 0), SR_ERR_PARAM},
      {"range above", 1, kind(3, 0.61f, 0, 0, 0), SR_ERR_PARAM},
      {"range NaN", 1, kind(3, nan, 0, 0, 0), SR_ERR_PARAM},
      {"range on a panorama", 0, kind(3, 0.2f, 0, 0, 0), SR_ERR_SUPPORT},
      {"position NaN", 1, kind(4, nan, 0.5f, 0, 0), SR_ERR_PARAM},
      {"position infinite", 1, kind(4, 0.5f, -inf, 0, 0), SR_ERR_PARAM},
      {"position on the rim", 1, kind(4, 0.5f, 0, 0, 0), SR_ERR_PARAM},
      {"position outside", 1, kind(4, 0.9f, 0.9f, 0, 0), SR_ERR_PARAM},
      {"kind 0", 1, kind(0, 0, 0, 0, 0), SR_ERR_SUPPORT},
      {"kind 5", 1, kind(5, 0, 0, 0, 0), SR_ERR_SUPPORT},
      {"no sub-port record", 7, kind(3, 0.2f, 0, 0, 0), SR_ERR_ORDER},
  };
  for (const Case& c : cases) {
    tagSRFishParam p = c.param;
    EXPECT_EQ(SR_SetFishParam(handle_, c.sub, &p), c.code) << c.name;
  }
  EXPECT_EQ(SR_SetFishParam(handle_, 0, nullptr), SR_ERR_PARAM);
  tagSRFishParam after_window{}, after_ptz{};
  ASSERT_EQ(SR_GetFishParam(handle_, 0, &after_window), SR_OK);
  ASSERT_EQ(SR_GetFishParam(handle_, 1, &after_ptz), SR_OK);
  // Comparing whole structures catches a change in any field, not just the one a case aimed at.
  EXPECT_EQ(memcmp(&before_window, &after_window, sizeof before_window), 0);
  EXPECT_EQ(memcmp(&before_ptz, &after_ptz, sizeof before_ptz), 0);
  // Picking: no marks in mode 0; a NaN point hits no mark in the modes that have them.
  int picked = -1;
  EXPECT_EQ(SR_GetPTZPort(handle_, 0.3f, 0.5f, &picked), SR_ERR_SUPPORT);
  for (int mode : {1, 2}) {
    ASSERT_EQ(SR_SetPTZDisplayMode(handle_, mode), SR_OK);
    EXPECT_EQ(SR_GetPTZPort(handle_, nan, 0.5f, &picked), SR_ERR_PARAM) << mode;
    // A failed pick leaves the output as it was, at -1.
    EXPECT_EQ(picked, -1);
  }
}

TEST_F(SrFisheye, ASameCircleReturnsAtOnceButANewBlackFlagIsKept) {
  ASSERT_EQ(Add(1), 0);
  tagSRFishParam p = Circle(0, 1, 0, 1);
  EXPECT_EQ(SR_SetFishParam(handle_, 0, &p), SR_OK);
  // The bounds equal those just set, so a shortcut for an unchanged circle must still store the
  // new flag.
  tagSRFishParam black = Circle(0, 1, 0, 1, true);
  EXPECT_EQ(SR_SetFishParam(handle_, 0, &black), SR_OK);
  tagSRFishParam out{};
  ASSERT_EQ(SR_GetFishParam(handle_, 0, &out), SR_OK);
  EXPECT_TRUE(out.bBlack);
  // The picture's corners lie outside the inscribed circle: black.
  const std::vector<uint8_t> pixels = Show(0, 64, 64, 64, 64);
  // Offsets of the four corner pixels at 4 bytes each: pixel 0, pixel 63, pixel 63 x 64 = 4032 and
  // pixel 4095. ORing the three colour channels gives 0 only if each of them is 0.
  for (size_t at : {size_t{0}, size_t{63 * 4}, size_t{63 * 64 * 4}, size_t{(64 * 64 - 1) * 4}}) {
    EXPECT_EQ(pixels[at] | pixels[at + 1] | pixels[at + 2], 0) << at;
  }
  // The centre must stay lit, or a wholly black picture would pass the corner checks.
  EXPECT_NE(pixels[(32 * 64 + 32) * 4] | pixels[(32 * 64 + 32) * 4 + 1], 0);
}

TEST_F(SrFisheye, TheCapturedPictureIsCutToTheCircleOnlyBesideAPTZView) {
  ASSERT_EQ(Add(1), 0);
  // A circle over the middle half of the picture: on a 64-pixel side its box runs from texel 16 to
  // texel 48.
  tagSRFishParam p = Circle(0.25f, 0.75f, 0.25f, 0.75f);
  ASSERT_EQ(SR_SetFishParam(handle_, 0, &p), SR_OK);
  // Taken while no PTZ view exists; it serves as the reference for both later pictures.
  const std::vector<uint8_t> alone = Show(0, 64, 64, 64, 64);
  ASSERT_EQ(Add(3), 1);
  const std::vector<uint8_t> beside = Show(0, 64, 64, 64, 64);
  EXPECT_NE(alone, beside);
  // Cut: the window's corner shows the circle box's corner, texel (16, 16).
  const std::vector<uint8_t> whole = alone;
  const size_t corner = (static_cast<size_t>(63) * 64) * 4;  // GL rows from the bottom
  // Row 63 - 16 = 47 from the bottom, column 16, so byte (47 x 64 + 16) x 4 = 12096 of the uncut
  // picture.
  const size_t box_corner = (static_cast<size_t>(63 - 16) * 64 + 16) * 4;
  // The cut view stretches 32 texels over 64 pixels, so the two samples do not fall on quite the
  // same spot; the margin of 12 allows for that.
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(beside[corner + c], whole[box_corner + c], 12) << c;
  }
  ASSERT_EQ(SR_DelSubPort(handle_, 1), SR_OK);
  // Deleting the PTZ view must bring the uncut picture back byte for byte.
  EXPECT_EQ(Show(0, 64, 64, 64, 64), alone);
}

TEST_F(SrFisheye, CaptureSizesOfTheViews) {
  struct Case {
    int effect, height, width, out_height;
  };
  // The frames are all 16 wide, so the sizes expected for fisheye views cannot come from the
  // frame's width. Effect 1 is the plain case: a 16 x 64 frame gives a 16 x 64 capture.
  const Case cases[] = {
      {2, 1080, 336, 253},  {24, 1080, 336, 253}, {5, 1080, 2116, 297}, {6, 4000, 2048, 1152},
      {8, 1080, 1056, 595}, {9, 1080, 540, 303},  {1, 64, 16, 64},
  };
  for (const Case& c : cases) {
    // Each case needs its own handle, since several of these effects compete for the single window
    // place. The fixture's handle is put back at the end, so TearDown destroys the right one.
    void* saved = handle_;
    handle_ = SR_CreateHandle();
    ASSERT_EQ(SR_Init(handle_, SR_PF_I420, SR_RE_OPENGLES), SR_OK);
    const int sub = Add(c.effect);
    ASSERT_EQ(sub, 0) << c.effect;
    // Called for its upload and display only; the returned pixels are not needed.
    Show(sub, 16, c.height, 16, 16);
    int w = 0, h = 0, bytes = 0;
    EXPECT_EQ(SR_GetCaptureSize(handle_, sub, &w, &h, &bytes), SR_OK) << c.effect;
    EXPECT_EQ(w, c.width) << c.effect;
    EXPECT_EQ(h, c.out_height) << c.effect;
    EXPECT_EQ(bytes, w * h * 4) << c.effect;
    SR_DestroyHandle(handle_);
    handle_ = saved;
  }
}

}  // namespace

namespace {

// Adds a picture whose centre can be recognised after it has been bent over a mesh, and a check
// for that centre. The handle and Add come from the base fixture.
class SrMesh : public SrFisheye {
 protected:
  // A frame grey in its middle fifth (Y = U = V = 128) and strongly coloured elsewhere.
  std::vector<uint8_t> Probe(int sub, int ww, int wh) {
    const int w = 160, h = 160;
    std::vector<uint8_t> frame(static_cast<size_t>(w) * h * 3 / 2);
    // True in the middle fifth of an n-wide plane: 64 to 95 for luma (n = 160) and 32 to 47 for
    // chroma (n = 80). Doubled, the chroma range covers the same pixels, so the grey patch has no
    // coloured rim of its own.
    auto middle = [](int x, int y, int n) {
      return x >= n * 2 / 5 && x < n * 3 / 5 && y >= n * 2 / 5 && y < n * 3 / 5;
    };
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) frame[y * w + x] = middle(x, y, w) ? 128 : 60;
    }
    // U starts after the 25600 luma bytes and V another 6400 bytes later, the I420 order the
    // handle was initialised with.
    uint8_t* u = frame.data() + w * h;
    uint8_t* v = u + w * h / 4;
    for (int y = 0; y < h / 2; ++y) {
      for (int x = 0; x < w / 2; ++x) {
        u[y * w / 2 + x] = middle(x, y, w / 2) ? 128 : 200;
        v[y * w / 2 + x] = middle(x, y, w / 2) ? 128 : 40;
      }
    }
    EXPECT_EQ(SR_SetWndResolution(handle_, sub, ww, wh), SR_OK);
    View(ww, wh);
    EXPECT_EQ(SR_UpdateFrameData(handle_, frame.data(), w, h, nullptr, nullptr, &sub), SR_OK);
    view_->Bind();
    EXPECT_EQ(SR_Display(handle_, sub), SR_OK);
    return view_->Present();
  }
  // The window's centre pixel is the grey of BT.601 limited range at 128: 1.1643 * (128/255 -
  // 1/16) = 130.4 of 255 in each channel.
  static void ExpectGreyCentre(const std::vector<uint8_t>& pixels, int ww, int wh,
                               const char* what) {
    // For a 96 x 64 window this is pixel 32 x 96 + 48 = 3120, at byte 12480.
    const size_t at = (static_cast<size_t>(wh / 2) * ww + ww / 2) * 4;
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(pixels[at + c], 130, 4) << what << " channel " << c;
  }
};

// Sets one value per case on a fresh handle and reads it back: an accepted value must be stored as
// given and a refused one must leave the old value.
TEST_F(SrMesh, ViewValuesAndTheirLimits) {
  struct Case {
    int effect;
    tagSRViewType view;
    float value;
    int code;
  };
  // Limits depend on the effect and the kind of view. The rows sit on both sides of them: for
  // effect 13, zoom 900 is accepted and 901 is not. A view the effect cannot change gives
  // SR_ERR_SUPPORT, even for an ordinary value.
  const Case cases[] = {
      {13, SR_VT_ZOOM, 901, SR_ERR_PARAM},
      {13, SR_VT_ZOOM, 900, SR_OK},
      {13, SR_VT_ZOOM, -0.1f, SR_ERR_PARAM},
      {15, SR_VT_PITCH, 0.8f, SR_ERR_PARAM},
      {15, SR_VT_PITCH, 0.785f, SR_OK},
      {15, SR_VT_ZOOM, 1, SR_ERR_SUPPORT},
      {17, SR_VT_PITCH, 1.6f, SR_ERR_PARAM},
      {17, SR_VT_ZOOM, 1.2f, SR_OK},
      {17, SR_VT_ZOOM, 1.3f, SR_ERR_PARAM},
      {18, SR_VT_PITCH, 0.1745f, SR_OK},
      {18, SR_VT_PITCH, 0.2f, SR_ERR_PARAM},
      {19, SR_VT_YAW, 0.35f, SR_ERR_PARAM},
      {18, SR_VT_ZOOM, 5.1f, SR_ERR_PARAM},
      {22, SR_VT_ZOOM, 0.5f, SR_OK},
      {22, SR_VT_ZOOM, 0.6f, SR_ERR_PARAM},
      {10, SR_VT_ZOOM, -0.81f, SR_ERR_PARAM},
      {13, SR_VT_PITCH, NAN, SR_ERR_PARAM},
      {22, SR_VT_YAW, INFINITY, SR_ERR_PARAM},
      {13, static_cast<tagSRViewType>(0), 1, SR_ERR_SUPPORT},
  };
  for (const Case& c : cases) {
    void* saved = handle_;
    handle_ = SR_CreateHandle();
    ASSERT_EQ(SR_Init(handle_, SR_PF_I420, SR_RE_OPENGLES), SR_OK);
    const int sub = Add(c.effect);
    ASSERT_EQ(sub, 0) << c.effect;
    ASSERT_EQ(SR_SetWndResolution(handle_, sub, 160, 90), SR_OK);
    float before = 0, after = 0;
    // The last row's view 0 cannot be read back, so zoom is watched in its place. Effect 15 shows
    // that zoom can be read even where setting it is refused.
    const tagSRViewType read = c.view >= 1 && c.view <= 3 ? c.view : SR_VT_ZOOM;
    ASSERT_EQ(SR_GetViewParam(handle_, sub, read, &before), SR_OK);
    EXPECT_EQ(SR_SetViewParam(handle_, sub, c.view, c.value), c.code)
        << c.effect << " view " << c.view << " " << c.value;
    ASSERT_EQ(SR_GetViewParam(handle_, sub, read, &after), SR_OK);
    if (c.code == SR_OK) {
      EXPECT_FLOAT_EQ(after, c.value) << c.effect;
    } else {
      // Compared exactly, since a refused call must not touch the value at all.
      EXPECT_EQ(after, before) << c.effect;
    }
    SR_DestroyHandle(handle_);
    handle_ = saved;
  }
}

TEST_F(SrMesh, StartingValuesWrappedPitchAndTheSpecialZoom) {
  ASSERT_EQ(Add(10), 0);
  float v = 0;
  ASSERT_EQ(SR_GetViewParam(handle_, 0, SR_VT_PITCH, &v), SR_OK);
  EXPECT_FLOAT_EQ(v, 4.712389f);
  ASSERT_EQ(SR_GetViewParam(handle_, 0, SR_VT_ZOOM, &v), SR_OK);
  EXPECT_FLOAT_EQ(v, 3.f);
  // Pitch is stored wrapped into a positive turn: -1.5707964 + 6.2831853 = 4.712389, the same
  // angle the effect starts with.
  EXPECT_EQ(SR_SetViewParam(handle_, 0, SR_VT_PITCH, -1.5707964f), SR_OK);
  ASSERT_EQ(SR_GetViewParam(handle_, 0, SR_VT_PITCH, &v), SR_OK);
  EXPECT_NEAR(v, 4.712389f, 1e-6);
  ASSERT_EQ(Add(18), 1);
  // The special zoom needs the window's size, so the same call fails before SR_SetWndResolution
  // and succeeds after it.
  EXPECT_EQ(SR_GetSpecialViewParam(handle_, 1, 1, SR_VT_ZOOM, &v), SR_ERR_ORDER);
  ASSERT_EQ(SR_SetWndResolution(handle_, 1, 1600, 900), SR_OK);
  ASSERT_EQ(SR_GetSpecialViewParam(handle_, 1, 1, SR_VT_ZOOM, &v), SR_OK);
  EXPECT_NEAR(v, 0.7742f, 1e-4);
  // Effect 18 has a special view 1 but no 2.
  EXPECT_EQ(SR_GetSpecialViewParam(handle_, 1, 2, SR_VT_ZOOM, &v), SR_ERR_SUPPORT);
  EXPECT_EQ(SR_GetSpecialViewParam(handle_, 1, 1, SR_VT_PITCH, &v), SR_OK);
  EXPECT_EQ(v, 0.f);
  EXPECT_EQ(SR_GetViewParam(handle_, 0, SR_VT_ZOOM, nullptr), SR_ERR_PARAM);
  // Flat effects have no view values.
  ASSERT_EQ(Add(0), 2);
  EXPECT_EQ(SR_GetViewParam(handle_, 2, SR_VT_ZOOM, &v), SR_ERR_SUPPORT);
  EXPECT_EQ(SR_SetViewParam(handle_, 2, SR_VT_ZOOM, 1), SR_ERR_SUPPORT);
}

TEST_F(SrMesh, ArcMorphStepsAndTheViewsItLocks) {
  ASSERT_EQ(Add(18), 0);
  ASSERT_EQ(SR_SetWndResolution(handle_, 0, 160, 90), SR_OK);
  // The last two arguments are the step and the number of steps. The refusals below cover types
  // this effect lacks, a step past the end, a negative step and a count of zero.
  EXPECT_EQ(SR_SetAnimation(handle_, 0, 1, 0, 4), SR_OK);
  EXPECT_EQ(SR_SetAnimation(handle_, 0, 3, 0, 10), SR_ERR_SUPPORT);
  EXPECT_EQ(SR_SetAnimation(handle_, 0, 9, 0, 10), SR_ERR_SUPPORT);
  EXPECT_EQ(SR_SetAnimation(handle_, 0, 1, 5, 4), SR_ERR_PARAM);
  EXPECT_EQ(SR_SetAnimation(handle_, 0, 1, -1, 4), SR_ERR_PARAM);
  EXPECT_EQ(SR_SetAnimation(handle_, 0, 1, 0, 0), SR_ERR_PARAM);
  // Mid-morph the arc sphere refuses every view change; at step 0 it takes them again.
  EXPECT_EQ(SR_SetAnimation(handle_, 0, 2, 2, 4), SR_OK);
  EXPECT_EQ(SR_SetViewParam(handle_, 0, SR_VT_YAW, 0.1f), SR_ERR_SUPPORT);
  // The lock follows the current step, so going back to step 0 is enough to lift it.
  EXPECT_EQ(SR_SetAnimation(handle_, 0, 2, 0, 4), SR_OK);
  EXPECT_EQ(SR_SetViewParam(handle_, 0, SR_VT_YAW, 0.1f), SR_OK);
  // Flat effects have no transitions.
  ASSERT_EQ(Add(0), 1);
  EXPECT_EQ(SR_SetAnimation(handle_, 1, 1, 0, 4), SR_ERR_SUPPORT);
}

TEST_F(SrMesh, CylinderModelParameters) {
  ASSERT_EQ(Add(13), 0);
  struct Case {
    // Parameter 1 accepts 0.5 and 6 but not 6.1; parameter 2 accepts 4 but not 0.4 or NaN. An
    // unknown parameter number gives SR_ERR_SUPPORT.
    int param;
    float value;
    int code;
  } cases[] = {{1, 0.5f, SR_OK},        {1, 6, SR_OK}, {1, 6.1f, SR_ERR_PARAM},
               {2, 0.4f, SR_ERR_PARAM}, {2, 4, SR_OK}, {2, NAN, SR_ERR_PARAM},
               {3, 1, SR_ERR_SUPPORT}};
  for (const auto& c : cases) {
    EXPECT_EQ(SR_Set3DModelParam(handle_, 0, c.param, c.value), c.code)
        << c.param << " " << c.value;
  }
  ASSERT_EQ(Add(10), 1);
  EXPECT_EQ(SR_Set3DModelParam(handle_, 1, 1, 1), SR_ERR_SUPPORT);
  // A later model change rebuilds the drawn mesh: the picture changes.
  const std::vector<uint8_t> first = Probe(0, 96, 96);
  ASSERT_EQ(SR_Set3DModelParam(handle_, 0, 1, 0.5f), SR_OK);
  EXPECT_NE(Probe(0, 96, 96), first);
}

TEST_F(SrMesh, CentrePixelsWhereTheCamerasLook) {
  // The sphere at zero view looks at the frame's centre; the bowl of effect 10 seen from
  // above shows the lens centre; the cylinders and the little planet are drawn at all.
  for (int effect : {22, 10}) {
    void* saved = handle_;
    handle_ = SR_CreateHandle();
    ASSERT_EQ(SR_Init(handle_, SR_PF_I420, SR_RE_OPENGLES), SR_OK);
    ASSERT_EQ(Add(effect), 0);
    ExpectGreyCentre(Probe(0, 96, 64), 96, 64, effect == 22 ? "sphere" : "bowl");
    SR_DestroyHandle(handle_);
    handle_ = saved;
  }
  for (int effect : {13, 14, 15, 16, 17, 18, 19}) {
    void* saved = handle_;
    handle_ = SR_CreateHandle();
    ASSERT_EQ(SR_Init(handle_, SR_PF_I420, SR_RE_OPENGLES), SR_OK);
    ASSERT_EQ(Add(effect), 0);
    const std::vector<uint8_t> pixels = Probe(0, 96, 64);
    size_t lit = 0;
    // Counts pixels with any red or green. More than a tenth must be lit, 614 of the 6144 in a 96
    // x 64 window, which tells a drawn shape from a few stray pixels.
    for (size_t i = 0; i < pixels.size(); i += 4) lit += (pixels[i] | pixels[i + 1]) != 0;
    EXPECT_GT(lit, pixels.size() / 4 / 10) << effect;
    SR_DestroyHandle(handle_);
    handle_ = saved;
  }
}

}  // namespace

namespace {

// One long run on a single sub-port: each transition starts from the view the one before it left,
// so the steps cannot be reordered without changing the expected numbers.
TEST_F(SrMesh, TransitionsMoveTheCameraAsTheirTypesSay) {
  ASSERT_EQ(Add(20), 0);
  ASSERT_EQ(SR_SetWndResolution(handle_, 0, 160, 90), SR_OK);
  EXPECT_EQ(SR_SetAnimation(handle_, 0, 3, 0, 4), SR_ERR_PARAM);  // fewer than 5 steps
  EXPECT_EQ(SR_SetAnimation(handle_, 0, 1, 0, 10), SR_ERR_SUPPORT);
  float pitch = 0, zoom = 0;
  // Refreshes pitch and zoom together. A failed check inside leaves only the lambda, not the test.
  auto read = [&] {
    ASSERT_EQ(SR_GetViewParam(handle_, 0, SR_VT_PITCH, &pitch), SR_OK);
    ASSERT_EQ(SR_GetViewParam(handle_, 0, SR_VT_ZOOM, &zoom), SR_OK);
  };
  read();
  EXPECT_FLOAT_EQ(zoom, 2.f);
  // Type 4 sets its view; type 5 saves it at step 0 and runs it to 0 by step 4 of 10.
  ASSERT_EQ(SR_SetAnimation(handle_, 0, 4, 10, 10), SR_OK);
  read();
  EXPECT_FLOAT_EQ(pitch, -0.34906584f);
  EXPECT_FLOAT_EQ(zoom, 2.5f);
  ASSERT_EQ(SR_SetAnimation(handle_, 0, 5, 0, 10), SR_OK);
  // Step 3 of the 4 that lead to zero leaves 1 - 3/4 = 0.25 of the saved view: zoom 2.5 becomes
  // 0.625.
  ASSERT_EQ(SR_SetAnimation(handle_, 0, 5, 3, 10), SR_OK);
  read();
  EXPECT_FLOAT_EQ(pitch, -0.34906584f * 0.25f);
  EXPECT_FLOAT_EQ(zoom, 2.5f * 0.25f);
  // Past step 4 the values stay at 0 and do not run on below it.
  ASSERT_EQ(SR_SetAnimation(handle_, 0, 5, 5, 10), SR_OK);
  read();
  EXPECT_EQ(pitch, 0.f);
  EXPECT_EQ(zoom, 0.f);
  // Type 6 still holds the zero view at step 4. At step 5 the pitch is half of type 4's
  // -0.34906584, while the zoom is already the full 2.5.
  ASSERT_EQ(SR_SetAnimation(handle_, 0, 6, 4, 10), SR_OK);
  read();
  EXPECT_EQ(pitch, 0.f);
  EXPECT_EQ(zoom, 0.f);
  ASSERT_EQ(SR_SetAnimation(handle_, 0, 6, 5, 10), SR_OK);
  read();
  EXPECT_FLOAT_EQ(pitch, -0.17453292f);
  EXPECT_FLOAT_EQ(zoom, 2.5f);
  // Type 7 from (p, z) at step 0: half way at step 5, zoom towards 2.
  ASSERT_EQ(SR_SetAnimation(handle_, 0, 7, 0, 10), SR_OK);
  ASSERT_EQ(SR_SetAnimation(handle_, 0, 7, 5, 10), SR_OK);
  read();
  EXPECT_FLOAT_EQ(pitch, -0.17453292f * 0.5f);
  EXPECT_FLOAT_EQ(zoom, 2.5f + 0.5f * (2 - 2.5f));
  // Type 8 reaches (-0.34906584, 2.5) at step 5 of 10 and stays.
  ASSERT_EQ(SR_SetAnimation(handle_, 0, 8, 0, 10), SR_OK);
  // Step 6 lies past the end of the movement at step 5, so it checks that the view stays there.
  ASSERT_EQ(SR_SetAnimation(handle_, 0, 8, 6, 10), SR_OK);
  read();
  EXPECT_FLOAT_EQ(pitch, -0.34906584f);
  EXPECT_FLOAT_EQ(zoom, 2.5f);
  // Yaw during type 3: refused mid-animation, taken at the last step.
  ASSERT_EQ(SR_SetAnimation(handle_, 0, 3, 5, 10), SR_OK);
  EXPECT_EQ(SR_SetViewParam(handle_, 0, SR_VT_YAW, 0.3f), SR_ERR_PARAM);
  ASSERT_EQ(SR_SetAnimation(handle_, 0, 3, 10, 10), SR_OK);
  EXPECT_EQ(SR_SetViewParam(handle_, 0, SR_VT_YAW, 0.3f), SR_OK);
  // Zoom in type 3 only at step 0 and within [-0.1, 3].
  EXPECT_EQ(SR_SetViewParam(handle_, 0, SR_VT_ZOOM, 1), SR_ERR_PARAM);
  ASSERT_EQ(SR_SetAnimation(handle_, 0, 3, 0, 10), SR_OK);
  EXPECT_EQ(SR_SetViewParam(handle_, 0, SR_VT_ZOOM, 3.1f), SR_ERR_PARAM);
  EXPECT_EQ(SR_SetViewParam(handle_, 0, SR_VT_ZOOM, 3), SR_OK);
}

TEST_F(SrMesh, TheSemisphereToPanoramaPhasesEndAtSteps4And7) {
  ASSERT_EQ(Add(20), 0);
  std::vector<std::vector<uint8_t>> steps;
  // The same frame and window are used for each step, so two pictures can differ only through the
  // animation.
  for (int step = 0; step <= 10; ++step) {
    ASSERT_EQ(SR_SetAnimation(handle_, 0, 3, step, 10), SR_OK);
    steps.push_back(Probe(0, 64, 48));
  }
  // The second phase holds the panorama from step 5 to step 7; the first and third move.
  for (int step : {5, 6}) EXPECT_EQ(steps[step], steps[step + 1]) << step;
  EXPECT_NE(steps[3], steps[4]);
  EXPECT_NE(steps[7], steps[8]);
  EXPECT_NE(steps[9], steps[10]);
  // Every type draws its first and last shapes (the steps between are for review:
  // sr_render --anim-all).
  for (int type = 4; type <= 8; ++type) {
    for (int step : {0, 10}) {
      ASSERT_EQ(SR_SetAnimation(handle_, 0, type, step, 10), SR_OK);
      const std::vector<uint8_t> pixels = Probe(0, 64, 48);
      size_t lit = 0;
      for (size_t i = 0; i < pixels.size(); i += 4) lit += (pixels[i] | pixels[i + 1]) != 0;
      EXPECT_GT(lit, 0u) << type << " step " << step;
    }
  }
}

}  // namespace
