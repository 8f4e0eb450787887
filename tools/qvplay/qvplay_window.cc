/*
 * Parses the display options of the view, hands them to the display through PlayQ7WithHandle and,
 * once play is over, writes the still image found in the view to a PNG. The options land in a
 * QvplayWindowFlags that the later calls share. Those calls run in order: Apply, Shown for a shown
 * picture, Stop, then Finish. The keep-last request is made once, while region, turn and mirror go
 * to a worker that repeats what was refused.
 */
#include "tools/qvplay/qvplay_window.h"

#include <stdio.h>
#include <string.h>

#include <functional>
#include <memory>

#include "mp_api.h"
#include "platform/image_codec.h"
#include "platform/image_view.h"
#include "playq7_api.h"
#include "tools/qvplay/qvplay_options.h"

const char kQvplayWindowUsage[] =
    "The video display in the view (with --view):\n"
    "  --region L,T,R,B    show only this part of the picture (pixels, right and bottom\n"
    "                      exclusive; at least 16 x 16)\n"
    "  --rotate 0|90|180|270  turn the picture clockwise\n"
    "  --flip h|v          mirror the picture left to right (h) or upside down (v)\n"
    "  --keep-last FILE    the still image the display leaves in the view after the port\n"
    "                      closes, as PNG\n";

void QvplayAddWindowOptions(std::vector<option>* all) {
  const option mine[] = {{"keep-last", required_argument, nullptr, kQvplayKeepLast},
                         {"region", required_argument, nullptr, kQvplayRegion},
                         {"rotate", required_argument, nullptr, kQvplayRotate},
                         {"flip", required_argument, nullptr, kQvplayFlip}};
  QvplayAppendOptions(all, mine);
}

namespace {

// L,T,R,B: four plain decimal numbers (no sign, space or junk) within 16384, at least 16 x 16
// as the display takes a region; false otherwise.
bool ParseRegion(const char* arg, int64_t rect[4]) {
  // Five digits are enough for 16384, so the digit limit below keeps the running value at 99999 or
  // less, and a huge number is refused before it can overflow.
  constexpr int64_t kMax = 16384, kLeast = 16;
  const char* at = arg;
  for (int i = 0; i < 4; ++i) {
    if (i > 0 && *at++ != ',') return false;
    const size_t digits = strspn(at, "0123456789");
    if (digits == 0 || digits > 5) return false;
    rect[i] = 0;
    for (size_t k = 0; k < digits; ++k) rect[i] = rect[i] * 10 + (at[k] - '0');
    if (rect[i] > kMax) return false;
    at += digits;
  }
  // The size test also settles the order of the edges: 5,5,4,9 gives a width of -1 and fails,
  // while 80,0,320,240 is 240 by 240 and passes.
  return *at == '\0' && rect[2] - rect[0] >= kLeast && rect[3] - rect[1] >= kLeast;
}

}  // namespace

bool QvplayWindowOption(int code, const char* arg, QvplayWindowFlags* f, bool* ok) {
  *ok = true;
  switch (code) {
    case kQvplayKeepLast:
      f->keep_last = arg;
      *ok = !f->keep_last.empty();
      return true;
    case kQvplayRegion:
      *ok = ParseRegion(arg, f->region_rect);
      // A refused region stays off, so a rectangle filled only in part is not used.
      f->region = *ok;
      return true;
    case kQvplayRotate: {
      const std::string a = arg;
      *ok = a == "0" || a == "90" || a == "180" || a == "270";
      // Only the four accepted strings reach stoi, so it cannot throw; -1 keeps the turn marked as
      // not asked for.
      f->rotate = *ok ? std::stoi(a) : -1;
      return true;
    }
    case kQvplayFlip: {
      const std::string a = arg;
      *ok = a == "h" || a == "v";
      f->flip = a == "h" ? 1 : 0;
      return true;
    }
    default:
      return false;
  }
}

namespace {

// Gives each setting not taken yet to the display; true when all are taken.
bool GiveSettings(QvplayWindowFlags* f) {
  auto give = [&](int k, const std::function<int(void*)>& op) {
    if (f->taken[k]) return;
    f->taken[k] = PlayQ7WithHandle(f->port, -1, op) == 0;
  };
  if (f->region) {
    give(0, [f](void* h) {
      _MP_RECT_ r{f->region_rect[0], f->region_rect[1], f->region_rect[2], f->region_rect[3]};
      return MP_SetVideoDisplayRegion(h, &r, 0, 0);
    });
  }
  // The display gets the turn as a count of quarter turns: 270 is passed as 3. A turn of 0 is
  // passed on too, since only a negative value means not asked for.
  if (f->rotate >= 0) give(1, [f](void* h) { return MP_SetRotateEffect(h, f->rotate / 90); });
  if (f->flip >= 0) give(2, [f](void* h) { return MP_SetFlipEffect(h, f->flip, true); });
  // A setting that was not asked for counts as done, so it does not hold up the result.
  return (!f->region || f->taken[0]) && (f->rotate < 0 || f->taken[1]) &&
         (f->flip < 0 || f->taken[2]);
}

}  // namespace

int QvplayWindowApply(int32_t port, QvplayWindowFlags* f) {
  int refused = 0;
  // Set before the worker starts, because GiveSettings reads it there. The worker keeps the
  // pointer f, so the flags must stay in place until QvplayWindowStop.
  f->port = port;
  if (!f->keep_last.empty()) {
    const int r = PlayQ7WithHandle(port, -1, [](void* h) { return MP_KeepLastFrame(h, 1); });
    if (r != 0) {
      fprintf(stderr, "qvplay: --keep-last refused (0x%x)\n", static_cast<unsigned>(r));
      ++refused;
    }
  }
  if (f->region || f->rotate >= 0 || f->flip >= 0) {
    f->worker.Start([f](uint64_t) { return GiveSettings(f); }, false);
  }
  return refused;
}

void QvplayWindowShown(QvplayWindowFlags* f) { f->worker.Wake(); }

int QvplayWindowStop(QvplayWindowFlags* f) {
  // Ends the worker first, so that taken no longer changes while it is read below.
  f->worker.Stop();
  int never = 0;
  const char* names[3] = {"--region", "--rotate", "--flip"};
  const bool asked[3] = {f->region, f->rotate >= 0, f->flip >= 0};
  for (int k = 0; k < 3; ++k) {
    if (asked[k] && !f->taken[k]) {
      fprintf(stderr, "qvplay: the display never took %s\n", names[k]);
      ++never;
    }
  }
  return never;
}

bool QvplayWindowFinish(const QvplayWindowFlags& f, const platform::View& host,
                        std::string* error) {
  if (f.keep_last.empty()) return true;
  std::shared_ptr<platform::StillImage> image;
  // Looks at direct subviews only; with more than one image view the last decides, even if its
  // image is null.
  for (const auto& v : host.subviews()) {
    if (auto iv = std::dynamic_pointer_cast<platform::ImageView>(v)) image = iv->image();
  }
  if (image == nullptr) {
    *error = "no still image was left in the view";
    return false;
  }
  // Opaque pixels: premultiplied RGBA is the picture's RGB.
  return platform::WritePngFile(f.keep_last, image->rgba().data(), image->width(), image->height(),
                                static_cast<size_t>(image->width()) * 4, false, error);
}
