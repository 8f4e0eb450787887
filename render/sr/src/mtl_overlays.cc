// The vector, mosaic and text overlays of a Metal sub-port: the geometry and canvases the OpenGL
// ES twin builds, drawn into the pass of the sub-port's draw through the shader library.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "mtl_bindings.h"
#include "mtl_sub_render.h"
#include "overlay_records.h"

namespace {

using namespace mtl_bindings;

// This is the size of the stack array that ComputeLinePoint maps a record into, 1024 * 2 floats or
// 8 KB. Points past it are left out without an error, and a closed record is then closed from the
// last point held.
constexpr int kPointsHeld = 1024;

// The six corners of a segment's quad: the end (0 = P, 1 = Q) and the side of the offset, which
// is also the edge value the fragment stage fades by.
constexpr struct {
  int end;
  float side;
} kQuad[6] = {{0, -1}, {1, 1}, {0, 1}, {0, -1}, {1, -1}, {1, 1}};

// Fills one vertex in two parallel arrays, three floats of position and four of colour, so callers
// step by 3 and by 4. The edge value is interpolated over the triangle: from -1 to 1 across a line
// it is 0 in the middle, while filled blocks pass 0 throughout.
void PutVertex(float* position, float* colour, float x, float y, float edge, const tagSRColorF& c) {
  position[0] = x, position[1] = y, position[2] = edge;
  colour[0] = c.fR, colour[1] = c.fG, colour[2] = c.fB, colour[3] = c.fA;
}

}  // namespace

// Builds a pipeline at its first use and keeps it in the slot for later draws. A failed build
// empties the slot, so the next call tries again, and after SR_OK the caller may dereference it.
int CMTLSubRender::OverlayPipeline(std::unique_ptr<MTLRenderPipeline>* slot, const char* vertex,
                                   const char* fragment) {
  if (*slot && (*slot)->GetRenderPipeline() != nullptr) return SR_OK;
  slot->reset(new (std::nothrow) MTLRenderPipeline());
  if (!*slot) return SR_ERR_ALLOC;
  // Metal wants the attachment formats of a pipeline to match those of the pass it is set in, so a
  // change to the colour or depth format of the pass has to be made here as well.
  const int r = (*slot)->InitRenderPipeline(vertex, fragment, qmtl::PixelFormat::kBGRA8Unorm,
                                            qmtl::PixelFormat::kDepth32Float, true, device_.get());
  if (r != SR_OK) slot->reset();
  return r;
}

qmtl::Region CMTLSubRender::DestinationScissor() const {
  int window_w = 0, window_h = 0;
  view_.GetWndResolution(&window_w, &window_h);
  const tagSRRectF& d = view_.destination_rect();
  const float fw = static_cast<float>(window_w), fh = static_cast<float>(window_h);
  // The box is measured up from the window's bottom edge and truncated there, then turned into
  // Metal's distance from the top. With a window 101 high and a destination from 0 to 0.5, gl_y
  // and box_h are both 50, so the box starts at row 101 - 50 - 50 = 1; truncating from the top
  // would give row 0.
  const int gl_y = static_cast<int>((1 - d.fBottom) * fh);
  const int box_h = static_cast<int>((d.fBottom - d.fTop) * fh);
  return qmtl::Region{static_cast<int>(d.fLeft * fw), window_h - gl_y - box_h,
                      static_cast<int>((d.fRight - d.fLeft) * fw), box_h};
}

// Prepares the open pass for an overlay: the viewport becomes the whole window and the overlay's
// pipeline replaces the one before. It uses encoder_ unchecked, so callers test that first.
qmtl::RenderCommandEncoder* CMTLSubRender::OverlayEncoder(MTLRenderPipeline& pipeline) {
  int window_w = 0, window_h = 0;
  view_.GetWndResolution(&window_w, &window_h);
  qmtl::Viewport viewport;
  viewport.width = window_w;
  viewport.height = window_h;
  encoder_->SetViewport(viewport);
  encoder_->SetRenderPipelineState(pipeline.GetRenderPipeline());
  return encoder_;
}

// Binds the arrays of the picture's own quad, so that the mosaic and the text cover just what the
// picture covers. Both arrays are looked up before either is bound, so a failure leaves the
// encoder as it was.
int CMTLSubRender::SetQuadArrays(qmtl::RenderCommandEncoder* encoder, int* vertices) const {
  stMTLVBO position, coord;
  if (!vertices_ || vertices_->GetVBO("position", &position) != SR_OK ||
      vertices_->GetVBO("texCoord", &coord) != SR_OK || position.buffer == nullptr ||
      coord.buffer == nullptr) {
    return SR_ERR_ORDER;  // no picture drawn in this pass
  }
  encoder->SetVertexBuffer(position.buffer, 0, kPositionBuffer);
  encoder->SetVertexBuffer(coord.buffer, 0, kTexCoordBuffer);
  *vertices = position.count;
  return SR_OK;
}

