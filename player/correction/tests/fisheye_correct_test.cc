// The fisheye correction of the video display: the process-wide limit, sub-port numbers, the
// placement and correction rules, parameter checks, requests held back until a Metal window
// exists (on the render library's Metal engine), the private circle and the BMP capture.
#include "fisheye_correct.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <memory>
#include <vector>

#include "display_views.h"
#include "platform/dispatch_queue.h"
#include "platform/gl_context.h"
#include "platform/main_screen.h"
#include "sr_api.h"

namespace {

// Keeps the main queue's thread running for the whole test program, because the Metal fixture
// builds its views there with a blocking Sync, which needs a thread to serve it.
class MainQueueThread : public ::testing::Environment {
 public:
  void SetUp() override {
    platform::SetMainScreenScale(1.0);
    platform::MainQueue::Shared()->StartThread();
  }
  void TearDown() override { platform::MainQueue::Shared()->StopThread(); }
};
// Initialised at namespace scope, so the environment is registered before the tests run.
// GoogleTest takes ownership of it; it must not be deleted here.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new MainQueueThread);

// The literal is too large for an int; the cast gives the negative value, -2147483644 here, that
// the int results of the calls are compared with.
constexpr int kSupport = static_cast<int>(0x80000004);
constexpr int kOrder = static_cast<int>(0x80000005);
constexpr int kParameter = static_cast<int>(0x80000008);
constexpr int kNoMain = static_cast<int>(0x8000000D);
constexpr int kTooSmall = static_cast<int>(0x80000015);

// The main display's back end: a render handle and the main-window effect calls.
class MainBackEnd : public IDisplay {
 public:
  // The handle is only stored and handed back. A null one makes a main display that can be
  // registered but that EnableFEC refuses.
  explicit MainBackEnd(void* handle) : handle_(handle) {}
  void* GetRenderHandle() override { return handle_; }
  int SetFECDisplayEffect(tagVRDisplayEffect e) override {
    effect_ = e;
    return 0;
  }
  int SetFECDisplayParam(tagVRFishParam* p) override {
    set_ = *p;
    return 0;
  }
  int GetFECDisplayParam(tagVRFishParam* p) override {
    *p = set_;
    return 0;
  }
  int SetImageCorrection(uint32_t on) override {
    correction_ = static_cast<int>(on);
    return 0;
  }
  void* handle_;
  // Starts at -1 because 0 and 1 are both values that SetImageCorrection can store.
  int effect_ = 0, correction_ = -1;
  tagVRFishParam set_{};
};

// A sub-port's back end: what the correction gave it.
struct SubLog {
  // Kept outside the back end so that the counts can still be read after the back end is deleted.
  // init_result works the other way round: a test sets it to choose what InitDisplay answers.
  int made = 0, destroyed = 0, init_result = 0;
  void* window = nullptr;
  // The start value -2 differs from -1, the number a record carries while it has no render
  // sub-port, so a ConfigureDisplay call with -1 would still show.
  int index = -1, effect = -1, configured = -2;
  tagFishEyeManager record{};
};
class SubBackEnd : public IDisplay {
 public:
  explicit SubBackEnd(SubLog* log) : log_(log) { ++log_->made; }
  ~SubBackEnd() override { ++log_->destroyed; }
  int InitPrivateRender() override { return 0; }
  int SetDecodeEngine(uint32_t) override { return 0; }
  int SetRenderHandle(void*) override { return 0; }
  // Logs its arguments before answering, so a window that is refused through init_result is
  // recorded as well.
  int InitDisplay(void* window, tagVRDisplayEffect effect, int index) override {
    log_->window = window, log_->effect = effect, log_->index = index;
    return log_->init_result;
  }
  int SetFishEyeManager(tagFishEyeManager* r) override {
    log_->record = *r;
    return 0;
  }
  int ConfigureDisplay(int sub) override {
    log_->configured = sub;
    return 0;
  }
  SubLog* log_;
};

// One correction object with its main display and a log for its sub-ports. fec is declared last
// and so destroyed first, while the log that its back ends write to in their destructors still
// exists.
struct Corrector {
  // Its address stands in for a render handle: not null, which satisfies EnableFEC, yet unknown to
  // the render library.
  int token = 0;
  MainBackEnd main;
  SubLog subs;
  CFishEyeCorrect fec;
  explicit Corrector(_VIDEO_ENGINE_ engine = VIDEO_ENGINE_METAL, void* handle = nullptr)
      : main(handle != nullptr ? handle : &token), fec(7) {
    fec.SetVideoEngine(engine);
    fec.SetOpenGLESDisplay(0, &main, nullptr);
    // The lambda keeps this object's address, so a Corrector must stay where it was built; the
    // tests hold it on the stack or through a unique_ptr. The correction deletes the back ends
    // made here, which the destroyed count shows.
    fec.SetBackEndFactory([this](int, _VIDEO_ENGINE_) { return new SubBackEnd(&subs); });
  }
};

TEST(Fisheye, ProcessWideLimitOfFourCorrectors) {
  // The count belongs to the process, so correctors still enabled elsewhere take part of the four.
  // With before at 0, the loop below enables c[0] to c[3] and leaves c[4] over.
  const int before = CFishEyeCorrect::EnabledCount();
  std::vector<std::unique_ptr<Corrector>> c;
  for (int i = 0; i < 5; ++i) c.push_back(std::make_unique<Corrector>());
  for (int i = 0; i < 4 - before; ++i) ASSERT_EQ(c[i]->fec.EnableFEC(), 0) << i;
  EXPECT_EQ(CFishEyeCorrect::EnabledCount(), 4);
  EXPECT_EQ(c[4]->fec.EnableFEC(), FEC_E_TOO_MANY);
  EXPECT_EQ(c[0]->fec.DisableFEC(), 0);
  // Works only because c[0] has just given its place back.
  EXPECT_EQ(c[4]->fec.EnableFEC(), 0);
  // All four places are taken again here, yet the answer is FEC_E_ENABLED: the object's own state
  // is looked at before the process-wide limit.
  EXPECT_EQ(c[4]->fec.EnableFEC(), FEC_E_ENABLED);
  EXPECT_EQ(c[0]->fec.DisableFEC(), FEC_E_NOT_ENABLED);
  c.clear();  // the destructors disable
  EXPECT_EQ(CFishEyeCorrect::EnabledCount(), before);
}

TEST(Fisheye, EnableNeedsTheMainBackEndAndItsRenderHandle) {
  CFishEyeCorrect bare(1);
  EXPECT_EQ(bare.EnableFEC(), FEC_E_NULL);
  EXPECT_EQ(bare.SetOpenGLESDisplay(2, nullptr, nullptr), kParameter);
  MainBackEnd none(nullptr);
  // Index 2 is refused with a real display too, so the null pointer above was not the sole reason.
  EXPECT_EQ(bare.SetOpenGLESDisplay(2, &none, nullptr), kParameter);
  // A display without a render handle is accepted at this point; the handle is looked at later, by
  // EnableFEC.
  ASSERT_EQ(bare.SetOpenGLESDisplay(1, &none, nullptr), 0);
  EXPECT_EQ(bare.EnableFEC(), FEC_E_NULL);
  EXPECT_EQ(bare.SetVideoEngine(5), kSupport);
  EXPECT_EQ(bare.SetVideoResolution(0, 10), kParameter);
  EXPECT_EQ(bare.Refresh(0, 0, 0), kSupport);
}

TEST(Fisheye, SubPortNumbers) {
  Corrector c;
  int n = 0;
  EXPECT_EQ(c.fec.GetFECPort(2, 0x100, &n), FEC_E_NOT_ENABLED);
  ASSERT_EQ(c.fec.EnableFEC(), 0);
  EXPECT_EQ(c.fec.GetFECPort(2, 0x100, nullptr), FEC_E_NULL);
  // A corrector has four sub-ports, numbered 2 to 5. The fifth request fails and also sets the
  // caller's number to -1, so a stale number is not left behind.
  for (int want : {2, 3, 4, 5}) {
    ASSERT_EQ(c.fec.GetFECPort(2, 0x100, &n), 0);
    EXPECT_EQ(n, want);
  }
  EXPECT_EQ(c.fec.GetFECPort(2, 0x100, &n), FEC_E_PORT_FULL);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(c.fec.DelFECPort(3), 0);
  // Two different refusals: 3 is a possible number that is not allocated now, while 1 and 6 lie
  // outside 2 to 5 and can never be allocated.
  EXPECT_EQ(c.fec.DelFECPort(3), FEC_E_NO_PORT);
  EXPECT_EQ(c.fec.DelFECPort(1), FEC_E_PORT_NUMBER);
  EXPECT_EQ(c.fec.DelFECPort(6), FEC_E_PORT_NUMBER);
  // The gap left by 3 is filled again, so a number kept after DelFECPort may later name another
  // view.
  ASSERT_EQ(c.fec.GetFECPort(2, 0x100, &n), 0);
  EXPECT_EQ(n, 3);
  int valid = -1;
  EXPECT_EQ(c.fec.CheckFECPortValidation(3, &valid), 0);
  EXPECT_EQ(valid, 1);
  EXPECT_EQ(c.fec.CheckFECPortValidation(99, &valid), FEC_E_PORT_NUMBER);
  tagFishEyeManager rec{};
  ASSERT_EQ(c.fec.GetFishEyeManger(3, &rec), 0);
  EXPECT_EQ(rec.nSubPort, 3u);
  EXPECT_EQ(rec.bUsed, 1u);
  EXPECT_EQ(rec.bInited, 0u);  // Metal: added with the window
  // This is the render library's number for the view, separate from nSubPort; -1 means it has none
  // yet.
  EXPECT_EQ(rec.nValidSubPort, -1);
  EXPECT_EQ(rec.emEffect, 3);
  EXPECT_EQ(c.fec.DisableFEC(), 0);
  // Disabling gives up all sub-ports. The check still answers 0 for a number in range and reports
  // the state through its second argument.
  EXPECT_EQ(c.fec.CheckFECPortValidation(3, &valid), 0);
  EXPECT_EQ(valid, 0);
}

TEST(Fisheye, PlacementAndCorrectionRules) {
  // One row: the sub-ports allocated beforehand, the request, its expected answer and, for a
  // request that succeeds, the effect stored in the record.
  struct Case {
    std::vector<std::pair<int, int>> before;
    int place, correct, want, effect;
  };
  // A correction type is tied to certain placements and to what is already allocated. After 0x100
  // at placement 2, 0x300 is accepted and 0x200 is not; after 0x200 both others are refused. A
  // second placement beside placement 3 gives FEC_E_PLACE. The same type can also map to different
  // effects: 0x200 becomes 8 at placement 2 and 6 at placement 3.
  const Case cases[] = {
      {{}, 1, 0x200, FEC_E_TYPE, 0},
      {{{3, 0x100}}, 2, 0x100, FEC_E_PLACE, 0},
      {{{2, 0x200}}, 2, 0x300, FEC_E_CONFLICT, 0},
      {{{2, 0x200}}, 2, 0x100, FEC_E_CONFLICT, 0},
      {{{2, 0x100}}, 2, 0x200, FEC_E_CONFLICT, 0},
      {{{2, 0x100}}, 2, 0x300, 0, 7},
      {{}, 4, 0x100, FEC_E_PLACE, 0},
      {{}, -1, 0x100, FEC_E_PLACE, 0},
      {{}, 2, 0x1000, FEC_E_CONFLICT, 0},
      {{}, 2, 0x150, FEC_E_TYPE, 0},
      {{}, 2, 0x2000, FEC_E_TYPE, 0},
      {{}, 2, 0, FEC_E_TYPE, 0},
      {{}, 2, 0x900, FEC_E_TYPE, 0},
      {{}, 1, 0x900, 0, 18},
      {{}, 1, 0xA00, 0, 19},
      {{}, 0, 0xB00, 0, 0},
      {{}, 1, 0xB00, FEC_E_TYPE, 0},
      {{}, 1, 0x400, 0, 9},
      {{}, 2, 0x400, FEC_E_TYPE, 0},
      {{}, 2, 0x200, 0, 8},
      {{}, 3, 0x200, 0, 6},
      {{}, 3, 0x600, 0, 13},
      {{}, 2, 0x800, 0, 16},
      {{}, 1, 0x500, FEC_E_TYPE, 0},
      {{}, 3, 0xE00, 0, 1},
      {{}, 0, 0x300, 0, 0},
  };
  for (const Case& k : cases) {
    // A new corrector for each row, since sub-ports left by an earlier row would change the
    // answer. It is destroyed at the end of the pass, which keeps the loop within the process-wide
    // limit of four.
    Corrector c;
    ASSERT_EQ(c.fec.EnableFEC(), 0);
    int n = 0;
    for (auto [p, t] : k.before) ASSERT_EQ(c.fec.GetFECPort(p, t, &n), 0);
    const int r = c.fec.GetFECPort(k.place, k.correct, &n);
    EXPECT_EQ(r, k.want) << k.place << " " << std::hex << k.correct;
    // A refused request leaves no sub-port to look up, so the effect column is not read for those
    // rows.
    if (r == 0) {
      tagFishEyeManager rec{};
      ASSERT_EQ(c.fec.GetFishEyeManger(n, &rec), 0);
      EXPECT_EQ(rec.emEffect, k.effect) << k.place << " " << std::hex << k.correct;
    }
  }
}

TEST(Fisheye, ParameterChecks) {
  Corrector c;
  ASSERT_EQ(c.fec.EnableFEC(), 0);
  int ptz = 0, wall = 0;
  // The two requests receive numbers 2 and 3. That leaves 4 as a number in range without a
  // sub-port and 6 as one out of range for the last rows of the table.
  ASSERT_EQ(c.fec.GetFECPort(1, 0x100, &ptz), 0);
  ASSERT_EQ(c.fec.GetFECPort(1, 0x300, &wall), 0);
  struct Case {
    int port;
    // A set of bits: 1 for the circle, 2 for the zoom, 4 for the panorama angle and 8 for the PTZ
    // position. So 10 asks for position and zoom together, and 17 fails because of the unknown bit
    // 16.
    uint32_t flags;
    float x, y, zoom;
    int want;
  };
  // The row with flags 10 is the one accepted for ptz; the values it carries are what the
  // read-back after the loop must find.
  const Case cases[] = {
      {ptz, 0, 0.5f, 0.5f, 0.5f, FEC_E_FLAGS},
      {ptz, 17, 0.5f, 0.5f, 0.5f, FEC_E_FLAGS},
      {ptz, 0x10, 0.5f, 0.5f, 0.5f, FEC_E_FLAGS},
      {wall, 4, 0.5f, 0.5f, 0.5f, FEC_E_FLAGS},  // no panorama angle on a wall
      {wall, 8, 0.5f, 0.5f, 0.5f, FEC_E_FLAGS},  // PTZ only for the PTZ view
      {ptz, 8, 1.5f, 0.5f, 0.5f, FEC_E_PTZ},
      {ptz, 8, 0.5f, -0.1f, 0.5f, FEC_E_PTZ},
      {ptz, 8, NAN, 0.5f, 0.5f, FEC_E_PTZ},
      {ptz, 2, 0.5f, 0.5f, 1.01f, FEC_E_ZOOM},
      {ptz, 10, 0.2f, 0.8f, 0.25f, 0},
      {6, 1, 0.5f, 0.5f, 0.5f, FEC_E_PORT_NUMBER},
      {4, 1, 0.5f, 0.5f, 0.5f, FEC_E_NO_PORT},
  };
  for (const Case& k : cases) {
    tagFECParam p{};
    p.nUpDateType = k.flags;
    p.fPTZX = k.x, p.fPTZY = k.y, p.fZoom = k.zoom;
    p.fCycleRight = 1, p.fCycleBottom = 1;
    EXPECT_EQ(c.fec.SetFECParam(k.port, &p), k.want) << k.port << " " << k.flags;
  }
  EXPECT_EQ(c.fec.SetFECParam(ptz, nullptr), FEC_E_NULL_PARAM);
  // Held back (Metal, no window yet): read back as given, with the sub-port's flags.
  tagFECParam got{};
  ASSERT_EQ(c.fec.GetFECParam(ptz, &got), 0);
  // 11 is 1 + 2 + 8, although the accepted request carried 10: the field lists what this kind of
  // view can be given, not what was last set. The wall view below answers 1, the circle alone.
  EXPECT_EQ(got.nUpDateType, 11u);
  // Correction type and placement share one number: 0x100 with placement 1 gives 0x101.
  EXPECT_EQ(got.nPlaceAndCorrect, 0x101u);
  EXPECT_FLOAT_EQ(got.fPTZX, 0.2f);
  EXPECT_FLOAT_EQ(got.fPTZY, 0.8f);
  EXPECT_FLOAT_EQ(got.fZoom, 0.25f);
  ASSERT_EQ(c.fec.GetFECParam(wall, &got), 0);
  EXPECT_EQ(got.nUpDateType, 1u);
  EXPECT_EQ(c.fec.GetFECParam(wall, nullptr), FEC_E_NULL_PARAM);
}

TEST(Fisheye, CircleChecks) {
  struct Case {
    int correct;
    float l, r, t, b;
    int want;
  };
  // For 0x100 the circle has to be nearly centred, with its edges within limits. 0x900 instead
  // needs the top at 0 or above the picture and the bottom at 1 or below it, so 0.99 fails; 0xA00
  // asks for the full width in the same way.
  const Case cases[] = {
      {0x100, 0.1f, 0.9f, 0.1f, 0.9f, 0},
      {0x100, 0.3f, 0.95f, 0.1f, 0.9f, FEC_E_CIRCLE},  // centre off by 0.125
      {0x100, 0.4f, 0.6f, 0.1f, 0.9f, FEC_E_CIRCLE},   // edges not strictly inside
      {0x100, -0.5f, 1.5f, 0.1f, 0.9f, FEC_E_CIRCLE},
      {0x100, NAN, 0.9f, 0.1f, 0.9f, FEC_E_CIRCLE},
      {0x900, 0.1f, 0.9f, 0.0f, 1.0f, 0},
      {0x900, 0.1f, 0.9f, -0.1f, 1.1f, 0},
      {0x900, 0.1f, 0.9f, 0.1f, 0.9f, FEC_E_CIRCLE},
      {0x900, 0.1f, 0.9f, 0.0f, 0.99f, FEC_E_CIRCLE},
      {0xA00, 0.0f, 1.0f, 0.1f, 0.9f, 0},
      {0xA00, 0.1f, 0.9f, 0.1f, 0.9f, FEC_E_CIRCLE},
  };
  for (const Case& k : cases) {
    // The check is static and takes the correction type, so the table needs no corrector or
    // sub-port.
    EXPECT_EQ(CFishEyeCorrect::CheckCircleParam(k.correct, k.l, k.r, k.t, k.b), k.want)
        << std::hex << k.correct << " " << k.l << " " << k.r << " " << k.t << " " << k.b;
  }
  // Through SetFECParam every allocated sub-port's rule applies.
  Corrector c;
  ASSERT_EQ(c.fec.EnableFEC(), 0);
  int arc = 0;
  ASSERT_EQ(c.fec.GetFECPort(1, 0x900, &arc), 0);
  tagFECParam p{};
  p.nUpDateType = 1;
  // These edges pass for 0x100 in the table above but fail here, because the allocated sub-port is
  // a 0x900 one. Stretching top and bottom to 0 and 1 is enough to be accepted.
  p.fCycleLeft = 0.1f, p.fCycleRight = 0.9f, p.fCycleTop = 0.1f, p.fCycleBottom = 0.9f;
  EXPECT_EQ(c.fec.SetFECParam(arc, &p), FEC_E_CIRCLE);
  p.fCycleTop = 0, p.fCycleBottom = 1;
  EXPECT_EQ(c.fec.SetFECParam(arc, &p), 0);
  tagCycleParam cy{{0.1f, 0.9f, 0.2f, 0.8f}};
  EXPECT_EQ(CFishEyeCorrect::IsValidRadiusParam(&cy), 1);
  // Raising the third value from 0.2 to 0.9 puts it past the fourth, 0.8, and the check answers 0.
  cy.f[2] = 0.9f;
  EXPECT_EQ(CFishEyeCorrect::IsValidRadiusParam(&cy), 0);
  EXPECT_EQ(CFishEyeCorrect::IsValidRadiusParam(nullptr), 0);
}

TEST(Fisheye, GlesSubPortRefusedByTheRenderLibraryIsReleased) {
  Corrector c(VIDEO_ENGINE_GLES);  // a render handle the library does not know
  ASSERT_EQ(c.fec.EnableFEC(), 0);
  int n = 0;
  // With OpenGL ES the sub-port is added to the render library inside GetFECPort, so the refusal
  // shows up here and not at the window. The number taken for it is given back: n becomes -1 and
  // sub-port 2 is free.
  EXPECT_EQ(c.fec.GetFECPort(2, 0x100, &n), FEC_E_PORT_NUMBER);
  EXPECT_EQ(n, -1);
  int valid = -1;
  ASSERT_EQ(c.fec.CheckFECPortValidation(2, &valid), 0);
  EXPECT_EQ(valid, 0);
}

TEST(Fisheye, MainWindowEffectsAndCorrectionExcludeEachOther) {
  Corrector c;
  // A second argument other than 0 is not supported. With 0, the first one is checked against its
  // range: 255 and 265 fall outside, 256 and 257 inside.
  EXPECT_EQ(c.fec.SetFECDisplayEffect(257, 1), kSupport);
  EXPECT_EQ(c.fec.SetFECDisplayEffect(265, 0), kParameter);
  EXPECT_EQ(c.fec.SetFECDisplayEffect(255, 0), kParameter);
  ASSERT_EQ(c.fec.SetFECDisplayEffect(257, 0), 0);
  EXPECT_EQ(c.main.effect_, 257);
  EXPECT_EQ(c.fec.EnableFEC(), kOrder);
  // 256 takes the main-window effect off again, and only then can the correction be enabled.
  ASSERT_EQ(c.fec.SetFECDisplayEffect(256, 0), 0);
  ASSERT_EQ(c.fec.EnableFEC(), 0);
  // The exclusion works in both directions: while the correction is enabled, the main-window calls
  // are refused, reading the parameters included.
  EXPECT_EQ(c.fec.SetFECDisplayEffect(257, 0), kOrder);
  EXPECT_EQ(c.fec.SetImageCorrection(1), kOrder);
  tagVRFishParam vp{};
  EXPECT_EQ(c.fec.SetFECDisplayParam(&vp, 0), kOrder);
  EXPECT_EQ(c.fec.GetFECDisplayParam(&vp, 0), kOrder);
  ASSERT_EQ(c.fec.DisableFEC(), 0);
  EXPECT_EQ(c.fec.SetImageCorrection(2), kParameter);
  ASSERT_EQ(c.fec.SetImageCorrection(1), 0);
  EXPECT_EQ(c.main.correction_, 1);
  // Image correction blocks EnableFEC just as an effect does, until it is switched off with 0.
  EXPECT_EQ(c.fec.EnableFEC(), kOrder);
  ASSERT_EQ(c.fec.SetImageCorrection(0), 0);
  // The angle goes to the back end in radians; the caller's record keeps its degrees.
  vp.f[4] = 90;
  ASSERT_EQ(c.fec.SetFECDisplayParam(&vp, 0), 0);
  EXPECT_NEAR(c.main.set_.f[4], 1.5707963f, 1e-6);
  EXPECT_FLOAT_EQ(vp.f[4], 90);
  tagVRFishParam back{};
  ASSERT_EQ(c.fec.GetFECDisplayParam(&back, 0), 0);
  // Reading converts back to degrees. The value has been through two float conversions, so it is
  // compared with a tolerance.
  EXPECT_NEAR(back.f[4], 90, 1e-4);
  // A null record is answered with the same code as a missing main display, so the code alone does
  // not tell the two apart.
  EXPECT_EQ(c.fec.GetFECDisplayParam(nullptr, 0), kNoMain);
  CFishEyeCorrect bare(0);
  EXPECT_EQ(bare.SetFECDisplayEffect(257, 0), kNoMain);
  EXPECT_EQ(bare.SetImageCorrection(1), kNoMain);
}

TEST(Fisheye, WindowRulesWithADoubleBackEnd) {
  Corrector c;
  // A plain view with no Metal view inside, which matters in the second half of the test.
  auto window = platform::View::Create({0, 0, 64, 64});
  EXPECT_EQ(c.fec.SetFECWnd(2, window.get()), FEC_E_NOT_ENABLED);
  ASSERT_EQ(c.fec.EnableFEC(), 0);
  EXPECT_EQ(c.fec.SetFECWnd(2, window.get()), FEC_E_NO_PORT);
  EXPECT_EQ(c.fec.SetFECWnd(7, window.get()), FEC_E_PORT_NUMBER);
  int n = 0;
  ASSERT_EQ(c.fec.GetFECPort(3, 0x500, &n), 0);
  // The back end refuses the window.
  c.subs.init_result = kParameter;
  // The refused window is still remembered: the next SetFECWnd answers FEC_E_HAS_WINDOW until a
  // null window clears it, while GetNeedDisplay reports that there is nothing to draw.
  EXPECT_EQ(c.fec.SetFECWnd(n, window.get()), FEC_E_WINDOW_INIT);
  int need = -1;
  ASSERT_EQ(c.fec.GetNeedDisplay(n, &need), 0);
  EXPECT_EQ(need, 0);
  EXPECT_EQ(c.fec.SetFECWnd(n, window.get()), FEC_E_HAS_WINDOW);
  EXPECT_EQ(c.fec.SetFECWnd(n, nullptr), 0);
  // The back end made for the refused window is kept for the next attempt and not made anew.
  EXPECT_EQ(c.subs.made, 1);
  // A window without a Metal view: the render library refuses the sub-port, which is lost.
  c.subs.init_result = 0;
  // The result is 0 even though the sub-port is lost on the way, so a caller learns of it only
  // through CheckFECPortValidation. The back end is deleted together with the sub-port.
  EXPECT_EQ(c.fec.SetFECWnd(n, window.get()), 0);
  EXPECT_EQ(c.subs.effect, 10);
  EXPECT_EQ(c.subs.index, n);
  int valid = -1;
  ASSERT_EQ(c.fec.CheckFECPortValidation(n, &valid), 0);
  EXPECT_EQ(valid, 0);
  EXPECT_EQ(c.subs.destroyed, 1);
  // Starts as a non-null value so that the null written by GetOpenGLDisplay can be told from an
  // argument left alone.
  IDisplay* d = reinterpret_cast<IDisplay*>(1);
  ASSERT_EQ(c.fec.GetOpenGLDisplay(n, &d), 0);
  EXPECT_EQ(d, nullptr);
}

// The render library's Metal engine with a Metal view in each window.
class FisheyeMetal : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = SR_CreateHandle();
    ASSERT_NE(handle_, nullptr);
    ASSERT_EQ(SR_Init(handle_, SR_PF_I420, SR_RE_METAL), SR_OK);
    // The corrector borrows the render handle and does not own it; the fixture creates and
    // destroys it.
    c_ = std::make_unique<Corrector>(VIDEO_ENGINE_METAL, handle_);
    ASSERT_EQ(c_->fec.EnableFEC(), 0);
  }
  void TearDown() override {
    // The corrector goes first, because it still uses the render handle and holds the windows as
    // plain pointers. The handle is destroyed last.
    c_.reset();
    windows_.clear();
    views_.clear();
    SR_DestroyHandle(handle_);
  }
  // A host window holding a Metal view, as the sub-port's back end leaves it.
  platform::View* Window(int w, int h) {
    auto window = platform::View::Create({0, 0, static_cast<double>(w), static_cast<double>(h)});
    std::shared_ptr<MetalDisplayView> view;
    // The view is created and attached on the main queue, and Sync waits for it, so the window is
    // complete when it is returned.
    EXPECT_TRUE(platform::MainQueue::Shared()->Sync([&] {
      view = MetalDisplayView::Create({0, 0, static_cast<double>(w), static_cast<double>(h)}, 7, 2);
      window->AddSubview(view);
    }));
    // The caller gets a plain pointer; these lists keep window and view alive until TearDown.
    windows_.push_back(window);
    views_.push_back(view);
    return window.get();
  }
  // A solid I420 picture shown in a render sub-port.
  void Show(int sub, int w, int h) {
    // Y is 81, U 90 and V 240, which is red. For 64 by 48, U fills bytes 3072 to 3839 and V the
    // rest up to 4608.
    std::vector<uint8_t> frame(static_cast<size_t>(w) * h * 3 / 2, 81);
    std::fill(frame.begin() + w * h, frame.begin() + w * h * 5 / 4, 90);
    std::fill(frame.begin() + w * h * 5 / 4, frame.end(), 240);
    ASSERT_EQ(SR_UpdateFrameData(handle_, frame.data(), w, h, nullptr, nullptr, &sub), SR_OK);
    ASSERT_EQ(SR_Display(handle_, sub), SR_OK);
  }
  // Translates a sub-port number of the correction into the render library's own number, or -1 as
  // long as the view has not been added there.
  int RenderSub(int n) {
    tagFishEyeManager rec{};
    EXPECT_EQ(c_->fec.GetFishEyeManger(n, &rec), 0);
    return rec.nValidSubPort;
  }
  void* handle_ = nullptr;
  std::unique_ptr<Corrector> c_;
  std::vector<std::shared_ptr<platform::View>> windows_;
  std::vector<std::shared_ptr<MetalDisplayView>> views_;
};

