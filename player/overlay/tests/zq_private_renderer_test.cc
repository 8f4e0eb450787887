// The private-data renderer's switches, kept records, per-frame order and callbacks, with its
// drawing checked against the recording render-library double.
#include "zq_private_renderer.h"

#include <gtest/gtest.h>
#include <string.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "frame_node.h"
#include "sr_recorder.h"

namespace {

using overlay_test::Call;
using overlay_test::Recorder;

// Drives CZQ_PRIVATE_RENDERER frame by frame and compares what it draws and calls back with exact
// numbers. Private records reach it in two ways: attached to a frame node passed to
// DoDisplayCallBack, or out of band through UpdatePrivateData, after which later frames draw the
// kept data. Drawing ends up in the recorder's call list, while the callbacks write text lines
// into the fixture's event list through a global pointer, so content and order can both be
// compared. The rotation helpers are static and are tested without the fixture.
constexpr int kBadArg = static_cast<int>(0x80000008);
constexpr int kOrder = static_cast<int>(0x80000005);
// An opaque non-null value; the tests pass it on and do not dereference it.
void* const kHandle = reinterpret_cast<void*>(0x77);

// The zeroed record means a test sets just the flags and fields it is about; counts, masks and
// pointers it leaves alone are 0. The caller owns the record and must keep it alive while a frame
// node points to it.
std::unique_ptr<_INTEL_INFO> Record() {
  std::unique_ptr<_INTEL_INFO> r(new _INTEL_INFO);
  memset(r.get(), 0, sizeof(_INTEL_INFO));
  return r;
}

// A 640 x 480 picture stamped 1000. Expected placements in picture pixels and the time reported
// with addition data come from these values, so changing them changes the expectations below.
struct Frame {
  explicit Frame(_INTEL_INFO* info = nullptr) {
    node.stRenderPara.nWidth = 640;
    node.stRenderPara.nHeight = 480;
    node.stRenderPara.nTimeStamp = 1000;
    if (info != nullptr) {
      // The node borrows the record, and the length is that of the whole structure. Without a
      // record the node keeps its value-initialised fields.
      node.pExtra = reinterpret_cast<uint8_t*>(info);
      node.nExtraLength = sizeof(_INTEL_INFO);
    }
  }
  DATA_NODE node{};
};

// The callbacks are plain functions and cannot capture the fixture, so they find its event list
// here. It is set for the duration of one test; a callback outside that time would dereference
// null.
std::vector<std::string>* g_events = nullptr;
// Puts the registered number and user string into the event, so "draw 5 u" shows that both came
// back unchanged. The user pointer must be a terminated string.
void DrawCb(void*, void*, void* user, int value) {
  g_events->push_back("draw " + std::to_string(value) + " " + static_cast<const char*>(user));
}
// Null except in the test that collects frame information; IvsCb then skips the copy.
std::vector<_MP_FRAME_INFO_>* g_ivs_frames = nullptr;
void IvsCb(void* first, void*, const _MP_FRAME_INFO_* frame, void* user, int a, int b) {
  g_events->push_back(std::string("ivs ") + static_cast<const char*>(user));
  // The registered user pointer is expected twice, as the first argument and again as the fourth.
  EXPECT_EQ(first, user);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
  // Copied by value, so the test can look at the fields after the callback has returned; the
  // private-data pointer inside still refers to the test's own record.
  if (g_ivs_frames != nullptr && frame != nullptr) g_ivs_frames->push_back(*frame);
}
void AdditionCb(void*, MP_ADDITION_DATA* data, void*, int) {
  g_events->push_back("addition " + std::to_string(data->nDataLength) + " " +
                      std::to_string(data->nFrameTime));
}

class Renderer : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so switches, kept records and events do not
  // carry over from one test to the next.
  void SetUp() override { g_events = &events_; }
  void TearDown() override { g_events = nullptr; }
  // The frame lives only for this call, so whatever a later Show draws without a record must come
  // from data the renderer kept. The rotation of -1 goes with the unrotated coordinates expected
  // in these tests.
  int Show(_INTEL_INFO* info = nullptr, int width = 200, int height = 100, int rotation = -1) {
    Frame f(info);
    return r_.DoDisplayCallBack(nullptr, &f.node, kHandle, 1, width, height, rotation);
  }
  // Declared before the renderer, so the recorder is constructed first and destroyed last, and is
  // there for the renderer's whole life.
  Recorder rec_;
  CZQ_PRIVATE_RENDERER r_{0, nullptr};
  std::vector<std::string> events_;
};

