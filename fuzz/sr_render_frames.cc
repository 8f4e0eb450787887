// Drives SR_* with hostile frame sizes, crop and splice records, sub-port numbers, rectangles,
// render states and post-processing values on a surfaceless OpenGL ES context, and the drawing
// calls with hostile point counts, widths, colours, sizes, records, coordinates and texts, and
// the fisheye calls with hostile parameters on live sub-ports.
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/gl_context.h"
#include "platform/gl_offscreen_view.h"
#include "sr_api.h"

namespace {

// Hands out the input as numbers and remembers how far it has read. Running out is not an error:
// missing bytes count as zero, so a round that has started can always finish, and the loops ask
// more() to know when to stop.
struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  // Builds a big-endian number from four bytes and folds it into the range by remainder: bytes 00
  // 00 00 0A give 10, so Int(0, 7) returns 10 % 8 = 2 and Int(-2, 40) returns -2 + 10 = 8. With no
  // bytes left it returns lo. The range must not be empty, since hi - lo + 1 is the divisor.
  int Int(int lo, int hi) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | (at < size ? data[at++] : 0);
    return lo + static_cast<int>(v % static_cast<uint32_t>(hi - lo + 1));
  }
  // Takes one of 1001 evenly spaced values, both ends included: a drawn 250 in Float(-0.5, 1.5)
  // gives -0.5 + 2 * 0.25 = 0. Exhausted input gives lo.
  float Float(float lo, float hi) { return lo + (hi - lo) * (Int(0, 1000) / 1000.f); }
  bool more() const { return at < size; }
};

// The context and the view are made on the first call and reused for every later input. The order
// matters: the context is made current before the view is created, and as a later static the view
// is destroyed first. Without a context the result is null, which the entry point checks.
platform::GlOffscreenView* View() {
  static std::unique_ptr<platform::GlContext> context = [] {
    auto c = platform::GlContext::Create(platform::GlContext::Api::kGles2);
    if (c) c->MakeCurrent();
    return c;
  }();
  static std::unique_ptr<platform::GlOffscreenView> view =
      context ? platform::GlOffscreenView::Create(64, 48) : nullptr;
  return view.get();
}

// Two of the sixteen selector values give something unusable, the other fourteen a point in or
// slightly outside 0 to 1. Once the input has run out the selector is 0, so every further
// coordinate is NaN.
float Coordinate(Reader& in) {
  switch (in.Int(0, 15)) {
    case 0:
      return NAN;
    case 1:
      return in.Int(0, 1) ? 1e30f : -INFINITY;
    default:
      return in.Float(-0.5f, 1.5f);
  }
}

// The braced list is evaluated left to right, so the components take their bytes in a fixed order.
// Only the last one can be NaN, for one selector value in eight.
tagSRColorF Colour(Reader& in) {
  return {in.Float(-0.2f, 1.2f), in.Float(-0.2f, 1.2f), in.Float(-0.2f, 1.2f),
          in.Int(0, 7) == 0 ? NAN : in.Float(-0.2f, 1.2f)};
}