TEST_F(FisheyeMetal, RequestsBeforeTheWindowAreAppliedAtTheWindow) {
  int n = 0;
  ASSERT_EQ(c_->fec.GetFECPort(2, 0x100, &n), 0);
  tagFECParam p{};
  p.nUpDateType = 1;
  p.fCycleLeft = 0.12f, p.fCycleRight = 0.9f, p.fCycleTop = 0.08f, p.fCycleBottom = 0.88f;
  ASSERT_EQ(c_->fec.SetFECParam(n, &p), 0);
  p.nUpDateType = 10;  // PTZ position and zoom, held beside the circle
  p.fPTZX = 0.45f, p.fPTZY = 0.55f, p.fZoom = 0.3f;
  ASSERT_EQ(c_->fec.SetFECParam(n, &p), 0);
  EXPECT_EQ(RenderSub(n), -1);
  // Binding the window adds the view to the render library and then applies both held requests to
  // it, the circle from the first and position and zoom from the second.
  ASSERT_EQ(c_->fec.SetFECWnd(n, Window(96, 96)), 0);
  const int sub = RenderSub(n);
  ASSERT_GE(sub, 0);
  EXPECT_EQ(c_->subs.configured, sub);
  EXPECT_EQ(c_->subs.record.bInited, 1u);
  EXPECT_EQ(c_->subs.effect, 3);
  tagSRFishParam fp{};
  ASSERT_EQ(SR_GetFishParam(handle_, sub, &fp), SR_OK);
  EXPECT_FLOAT_EQ(fp.fRXLeft, 0.12f);
  EXPECT_FLOAT_EQ(fp.fRYBottom, 0.88f);
  EXPECT_FLOAT_EQ(fp.fPTZX, 0.45f);
  EXPECT_FLOAT_EQ(fp.fPTZY, 0.55f);
  // The zoom of the request is the PTZ range of the render library.
  EXPECT_FLOAT_EQ(fp.fPTZRange, 0.3f);
  // Read from the render library from now on.
  tagFECParam back{};
  ASSERT_EQ(c_->fec.GetFECParam(n, &back), 0);
  EXPECT_FLOAT_EQ(back.fCycleTop, 0.08f);
  EXPECT_FLOAT_EQ(back.fPTZX, 0.45f);
  EXPECT_EQ(back.nPlaceAndCorrect, 0x102u);
  EXPECT_EQ(back.nUpDateType, 11u);
  // Only bit 8 is set, so the zoom still present in p is not sent. With the view added, the change
  // reaches the render library at once.
  p.nUpDateType = 8;
  p.fPTZX = 0.4f, p.fPTZY = 0.6f;
  ASSERT_EQ(c_->fec.SetFECParam(n, &p), 0);
  ASSERT_EQ(SR_GetFishParam(handle_, sub, &fp), SR_OK);
  EXPECT_FLOAT_EQ(fp.fPTZX, 0.4f);
  // A second window needs the first one cleared; the render sub-port of the first window
  // goes before the next one is added, so its number comes back.
  EXPECT_EQ(c_->fec.SetFECWnd(n, Window(32, 32)), FEC_E_HAS_WINDOW);
  ASSERT_EQ(c_->fec.SetFECWnd(n, nullptr), 0);
  // Rebinding the same sub-port: its back end stays, which is why one deletion is counted after
  // DelFECPort.
  ASSERT_EQ(c_->fec.SetFECWnd(n, Window(48, 48)), 0);
  EXPECT_EQ(RenderSub(n), sub);
  EXPECT_EQ(c_->fec.SetFECCurrentPTZPort(3), FEC_E_NO_PORT);  // not allocated
  EXPECT_EQ(c_->fec.GetFECCurrentPTZPort(false, 0.5f, 0.5f, nullptr), FEC_E_NULL);
  EXPECT_EQ(c_->fec.SetFECPTZOutLineShowMode(1), FEC_E_ARGUMENT);
  EXPECT_EQ(c_->fec.SetFECPTZOutLineShowMode(0), 0);
  EXPECT_EQ(c_->fec.DelFECPort(n), 0);
  EXPECT_EQ(c_->subs.destroyed, 1);
}