TEST_F(Renderer, SwitchesAndTheirStatus) {
  int on = -1;
  struct Case {
    // A kind with a switch answers 0 and its starting state; of these, 0x10 alone starts switched
    // on. The others are refused.
    uint32_t kind;
    int answer, on;
  } cases[] = {{0x01, kBadArg, -1}, {0x02, kBadArg, -1}, {0x04, kBadArg, -1}, {0x08, 0, 0},
               {0x10, 0, 1},        {0x20, 0, 0},        {0x40, 0, 0},        {0x80, kBadArg, -1}};
  for (const Case& c : cases) {
    // Reset on each turn, so that a refused kind is also shown to leave the output unwritten.
    on = -1;
    EXPECT_EQ(r_.GetStatus(c.kind, &on), c.answer) << c.kind;
    EXPECT_EQ(on, c.on) << c.kind;
  }
  // A part cannot be switched on while its kind is off. The same call succeeds further down, once
  // kind 0x20 is on.
  EXPECT_EQ(r_.RenderPrivateDataEx(0x20, 0x1, 1), kOrder);
  EXPECT_EQ(r_.RenderPrivateDataEx(0x20, 0x1, 0), 0);  // switching off is always taken
  // One call takes a mask of several kinds: 0x28 is 0x20 and 0x08 together, and the extra bit
  // 0x100 does not make it fail.
  EXPECT_EQ(r_.RenderPrivateData(0x28 | 0x100, 1), 0);
  EXPECT_EQ(r_.GetStatus(0x20, &on), 0);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(r_.GetStatus(0x08, &on), 0);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(r_.RenderPrivateDataEx(0x20, 0x1, 1), 0);
  // Kind 0x20 is on here, so the refusal is about the part 0x8 and not about the order of calls.
  EXPECT_EQ(r_.RenderPrivateDataEx(0x20, 0x8, 0), kBadArg);
  // Kind 0x10 starts on, so its part is accepted without switching the kind on first; after the
  // kind goes off, the next part is refused with kOrder.
  EXPECT_EQ(r_.RenderPrivateDataEx(0x10, 0x10, 1), 0);
  EXPECT_EQ(r_.RenderPrivateData(0x10, 0), 0);
  EXPECT_EQ(r_.RenderPrivateDataEx(0x10, 0x1, 1), kOrder);
  EXPECT_EQ(r_.GetStatus(0x10, nullptr), kBadArg);
}