int CMTLSubRender::DrawLines(tagSRPointF* points, int count, bool closed, tagSRColorF* color,
                             int width, bool fill) {
  if (view_.three_d()) return SR_ERR_SUPPORT;
  tagSRLineParam record;
  const int r = overlay_records::LineRecord(points, count, closed, color, width, &record);
  return r != SR_OK ? r : DrawLinesEx(&record, 1, count, fill);
}

// The points argument is the total over all records, not the number in one of them. Blocks part
// from lines early because they have a check and a vertex count of their own.
int CMTLSubRender::DrawLinesEx(tagSRLineParam* lines, int count, int points, bool fill) {
  if (view_.three_d()) return SR_ERR_SUPPORT;
  if (lines == nullptr || count < 1 || points < 2) return SR_ERR_PARAM;
  if (fill) return DrawFillBlock(lines, count, points);
  if (int r = overlay_records::CheckLines(lines, count, points); r != SR_OK) return r;
  if (encoder_ == nullptr) return SR_ERR_ORDER;  // only from the draw callback
  // A record has at most one segment more than it has points.
  const size_t segments = static_cast<size_t>(count) + static_cast<size_t>(points);
  if (int r = OverlayPipeline(&line_pipeline_, "LineVertexShader", "LineFragmentShader");
      r != SR_OK) {
    return r;
  }
  // The arrays only grow and are reused between draws. A segment takes 6 vertices, hence 18
  // position floats and 24 colour floats: two records with 8 points in all reserve 2 + 8 = 10
  // segments, or 180 and 240 floats.
  if (segments > static_cast<size_t>(line_capacity_)) {
    // The capacity is 0 while the arrays change, so a failed allocation cannot leave it promising
    // room that is not there.
    line_capacity_ = 0;
    try {
      line_positions_.assign(segments * 18, 0.f);
      line_colours_.assign(segments * 24, 0.f);
    } catch (const std::bad_alloc&) {
      line_positions_ = {};
      line_colours_ = {};
      return SR_ERR_ALLOC;
    }
    line_capacity_ = static_cast<int>(segments);
  }
  int triangles = 0;
  if (int r = ComputeLinePoint(lines, count, &triangles); r != SR_OK) return r;
  // Zero triangles means that SegmentOffset turned down each segment or that there was none to
  // draw; this is reported instead of making an empty draw.
  if (triangles == 0) return SR_ERR_PARAM;
  return DrawOverlayTriangles(*line_pipeline_, line_positions_.data(), line_colours_.data(),
                              triangles * 3);
}

// Widens each segment into a quad of two triangles and writes it to line_positions_ and
// line_colours_, which DrawLinesEx must have sized before. The count returned covers the segments
// really written.
int CMTLSubRender::ComputeLinePoint(tagSRLineParam* lines, int count, int* triangles) {
  const tagSRRectF& s = view_.source_rect();
  const tagSRRectF& d = view_.destination_rect();
  int window_w = 0, window_h = 0;
  view_.GetWndResolution(&window_w, &window_h);
  // Line widths are turned into offsets by the pixel size of the area drawn to. On a window 1920
  // wide, a destination from 0 to 0.5 gives 960; in a capture, the source rectangle's share of the
  // capture size is used instead.
  const int area_w = capturing_ ? static_cast<int>((s.fRight - s.fLeft) * capture_width_)
                                : static_cast<int>((d.fRight - d.fLeft) * window_w);
  const int area_h = capturing_ ? static_cast<int>((s.fBottom - s.fTop) * capture_height_)
                                : static_cast<int>((d.fBottom - d.fTop) * window_h);
  if (area_w <= 0 || area_h <= 0) return SR_ERR_PARAM;
  const bool h_flip = view_.horizontal_flip(), v_flip = view_.vertical_flip();
  int segments = 0;
  float mapped[kPointsHeld][2];
  for (int i = 0; i < count; ++i) {
    const tagSRLineParam& l = lines[i];
    // At most kPointsHeld points of a record are joined.
    const int n = std::min(l.nPointNum, kPointsHeld);
    for (int j = 0; j < n; ++j) {
      const tagSRPointF& p = l.pPoints[j];
      view_.MapPoint(p.fX, p.fY, h_flip, v_flip, &mapped[j][0], &mapped[j][1]);
    }
    auto add = [&](const float* p, const float* q) {
      float n_x = 0, n_y = 0;
      // A segment without a usable offset is dropped before the counter moves, so the arrays stay
      // free of gaps.
      if (!overlay_records::SegmentOffset(p, q, l.nLineWidth, area_w, area_h, &n_x, &n_y)) return;
      const float* ends[2] = {p, q};
      for (int v = 0; v < 6; ++v) {
        // Segment 2 with v = 3 is vertex 15, whose position starts at float 45 and whose colour
        // starts at float 60.
        const size_t at = static_cast<size_t>(segments) * 6 + static_cast<size_t>(v);
        const float side = kQuad[v].side, *e = ends[kQuad[v].end];
        // Side -1 lies at +n, side +1 at -n.
        PutVertex(&line_positions_[at * 3], &line_colours_[at * 4], e[0] - side * n_x,
                  e[1] - side * n_y, side, *l.pColor);
      }
      ++segments;
    };
    for (int j = 0; j + 1 < n; ++j) add(mapped[j], mapped[j + 1]);
    // With two points the closing segment would retrace the only one, so closing needs at least
    // three.
    if (l.bClosed && n > 2) add(mapped[0], mapped[n - 1]);
  }
  *triangles = segments * 2;
  return SR_OK;
}