TEST_F(FisheyeMetal, ThreeDimensionalViewsHeldBeforeTheWindow) {
  int n = 0;
  ASSERT_EQ(c_->fec.GetFECPort(2, 0x500, &n), 0);
  float f[4] = {};
  tagPLAYQ7SRTransformParam t{f, 0};
  // Nothing has been requested yet, so the default view of the model is returned. The values are
  // written into the caller's array through the pointer in the record; index 0 is x, 1 is y and 3
  // the scale.
  ASSERT_EQ(c_->fec.GetFEC3DRotate(n, &t), 0);
  EXPECT_FLOAT_EQ(f[0], 4.71f);
  EXPECT_FLOAT_EQ(f[3], 3.0f);
  float change[4] = {0.1f, 0.2f, 0, 0.5f};
  tagPLAYQ7SRTransformParam rot{change, 42};
  ASSERT_EQ(c_->fec.SetFEC3DRotate(n, &rot), 0);
  float abs_values[4] = {1.0f, 0.5f, 0, 2.5f};
  tagPLAYQ7SRTransformParam abs_t{abs_values, 7};
  ASSERT_EQ(c_->fec.SetFEC3DRotateAbs(n, &abs_t), 0);  // held apart from the relative one
  float held[4] = {};
  tagPLAYQ7SRTransformParam got{held, 0};
  // While held, the relative request is returned as it was given: x is 0.1, not the default plus
  // the change, 4.81, and not the 1.0 of the absolute request. Its integer 42 comes back too.
  ASSERT_EQ(c_->fec.GetFEC3DRotate(n, &got), 0);
  EXPECT_FLOAT_EQ(held[0], 0.1f);
  EXPECT_FLOAT_EQ(held[1], 0.2f);
  EXPECT_FLOAT_EQ(held[3], 0.5f);
  EXPECT_EQ(got.nValue, 42);
  EXPECT_EQ(c_->fec.SetFEC3DRotate(n, nullptr), FEC_E_NULL);
  // The record can be valid while its array pointer is null; this is refused as well.
  tagPLAYQ7SRTransformParam no_values{nullptr, 0};
  EXPECT_EQ(c_->fec.GetFEC3DRotate(n, &no_values), FEC_E_NULL);
  EXPECT_EQ(c_->fec.SetFEC3DRotate(1, &rot), FEC_E_PORT_NUMBER);
  // Defaults of the other models.
  struct Case {
    int place, correct;
    float x, scale;
  };
  const Case cases[] = {{3, 0x600, 0.7853982f, 6.0f},
                        {2, 0x700, 1.5707963f, 1.0f},
                        {2, 0x800, 0, 3.0f},
                        {1, 0x900, 0, 2.0f}};
  for (const Case& k : cases) {
    // Lives beside the fixture's corrector for one pass only, so at most two of the four places
    // are in use. Its handle is unknown to the render library, which does not matter while the
    // requests are only held.
    Corrector other(VIDEO_ENGINE_METAL);
    ASSERT_EQ(other.fec.EnableFEC(), 0);
    int m = 0;
    ASSERT_EQ(other.fec.GetFECPort(k.place, k.correct, &m), 0);
    // Filled with 9 so that a written zero, the default x of 0x800 and 0x900, can be told from an
    // entry that was never touched.
    float v[4] = {9, 9, 9, 9};
    tagPLAYQ7SRTransformParam d{v, 0};
    ASSERT_EQ(other.fec.GetFEC3DRotate(m, &d), 0);
    EXPECT_FLOAT_EQ(v[0], k.x) << std::hex << k.correct;
    EXPECT_FLOAT_EQ(v[1], 9) << std::hex << k.correct;  // y untouched
    EXPECT_FLOAT_EQ(v[3], k.scale) << std::hex << k.correct;
  }
  // The Metal back end draws the three-dimensional models too: the window binding keeps the
  // sub-port, whose view now comes from the back end, the held absolute view's scale applied.
  ASSERT_EQ(c_->fec.SetFECWnd(n, Window(64, 64)), 0);
  int valid = -1;
  ASSERT_EQ(c_->fec.CheckFECPortValidation(n, &valid), 0);
  EXPECT_EQ(valid, 1);
  EXPECT_EQ(c_->subs.destroyed, 0);
  float kept[4] = {};
  tagPLAYQ7SRTransformParam after{kept, 0};
  ASSERT_EQ(c_->fec.GetFEC3DRotate(n, &after), 0);
  EXPECT_FLOAT_EQ(kept[3], 2.5f);
}

