// The argument rules and records that the overlays of both back ends share: line and block
// records, text records, the first text's scale during a capture and a text's background block.
#ifndef RENDER_SR_SRC_OVERLAY_RECORDS_H_
#define RENDER_SR_SRC_OVERLAY_RECORDS_H_

#include <memory>

#include "font_manager.h"
#include "sr_api.h"

namespace overlay_records {

inline constexpr int kMaxLinePoints = 1023;

// DrawLines' one record from its arguments; SR_ERR_PARAM when they are refused.
int LineRecord(tagSRPointF* points, int count, bool closed, tagSRColorF* color, int width,
               tagSRLineParam* out);
// Lines: every record has points, 2 to 1023 of them, a width of at least 1 and a colour, and
// the counts add up to `points`; SR_OK or SR_ERR_PARAM.
int CheckLines(const tagSRLineParam* lines, int count, int points);
// Blocks: every record has points, at least 3 of them, is closed and has a colour, the counts
// add up and the fans have triangles (*triangles); SR_OK or SR_ERR_PARAM.
int CheckBlocks(const tagSRLineParam* lines, int count, int points, long* triangles);
// The offset of the quad of segment p -> q (clip coordinates) from its centre line, for a line
// `width` pixels wide drawn over an area of area_w x area_h pixels; false when the points are
// closer than 1e-5 or not numbers (the segment makes no quad).
bool SegmentOffset(const float* p, const float* q, int width, int area_w, int area_h, float* nx,
                   float* ny);
// DrawFont's one record from its arguments; SR_ERR_PARAM when they are refused.
int FontRecord(wchar_t* text, tagSRPointF* position, tagSRColorF* color, int glyph_width,
               int glyph_height, bool background, tagSRColorF* background_color, float angle,
               tagSRFontParam* out);
// Whether DrawFontEx lays the record out: its parts present, glyph sides of 2 to 2048 pixels, a
// colour neither negative nor beyond any colour, a position that is a number. Others are skipped.
bool TextUsable(const tagSRFontParam& f);
// Makes *manager when there is none and loads `path` (null: the system font) into it; a manager
// that cannot load it is deleted (SR_ERR_FONT).
int LoadFont(std::unique_ptr<CFontManager>* manager, const char* path);
// During a capture the first text is laid out at the capture's scale (`window` is the capture's
// size, `before` the window's), at least 15 pixels a side.
void ScaleForCapture(tagSRFontParam* first, int window_w, int window_h, int before_w, int before_h);
// A text's background as a block record: the rectangle's corners go to `corners` (4 points) and
// the colour to `*kept`, which the record points at.
tagSRLineParam BackgroundBlock(const tagSRRectF& box, const tagSRColorF& colour,
                               tagSRPointF* corners, tagSRColorF* kept);

}  // namespace overlay_records

#endif  // RENDER_SR_SRC_OVERLAY_RECORDS_H_