// Uploads the triangles and draws them turned by the view's rotation. The count must be a multiple
// of 3, as both callers make it.
int CMTLSubRender::DrawOverlayTriangles(MTLRenderPipeline& pipeline, const float* positions,
                                        const float* colours, int vertices) {
  // The buffers go with the pass, which reads them when it is committed: each draw has its own.
  MTLVertexBuffer buffer;
  if (buffer.Create("position") != SR_OK || buffer.Create("color") != SR_OK) return SR_ERR_ALLOC;
  // Sizes are in bytes, 4 for a float: two triangles are 6 vertices, 72 bytes of position and 96
  // of colour.
  if (buffer.SetData("position", vertices * 3 * 4, vertices, positions, device_.get()) != SR_OK ||
      buffer.SetData("color", vertices * 4 * 4, vertices, colours, device_.get()) != SR_OK) {
    return SR_ERR_ALLOC;
  }
  stMTLVBO position, colour;
  buffer.GetVBO("position", &position);
  buffer.GetVBO("color", &colour);
  qmtl::RenderCommandEncoder* e = OverlayEncoder(pipeline);
  // The viewport spans the window, so the scissor is what keeps a thick line near the border from
  // spilling out of the sub-port's rectangle.
  e->SetScissorRect(DestinationScissor());
  e->SetVertexBuffer(position.buffer, 0, kPositionBuffer);
  e->SetVertexBuffer(colour.buffer, 0, kColourBuffer);
  const ZQMatrix rotate = view_.RotationMatrix();
  e->SetVertexBytes(rotate.m, sizeof rotate.m, kRotationBytes);
  e->DrawPrimitives(qmtl::PrimitiveType::kTriangle, 0, vertices);
  last_overlay_triangles_ = vertices / 3;
  // The next draws of this pass see the whole window again.
  int window_w = 0, window_h = 0;
  view_.GetWndResolution(&window_w, &window_h);
  e->SetScissorRect(qmtl::Region{0, 0, window_w, window_h});
  return SR_OK;
}

