// SR_UpdateFrameData + SR_Display of 1080p I420 (render-to-target, then direct) beside the raw
// OpenGL ES path it wraps (three luminance uploads and one draw of the same program), in
// paired rounds in one process, with libswscale's one-thread YUV420P->RGBA reported beside.
// llvmpipe's thread count is fixed so rounds compare alike.
#include <GLES2/gl2.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "gl_bench.h"
#include "platform/gl_program.h"
#include "sr_api.h"

namespace {

// Round times one path by process CPU time over a run of frames that ends with Sync, and main
// feeds it callables of the same shape: ours for each of two handles, raw and swscale. The handles
// are set up alike but for the last SR_SetRenderMode argument. All paths read the same frame
// buffer, and the GL ones bind the same view before drawing. After a warm-up round each, every
// pair measures all the paths back to back, and the medians of the times and ratios are printed.
constexpr int kW = 1920, kH = 1080, kFramesPerRound = 30, kPairs = 7;

// Sums user and system time of the whole process, so work done by a software renderer's own
// threads is counted too, and time spent waiting is not.
double CpuSeconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void Sync() {
  uint8_t px[4];
  glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
}

// Sync is called before the clock is read again, so queued GL work counts in this round and does
// not spill into the next one.
double Round(const std::function<void(int)>& frame) {
  const double start = CpuSeconds();
  for (int i = 0; i < kFramesPerRound; ++i) frame(i);
  Sync();
  return (CpuSeconds() - start) / kFramesPerRound;
}

// Takes its vector by value since it sorts it. The vector must not be empty; with kPairs = 7 the
// index 3 is the true middle.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  qv_bench::GlBench gl;
  if (!qv_bench::MakeGlBench(kW, kH, &gl)) return 2;
  platform::GlOffscreenView* view = gl.view.get();
  std::vector<uint8_t>& frame = gl.frame;

  void* handles[2];
  int subs[2] = {-1, -1};
  for (int k = 0; k < 2; ++k) {
    handles[k] = SR_CreateHandle();
    SR_Init(handles[k], SR_PF_I420, SR_RE_OPENGLES);
    SR_SetRenderMode(handles[k], 0, 0, k == 0);
    SR_AddSubPort(handles[k], &subs[k], nullptr, 0);
    SR_SetWndResolution(handles[k], subs[k], kW, kH);
  }
  auto ours = [&](int k) {
    return [&, k](int) {
      view->Bind();
      SR_UpdateFrameData(handles[k], frame.data(), kW, kH, nullptr, nullptr, &subs[k]);
      SR_Display(handles[k], subs[k]);
    };
  };