TEST(Fisheye, PrivateCircleFitting) {
  struct Case {
    float in[4];
    uint32_t w, h;
    float out[4];
  };
  // The new half height is 1 - 0.7 = 0.3 of the picture height, 324 rows. The same length as a
  // share of the width is 324 / 1920 = 0.16875, which keeps the circle round on a picture that is
  // wider than high.
  const float r = 0.3f * 1080 / 1920;
  // In the first row the centre 0.7 stays and the lower edge moves from 1.2 to 1, so the upper
  // edge follows to 0.4. The second row mirrors this: centre 0.3, edges 0 and 0.6.
  const Case cases[] = {
      // Centre 0.7, half height 0.5: the lower edge is cut at the picture.
      {{0.3f, 0.7f, 0.2f, 1.2f}, 1920, 1080, {0.5f - r, 0.5f + r, 0.4f, 1.0f}},
      // Centre 0.3, half height 0.5: the upper edge.
      {{0.3f, 0.7f, -0.2f, 0.8f}, 1920, 1080, {0.5f - r, 0.5f + r, 0.0f, 0.6f}},
      // Inside the picture: unchanged.
      {{0.1f, 0.9f, 0.1f, 0.9f}, 1920, 1080, {0.1f, 0.9f, 0.1f, 0.9f}},
  };
  for (const Case& k : cases) {
    float c[4];
    // The fitting changes its argument in place, so it works on a copy of the constant row.
    memcpy(c, k.in, sizeof c);
    CFishEyeCorrect::FitCircleToPanorama(c, k.w, k.h);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(c[i], k.out[i], 1e-6) << i;
  }
}

