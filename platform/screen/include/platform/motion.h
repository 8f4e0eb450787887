// Stands in for the motion manager: device-motion updates carrying gravity (x, y), as state that
// tests set; every handler hears the current gravity when it starts and each change after.
#ifndef PLATFORM_SCREEN_INCLUDE_PLATFORM_MOTION_H_
#define PLATFORM_SCREEN_INCLUDE_PLATFORM_MOTION_H_

#include <stdint.h>

#include <functional>

namespace platform {

class Motion {
 public:
  using Handler = std::function<void(double gravity_x, double gravity_y)>;
  static bool DeviceMotionAvailable();
  // The handler runs on the caller's thread for the current gravity, then on the setter's.
  static uint64_t StartUpdates(double interval_s, Handler handler);
  static void StopUpdates(uint64_t token);
  static void SetGravity(double x, double y);
};

}  // namespace platform

#endif  // PLATFORM_SCREEN_INCLUDE_PLATFORM_MOTION_H_