int CMTLSubRender::DrawFillBlock(tagSRLineParam* lines, int count, int points) {
  if (view_.three_d()) return SR_ERR_SUPPORT;
  if (lines == nullptr || count < 1 || points < 2) return SR_ERR_PARAM;
  long triangles = 0;
  if (int r = overlay_records::CheckBlocks(lines, count, points, &triangles); r != SR_OK) {
    return r;
  }
  if (encoder_ == nullptr) return SR_ERR_ORDER;
  // A block of n points gives n - 2 triangles, so 5 points need 9 vertices. The loop below has to
  // write just as many as CheckBlocks counted, since the arrays are sized by that count.
  const size_t vertices = static_cast<size_t>(triangles) * 3;
  std::vector<float> positions, colours;  // for this call only
  try {
    positions.resize(vertices * 3);
    colours.resize(vertices * 4);
  } catch (const std::bad_alloc&) {
    return SR_ERR_ALLOC;
  }
  if (int r = OverlayPipeline(&block_pipeline_, "LineVertexShader", "LineFragmentShader");
      r != SR_OK) {
    return r;
  }
  const bool h_flip = view_.horizontal_flip(), v_flip = view_.vertical_flip();
  size_t at = 0;
  for (int i = 0; i < count; ++i) {
    const tagSRLineParam& l = lines[i];
    // A fan from the first point: (p0, pk, pk+1).
    float fan[3][2];
    view_.MapPoint(l.pPoints[0].fX, l.pPoints[0].fY, h_flip, v_flip, &fan[0][0], &fan[0][1]);
    // The newest corner is kept in fan[2], and each round moves it to fan[1] so that no point is
    // mapped twice. Four points give (p0, p1, p2) and then (p0, p2, p3).
    view_.MapPoint(l.pPoints[1].fX, l.pPoints[1].fY, h_flip, v_flip, &fan[2][0], &fan[2][1]);
    for (int k = 2; k < l.nPointNum; ++k) {
      fan[1][0] = fan[2][0], fan[1][1] = fan[2][1];
      view_.MapPoint(l.pPoints[k].fX, l.pPoints[k].fY, h_flip, v_flip, &fan[2][0], &fan[2][1]);
      for (const float* corner : fan) {
        PutVertex(&positions[at * 3], &colours[at * 4], corner[0], corner[1], 0, *l.pColor);
        ++at;
      }
    }
  }
  return DrawOverlayTriangles(*block_pipeline_, positions.data(), colours.data(),
                              static_cast<int>(vertices));
}

// Draws the picture's quad once more with a fragment stage that is given the frame's texture, its
// size in pixels, the block size and one rectangle.
int CMTLSubRender::DrawMosaic(tagSRRectF* rect, int block) {
  if (view_.three_d()) return SR_ERR_SUPPORT;
  if (rect == nullptr || block < 1) return SR_ERR_PARAM;
  if (encoder_ == nullptr) return SR_ERR_ORDER;
  if (int r = OverlayPipeline(&mosaic_pipeline_, "BasicVertexShader", "MosaicFragmentShader");
      r != SR_OK) {
    return r;
  }
  if (!textures_[0] || video_width_ < 1 || video_height_ < 1) return SR_ERR_ORDER;
  qmtl::RenderCommandEncoder* e = OverlayEncoder(*mosaic_pipeline_);
  // The video's own quad, without the overlays' rotation: the mosaic follows the picture.
  int vertices = 0;
  if (int r = SetQuadArrays(e, &vertices); r != SR_OK) return r;
  e->SetFragmentTexture(textures_[0].get(), 0);
  const int32_t size[3] = {video_width_, video_height_, block};
  e->SetFragmentBytes(&size[0], 4, kWindowWidthBytes);
  e->SetFragmentBytes(&size[1], 4, kWindowHeightBytes);
  e->SetFragmentBytes(&size[2], 4, kMosaicSizeBytes);
  e->SetFragmentBytes(rect, sizeof *rect, kMosaicRectBytes);
  e->DrawPrimitives(qmtl::PrimitiveType::kTriangle, 0, vertices);
  return SR_OK;
}

int CMTLSubRender::SetFontPath(const char* path) {
  if (view_.three_d()) return SR_ERR_SUPPORT;
  // Any call starts from a fresh font: the path's, or the system font without one.
  if (font_manager_) font_manager_->DeInit();
  return overlay_records::LoadFont(&font_manager_, path);
}

int CMTLSubRender::DrawFont(wchar_t* text, tagSRPointF* position, tagSRColorF* color,
                            int glyph_width, int glyph_height, bool background,
                            tagSRColorF* background_color, float angle) {
  if (view_.three_d()) return SR_ERR_SUPPORT;
  tagSRFontParam record;
  const int r = overlay_records::FontRecord(text, position, color, glyph_width, glyph_height,
                                            background, background_color, angle, &record);
  return r != SR_OK ? r : DrawFontEx(&record, 1);
}