TEST_F(FisheyeMetal, PrivateCircleIsFittedIntoAFloorPanorama) {
  int n = 0;
  ASSERT_EQ(c_->fec.GetFECPort(2, 0x200, &n), 0);
  ASSERT_EQ(c_->fec.SetFECWnd(n, Window(128, 64)), 0);
  const int sub = RenderSub(n);
  ASSERT_GE(sub, 0);
  // Builds the private block: 16 bytes for left, right, top and bottom as floats, then 8 bytes for
  // width and height, 24 in all.
  auto block = [](float l, float r, float t, float b, uint32_t w, uint32_t h) {
    std::vector<uint8_t> out(kFecCircleBlockBytes);
    const float c[4] = {l, r, t, b};
    const uint32_t size[2] = {w, h};
    memcpy(out.data(), c, sizeof c);
    memcpy(out.data() + sizeof c, size, sizeof size);
    return out;
  };
  // Centre 0.58, half height 0.48: fitted to top 0.16, bottom 1, radius 0.42 * h / w.
  const auto good = block(0.3f, 0.7f, 0.1f, 1.06f, 1920, 1080);
  ASSERT_EQ(c_->fec.ProcessFECCircleCenterParam(good.data(), kFecCircleBlockBytes), 0);
  tagSRFishParam fp{};
  ASSERT_EQ(SR_GetFishParam(handle_, sub, &fp), SR_OK);
  // 0.42 * 1080 / 1920 is 0.23625, so the fitted circle runs from 0.26375 to 0.73625 across the
  // picture.
  const float r = 0.42f * 1080 / 1920;
  EXPECT_NEAR(fp.fRYTop, 0.16f, 1e-5);
  EXPECT_NEAR(fp.fRYBottom, 1.0f, 1e-6);
  EXPECT_NEAR(fp.fRXLeft, 0.5f - r, 1e-5);
  EXPECT_NEAR(fp.fRXRight, 0.5f + r, 1e-5);
  // The fitted circle of top 0.2, bottom 1.2 (top 0.4, bottom 1) is off centre for the render
  // library, which refuses it: its code comes back and the circle stays.
  const auto far = block(0.3f, 0.7f, 0.2f, 1.2f, 1920, 1080);
  EXPECT_EQ(c_->fec.ProcessFECCircleCenterParam(far.data(), 24), kParameter);
  // Refused blocks leave that circle in place: short ones (never read), no width, no circle.
  const auto other = block(0.1f, 0.9f, 0.1f, 0.9f, 1920, 1080);
  for (uint32_t len = 1; len < kFecCircleBlockBytes; ++len) {
    // The copy is exactly as long as the length passed, so reading a full block would run past the
    // end of the buffer and a memory checker would notice.
    std::vector<uint8_t> exact(other.begin(), other.begin() + len);
    EXPECT_EQ(c_->fec.ProcessFECCircleCenterParam(exact.data(), len), kParameter) << len;
  }
  // An empty or missing block gives FEC_E_ARGUMENT, whereas one that is merely too short gives the
  // parameter error.
  EXPECT_EQ(c_->fec.ProcessFECCircleCenterParam(other.data(), 0), FEC_E_ARGUMENT);
  EXPECT_EQ(c_->fec.ProcessFECCircleCenterParam(nullptr, 24), FEC_E_ARGUMENT);
  const auto no_width = block(0.1f, 0.9f, 0.1f, 0.9f, 0, 1080);
  EXPECT_EQ(c_->fec.ProcessFECCircleCenterParam(no_width.data(), 24), kParameter);
  // The top lies below the bottom, so the size is usable but the circle is not, and the answer is
  // a different code from the zero width above.
  const auto upside = block(0.1f, 0.9f, 0.9f, 0.1f, 1920, 1080);
  EXPECT_EQ(c_->fec.ProcessFECCircleCenterParam(upside.data(), 24), FEC_E_CIRCLE);
  const auto nan = block(NAN, 0.9f, 0.1f, 0.9f, 1920, 1080);
  EXPECT_EQ(c_->fec.ProcessFECCircleCenterParam(nan.data(), 24), FEC_E_CIRCLE);
  // Still the circle of the first block: none of the refused ones changed the render library's
  // state.
  ASSERT_EQ(SR_GetFishParam(handle_, sub, &fp), SR_OK);
  EXPECT_NEAR(fp.fRYTop, 0.16f, 1e-5);
  // A circle that fits is passed on unchanged; the angle is set in degrees.
  ASSERT_EQ(c_->fec.ProcessFECCircleCenterParam(other.data(), 24), 0);
  ASSERT_EQ(SR_GetFishParam(handle_, sub, &fp), SR_OK);
  EXPECT_FLOAT_EQ(fp.fRYTop, 0.1f);
  EXPECT_FLOAT_EQ(fp.fRXLeft, 0.1f);
  tagFECParam p{};
  p.nUpDateType = 4;
  p.fWideScanOffset = 45;
  ASSERT_EQ(c_->fec.SetFECParam(n, &p), 0);
  ASSERT_EQ(SR_GetFishParam(handle_, sub, &fp), SR_OK);
  EXPECT_NEAR(fp.fWideScanAngle, 0.785398f, 1e-5);
  tagFECParam back{};
  ASSERT_EQ(c_->fec.GetFECParam(n, &back), 0);
  // 5 is 1 + 4: this view takes a circle and a panorama angle, but no PTZ position or zoom.
  EXPECT_EQ(back.nUpDateType, 5u);
  EXPECT_NEAR(back.fWideScanOffset, 45, 1e-3);
  // Not three-dimensional, not an arc sphere.
  float f[4] = {};
  tagPLAYQ7SRTransformParam t{f, 0};
  EXPECT_EQ(c_->fec.SetFEC3DRotate(n, &t), FEC_E_ARGUMENT);
  EXPECT_EQ(c_->fec.GetFEC3DRotate(n, &t), FEC_E_ARGUMENT);
  EXPECT_EQ(c_->fec.SetFECAnimation(n, 1, 1, 1), kSupport);
  EXPECT_EQ(c_->fec.DisableFEC(), 0);
  EXPECT_EQ(c_->fec.ProcessFECCircleCenterParam(other.data(), 24), FEC_E_NOT_ENABLED);
}

