// sr_render: draws one frame of a YUV file through the render library (one sub-port on a
// headless OpenGL ES context) and writes what the view shows as a PNG.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/tool_args.h"
#include "common/tool_io.h"
#include "platform/gl_context.h"
#include "platform/gl_offscreen_view.h"
#include "platform/image_codec.h"
#include "sr_api.h"

namespace {

constexpr const char* kTool = "sr_render";

void Usage(FILE* out) {
  fprintf(out,
          "usage: sr_render -i FILE -o out.png [options]\n"
          "  -i FILE            Y4M (4:2:0), or raw frames with --size and --format\n"
          "  -o FILE            the PNG to write\n"
          "  --size WxH         size of raw frames\n"
          "  --format F         raw layout: yv12, i420, nv12 or nv21 (default i420)\n"
          "  --frame N          the frame to draw, from 0 (default 0)\n"
          "  --window WxH       the view's size (default the frame's)\n"
          "  --effect N         display effect of the sub-port (default 0)\n"
          "  --src T,B,L,R      source rectangle, fractions of the picture\n"
          "  --dst T,B,L,R      destination rectangle, fractions of the window\n"
          "  --crop FW,FH,B,L,R,T  the frame is a crop of a FW x FH picture in memory\n"
          "  --rotate D         0, 90, 180 or 270\n"
          "  --flip h|v         mirror horizontally or vertically\n"
          "  --post LIST        brightness=V,contrast=V,saturation=V,hue=V,sharpness=V,blur=N\n"
          "  --direct           draw from the frame's planes (render-to-target off)\n"
          "  --capture          write SR_CaptureScreen's picture instead of the view\n"
          "  -v                 print the render log\n"
          "  --quiet            no summary line\n"
          "  --help             this text\n");
}

void PrintLog(int port, int level, int, const char* text, int error) {
  fprintf(stderr, "%s: log port %d level %d error %d: %s\n", kTool, port, level, error, text);
}

bool ParseSize(const char* text, int* w, int* h) {
  return sscanf(text, "%dx%d", w, h) == 2 && *w > 0 && *h > 0 && *w <= 16384 && *h <= 16384;
}

bool ParseRect(const char* text, tagSRRectF* r) {
  char tail = 0;
  return sscanf(text, "%f,%f,%f,%f%c", &r->fTop, &r->fBottom, &r->fLeft, &r->fRight, &tail) == 4;
}

struct Options {
  std::string in, out, format = "i420";
  int width = 0, height = 0, window_w = 0, window_h = 0;
  unsigned long frame = 0, effect = 0;
  bool has_src = false, has_dst = false, has_crop = false;
  tagSRRectF src{}, dst{};
  tagSRCropInfo crop{};
  int rotate = -1;
  char flip = 0;
  std::vector<std::pair<int, float>> post;
  bool direct = false, capture = false, verbose = false, quiet = false;
};

bool ParsePost(const char* text, Options* o) {
  static const struct {
    const char* name;
    int type;
  } kNames[] = {{"brightness", SR_PPT_BRIGHTNESS}, {"hue", SR_PPT_HUE},
                {"saturation", SR_PPT_SATURATION}, {"contrast", SR_PPT_CONTRAST},
                {"sharpness", SR_PPT_SHARPNESS},   {"blur", SR_PPT_BLUR}};
  std::string list = text;
  size_t start = 0;
  while (start <= list.size()) {
    const size_t comma = list.find(',', start);
    const std::string item =
        list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const size_t eq = item.find('=');
    if (eq == std::string::npos) return false;
    int type = 0;
    for (const auto& n : kNames) {
      if (item.compare(0, eq, n.name) == 0 && strlen(n.name) == eq) type = n.type;
    }
    char* end = nullptr;
    const float v = strtof(item.c_str() + eq + 1, &end);
    if (type == 0 || end == item.c_str() + eq + 1 || *end != '\0') return false;
    o->post.emplace_back(type, v);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return !o->post.empty();
}

int ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    bool ok = true;
    if (a == "--help") {
      Usage(stdout);
      exit(0);
    } else if (a == "-i") {
      ok = (v = next()) != nullptr && (o->in = v, true);
    } else if (a == "-o") {
      ok = (v = next()) != nullptr && (o->out = v, true);
    } else if (a == "--size") {
      ok = (v = next()) != nullptr && ParseSize(v, &o->width, &o->height);
    } else if (a == "--format") {
      ok = (v = next()) != nullptr && (o->format = v, true);
    } else if (a == "--frame") {
      ok = (v = next()) != nullptr && qv::tools::ParseUint(v, 1000000, &o->frame);
    } else if (a == "--window") {
      ok = (v = next()) != nullptr && ParseSize(v, &o->window_w, &o->window_h);
    } else if (a == "--effect") {
      ok = (v = next()) != nullptr && qv::tools::ParseUint(v, 24, &o->effect);
    } else if (a == "--src") {
      ok = (v = next()) != nullptr && (o->has_src = ParseRect(v, &o->src));
    } else if (a == "--dst") {
      ok = (v = next()) != nullptr && (o->has_dst = ParseRect(v, &o->dst));
    } else if (a == "--crop") {
      tagSRCropInfo& c = o->crop;
      char tail = 0;
      ok =
          (v = next()) != nullptr && sscanf(v, "%d,%d,%d,%d,%d,%d%c", &c.nFullWidth, &c.nFullHeight,
                                            &c.nBottom, &c.nLeft, &c.nRight, &c.nTop, &tail) == 6;
      o->has_crop = ok;
    } else if (a == "--rotate") {
      unsigned long d = 0;
      ok = (v = next()) != nullptr && qv::tools::ParseUint(v, 270, &d) && d % 90 == 0;
      o->rotate = static_cast<int>(d);
    } else if (a == "--flip") {
      ok = (v = next()) != nullptr && (strcmp(v, "h") == 0 || strcmp(v, "v") == 0);
      if (ok) o->flip = v[0];
    } else if (a == "--post") {
      ok = (v = next()) != nullptr && ParsePost(v, o);
    } else if (a == "--direct") {
      o->direct = true;
    } else if (a == "--capture") {
      o->capture = true;
    } else if (a == "-v") {
      o->verbose = true;
    } else if (a == "--quiet") {
      o->quiet = true;
    } else {
      ok = false;
    }
    if (!ok) {
      fprintf(stderr, "%s: bad argument %s%s%s\n", kTool, a.c_str(), v ? " " : "", v ? v : "");
      Usage(stderr);
      return 2;
    }
  }
  if (o->in.empty() || o->out.empty()) {
    Usage(stderr);
    return 2;
  }
  return 0;
}

