// A 1080p frame with overlays drawn from the draw callback (100 polylines of 100 points, 20
// filled blocks, 10 texts, 4 images) beside the same frame without them, and beside Cairo
// drawing the same overlays on a 1080p ARGB surface with one thread, in paired rounds in one
// process. A repeated frame must make no FreeType render and no vertex-array allocation.
#include <GLES2/gl2.h>
#include <cairo/cairo.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "font_manager.h"
#include "gl_bench.h"
#include "gles_sub_render.h"
#include "paired_rounds.h"
#include "sr_api.h"

namespace {

// Build fills one Overlays with geometry in fractions of the frame, and both drawing sides read
// that object: DrawOverlays hands its arrays to the SR calls, while CairoFrame scales them to
// pixels itself. main makes two handles and sets the callback on the first, so the second renders
// the bare frame. It runs a warm-up round, reads the glyph and vertex-array counters around a
// second round, and then times the handle with overlays against the plain one and against Cairo.
// The Overlays must outlive all drawing, since the callback contexts and the Cairo image point
// into it.
constexpr int kW = 1920, kH = 1080, kFramesPerRound = 10, kPairs = 7;
constexpr int kLines = 100, kPointsPerLine = 100, kBlocks = 20, kTexts = 10, kImages = 4;
constexpr int kImageSide = 256;

// The line and font records hold raw pointers into points, colours, text_at and texts, so those
// must not be resized once a record is made. A copy of the struct would still have records
// pointing into the original.
struct Overlays {
  std::vector<tagSRPointF> points;
  std::vector<tagSRColorF> colours;
  std::vector<tagSRLineParam> lines, blocks;
  std::vector<std::vector<wchar_t>> texts;
  std::vector<tagSRPointF> text_at;
  std::vector<tagSRFontParam> fonts;
  std::vector<uint8_t> image;  // RGBA
  std::vector<tagSRRectF> targets;
};

void Build(Overlays* o) {
  // Both arrays get their final size here, 100 * 100 + 20 * 4 = 10080 points and 100 + 20 + 10 =
  // 130 colours, because the loops below store addresses of their elements and a later
  // reallocation would leave those dangling.
  o->points.resize(kLines * kPointsPerLine + kBlocks * 4);
  o->colours.resize(kLines + kBlocks + kTexts);
  for (int l = 0; l < kLines; ++l) {
    for (int i = 0; i < kPointsPerLine; ++i) {
      const float t = static_cast<float>(i) / kPointsPerLine;
      o->points[l * kPointsPerLine + i] = {0.05f + 0.9f * t,
                                           0.05f + 0.009f * l + 0.02f * sinf(t * 20 + l)};
    }
    o->colours[l] = {static_cast<float>(l % 3) / 2, 1 - static_cast<float>(l % 5) / 4, 0.5f, 1};
    o->lines.push_back({&o->points[l * kPointsPerLine], kPointsPerLine, false, &o->colours[l], 2});
  }
  for (int b = 0; b < kBlocks; ++b) {
    tagSRPointF* p = &o->points[kLines * kPointsPerLine + b * 4];
    const float x = 0.05f + 0.045f * b, y = 0.8f;
    p[0] = {x, y};
    p[1] = {x + 0.03f, y};
    p[2] = {x + 0.03f, y + 0.1f};
    p[3] = {x, y + 0.1f};
    o->colours[kLines + b] = {0, 0, 1, 0.5f};
    o->blocks.push_back({p, 4, true, &o->colours[kLines + b], 1});
  }
  o->text_at.resize(kTexts);
  for (int t = 0; t < kTexts; ++t) {
    const wchar_t* s = L"Meeting room 3 - camera";
    // The + 1 copies the terminating zero too. When texts grows, its inner vectors are moved and
    // keep their heap buffers, so data() pointers stored for earlier texts stay valid.
    o->texts.emplace_back(s, s + wcslen(s) + 1);
    o->text_at[t] = {0.05f + 0.45f * (t % 2), 0.1f + 0.07f * (t / 2)};
    o->colours[kLines + kBlocks + t] = {1, 1, 1, 1};
    o->fonts.push_back({o->texts.back().data(), &o->text_at[t], &o->colours[kLines + kBlocks + t],
                        28, 27, false, nullptr, 0});
  }
  o->image.resize(kImageSide * kImageSide * 4);
  for (size_t i = 0; i < o->image.size(); ++i) o->image[i] = static_cast<uint8_t>(i * 7 >> 3);
  for (int i = 0; i < kImages; ++i) {
    const float left = 0.05f + 0.23f * i;
    o->targets.push_back({0.55f, 0.75f, left, left + 0.2f});
  }
}

struct Context {
  void* handle;
  Overlays* overlays;
};

// user is the Context given to SR_SetCallBack. Images are submitted first and texts last, and
// CairoFrame keeps the same order so that both sides layer the overlays alike.
void DrawOverlays(int sub, void*, void* user) {
  auto* c = static_cast<Context*>(user);
  Overlays& o = *c->overlays;
  for (tagSRRectF& target : o.targets) {
    SR_DrawImage(c->handle, sub, o.image.data(), kImageSide, kImageSide, &target, SR_PF_RGBA, 0.8f);
  }
  SR_DrawLinesEx(c->handle, sub, o.blocks.data(), kBlocks, kBlocks * 4, true);
  SR_DrawLinesEx(c->handle, sub, o.lines.data(), kLines, kLines * kPointsPerLine, false);
  SR_DrawFontEx(c->handle, sub, o.fonts.data(), kTexts);
}

void Sync() {
  // Reading a pixel back makes GL finish the commands queued before it, so the rendering itself
  // falls inside the timed round and not just its submission.
  uint8_t px[4];
  glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
}

// The same overlays with Cairo on an ARGB surface holding the frame's picture.
void CairoFrame(cairo_surface_t* surface, cairo_surface_t* base, cairo_surface_t* image,
                const Overlays& o) {
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_surface(cr, base, 0, 0);
  cairo_paint(cr);
  for (const tagSRRectF& t : o.targets) {
    // save and restore bracket the transform, or each image would be placed relative to the one
    // before. A target 0.2 of the frame wide gives a scale of 0.2 * 1920 / 256 = 1.5.
    cairo_save(cr);
    cairo_translate(cr, t.fLeft * kW, t.fTop * kH);
    cairo_scale(cr, (t.fRight - t.fLeft) * kW / kImageSide, (t.fBottom - t.fTop) * kH / kImageSide);
    cairo_set_source_surface(cr, image, 0, 0);
    cairo_paint_with_alpha(cr, 0.8);
    cairo_restore(cr);
  }
  for (const tagSRLineParam& b : o.blocks) {
    cairo_set_source_rgba(cr, b.pColor->fR, b.pColor->fG, b.pColor->fB, b.pColor->fA);
    for (int i = 0; i < b.nPointNum; ++i) {
      cairo_line_to(cr, b.pPoints[i].fX * kW, b.pPoints[i].fY * kH);
    }
    cairo_close_path(cr);
    cairo_fill(cr);
  }
  cairo_set_line_width(cr, 2 * 1.75);
  for (const tagSRLineParam& l : o.lines) {
    cairo_set_source_rgba(cr, l.pColor->fR, l.pColor->fG, l.pColor->fB, l.pColor->fA);
    for (int i = 0; i < l.nPointNum; ++i) {
      cairo_line_to(cr, l.pPoints[i].fX * kW, l.pPoints[i].fY * kH);
    }
    cairo_stroke(cr);
  }
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 28);
  cairo_set_source_rgba(cr, 1, 1, 1, 1);
  for (int t = 0; t < kTexts; ++t) {
    // Cairo places text by its baseline, so y goes down by the font size: the first text sits at
    // 0.1 * 1080 + 28 = 136.
    cairo_move_to(cr, o.text_at[t].fX * kW, o.text_at[t].fY * kH + 28);
    cairo_show_text(cr, "Meeting room 3 - camera");
  }
  cairo_destroy(cr);
  cairo_surface_flush(surface);
}

}  // namespace

