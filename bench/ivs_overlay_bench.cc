// A worst-case intelligent-video frame drawn by the private-data renderer into a 1280 x 720
// off-screen view (160 list-2 targets with three labels each, 64 rules of 10 points, 30 tracks
// of 256 points), beside Cairo drawing the same lines, polygons and texts into a 1280 x 720 ARGB
// image with one thread, in paired rounds in one process. The drawing layer's calls of a frame
// are counted, and the render-library calls they become (lines go in batches); the plain frame
// and the renderer's own work are measured beside Cairo too. Motion, thermal and fire parts are
// not part of it.
#include <GLES2/gl2.h>
#include <cairo/cairo.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "busy_record.h"
#include "gl_bench.h"
#include "paired_rounds.h"
#include "sr_api.h"
#include "zq_private_renderer.h"

namespace {

constexpr int kW = 1280, kH = 720;
int frames_per_round = 10, pairs = 7;
constexpr int kTracks = 30, kTrackPoints = 256;

// One drawing-layer call as Cairo redraws it.
struct Recorded {
  std::vector<tagSRPointF> points;
  bool closed = false, fill = false, text = false;
  int width = 0, glyph = 0;
  tagSRColorF color{};
  std::string utf8;
};
std::vector<Recorded>* g_record = nullptr;

std::string Utf8(const wchar_t* s) {
  std::string out;
  for (; *s != 0; ++s) {
    const uint32_t c = static_cast<uint32_t>(*s);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6), out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | c >> 12), out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

int RecordLines(void* h, int sub, tagSRPointF* p, int n, bool closed, tagSRColorF* c, int w,
                bool fill) {
  Recorded r;
  r.points.assign(p, p + n), r.closed = closed, r.fill = fill, r.width = w, r.color = *c;
  g_record->push_back(r);
  return SR_DrawLines(h, sub, p, n, closed, c, w, fill);
}
int RecordFont(void* h, int sub, wchar_t* text, tagSRPointF* at, tagSRColorF* c, int gw, int gh,
               bool background, tagSRColorF* bg, float angle) {
  Recorded r;
  r.text = true, r.points = {*at}, r.color = *c, r.glyph = gh, r.utf8 = Utf8(text);
  g_record->push_back(r);
  return SR_DrawFont(h, sub, text, at, c, gw, gh, background, bg, angle);
}
int RecordImage(void* h, int sub, uint8_t* px, int w, int hgt, tagSRRectF* rect, tagSRPixelFormat f,
                float a) {
  return SR_DrawImage(h, sub, px, w, hgt, rect, f, a);
}
const PrivateDrawApi kRecordingApi = {RecordLines, RecordFont, RecordImage};

int NoLines(void*, int, tagSRPointF*, int, bool, tagSRColorF*, int, bool) { return 1; }
int NoFont(void*, int, wchar_t*, tagSRPointF*, tagSRColorF*, int, int, bool, tagSRColorF*, float) {
  return 1;
}
int NoImage(void*, int, uint8_t*, int, int, tagSRRectF*, tagSRPixelFormat, float) { return 1; }
const PrivateDrawApi kNoDrawing = {NoLines, NoFont, NoImage};

// The render-library calls of a frame, by kind.
int g_sr_lines = 0, g_sr_batches = 0, g_sr_fonts = 0, g_sr_images = 0;
int CountLines(void* h, int sub, tagSRPointF* p, int n, bool closed, tagSRColorF* c, int w,
               bool fill) {
  ++g_sr_lines;
  return SR_DrawLines(h, sub, p, n, closed, c, w, fill);
}
int CountFont(void* h, int sub, wchar_t* text, tagSRPointF* at, tagSRColorF* c, int gw, int gh,
              bool background, tagSRColorF* bg, float angle) {
  ++g_sr_fonts;
  return SR_DrawFont(h, sub, text, at, c, gw, gh, background, bg, angle);
}
int CountImage(void* h, int sub, uint8_t* px, int w, int hgt, tagSRRectF* rect, tagSRPixelFormat f,
               float a) {
  ++g_sr_images;
  return SR_DrawImage(h, sub, px, w, hgt, rect, f, a);
}
int CountLinesEx(void* h, int sub, tagSRLineParam* lines, int count, int points, bool fill) {
  ++g_sr_batches;
  return SR_DrawLinesEx(h, sub, lines, count, points, fill);
}
const PrivateDrawApi kCountingApi = {CountLines, CountFont, CountImage};
const PrivateBatchApi kCountingBatch = {CountLinesEx};

struct Context {
  CZQ_PRIVATE_RENDERER* renderer;
  _INTEL_INFO* record;
  void* handle;
  uint32_t stamp;
};

void DrawPrivate(int sub, void*, void* user) {
  auto* c = static_cast<Context*>(user);
  DATA_NODE node{};
  node.stRenderPara.nWidth = kW, node.stRenderPara.nHeight = kH;
  node.stRenderPara.nTimeStamp = c->stamp;
  node.pExtra = reinterpret_cast<uint8_t*>(c->record);
  node.nExtraLength = sizeof(_INTEL_INFO);
  c->renderer->DoDisplayCallBack(nullptr, &node, c->handle, sub, kW, kH, -1);
}

void Sync() {
  uint8_t px[4];
  glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
}

void CairoFrame(cairo_surface_t* surface, cairo_surface_t* base,
                const std::vector<Recorded>& calls) {
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_surface(cr, base, 0, 0);
  cairo_paint(cr);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  for (const Recorded& r : calls) {
    cairo_set_source_rgba(cr, r.color.fR, r.color.fG, r.color.fB, r.color.fA);
    if (r.text) {
      cairo_set_font_size(cr, r.glyph);
      cairo_move_to(cr, r.points[0].fX * kW, r.points[0].fY * kH + r.glyph);
      cairo_show_text(cr, r.utf8.c_str());
      continue;
    }
    for (const tagSRPointF& p : r.points) cairo_line_to(cr, p.fX * kW, p.fY * kH);
    if (r.closed) cairo_close_path(cr);
    if (r.fill) {
      cairo_fill(cr);
    } else {
      cairo_set_line_width(cr, r.width);
      cairo_stroke(cr);
    }
  }
  cairo_destroy(cr);
  cairo_surface_flush(surface);
}

}  // namespace

