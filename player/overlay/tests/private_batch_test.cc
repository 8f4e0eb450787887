// The drawing layer collects lines and outlines and draws them in few render-library calls: the
// same calls in the same order as one call each (recording double), the same pixels (the render
// library on an off-screen view), and all of it drawn before the host's own drawing.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <vector>

#include "busy_record.h"
#include "platform/gl_context.h"
#include "platform/gl_offscreen_view.h"
#include "sr_api.h"
#include "sr_recorder.h"
#include "zq_private_renderer.h"

namespace {

using overlay_test::Call;
using overlay_test::Recorder;

// Overlapping rules (every third one alarmed, so red over green), labelled targets over them and
// tracked targets whose trails grow by a point a frame.
std::unique_ptr<_INTEL_INFO> BusyRecord() {
  std::unique_ptr<_INTEL_INFO> r(new _INTEL_INFO);
  overlay_test::BuildBusyRecord(r.get(), {12, 4, 0.8f, true, 20, 5, 8});
  return r;
}

void PlaceTracked(_INTEL_INFO* r, int s) { overlay_test::PlaceBusyTracked(r, s, 0.04f); }

DATA_NODE Node(_INTEL_INFO* info, int w, int h, int s) {
  DATA_NODE node{};
  node.stRenderPara.nWidth = w, node.stRenderPara.nHeight = h;
  node.stRenderPara.nTimeStamp = 40u * static_cast<uint32_t>(s);
  node.pExtra = reinterpret_cast<uint8_t*>(info);
  node.nExtraLength = sizeof(_INTEL_INFO);
  return node;
}

size_t g_seen_by_host = 0;
std::vector<Call>* g_host_calls = nullptr;
void HostDraws(void*, void*, void*, int) { g_seen_by_host = g_host_calls->size(); }

bool SameCall(const Call& a, const Call& b) {
  if (a.kind != b.kind || a.closed != b.closed || a.fill != b.fill || a.width != b.width ||
      memcmp(&a.color, &b.color, sizeof a.color) != 0 || a.text != b.text ||
      a.points.size() != b.points.size()) {
    return false;
  }
  for (size_t i = 0; i < a.points.size(); ++i) {
    if (memcmp(&a.points[i], &b.points[i], sizeof a.points[i]) != 0) return false;
  }
  return memcmp(&a.at, &b.at, sizeof a.at) == 0;
}

TEST(PrivateBatch, TheBatchesHoldTheSameCallsInTheSameOrderBeforeTheHostDraws) {
  std::unique_ptr<_INTEL_INFO> record = BusyRecord();
  int owner[2] = {0, 0};
  CZQ_PRIVATE_RENDERER one_by_one(0, &owner[0]), batched(1, &owner[1]);
  void* const handle = reinterpret_cast<void*>(0x77);
  for (int s = 0; s < 12; ++s) {
    PlaceTracked(record.get(), s);
    std::vector<Call> calls[2];
    int batches = 0;
    for (int b = 0; b < 2; ++b) {
      Recorder rec;
      if (b == 1) rec.TakeBatches();
      CZQ_PRIVATE_RENDERER& r = b == 0 ? one_by_one : batched;
      g_host_calls = &rec.calls;
      r.RegisterDrawCB(HostDraws, nullptr, 0);
      DATA_NODE node = Node(record.get(), 640, 360, s);
      ASSERT_EQ(r.DoDisplayCallBack(nullptr, &node, handle, 0, 640, 360, -1), 0);
      EXPECT_EQ(g_seen_by_host, rec.calls.size()) << "frame " << s << " batched " << b;
      calls[b] = rec.calls;
      batches = rec.batches;
    }
    ASSERT_EQ(calls[0].size(), calls[1].size()) << "frame " << s;
    size_t lines = 0, fonts = 0;
    for (size_t i = 0; i < calls[0].size(); ++i) {
      EXPECT_TRUE(SameCall(calls[0][i], calls[1][i])) << "frame " << s << " call " << i;
      lines += calls[0][i].kind == Call::kLines, fonts += calls[0][i].kind == Call::kFont;
    }
    EXPECT_GT(fonts, 20u);
    // One batch at most before each text, and one at the end.
    EXPECT_LE(static_cast<size_t>(batches), fonts + 1) << "frame " << s;
    EXPECT_GT(lines, 4 * static_cast<size_t>(batches)) << "frame " << s;
  }
  g_host_calls = nullptr;
}

TEST(PrivateBatch, HeldLinesAreBoundedAndRefusedOnesAreNotHeld) {
  Recorder rec;
  rec.TakeBatches();
  PrivateDataDisplay layer(0, 0, reinterpret_cast<void*>(0x77), 0);
  layer.SetWindowResolution(100, 100);
  tagVRColor c{0, 1, 0, 1};
  tagVRPoint a{1, 1}, b{50, 50};
  // A width the render library refuses is refused at once, as one call would be.
  EXPECT_EQ(layer.DrawLine(&a, nullptr, nullptr, &b, &c, 0, 0, 0, 0), static_cast<int>(0x80000008));
  for (int i = 0; i < PrivateDataDisplay::kBatchLines + 10; ++i) {
    ASSERT_EQ(layer.DrawLine(&a, nullptr, nullptr, &b, &c, 2, 0, 0, 0), 0);
  }
  EXPECT_EQ(rec.batches, 1);
  EXPECT_EQ(rec.calls.size(), static_cast<size_t>(PrivateDataDisplay::kBatchLines));
  EXPECT_EQ(layer.Flush(), 0);
  EXPECT_EQ(rec.batches, 2);
  EXPECT_EQ(rec.calls.size(), static_cast<size_t>(PrivateDataDisplay::kBatchLines + 10));
  EXPECT_EQ(layer.Flush(), 0);  // nothing held: no call
  EXPECT_EQ(rec.batches, 2);
  rec.answer = static_cast<int>(0x80000006);
  ASSERT_EQ(layer.DrawLine(&a, nullptr, nullptr, &b, &c, 2, 0, 0, 0), 0);
  EXPECT_EQ(layer.Flush(), static_cast<int>(0x80000008));
}

// The frames drawn by the render library into an off-screen view, one call a line and batched:
// every pixel the same, and the overlays changed a good part of the picture.
TEST(PrivateBatch, BatchedLinesGiveTheSamePixels) {
  constexpr int kW = 480, kH = 272;
  auto context = platform::GlContext::Create(platform::GlContext::Api::kGles2);
  ASSERT_TRUE(context && context->MakeCurrent()) << "no OpenGL ES context";
  auto view = platform::GlOffscreenView::Create(kW, kH);
  ASSERT_NE(view, nullptr);
  std::vector<uint8_t> picture(kW * kH * 3 / 2);
  for (size_t i = 0; i < picture.size(); ++i) {
    picture[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
  }
  std::unique_ptr<_INTEL_INFO> record = BusyRecord();
  struct Side {
    CZQ_PRIVATE_RENDERER* renderer;
    _INTEL_INFO* record;
    void* handle;
    int sub, step;
  };
  int owner[2] = {0, 0};
  CZQ_PRIVATE_RENDERER renderers[2] = {{0, &owner[0]}, {1, &owner[1]}};
  Side sides[3];
  for (int k = 0; k < 3; ++k) {
    void* h = SR_CreateHandle();
    int sub = -1;
    ASSERT_EQ(SR_Init(h, SR_PF_I420, SR_RE_OPENGLES), SR_OK);
    ASSERT_EQ(SR_AddSubPort(h, &sub, nullptr, 0), SR_OK);
    ASSERT_EQ(SR_SetWndResolution(h, sub, kW, kH), SR_OK);
    ASSERT_EQ(SR_SetFontPath(h, sub, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"), SR_OK);
    sides[k] = {k < 2 ? &renderers[k] : nullptr, record.get(), h, sub, 0};
    if (k < 2) {
      SR_SetCallBack(
          h, sub,
          [](int sub_port, void*, void* user) {
            auto* side = static_cast<Side*>(user);
            DATA_NODE node = Node(side->record, kW, kH, side->step);
            side->renderer->DoDisplayCallBack(nullptr, &node, side->handle, sub_port, kW, kH, -1);
          },
          &sides[k], 0);
    }
  }
  static const PrivateDrawApi kOneByOne = {SR_DrawLines, SR_DrawFont, SR_DrawImage};
  auto show = [&](int k) {
    view->Bind();
    EXPECT_EQ(SR_UpdateFrameData(sides[k].handle, picture.data(), kW, kH, nullptr, nullptr,
                                 &sides[k].sub),
              SR_OK);
    EXPECT_EQ(SR_Display(sides[k].handle, sides[k].sub), SR_OK);
    return view->Present();
  };
  const std::vector<uint8_t> plain = show(2);
  for (int s = 0; s < 8; ++s) {
    PlaceTracked(record.get(), s);
    sides[0].step = sides[1].step = s;
    SetPrivateDrawApiForTest(&kOneByOne);
    const std::vector<uint8_t> one = show(0);
    SetPrivateDrawApiForTest(nullptr);
    const std::vector<uint8_t> batched = show(1);
    ASSERT_EQ(one.size(), batched.size());
    size_t differ = 0, changed = 0;
    for (size_t i = 0; i < one.size(); i += 4) {
      differ += memcmp(&one[i], &batched[i], 4) != 0;
      changed += memcmp(&one[i], &plain[i], 4) != 0;
    }
    EXPECT_EQ(differ, 0u) << "frame " << s;
    EXPECT_GT(changed, static_cast<size_t>(kW * kH / 20)) << "frame " << s;
  }
  for (Side& side : sides) SR_DestroyHandle(side.handle);
}

}  // namespace