TEST_F(Renderer, AFrameWithoutARecordStillDrawsKeptPosAndCallsBack) {
  auto rec = Record();
  rec->flags = INTEL_POS;
  rec->pos.count = 1;
  rec->pos.ref_width = 704;
  rec->pos.ref_height = 576;
  // Left, top, width and height in percent: the right edge is 10 + 40 = 50 and the bottom 10 + 30
  // = 40, which gives the corners 0.1, 0.1 to 0.5, 0.4 below.
  rec->pos.box[0] = 10, rec->pos.box[1] = 10, rec->pos.box[2] = 40, rec->pos.box[3] = 30;
  rec->pos.font_width = 11;
  rec->pos.font_height = 20;
  // The position is relative to the 704 x 576 reference: 352 / 704 and 288 / 576 both give 0.5.
  rec->pos.items[0] = INTEL_POS_ITEM{352, 288, 3, 0, "abc"};
  ASSERT_EQ(r_.UpdatePrivateData(reinterpret_cast<uint8_t*>(rec.get()), sizeof(_INTEL_INFO), 9), 0);
  // The record was handed over before this call and is still drawn, so keeping it does not wait
  // for the switch.
  r_.RenderPrivateData(PRIV_KIND_POS, 1);
  char user[] = "u";
  r_.RegisterDrawCB(DrawCb, user, 5);
  r_.RegisterIVSDrawCB(IvsCb, user);
  ASSERT_EQ(Show(nullptr, 200, 100), 0);
  // The filled box comes first and the text second, so the text lies on top of its background.
  ASSERT_EQ(rec_.calls.size(), 2u);
  const Call& box = rec_.calls[0];
  EXPECT_EQ(box.kind, Call::kLines);
  EXPECT_TRUE(box.closed);
  EXPECT_TRUE(box.fill);
  EXPECT_EQ(box.width, 1);
  ASSERT_EQ(box.points.size(), 4u);
  const float expected[4][2] = {{0.1f, 0.1f}, {0.5f, 0.1f}, {0.5f, 0.4f}, {0.1f, 0.4f}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_FLOAT_EQ(box.points[i].fX, expected[i][0]) << i;
    EXPECT_FLOAT_EQ(box.points[i].fY, expected[i][1]) << i;
  }
  EXPECT_FLOAT_EQ(box.color.fR, 1.0f);
  EXPECT_FLOAT_EQ(box.color.fA, 0.6f);
  const Call& line = rec_.calls[1];
  EXPECT_EQ(line.kind, Call::kFont);
  EXPECT_EQ(line.text, (std::vector<uint32_t>{'a', 'b', 'c'}));
  EXPECT_FLOAT_EQ(line.at.fX, 0.5f);
  EXPECT_FLOAT_EQ(line.at.fY, 0.5f);
  // Integer division: 4400 / 704 = 6.25 gives 6. The height below is 1800 / 576 = 3.125, cut to 3.
  EXPECT_EQ(line.glyph_width, 11 * 200 * 2 / 704);
  EXPECT_EQ(line.glyph_height, static_cast<int>(20 * 0.9 * 100 / 576));
  EXPECT_FLOAT_EQ(line.color.fR, 255.0f);
  // Both callbacks run once per frame, the draw callback before the IVS one, although this frame
  // carried no record.
  EXPECT_EQ(events_, (std::vector<std::string>{"draw 5 u", "ivs u"}));
  EXPECT_EQ(Show(nullptr), 0);
  EXPECT_EQ(rec_.calls.size(), 4u);  // kept: drawn again
  EXPECT_EQ(r_.DoDisplayCallBack(nullptr, nullptr, kHandle, 1, 200, 100, -1), kBadArg);
}

TEST_F(Renderer, AFrameWithEnhancementParametersGetsNoOverlayAndNoCallback) {
  char user[] = "x";
  r_.RegisterDrawCB(DrawCb, user, 1);
  r_.RenderPrivateData(PRIV_KIND_POS, 1);
  Frame f;
  VIDEO_DIS_VISTREL(f.node.stRenderPara) = VIDEO_DIS_VISTREL_MARK;
  // The marked frame still answers 0; being left without callbacks is not an error.
  ASSERT_EQ(r_.DoDisplayCallBack(nullptr, &f.node, kHandle, 1, 200, 100, -1), 0);
  EXPECT_TRUE(events_.empty());
  // The mark counts for its own frame only: the next plain frame brings the callback back without
  // registering again.
  ASSERT_EQ(Show(), 0);
  EXPECT_EQ(events_.size(), 1u);
}

TEST_F(Renderer, AnIvsDrawCallbackTakesOverUntilEnabled) {
  EXPECT_TRUE(r_.ivs_drawing());
  char user[] = "v";
  r_.RegisterIVSDrawCB(IvsCb, user);
  EXPECT_FALSE(r_.ivs_drawing());
  // Enabling brings the renderer's own drawing back although the callback is still registered.
  r_.EnableIVS();
  EXPECT_TRUE(r_.ivs_drawing());
  r_.DisableIVS();
  // Removing the callback restores the renderer's own drawing even after an explicit DisableIVS.
  r_.RegisterIVSDrawCB(nullptr, nullptr);
  EXPECT_TRUE(r_.ivs_drawing());
}

