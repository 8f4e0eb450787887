/*
 * Checks the arguments of overlay draws and packs them into the records they are drawn from.
 * Single calls become one record through LineRecord or FontRecord, while arrays of records are
 * judged by CheckLines, CheckBlocks or TextUsable. Records hold pointers and not copies, so the
 * points, colours and text must outlive them.
 */
#include "overlay_records.h"

#include <math.h>

#include <new>

namespace overlay_records {

namespace {
constexpr int kMaxGlyph = 2048;
}  // namespace

int LineRecord(tagSRPointF* points, int count, bool closed, tagSRColorF* color, int width,
               tagSRLineParam* out) {
  if (width < 1 || count < 2 || count > kMaxLinePoints || points == nullptr || color == nullptr) {
    return SR_ERR_PARAM;
  }
  *out = tagSRLineParam{points, count, closed, color, width};
  return SR_OK;
}

int CheckLines(const tagSRLineParam* lines, int count, int points) {
  long total = 0;
  for (int i = 0; i < count; ++i) {
    const tagSRLineParam& l = lines[i];
    if (l.pPoints == nullptr || l.nPointNum < 2 || l.nPointNum > kMaxLinePoints ||
        l.nLineWidth < 1 || l.pColor == nullptr) {
      return SR_ERR_PARAM;
    }
    total += l.nPointNum;
  }
  // With no records the total is 0, so an empty list passes when `points` is 0 too.
  return total == points ? SR_OK : SR_ERR_PARAM;
}

int CheckBlocks(const tagSRLineParam* lines, int count, int points, long* triangles) {
  long total = 0;
  for (int i = 0; i < count; ++i) {
    const tagSRLineParam& l = lines[i];
    if (l.pPoints == nullptr || l.nPointNum < 3 || !l.bClosed || l.pColor == nullptr) {
      return SR_ERR_PARAM;
    }
    total += l.nPointNum;
  }
  // A fan of n points has n - 2 triangles: blocks of 4 and 5 points give 9 - 2 * 2 = 5. An empty
  // list gives 0 and is refused below, as is a total beyond 2^24.
  if (total != points) return SR_ERR_PARAM;
  *triangles = total - 2L * count;
  return *triangles <= 0 || *triangles > (1L << 24) ? SR_ERR_PARAM : SR_OK;
}

bool SegmentOffset(const float* p, const float* q, int width, int area_w, int area_h, float* nx,
                   float* ny) {
  const float dx = q[0] - p[0], dy = q[1] - p[1];
  const float length = sqrtf(dx * dx + dy * dy);
  // Written as a negated comparison so that a NaN length fails it too; the length is a divisor
  // below.
  if (!(length >= 1e-5f) || !isfinite(length)) return false;
  // Width 2 gives k = 7; a segment running straight right over an area 700 high then gets nx = 0
  // and ny = 7 / 700 * 0.5 = 0.005.
  const float k = static_cast<float>(width) * 3.5f;
  *nx = -dy / length * k / static_cast<float>(area_w) * 0.5f;
  *ny = dx / length * k / static_cast<float>(area_h) * 0.5f;
  return true;
}

int FontRecord(wchar_t* text, tagSRPointF* position, tagSRColorF* color, int glyph_width,
               int glyph_height, bool background, tagSRColorF* background_color, float angle,
               tagSRFontParam* out) {
  if (text == nullptr || position == nullptr || color == nullptr || glyph_width < 2 ||
      glyph_height < 2 || (background && background_color == nullptr)) {
    return SR_ERR_PARAM;
  }
  *out = tagSRFontParam{text,       position,         color, glyph_width, glyph_height,
                        background, background_color, angle};
  return SR_OK;
}

bool TextUsable(const tagSRFontParam& f) {
  if (f.pText == nullptr || f.pPosition == nullptr || f.pColor == nullptr || f.nGlyphWidth < 2 ||
      f.nGlyphHeight < 2 || f.nGlyphWidth > kMaxGlyph || f.nGlyphHeight > kMaxGlyph ||
      (f.bBackground && f.pBackgroundColor == nullptr)) {
    return false;
  }
  // Not negative, and a number.
  const tagSRColorF& c = *f.pColor;
  // A comparison with NaN is false, so NaN is refused without a test of its own.
  return c.fR >= 0 && c.fG >= 0 && c.fB >= 0 && c.fA >= 0 && c.fR <= 1e6f && c.fG <= 1e6f &&
         c.fB <= 1e6f && c.fA <= 1e6f && fabsf(f.pPosition->fX) <= 1e6f &&
         fabsf(f.pPosition->fY) <= 1e6f;
}

int LoadFont(std::unique_ptr<CFontManager>* manager, const char* path) {
  if (!*manager) {
    manager->reset(new (std::nothrow) CFontManager());
    if (!*manager) return SR_ERR_ALLOC;
  }
  if ((*manager)->Init(path) != SR_OK) {
    // A failed load also drops a manager that held a font before, so afterwards *manager is either
    // null or loaded.
    manager->reset();
    return SR_ERR_FONT;
  }
  return SR_OK;
}

void ScaleForCapture(tagSRFontParam* first, int window_w, int window_h, int before_w,
                     int before_h) {
  if (before_w <= 0 || before_h <= 0) return;
  // A window 1280 wide captured at 1920 turns a glyph width of 21 into 1.5 * 21 = 31.5, cut to 31.
  // Captured at 320 it would be 5, raised to 15 below.
  const int w = static_cast<int>(static_cast<float>(window_w) / static_cast<float>(before_w) *
                                 static_cast<float>(first->nGlyphWidth));
  const int h = static_cast<int>(static_cast<float>(window_h) / static_cast<float>(before_h) *
                                 static_cast<float>(first->nGlyphHeight));
  first->nGlyphWidth = w > 15 ? w : 15;
  first->nGlyphHeight = h > 15 ? h : 15;
}

tagSRLineParam BackgroundBlock(const tagSRRectF& box, const tagSRColorF& colour,
                               tagSRPointF* corners, tagSRColorF* kept) {
  // The corners run round the rectangle, so the fan's triangles 0-1-2 and 0-2-3 cover it; in a
  // crossed order they would not.
  corners[0] = {box.fLeft, box.fTop};
  corners[1] = {box.fRight, box.fTop};
  corners[2] = {box.fRight, box.fBottom};
  corners[3] = {box.fLeft, box.fBottom};
  *kept = colour;
  return tagSRLineParam{corners, 4, true, kept, 1};
}

}  // namespace overlay_records