TEST_F(FisheyeMetal, CaptureOfASubPortAsBmp) {
  int n = 0;
  ASSERT_EQ(c_->fec.GetFECPort(0, 0x100, &n), 0);
  uint32_t size = 0;
  // The sub-port is allocated, but without a window it has no render sub-port, and the size query
  // answers with a port error. The capture itself fails earlier, on the missing back end.
  EXPECT_EQ(c_->fec.GetFECCapPicSize(n, &size, 0, 0), FEC_E_PORT_NUMBER);  // not added yet
  std::vector<uint8_t> buf(64);
  EXPECT_EQ(c_->fec.GetFECCapPic(n, 1, buf.data(), 64, 0, 0), FEC_E_NULL);  // no back end yet
  ASSERT_EQ(c_->fec.SetFECWnd(n, Window(64, 48)), 0);
  const int sub = RenderSub(n);
  ASSERT_GE(sub, 0);
  Show(sub, 64, 48);
  ASSERT_EQ(c_->fec.GetFECCapPicSize(n, &size, 0, 0), 0);
  int w = 0, h = 0, bytes = 0;
  ASSERT_EQ(SR_GetCaptureSize(handle_, sub, &w, &h, &bytes), SR_OK);
  ASSERT_GT(bytes, 0);
  // The size to allocate is the raw capture plus 54 bytes of BMP headers, 14 for the file and 40
  // for the picture. The file written below holds three bytes a pixel.
  EXPECT_EQ(size, static_cast<uint32_t>(bytes) + 54);
  EXPECT_EQ(c_->fec.GetFECCapPicSize(n, nullptr, 0, 0), FEC_E_NULL);
  // The filler shows whether a refused call wrote anything: one byte too few must leave the first
  // byte at 0xEE.
  buf.assign(size, 0xEE);
  EXPECT_EQ(c_->fec.GetFECCapPic(n, 2, buf.data(), size, 0, 0), kSupport);
  EXPECT_EQ(c_->fec.GetFECCapPic(n, 1, nullptr, size, 0, 0), kParameter);
  EXPECT_EQ(c_->fec.GetFECCapPic(n, 1, buf.data(), size - 1, 0, 0), kTooSmall);
  EXPECT_EQ(buf[0], 0xEE);  // nothing written
  ASSERT_EQ(c_->fec.GetFECCapPic(n, 1, buf.data(), size, 0, 0), 0);
  // Puts four bytes together, lowest first. The top byte is made unsigned before the shift,
  // because a negative number such as the height has its highest bit set, which would not fit a
  // signed shift.
  auto le32 = [&](size_t at) {
    return static_cast<int32_t>(buf[at] | buf[at + 1] << 8 | buf[at + 2] << 16 |
                                static_cast<uint32_t>(buf[at + 3]) << 24);
  };
  EXPECT_EQ(buf[0], 'B');
  EXPECT_EQ(buf[1], 'M');
  EXPECT_EQ(le32(2), 54 + w * h * 3);
  EXPECT_EQ(le32(10), 54);
  EXPECT_EQ(le32(14), 40);
  EXPECT_EQ(le32(18), w);
  EXPECT_EQ(le32(22), -h);  // Metal rows run top-down
  EXPECT_EQ(buf[26], 1);
  EXPECT_EQ(buf[28], 24);
  EXPECT_EQ(le32(30), 0);
  // The picture is red (Y 81, U 90, V 240); its middle pixel keeps the channel order of the
  // capture (Metal: bytes 0, 1, 2 of each BGRA pixel).
  const size_t mid = 54 + (static_cast<size_t>(h / 2) * w + w / 2) * 3;
  // A margin of 8 allows for rounding in the colour conversion; the first two channels must be
  // near 0 and the third near 255.
  EXPECT_LE(buf[mid + 0], 8);
  EXPECT_LE(buf[mid + 1], 8);
  EXPECT_GE(buf[mid + 2], 247);
}

