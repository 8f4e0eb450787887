// A recording stand-in of the render library's drawing calls, installed into the drawing layer
// for the life of the recorder.
#ifndef QV_PLAYER_OVERLAY_TESTS_SR_RECORDER_H_
#define QV_PLAYER_OVERLAY_TESTS_SR_RECORDER_H_

#include <stdint.h>

#include <vector>

#include "private_data_display.h"

namespace overlay_test {

// One record for all three kinds of call. Only the fields of its own kind are filled in and the
// others keep their defaults, so two records can be compared field by field.
struct Call {
  enum Kind { kLines, kFont, kImage } kind = kLines;
  void* handle = nullptr;
  int sub_port = 0;
  std::vector<tagSRPointF> points;
  bool closed = false, fill = false;
  int width = 0;
  tagSRColorF color{};
  std::vector<uint32_t> text;
  tagSRPointF at{};
  int glyph_width = 0, glyph_height = 0;
  bool background = false;
  tagSRColorF background_color{};
  // The caller's address, neither copied nor owned; valid only as long as the caller's buffer.
  uint8_t* pixels = nullptr;
  int image_width = 0, image_height = 0;
  tagSRRectF rect{};
  tagSRPixelFormat format = SR_PF_RGBA;
  float alpha = 0;
};

// The library interface is a table of plain functions without a user pointer, so the static
// doubles find their recorder through current_. Only one recorder may therefore live at a time.
class Recorder {
 public:
  Recorder() {
    // Set before the table is installed, and cleared after it is removed, so a double does not run
    // with a null current_.
    current_ = this;
    SetPrivateDrawApiForTest(&kApi);
  }
  ~Recorder() {
    SetPrivateDrawApiForTest(nullptr);
    current_ = nullptr;
  }
  // Lines the layer collects then arrive in batches, each recorded as the call it stands for.
  void TakeBatches() { SetPrivateBatchApiForTest(&kBatch); }
  std::vector<Call> calls;
  // Returned by every double until changed; 1 is the library's success.
  int answer = 1;
  // Counts batch calls only, while calls also grows by one for each line inside a batch.
  int batches = 0;

 private:
  static int Lines(void* h, int sub, tagSRPointF* points, int count, bool closed,
                   tagSRColorF* color, int width, bool fill) {
    Call c;
    c.kind = Call::kLines, c.handle = h, c.sub_port = sub;
    // Points and colour are copied, so the record stays valid when the layer reuses its buffers.
    c.points.assign(points, points + count);
    c.closed = closed, c.fill = fill, c.width = width, c.color = *color;
    current_->calls.push_back(c);
    return current_->answer;
  }
  static int Font(void* h, int sub, wchar_t* text, tagSRPointF* at, tagSRColorF* color, int gw,
                  int gh, bool background, tagSRColorF* bg, float) {
    Call c;
    c.kind = Call::kFont, c.handle = h, c.sub_port = sub;
    // Reads up to the terminating zero, which is not stored, so text.size() is the number of
    // characters.
    for (const wchar_t* p = text; *p != 0; ++p) c.text.push_back(static_cast<uint32_t>(*p));
    c.at = *at, c.color = *color, c.glyph_width = gw, c.glyph_height = gh;
    c.background = background, c.background_color = *bg;
    current_->calls.push_back(c);
    return current_->answer;
  }
  static int Image(void* h, int sub, uint8_t* pixels, int w, int hgt, tagSRRectF* rect,
                   tagSRPixelFormat format, float alpha) {
    Call c;
    c.kind = Call::kImage, c.handle = h, c.sub_port = sub;
    c.pixels = pixels, c.image_width = w, c.image_height = hgt, c.rect = *rect;
    c.format = format, c.alpha = alpha;
    current_->calls.push_back(c);
    return current_->answer;
  }
  static int LinesEx(void* h, int sub, tagSRLineParam* lines, int count, int points, bool fill) {
    ++current_->batches;
    for (int i = 0; i < count; ++i) {
      const tagSRLineParam& l = lines[i];
      // points arrives as the total over all lines and must come down to exactly zero: two lines
      // of two points need 4. Any other total makes the batch return 0, which is not the success
      // value.
      points -= l.nPointNum;
      // The single answer is ignored, since a batch reports one status for all its lines. They
      // share one fill flag too.
      Lines(h, sub, l.pPoints, l.nPointNum, l.bClosed, l.pColor, l.nLineWidth, fill);
    }
    return points == 0 ? current_->answer : 0;
  }
  static inline Recorder* current_ = nullptr;
  // Filled by position, so the order must follow the members of PrivateDrawApi: lines, font,
  // image.
  static constexpr PrivateDrawApi kApi = {Lines, Font, Image};
  static constexpr PrivateBatchApi kBatch = {LinesEx};
};

}  // namespace overlay_test

#endif  // QV_PLAYER_OVERLAY_TESTS_SR_RECORDER_H_