TEST_F(Renderer, FrameCountsAreCappedForTheIvsCallbackAndAdditionDataIsReported) {
  auto rec = Record();
  rec->flags = INTEL_RULE_A | INTEL_IVS_DATA | INTEL_ADDITION;
  rec->rule_a[0].count = 20;
  rec->ivs_data.count = 30;
  rec->addition.length = 7;
  char user[] = "w";
  r_.RegisterIVSDrawCB(IvsCb, user);
  r_.RegisterAdditionDataCB(0x801, AdditionCb, nullptr);
  ASSERT_EQ(Show(rec.get()), 0);
  // The cap is written into the caller's record: 20 and 30 both become 8. Records given out of
  // band have a higher limit for rules, 64.
  EXPECT_EQ(rec->rule_a[0].count, 8u);
  EXPECT_EQ(rec->ivs_data.count, 8);
  // Rules and IVS data in one record give a single IVS event, followed by the addition data with
  // its length 7 and the frame's stamp 1000.
  EXPECT_EQ(events_, (std::vector<std::string>{"ivs w", "addition 7 1000"}));
}

// The IVS-draw callback learns the picture it draws over: its format word, length, number, time,
// interval, size and rate, and the kind 2 with the picture's private record when it has one.
TEST_F(Renderer, TheIvsCallbackGetsThePicturesFrameInformation) {
  auto rec = Record();
  rec->flags = INTEL_RULE_A;
  rec->rule_a[0].count = 3;
  const struct {
    const char* name;
    _INTEL_INFO* info;
    uint32_t kind, length, number, stamp, width, height;
    float rate;
    // 1000 divided by the rate, cut to whole milliseconds: 25 gives 40 and 30 gives 33. A rate of
    // 0 or NaN falls back to 40.
    uint32_t interval;  // ms
  } cases[] = {
      {"software picture with a record", rec.get(), 3, 153600, 7, 1000, 320, 240, 25.0f, 40},
      {"hardware picture without", nullptr, 5, 4096, 8, 1033, 64, 32, 30.0f, 33},
      {"no frame rate", nullptr, 3, 77, 9, 1066, 16, 16, 0.0f, 40},
      {"a rate that is not a number", nullptr, 3, 77, 10, 1106, 16, 16, std::nanf(""), 40},
  };
  std::vector<_MP_FRAME_INFO_> frames;
  g_ivs_frames = &frames;
  char user[] = "v";
  r_.RegisterIVSDrawCB(IvsCb, user);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied per case, so a size of 1 proves exactly one callback for this picture.
    frames.clear();
    DATA_NODE node = overlay_test::FrameNode(c.info, c.width, c.height, c.stamp, c.rate);
    node.nDataLength = c.length;
    node.stRenderPara.nDataKind = c.kind;
    node.stRenderPara.nFrameNum = c.number;
    ASSERT_EQ(r_.DoDisplayCallBack(nullptr, &node, kHandle, 1, 200, 100, -1), 0);
    ASSERT_EQ(frames.size(), 1u);
    const _MP_FRAME_INFO_& f = frames[0];
    EXPECT_EQ(f.nKind, c.kind);
    EXPECT_EQ(f.nDataLength, c.length);
    EXPECT_EQ(f.nFrameNum, c.number);
    EXPECT_EQ(f.nTimeStamp, c.stamp);
    EXPECT_EQ(f.nFrameInterval, c.interval);
    EXPECT_EQ(f.nWidth, c.width);
    EXPECT_EQ(f.nHeight, c.height);
    // NaN compares unequal even to itself, so the rate is not compared in that case.
    if (!std::isnan(c.rate)) EXPECT_FLOAT_EQ(f.fFrameRate, c.rate);
    EXPECT_EQ(f.nPrivateKind, 2u);
    // The very address given with the node is expected, not a copy; without a record it is null
    // with length 0, while the kind stays 2.
    EXPECT_EQ(f.pPrivateData, reinterpret_cast<uint8_t*>(c.info));
    EXPECT_EQ(f.nPrivateLength, c.info != nullptr ? sizeof(_INTEL_INFO) : 0u);
  }
  // The vector is local to this test, so the global must not outlive it.
  g_ivs_frames = nullptr;
}