// The drawing calls, as a display view makes them from the draw callback.
void Draw(void* handle, int sub, Reader& in) {
  // A run of points from a start and a step, with one point that is no number.
  const float x0 = Coordinate(in), y0 = Coordinate(in);
  // Both steps apply per index, but the vertical one wraps every seven points, so the run is a
  // sawtooth: point 8 lies at x0 + 8 * dx and y0 + dy.
  const float dx = in.Float(-0.01f, 0.01f), dy = in.Float(-0.05f, 0.05f);
  // Drawn from a wider range than there are points, so a value of 1030 or more leaves the run
  // without a NaN.
  const int hole = in.Int(0, 2000);
  // The size equals the largest count passed to SR_DrawLines below, so a count never claims more
  // points than exist. The records further down reach at most index 3 * 40 + 39 = 159.
  std::vector<tagSRPointF> points(1030);
  for (size_t i = 0; i < points.size(); ++i) {
    points[i] = {x0 + dx * static_cast<float>(i), y0 + dy * static_cast<float>(i % 7)};
    if (static_cast<int>(i) == hole) points[i].fX = NAN;
  }
  tagSRColorF colour = Colour(in);
  SR_DrawLines(handle, sub, points.data(), in.Int(-1, 1030), in.Int(0, 1) == 1, &colour,
               in.Int(-1, 6), in.Int(0, 3) == 0);
  tagSRLineParam lines[4];
  int total = 0;
  // All four records are filled whatever this count is, so the count handed over never covers an
  // unset one.
  const int records = in.Int(0, 4);
  for (int i = 0; i < 4; ++i) {
    const int n = in.Int(0, 40);
    lines[i] = {in.Int(0, 9) == 0 ? nullptr : &points[static_cast<size_t>(i) * 40], n,
                in.Int(0, 2) != 0, in.Int(0, 9) == 0 ? nullptr : &colour, in.Int(-1, 6)};
    // Only records that are handed over count towards the total.
    if (i < records) total += n;
  }
  // The stated total is the true sum or one off it: records of 10 and 20 points are announced as
  // 29, 30 or 31.
  SR_DrawLinesEx(handle, sub, lines, records, total + in.Int(-1, 1) * in.Int(0, 1),
                 in.Int(0, 1) == 1);
  // Sizes below 1 are passed on as they are, but the buffer treats them as 1, since a negative
  // value turned into size_t would be enormous. For w = -2 and h = 40 it holds 1 * 40 * 4 = 160
  // bytes.
  const int w = in.Int(-2, 40), h = in.Int(-2, 40);
  std::vector<uint8_t> image(static_cast<size_t>(std::max(w, 1)) * std::max(h, 1) * 4,
                             static_cast<uint8_t>(in.Int(0, 255)));
  tagSRRectF target{Coordinate(in), Coordinate(in), Coordinate(in), Coordinate(in)};
  SR_DrawImage(handle, sub, image.data(), w, h, &target,
               static_cast<tagSRPixelFormat>(in.Int(0, 6)), in.Float(-0.5f, 1.5f));
  tagSRRectF mosaic{Coordinate(in), Coordinate(in), Coordinate(in), Coordinate(in)};
  SR_DrawMosaic(handle, sub, &mosaic, in.Int(-1, 40));
  // Texts: any code points (unassigned, beyond Unicode, negative), terminated within their
  // buffers.
  wchar_t texts[3][8];
  tagSRPointF at[3];
  tagSRColorF colours[3], backgrounds[3];
  tagSRFontParam fonts[3];
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < 7; ++k) {
      texts[i][k] =
          static_cast<wchar_t>(in.Int(0, 3) == 0 ? in.Int(-5, 0x11FFFF) : in.Int(32, 0x9FFF));
    }
    // Ends the text even if none of the seven characters before it is zero; a zero drawn among
    // them ends it sooner.
    texts[i][7] = 0;
    at[i] = {Coordinate(in), Coordinate(in)};
    colours[i] = Colour(in);
    backgrounds[i] = Colour(in);
    // The text and the background may be null, each by its own draw, and the last value is nonzero
    // for at most one selector value in four. The record points into the arrays above, which must
    // live until the call below returns.
    fonts[i] = {in.Int(0, 9) == 0 ? nullptr : texts[i],
                &at[i],
                &colours[i],
                in.Int(-1, 70),
                in.Int(-1, 70),
                in.Int(0, 1) == 1,
                in.Int(0, 5) == 0 ? nullptr : &backgrounds[i],
                in.Int(0, 3) == 0 ? in.Float(-400, 400) : 0};
  }
  SR_DrawFontEx(handle, sub, fonts, in.Int(-1, 3));
  // Uses the first text directly, so it gets a real string even when the first record above
  // carries null.
  SR_DrawFont(handle, sub, texts[0], &at[0], &colours[0], in.Int(-1, 40), in.Int(-1, 40),
              in.Int(0, 1) == 1, &backgrounds[0], in.Float(-90, 90));
}

