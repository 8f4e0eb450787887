// Stands in for the device's main screen: its bounds in points and its scale, environment
// state read from QV_SCREEN=WxH@SCALE (1080x1920@1 when unset or unreadable).
#ifndef PLATFORM_SCREEN_INCLUDE_PLATFORM_MAIN_SCREEN_H_
#define PLATFORM_SCREEN_INCLUDE_PLATFORM_MAIN_SCREEN_H_

#include <string>

namespace platform {

struct ScreenInfo {
  double width = 1080, height = 1920;  // points
  double scale = 1;                    // pixels per point
};

ScreenInfo MainScreen();
// Overrides the main screen's scale for the process (a host's display); 0 or less goes back to
// the environment's.
void SetMainScreenScale(double scale);
// "WxH@SCALE" (or "WxH", scale 1): false for anything else or a side outside 1..16384 or a
// scale outside 0..16.
bool ParseScreenInfo(const std::string& text, ScreenInfo* out);

}  // namespace platform

#endif  // PLATFORM_SCREEN_INCLUDE_PLATFORM_MAIN_SCREEN_H_