// The frame's bytes and layout: a 4:2:0 Y4M frame, or raw frames of the given size.
int LoadFrame(Options* o, std::vector<uint8_t>* frame, int* format) {
  std::vector<uint8_t> bytes;
  if (!qv::tools::ReadInput(kTool, o->in, &bytes)) return 2;
  size_t offset = 0;
  if (bytes.size() >= 10 && memcmp(bytes.data(), "YUV4MPEG2 ", 10) == 0) {
    const auto end = std::find(bytes.begin(), bytes.end(), '\n');
    const std::string header(bytes.begin(), end);
    const size_t w_at = header.find(" W"), h_at = header.find(" H"), c_at = header.find(" C");
    if (w_at == std::string::npos || h_at == std::string::npos ||
        (c_at != std::string::npos && header.compare(c_at + 2, 3, "420") != 0)) {
      fprintf(stderr, "%s: %s: only 4:2:0 Y4M is read\n", kTool, o->in.c_str());
      return 2;
    }
    o->width = atoi(header.c_str() + w_at + 2);
    o->height = atoi(header.c_str() + h_at + 2);
    if (o->width < 2 || o->height < 2 || o->width > 16384 || o->height > 16384) {
      fprintf(stderr, "%s: %s: bad picture size\n", kTool, o->in.c_str());
      return 2;
    }
    *format = SR_PF_I420;
    offset = static_cast<size_t>(end - bytes.begin()) + 1;
    const size_t picture = static_cast<size_t>(o->width) * o->height * 3 / 2;
    for (unsigned long n = 0;; ++n) {
      const size_t line =
          std::find(bytes.begin() + std::min(offset, bytes.size()), bytes.end(), '\n') -
          bytes.begin();
      if (offset + 5 > bytes.size() || memcmp(&bytes[offset], "FRAME", 5) != 0 ||
          line + 1 + picture > bytes.size()) {
        fprintf(stderr, "%s: %s has no frame %lu\n", kTool, o->in.c_str(), o->frame);
        return 1;
      }
      if (n == o->frame) {
        frame->assign(bytes.begin() + line + 1, bytes.begin() + line + 1 + picture);
        return 0;
      }
      offset = line + 1 + picture;
    }
  }
  if (o->width == 0) {
    fprintf(stderr, "%s: raw input needs --size\n", kTool);
    return 2;
  }
  const struct {
    const char* name;
    int format;
  } kFormats[] = {
      {"yv12", SR_PF_YV12}, {"i420", SR_PF_I420}, {"nv12", SR_PF_NV12}, {"nv21", SR_PF_NV21}};
  *format = 0;
  for (const auto& f : kFormats) {
    if (o->format == f.name) *format = f.format;
  }
  if (*format == 0) {
    fprintf(stderr, "%s: unknown format %s\n", kTool, o->format.c_str());
    return 2;
  }
  // A crop names the picture in memory; the frame drawn is the crop's size.
  const int mem_w = o->has_crop ? o->crop.nFullWidth : o->width;
  const int mem_h = o->has_crop ? o->crop.nFullHeight : o->height;
  const size_t size = static_cast<size_t>(mem_w) * mem_h * 3 / 2;
  if (size == 0 || (o->frame + 1) * size > bytes.size()) {
    fprintf(stderr, "%s: %s has no frame %lu of %dx%d\n", kTool, o->in.c_str(), o->frame, mem_w,
            mem_h);
    return 1;
  }
  frame->assign(bytes.begin() + o->frame * size, bytes.begin() + (o->frame + 1) * size);
  return 0;
}