// What the draw callback needs, passed through its user pointer. The reader is shared, not copied:
// bytes used inside the callback are gone for the caller too. It must outlive the callback's
// registration, so the functions here destroy the handle before their Drawing leaves scope.
struct Drawing {
  void* handle;
  Reader* in;
};

void DrawCallback(int sub, void*, void* user) {
  auto* d = static_cast<Drawing*>(user);
  Draw(d->handle, sub, *d->in);
}

// Inputs that start with 'D' drive only the drawing calls, on a port that shows a frame: from
// the draw callback while displaying and capturing, and after the display.
void DrawOnly(platform::GlOffscreenView* view, Reader& in) {
  void* handle = SR_CreateHandle();
  int sub = -1;
  Drawing drawing{handle, &in};
  // Each step runs only if the one before it returned SR_OK, and the rounds need them all. After a
  // failure control falls through to SR_DestroyHandle, so the handle is released either way.
  if (SR_Init(handle, SR_PF_I420, SR_RE_OPENGLES) == SR_OK &&
      SR_AddSubPort(handle, &sub, nullptr, 0) == SR_OK &&
      SR_SetWndResolution(handle, sub, 64, 48) == SR_OK &&
      SR_SetFontPath(handle, sub, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf") == SR_OK &&
      SR_SetCallBack(handle, sub, DrawCallback, &drawing, 0) == SR_OK) {
    // An I420 frame has a full luma plane and two quarter-size chroma planes: 3072 + 2 * 768 =
    // 4608 bytes.
    std::vector<uint8_t> frame(64 * 48 * 3 / 2, 100);
    for (int round = 0; round < 3 && in.more(); ++round) {
      view->Bind();
      SR_UpdateFrameData(handle, frame.data(), 64, 48, nullptr, nullptr, &sub);
      SR_Display(handle, sub);
      Draw(handle, sub, in);
      int w = 0, h = 0, bytes = 0;
      if (SR_GetCaptureSize(handle, sub, &w, &h, &bytes) == SR_OK) {
        // The buffer takes the byte count just reported for this port, so the size query has to
        // come before the capture.
        std::vector<uint8_t> picture(static_cast<size_t>(bytes));
        SR_CaptureScreen(handle, sub, picture.data());
      }
    }
  }
  SR_DestroyHandle(handle);
}

// A hostile float: no number, infinite, huge, or near the ranges the fisheye calls take.
float FishValue(Reader& in) {
  // Four of the twelve selector values leave the usual range; the other eight stay between -0.6
  // and 1.6. Exhausted input selects 0 and so gives NaN.
  switch (in.Int(0, 11)) {
    case 0:
      return NAN;
    case 1:
      return in.Int(0, 1) ? INFINITY : -INFINITY;
    case 2:
      return in.Int(0, 1) ? 3e38f : -3e38f;
    case 3:
      return in.Float(-1000, 1000);
    default:
      return in.Float(-0.6f, 1.6f);
  }
}

// Inputs that start with 'F' drive the fisheye calls on live sub-ports of several effects:
// circles, angles, ranges and positions, view values, animation steps, picking and the PTZ
// marks drawn on the window sub-port.
void Fisheye(platform::GlOffscreenView* view, Reader& in) {
  void* handle = SR_CreateHandle();
  if (SR_Init(handle, SR_PF_I420, SR_RE_OPENGLES) != SR_OK) {
    SR_DestroyHandle(handle);
    return;
  }
  std::vector<int> subs;
  const int count = in.Int(1, 5);
  for (int i = 0; i < count; ++i) {
    int sub = -1;
    // Only ports that were really added enter the list, so it may be shorter than count, or empty.
    if (SR_AddSubPort(handle, &sub, nullptr, in.Int(0, 25)) == SR_OK) {
      SR_SetWndResolution(handle, sub, in.Int(16, 80), in.Int(16, 60));
      subs.push_back(sub);
    }
  }
  SR_SetPTZDisplayMode(handle, in.Int(-1, 3));
  std::vector<uint8_t> frame(64 * 48 * 3 / 2, static_cast<uint8_t>(in.Int(0, 255)));
  for (int round = 0; round < 6 && in.more(); ++round) {
    // The empty test comes first because subs.size() - 1 would wrap around on an empty list. A
    // number from the wide range may still happen to name a live port.
    const int sub =
        subs.empty() || in.Int(0, 7) == 0 ? in.Int(-2, 40) : subs[in.Int(0, subs.size() - 1)];
    tagSRFishParam p{};
    p.nUpdateType = in.Int(-1, 5);
    p.fRXLeft = FishValue(in), p.fRXRight = FishValue(in);
    p.fRYTop = FishValue(in), p.fRYBottom = FishValue(in);
    p.bBlack = in.Int(0, 1) == 1;
    p.fWideScanAngle = FishValue(in);
    p.fPTZRange = FishValue(in);
    p.fPTZX = FishValue(in), p.fPTZY = FishValue(in);
    SR_SetFishParam(handle, sub, in.Int(0, 15) == 0 ? nullptr : &p);
    tagSRFishParam out{};
    SR_GetFishParam(handle, sub, &out);
    SR_SetViewParam(handle, sub, static_cast<tagSRViewType>(in.Int(0, 3)), FishValue(in));
    float value = 0;
    SR_GetViewParam(handle, sub, static_cast<tagSRViewType>(in.Int(0, 3)), &value);
    SR_SetAnimation(handle, sub, in.Int(-1, 9), in.Int(-2, 12), in.Int(-2, 12));
    int picked = -1;
    SR_GetPTZPort(handle, FishValue(in), FishValue(in), &picked);
    SR_SetPTZPort(handle, in.Int(-2, 33));
    tagSRColorF colour = Colour(in);
    SR_SetPTZColor(handle, in.Int(-2, 33), &colour);
    SR_Set3DModelParam(handle, sub, in.Int(0, 3), FishValue(in));
    // The update call takes a pointer to a plain int, and sub is const, so it gets a copy, fresh
    // in each round.
    int target = sub;
    view->Bind();
    SR_UpdateFrameData(handle, frame.data(), 64, 48, nullptr, nullptr, &target);
    view->Bind();
    SR_Display(handle, sub);
  }
  SR_DestroyHandle(handle);
}

}  // namespace

