// Drives SR_* with hostile frame sizes, crop and splice records, sub-port numbers, rectangles,
// render states and post-processing values on a surfaceless OpenGL ES context.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/gl_context.h"
#include "platform/gl_offscreen_view.h"
#include "sr_api.h"

namespace {

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  int Int(int lo, int hi) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | (at < size ? data[at++] : 0);
    return lo + static_cast<int>(v % static_cast<uint32_t>(hi - lo + 1));
  }
  float Float(float lo, float hi) { return lo + (hi - lo) * (Int(0, 1000) / 1000.f); }
  bool more() const { return at < size; }
};

platform::GlOffscreenView* View() {
  static std::unique_ptr<platform::GlContext> context = [] {
    auto c = platform::GlContext::Create(platform::GlContext::Api::kGles2);
    if (c) c->MakeCurrent();
    return c;
  }();
  static std::unique_ptr<platform::GlOffscreenView> view =
      context ? platform::GlOffscreenView::Create(64, 48) : nullptr;
  return view.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::GlOffscreenView* view = View();
  if (view == nullptr) return 0;
  Reader in{data, size};
  static const int kFormats[] = {0, 1, 2, 3, 4, 5, 6, 7, 256};
  void* handle = SR_CreateHandle();
  const int format = kFormats[in.Int(0, 8)];
  if (format == 256) {  // a pixel buffer is an object, not bytes: drawn by the oracle tests
    SR_DestroyHandle(handle);
    return 0;
  }
  SR_Init(handle, static_cast<tagSRPixelFormat>(format), SR_RE_OPENGLES);
  SR_SetRenderMode(handle, 0, 0, in.Int(0, 1) == 1);
  int sub = -1;
  SR_AddSubPort(handle, &sub, nullptr, in.Int(0, 1) == 0 ? 0 : in.Int(-2, 30));
  SR_SetWndResolution(handle, in.Int(-1, 33), in.Int(-4, 80), in.Int(-4, 60));
  view->Bind();
  for (int round = 0; round < 4 && in.more(); ++round) {
    int w = in.Int(-8, 96), h = in.Int(-8, 72);
    if (in.Int(0, 15) == 0) w = in.Int(0, 1) ? 1 << 30 : -(1 << 30);
    tagSRCropInfo crop{in.Int(-8, 112), in.Int(-8, 88),  in.Int(-8, 96),
                       in.Int(-8, 96),  in.Int(-8, 112), in.Int(-8, 88)};
    const bool with_crop = in.Int(0, 2) == 0;
    tagSRSpliceParam splice{in.Int(-4, 80),
                            in.Int(-4, 60),
                            {0, 0},
                            {in.Float(-1, 2), in.Float(-1, 2), in.Float(-1, 2), in.Float(-1, 2)}};
    const bool with_splice = in.Int(0, 3) == 0;
    // The caller's frame holds what its size (or its crop's full size) says.
    const int mem_w = std::max(with_crop ? crop.nFullWidth : 0, std::min(w, 96));
    const int mem_h = std::max(with_crop ? crop.nFullHeight : 0, std::min(h, 72));
    std::vector<uint8_t> frame(
        static_cast<size_t>(std::max(mem_w, 1)) * std::max(mem_h, 1) * 3 / 2 + 1,
        static_cast<uint8_t>(in.Int(0, 255)));
    int target = in.Int(0, 3) == 0 ? in.Int(-2, 40) : sub;
    SR_UpdateFrameData(handle, in.Int(0, 9) == 0 ? nullptr : frame.data(), w, h,
                       with_crop ? &crop : nullptr, with_splice ? &splice : nullptr,
                       in.Int(0, 9) == 0 ? nullptr : &target);
    tagSRRectF rect{in.Float(-1, 2), in.Float(-1, 2), in.Float(-1, 2), in.Float(-1, 2)};
    SR_SetDisplayRect(handle, in.Int(-1, 32), in.Int(0, 5) == 0 ? nullptr : &rect,
                      static_cast<tagSRSetRectType>(in.Int(0, 3)));
    SR_SetRenderState(handle, sub, static_cast<tagSRRenderStateType>(in.Int(0, 5)),
                      static_cast<float>(in.Int(-1, 4) * 90));
    SR_SetImagePostProcess(handle, sub, static_cast<tagSRPostProcType>(in.Int(0, 7)),
                           in.Float(-2, 5));
    view->Bind();
    SR_Display(handle, in.Int(0, 7) == 0 ? in.Int(-2, 40) : sub);
    int cw = in.Int(0, 1) ? 0 : in.Int(-4, 80), ch = cw == 0 ? 0 : in.Int(-4, 60), bytes = 0;
    if (SR_GetCaptureSize(handle, sub, &cw, &ch, &bytes) == SR_OK) {
      std::vector<uint8_t> picture(static_cast<size_t>(bytes));
      SR_CaptureScreen(handle, sub, picture.data());
    }
  }
  SR_DestroyHandle(handle);
  return 0;
}
