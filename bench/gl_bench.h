// What the render benches share: llvmpipe's thread count fixed so rounds compare alike, a
// context current on this thread with an off-screen view, an I420 frame of noise, and a render
// handle set up for overlays.
#ifndef QV_BENCH_GL_BENCH_H_
#define QV_BENCH_GL_BENCH_H_

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <vector>

#include "platform/gl_context.h"
#include "platform/gl_offscreen_view.h"
#include "sr_api.h"

namespace qv_bench {

struct GlBench {
  std::unique_ptr<platform::GlContext> context;
  std::unique_ptr<platform::GlOffscreenView> view;
  std::vector<uint8_t> frame;  // w x h I420
};

// False (with a message) when there is no context.
inline bool MakeGlBench(int w, int h, GlBench* out) {
  setenv("LP_NUM_THREADS", "2", 1);
  out->context = platform::GlContext::Create(platform::GlContext::Api::kGles2);
  if (!out->context || !out->context->MakeCurrent()) {
    fprintf(stderr, "no OpenGL ES context\n");
    return false;
  }
  out->view = platform::GlOffscreenView::Create(w, h);
  out->frame.resize(static_cast<size_t>(w) * h * 3 / 2);
  for (size_t i = 0; i < out->frame.size(); ++i) {
    out->frame[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
  }
  return out->view != nullptr;
}

// A handle on OpenGL ES for I420 pictures with one sub-port (into *sub) of a w x h window and
// the DejaVu font.
inline void* MakeOverlayHandle(int w, int h, int* sub) {
  void* handle = SR_CreateHandle();
  SR_Init(handle, SR_PF_I420, SR_RE_OPENGLES);
  SR_AddSubPort(handle, sub, nullptr, 0);
  SR_SetWndResolution(handle, *sub, w, h);
  SR_SetFontPath(handle, *sub, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
  return handle;
}

}  // namespace qv_bench

#endif  // QV_BENCH_GL_BENCH_H_