// OpenGL ES: sub-ports are added to the render library at once, so three-dimensional views
// are changed directly on a current GLES 2 context.
class FisheyeGles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    context_ = platform::GlContext::Create(platform::GlContext::Api::kGles2, nullptr, &error);
    ASSERT_NE(context_, nullptr) << error;
    // The context has to be current before the render library is set up for OpenGL ES, as GL calls
    // act on the current context of the thread.
    ASSERT_TRUE(context_->MakeCurrent());
    handle_ = SR_CreateHandle();
    ASSERT_EQ(SR_Init(handle_, SR_PF_I420, SR_RE_OPENGLES), SR_OK);
    c_ = std::make_unique<Corrector>(VIDEO_ENGINE_GLES, handle_);
    ASSERT_EQ(c_->fec.EnableFEC(), 0);
  }
  void TearDown() override {
    // Reverse order of SetUp: the corrector uses the handle, and the handle's GL objects need the
    // context, which therefore goes last.
    c_.reset();
    SR_DestroyHandle(handle_);
    context_.reset();
  }
  // Allocates a sub-port and remembers its render number in sub_, which View reads. The record
  // must already be initialised, without a window, unlike on Metal.
  int Port(int place, int correct) {
    int n = 0;
    EXPECT_EQ(c_->fec.GetFECPort(place, correct, &n), 0);
    tagFishEyeManager rec{};
    EXPECT_EQ(c_->fec.GetFishEyeManger(n, &rec), 0);
    EXPECT_EQ(rec.bInited, 1u);
    sub_ = rec.nValidSubPort;
    return n;
  }
  float View(tagSRViewType v) {
    float value = 0;
    EXPECT_EQ(SR_GetViewParam(handle_, sub_, v, &value), SR_OK);
    return value;
  }
  std::unique_ptr<platform::GlContext> context_;
  void* handle_ = nullptr;
  int sub_ = -1;
  std::unique_ptr<Corrector> c_;
};