// Chooses one of three drivers by the first byte: 'F' for the fisheye calls, 'D' for the drawing
// calls, anything else for the general run below. The first two skip that byte, while the general
// run reads it as part of its first number. Without a view the input is dropped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::GlOffscreenView* view = View();
  if (view == nullptr) return 0;
  if (size > 0 && data[0] == 'F') {
    Reader fisheye{data + 1, size - 1};
    Fisheye(view, fisheye);
    return 0;
  }
  if (size > 0 && data[0] == 'D') {
    Reader drawing{data + 1, size - 1};
    DrawOnly(view, drawing);
    return 0;
  }
  Reader in{data, size};
  static const int kFormats[] = {0, 1, 2, 3, 4, 5, 6, 7, 256};
  void* handle = SR_CreateHandle();
  const int format = kFormats[in.Int(0, 8)];
  if (format == 256) {  // a pixel buffer is an object, not bytes: drawn by the oracle tests
    SR_DestroyHandle(handle);
    return 0;
  }
  // The results of this call and of SR_AddSubPort are not checked, so the rounds run even after a
  // refusal, with sub at -1 unless the call wrote to it.
  SR_Init(handle, static_cast<tagSRPixelFormat>(format), SR_RE_OPENGLES);
  SR_SetRenderMode(handle, 0, 0, in.Int(0, 1) == 1);
  int sub = -1;
  SR_AddSubPort(handle, &sub, nullptr, in.Int(0, 1) == 0 ? 0 : in.Int(-2, 30));
  SR_SetWndResolution(handle, in.Int(-1, 33), in.Int(-4, 80), in.Int(-4, 60));
  // A font file most times (the system font's rebuild is slow), none otherwise.
  if (in.Int(0, 7) != 0)
    SR_SetFontPath(handle, sub, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
  // Shares the reader with the loop below, so a draw made from the callback shifts which bytes the
  // later calls of the round receive.
  Drawing drawing{handle, &in};
  if (in.Int(0, 1) == 1) SR_SetCallBack(handle, sub, DrawCallback, &drawing, 0);
  view->Bind();
  for (int round = 0; round < 4 && in.more(); ++round) {
    int w = in.Int(-8, 96), h = in.Int(-8, 72);
    // Replaces the width with a huge positive or negative one for one selector value in sixteen.
    if (in.Int(0, 15) == 0) w = in.Int(0, 1) ? 1 << 30 : -(1 << 30);
    tagSRCropInfo crop{in.Int(-8, 112), in.Int(-8, 88),  in.Int(-8, 96),
                       in.Int(-8, 96),  in.Int(-8, 112), in.Int(-8, 88)};
    const bool with_crop = in.Int(0, 2) == 0;
    tagSRSpliceParam splice{in.Int(-4, 80),
                            in.Int(-4, 60),
                            {0, 0},
                            {in.Float(-1, 2), in.Float(-1, 2), in.Float(-1, 2), in.Float(-1, 2)}};
    const bool with_splice = in.Int(0, 3) == 0;
    // The caller's frame holds what its size (or its crop's full size) says.
    const int mem_w = std::max(with_crop ? crop.nFullWidth : 0, std::min(w, 96));
    // The caps keep the allocation small when the width is 1 << 30: with h = 72 and no crop the
    // buffer has 96 * 72 * 3 / 2 + 1 = 10369 bytes. A negative size without a crop becomes 0 here
    // and 1 in the allocation.
    const int mem_h = std::max(with_crop ? crop.nFullHeight : 0, std::min(h, 72));
    std::vector<uint8_t> frame(
        static_cast<size_t>(std::max(mem_w, 1)) * std::max(mem_h, 1) * 3 / 2 + 1,
        static_cast<uint8_t>(in.Int(0, 255)));
    int target = in.Int(0, 3) == 0 ? in.Int(-2, 40) : sub;
    SR_UpdateFrameData(handle, in.Int(0, 9) == 0 ? nullptr : frame.data(), w, h,
                       with_crop ? &crop : nullptr, with_splice ? &splice : nullptr,
                       in.Int(0, 9) == 0 ? nullptr : &target);
    tagSRRectF rect{in.Float(-1, 2), in.Float(-1, 2), in.Float(-1, 2), in.Float(-1, 2)};
    SR_SetDisplayRect(handle, in.Int(-1, 32), in.Int(0, 5) == 0 ? nullptr : &rect,
                      static_cast<tagSRSetRectType>(in.Int(0, 3)));
    SR_SetRenderState(handle, sub, static_cast<tagSRRenderStateType>(in.Int(0, 5)),
                      static_cast<float>(in.Int(-1, 4) * 90));
    SR_SetImagePostProcess(handle, sub, static_cast<tagSRPostProcType>(in.Int(0, 7)),
                           in.Float(-2, 5));
    view->Bind();
    // This call and the Draw after it pick their port separately, so the drawing may go to a port
    // other than the one just displayed.
    SR_Display(handle, in.Int(0, 7) == 0 ? in.Int(-2, 40) : sub);
    Draw(handle, in.Int(0, 7) == 0 ? in.Int(-2, 40) : sub, in);
    // The height is read after the width and is forced to 0 with it, so a zero width never comes
    // with a nonzero height.
    int cw = in.Int(0, 1) ? 0 : in.Int(-4, 80), ch = cw == 0 ? 0 : in.Int(-4, 60), bytes = 0;
    if (SR_GetCaptureSize(handle, sub, &cw, &ch, &bytes) == SR_OK) {
      std::vector<uint8_t> picture(static_cast<size_t>(bytes));
      SR_CaptureScreen(handle, sub, picture.data());
    }
  }
  // Comes while drawing and in are still in scope, because the registered callback points to both.
  SR_DestroyHandle(handle);
  return 0;
}
