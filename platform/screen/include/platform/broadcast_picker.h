// Stands in for the system broadcast picker: a view with one button; a tap on it (touch-up
// inside) starts the screen-broadcast extension, which here is the command line in
// QV_BROADCAST_EXTENSION, or screen_share_extension beside the calling program.
#ifndef PLATFORM_SCREEN_INCLUDE_PLATFORM_BROADCAST_PICKER_H_
#define PLATFORM_SCREEN_INCLUDE_PLATFORM_BROADCAST_PICKER_H_

#include <stdint.h>

#include <memory>
#include <string>

namespace platform {

inline constexpr uint32_t kControlEventTouchDown = 1;
inline constexpr uint32_t kControlEventTouchUpInside = 64;

class BroadcastPickerView {
 public:
  static std::shared_ptr<BroadcastPickerView> Create(double x, double y, double w, double h);
  void setShowsMicrophoneButton(bool on) { shows_microphone_ = on; }
  void setAutoresizingMask(uint32_t mask) { autoresizing_mask_ = mask; }
  void setPreferredExtension(std::string id) { preferred_extension_ = std::move(id); }
  size_t buttonCount() const { return 1; }
  // Touch-up inside the button starts the extension (one at a time).
  void sendActionsForControlEvents(size_t button, uint32_t events);

  // The last extension started: waits up to `timeout_s` for it to end; its exit status, or -1
  // while it runs (or when none was started), -2 when it could not be started.
  static int WaitForExtension(double timeout_s);
  static int launches();

 private:
  BroadcastPickerView() = default;
  bool shows_microphone_ = true;
  uint32_t autoresizing_mask_ = 0;
  std::string preferred_extension_;
};

}  // namespace platform

#endif  // PLATFORM_SCREEN_INCLUDE_PLATFORM_BROADCAST_PICKER_H_