TEST_F(FisheyeGles, RelativeAndAbsoluteViewsOfACylinder) {
  const int n = Port(3, 0x600);
  ASSERT_GE(sub_, 0);
  // The starting view is read from the render library, so the checks test the change and do not
  // depend on its defaults.
  const float x0 = View(SR_VT_PITCH), y0 = View(SR_VT_YAW), s0 = View(SR_VT_ZOOM);
  // Indexes 0, 1 and 3 are added to pitch, yaw and zoom. The 99 at index 2 shows up in none of
  // them.
  float change[4] = {0.25f, -0.5f, 99, 1.5f};
  tagPLAYQ7SRTransformParam t{change, 0};
  ASSERT_EQ(c_->fec.SetFEC3DRotate(n, &t), 0);
  EXPECT_NEAR(View(SR_VT_PITCH), x0 + 0.25f, 1e-5);
  EXPECT_NEAR(View(SR_VT_YAW), y0 - 0.5f, 1e-5);
  EXPECT_NEAR(View(SR_VT_ZOOM), s0 + 1.5f, 1e-5);
  float got[4] = {};
  tagPLAYQ7SRTransformParam g{got, 0};
  ASSERT_EQ(c_->fec.GetFEC3DRotate(n, &g), 0);
  EXPECT_NEAR(got[0], x0 + 0.25f, 1e-5);
  EXPECT_NEAR(got[1], y0 - 0.5f, 1e-5);
  EXPECT_NEAR(got[3], s0 + 1.5f, 1e-5);
  // A cylinder's scale never goes below zero: refused, nothing written.
  float shrink[4] = {0, 0, 0, -(s0 + 1.5f) - 0.01f};
  tagPLAYQ7SRTransformParam bad{shrink, 0};
  EXPECT_EQ(c_->fec.SetFEC3DRotate(n, &bad), kParameter);
  EXPECT_NEAR(View(SR_VT_ZOOM), s0 + 1.5f, 1e-5);
  float absolute[4] = {1.0f, 0.75f, 0, 2.0f};
  tagPLAYQ7SRTransformParam a{absolute, 0};
  // Replaces the view and adds nothing to it: the zoom becomes 2.0 whatever it was before.
  ASSERT_EQ(c_->fec.SetFEC3DRotateAbs(n, &a), 0);
  EXPECT_FLOAT_EQ(View(SR_VT_PITCH), 1.0f);
  EXPECT_FLOAT_EQ(View(SR_VT_YAW), 0.75f);
  EXPECT_FLOAT_EQ(View(SR_VT_ZOOM), 2.0f);
  // Only the scale is changed from the accepted request, so the refusal is due to it.
  absolute[3] = -1;
  EXPECT_EQ(c_->fec.SetFEC3DRotateAbs(n, &a), kParameter);
  EXPECT_EQ(c_->fec.SetFECAnimation(n, 1, 1, 1), kSupport);  // not an arc sphere
}

TEST_F(FisheyeGles, SplitCylinderMovesWithoutScale) {
  const int n = Port(2, 0x800);
  ASSERT_GE(sub_, 0);
  const float x0 = View(SR_VT_PITCH), y0 = View(SR_VT_YAW);
  struct Case {
    float dy;
    int want;
  };
  // A yaw step of a full 1 is refused in either direction and 0.5 is accepted. The scale of 7 in
  // each request does not make the accepted one fail.
  for (const Case& k : {Case{1.0f, kParameter}, Case{-1.0f, kParameter}, Case{0.5f, 0}}) {
    float change[4] = {0, k.dy, 0, 7};
    tagPLAYQ7SRTransformParam t{change, 0};
    EXPECT_EQ(c_->fec.SetFEC3DRotate(n, &t), k.want) << k.dy;
  }
  // Only the accepted step of 0.5 is found in the view.
  EXPECT_NEAR(View(SR_VT_YAW), y0 + 0.5f, 1e-5);
  EXPECT_NEAR(View(SR_VT_PITCH), x0, 1e-5);
}

TEST_F(FisheyeGles, WindowBindingGivesTheBackEndItsRenderSubPort) {
  const int n = Port(2, 0x300);
  ASSERT_GE(sub_, 0);
  auto window = platform::View::Create({0, 0, 64, 64});
  ASSERT_EQ(c_->fec.SetFECWnd(n, window.get()), 0);
  EXPECT_EQ(c_->subs.window, window.get());
  EXPECT_EQ(c_->subs.effect, 7);
  // The render sub-port existed before the window, so the back end gets the number that Port
  // already saw, and its record names the window too.
  EXPECT_EQ(c_->subs.configured, sub_);
  EXPECT_EQ(c_->subs.record.nValidSubPort, sub_);
  EXPECT_EQ(c_->subs.record.hWnd, window.get());
  int need = 0;
  ASSERT_EQ(c_->fec.GetNeedDisplay(n, &need), 0);
  EXPECT_EQ(need, 1);
  // The back end has no drawing context: no capture.
  std::vector<uint8_t> buf(64);
  EXPECT_EQ(c_->fec.GetFECCapPic(n, 1, buf.data(), 64, 0, 0), kOrder);
  ASSERT_EQ(c_->fec.SetFECWnd(n, nullptr), 0);
  ASSERT_EQ(c_->fec.GetNeedDisplay(n, &need), 0);
  EXPECT_EQ(need, 0);
  EXPECT_EQ(c_->subs.made, 1);  // the same back end, detached
  // Binding again after detaching needs no new back end; the one from the first window is used.
  ASSERT_EQ(c_->fec.SetFECWnd(n, window.get()), 0);
  EXPECT_EQ(c_->subs.made, 1);
}

TEST_F(FisheyeGles, ArcSphereAnimationArguments) {
  const int n = Port(1, 0x900);
  ASSERT_GE(sub_, 0);
  EXPECT_EQ(c_->fec.SetFECAnimation(n, 1, -1, 5), FEC_E_ARGUMENT);
  EXPECT_EQ(c_->fec.SetFECAnimation(n, 1, 5, -1), FEC_E_ARGUMENT);
  // 9 is out of range, so the number is refused although the animation values are valid.
  EXPECT_EQ(c_->fec.SetFECAnimation(9, 1, 1, 1), FEC_E_PORT_NUMBER);
  // The render library's own answer comes back mapped.
  const int sr = SR_SetAnimation(handle_, sub_, 1, 1, 10);
  EXPECT_EQ(c_->fec.SetFECAnimation(n, 1, 1, 10), DisplaySRStatus(sr));
}

}  // namespace
