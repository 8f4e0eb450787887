/*
 * Turns overlay lines, polygons, texts and pictures into render-library calls made through two
 * replaceable function tables. Unfilled shapes go through Draw, which copies them into held_ and
 * held_points_ until Flush passes them on as one batch. Filled shapes, texts and pictures flush
 * that batch first, so what was asked for earlier stays underneath. A batch that is not yet full
 * waits for such a call, so the user of the class has to call Flush after the last shape of a
 * frame. Library results come back translated to player status codes.
 */
#include "private_data_display.h"

#include <iconv.h>
#include <string.h>

#include "playq7_log.h"

namespace {

constexpr int kBadArg = static_cast<int>(0x80000008);
constexpr int kNoHandle = static_cast<int>(0x80000005);
constexpr int kNoResolution = static_cast<int>(0x8000000D);
constexpr int kModule = 4;

const PrivateDrawApi kRenderLibrary = {SR_DrawLines, SR_DrawFont, SR_DrawImage};
// Both table pointers are shared by every display object, so a swap also takes effect on objects
// that already exist.
const PrivateDrawApi* g_api = &kRenderLibrary;
const PrivateBatchApi kRenderBatch = {SR_DrawLinesEx};
const PrivateBatchApi* g_batch = &kRenderBatch;

// The player status of a render-library result.
int PlayerStatus(int sr) {
  // The unsigned cast lets codes with the top bit set match the case labels. Success is 1 for the
  // library and 0 for the player, so a library 0 ends in the default branch as 0x8000000B.
  switch (static_cast<uint32_t>(sr)) {
    case 1:
      return 0;
    case 0x80000001:
    case 0x80000005:
      return sr;
    case 0x80000002:
    case 0x8000000A:
    case 0x8000000D:
    case 0x8000000F:
    case 0x80000010:
    case 0x80000011:
    case 0x80000012:
      return static_cast<int>(0x80000004);
    case 0x80000004:
      return static_cast<int>(0x80000003);
    case 0x80000006:
      return kBadArg;
    case 0x80000007:
      return static_cast<int>(0x80000019);
    default:
      return static_cast<int>(0x8000000B);
  }
}

tagSRColorF Color(const tagVRColor* c) {
  // A null colour becomes fully transparent black; DrawFont relies on this when it gets no
  // background colour.
  return c != nullptr ? tagSRColorF{c->fR, c->fG, c->fB, c->fA} : tagSRColorF{0, 0, 0, 0};
}

// Code points into `out` (room for `room`, the terminator included).
int DecodeInto(const uint8_t* bytes, uint32_t* out, size_t room) {
  // Empty text returns before any terminator is written, so the buffer must already be zeroed, as
  // DrawFont does.
  if (bytes == nullptr || bytes[0] == 0) return 0;
  size_t n = 0;
  // One slot stays free for the terminator: with a room of 4, at most 3 code points are stored and
  // the zero goes to out[3].
  while (*bytes != 0 && n + 1 < room) {
    uint32_t cp = 0;
    const int len = utf(bytes, &cp);
    // A malformed sequence ends the text here; the code points before it are kept.
    if (len == 0) break;
    if (out != nullptr) out[n] = cp;
    ++n;
    bytes += len;
  }
  if (out != nullptr) out[n] = 0;
  return static_cast<int>(n);
}

}  // namespace

void SetPrivateDrawApiForTest(const PrivateDrawApi* api) {
  g_api = api != nullptr ? api : &kRenderLibrary;
  // A test table switches batching off, so lines reach its draw_lines one by one. A test that
  // wants batches has to set its batch table after this call, which overwrites g_batch.
  g_batch = api != nullptr ? nullptr : &kRenderBatch;
}

void SetPrivateBatchApiForTest(const PrivateBatchApi* api) { g_batch = api; }

int utf(const uint8_t* bytes, uint32_t* out) {
  // Returns the number of bytes used, and 0 for both the end of the text and a malformed sequence,
  // with `out` left untouched.
  if (bytes == nullptr || bytes[0] == 0) return 0;
  const uint8_t first = bytes[0];
  if (first < 0x80) {
    if (out != nullptr) *out = first;
    return 1;
  }
  // 0x80..0xBF are continuation bytes and cannot start a character; 0xFE and 0xFF start none
  // either.
  if (first < 0xC0 || first >= 0xFE) return 0;
  int len;
  uint32_t cp;
  if (first < 0xE0) {
    len = 2, cp = first & 0x1F;
  } else if (first < 0xF0) {
    // The lead byte gives its low bits, then six bits follow per byte: E2 84 83 gives 2, then
    // 0x84, then 0x2103.
    len = 3, cp = first & 0x0F;
  } else if (first < 0xF8) {
    len = 4, cp = first & 0x07;
  } else if (first < 0xFC) {
    len = 5, cp = first & 0x03;
  } else {
    len = 6, cp = first & 0x01;
  }
  // A zero byte is outside 0x80..0xBF, so the walk never passes the terminator.
  for (int i = 1; i < len; ++i) {
    if (bytes[i] < 0x80 || bytes[i] > 0xBF) return 0;
    cp = cp << 6 | (bytes[i] & 0x3F);
  }
  if (out != nullptr) *out = cp;
  return len;
}