TEST_F(Renderer, TextFitting) {
  // MOB_DrawFont takes no target size; this display call supplies the 100 x 100 on which the room
  // in the cases is based.
  ASSERT_EQ(Show(nullptr, 100, 100), 0);
  struct Case {
    float left;
    std::string text;
    int width;
    int drawn;
  } cases[] = {
      {0.5f, "0123456789", 8, 7},  // room 50 < 9 x 10: 50 / 9 + 2
      {0.9f, "0123456789", 8, 6},  // 10 / 9 + 2 = 3, raised to 6
      {0.0f, "0123456789", 8, 8},  // fits
      {0.5f, "x", 4, 6},           // one character keeps its width, at least 6
      {0.5f, "x", 20, 20},
  };
  for (const Case& c : cases) {
    rec_.calls.clear();
    // The left edge is the third member of this rectangle, not the first.
    tagVRRectF r{0, 0, c.left, 0};
    tagVRColor col{1, 1, 1, 1};
    ASSERT_EQ(r_.MOB_DrawFont(&r, c.text.c_str(), c.width, 10, &col, 0), 0) << c.text;
    ASSERT_EQ(rec_.calls.size(), 1u);
    EXPECT_EQ(rec_.calls[0].glyph_width, c.drawn) << c.left << " " << c.text;
    EXPECT_FLOAT_EQ(r_.private_ratio(), 1.0f);
  }
  tagVRRectF r{0, 0, 0, 0};
  // Null text counts as nothing to draw and answers 0, even with a null colour.
  EXPECT_EQ(r_.MOB_DrawFont(&r, nullptr, 8, 8, nullptr, 0), 0);
}

TEST_F(Renderer, PictureIsCutTo2MiBAndDrawnAtItsOwnSize) {
  // 3 MiB is exactly 1024 x 768 x 4 = 3145728 bytes, so the picture is complete until the cut to 2
  // MiB leaves it short.
  std::vector<uint8_t> big(3u << 20, 0x5A);
  auto rec = Record();
  rec->flags = INTEL_PICTURE;
  rec->picture.picture = big.data();
  rec->picture.length = static_cast<uint32_t>(big.size());
  rec->picture.width = 1024, rec->picture.height = 768, rec->picture.format = 5;
  ASSERT_EQ(r_.UpdatePrivateData(reinterpret_cast<uint8_t*>(rec.get()), sizeof(_INTEL_INFO), 1), 0);
  // The cut is also written back into the caller's record.
  EXPECT_EQ(rec->picture.length, 0x200000u);
  EXPECT_EQ(r_.kept_picture_length(), 0x200000u);
  r_.RenderPrivateData(PRIV_KIND_PICTURE, 1);
  ASSERT_EQ(Show(), 0);
  EXPECT_TRUE(rec_.calls.empty());  // 1024 x 768 x 4 bytes are not all there
  // A small picture: drawn with its own size into its placement.
  std::vector<uint8_t> small(4 * 2 * 4, 0x11);
  // The second update replaces the kept picture; 4 x 2 pixels of 4 bytes are 32 bytes, so this one
  // is complete and gets drawn.
  rec->picture.picture = small.data();
  rec->picture.length = static_cast<uint32_t>(small.size());
  rec->picture.width = 4, rec->picture.height = 2;
  rec->picture.left_pct = 10, rec->picture.top_pct = 20;
  rec->picture.width_pct = 3, rec->picture.height_pct = 2;
  ASSERT_EQ(r_.UpdatePrivateData(reinterpret_cast<uint8_t*>(rec.get()), sizeof(_INTEL_INFO), 2), 0);
  ASSERT_EQ(Show(), 0);
  ASSERT_EQ(rec_.calls.size(), 1u);
  const Call& k = rec_.calls[0];
  EXPECT_EQ(k.kind, Call::kImage);
  EXPECT_EQ(k.image_width, 4);
  EXPECT_EQ(k.image_height, 2);
  EXPECT_EQ(k.format, SR_PF_RGBA);
  EXPECT_FLOAT_EQ(k.alpha, 1.0f);
  EXPECT_FLOAT_EQ(k.rect.fLeft, 0.1f);
  EXPECT_FLOAT_EQ(k.rect.fTop, 0.2f);
  // Picture 640 x 480: right (19 + 64) / 640, bottom (9 + 96) / 480.
  EXPECT_FLOAT_EQ(k.rect.fRight, (19.0f + 64.0f) / 640.0f);
  // Sizes are cut to whole picture pixels before scaling: 3% of 640 is 19.2, taken as 19, and 2%
  // of 480 is 9.6, taken as 9. The bottom is therefore 105 / 480 = 0.21875 and not 0.22.
  EXPECT_FLOAT_EQ(k.rect.fBottom, (9.0f + 96.0f) / 480.0f);
  EXPECT_EQ(k.pixels[31], 0x11);
}

