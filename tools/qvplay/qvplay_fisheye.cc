// qvplay's fisheye sub-port window (see qvplay_fisheye.h).
#include "tools/qvplay/qvplay_fisheye.h"

#include <stdlib.h>

#include <mutex>

#include "display_views.h"
#include "mp_api.h"
#include "platform/eagl.h"
#include "platform/image_codec.h"
#include "playq7_api.h"
#include "tools/qvplay/qvplay_options.h"

// The sub-port's window and the last frame its view presented (taken on the display thread).
struct QvplayFisheyeWindow {
  std::shared_ptr<platform::View> host;
  std::shared_ptr<platform::EaglLayer> layer;
  // Guards `last`, which the layer's observer writes and QvplayFisheyeFinish reads.
  std::mutex mu;
  platform::PresentedFrame last;
};

const char kQvplayFisheyeUsage[] =
    "Fisheye correction (with --view; the lens circle comes from the stream's circle blocks):\n"
    "  --fisheye P,C,WxH   a sub-port of the display's correction for placement P (1 wall,\n"
    "                      2 floor, 3 ceiling) and correction C (0x100 PTZ view, 0x200 and\n"
    "                      0x300 panoramas, ...) shown in a W x H window of its own\n"
    "  --fisheye-png FILE  that window's last presented frame as PNG\n";

void QvplayAddFisheyeOptions(std::vector<option>* all) {
  const option mine[] = {{"fisheye", required_argument, nullptr, kQvplayFisheye},
                         {"fisheye-png", required_argument, nullptr, kQvplayFisheyePng}};
  QvplayAppendOptions(all, mine);
}

// The return value says only whether the code belongs here; a malformed value still returns true,
// with `ok` false.
bool QvplayFisheyeOption(int code, const char* arg, QvplayFisheye* f, bool* ok) {
  *ok = true;
  switch (code) {
    case kQvplayFisheye: {
      char* end = nullptr;
      const long place = strtol(arg, &end, 10);
      *ok = end != arg && *end == ',' && place >= 0 && place <= 3;
      if (!*ok) return true;
      const char* at = end + 1;
      // Base 0 takes hex or decimal, so 0x300 and 768 give the same correction. `end != at`
      // catches an empty field, as in "3,,384x144".
      const long correct = strtol(at, &end, 0);
      int w = 0, h = 0;
      // Catches trailing text: "384x144" converts two items and passes, "384x144z" converts three
      // and is rejected.
      char extra = 0;
      *ok = end != at && *end == ',' && correct > 0 && correct <= 0x1000 &&
            sscanf(end + 1, "%dx%d%c", &w, &h, &extra) == 2 && w > 0 && h > 0 && w <= 8192 &&
            h <= 8192;
      // The fields are stored together only after the whole value has parsed, so a bad value
      // leaves `f` as it was.
      if (*ok) {
        f->place = static_cast<int>(place), f->correct = static_cast<int>(correct);
        f->w = w, f->h = h;
      }
      return true;
    }
    case kQvplayFisheyePng:
      f->png = arg;
      *ok = !f->png.empty();
      return true;
    default:
      return false;
  }
}

int QvplayFisheyeApply(int32_t port, QvplayFisheye* f, FILE* err) {
  if (!f->wanted()) return 0;
  auto win = std::make_shared<QvplayFisheyeWindow>();
  win->host = platform::View::Create({0, 0, static_cast<double>(f->w), static_cast<double>(f->h)});
  // The display may keep the window even when a step is refused: it lives as long as the port.
  f->window = win;
  uint32_t sub = 0;
  // Set before each later step, so that the message names the one that failed: a wall camera asked
  // for 0x200 fails at MP_FEC_GetPort and prints "--fisheye's sub-port refused".
  const char* what = "--fisheye";
  const int r = PlayQ7WithHandle(port, -1, [&](void* h) {
    int s = MP_FEC_Enable(h);
    if (s == 0) what = "--fisheye's sub-port", s = MP_FEC_GetPort(h, f->place, f->correct, &sub);
    if (s == 0) what = "--fisheye's window", s = MP_FEC_SetWnd(h, sub, win->host.get());
    return s;
  });
  if (r != 0) {
    fprintf(err, "qvplay: %s refused (error 0x%x)\n", what, static_cast<unsigned>(r));
    return 1;
  }
  // On the main queue the correction has made the sub-port's view in the window already.
  for (const auto& v : win->host->subviews()) {
    // Should several subviews be OpenGL views, the last one's layer is kept.
    if (auto gl = std::dynamic_pointer_cast<OpenGLDisplayView>(v); gl != nullptr) {
      win->layer = gl->eagl_layer();
    }
  }
  if (!f->png.empty()) {
    if (win->layer == nullptr) {
      fprintf(err, "qvplay: --fisheye-png: the sub-port's window has no OpenGL ES view\n");
      return 1;
    }
    // The observer gets a plain pointer, because a shared one held by the layer would form a cycle
    // with the window that owns the layer. `f->window` must therefore outlive the observer.
    QvplayFisheyeWindow* w = win.get();
    win->layer->SetObserver([w](const platform::PresentedFrame& frame) {
      std::lock_guard<std::mutex> g(w->mu);
      w->last = frame;
    });
  }
  return 0;
}

void QvplayFisheyeStop(QvplayFisheye* f) {
  // The layer is null when a step was refused or no OpenGL view was found. The window itself
  // stays, as QvplayFisheyeFinish still needs its last frame.
  if (f->window != nullptr && f->window->layer != nullptr) f->window->layer->SetObserver(nullptr);
}

bool QvplayFisheyeFinish(const QvplayFisheye& f, std::string* error) {
  if (f.png.empty()) return true;
  if (f.window == nullptr) {
    *error = "--fisheye-png: no fisheye window";
    return false;
  }
  // Held until the PNG is written, since `last` is a reference into the window and not a copy.
  std::lock_guard<std::mutex> g(f.window->mu);
  const platform::PresentedFrame& last = f.window->last;
  if (last.rgba.empty()) {
    *error = "--fisheye-png: the fisheye window presented nothing";
    return false;
  }
  // Rows are tightly packed RGBA, four bytes a pixel: a 384-pixel-wide frame has a stride of 1536.
  return platform::WritePngFile(f.png, last.rgba.data(), last.width, last.height,
                                static_cast<size_t>(last.width) * 4, false, error);
}