// No limit applies, so `out` needs room for the count plus a terminator. A null `out` just counts.
int Strutf(const uint8_t* bytes, uint32_t* out) { return DecodeInto(bytes, out, SIZE_MAX); }

PrivateDataDisplay::PrivateDataDisplay(int port, int value, void* render, int sub_port)
    : port_(port), value_(value), render_(render), sub_port_(sub_port) {
  memset(code_points_, 0, sizeof code_points_);
  memset(converted_, 0, sizeof converted_);
}

// The render handle is forgotten, not released, and lines still held are dropped undrawn.
PrivateDataDisplay::~PrivateDataDisplay() { render_ = nullptr; }

int PrivateDataDisplay::SetWindowResolution(uint32_t width, uint32_t height) {
  window_width_ = width, window_height_ = height;
  return 0;
}

int PrivateDataDisplay::DrawLine(tagVRPoint* p1, tagVRPoint* p2, tagVRPoint*, tagVRPoint* p4,
                                 tagVRColor* color, int width, int a, int b, int c) {
  // With both a and b non-zero the line runs from p1 to p2 in the coordinates given. Otherwise it
  // runs from p1 to p4, p2 may be null, and pixels are divided by the window size unless c is
  // non-zero: x 960 in a 1920 wide window becomes 0.5.
  if (color == nullptr || p1 == nullptr || p4 == nullptr) return kBadArg;
  if (render_ == nullptr) return kNoHandle;
  tagSRPointF pts[2];
  if (a != 0 && b != 0) {
    if (p2 == nullptr) return kBadArg;
    pts[0] = {p1->fX, p1->fY};
    pts[1] = {p2->fX, p2->fY};
  } else {
    if (window_width_ == 0 || window_height_ == 0) return kNoResolution;
    pts[0] = {p1->fX, p1->fY};
    pts[1] = {p4->fX, p4->fY};
    if (c == 0) {
      for (tagSRPointF& p : pts) {
        p.fX /= static_cast<float>(window_width_);
        p.fY /= static_cast<float>(window_height_);
      }
    }
    // A line without length counts as drawn, but this test is made in the p1 to p4 mode alone.
    if (pts[0].fX == pts[1].fX && pts[0].fY == pts[1].fY) return 0;
  }
  // For a batched line, success means that it was queued; a library error shows up later, in
  // Flush.
  const int r = Draw(pts, 2, false, Color(color), width, false);
  if (r != SR_OK) {
    PLAYQ7_LOG::Notify(port_, 4, kModule, 0, "Zozorudiv fec set draw line fail,ret:", r);
  }
  return PlayerStatus(r);
}

int PrivateDataDisplay::DrawPolygon(tagVRPoint** points, int count, int fill, tagVRColor* color,
                                    int width) {
  if (render_ == nullptr) return kNoHandle;
  // The upper bound protects the fixed array below.
  if (points == nullptr || count < 1 || count > kMaxPolygonPoints) return kBadArg;
  if (window_width_ == 0 || window_height_ == 0) return kNoResolution;
  tagSRPointF pts[kMaxPolygonPoints];
  for (int i = 0; i < count; ++i) {
    // A null entry still counts as a corner and lies at the window's origin.
    pts[i] = {0, 0};
    if (points[i] == nullptr) continue;
    pts[i].fX = points[i]->fX / static_cast<float>(window_width_);
    pts[i].fY = points[i]->fY / static_cast<float>(window_height_);
  }
  const int r = Draw(pts, count, true, Color(color), width, fill != 0);
  if (r != SR_OK) {
    PLAYQ7_LOG::Notify(port_, 4, kModule, 0, "Zozorudiv  fec set draw polygon lines fail,ret:", r);
  }
  return PlayerStatus(r);
}

