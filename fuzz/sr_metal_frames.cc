// Drives SR_* on the Metal engine (the layer over OpenGL ES): hostile frame sizes, crop and
// splice records, sub-port numbers and effects, layers of any size (and none), drawable
// resizes between frames, rectangles, render states, post-processing values, the views,
// transitions, model sizes and circles of the 3D effects, overlays (lines, blocks, text and the
// mosaic) from inside the draw callback and outside it, and captures of what was presented.
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <vector>

#include "platform/metal.h"
#include "script_input.h"
#include "sr_api.h"

namespace {

// A value in [lo, hi] from the next four bytes.
int Pick(ScriptInput& in, int lo, int hi) {
  const uint32_t v = in.take<uint32_t>();
  return lo + static_cast<int>(v % static_cast<uint32_t>(hi - lo + 1));
}

float Fraction(ScriptInput& in, float lo, float hi) {
  return lo + (hi - lo) * (static_cast<float>(Pick(in, 0, 1000)) / 1000.f);
}

struct Layers {
  std::vector<void*> all;
  ~Layers() {
    for (void* layer : all) QMetalLayerDestroy(layer);
  }
  void* Make(ScriptInput& in) {
    if (Pick(in, 0, 7) == 0) return nullptr;
    void* layer = QMetalLayerCreate(Pick(in, -2, 96), Pick(in, -2, 72));
    if (layer != nullptr) all.push_back(layer);
    return layer;
  }
};

// Overlays with hostile arguments, drawn into the pass of the sub-port being shown.
struct Overlays {
  ScriptInput* in;
  void* handle;
};
void DrawOverlays(int sub, void*, void* user) {
  auto* o = static_cast<Overlays*>(user);
  ScriptInput& in = *o->in;
  tagSRPointF points[6];
  for (tagSRPointF& p : points) p = {Fraction(in, -2, 3), Fraction(in, -2, 3)};
  tagSRColorF colour{Fraction(in, -0.2f, 1.2f), 0.5f, Fraction(in, -0.2f, 1.2f), 1};
  tagSRLineParam lines[2] = {
      {points, Pick(in, -1, 4), Pick(in, 0, 1) == 1, &colour, Pick(in, -1, 9)},
      {points + 3, Pick(in, -1, 3), Pick(in, 0, 1) == 1, &colour, 1}};
  SR_DrawLinesEx(o->handle, sub, lines, Pick(in, 0, 2), Pick(in, -1, 8), Pick(in, 0, 1) == 1);
  SR_DrawLines(o->handle, sub, points, Pick(in, -1, 6), true, &colour, Pick(in, -1, 6), false);
  tagSRRectF mosaic{Fraction(in, -1, 2), Fraction(in, -1, 2), Fraction(in, -1, 2),
                    Fraction(in, -1, 2)};
  SR_DrawMosaic(o->handle, sub, &mosaic, Pick(in, -1, 40));
  wchar_t text[] = L"Ab 9";
  tagSRFontParam fonts[2] = {
      {text, points, &colour, Pick(in, -1, 40), Pick(in, -1, 40), Pick(in, 0, 1) == 1, &colour,
       Fraction(in, -400, 400)},
      {Pick(in, 0, 3) == 0 ? nullptr : text, points + 1, &colour, Pick(in, 1, 24), Pick(in, 1, 24),
       Pick(in, 0, 1) == 1, Pick(in, 0, 3) == 0 ? nullptr : &colour, 0}};
  SR_DrawFontEx(o->handle, sub, fonts, Pick(in, 0, 2));
}

void Round(void* handle, const std::vector<int>& subs, Layers& layers, ScriptInput& in) {
  auto any_sub = [&] {
    return subs.empty() || Pick(in, 0, 7) == 0 ? Pick(in, -2, 40)
                                               : subs[Pick(in, 0, int(subs.size()) - 1)];
  };
  int w = Pick(in, -8, 96), h = Pick(in, -8, 72);
  if (Pick(in, 0, 15) == 0) w = Pick(in, 0, 1) ? 1 << 30 : -(1 << 30);
  tagSRCropInfo crop{Pick(in, -8, 112), Pick(in, -8, 88),  Pick(in, -8, 96),
                     Pick(in, -8, 96),  Pick(in, -8, 112), Pick(in, -8, 88)};
  const bool with_crop = Pick(in, 0, 2) == 0;
  tagSRSpliceParam splice{
      Pick(in, -4, 1400),
      Pick(in, -4, 800),
      {0, 0},
      {Fraction(in, -1, 2), Fraction(in, -1, 2), Fraction(in, -1, 2), Fraction(in, -1, 2)}};
  const bool with_splice = Pick(in, 0, 2) == 0;
  // The caller's frame holds what its size (or its crop's full size) says, at four bytes a
  // pixel, enough for every format.
  const int mem_w = std::max(with_crop ? crop.nFullWidth : 0, std::min(w, 96));
  const int mem_h = std::max(with_crop ? crop.nFullHeight : 0, std::min(h, 72));
  std::vector<uint8_t> frame(static_cast<size_t>(std::max(mem_w, 1)) * std::max(mem_h, 1) * 4,
                             static_cast<uint8_t>(Pick(in, 0, 255)));
  int target = any_sub();
  SR_UpdateFrameData(handle, Pick(in, 0, 9) == 0 ? nullptr : frame.data(), w, h,
                     with_crop ? &crop : nullptr, with_splice ? &splice : nullptr,
                     Pick(in, 0, 9) == 0 ? nullptr : &target);
  if (!layers.all.empty() && Pick(in, 0, 3) == 0) {
    QMetalLayerSetDrawableSize(layers.all[Pick(in, 0, int(layers.all.size()) - 1)],
                               Pick(in, -2, 96), Pick(in, -2, 72));
  }
  tagSRRectF rect{Fraction(in, -1, 2), Fraction(in, -1, 2), Fraction(in, -1, 2),
                  Fraction(in, -1, 2)};
  SR_SetDisplayRect(handle, any_sub(), Pick(in, 0, 5) == 0 ? nullptr : &rect,
                    static_cast<tagSRSetRectType>(Pick(in, 0, 3)));
  SR_SetRenderState(handle, any_sub(), static_cast<tagSRRenderStateType>(Pick(in, 0, 5)),
                    static_cast<float>(Pick(in, -1, 4) * 90));
  SR_SetImagePostProcess(handle, any_sub(), static_cast<tagSRPostProcType>(Pick(in, 0, 7)),
                         Fraction(in, -2, 5));
  SR_SetAntialias(handle, any_sub(), Pick(in, 0, 1) == 1);
  SR_SetWndResolution(handle, any_sub(), Pick(in, -4, 80), Pick(in, -4, 60));
  SR_SetRenderMode(handle, any_sub(), static_cast<tagSRDisplayEffect>(Pick(in, 0, 25)),
                   Pick(in, 0, 1) == 1);
  // The 3D sub-ports: views, transitions, cylinder sizes and a new circle (which rebuilds their
  // meshes).
  const int turned = any_sub();
  const int view = Pick(in, 0, 3);  // the type holds no more
  SR_SetViewParam(handle, turned, static_cast<tagSRViewType>(view), Fraction(in, -8, 8));
  const int animated = any_sub();
  const int type = Pick(in, 0, 9), step = Pick(in, -1, 12), steps = Pick(in, -1, 12);
  SR_SetAnimation(handle, animated, static_cast<tagSRAnimationType>(type), step, steps);
  const int modelled = any_sub();
  const int param = Pick(in, 0, 3);
  SR_Set3DModelParam(handle, modelled, static_cast<tagSR3DModelParam>(param), Fraction(in, -1, 8));
  if (Pick(in, 0, 3) == 0) {
    tagSRFishParam circle{};
    circle.nUpdateType = Pick(in, 0, 2);
    circle.fRXLeft = Fraction(in, -1, 2);
    circle.fRXRight = Fraction(in, -1, 2);
    circle.fRYTop = Fraction(in, -1, 2);
    circle.fRYBottom = Fraction(in, -1, 2);
    const int fished = any_sub();
    SR_SetFishParam(handle, fished, &circle);
  }
  const int shown = any_sub();
  Overlays overlays{&in, handle};
  const bool drawn = Pick(in, 0, 1) == 1;
  if (drawn) SR_SetCallBack(handle, shown, DrawOverlays, &overlays, 0);
  SR_Display(handle, shown);
  if (drawn) SR_SetCallBack(handle, shown, nullptr, nullptr, 0);
  // Overlays outside a draw: nothing to draw into.
  tagSRPointF points[4] = {{0.1f, 0.1f}, {0.9f, 0.1f}, {0.9f, 0.9f}, {0.1f, 0.9f}};
  tagSRColorF colour{Fraction(in, -0.2f, 1.2f), 0.5f, 0.5f, 1};
  SR_DrawLines(handle, shown, points, Pick(in, -1, 4), true, &colour, Pick(in, -1, 6), false);
  tagSRRectF mosaic{Fraction(in, -1, 2), Fraction(in, -1, 2), Fraction(in, -1, 2),
                    Fraction(in, -1, 2)};
  SR_DrawMosaic(handle, shown, &mosaic, Pick(in, -1, 40));
  if (!layers.all.empty()) {
    int lw = 0, lh = 0;
    void* layer = layers.all[Pick(in, 0, int(layers.all.size()) - 1)];
    if (QMetalLayerReadPresented(layer, nullptr, &lw, &lh) == 1 && lw > 0 && lh > 0) {
      std::vector<uint8_t> bgra(static_cast<size_t>(lw) * lh * 4);
      QMetalLayerReadPresented(layer, bgra.data(), &lw, &lh);
    }
  }
  int cw = Pick(in, 0, 1) ? 0 : Pick(in, -4, 80), ch = cw == 0 ? 0 : Pick(in, -4, 60), bytes = 0;
  const int captured = any_sub();
  if (SR_GetCaptureSize(handle, captured, &cw, &ch, &bytes) == SR_OK && bytes > 0) {
    std::vector<uint8_t> picture(static_cast<size_t>(bytes));
    SR_CaptureScreen(handle, captured, picture.data());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ScriptInput in(data, size);
  // The pixel-buffer format takes an object, not bytes: it is left to the oracle tests.
  Layers layers;
  void* handle = SR_CreateHandle();
  if (SR_Init(handle, static_cast<tagSRPixelFormat>(Pick(in, 0, 7)), SR_RE_METAL) == SR_OK) {
    std::vector<int> subs;
    const int count = Pick(in, 0, 4);
    for (int i = 0; i < count; ++i) {
      int sub = -1;
      void* layer = layers.Make(in);
      const int effect = Pick(in, 0, 1) == 0 ? 0 : Pick(in, -2, 30);
      if (SR_AddSubPort(handle, &sub, layer, static_cast<tagSRDisplayEffect>(effect)) == SR_OK)
        subs.push_back(sub);
    }
    for (int round = 0; round < 4 && !in.empty(); ++round) {
      Round(handle, subs, layers, in);
      if (!subs.empty() && Pick(in, 0, 7) == 0) {
        const size_t at = static_cast<size_t>(Pick(in, 0, int(subs.size()) - 1));
        SR_DelSubPort(handle, subs[at]);
        subs.erase(subs.begin() + static_cast<std::ptrdiff_t>(at));
      }
    }
  }
  SR_DestroyHandle(handle);
  return 0;
}