TEST_F(Renderer, OutOfBandRecordsMustBeWhole) {
  auto rec = Record();
  // A missing record and one that is a byte short both answer kOrder, not kBadArg.
  EXPECT_EQ(r_.UpdatePrivateData(nullptr, sizeof(_INTEL_INFO), 1), kOrder);
  EXPECT_EQ(r_.UpdatePrivateData(reinterpret_cast<uint8_t*>(rec.get()), sizeof(_INTEL_INFO) - 1, 1),
            kOrder);
  // Rules: a channel's states are rebuilt from its list; alarms mark them.
  rec->flags = INTEL_RULE_A;
  // Bit 1 of the mask stands for channel 1, matching rule_a[1]; channel 0 has no bit set and keeps
  // no states.
  rec->mask_rule_a = 2;
  rec->rule_a[1].count = 70;
  ASSERT_EQ(r_.UpdatePrivateData(reinterpret_cast<uint8_t*>(rec.get()), sizeof(_INTEL_INFO), 3), 0);
  EXPECT_EQ(rec->rule_a[1].count, 64u);
  EXPECT_EQ(r_.rule_status_count(0, 1), 64u);
  EXPECT_EQ(r_.rule_status_count(0, 0), 0u);
}

TEST(Rotation, PointsAndTargets) {
  // Code 0 turns (x, y) into (y, 1 - x), code 1 into (1 - y, x), code 2 into (1 - x, 1 - y), and
  // code 3 into (x, 1 - y). A result above 1 is limited to 1, as with x = 1.5, whereas a negative
  // coordinate or an unknown code is refused and leaves the point as it was.
  struct Case {
    int code;
    float x, y;
    int answer;
    float ox, oy;
  } points[] = {{0, 0.2f, 0.3f, 0, 0.3f, 0.8f},        {1, 0.2f, 0.3f, 0, 0.7f, 0.2f},
                {2, 0.2f, 0.3f, 0, 0.8f, 0.7f},        {3, 0.2f, 0.3f, 0, 0.2f, 0.7f},
                {3, 1.5f, 0.3f, 0, 1.0f, 0.7f},        {4, 0.2f, 0.3f, kBadArg, 0.2f, 0.3f},
                {0, -0.1f, 0.3f, kBadArg, -0.1f, 0.3f}};
  for (const Case& c : points) {
    float x = c.x, y = c.y;
    EXPECT_EQ(CZQ_PRIVATE_RENDERER::RotatePoint(&x, &y, c.code), c.answer) << c.code;
    EXPECT_FLOAT_EQ(x, c.ox);
    EXPECT_FLOAT_EQ(y, c.oy);
  }
  float x = 0.1f, y = 0.2f, w = 0.3f, h = 0.4f;
  ASSERT_EQ(CZQ_PRIVATE_RENDERER::RotateTarget(&x, &y, &w, &h, 1), 0);
  EXPECT_FLOAT_EQ(x, 0.8f);
  EXPECT_FLOAT_EQ(y, 0.1f);
  // Width and height trade places and the new width is negative: the box runs left from 0.8 to
  // 0.4, which is the old vertical span 0.2 to 0.6 turned over.
  EXPECT_FLOAT_EQ(w, -0.4f);
  EXPECT_FLOAT_EQ(h, 0.3f);
  // A width above 1 is refused here, unlike the coordinate above 1 that RotatePoint limits.
  float bad = 1.1f;
  EXPECT_EQ(CZQ_PRIVATE_RENDERER::RotateTarget(&x, &y, &bad, &h, 1), kBadArg);
}

}  // namespace