// Puts all texts on one canvas the size of the window and draws that canvas over the picture's
// quad. A single text needs one byte of coverage per pixel, with its colour handed to the shader;
// several texts share a canvas of four bytes per pixel.
int CMTLSubRender::DrawFontEx(tagSRFontParam* fonts, int count) {
  if (view_.three_d()) return SR_ERR_SUPPORT;
  if (fonts == nullptr || count < 1) return SR_ERR_PARAM;
  if (encoder_ == nullptr) return SR_ERR_ORDER;
  if (!font_manager_) {
    font_manager_.reset(new (std::nothrow) CFontManager());
    if (!font_manager_) return SR_ERR_ALLOC;
  }
  int window_w = 0, window_h = 0;
  view_.GetWndResolution(&window_w, &window_h);
  if (capturing_) {
    overlay_records::ScaleForCapture(&fonts[0], window_w, window_h, window_before_capture_[0],
                                     window_before_capture_[1]);
  }
  // Rounding down keeps the rows of the one-byte canvas a multiple of four bytes long: 1366
  // becomes 1364.
  const int cw = window_w / 4 * 4, ch = window_h / 4 * 4;
  if (cw != canvas_width_ || ch != canvas_height_) {
    coverage_canvas_ = {};
    colour_canvas_ = {};
    canvas_width_ = cw;
    canvas_height_ = ch;
  }
  if (cw < 4 || ch < 4) return SR_ERR_PARAM;
  std::vector<uint8_t>& canvas = count == 1 ? coverage_canvas_ : colour_canvas_;
  int with_background = 0;
  for (int i = 0; i < count; ++i) with_background += fonts[i].bBackground ? 1 : 0;
  try {
    // The canvas is zeroed at each call, so nothing of an earlier text shows through.
    canvas.assign(static_cast<size_t>(cw) * static_cast<size_t>(ch) * (count == 1 ? 1 : 4), 0);
    if (static_cast<int>(backgrounds_.size()) < with_background) {
      // The three arrays are sized before the loop because BackgroundBlock is handed addresses
      // inside them, and they must not move until the blocks are drawn.
      backgrounds_.assign(static_cast<size_t>(with_background), tagSRLineParam{});
      background_points_.assign(static_cast<size_t>(with_background) * 4, tagSRPointF{});
      background_colours_.assign(static_cast<size_t>(with_background), tagSRColorF{});
    }
  } catch (const std::bad_alloc&) {
    // The size of backgrounds_ stands for all three arrays; emptying it makes the next call size
    // them again even if only a later one failed.
    backgrounds_ = {};
    return SR_ERR_ALLOC;
  }
  int taken = 0;
  for (int i = 0; i < count; ++i) {
    tagSRFontParam& f = fonts[i];
    if (!overlay_records::TextUsable(f)) continue;  // skipped without error
    tagSRRectF box{};
    // Nothing has been encoded yet, so a text that fails here ends the call without a draw.
    if (font_manager_->GetFontBuffer(cw, ch, canvas.data(), &f, &box, count) != SR_OK) {
      return SR_ERR_FONT;
    }
    if (!f.bBackground) continue;
    // Blocks are packed by usable text: if the second of three is skipped, the others take places
    // 0 and 1. The earlier count included skipped texts, so it is an upper bound.
    const size_t b = static_cast<size_t>(taken++);
    backgrounds_[b] = overlay_records::BackgroundBlock(
        box, *f.pBackgroundColor, &background_points_[b * 4], &background_colours_[b]);
  }
  if (taken > 0) {
    // The blocks go first so that the text lies over them. Each has four points, hence the total
    // of 4 * taken.
    if (int r = DrawLinesEx(backgrounds_.data(), taken, 4 * taken, true); r != SR_OK) return r;
  }
  // The pass reads the texture when it is committed: every call uploads into one of its own.
  MTLTexture texture;
  if (int r = texture.Create(cw, ch, count == 1 ? MTL_PF_R8 : MTL_PF_RGBA8, false, false,
                             device_.get());
      r != SR_OK) {
    return r;
  }
  if (int r = texture.SetData(canvas.data()); r != SR_OK) return r;
  if (int r = OverlayPipeline(&text_pipeline_, "FontVertexShader", "FontFragmentShader");
      r != SR_OK) {
    return r;
  }
  // This has to follow the blocks, whose draw leaves its own pipeline and vertex arrays on the
  // encoder.
  qmtl::RenderCommandEncoder* e = OverlayEncoder(*text_pipeline_);
  int vertices = 0;
  if (int r = SetQuadArrays(e, &vertices); r != SR_OK) return r;
  // The canvas is turned as a whole, by the angle of the first text.
  const ZQMatrix matrix = view_.TextMatrix(fonts[0].fAngle);
  e->SetVertexBytes(matrix.m, sizeof matrix.m, kRotationBytes);
  e->SetFragmentTexture(texture.GetTexture(), 0);
  if (count == 1) {
    const tagSRColorF none{0, 0, 0, 0};
    // A text without a colour is given transparent black.
    const tagSRColorF& c = fonts[0].pColor != nullptr ? *fonts[0].pColor : none;
    e->SetFragmentBytes(&c, sizeof c, kTextColourBytes);
  }
  const int32_t texts = count;
  e->SetFragmentBytes(&texts, 4, kTextCountBytes);
  e->DrawPrimitives(qmtl::PrimitiveType::kTriangle, 0, vertices);
  return SR_OK;
}