int main(int argc, char** argv) {
  // "quick": one round of one frame a side, to check that it runs; "PAIRS FRAMES" sets both.
  if (argc == 2) frames_per_round = 1, pairs = 1;
  if (argc == 3) pairs = atoi(argv[1]), frames_per_round = atoi(argv[2]);
  if (pairs < 1 || frames_per_round < 1) return 2;
  qv_bench::GlBench gl;
  if (!qv_bench::MakeGlBench(kW, kH, &gl)) return 2;
  platform::GlOffscreenView* view = gl.view.get();
  std::unique_ptr<_INTEL_INFO> record(new _INTEL_INFO);
  overlay_test::BuildBusyRecord(record.get(),
                                {INTEL_RULES, 8, 0.4f, false, INTEL_TARGETS2, 16, kTracks});
  int owner = 0;
  CZQ_PRIVATE_RENDERER renderer(0, &owner);
  void* handles[2];
  int subs[2] = {-1, -1};
  for (int k = 0; k < 2; ++k) handles[k] = qv_bench::MakeOverlayHandle(kW, kH, &subs[k]);
  Context context{&renderer, record.get(), handles[0], 0};
  SR_SetCallBack(handles[0], subs[0], DrawPrivate, &context, 0);
  auto frames = [&](int k) {
    return [&, k] {
      for (int i = 0; i < frames_per_round; ++i) {
        view->Bind();
        SR_UpdateFrameData(handles[k], gl.frame.data(), kW, kH, nullptr, nullptr, &subs[k]);
        SR_Display(handles[k], subs[k]);
      }
      Sync();
    };
  };
  // The trails fill up, one point a frame 40 ms apart, drawn nowhere; then the frame stays the
  // same.
  SetPrivateDrawApiForTest(&kNoDrawing);
  for (int s = 0; s < kTrackPoints; ++s) {
    overlay_test::PlaceBusyTracked(record.get(), s, 20.0f / kW);
    context.stamp = 40u * s;
    DrawPrivate(subs[0], nullptr, &context);
  }
  SetPrivateDrawApiForTest(nullptr);
  std::vector<Recorded> calls;
  g_record = &calls;
  SetPrivateDrawApiForTest(&kRecordingApi);
  view->Bind();
  SR_UpdateFrameData(handles[0], gl.frame.data(), kW, kH, nullptr, nullptr, &subs[0]);
  SR_Display(handles[0], subs[0]);
  SetPrivateDrawApiForTest(nullptr);
  size_t lines = 0, polygons = 0, texts = 0, points = 0;
  for (const Recorded& r : calls) {
    texts += r.text;
    polygons += !r.text && r.points.size() > 2;
    lines += !r.text && r.points.size() == 2;
    points += r.text ? 0 : r.points.size();
  }
  printf(
      "%dx%d frame: %zu draw calls (%zu lines, %zu polygons and polylines, %zu texts; %zu "
      "points)\n",
      kW, kH, calls.size(), lines, polygons, texts, points);
  SetPrivateDrawApiForTest(&kCountingApi);
  SetPrivateBatchApiForTest(&kCountingBatch);
  view->Bind();
  SR_UpdateFrameData(handles[0], gl.frame.data(), kW, kH, nullptr, nullptr, &subs[0]);
  SR_Display(handles[0], subs[0]);
  SetPrivateDrawApiForTest(nullptr);
  printf("render-library calls: %d (%d line batches, %d single lines, %d texts, %d images)\n",
         g_sr_batches + g_sr_lines + g_sr_fonts + g_sr_images, g_sr_batches, g_sr_lines, g_sr_fonts,
         g_sr_images);

  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kW, kH);
  cairo_surface_t* base = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kW, kH);
  auto cairo = [&] {
    for (int i = 0; i < frames_per_round; ++i) CairoFrame(surface, base, calls);
  };
  // Ratios are peer time / our time.
  qv_bench::PairedRounds("IVS frame vs without overlays (plain/ours)", pairs, 0, frames(0),
                         frames(1));
  qv_bench::PairedRounds("IVS frame vs Cairo drawing its calls", pairs, 1.0, frames(0), cairo);
  // Where the time goes: the picture alone, with no overlay, is the floor of our side; the
  // renderer's own work is the frame's drawing with every render-library call answered at once.
  qv_bench::PairedRounds("plain frame (no overlays) vs Cairo", pairs, 0, frames(1), cairo);
  auto renderer_alone = [&] {
    SetPrivateDrawApiForTest(&kNoDrawing);
    for (int i = 0; i < frames_per_round; ++i) DrawPrivate(subs[0], nullptr, &context);
    SetPrivateDrawApiForTest(nullptr);
  };
  qv_bench::PairedRounds("renderer alone (no rendering) vs Cairo", pairs, 0, renderer_alone, cairo);
  cairo_surface_destroy(base);
  cairo_surface_destroy(surface);
  for (void* h : handles) SR_DestroyHandle(h);
  return 0;
}