int Fail(const char* what, int code) {
  fprintf(stderr, "%s: %s failed: 0x%08x\n", kTool, what, static_cast<unsigned>(code));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (int r = ParseArgs(argc, argv, &o); r != 0) return r;
  std::vector<uint8_t> frame;
  int format = 0;
  if (int r = LoadFrame(&o, &frame, &format); r != 0) return r;
  int frame_w = o.width, frame_h = o.height;
  if (o.has_crop) {
    frame_w = o.crop.nRight - o.crop.nLeft;
    frame_h = o.crop.nBottom - o.crop.nTop;
  }
  if (o.window_w == 0) {
    o.window_w = frame_w;
    o.window_h = frame_h;
  }
  std::string error;
  auto context = platform::GlContext::Create(platform::GlContext::Api::kGles2, nullptr, &error);
  if (!context || !context->MakeCurrent()) {
    fprintf(stderr, "%s: no OpenGL ES context: %s\n", kTool, error.c_str());
    return 2;
  }
  auto view = platform::GlOffscreenView::Create(o.window_w, o.window_h);
  if (!view) {
    fprintf(stderr, "%s: no %dx%d view\n", kTool, o.window_w, o.window_h);
    return 2;
  }
  if (o.verbose) SR_RegisterLogCallBack(PrintLog, nullptr);
  void* handle = SR_CreateHandle();
  int r = SR_Init(handle, static_cast<tagSRPixelFormat>(format), SR_RE_OPENGLES);
  if (r != SR_OK) return Fail("SR_Init", r);
  if (o.direct) SR_SetRenderMode(handle, 0, 0, false);
  int sub = -1;
  if ((r = SR_AddSubPort(handle, &sub, nullptr, static_cast<int>(o.effect))) != SR_OK) {
    return Fail("SR_AddSubPort", r);
  }
  if ((r = SR_SetWndResolution(handle, sub, o.window_w, o.window_h)) != SR_OK) {
    return Fail("SR_SetWndResolution", r);
  }
  tagSRCropInfo* crop = o.has_crop ? &o.crop : nullptr;
  view->Bind();
  // The first upload makes the conversion that post-processing of render-to-target sub-ports
  // tunes; the settings apply from the second.
  if ((r = SR_UpdateFrameData(handle, frame.data(), frame_w, frame_h, crop, nullptr, &sub)) !=
      SR_OK) {
    return Fail("SR_UpdateFrameData", r);
  }
  if (o.rotate >= 0 &&
      (r = SR_SetRenderState(handle, sub, SR_RST_ROTATE, static_cast<float>(o.rotate))) != SR_OK) {
    return Fail("rotation", r);
  }
  if (o.flip != 0 &&
      (r = SR_SetRenderState(handle, sub,
                             o.flip == 'h' ? SR_RST_HORIZONTAL_FLIP : SR_RST_VERTICAL_FLIP, 1)) !=
          SR_OK) {
    return Fail("flip", r);
  }
  if (o.has_src && (r = SR_SetDisplayRect(handle, sub, &o.src, SR_RT_SOURCE)) != SR_OK) {
    return Fail("source rectangle", r);
  }
  if (o.has_dst && (r = SR_SetDisplayRect(handle, sub, &o.dst, SR_RT_DESTINATION)) != SR_OK) {
    return Fail("destination rectangle", r);
  }
  for (const auto& [type, value] : o.post) {
    if ((r = SR_SetImagePostProcess(handle, sub, static_cast<tagSRPostProcType>(type), value)) !=
        SR_OK) {
      return Fail("post-processing", r);
    }
  }
  if ((r = SR_UpdateFrameData(handle, frame.data(), frame_w, frame_h, crop, nullptr, &sub)) !=
      SR_OK) {
    return Fail("SR_UpdateFrameData", r);
  }
  view->Bind();
  if ((r = SR_Display(handle, sub)) != SR_OK) return Fail("SR_Display", r);
  std::vector<uint8_t> pixels = view->Present();
  int out_w = o.window_w, out_h = o.window_h;
  if (o.capture) {
    int bytes = 0;
    out_w = out_h = 0;
    if ((r = SR_GetCaptureSize(handle, sub, &out_w, &out_h, &bytes)) != SR_OK) {
      return Fail("SR_GetCaptureSize", r);
    }
    pixels.assign(static_cast<size_t>(bytes), 0);
    if ((r = SR_CaptureScreen(handle, sub, pixels.data())) != SR_OK) {
      return Fail("SR_CaptureScreen", r);
    }
  }
  SR_DestroyHandle(handle);
  // GL rows run from the bottom; a PNG's from the top.
  const size_t row = static_cast<size_t>(out_w) * 4;
  std::vector<uint8_t> top_first(pixels.size());
  for (int y = 0; y < out_h; ++y) {
    memcpy(&top_first[y * row], &pixels[(out_h - 1 - y) * row], row);
  }
  if (!platform::WritePngFile(o.out, top_first.data(), out_w, out_h, row, false, &error)) {
    fprintf(stderr, "%s: cannot write %s: %s\n", kTool, o.out.c_str(), error.c_str());
    return 2;
  }
  if (!o.quiet) {
    fprintf(stderr, "%s: frame %lu of %dx%d drawn %s into %dx%d, %s %dx%d written to %s\n", kTool,
            o.frame, frame_w, frame_h, o.direct ? "directly" : "through the render target",
            o.window_w, o.window_h, o.capture ? "capture" : "view", out_w, out_h, o.out.c_str());
  }
  return 0;
}
