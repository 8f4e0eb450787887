// The same 1080p scenes (I420 and NV12 frames shown whole, and a scaled-down window with a
// source rectangle) through the Metal engine into a layer, beside the OpenGL ES engine into a
// framebuffer, in paired rounds in one process. Each frame is finished on both sides (the
// layer's commit waits for the GPU; the OpenGL ES side calls glFinish), so a round's CPU time
// covers the whole frame. llvmpipe's thread count is fixed so rounds compare alike.
#include <GLES2/gl2.h>
#include <stdio.h>

#include <vector>

#include "gl_bench.h"
#include "paired_rounds.h"
#include "platform/metal.h"
#include "sr_api.h"

namespace {

constexpr int kW = 1920, kH = 1080, kFramesPerRound = 20, kPairs = 7;
constexpr double kTarget = 0.8;

struct Scene {
  const char* name;
  tagSRPixelFormat format;
  int window_w, window_h;
  bool source_rect;
};

struct Port {
  void* handle = nullptr;
  int sub = -1;
};

// The rectangle is set after a first frame (before one, there is no picture to take it from).
bool Open(const Scene& scene, tagSRRenderEngine engine, void* layer, uint8_t* frame, Port* out) {
  out->handle = SR_CreateHandle();
  if (SR_Init(out->handle, scene.format, engine) != SR_OK ||
      SR_AddSubPort(out->handle, &out->sub, layer, 0) != SR_OK) {
    return false;
  }
  if (engine == SR_RE_OPENGLES &&
      SR_SetWndResolution(out->handle, out->sub, scene.window_w, scene.window_h) != SR_OK) {
    return false;
  }
  if (!scene.source_rect) return true;
  if (SR_UpdateFrameData(out->handle, frame, kW, kH, nullptr, nullptr, &out->sub) != SR_OK) {
    return false;
  }
  tagSRRectF rect{0.125f, 0.875f, 0.125f, 0.875f};
  return SR_SetDisplayRect(out->handle, out->sub, &rect, SR_RT_SOURCE) == SR_OK;
}

}  // namespace

int main() {
  qv_bench::GlBench gl;
  if (!qv_bench::MakeGlBench(kW, kH, &gl)) return 2;
  // An NV12 frame of the same noise: the chroma planes interleaved.
  std::vector<uint8_t> nv12(gl.frame.size());
  const size_t luma = static_cast<size_t>(kW) * kH, quarter = luma / 4;
  std::copy(gl.frame.begin(), gl.frame.begin() + static_cast<std::ptrdiff_t>(luma), nv12.begin());
  for (size_t i = 0; i < quarter; ++i) {
    nv12[luma + 2 * i] = gl.frame[luma + i];
    nv12[luma + 2 * i + 1] = gl.frame[luma + quarter + i];
  }
  const Scene scenes[] = {
      {"1080p I420 whole, engine 7 vs 6", SR_PF_I420, kW, kH, false},
      {"1080p NV12 whole, engine 7 vs 6", SR_PF_NV12, kW, kH, false},
      {"1080p I420 rect to 960x540, engine 7 vs 6", SR_PF_I420, kW / 2, kH / 2, true},
  };
  int failures = 0;
  for (const Scene& scene : scenes) {
    void* layer = QMetalLayerCreate(scene.window_w, scene.window_h);
    Port metal, gles;
    uint8_t* frame = scene.format == SR_PF_NV12 ? nv12.data() : gl.frame.data();
    gl.view->Bind();
    if (layer == nullptr || !Open(scene, SR_RE_METAL, layer, frame, &metal) ||
        !Open(scene, SR_RE_OPENGLES, nullptr, frame, &gles)) {
      printf("%-44s FAILED: no port\n", scene.name);
      ++failures;
    } else {
      auto round = [&](Port& port, bool finish) {
        for (int i = 0; i < kFramesPerRound; ++i) {
          if (finish) gl.view->Bind();
          if (SR_UpdateFrameData(port.handle, frame, kW, kH, nullptr, nullptr, &port.sub) !=
                  SR_OK ||
              SR_Display(port.handle, port.sub) != SR_OK) {
            return false;
          }
          if (finish) glFinish();
        }
        return true;
      };
      const double ratio = qv_bench::PairedRounds(
          scene.name, kPairs, kTarget, [&] { return round(metal, false); },
          [&] { return round(gles, true); });
      if (ratio == 0) ++failures;
    }
    if (metal.handle != nullptr) SR_DestroyHandle(metal.handle);
    if (gles.handle != nullptr) SR_DestroyHandle(gles.handle);
    if (layer != nullptr) QMetalLayerDestroy(layer);
  }
  printf("%d frames a pass, ratio = engine 6 CPU time / engine 7 CPU time, LP_NUM_THREADS=2\n",
         kFramesPerRound);
  return failures == 0 ? 0 : 1;
}