int PrivateDataDisplay::DrawFont(tagVRRectF* rect, const char* text, int width, int height,
                                 tagVRColor* color, int gb2312, int background,
                                 tagVRColor* background_color) {
  if (render_ == nullptr) return kNoHandle;
  // Held lines go out before the text so that it covers them, even when an argument is refused
  // further down.
  Flush();
  memset(code_points_, 0, sizeof code_points_);
  if (text != nullptr) {
    if (gb2312 == 1) {
      // A longer GB2312 text is not converted; the zeroed code points then make it an empty
      // string.
      if (strlen(text) <= 256) {
        memset(converted_, 0, sizeof converted_);
        iconv_t cd = iconv_open("utf-8", "gb2312");
        if (cd != reinterpret_cast<iconv_t>(-1)) {
          char* in = const_cast<char*>(text);
          size_t in_left = strlen(text);
          char* out = converted_;
          // The byte held back keeps converted_ zero-terminated after the memset.
          size_t out_left = sizeof converted_ - 1;
          // The result is not looked at: what was converted before a bad byte is still drawn.
          iconv(cd, &in, &in_left, &out, &out_left);
          iconv_close(cd);
        }
        DecodeInto(reinterpret_cast<const uint8_t*>(converted_), code_points_, kCodePoints);
      }
    } else {
      DecodeInto(reinterpret_cast<const uint8_t*>(text), code_points_, kCodePoints);
    }
  }
  // The comparisons are negated so that a coordinate that is not a number is refused too.
  if (rect == nullptr || !(rect->fLeft >= 0 && rect->fLeft <= 1) ||
      !(rect->fTop >= 0 && rect->fTop <= 1)) {
    return kBadArg;
  }
  if (color == nullptr) return kBadArg;
  // Text is drawn opaque, and the change is made in the caller's colour, so callers that reuse it
  // should pass a copy.
  color->fA = 1.0f;
  tagSRColorF col = Color(color);
  tagSRColorF bg = Color(background_color);
  tagSRPointF at{rect->fLeft, rect->fTop};
  static_assert(sizeof(wchar_t) == sizeof(uint32_t), "code points are wchar_t");
  const int r = g_api->draw_font(render_, sub_port_, reinterpret_cast<wchar_t*>(code_points_), &at,
                                 &col, width, height, background != 0, &bg, 0.0f);
  return PlayerStatus(r);
}

int PrivateDataDisplay::DrawPicture(uint8_t* pixels, int width, int height, tagSRRectF* rect,
                                    tagSRPixelFormat format, float opacity) {
  if (pixels == nullptr || rect == nullptr) return kBadArg;
  if (render_ == nullptr) return kNoHandle;
  Flush();
  const int r = g_api->draw_image(render_, sub_port_, pixels, width, height, rect, format, opacity);
  if (r != SR_OK) {
    PLAYQ7_LOG::Notify(port_, 4, kModule, 0, "Zozorudiv fec set draw image fail,ret:", r);
  }
  return PlayerStatus(r);
}

int PrivateDataDisplay::Draw(tagSRPointF* points, int count, bool closed, const tagSRColorF& color,
                             int width, bool fill) {
  // The batch record carries no fill, so filled shapes go straight to the library, after the held
  // ones to keep the order.
  if (g_batch == nullptr || fill) {
    Flush();
    tagSRColorF col = color;
    return g_api->draw_lines(render_, sub_port_, points, count, closed, &col, width, fill);
  }
  // What the render library would refuse alone is refused here, not with the whole batch.
  if (width < 1 || count < 2) return SR_ERR_PARAM;
  // The start is stored as an index because held_points_ may move its storage as it grows.
  held_.push_back({held_points_.size(), count, closed, color, width});
  held_points_.insert(held_points_.end(), points, points + count);
  if (held_.size() >= static_cast<size_t>(kBatchLines)) Flush();
  return SR_OK;
}

int PrivateDataDisplay::Flush() {
  if (held_.empty()) return 0;
  const size_t n = held_.size();
  // Both arrays get their full size before the loop, since the records point into colors_ and a
  // later resize could move it.
  records_.resize(n);
  colors_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const HeldLine& h = held_[i];
    colors_[i] = h.color;
    records_[i] = {&held_points_[h.first], h.count, h.closed, &colors_[i], h.width};
  }
  const int points = static_cast<int>(held_points_.size());
  // Lines held when the batch table is taken away are dropped here and reported as success.
  const int r = g_batch != nullptr ? g_batch->draw_lines_ex(render_, sub_port_, records_.data(),
                                                            static_cast<int>(n), points, false)
                                   : SR_OK;
  // The queue is emptied whatever the result, so a failed batch is not sent again with the next
  // one.
  held_.clear();
  held_points_.clear();
  if (r != SR_OK) {
    PLAYQ7_LOG::Notify(port_, 4, kModule, 0, "Zozorudiv fec set draw lines fail,ret:", r);
  }
  return PlayerStatus(r);
}