  // The raw path: the same conversion program, the planes uploaded, one quad drawn.
  const char* vertex =
      "attribute vec4 position; attribute vec2 texCoord; varying highp vec2 pp;"
      "void main() { gl_Position = position; pp = texCoord; }";
  const char* fragment =
      "precision highp float; varying highp vec2 pp; uniform sampler2D Ytexture, Utexture, "
      "Vtexture; void main() { float y = 1.1643 * (texture2D(Ytexture, pp).r - 0.0625);"
      "float u = texture2D(Utexture, pp).r - 0.5; float v = texture2D(Vtexture, pp).r - 0.5;"
      "gl_FragColor = vec4(y + 1.5958 * v, y - 0.39173 * u - 0.81290 * v, y + 2.017 * u, 1.0); }";
  std::string error;
  auto program = platform::GlProgram::Create(vertex, fragment, {"position", "texCoord"}, &error);
  if (!program) {
    fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  GLuint textures[3];
  glGenTextures(3, textures);
  for (GLuint t : textures) {
    glBindTexture(GL_TEXTURE_2D, t);
    // The default minifying filter needs mipmaps, and these textures have none; OpenGL ES 2 also
    // needs edge clamping for sizes that are not powers of two. Without both, the samplers would
    // read black.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  }
  const GLfloat quad[] = {-1, 1, -1, -1, 1, 1, 1, 1, -1, -1, 1, -1};
  // t = 0 goes with y = -1, so the first row of the planes lands at the bottom of the GL viewport.
  const GLfloat coords[] = {0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 1, 0};
  auto raw = [&](int) {
    view->Bind();
    glViewport(0, 0, kW, kH);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // U starts after 1920 * 1080 = 2073600 luma bytes, and V after a further quarter of that, at
    // 2592000.
    const uint8_t* planes[3] = {frame.data(), frame.data() + kW * kH,
                                frame.data() + kW * kH * 5 / 4};
    for (int p = 0; p < 3; ++p) {
      glActiveTexture(GL_TEXTURE0 + p);
      glBindTexture(GL_TEXTURE_2D, textures[p]);
      const int w = p == 0 ? kW : kW / 2, h = p == 0 ? kH : kH / 2;
      glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, w, h, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE,
                   planes[p]);
    }
    program->Use();
    // Sampler uniforms take the texture unit index chosen by glActiveTexture above, not the
    // texture name.
    glUniform1i(program->Uniform("Ytexture"), 0);
    glUniform1i(program->Uniform("Utexture"), 1);
    glUniform1i(program->Uniform("Vtexture"), 2);
    // The pointer is a client-side array, which holds while no GL_ARRAY_BUFFER is bound; with one
    // bound it would be read as an offset into that buffer.
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, quad);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, coords);
    glEnableVertexAttribArray(1);
    glClear(GL_COLOR_BUFFER_BIT);
    glDrawArrays(GL_TRIANGLES, 0, 6);
  };

  SwsContext* sws = sws_getContext(kW, kH, AV_PIX_FMT_YUV420P, kW, kH, AV_PIX_FMT_RGBA,
                                   SWS_BILINEAR, nullptr, nullptr, nullptr);
  std::vector<uint8_t> rgba(kW * kH * 4);
  auto swscale = [&](int) {
    const uint8_t* src[3] = {frame.data(), frame.data() + kW * kH, frame.data() + kW * kH * 5 / 4};
    const int src_stride[3] = {kW, kW / 2, kW / 2};
    uint8_t* dst[1] = {rgba.data()};
    const int dst_stride[1] = {kW * 4};
    if (sws_scale(sws, src, src_stride, 0, kH, dst, dst_stride) != kH) {
      fprintf(stderr, "sws_scale failed\n");
      exit(2);
    }
  };

  if (sws == nullptr) {
    fprintf(stderr, "no swscale context\n");
    return 2;
  }
  // Warm up every path once (programs, textures and targets are made on first use).
  Round(ours(0));
  Round(ours(1));
  Round(raw);
  Round(swscale);
  std::vector<double> target_ratio, direct_ratio, raw_s, sws_s;
  // The paths are taken next to each other so that a drift in machine load touches both sides of a
  // ratio. With raw at 2 ms and ours at 2.5 ms a frame, the ratio is 0.8.
  for (int pair = 0; pair < kPairs; ++pair) {
    const double r = Round(raw);
    const double t = Round(ours(0));
    const double d = Round(ours(1));
    const double s = Round(swscale);
    raw_s.push_back(r);
    sws_s.push_back(s);
    // Speed ratio: raw CPU time per frame over ours (1.0 = as fast, above 0.9 the target).
    target_ratio.push_back(r / t);
    direct_ratio.push_back(r / d);
  }
  // The printed load stays at zero if getloadavg can't supply a value.
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  auto report = [](const char* name, const std::vector<double>& v) {
    printf("%-32s median %.3fx  (min %.3fx, max %.3fx)\n", name, Median(v),
           *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
  };
  printf("1080p I420, %d pairs of %d frames, LP_NUM_THREADS=2, load %.2f\n", kPairs,
         kFramesPerRound, load[0]);
  printf("raw GLES path: %.2f ms CPU per frame (%.0f fps)\n", Median(raw_s) * 1e3,
         1.0 / Median(raw_s));
  report("render-to-target vs raw", target_ratio);
  report("direct vs raw", direct_ratio);
  printf("libswscale YUV420P->RGBA, one thread: %.2f ms CPU per frame\n", Median(sws_s) * 1e3);
  sws_freeContext(sws);
  for (void* h : handles) SR_DestroyHandle(h);
  return 0;
}
