/*
 * Parses the screen setting afresh on each query and lays a process-wide scale override over it.
 */
#include "platform/main_screen.h"

#include <stdio.h>
#include <stdlib.h>

#include <atomic>

namespace platform {

bool ParseScreenInfo(const std::string& text, ScreenInfo* out) {
  double w = 0, h = 0, s = 1;
  char tail = 0;
  // The %c catches text after a full match: "1080x1920@2x" gives 4 and is refused.
  int n = sscanf(text.c_str(), "%lfx%lf@%lf%c", &w, &h, &s, &tail);
  if (n == 2) {
    s = 1;
  } else if (n != 3) {
    return false;
  }
  if (!(w >= 1 && w <= 16384 && h >= 1 && h <= 16384 && s > 0 && s <= 16)) return false;
  if (out != nullptr) *out = ScreenInfo{w, h, s};
  return true;
}

namespace {
std::atomic<double> g_scale_override{0};
}  // namespace

void SetMainScreenScale(double scale) { g_scale_override = scale > 0 && scale <= 16 ? scale : 0; }

ScreenInfo MainScreen() {
  ScreenInfo info;
  // A setting that does not parse leaves `info` at its defaults.
  if (const char* env = getenv("QV_SCREEN"); env != nullptr) ParseScreenInfo(env, &info);
  if (const double s = g_scale_override; s > 0) info.scale = s;
  return info;
}

}  // namespace platform