int main() {
  qv_bench::GlBench gl;
  if (!qv_bench::MakeGlBench(kW, kH, &gl)) return 2;
  platform::GlOffscreenView* view = gl.view.get();
  std::vector<uint8_t>& frame = gl.frame;
  Overlays overlays;
  Build(&overlays);
  void* handles[2];
  int subs[2] = {-1, -1};
  Context contexts[2];
  for (int k = 0; k < 2; ++k) {
    handles[k] = qv_bench::MakeOverlayHandle(kW, kH, &subs[k]);
    contexts[k] = {handles[k], &overlays};
  }
  SR_SetCallBack(handles[0], subs[0], DrawOverlays, &contexts[0], 0);
  auto frames = [&](int k) {
    // k is captured by value because it is a parameter of the outer lambda and is gone when the
    // returned one runs.
    return [&, k] {
      for (int i = 0; i < kFramesPerRound; ++i) {
        view->Bind();
        SR_UpdateFrameData(handles[k], frame.data(), kW, kH, nullptr, nullptr, &subs[k]);
        SR_Display(handles[k], subs[k]);
      }
      Sync();
    };
  };
  // The first frame renders the glyphs and sizes the arrays; a repeated one does neither.
  frames(0)();
  const long renders = CFontManager::all_glyph_renders();
  const long allocations = CGLESSubRender::all_overlay_vertex_allocations();
  frames(0)();
  printf("repeated frames: %ld FreeType renders, %ld vertex-array allocations\n",
         CFontManager::all_glyph_renders() - renders,
         CGLESSubRender::all_overlay_vertex_allocations() - allocations);

  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kW, kH);
  cairo_surface_t* base = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kW, kH);
  // The surface uses the image bytes in place, so it is destroyed below before overlays goes out
  // of scope.
  cairo_surface_t* image = cairo_image_surface_create_for_data(
      overlays.image.data(), CAIRO_FORMAT_ARGB32, kImageSide, kImageSide, kImageSide * 4);
  auto cairo = [&] {
    for (int i = 0; i < kFramesPerRound; ++i) CairoFrame(surface, base, image, overlays);
  };
  printf("%d frames a round of %dx%d, %d polylines of %d points, %d blocks, %d texts, %d images\n",
         kFramesPerRound, kW, kH, kLines, kPointsPerLine, kBlocks, kTexts, kImages);
  // Ratios are peer time / our time: the plain frame's share of the frame with overlays, and
  // Cairo's overlays beside our frame with overlays.
  qv_bench::PairedRounds("frame with overlays vs without (plain/ours)", kPairs, 0, frames(0),
                         frames(1));
  qv_bench::PairedRounds("frame with overlays vs Cairo overlays", kPairs, 0, frames(0), cairo);
  cairo_surface_destroy(image);
  cairo_surface_destroy(base);
  cairo_surface_destroy(surface);
  for (void* h : handles) SR_DestroyHandle(h);
  return 0;
}
